// The AAC codec on a socket pair: ADTS frames as ffmpeg writes them, a stream
// ffprobe and ffmpeg read as AAC LC with the tones on the right sides, and the
// encoder's tail in the archive after the server went away.
#include <gtest/gtest.h>

#include "codec/aac.h"
#include "test_record.h"
#include "harness.h"
#include "ogg_chain.h"
#include "ravlyn.h"

using namespace rtest;

namespace {

// One encoder setup: the rate is in Hz, the bitrate in kbps, and the cut-off stays text because
// the record's own field is text.
struct AacCase {
    const char *name;
    int rate;
    int channels;
    int bitrate;
    const char *cutoff;
};

const AacCase kAacCases[] = {
    {"44.1 kHz stereo 128 kbps", 44100, 2, 128, ""},
    {"48 kHz mono 64 kbps with a cut-off", 48000, 1, 64, "12000"},
    {"22.05 kHz stereo 48 kbps", 22050, 2, 48, ""},
};

// The library closes the descriptor it was given when it disconnects; the
// sink keeps its own.
void useAac(ravlynGlobals *g, const AacCase &c, int fd) {
    codecFlag(g, "AAC") = 1;
    g->serverSocketFd = fd >= 0 ? dup(fd) : -1;
    g->currentSamplerate = c.rate;
    g->currentChannels = c.channels;
    g->currentBitrate = c.bitrate;
    textCopy(g->aacCutoff, c.cutoff);
}

// Feeds two-channel blocks of 2048 frames from position at and returns the position after the last
// one, so 60 blocks from 0 give 122880; a lost connection gives -1 instead. For mono the 440 Hz
// samples are copied over the 660 Hz ones, so both input channels carry the same tone.
long feedTone(ravlynGlobals *g, const AacCase &c, int blocks, long at = 0) {
    for (int b = 0; b < blocks; b++) {
        std::vector<float> block = toneBlock(2048, 2, c.rate, at, 440, 660);
        if (c.channels == 1)
            for (size_t i = 0; i < block.size(); i += 2) block[i + 1] = block[i];
        do_encoding(g, block.data(), 2048, 2);
        if (!g->isConnected) return -1;
        at += 2048;
    }
    return at;
}

// The nw=1 option drops ffprobe's section wrappers, which leaves plain key=value lines to search.
// A failed run is recorded but does not stop the caller.
std::string probe(const std::string &path, const char *entries) {
    std::string out, err;
    EXPECT_EQ(runCommand({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=nw=1", path}, 30, &out,
                         &err),
              0)
        << err;
    return out;
}

// The length is 13 bits: the low two of byte 3, all of byte 4 and the top three of byte 5. With 0,
// 0x2E and 0x60 there it is 46 * 8 + 3 = 371, the header included.
size_t adtsFrameLength(const unsigned char *h) { return (size_t)(h[3] & 3) << 11 | (size_t)h[4] << 3 | h[5] >> 5; }

}  // namespace

// ffmpeg's own ADTS muxer frames the same encoder's frames: every header
// must be byte for byte the one ravlyn writes for that length.
TEST(AacCodec, AdtsHeadersAreTheOnesFfmpegWrites) {
    struct Case {
        int rate, channels;
    };
    const Case cases[] = {{44100, 2}, {48000, 1}, {22050, 2}, {8000, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
        TempDir dir;
        std::string path = dir.file("ref.aac");
        std::string source = "sine=f=440:r=" + std::to_string(c.rate) + ":d=1";
        std::string out, err;
        ASSERT_EQ(runCommand({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source, "-ac",
                              std::to_string(c.channels), "-c:a", "aac", "-f", "adts", path},
                             60, &out, &err),
                  0)
            << err;
        std::string bytes = readFile(path);
        size_t at = 0, frames = 0;
        while (at + 7 <= bytes.size()) {
            const unsigned char *h = (const unsigned char *)bytes.data() + at;
            size_t length = adtsFrameLength(h);
            // A length under 7 would make length - 7 below wrap around, and a zero length would
            // keep the walk from advancing.
            ASSERT_GE(length, 7u);
            unsigned char mine[7];
            ASSERT_EQ(ravlynAdtsHeader(mine, c.rate, c.channels, length - 7), 1);
            ASSERT_EQ(memcmp(mine, h, 7), 0) << "frame " << frames;
            at += length;
            frames++;
        }
        EXPECT_EQ(at, bytes.size());
        // One second at 8000 Hz, the lowest rate here, still makes about 8 frames of 1024 samples.
        EXPECT_GT(frames, 5u);
    }
    unsigned char header[7];
    EXPECT_EQ(ravlynAdtsHeader(header, 44000, 2, 100), 0) << "no ADTS index for 44000 Hz";
    EXPECT_EQ(ravlynAdtsHeader(header, 44100, 8, 100), 0);
    EXPECT_EQ(ravlynAdtsHeader(header, 44100, 2, 8192), 0) << "13 bits of length";
}

TEST(AacCodec, StreamIsAacLcWithTheTonesOnTheRightSides) {
    for (const AacCase &c : kAacCases) {
        SCOPED_TRACE(c.name);
        SocketSink sink;
        TestRecord r;
        useAac(r.g, c, sink.serverFd());
        ASSERT_EQ(initializeencoder(r.g), 1);
        // No connection is made here, so the test sets the flag itself; feedTone reads it after
        // each block and would otherwise report a loss.
        r.g->isConnected = 1;
        long frames = feedTone(r.g, c, 60);
        ASSERT_GT(frames, 0);
        disconnectFromServer(r.g);
        sink.finish();

        TempDir dir;
        std::string path = dir.file("stream.aac");
        writeFile(path, sink.bytes());
        std::string info = probe(path, "stream=codec_name,profile,sample_rate,channels");
        EXPECT_NE(info.find("codec_name=aac"), std::string::npos) << info;
        EXPECT_NE(info.find("profile=LC"), std::string::npos) << info;
        EXPECT_NE(info.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << info;
        EXPECT_NE(info.find("channels=" + std::to_string(c.channels)), std::string::npos) << info;
        DecodedAudio decoded;
        ASSERT_TRUE(decodeWithFfmpeg(path, 0, &decoded));
        EXPECT_NEAR(dominantFrequency(decoded, 0), 440, 2);
        if (c.channels == 2) {
            EXPECT_NEAR(dominantFrequency(decoded, 1), 660, 2);
        }
        // Bitrate within a fifth of the nominal one (the encoder's rate control is loose on tones).
        double kbps = sink.bytes().size() * 8.0 / ((double)frames / c.rate) / 1000;
        EXPECT_NEAR(kbps, c.bitrate, c.bitrate * 0.2);
    }
}

TEST(AacCodec, ArchiveGetsTheTailAfterTheServerWentAway) {
    const AacCase &c = kAacCases[0];
    SocketSink sink;
    TestRecord r;
    useAac(r.g, c, sink.serverFd());
    TempDir dir;
    std::string archive = dir.file("a.aac");
    r.g->saveDirectoryFlag = 1;
    r.g->saveFile = fopen(archive.c_str(), "wb");
    ASSERT_EQ(initializeencoder(r.g), 1);
    r.g->isConnected = 1;
    long at = feedTone(r.g, c, 20);
    sink.breakConnection();
    // feedTone returns -1 on a loss and drops its count, so the blocks are fed by hand: at has to
    // include the block during which the loss showed. The bound of 200 turns an unnoticed loss
    // into a failure instead of an endless loop.
    for (int i = 0; i < 200 && r.g->isConnected; i++) {
        std::vector<float> block = toneBlock(2048, 2, c.rate, at, 440, 660);
        do_encoding(r.g, block.data(), 2048, 2);
        at += 2048;
    }
    EXPECT_EQ(r.g->isConnected.load(), 0) << "the lost connection was noticed";
    EXPECT_EQ(r.g->saveFile, nullptr) << "the disconnect closed the archive";
    DecodedAudio decoded;
    ASSERT_TRUE(decodeWithFfmpeg(archive, 0, &decoded));
    // Every block fed reached the archive, less the encoder's priming.
    EXPECT_NEAR((double)decoded.frames(), (double)at, 2048 + 1024);
}

TEST(AacCodec, RefusesRatesAdtsCannotName) {
    TestRecord r;
    AacCase c = kAacCases[0];
    // Only the rate changes, so the log line below still names the case's 128 kbps.
    c.rate = 44000;
    useAac(r.g, c, -1);
    EXPECT_EQ(initializeencoder(r.g), 0);
    EXPECT_EQ(r.g->aacStream, nullptr);
    EXPECT_NE(r.log().find("Cannot start the AAC encoder (44000 Hz, 128 kbps)"), std::string::npos) << r.log();
}

namespace {

// What the start-up check takes as the AAC span: the encoder's own figures
// for noise. At 8000 Hz mono it cannot come near 320 kbit/s (the frame holds
// at most 6144 bits a channel, 48 kbit/s here); a bitrate inside the span is
// delivered; asked for too little, it gives its floor.
TEST(AacCodec, DeliveredBitrateShowsTheSpanTheEncoderReaches) {
    TestRecord r;
    r.g->currentSamplerate = 8000;
    r.g->currentChannels = 1;
    int most = ravlynAacDeliveredKbps(r.g, 320);
    EXPECT_GT(most, 16);
    EXPECT_LE(most, 48);
    EXPECT_EQ(ravlynAacDeliveredKbps(r.g, 10000), most);
    EXPECT_NEAR(ravlynAacDeliveredKbps(r.g, 24), 24, 3);

    r.g->currentSamplerate = 44100;
    r.g->currentChannels = 2;
    EXPECT_NEAR(ravlynAacDeliveredKbps(r.g, 128), 128, 8);
    EXPECT_GT(ravlynAacDeliveredKbps(r.g, 1), 8) << "a floor above 1 kbit/s at 44100 Hz stereo";

    r.g->currentSamplerate = 44000;  // no ADTS rate, and no encoder for it either
    EXPECT_EQ(ravlynAacDeliveredKbps(r.g, 128), -1);
}

}  // namespace
