// The library's audio path against a real local Icecast2, without JACK:
// synthetic blocks go through handle_output in real time after
// connectToServer, a listener takes the mount, and a real decoder checks what
// came out; the archive must match the server and validate.
#include <gtest/gtest.h>

#include <math.h>

#include <atomic>
#include <thread>

#include "test_record.h"
#include "harness.h"
#include "ogg_archive.h"
#include "ogg_chain.h"
#include "ravlyn.h"

using namespace rtest;

namespace {

// The exact kind sets the encoder's mode in configure; the test itself asks only isOgg, which
// decides the mount suffix, the form of the expected title and the way the archive is checked.
enum Kind { kOggQuality, kOggManaged, kMp3Cbr, kMp3Vbr };

// inRate and inChannels describe the blocks handed to handle_output; outRate and outChannels go
// into the record and are what the listener's audio must show. The name also becomes the mount and
// the test's name, so it must be unique, even after its dashes turn into underscores.
struct Case {
    const char *name;
    Kind kind;
    int inRate, outRate;
    int inChannels, outChannels;
};

// GoogleTest finds this overload by its name and prints the case's name instead of the raw bytes
// of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {"ogg-quality-44100-stereo", kOggQuality, 44100, 44100, 2, 2},
    {"ogg-managed-48000-to-44100", kOggManaged, 48000, 44100, 2, 2},
    {"mp3-cbr-44100-to-48000", kMp3Cbr, 44100, 48000, 2, 2},
    {"mp3-vbr-48000-to-44100", kMp3Vbr, 48000, 44100, 2, 2},
    {"ogg-quality-one-channel-into-stereo", kOggQuality, 44100, 44100, 1, 2},
    {"mp3-cbr-stereo-into-mono", kMp3Cbr, 44100, 44100, 2, 1},
    {"ogg-managed-stereo-into-mono-44100-to-48000", kOggManaged, 44100, 48000, 2, 1},
};

// Audio runs until the second title shows, at most this long.
const double kMaxAudioSeconds = 20.0;
// Counted in audio fed, not in wall time, and tested at block starts: at 44100 Hz block 87 is the
// first at or past it (87 * 2048 / 44100 = 4.04 s). It must stay below kMaxAudioSeconds, or the
// title never changes.
const double kTitleChangeAt = 4.0;
// Shorter than kTitleChangeAt, because the first title is looked up after the capture and must
// still be the current one then.
const double kListenSeconds = 3.5;
const double kAmplitude = 0.5;

bool isOgg(Kind k) { return k == kOggQuality || k == kOggManaged; }

// Must run before connectToServer. No feeder exists yet, so the title is written straight into the
// record, without the lock and without a title request.
void configure(ravlynGlobals *g, const Case &c, int port, const std::string &mount, const std::string &archiveDir) {
    g->icecast2Flag = 1;
    textCopy(g->serverHost, "127.0.0.1");
    textFormat(g->serverPort, sizeof g->serverPort, "%d", port);
    textCopy(g->serverPassword, "sourcepass");
    textCopy(g->serverMountpoint, mount.c_str());
    textCopy(g->serverName, "ravlyn audio test");
    textCopy(g->serverDescription, c.name);
    g->currentSamplerate = c.outRate;
    g->currentChannels = c.outChannels;
    // Both targets, 64 and 128, lie between the minimum and maximum set next.
    g->currentBitrate = c.outChannels == 1 ? 64 : 128;
    g->currentBitrateMin = 32;
    g->currentBitrateMax = 256;
    if (isOgg(c.kind)) {
        codecFlag(g, "OggVorbis") = 1;
        textCopy(g->oggQuality, "4");
        // The quality is set for both Ogg kinds; this flag alone tells them apart, as lameCBRFlag
        // does for the two MP3 kinds.
        g->oggBitrateManagementFlag = c.kind == kOggManaged;
    } else {
        codecFlag(g, "MP3") = 1;
        g->lameQuality = 2;
        g->lameCBRFlag = c.kind == kMp3Cbr;
        textCopy(g->lameVBRMode, "vbr_mtrh");
    }
    g->saveDirectoryFlag = 1;
    textCopy(g->saveDirectory, archiveDir.c_str());
    textCopy(g->currentlyPlaying, "First Artist - First Song");
}

