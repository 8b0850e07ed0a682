// Live audio end to end: JACK tone client -> ravlyn -> Icecast2 -> a listener
// that decodes the mount, plus the throughput report and the archive that a
// Ctrl-C must leave complete.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

struct ToneCase {
    const char *what;
    const char *encode;
    const char *mount;
    int jackRate;
    int streamChannels;
};

const ToneCase kToneCases[] = {
    {"OggVorbis44100", "OggVorbis", "/live.ogg", 44100, 2},
    {"Mp3At44100", "MP3", "/live.mp3", 44100, 2},
    {"OggVorbisResampledFrom48000", "OggVorbis", "/live.ogg", 48000, 2},
    {"Mp3ResampledFrom48000", "MP3", "/live.mp3", 48000, 2},
    {"OggVorbisTwoChannelsIntoMono", "OggVorbis", "/live.ogg", 44100, 1},
    {"Mp3TwoChannelsIntoMono", "MP3", "/live.mp3", 44100, 1},
};

void PrintTo(const ToneCase &c, std::ostream *os) { *os << c.what; }

class ToneStream : public ::testing::TestWithParam<ToneCase> {};

// Tone share of each 50 ms window after the first second.
std::vector<double> windowShares(const rtest::DecodedAudio &a, int channel, double hz) {
    std::vector<double> shares;
    const size_t window = (size_t)(a.rate / 20);
    for (size_t f = (size_t)a.rate; f + window <= a.frames(); f += window)
        shares.push_back(std::sqrt(2.0 * live::tonePower(a, channel, hz, f, window)));
    return shares;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void expectSteadyAround(const std::vector<double> &shares, double level, const char *what) {
    SCOPED_TRACE(what);
    int bad = 0;
    for (size_t i = 0; i < shares.size(); i++) {
        if (std::fabs(shares[i] - level) > 0.2 * level && bad++ < 5)
            ADD_FAILURE() << "window " << i << ": " << shares[i] << " against " << level;
    }
    EXPECT_EQ(bad, 0);
}

TEST_P(ToneStream, ListenerHearsEachChannelsToneWithoutGaps) {
    const ToneCase &c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.startJack(c.jackRate));
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.encode = c.encode;
    s.mount = c.mount;
    s.channels = c.streamChannels;
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(c.mount, 10));

    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(rig.ice.listenUrl(c.mount), 11, &a));
    EXPECT_EQ(a.rate, 44100);
    ASSERT_EQ(a.channels, c.streamChannels);
    ASSERT_GT(a.frames(), (size_t)(9 * a.rate));

    if (c.streamChannels == 2) {
        EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);
        EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), live::kRightHz, 2.0);
        live::expectSteadyTone(a, 0, live::kLeftHz, live::kToneAmplitude);
        live::expectSteadyTone(a, 1, live::kRightHz, live::kToneAmplitude);
        // Channels stay apart: the other channel's tone is at least 30 dB down.
        size_t n = a.frames() - (size_t)a.rate;
        EXPECT_LT(live::tonePower(a, 0, live::kRightHz, (size_t)a.rate, n),
                  live::tonePower(a, 0, live::kLeftHz, (size_t)a.rate, n) / 1000);
        EXPECT_LT(live::tonePower(a, 1, live::kLeftHz, (size_t)a.rate, n),
                  live::tonePower(a, 1, live::kRightHz, (size_t)a.rate, n) / 1000);
    } else {
        // The mix holds both tones at one level, steady in every window.
        std::vector<double> left = windowShares(a, 0, live::kLeftHz), right = windowShares(a, 0, live::kRightHz);
        double l = median(left), r = median(right);
        EXPECT_GT(l, 0.1);
        EXPECT_NEAR(l / r, 1.0, 0.2);
        expectSteadyAround(left, l, "440 Hz in the mix");
        expectSteadyAround(right, r, "660 Hz in the mix");
    }
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "ringbuffer full"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Live, ToneStream, ::testing::ValuesIn(kToneCases),
                         [](const ::testing::TestParamInfo<ToneCase> &info) { return std::string(info.param.what); });

