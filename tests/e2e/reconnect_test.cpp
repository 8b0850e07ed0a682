// Coming back by itself: Icecast stopped mid-stream and started again on the
// same port, Icecast not up yet when ravlyn starts, and a silent source that
// must not be timed out by the server.
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

// Arrival times of stdout lines beginning with `prefix`, polled until `seconds` pass.
struct LineClock {
    std::vector<double> times;
    std::vector<std::string> lines;
    size_t seen = 0;
    void poll(rtest::Process &p, const std::string &prefix) {
        std::vector<std::string> all = live::linesStartingWith(p.out(), prefix);
        for (; seen < all.size(); seen++) {
            times.push_back(rtest::monotonicSeconds());
            lines.push_back(all[seen]);
        }
    }
};

// While the server is down: countdown lines from the delay down to 0, then
// an attempt about once a second with no countdown in between.
void expectCountdownThenAttempts(const std::string &afterDrop, const LineClock &attempts, int delay) {
    std::vector<std::string> countdown = live::linesStartingWith(afterDrop, "SERVER: Connecting in ");
    ASSERT_GE(countdown.size(), 2u);
    int previous = delay + 1;
    for (const std::string &line : countdown) {
        int n = atoi(line.c_str() + strlen("SERVER: Connecting in "));
        EXPECT_EQ(line, "SERVER: Connecting in " + std::to_string(n) + " seconds");
        EXPECT_LE(n, previous);
        EXPECT_GE(n, 0);
        previous = n;
    }
    EXPECT_GE(atoi(countdown.front().c_str() + strlen("SERVER: Connecting in ")), delay - 1);
    // No countdown line once the attempts have begun.
    size_t firstAttempt = afterDrop.find("SERVER: Connnecting to ");
    ASSERT_NE(firstAttempt, std::string::npos);
    EXPECT_EQ(afterDrop.find("SERVER: Connecting in ", firstAttempt), std::string::npos);

    ASSERT_GE(attempts.times.size(), 3u);
    for (size_t i = 1; i < attempts.times.size(); i++) {
        double gap = attempts.times[i] - attempts.times[i - 1];
        EXPECT_GT(gap, 0.5);
        EXPECT_LT(gap, 2.5);
    }
}

// Every attempt's lines are wanted here, so the minute in which a repeated
// status line is only counted is made a millisecond.
const char kEveryLine[] = "RAVLYN_TEST_REPEAT_MILLIS=1";

TEST(Reconnect, StreamingResumesWhenIcecastComesBackOnItsPort) {
    Rig rig;
    rig.extraEnv = {kEveryLine};
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    const int port = rig.ice.port;
    rig.makeArchiveDir();
    StreamSettings s;
    s.archive = true;
    s.reconnectSecs = 3;
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));
    rtest::sleepSeconds(3);

    rig.ice.stop();
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Disconnected from server", 20));
    size_t dropAt = rig.ravlyn.out().find("SERVER: Disconnected from server");
    LineClock attempts;
    attempts.seen = live::linesStartingWith(rig.ravlyn.out(), "SERVER: Connnecting to ").size();
    double downUntil = rtest::monotonicSeconds() + 9;
    while (rtest::monotonicSeconds() < downUntil) {
        attempts.poll(rig.ravlyn, "SERVER: Connnecting to ");
        rtest::sleepSeconds(0.05);
    }
    std::string afterDrop = rig.ravlyn.out().substr(dropAt);
    expectCountdownThenAttempts(afterDrop, attempts, s.reconnectSecs);
    // Counted in one snapshot, up to the last failure it holds: an attempt
    // may fall between the last poll and the snapshot, or straddle its end.
    const std::string failed = "SERVER: Unable to connect to socket\n";
    size_t lastFailure = afterDrop.rfind(failed);
    ASSERT_NE(lastFailure, std::string::npos);
    std::string settled = afterDrop.substr(0, lastFailure + failed.size());
    EXPECT_EQ(rtest::countOf(settled, failed), rtest::countOf(settled, "SERVER: Connnecting to "));
    EXPECT_GE(rtest::countOf(settled, failed), attempts.lines.size() - 1);
    for (const std::string &line : attempts.lines)
        EXPECT_EQ(line, "SERVER: Connnecting to 127.0.0.1:" + std::to_string(port));

    ASSERT_TRUE(rig.ice.start(port));
    ASSERT_TRUE(live::waitUntil(15, [&] { return rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n") >= 2; }));
    live::expectToneOnMount(rig, s.mount, 4);

    // Both connections left a complete archive of their own.
    rig.ravlyn.signal(SIGINT);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);
    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 2u);
    for (const std::string &name : files) {
        SCOPED_TRACE(name);
        std::string path = rig.archiveDir() + "/" + name;
        rtest::expectCompleteOggArchive(path);
        rtest::DecodedAudio a;
        ASSERT_TRUE(rtest::decodeWithFfmpeg(path, 0, &a));
        EXPECT_GT(a.frames(), (size_t)(2 * a.rate));
        EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);
    }
}