// The feed thread's part: blocks of 2048 frames at the capture rate, paced to
// real time, with one title change on the way; runs until told to stop.
void feedInRealTime(ravlynGlobals *g, const Case &c, std::atomic<bool> *titleChanged, std::atomic<bool> *stop,
                    std::atomic<long> *fedFrames) {
    const int frames = 2048;
    // At 44100 Hz this is 20 * 44100 / 2048 = 430.7, rounded to 431 blocks.
    long blocks = lround(kMaxAudioSeconds * c.inRate / frames);
    double start = monotonicSeconds();
    for (long b = 0; b < blocks && g->isConnected && !*stop; b++) {
        // Each due time is reckoned from the start, not from the previous block, so sleeping too
        // long does not add up; a late block goes out at once until the feed has caught up.
        double due = start + (double)(b * frames) / c.inRate;
        double wait = due - monotonicSeconds();
        if (wait > 0) sleepSeconds(wait);
        if (!*titleChanged && (double)(b * frames) / c.inRate >= kTitleChangeAt) {
            // For Ogg this only marks a pending change for the audio path. For MP3 it sends the
            // admin request on this thread, unless a title-request thread serves the record, and
            // the pacing then makes up the time lost.
            setCurrentSongTitleURL(g, "Second Artist - Second Song");
            *titleChanged = true;
        }
        // Passing the block's first frame number lets the tones run on across block borders
        // instead of restarting in each block.
        std::vector<float> block = toneBlock(frames, c.inChannels, c.inRate, b * frames, 440, 660, kAmplitude);
        handle_output(g, block.data(), frames, c.inChannels, c.inRate);
        *fedFrames += frames;
    }
}

// Polls for an exact match; false once the time is up.
bool waitForTitle(IcecastServer &icecast, const std::string &mount, const std::string &title, double seconds) {
    double deadline = monotonicSeconds() + seconds;
    while (monotonicSeconds() < deadline) {
        if (icecast.mountTitle(mount) == title) return true;
        sleepSeconds(0.1);
    }
    return false;
}

std::string commandReport(const std::vector<std::string> &argv, int *status) {
    std::string out, err;
    *status = runCommand(argv, 60, &out, &err);
    return out + err;
}

}  // namespace

