// Ogg Opus, Ogg FLAC and AAC through a real dummy JACK server and a real
// Icecast2: the mount's content type, what a listener decodes (rate,
// channels, the tones on the right sides, FLAC sample for sample), titles
// (new logical streams for Ogg, Icecast's mount title for AAC), the archive
// after Ctrl-C and after the server went away, and the Shoutcast socket.
#include <signal.h>

#include "live_common.h"
#include "ogg_streams.h"

namespace {

using live::Rig;
using live::StreamSettings;

struct CodecCase {
    const char *name;
    const char *encode;
    const char *mount;
    const char *contentType;
    const char *extension;
    // Opus decodes at 48000 Hz whatever the capture rate was, so this can differ from the rate
    // JACK runs at.
    int rate;  // of the stream
    // Whole configuration lines, each ending in a newline, because some tests append further lines
    // directly behind them.
    const char *extra;
};

const CodecCase kOpus = {"Opus", "Opus", "/live.opus", "audio/ogg", ".opus", 48000, ""};
const CodecCase kFlac16 = {"Flac16", "Ogg FLAC", "/live.oga", "application/ogg", ".oga", 44100, ""};
const CodecCase kFlac24 = {"Flac24", "Ogg FLAC", "/live24.oga", "application/ogg", ".oga", 44100,
                           "FLACBitsPerSample=24\n"};
const CodecCase kAac = {"Aac", "AAC", "/live.aac", "audio/aac", ".aac", 44100, ""};
const CodecCase kAll[] = {kOpus, kFlac16, kFlac24, kAac};

// The std::string makes this a comparison of text. Two plain char pointers would be compared by
// address. Any content type other than audio/aac counts as Ogg.
bool isOgg(const CodecCase &c) { return c.contentType != std::string("audio/aac"); }

StreamSettings settingsFor(const CodecCase &c) {
    StreamSettings s;
    s.encode = c.encode;
    s.mount = c.mount;
    s.extra = c.extra;
    return s;
}

// GoogleTest accepts only letters, digits and underscores in these names, which is why the cases
// have a name such as "Flac16" beside the encode value "Ogg FLAC".
std::string codecName(const ::testing::TestParamInfo<CodecCase> &info) { return info.param.name; }

// Raw bytes a listener receives for `seconds`.
std::string listen(Rig &rig, const std::string &mount, double seconds) {
    return rtest::captureStream(rig.ice.port, mount, seconds);
}

// ---------------------------------------------------------------------------
// The tone client's samples, made again: per JACK period, phase-continuous
// sines in double precision turned into floats, the phase wrapped once a period.

struct ToneReplay {
    std::vector<float> left, right;
    // Adds whole periods until the length is reached, so the result can be longer than asked: 120
    // s at 44100 Hz is 5292000 frames, and with periods of 1024 it becomes 5168 periods or 5292032
    // frames.
    ToneReplay(int rate, int period, double seconds) {
        double phase[2] = {0, 0};
        const double hz[2] = {live::kLeftHz, live::kRightHz};
        size_t frames = (size_t)(rate * seconds);
        left.reserve(frames);
        right.reserve(frames);
        const float amplitude = (float)live::kToneAmplitude;
        while (left.size() < frames) {
            for (int ch = 0; ch < 2; ch++) {
                double step = 2.0 * M_PI * hz[ch] / rate;
                std::vector<float> &out = ch == 0 ? left : right;
                for (int i = 0; i < period; i++) {
                    // The sine is narrowed to float before the multiplication. Multiplying in
                    // double first could round differently in the last bit, and the FLAC test
                    // compares exact samples.
                    out.push_back(amplitude * static_cast<float>(std::sin(phase[ch])));
                    phase[ch] += step;
                }
                // Where the phase is wrapped affects the rounding of later samples, so it has to
                // happen at the period boundary and not after every sample.
                phase[ch] = std::fmod(phase[ch], 2.0 * M_PI);
            }
        }
    }
};

// Scales to the integer range, rounds and then clips. For 16 bits 0.5 becomes 16384, -1.0 becomes
// -32768, and 1.0 would be 32768 and is held at 32767. In the default rounding mode nearbyint
// takes halves to the even neighbour, so 2.5 steps become 2.
int32_t quantised(float value, int bits) {
    double scale = (double)(1L << (bits - 1));
    double q = std::nearbyint((double)value * scale);
    if (q > scale - 1) q = scale - 1;
    if (q < -scale) q = -scale;
    return (int32_t)q;
}

// Interleaved stereo integers of the whole input as ffmpeg decodes it.
std::vector<int32_t> decodeIntegers(const std::string &path, int bits) {
    std::string out, err;
    const char *format = bits == 24 ? "s32le" : "s16le";
    int status =
        rtest::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", format, "-"}, 60, &out, &err);
    EXPECT_EQ(status, 0) << err;
    std::vector<int32_t> samples;
    const unsigned char *p = (const unsigned char *)out.data();
    if (bits == 24) {
        // The cast to a signed type comes before the shift so that negative samples keep their
        // sign. A sample of 1 arrives as 256 and becomes 1 again. Bytes too few for a whole sample
        // at the end are left out.
        for (size_t i = 0; i + 4 <= out.size(); i += 4)
            samples.push_back((int32_t)rtest::oggLittleEndian32(p + i) >> 8);  // ffmpeg puts 24 bits on top
    } else {
        // The low byte comes first, and the cast to int16_t restores the sign: FF FF gives 65535
        // and then -1.
        for (size_t i = 0; i + 2 <= out.size(); i += 2) samples.push_back((int16_t)(p[i] | p[i + 1] << 8));
    }
    return samples;
}

// The bytes from the first page of the first logical stream that starts in
// them to the end of the last one that ended in them: whole logical streams only.
std::string wholeStreams(const std::string &bytes) {
    size_t first = std::string::npos, end = 0;
    // A capture may begin in the middle of a page, so reading starts at the first capture pattern
    // found.
    size_t at = bytes.find("OggS");
    while (at != std::string::npos && at + 27 <= bytes.size()) {
        const unsigned char *h = (const unsigned char *)bytes.data() + at;
        // A page is a 27-byte header, a table with h[26] entries, and a body as long as the sum of
        // those entries. With two entries of 255 and 10 the page has 27 + 2 + 265 = 294 bytes.
        size_t length = 27 + h[26];
        // The table itself must lie within the data before its entries are added up. The second
        // check then drops a page whose body was cut off when the listener left.
        if (at + length > bytes.size()) break;
        for (int i = 0; i < h[26]; i++) length += h[27 + i];
        if (at + length > bytes.size()) break;
        // Flag 2 marks the first page of a logical stream and flag 4 the last. An end counts only
        // once a start has been seen, so the rest of a stream joined halfway is not kept, and a
        // stream still open at the end is cut away.
        if ((h[5] & 2) && first == std::string::npos) first = at;
        if ((h[5] & 4) && first != std::string::npos) end = at + length;
        at = bytes.find("OggS", at + length);
    }
    // Without one complete stream the result is empty.
    if (first == std::string::npos || end <= first) return "";
    return bytes.substr(first, end - first);
}

void expectCleanOgg(const std::string &path) {
    std::string out, err;
    EXPECT_EQ(rtest::runCommand({"oggz-validate", path}, 30, &out, &err), 0) << out << err;
    EXPECT_EQ(rtest::runCommand({"ogginfo", path}, 30, &out, &err), 0) << out << err;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

// Every ADTS frame whole, up to the last byte.
void expectWholeAdts(const std::string &bytes) {
    size_t at = 0, frames = 0;
    while (at + 7 <= bytes.size()) {
        const unsigned char *h = (const unsigned char *)bytes.data() + at;
        ASSERT_TRUE(h[0] == 0xFF && (h[1] & 0xF0) == 0xF0) << "no ADTS syncword at " << at;
        // The frame length is a 13-bit number that includes the header: the low two bits of byte
        // 3, all of byte 4 and the top three bits of byte 5. With 0, 46 and 3 in those places it
        // is 46 * 8 + 3 = 371 bytes, and the next syncword must stand there.
        at += (size_t)(h[3] & 3) << 11 | (size_t)h[4] << 3 | h[5] >> 5;
        frames++;
    }
    // A last frame that was cut short carries the position beyond the end, and a few stray bytes
    // leave it before the end, so equality shows that the file stops exactly at a frame boundary.
    EXPECT_EQ(at, bytes.size());
    EXPECT_GT(frames, 40u);
}

void expectCompleteArchive(Rig &rig, const CodecCase &c, const std::string &path) {
    SCOPED_TRACE(path);
    std::string bytes = rtest::readFile(path);
    ASSERT_GT(bytes.size(), 1000u);
    EXPECT_EQ(path.substr(path.size() - strlen(c.extension)), c.extension);
    if (isOgg(c)) {
        rtest::OggCodecChain chain = rtest::parseOggCodecChain(bytes);
        ASSERT_FALSE(chain.streams.empty());
        // The last logical stream has to be closed with its end flag and nothing may follow it,
        // which an archive that was merely cut off would not satisfy.
        EXPECT_TRUE(chain.streams.back().eosLast);
        EXPECT_EQ(chain.trailingBytes, 0u);
        expectCleanOgg(path);
    } else {
        expectWholeAdts(bytes);
    }
    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(path, 0, &a));
    EXPECT_EQ(a.rate, c.rate);
    EXPECT_GT(a.frames(), (size_t)c.rate) << "at least a second archived";
    (void)rig;
}

// JACK with the tone, Icecast2, and ravlyn streaming s with an archive, on the air.
void startArchivedStream(Rig &rig, StreamSettings &s) {
    // A failed ASSERT in here returns only from this helper, so callers have to check
    // HasFatalFailure() before they go on. The settings are taken by reference, and archive stays
    // switched on in the caller's copy.
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    rig.makeArchiveDir();
    s.archive = true;
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 15));
}