// "OUTPUT: NN Kbps" closes a window of at least three clock seconds and
// agrees with what Icecast counted over the same time.
TEST(Throughput, RateLinesAboutEveryThreeSecondsMatchTheServersCount) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.encode = "MP3";
    s.mount = "/rate.mp3";
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));
    // Let the first window close so the next ones start on a clock second.
    ASSERT_TRUE(rig.ravlyn.waitForOutput("OUTPUT: ", 10));

    std::vector<double> arrivals;
    std::vector<long> rates;
    size_t seen = live::linesStartingWith(rig.ravlyn.out(), "OUTPUT: ").size();
    // Icecast refreshes its byte counter only every few seconds: the server's
    // rate is taken between two moments the counter moved, not between two
    // arbitrary reads, which a slow machine makes seconds apart from the count.
    auto counterMoved = [&](double *at) {
        long before = rig.ice.mountBytesRead(s.mount), now = before;
        for (int i = 0; i < 200 && now == before; i++) {
            rtest::sleepSeconds(0.05);
            now = rig.ice.mountBytesRead(s.mount);
        }
        *at = rtest::monotonicSeconds();
        return now;
    };
    double t0 = 0;
    long b0 = counterMoved(&t0);
    while (rtest::monotonicSeconds() - t0 < 16) {
        std::vector<std::string> lines = live::linesStartingWith(rig.ravlyn.out(), "OUTPUT: ");
        for (; seen < lines.size(); seen++) {
            arrivals.push_back(rtest::monotonicSeconds());
            rates.push_back(strtol(lines[seen].c_str() + 8, nullptr, 10));
            EXPECT_EQ(lines[seen], "OUTPUT: " + std::to_string(rates.back()) + " Kbps");
        }
        rtest::sleepSeconds(0.05);
    }
    double t1 = 0;
    long b1 = counterMoved(&t1);
    ASSERT_GE(b0, 0);
    double serverKbps = (double)(b1 - b0) * 8 / 1000 / (t1 - t0);
    EXPECT_NEAR(serverKbps, 128, 20);

    ASSERT_GE(rates.size(), 4u);
    for (size_t i = 1; i < arrivals.size(); i++) {
        double gap = arrivals[i] - arrivals[i - 1];
        EXPECT_GT(gap, 2.0);
        EXPECT_LT(gap, 4.5);
    }
    for (long r : rates) EXPECT_NEAR((double)r, serverKbps, 0.2 * serverKbps);
}

struct StopCase {
    const char *what;
    const char *encode;
    bool wav;
    const char *extension;
};

const StopCase kStopCases[] = {
    {"WavArchive", "OggVorbis", true, ".wav"},
    {"OggArchive", "OggVorbis", false, ".ogg"},
    {"Mp3Archive", "MP3", false, ".mp3"},
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.what; }

class CtrlC : public ::testing::TestWithParam<StopCase> {};

double probeDuration(const std::string &path) {
    std::string out;
    rtest::runCommand({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, 30, &out);
    return atof(out.c_str());
}

uint32_t le32(const std::string &bytes, size_t at) {
    return (uint32_t)(uint8_t)bytes[at] | (uint32_t)(uint8_t)bytes[at + 1] << 8 |
           (uint32_t)(uint8_t)bytes[at + 2] << 16 | (uint32_t)(uint8_t)bytes[at + 3] << 24;
}

// The tone streamed to the rig's Icecast with an archive; true once connected.
bool startArchivedStream(Rig &rig, StreamSettings &s) {
    if (!rig.startJack() || !rig.ice.start()) return false;
    rig.makeArchiveDir();
    s.archive = true;
    return rig.startToneStream(s) && rig.connected();
}

// SIGINT while streaming: "JACK shutdown", status 0 (the stop was asked for
// and completed the archive), and an archive that is complete and plays for
// as long as the stream ran.
TEST_P(CtrlC, LeavesACompleteArchive) {
    const StopCase &c = GetParam();
    Rig rig;
    StreamSettings s;
    s.encode = c.encode;
    s.mount = "/stop";
    s.wav = c.wav;
    ASSERT_TRUE(startArchivedStream(rig, s));
    double connectedAt = rtest::monotonicSeconds();
    rtest::sleepSeconds(6);
    rig.ravlyn.signal(SIGINT);
    double stoppedAt = rtest::monotonicSeconds();
    EXPECT_EQ(rig.ravlyn.wait(30), 0);
    EXPECT_NE(rig.ravlyn.err().find("JACK shutdown\n"), std::string::npos);
    // Sanitizer builds check for leaks on this path, just before the process ends.
    EXPECT_EQ(rig.ravlyn.err().find("LeakSanitizer"), std::string::npos) << rig.ravlyn.err();

    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    std::string path = rig.archiveDir() + "/" + files[0];
    EXPECT_EQ(path.substr(path.size() - 4), c.extension);
    double streamed = stoppedAt - connectedAt;
    EXPECT_NEAR(probeDuration(path), streamed, 1.0);

    if (c.wav) {
        std::string bytes = rtest::readFile(path);
        ASSERT_GT(bytes.size(), 44u);
        EXPECT_EQ(bytes.compare(0, 4, "RIFF"), 0);
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
    } else if (std::string(c.extension) == ".ogg") {
        rtest::expectCompleteOggArchive(path);
    }
    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(path, 0, &a));
    ASSERT_EQ(a.channels, 2);
    EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);
    EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), live::kRightHz, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Live, CtrlC, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase> &info) { return std::string(info.param.what); });

}  // namespace

