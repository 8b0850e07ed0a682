// The test peers themselves: if these fail, every end-to-end test is suspect.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "harness.h"

using namespace rtest;

namespace {

// Tries the test helpers on inputs whose results are known in advance: shell scripts, loopback
// sockets, generated tones, a private Icecast and a private JACK server. The Icecast tests share
// one server and one tone file, set up before the first of them runs, so each uses its own mount
// and waits until it is gone. The other tests create what they need themselves and depend on no
// order. Where timing matters, a test first waits for a visible sign, such as output or an
// accepted connection, and only then acts.
bool contains(const std::vector<std::string> &v, const std::string &item) {
    return std::find(v.begin(), v.end(), item) != v.end();
}

}  // namespace

TEST(Process, ReportsExitStatusOutputAndEnvironment) {
    struct Case {
        const char *script;
        int status;
        const char *out;
    };
    // A child killed by a signal is expected to report 128 plus the signal number, as a shell
    // does: TERM is 15, so the third case gives 143.
    const Case cases[] = {
        {"echo hello", 0, "hello\n"},
        {"exit 3", 3, ""},
        {"kill -TERM $$", 128 + 15, ""},
        {"echo \"[$HARNESS_X][${HOME:+home}]\"", 0, "[set][]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Process p;
        // An entry with "=" sets a variable, a bare name removes it: ${HOME:+home} gives text only
        // while HOME is set and not empty, so the second brackets must be empty.
        ASSERT_TRUE(p.start({"/bin/sh", "-c", c.script}, {"HARNESS_X=set", "HOME"}));
        EXPECT_EQ(p.wait(10), c.status);
        EXPECT_EQ(p.out(), c.out);
    }
}

TEST(Process, StopsAChildThatIgnoresTermAndReportsAMissingProgram) {
    Process p;
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "trap '' TERM; echo up; while :; do sleep 0.1; done"}));
    // "up" is printed after the trap is set. Without this wait, TERM could arrive while it still
    // kills the shell, and the status would be 143 instead of 137.
    ASSERT_TRUE(p.waitForOutput("up", 10));
    // -1 means the time ran out with the child still running, so the stop below has something to
    // end.
    EXPECT_EQ(p.wait(0.2), -1);
    p.stop(0.5);
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.exitStatus, 128 + 9);

    Process missing;
    EXPECT_FALSE(missing.start({"/nonexistent/program"}));
    std::string out;
    // The same -1 stands for a command cut off at its limit, here 0.3 s into a 30 s sleep.
    EXPECT_EQ(runCommand({"/bin/sh", "-c", "sleep 30"}, 0.3, &out), -1);
}

TEST(FakeServer, RoundTripsBytesOnBothLoopbacks) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        FakeServer server;
        ASSERT_TRUE(server.start(
            [](FakeServer::Connection &c) {
                std::string line = FakeServer::readUntil(c, "\n", 5);
                FakeServer::sendText(c, "echo:" + line);
                FakeServer::readUntilClosed(c, 5);
            },
            ipv6));
        int fd = connectLoopback(server.port, ipv6);
        ASSERT_GE(fd, 0);
        // The explicit length keeps the zero byte inside the string; a plain literal would end
        // after "ping". The reply is then 5 + 7 = 12 bytes.
        ASSERT_TRUE(sendAll(fd, std::string("ping\0x\n", 7)));
        // Closes only the sending half: the script's read sees the end of the data, while the echo
        // can still be received here.
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(recvUntilClosed(fd, 5), std::string("echo:ping\0x\n", 12));
        close(fd);
        ASSERT_TRUE(server.waitForConnections(1, 5));
        EXPECT_EQ(server.received(), std::vector<std::string>{std::string("ping\0x\n", 7)});
    }
}

TEST(FakeServer, StopWakesAScriptWaitingOnASilentPeer) {
    FakeServer server;
    ASSERT_TRUE(server.start([](FakeServer::Connection &c) { FakeServer::readUntilClosed(c, 60); }));
    int fd = connectLoopback(server.port);
    ASSERT_GE(fd, 0);
    // Stopping before the connection is accepted would leave no waiting script to wake.
    double deadline = monotonicSeconds() + 5;
    while (server.accepted() == 0 && monotonicSeconds() < deadline) sleepSeconds(0.01);
    double before = monotonicSeconds();
    server.stop();
    // The script would read for 60 s, so a return within 5 s means that stop cut the read short.
    EXPECT_LT(monotonicSeconds() - before, 5.0);
    close(fd);
}