class NewCodec : public ::testing::TestWithParam<CodecCase> {};

// ---------------------------------------------------------------------------

TEST_P(NewCodec, ListenerHearsTheTonesFromTheRightMount) {
    const CodecCase &c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s = settingsFor(c);
    s.extra += "OutputControl=OUTPUT\n";
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(c.mount, 15));
    EXPECT_EQ(rig.ice.mountContentType(c.mount), c.contentType);

    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(rig.ice.listenUrl(c.mount), 4, &a));
    EXPECT_EQ(a.rate, c.rate);
    ASSERT_EQ(a.channels, 2);
    EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);
    EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), live::kRightHz, 2.0);
    live::expectSteadyTone(a, 0, live::kLeftHz, live::kToneAmplitude);
    live::expectSteadyTone(a, 1, live::kRightHz, live::kToneAmplitude);
    EXPECT_TRUE(rig.ravlyn.waitForOutput("OUTPUT: ", 10)) << rig.ravlyn.out();
    // Looked at last, so that a connection lost at any time while the listener was decoding is
    // noticed as well.
    EXPECT_EQ(rig.ravlyn.out().find("Disconnected from server"), std::string::npos) << rig.ravlyn.out();
}

// Ctrl-C, then a server that goes away: both archives end whole.
TEST_P(NewCodec, ArchivesCompleteAfterCtrlCAndAfterAServerDrop) {
    const CodecCase &c = GetParam();
    for (int drop = 0; drop < 2; drop++) {
        SCOPED_TRACE(drop ? "server drop" : "Ctrl-C");
        // A new rig for each pass gives it its own archive directory, so the single file expected
        // below belongs to this pass.
        Rig rig;
        StreamSettings s = settingsFor(c);
        // Much longer than the step from the disconnect message to the directory listing, so no
        // reconnect should open a second archive in between.
        s.reconnectSecs = 30;
        startArchivedStream(rig, s);
        if (HasFatalFailure()) return;
        rtest::sleepSeconds(3);
        if (drop) {
            rig.ice.stop();
            ASSERT_TRUE(rig.ravlyn.waitForOutput("Disconnected from server", 20)) << rig.ravlyn.out();
        } else {
            rig.ravlyn.signal(SIGINT);
            // The archive is read only after the process has ended, when nothing can still be
            // writing to it.
            EXPECT_NE(rig.ravlyn.wait(20), -1);
        }
        std::vector<std::string> files = rtest::listDir(rig.archiveDir());
        ASSERT_EQ(files.size(), 1u);
        expectCompleteArchive(rig, c, rig.archiveDir() + "/" + files[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, NewCodec, ::testing::ValuesIn(kAll), codecName);

// ---------------------------------------------------------------------------

// What the listener decodes is the captured audio rounded to the sample size,
// every sample of it: found in the tone client's own sequence and compared.
TEST(OggFlac, ListenerGetsTheCaptureSampleForSample) {
    for (int bits : {16, 24}) {
        SCOPED_TRACE(bits);
        const CodecCase &c = bits == 24 ? kFlac24 : kFlac16;
        Rig rig;
        // Rate and period have to be the same as those given to ToneReplay below, since the replay
        // wraps its phase once per period and must match bit for bit.
        ASSERT_TRUE(rig.startJack(44100, 1024));
        ASSERT_TRUE(rig.ice.start());
        ASSERT_TRUE(rig.startToneStream(settingsFor(c)));
        ASSERT_TRUE(rig.connected());
        ASSERT_TRUE(rig.ice.waitForMount(c.mount, 15));
        std::string heard = rig.dir.file("heard.oga");
        rtest::writeFile(heard, listen(rig, c.mount, 4));
        std::vector<int32_t> got = decodeIntegers(heard, bits);
        size_t frames = got.size() / 2;
        // Half of the four seconds listened is enough, and it also rules out a comparison of
        // nearly nothing that would pass without meaning.
        ASSERT_GT(frames, 44100u * 2);

        // The listener joins at an unknown point of the tone, so the replay has to reach from the
        // tone client's start to the end of the capture. Two minutes leave ample room for starting
        // the programs.
        ToneReplay tone(44100, 1024, 120);
        size_t offset = std::string::npos;
        // Tries every start position until the first 256 frames agree on both sides, and keeps the
        // first that fits. The bound leaves room for the full capture behind n, so the comparison
        // below stays inside the replay.
        for (size_t n = 0; n + frames <= tone.left.size() && offset == std::string::npos; n++) {
            bool all = true;
            for (size_t i = 0; i < 256 && all; i++)
                all = quantised(tone.left[n + i], bits) == got[2 * i] && quantised(tone.right[n + i], bits) == got[2 * i + 1];
            if (all) offset = n;
        }
        ASSERT_NE(offset, std::string::npos) << "the listener's first samples are nowhere in the tone";
        size_t mismatches = 0;
        // Left and right are counted separately, so a frame that is wrong on both sides adds two.
        for (size_t i = 0; i < frames; i++) {
            if (quantised(tone.left[offset + i], bits) != got[2 * i]) mismatches++;
            if (quantised(tone.right[offset + i], bits) != got[2 * i + 1]) mismatches++;
        }
        EXPECT_EQ(mismatches, 0u) << "of " << frames << " frames from frame " << offset;
    }
}

// Three title changes reach a listener as three new logical streams whose
// comments carry them; the connection starts with one stream that already
// carries the title set before it.
TEST(OggTitles, EachChangeIsANewLogicalStreamListenersDecode) {
    for (const CodecCase &c : {kOpus, kFlac16}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        StreamSettings s = settingsFor(c);
        s.titleFile = rig.dir.file("title.txt");
        // Written before the stream starts, so that the very first logical stream already has a
        // title to carry.
        rtest::writeFile(s.titleFile, "Opening Artist - Opening Song\n");
        startArchivedStream(rig, s);
        if (HasFatalFailure()) return;

        std::string heardBytes;
        // The thread fills heardBytes through a reference, so nothing may read it before the join.
        // Its 12 seconds span the three pauses of 2.5 s and leave time for the last title to come
        // through.
        std::thread listener([&] { heardBytes = listen(rig, c.mount, 12); });
        const char *titles[] = {"One - First", "Two - Second", "Third alone"};
        for (const char *t : titles) {
            rtest::sleepSeconds(2.5);
            rtest::writeFile(s.titleFile, std::string(t) + "\n");
            // An EXPECT on purpose: an ASSERT would return while the listener thread is still
            // joinable, and its destructor would end the whole test program.
            EXPECT_TRUE(rig.ravlyn.waitForOutput(std::string("Changing metadata to ") + t, 5));
        }
        listener.join();

        // The last stream may still be open when the listener left: the
        // comments count in all of it, the decoders see whole streams only.
        rtest::OggCodecChain chain = rtest::parseOggCodecChain(heardBytes);
        std::string heard = rig.dir.file(std::string("heard") + c.extension);
        rtest::writeFile(heard, wholeStreams(heardBytes));
        std::vector<std::string> seen;
        for (const rtest::OggCodecStream &st : chain.streams)
            for (const std::string &comment : st.comments)
                if (comment.compare(0, 6, "TITLE=") == 0) seen.push_back(comment);
        EXPECT_TRUE(live::contains(seen, "TITLE=Second")) << heardBytes.size();
        EXPECT_TRUE(live::contains(seen, "TITLE=Third alone"));
        expectCleanOgg(heard);
        rtest::DecodedAudio a;
        ASSERT_TRUE(rtest::decodeWithFfmpeg(heard, 0, &a));
        EXPECT_EQ(a.rate, c.rate);
        EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), live::kRightHz, 2.0);

        rig.ravlyn.signal(SIGINT);
        EXPECT_NE(rig.ravlyn.wait(20), -1);
        std::vector<std::string> files = rtest::listDir(rig.archiveDir());
        ASSERT_EQ(files.size(), 1u);
        std::string archive = rig.archiveDir() + "/" + files[0];
        rtest::OggCodecChain all = rtest::parseOggCodecChain(rtest::readFile(archive));
        ASSERT_EQ(all.streams.size(), 4u) << "one stream at connect, one per change";
        EXPECT_TRUE(all.streams[0].hasComment("TITLE=Opening Song"));
        EXPECT_TRUE(all.streams[0].hasComment("ARTIST=Opening Artist"));
        EXPECT_TRUE(all.streams[1].hasComment("TITLE=First"));
        // A title without " - " has no artist part and is expected whole in TITLE, while "One -
        // First" is split and leaves "First".
        EXPECT_TRUE(all.streams[3].hasComment("TITLE=Third alone"));
        // Logical streams chained in one file need different serial numbers. Every pair is
        // compared once, six pairs for the four streams.
        for (size_t i = 0; i < all.streams.size(); i++)
            for (size_t j = 0; j < i; j++) EXPECT_NE(all.streams[i].serial, all.streams[j].serial);
        expectCleanOgg(archive);
    }
}

TEST(OggTitles, UpdatesOffKeepOneLogicalStreamAndSendNoTitle) {
    Rig rig;
    StreamSettings s = settingsFor(kOpus);
    s.titleFile = rig.dir.file("title.txt");
    s.extra += "OggTitleUpdates=0\n";
    startArchivedStream(rig, s);
    if (HasFatalFailure()) return;
    rtest::sleepSeconds(1);
    rtest::writeFile(s.titleFile, "Never - Sent\n");
    // That something does not happen cannot be polled for, so the test gives the unwanted title
    // three seconds to appear before it looks.
    rtest::sleepSeconds(3);
    EXPECT_EQ(rig.ice.mountTitle(kOpus.mount), "");
    rig.ravlyn.signal(SIGINT);
    EXPECT_NE(rig.ravlyn.wait(20), -1);
    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(rtest::parseOggCodecChain(rtest::readFile(rig.archiveDir() + "/" + files[0])).streams.size(), 1u);
}

TEST(AacTitles, IcecastShowsEachTitle) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s = settingsFor(kAac);
    s.titleFile = rig.dir.file("title.txt");
    // The first title is there before the connection and the loop writes the same one again, so
    // its first round checks that a title set beforehand reaches the server.
    rtest::writeFile(s.titleFile, "Artist - First\n");
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(kAac.mount, 15));
    for (const char *t : {"Artist - First", "Artist - Second", "Third"}) {
        rtest::writeFile(s.titleFile, std::string(t) + "\n");
        // The title is fetched anew on each try, because it reaches the server some time after the
        // file has changed.
        EXPECT_TRUE(live::waitUntil(5, [&] { return rig.ice.mountTitle(kAac.mount) == t; }))
            << t << " / " << rig.ice.mountTitle(kAac.mount);
    }
}