// One test per case, so that CTest can run shares of them side by side; each
// share's program starts one Icecast for its cases.
class AudioThroughIcecast : public ::testing::TestWithParam<Case> {
protected:
    // Runs once for the whole suite. A failed start leaves the pointer null, which each test
    // checks first; the delete in TearDownTestSuite accepts null.
    static void SetUpTestSuite() {
        icecast = new IcecastServer();
        if (!icecast->start()) {
            delete icecast;
            icecast = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete icecast;
        icecast = nullptr;
    }
    static IcecastServer *icecast;
};
IcecastServer *AudioThroughIcecast::icecast = nullptr;

TEST_P(AudioThroughIcecast, TonesLevelsTitlesAndArchives) {
    ASSERT_NE(icecast, nullptr) << "icecast2 did not start";
    const Case &c = GetParam();
    std::string mount = std::string("/") + c.name + (isOgg(c.kind) ? ".ogg" : ".mp3");
    TempDir archiveDir;
    TestRecord r;
    ravlynGlobals *g = r.g;
    configure(g, c, icecast->port, mount, archiveDir.path);
    ASSERT_EQ(connectToServer(g), 1) << icecast->errorLog();
    // A failed ASSERT returns from the test at once. Locals are destroyed in reverse order, so the
    // Joiner below ends the feeder first, then this disconnects, and only then do the record and
    // the archive directory go.
    struct Disconnector {
        ravlynGlobals *g;
        ~Disconnector() {
            if (g->isConnected) disconnectFromServer(g);
        }
    } disconnector{g};

    std::atomic<bool> titleChanged{false}, stop{false};
    std::atomic<long> fedFrames{0};
    std::thread feeder(feedInRealTime, g, std::cref(c), &titleChanged, &stop, &fedFrames);
    // Destroying a std::thread that is still joinable terminates the program. On the normal path
    // the feeder is already joined, hence the joinable test.
    struct Joiner {
        std::thread &t;
        std::atomic<bool> &stop;
        ~Joiner() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } joiner{feeder, stop};

    ASSERT_TRUE(icecast->waitForMount(mount, 5)) << icecast->errorLog();
    std::string heard = captureStream(icecast->port, mount, kListenSeconds);
    EXPECT_TRUE(waitForTitle(*icecast, mount, isOgg(c.kind) ? "First Song" : "First Artist - First Song", 3))
        << icecast->mountTitle(mount);
    // Icecast shows the new title once the new logical stream (or the
    // title request) reaches it; a quiet Ogg stream fills its pages slowly.
    double deadline = monotonicSeconds() + kMaxAudioSeconds;
    while (!titleChanged && monotonicSeconds() < deadline) sleepSeconds(0.05);
    EXPECT_TRUE(waitForTitle(*icecast, mount, isOgg(c.kind) ? "Second Song" : "Second Artist - Second Song", 10))
        << icecast->mountTitle(mount);
    // The feeder must be finished before the byte counts are compared, or the archive would keep
    // growing past the server's figure.
    stop = true;
    feeder.join();
    ASSERT_EQ(g->isConnected, 1) << "no send failed";

    // Everything sent has reached the server before the disconnect.
    ASSERT_NE(g->saveFile, nullptr);
    fflush(g->saveFile);
    // Taken before the disconnect, since closing the stream may still add bytes; the finished
    // archive is therefore only required to be at least this long.
    long sent = ftell(g->saveFile);
    long received = -1;
    // Icecast brings its byte count up to date about every five seconds.
    for (double until = monotonicSeconds() + 12; monotonicSeconds() < until; sleepSeconds(0.2)) {
        received = icecast->mountBytesRead(mount);
        if (received == sent) break;
    }
    EXPECT_EQ(received, sent) << "the archive holds exactly the bytes the server received";
    disconnectFromServer(g);

    // What a listener heard.
    std::string heardPath = archiveDir.file(isOgg(c.kind) ? "heard.ogg.part" : "heard.mp3.part");
    // The ".part" suffix keeps this file out of the search for the archive, which lies in the same
    // directory.
    writeFile(heardPath, heard);
    DecodedAudio audio;
    ASSERT_TRUE(decodeWithFfmpeg(heardPath, 0, &audio)) << heard.size() << " bytes heard";
    EXPECT_EQ(audio.rate, c.outRate);
    EXPECT_EQ(audio.channels, c.outChannels);
    ASSERT_GT(audio.frames(), (size_t)(c.outRate * 1.0)) << "at least a second was heard";
    if (c.outChannels == 2) {
        // A single input channel carries only the 440 Hz tone, which then appears on both sides.
        double rightHz = c.inChannels == 1 ? 440 : 660;
        EXPECT_NEAR(dominantFrequency(audio, 0, 300, 1000), 440, 2);
        EXPECT_NEAR(dominantFrequency(audio, 1, 300, 1000), rightHz, 2);
    } else {
        // The mono mix holds both tones, so the search is split at 550 Hz to find each by itself.
        EXPECT_NEAR(dominantFrequency(audio, 0, 300, 550), 440, 2);
        EXPECT_NEAR(dominantFrequency(audio, 0, 550, 1000), 660, 2);
    }
    // Steady level: every quarter second near the level of the tones.
    double expected = c.outChannels == 2 ? kAmplitude / sqrt(2.0) : kAmplitude / 2;
    // A quarter second holds whole cycles of both tones (110 and 165), so the level does not
    // depend on where a window starts. Stereo expects 0.5 / sqrt(2) = 0.354; in mono each tone is
    // halved to 0.25, and together they give 0.25.
    size_t window = (size_t)c.outRate / 4;
    size_t first = (size_t)c.outRate / 4;  // the decoder's own start
    for (int channel = 0; channel < c.outChannels; channel++) {
        for (size_t at = first; at + window <= audio.frames(); at += window) {
            double level = rmsLevel(audio, channel, at, window);
            EXPECT_NEAR(level, expected, expected * 0.1) << "channel " << channel << " at frame " << at;
        }
    }

    // The archive after the disconnect.
    std::vector<std::string> files = listDir(archiveDir.path);
    std::string archivePath;
    for (const std::string &f : files) {
        if (f.find(".part") == std::string::npos) archivePath = archiveDir.file(f);
    }
    ASSERT_FALSE(archivePath.empty());
    std::string archive = readFile(archivePath);
    EXPECT_GE((long)archive.size(), sent);
    if (isOgg(c.kind)) {
        OggChain chain = expectCompleteOggArchive(archivePath);
        int status = 0;
        std::string report = commandReport({"ogginfo", archivePath}, &status);
        EXPECT_EQ(status, 0) << report;
        EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
        ASSERT_EQ(chain.streams.size(), 2u) << "the connection's stream with the first title, then the second";
        EXPECT_TRUE(chain.streams[0].hasComment("TITLE=First Song"));
        EXPECT_TRUE(chain.streams[1].hasComment("TITLE=Second Song"));
        EXPECT_EQ(chain.streams[1].channels, c.outChannels);
        EXPECT_EQ(chain.streams[1].rate, c.outRate);
    } else {
        DecodedAudio archived;
        ASSERT_TRUE(decodeWithFfmpeg(archivePath, 0, &archived));
        // Compared in seconds because the rates differ: 480000 frames fed at 48000 Hz and 441000
        // decoded at 44100 Hz are both 10 s.
        EXPECT_NEAR((double)archived.frames() / c.outRate, (double)fedFrames / c.inRate, 0.2);
    }
}

// GoogleTest allows only letters, digits and underscores here, so "mp3-cbr-stereo-into-mono"
// becomes "mp3_cbr_stereo_into_mono".
static std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    std::string name = info.param.name;
    for (char &ch : name)
        if (ch == '-') ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioThroughIcecast, ::testing::ValuesIn(kCases), caseName);