namespace {

// The JACK server going away ends ravlyn like Ctrl-C: the archive is complete.
TEST(JackShutdown, ServerGoingAwayEndsWithACompleteArchive) {
    live::Rig rig;
    live::StreamSettings s;
    s.wav = true;
    ASSERT_TRUE(startArchivedStream(rig, s));
    rtest::sleepSeconds(3);
    rig.tone.stop();
    rig.jack.stop();
    EXPECT_EQ(rig.ravlyn.wait(30), 1);
    EXPECT_NE(rig.ravlyn.err().find("JACK shutdown\n"), std::string::npos);
    // Sanitizer builds check for leaks on this path, just before the process ends.
    EXPECT_EQ(rig.ravlyn.err().find("LeakSanitizer"), std::string::npos) << rig.ravlyn.err();
    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    std::string bytes = rtest::readFile(rig.archiveDir() + "/" + files[0]);
    ASSERT_GT(bytes.size(), 44u + 44100 * 4);
    EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
}

}  // namespace

namespace {

// A stop asked for exits 0 whichever signal asks; the JACK server going away
// exits 1 (above), so a service manager restarts after that one only.
TEST(StopSignals, SigtermExitsZeroAfterCompletingTheArchive) {
    live::Rig rig;
    live::StreamSettings s;
    ASSERT_TRUE(startArchivedStream(rig, s));
    rtest::sleepSeconds(3);
    rig.ravlyn.signal(SIGTERM);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);
    EXPECT_NE(rig.ravlyn.err().find("JACK shutdown\n"), std::string::npos);
    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    rtest::expectCompleteOggArchive(rig.archiveDir() + "/" + files[0]);
}

struct OutputCase {
    const char *what;
    const char *setting;  // OutputReportSeconds line, "" for the default
    int seconds;          // 0: no OUTPUT line at all
};

const OutputCase kOutputCases[] = {
    {"Off", "OutputReportSeconds=0\n", 0},
    {"EveryEightSeconds", "OutputReportSeconds=8\n", 8},
};

// One ravlyn per case, all at once on the rig's JACK server and Icecast,
// each under its own client name, mount and directory.
struct OutputRun {
    std::string mount, dir;
    rtest::Process proc;
    std::vector<double> arrivals;  // of each OUTPUT line
    size_t seen = 0;
};

// OutputReportSeconds sets the OUTPUT line's interval or, at 0, silences it;
// the other lines stay. The cases run side by side, so the test waits the
// 26 s once.
TEST(Throughput, OutputReportSecondsSetsOrSilencesTheRateLine) {
    live::Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    const size_t kCases = sizeof kOutputCases / sizeof kOutputCases[0];
    OutputRun runs[kCases];
    for (size_t i = 0; i < kCases; i++) {
        const OutputCase &c = kOutputCases[i];
        OutputRun &run = runs[i];
        run.mount = std::string("/quiet-") + c.what + ".ogg";
        run.dir = rig.dir.file(c.what);
        ASSERT_EQ(rtest::runCommand({"mkdir", "-p", run.dir}, 5), 0);
        live::StreamSettings s;
        s.mount = run.mount;
        s.extra = c.setting;
        std::string config = run.dir + "/ravlyn.cfg";
        rtest::writeFile(config, live::configText(s, rig.ice.port, run.dir));
        ASSERT_TRUE(run.proc.start({RAVLYN_BINARY, "-c", config, "-n", std::string("ravlyn-") + c.what, "tone:out_l",
                                    "tone:out_r"},
                                   rig.jack.env(), run.dir));
    }
    for (size_t i = 0; i < kCases; i++)
        ASSERT_TRUE(runs[i].proc.waitForOutput("SERVER: Connected", 20)) << kOutputCases[i].what;
    double t0 = rtest::monotonicSeconds();
    while (rtest::monotonicSeconds() - t0 < 26) {
        for (OutputRun &run : runs) {
            std::vector<std::string> lines = live::linesStartingWith(run.proc.out(), "OUTPUT: ");
            for (; run.seen < lines.size(); run.seen++) run.arrivals.push_back(rtest::monotonicSeconds());
        }
        rtest::sleepSeconds(0.05);
    }
    for (size_t i = 0; i < kCases; i++) {
        const OutputCase &c = kOutputCases[i];
        OutputRun &run = runs[i];
        SCOPED_TRACE(c.what);
        if (c.seconds == 0) {
            EXPECT_TRUE(run.arrivals.empty());
        } else {
            ASSERT_GE(run.arrivals.size(), 2u);
            for (size_t k = 1; k < run.arrivals.size(); k++) {
                EXPECT_GT(run.arrivals[k] - run.arrivals[k - 1], c.seconds - 1.0);
                EXPECT_LT(run.arrivals[k] - run.arrivals[k - 1], c.seconds + 1.5);
            }
        }
        live::expectToneOnMount(rig, run.mount, 3);
        live::expectNoSanitizerReports(run.proc);
        if (::testing::Test::HasFailure()) fprintf(stderr, "--- %s stdout\n%s---\n", c.what, run.proc.out().c_str());
    }
}