TEST(Reconnect, StartedBeforeIcecastItCountsDownRetriesAndStreams) {
    Rig rig;
    rig.extraEnv = {kEveryLine};
    ASSERT_TRUE(rig.startJack());
    const int port = rtest::freeTcpPort(true);
    StreamSettings s;
    s.reconnectSecs = 3;
    rig.writeConfig(s, port);
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Unable to connect to socket", 15));

    LineClock attempts;
    double downUntil = rtest::monotonicSeconds() + 9;
    while (rtest::monotonicSeconds() < downUntil) {
        attempts.poll(rig.ravlyn, "SERVER: Connnecting to ");
        rtest::sleepSeconds(0.05);
    }
    // The first line is the start-up attempt; the retries follow the countdown.
    ASSERT_FALSE(attempts.lines.empty());
    LineClock retries = attempts;
    retries.times.erase(retries.times.begin());
    retries.lines.erase(retries.lines.begin());
    std::string out = rig.ravlyn.out();
    expectCountdownThenAttempts(out.substr(out.find("SERVER: Unable to connect to socket")), retries, s.reconnectSecs);
    EXPECT_TRUE(rig.ravlyn.running());

    ASSERT_TRUE(rig.ice.start(port));
    ASSERT_TRUE(rig.connected(15));
    live::expectToneOnMount(rig, s.mount, 4);
}

// Digital silence still yields pages often enough that Icecast (source
// time-out 10 s) keeps the source, and the listener gets valid silent audio.
TEST(Silence, SilentCapturePortsKeepTheSourceOnIcecast) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    rig.ice.sourceTimeout = 10;
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.mount = "/silence.ogg";
    rig.writeConfig(s, rig.ice.port);
    ASSERT_TRUE(rig.startRavlyn({"system:capture_1", "system:capture_2"}));
    ASSERT_TRUE(rig.connected());
    double connectedAt = rtest::monotonicSeconds();
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));

    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(rig.ice.listenUrl(s.mount), 30, &a, 90));
    while (rtest::monotonicSeconds() - connectedAt < 32) rtest::sleepSeconds(0.2);

    EXPECT_TRUE(rig.ice.waitForMount(s.mount, 1));
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n"), 1u);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "Disconnected from server"), 0u);
    EXPECT_EQ(a.rate, 44100);
    EXPECT_EQ(a.channels, 2);
    EXPECT_GE(a.frames(), (size_t)(29 * a.rate));
    EXPECT_LT(rtest::rmsLevel(a, 0), 0.001);
    EXPECT_LT(rtest::rmsLevel(a, 1), 0.001);
}

}  // namespace

namespace {

// A refused password at start-up is retried, less and less often while the
// server refuses alike: it may be set right while ravlyn waits.
TEST(FirstConnection, RefusedPasswordIsRetriedAfterTheCountdown) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.encode = "MP3";
    s.reconnectSecs = 2;
    s.extra = "ServerType=Shoutcast\nServerPassword=wrong\n";  // first line of a key wins: put them first
    rig.writeConfig(s, rig.ice.port);
    std::string text = rtest::readFile(rig.config);
    rtest::writeFile(rig.config, s.extra + text);
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Password Failed", 15));
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connecting in 2 seconds\n", 5));
    // Three refusals alike: each wait twice the one before, the refusal said once.
    EXPECT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connecting in 4 seconds\n", 10));
    EXPECT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connecting in 8 seconds\n", 10));
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "SERVER: Password Failed"), 1u) << rig.ravlyn.out();
    EXPECT_TRUE(rig.ravlyn.running());
}

// A codec with no encoder in this build never starts: the program ends with
// status 1 before it ever logs in, and leaves no archive. (An encoder start
// that fails at the connection is the library's Connect tests' to show.)
TEST(FirstConnection, EncoderThatCannotStartEndsTheProgram) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.encode = "AAC Plus";  // no HE-AAC encoder in this build
    s.archive = true;
    rig.makeArchiveDir();
    rig.writeConfig(s, rig.ice.port);
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    EXPECT_EQ(rig.ravlyn.wait(30), 1);
    EXPECT_NE(rig.ravlyn.err().find("Encode=AAC Plus needs an HE-AAC encoder this build does not have; use AAC, Opus or MP3\n"),
              std::string::npos);
    EXPECT_EQ(rig.ravlyn.out().find("Connnecting to"), std::string::npos);
    EXPECT_EQ(rig.ravlyn.out().find("Connecting in"), std::string::npos);
    EXPECT_EQ(rtest::listDir(rig.archiveDir()), std::vector<std::string>{}) << "no archive of a connection that never streamed";
}

}  // namespace
