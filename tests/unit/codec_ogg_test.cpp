// The Ogg FLAC and Ogg Opus codecs on a socket pair: logical streams and
// their comments across title changes, what real decoders make of the bytes
// (ffmpeg, oggz-validate), FLAC sample for sample, and the end of a stream in
// the archive after the server went away.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <map>

#include "codec/stream_output.h"
#include "harness.h"
#include "ogg_archive.h"
#include "ogg_chain.h"
#include "ogg_streams.h"
#include "test_record.h"
#include "ravlyn.h"

using namespace rtest;

namespace {

enum Codec { FLAC16, FLAC24, OPUS, VORBIS };

struct CodecCase {
    const char *name;
    Codec codec;
    int channels;
    int rate;
};

const CodecCase kCodecCases[] = {
    {"FLAC 16-bit stereo", FLAC16, 2, 44100},
    {"FLAC 24-bit stereo", FLAC24, 2, 44100},
    {"FLAC 16-bit mono", FLAC16, 1, 22050},
    {"Opus stereo", OPUS, 2, 48000},
    {"Opus mono", OPUS, 1, 48000},
};

// The library closes the descriptor it was given when it disconnects; the
// sink keeps its own.
void useCodec(ravlynGlobals *g, const CodecCase &c, int fd) {
    g->serverSocketFd = dup(fd);
    g->currentChannels = c.channels;
    g->currentSamplerate = c.rate;
    g->currentBitrate = 96;
    g->flacCompression = 5;
    g->flacBitsPerSample = c.codec == FLAC24 ? 24 : 16;
    g->opusComplexity = 10;
    g->oggTitleUpdates = 1;
    textCopy(g->oggQuality, "0");
    if (c.codec == OPUS) codecFlag(g, "Opus") = 1;
    else if (c.codec == VORBIS) codecFlag(g, "OggVorbis") = 1;
    else codecFlag(g, "Ogg FLAC") = 1;
}

// A record using the codec, writing to its own socket pair.
struct CodecRun {
    explicit CodecRun(const CodecCase &c) { useCodec(r.g, c, sink.serverFd()); }
    SocketSink sink;
    TestRecord r;
};

// As a connection starts it.
int startCodec(ravlynGlobals *g, const CodecCase &) {
    int started = initializeencoder(g);
    g->isConnected = started;
    return started;
}

// One working block through the audio path's encode step: 1 while the
// connection holds, 0 once the codec reported it lost (and the library
// disconnected).
int encodeCodec(ravlynGlobals *g, const CodecCase &, float *samples, int frames) {
    do_encoding(g, samples, frames, 2);
    return g->isConnected ? 1 : 0;
}

// As a stop ends the connection: the end of the stream into the archive.
void releaseCodec(ravlynGlobals *g, const CodecCase &) { disconnectFromServer(g); }

// Two-channel working blocks of the 440/660 Hz test tone from frame *at on.
void feedTone(ravlynGlobals *g, const CodecCase &c, int blocks, long *at, std::vector<float> *fed = nullptr) {
    for (int b = 0; b < blocks; b++) {
        std::vector<float> block = toneBlock(2048, 2, c.rate, *at, 440, 660);
        if (c.channels == 1)
            for (size_t i = 0; i < block.size(); i += 2) block[i + 1] = block[i];
        ASSERT_EQ(encodeCodec(g, c, block.data(), 2048), 1);
        if (fed) fed->insert(fed->end(), block.begin(), block.end());
        *at += 2048;
    }
}

void changeTitle(ravlynGlobals *g, const char *title) {
    textCopy(g->currentlyPlaying, title);
    g->songChangePending = 1;
}

// An encoded archive open as on a connection: it gets every byte sent, and
// the end of the stream when the codec is released.
struct Archive {
    Archive(ravlynGlobals *record, const char *name) : g(record), path(dir.file(name)) {
        g->saveDirectoryFlag = 1;
        g->saveFile = fopen(path.c_str(), "wb");
    }
    // The disconnect closes the archive; a record still connected closes it here.
    std::string close() {
        if (g->saveFile) fclose(g->saveFile);
        g->saveFile = nullptr;
        return readFile(path);
    }
    ravlynGlobals *g;
    TempDir dir;
    std::string path;
};

// Raw samples of the whole input as ffmpeg decodes it ("s16le" or "s32le").
std::vector<int32_t> decodeRaw(const std::string &path, const char *format) {
    std::string out, err;
    int status = runCommand({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-i", path, "-f", format, "-"}, 60,
                            &out, &err);
    EXPECT_EQ(status, 0) << err;
    std::vector<int32_t> samples;
    bool wide = strcmp(format, "s32le") == 0;
    size_t width = wide ? 4 : 2;
    for (size_t i = 0; i + width <= out.size(); i += width) {
        const unsigned char *p = (const unsigned char *)out.data() + i;
        samples.push_back(wide ? (int32_t)oggLittleEndian32(p) : (int16_t)(p[0] | p[1] << 8));
    }
    return samples;
}

}  // namespace

TEST(OggCodecs, TitleChangesMakeNewLogicalStreamsThatDecodersAccept) {
    for (const CodecCase &c : kCodecCases) {
        SCOPED_TRACE(c.name);
        CodecRun run(c);
        SocketSink &sink = run.sink;
        TestRecord &r = run.r;
        textCopy(r.g->currentlyPlaying, "First Artist - First Song");
        Archive archive(r.g, c.codec == OPUS ? "chain.opus" : "chain.oga");
        ASSERT_EQ(startCodec(r.g, c), 1);
        long at = 0;
        feedTone(r.g, c, 20, &at);
        changeTitle(r.g, "First Artist - First Song");  // the same title: no new stream
        feedTone(r.g, c, 20, &at);
        changeTitle(r.g, "Second Artist - Second Song");
        feedTone(r.g, c, 20, &at);
        changeTitle(r.g, "Third Song");
        feedTone(r.g, c, 20, &at);
        releaseCodec(r.g, c);
        sink.finish();
        std::string archived = archive.close();
        EXPECT_EQ(archived.compare(0, sink.bytes().size(), sink.bytes()), 0) << "the archive holds the bytes sent";

        OggCodecChain chain = parseOggCodecChain(archived);
        ASSERT_EQ(chain.streams.size(), 3u);
        EXPECT_FALSE(chain.interleaved);
        EXPECT_EQ(chain.trailingBytes, 0u);
        const char *titles[3][2] = {{"TITLE=First Song", "ARTIST=First Artist"},
                                    {"TITLE=Second Song", "ARTIST=Second Artist"},
                                    {"TITLE=Third Song", nullptr}};
        for (size_t i = 0; i < chain.streams.size(); i++) {
            const OggCodecStream &s = chain.streams[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(s.codec, c.codec == OPUS ? "opus" : "flac");
            EXPECT_TRUE(s.bosFirst);
            EXPECT_TRUE(s.eosLast);
            EXPECT_FALSE(s.pageAfterEos);
            EXPECT_TRUE(s.hasComment(titles[i][0]));
            if (titles[i][1]) {
                EXPECT_TRUE(s.hasComment(titles[i][1]));
            } else {
                for (const std::string &comment : s.comments) EXPECT_NE(comment.compare(0, 7, "ARTIST="), 0) << comment;
            }
            EXPECT_TRUE(s.hasComment("ENCODEDBY=ravlyn"));
            for (size_t j = 0; j < i; j++) EXPECT_NE(s.serial, chain.streams[j].serial);
        }

        const std::string &path = archive.path;
        expectCompleteOggArchive(path);
        DecodedAudio decoded;
        ASSERT_TRUE(decodeWithFfmpeg(path, 0, &decoded));
        EXPECT_EQ(decoded.rate, c.rate);
        EXPECT_EQ(decoded.channels, c.channels);
        EXPECT_NEAR(dominantFrequency(decoded, 0), 440, 2);
        if (c.channels == 2) {
            EXPECT_NEAR(dominantFrequency(decoded, 1), 660, 2);
        }
        // Every stream's audio is there: chaining loses no programme.
        EXPECT_NEAR((double)decoded.frames(), (double)at, c.rate * 0.05);
    }
}

TEST(OggCodecs, FlacIsLosslessAtBothSampleSizes) {
    for (const CodecCase &c : kCodecCases) {
        if (c.codec == OPUS) continue;
        SCOPED_TRACE(c.name);
        CodecRun run(c);
        TestRecord &r = run.r;
        Archive archive(r.g, "lossless.oga");
        ASSERT_EQ(startCodec(r.g, c), 1);
        long at = 0;
        std::vector<float> fed;
        feedTone(r.g, c, 30, &at, &fed);
        releaseCodec(r.g, c);
        archive.close();
        const std::string &path = archive.path;
        bool wide = c.codec == FLAC24;
        std::vector<int32_t> decoded = decodeRaw(path, wide ? "s32le" : "s16le");
        ASSERT_EQ(decoded.size(), (size_t)at * c.channels);
        size_t mismatches = 0;
        for (long i = 0; i < at; i++) {
            for (int ch = 0; ch < c.channels; ch++) {
                int32_t expected = ravlynQuantise(fed[2 * i + ch], wide ? 24 : 16);
                // ffmpeg hands 24-bit samples out in the top bits of 32.
                if (wide) expected = (int32_t)((uint32_t)expected << 8);
                if (decoded[(size_t)i * c.channels + ch] != expected) mismatches++;
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(OggCodecs, Quantise) {
    struct Case {
        float in;
        int bits;
        int32_t out;
    };
    const Case cases[] = {
        {0.0f, 16, 0},         {1.0f, 16, 32767},     {-1.0f, 16, -32768}, {2.0f, 16, 32767},
        {-3.0f, 16, -32768},   {NAN, 16, 0},          {0.5f, 16, 16384},   {1.0f / 32768, 16, 1},
        {1.0f, 24, 8388607},   {-1.0f, 24, -8388608}, {0.25f, 24, 2097152}, {INFINITY, 24, 8388607},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ravlynQuantise(c.in, c.bits), c.out);
    }
}

// OpusCBR=0 is constrained VBR: the bitrate varies frame by frame but keeps
// to BitrateNominal over a second or two (about 130 kbit/s of Ogg pages for
// 128). An unconstrained encoder sends about 180 for this tone.
TEST(OggCodecs, OpusVariableBitrateIsConstrainedToItsTarget) {
    const CodecCase c = {"Opus stereo", OPUS, 2, 48000};
    CodecRun run(c);
    run.r.g->currentBitrate = 128;
    run.r.g->opusCBR = 0;
    ASSERT_EQ(startCodec(run.r.g, c), 1);
    const int blocks = 240;  // about 10 s
    long at = 0;
    feedTone(run.r.g, c, blocks, &at);
    releaseCodec(run.r.g, c);
    run.sink.finish();
    double kbps = run.sink.bytes().size() * 8.0 / (blocks * 2048.0 / c.rate) / 1000;
    printf("FIGURES Opus OpusCBR=0 at BitrateNominal=128: %.1f kbit/s of Ogg pages\n", kbps);
    EXPECT_GT(kbps, 120);
    EXPECT_LT(kbps, 140);
}

TEST(OggCodecs, TitleUpdatesOffKeepsOneLogicalStream) {
    for (const CodecCase &c : kCodecCases) {
        SCOPED_TRACE(c.name);
        CodecRun run(c);
        SocketSink &sink = run.sink;
        TestRecord &r = run.r;
        r.g->oggTitleUpdates = 0;
        textCopy(r.g->currentlyPlaying, "At Connect - Opening");
        ASSERT_EQ(startCodec(r.g, c), 1);
        long at = 0;
        feedTone(r.g, c, 10, &at);
        changeTitle(r.g, "Another - Title");
        feedTone(r.g, c, 10, &at);
        releaseCodec(r.g, c);
        sink.finish();
        OggCodecChain chain = parseOggCodecChain(sink.bytes());
        ASSERT_EQ(chain.streams.size(), 1u);
        // The one stream carries the title current at connect, and only that one.
        EXPECT_TRUE(chain.streams[0].hasComment("TITLE=Opening"));
        EXPECT_TRUE(chain.streams[0].hasComment("ARTIST=At Connect"));
        EXPECT_FALSE(chain.streams[0].hasComment("TITLE=Title"));
    }
}

// The server goes away mid-stream: the encode call says so, and the archive
// still ends in a complete logical stream.
TEST(OggCodecs, ArchiveEndsWholeAfterTheServerWentAway) {
    for (const CodecCase &c : kCodecCases) {
        SCOPED_TRACE(c.name);
        CodecRun run(c);
        SocketSink &sink = run.sink;
        TestRecord &r = run.r;
        Archive archive(r.g, c.codec == OPUS ? "a.opus" : "a.oga");
        ASSERT_NE(r.g->saveFile, nullptr);
        ASSERT_EQ(startCodec(r.g, c), 1);
        long at = 0;
        feedTone(r.g, c, 10, &at);
        sink.breakConnection();
        int result = 1;
        for (int i = 0; i < 50 && result == 1; i++) {
            std::vector<float> block = toneBlock(2048, 2, c.rate, at, 440, 660);
            result = encodeCodec(r.g, c, block.data(), 2048);
            at += 2048;
        }
        EXPECT_EQ(result, 0) << "the lost connection was noticed";

        OggCodecChain chain = parseOggCodecChain(archive.close());
        ASSERT_EQ(chain.streams.size(), 1u);
        EXPECT_TRUE(chain.streams[0].eosLast);
        expectCompleteOggArchive(archive.path);
        DecodedAudio decoded;
        ASSERT_TRUE(decodeWithFfmpeg(archive.path, 0, &decoded));
        EXPECT_NEAR((double)decoded.frames(), (double)at, c.rate * 0.05) << "every encoded block reached the archive";
    }
}

// libopusenc would hold pages up to a second; listeners hear what has left.
TEST(OggCodecs, OpusPagesLeaveWithinAHundredMilliseconds) {
    const CodecCase &c = kCodecCases[3];
    CodecRun run(c);
    SocketSink &sink = run.sink;
    TestRecord &r = run.r;
    ASSERT_EQ(startCodec(r.g, c), 1);
    long at = 0;
    double worstLag = 0;
    for (int block = 0; block < 60; block++) {
        feedTone(r.g, c, 1, &at);
        sleepSeconds(0.002);  // the reader thread catches up with the socket
        OggCodecChain chain = parseOggCodecChain(sink.bytes());
        if (chain.streams.empty() || chain.streams[0].lastGranule <= 0) continue;
        double lag = (double)(at - chain.streams[0].lastGranule) / 48000;
        if (block > 10 && lag > worstLag) worstLag = lag;
    }
    // 100 ms of muxing delay plus one 2048-frame block and the encoder's look-ahead.
    EXPECT_LT(worstLag, 0.1 + 2048.0 / 48000 + 0.01);
}

// The audio span of each page, in granule units (samples at the stream's
// rate; 48 kHz for Opus), measured from the page before it of the same
// logical stream; header pages (granule 0) start the count.
std::vector<int64_t> pageSpans(const std::string &bytes) {
    std::vector<int64_t> spans;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char *buffer = ogg_sync_buffer(&sync, (long)bytes.size() + 1);
    memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, (long)bytes.size());
    std::map<int, int64_t> last;
    ogg_page page;
    for (int r; (r = ogg_sync_pageout(&sync, &page)) != 0;) {
        if (r < 0) continue;
        int64_t granule = ogg_page_granulepos(&page);
        if (granule < 0) continue;  // no packet ends on it
        int serial = ogg_page_serialno(&page);
        if (last.count(serial) && granule > 0) spans.push_back(granule - last[serial]);
        last[serial] = granule;
    }
    ogg_sync_clear(&sync);
    return spans;
}

// Over silence libogg and libFLAC's Ogg layer would fill a page for seconds
// before it leaves (about 4 KB); a listener would hear a pause end that late.
// No page may hold more than a quarter of a second of audio, over silence or
// programme, across a title change, and the stream stays one decoders take.
TEST(OggCodecs, NoPageHoldsMoreThanAQuarterSecond) {
    const CodecCase cases[] = {
        {"Vorbis q0 stereo", VORBIS, 2, 44100},  {"FLAC 16-bit stereo", FLAC16, 2, 44100},
        {"FLAC 16-bit mono", FLAC16, 1, 22050},  {"FLAC 24-bit stereo", FLAC24, 2, 48000},
        {"Opus stereo", OPUS, 2, 48000},
    };
    for (const CodecCase &c : cases) {
        for (double amplitude : {0.0, 0.5}) {
            SCOPED_TRACE(std::string(c.name) + (amplitude > 0 ? ", tone" : ", silence"));
            CodecRun run(c);
            TestRecord &r = run.r;
            textCopy(r.g->currentlyPlaying, "First Song");
            Archive archive(r.g, c.codec == OPUS ? "quiet.opus" : "quiet.ogg");
            ASSERT_EQ(startCodec(r.g, c), 1);
            long at = 0;
            const int blocks = (int)(6.0 * c.rate / 2048);
            for (int b = 0; b < 2 * blocks; b++) {
                if (b == blocks) changeTitle(r.g, "Second Song");
                std::vector<float> block = toneBlock(2048, 2, c.rate, at, 440, 660, amplitude);
                ASSERT_EQ(encodeCodec(r.g, c, block.data(), 2048), 1);
                at += 2048;
            }
            releaseCodec(r.g, c);
            std::string archived = archive.close();
            std::vector<int64_t> spans = pageSpans(archived);
            ASSERT_FALSE(spans.empty());
            int64_t widest = *std::max_element(spans.begin(), spans.end());
            int64_t granuleRate = c.codec == OPUS ? 48000 : c.rate;
            EXPECT_LE(widest, granuleRate / 4) << "the widest page holds " << 1000.0 * widest / granuleRate << " ms";
            EXPECT_EQ(parseOggCodecChain(archived).streams.size(), 2u);
            expectCompleteOggArchive(archive.path);
            DecodedAudio decoded;
            ASSERT_TRUE(decodeWithFfmpeg(archive.path, 0, &decoded));
            EXPECT_NEAR((double)decoded.frames(), (double)at, c.rate * 0.05);
        }
    }
}

// A setting the encoder cannot honour refuses the start with a line that names
// the setting, its value and what to write instead.
TEST(NewCodecSettings, RefusedWithTheSettingNamed) {
    struct Case {
        const char *name;
        void (*set)(ravlynGlobals *g);
        const char *text;
    };
    const Case cases[] = {
        {"AAC Plus", [](ravlynGlobals *g) { codecFlag(g, "AAC Plus") = 1; },
         "AAC Plus needs an HE-AAC encoder this build does not have; use AAC, Opus or MP3"},
        {"FLAC 20 bits", [](ravlynGlobals *g) { codecFlag(g, "Ogg FLAC") = 1, g->flacBitsPerSample = 20; },
         "FLACBitsPerSample 20 is neither 16 nor 24; set FLACBitsPerSample=16 or 24"},
        {"FLAC level 9", [](ravlynGlobals *g) { codecFlag(g, "Ogg FLAC") = 1, g->flacCompression = 9; },
         "FLACCompression 9 is outside 0 to 8; set FLACCompression within it"},
        {"Opus 600 kbps", [](ravlynGlobals *g) { codecFlag(g, "Opus") = 1, g->currentBitrate = 600; },
         "BitrateNominal 600 is outside 6 to 510; set BitrateNominal within it"},
        {"Opus 5 kbps", [](ravlynGlobals *g) { codecFlag(g, "Opus") = 1, g->currentBitrate = 5; },
         "BitrateNominal 5 is outside 6 to 510; set BitrateNominal within it"},
        {"Opus complexity 11", [](ravlynGlobals *g) { codecFlag(g, "Opus") = 1, g->opusComplexity = 11; },
         "OpusComplexity 11 is outside 0 to 10; set OpusComplexity within it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestRecord r;
        r.g->currentSamplerate = 44100;
        r.g->currentChannels = 2;
        r.g->currentBitrate = 128;
        c.set(r.g);
        EXPECT_EQ(initializeencoder(r.g), 0);
        EXPECT_EQ(r.statuses(), std::vector<std::string>{c.text});
        EXPECT_NE(r.log().find(c.text), std::string::npos) << r.log();
        EXPECT_EQ(r.g->flacStream, nullptr);
        EXPECT_EQ(r.g->opusStream, nullptr);
    }
}

TEST(NewCodecSettings, OpusRunsAt48000WhateverTheSamplerate) {
    TestRecord r;
    codecFlag(r.g, "Opus") = 1;
    r.g->currentSamplerate = 22050;
    EXPECT_EQ(ravlynStreamRate(r.g), 48000);
    codecFlag(r.g, "Opus") = 0;
    codecFlag(r.g, "Ogg FLAC") = 1;
    EXPECT_EQ(ravlynStreamRate(r.g), 22050);
    EXPECT_EQ(ravlynOggFamily(r.g), 1);
    codecFlag(r.g, "Ogg FLAC") = 0;
    codecFlag(r.g, "AAC") = 1;
    EXPECT_EQ(ravlynOggFamily(r.g), 0);
}