TEST(FakeServer, ComesBackOnTheSamePortAfterAClientWasServed) {
    FakeServer server;
    auto greet = [](FakeServer::Connection &c) { FakeServer::sendText(c, "hi\n"); };
    ASSERT_TRUE(server.start(greet));
    int port = server.port;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(recvUntilClosed(fd, 5), "hi\n");
        close(fd);
        server.stop();
        // A refused connection shows that the old listener is gone, so the next greeting must come
        // from the restarted one.
        EXPECT_LT(connectLoopback(port, false, 1), 0);
        // The script ends after its greeting, so the server side closes first and may leave the
        // port in TIME_WAIT; listening on it again has to work all the same.
        ASSERT_TRUE(server.start(greet, false, port));
        EXPECT_EQ(server.port, port);
    }
}

class IcecastTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ice = new IcecastServer;
        ASSERT_TRUE(ice->start());
        audio = new TempDir;
        ASSERT_TRUE(makeToneFile(audio->file("tone.mp3"), 440, 3));
    }
    static void TearDownTestSuite() {
        delete ice;
        delete audio;
        ice = nullptr;
        audio = nullptr;
    }
    static IcecastServer *ice;
    static TempDir *audio;
};
IcecastServer *IcecastTest::ice = nullptr;
TempDir *IcecastTest::audio = nullptr;

TEST_F(IcecastTest, SourceMountAppearsWhileConnected) {
    int fd = connectLoopback(ice->port);
    ASSERT_GE(fd, 0);
    std::string head = "SOURCE /raw.mp3 HTTP/1.0\r\nAuthorization: Basic " + base64("source:" + ice->sourcePassword) +
                       "\r\nContent-Type: audio/mpeg\r\nice-name: harness\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, head));
    char reply[64] = {0};
    ASSERT_GT(recv(fd, reply, sizeof reply - 1, 0), 0);
    EXPECT_EQ(std::string(reply).substr(0, 15), "HTTP/1.0 200 OK");
    std::string mp3 = readFile(audio->file("tone.mp3"));
    // The socket stays open after this, because the mount lasts only as long as its source is
    // connected.
    ASSERT_TRUE(sendAll(fd, mp3.substr(0, 16384)));
    EXPECT_TRUE(ice->waitForMount("/raw.mp3", 10));
    EXPECT_GE(ice->mountBytesRead("/raw.mp3"), 0);
    EXPECT_NE(ice->statusJson().find("/raw.mp3"), std::string::npos);
    close(fd);
    EXPECT_TRUE(ice->waitForMount("/raw.mp3", 10, false));
}

TEST_F(IcecastTest, ShoutcastPortAcceptsThePasswordLine) {
    int fd = connectLoopback(ice->port + 1);
    ASSERT_GE(fd, 0);
    // The password goes alone, and the headers follow only after the OK2 reply. The client names
    // no mount; the server puts the stream on /shout.mp3.
    ASSERT_TRUE(sendAll(fd, ice->sourcePassword + "\r\n"));
    char reply[64] = {0};
    ASSERT_GT(recv(fd, reply, sizeof reply - 1, 0), 0);
    EXPECT_EQ(std::string(reply).substr(0, 3), "OK2");
    ASSERT_TRUE(sendAll(fd, "content-type:audio/mpeg\r\nicy-name:harness\r\n\r\n"));
    ASSERT_TRUE(sendAll(fd, readFile(audio->file("tone.mp3")).substr(0, 16384)));
    EXPECT_TRUE(ice->waitForMount("/shout.mp3", 10));
    close(fd);
    EXPECT_TRUE(ice->waitForMount("/shout.mp3", 10, false));
}

TEST(Audio, DecodesAToneAndMeasuresIt) {
    TempDir dir;
    ASSERT_TRUE(makeToneFile(dir.file("a.ogg"), 660, 2, 48000, 2));
    DecodedAudio a;
    ASSERT_TRUE(decodeWithFfmpeg(dir.file("a.ogg"), 0, &a));
    EXPECT_EQ(a.rate, 48000);
    EXPECT_EQ(a.channels, 2);
    // 2 s at 48000 Hz are 96000 frames; the margin of 2000 is about 42 ms.
    EXPECT_NEAR(static_cast<double>(a.frames()), 96000, 2000);
    EXPECT_NEAR(dominantFrequency(a, 1), 660, 1);
    // A sine with peak 0.5 has an RMS of about 0.354. This reads channel 0 and the frequency check
    // channel 1, so both are covered.
    EXPECT_NEAR(rmsLevel(a, 0), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(Jack, ToneClientPortsAppearOnAPrivateServer) {
    JackServer jack;
    ASSERT_TRUE(jack.start(48000, 512));
    ToneClient tone;
    ASSERT_TRUE(tone.start(jack, "tone", 440, 660, 0.5));
    std::vector<std::string> ports = jack.ports();
    EXPECT_TRUE(contains(ports, "tone:out_l"));
    EXPECT_TRUE(contains(ports, "tone:out_r"));
    EXPECT_TRUE(jack.connect("tone:out_l", "system:playback_1"));
    EXPECT_TRUE(contains(jack.connections("tone:out_l"), "system:playback_1"));
    tone.stop();
    jack.stop();
    EXPECT_FALSE(jack.proc.running());
}