// Icecast2's Shoutcast-compatible socket takes the content type from the
// source's headers, so it carries every new codec.
TEST(ShoutcastSocket, CarriesEachNewCodec) {
    // The 24-bit FLAC case is not in this list. It has the same content type as the 16-bit one.
    for (const CodecCase &c : {kOpus, kFlac16, kAac}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.startJack());
        ASSERT_TRUE(rig.ice.start(0, "/shout"));
        StreamSettings s = settingsFor(c);
        // The mount is given to the server when it starts, so the settings have to name the same
        // one in place of the codec's own.
        s.mount = "/shout";
        rig.writeConfig(s, rig.ice.port);
        std::string config = rtest::readFile(rig.config);
        // The configuration is written for Icecast2 first and then changed in the file, which must
        // happen before ravlyn starts. If the ServerType line were not found, replace would throw
        // instead of quietly testing the wrong protocol.
        config.replace(config.find("ServerType=Icecast2"), strlen("ServerType=Icecast2"), "ServerType=Shoutcast");
        rtest::writeFile(rig.config, config);
        ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
        ASSERT_TRUE(rig.connected());
        ASSERT_TRUE(rig.ice.waitForMount("/shout", 15));
        EXPECT_EQ(rig.ice.mountContentType("/shout"), c.contentType);
        rtest::DecodedAudio a;
        ASSERT_TRUE(rtest::decodeWithFfmpeg(rig.ice.listenUrl("/shout"), 3, &a));
        EXPECT_EQ(a.rate, c.rate);
        ASSERT_EQ(a.channels, 2);
        EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);
        EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), live::kRightHz, 2.0);
    }
}

}  // namespace