// The rate line is about the stream: while every login is refused (only the
// handshakes go out) there is none, and once the server takes the source they
// come, each after "SERVER: Connected".
TEST(Throughput, NoRateLineWhileTheLoginIsRefusedAndRateLinesOnceConnected) {
    Rig rig;
    rig.extraEnv = {"RAVLYN_TEST_REPEAT_MILLIS=1"};  // each refusal's line is counted here
    ASSERT_TRUE(rig.startJack());
    const int kRefusals = 4;
    std::atomic<int> logins{0};
    rtest::FakeServer server;
    ASSERT_TRUE(server.start([&](rtest::FakeServer::Connection &c) {
        if (rtest::FakeServer::readUntil(c, "\n\n", 10).empty()) return;
        if (++logins <= kRefusals) {
            rtest::FakeServer::sendText(c, "HTTP/1.0 401 You need to authenticate\r\n\r\n");
            return;
        }
        rtest::FakeServer::sendText(c, "HTTP/1.0 200 OK\r\n\r\n");
        rtest::FakeServer::readUntilClosed(c, 60);
    }));
    StreamSettings s;
    s.reconnectSecs = 1;
    s.extra = "OutputReportSeconds=1\n";  // a window closes at the next send a second on
    rig.writeConfig(s, server.port);
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(live::waitUntil(60, [&] {
        return rtest::countOf(rig.ravlyn.out(), "SERVER: Password Failed\n") >= (size_t)kRefusals;
    })) << rig.ravlyn.out();
    ASSERT_TRUE(rig.connected(30)) << rig.ravlyn.out();
    ASSERT_TRUE(rig.ravlyn.waitForOutput("OUTPUT: ", 10)) << rig.ravlyn.out();
    std::string out = rig.ravlyn.out();
    size_t connectedAt = out.find("SERVER: Connected\n");
    size_t firstRate = out.find("OUTPUT: ");
    EXPECT_GT(firstRate, connectedAt) << out;
    rig.ravlyn.stop();
    server.stop();
}

}  // namespace

namespace {

// Log rotation as logrotate does it: the file is moved away and SIGHUP sent.
// Each SIGHUP starts a new log file under the configured name, the moved one
// keeps the lines written before, and the stream, the connection and the
// archive go on as if nothing happened.
TEST(LogRotation, SighupReopensTheLogAndStreamingGoesOn) {
    live::Rig rig;
    live::StreamSettings s;
    ASSERT_TRUE(startArchivedStream(rig, s));
    double connectedAt = rtest::monotonicSeconds();
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 15));

    const std::string log = rig.dir.file("ravlyn.log");
    const std::string reopened = "Log file reopened (SIGHUP)";
    for (int rotation = 1; rotation <= 2; rotation++) {
        SCOPED_TRACE("rotation " + std::to_string(rotation));
        const std::string moved = log + "." + std::to_string(rotation);
        if (rtest::fileExists(log)) {
            ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
        }
        rig.ravlyn.signal(SIGHUP);
        ASSERT_TRUE(live::waitUntil(10, [&] {
            return rtest::fileExists(log) && rtest::readFile(log).find(reopened) != std::string::npos;
        })) << "ravlyn " << (rig.ravlyn.running() ? "runs" : "ended with " + std::to_string(rig.ravlyn.wait(1)));
        EXPECT_EQ(rtest::countOf(rtest::readFile(log), reopened), 1u);
        if (rotation == 2) {
            EXPECT_EQ(rtest::countOf(rtest::readFile(moved), reopened), 1u);
        }
        rtest::sleepSeconds(1);
    }

    live::expectJackClientAlive(rig);
    live::expectToneOnMount(rig, s.mount, 3);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n"), 1u);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "SERVER: Disconnecting\n"), 0u);
    double streamed = rtest::monotonicSeconds() - connectedAt;
    rig.ravlyn.signal(SIGINT);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);

    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    std::string path = rig.archiveDir() + "/" + files[0];
    rtest::expectCompleteOggArchive(path);
    EXPECT_NEAR(probeDuration(path), streamed, 1.5);
}

}  // namespace
