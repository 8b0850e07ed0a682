// Nothing outside holds the feed thread for long. A stop asked for while it
// is stuck in a send (the server took the Ogg source, read it for 4 s and
// then never again, and a new title comes every second) still ends the
// program promptly with complete archives; and title requests to an admin
// port that never answers cost the stream no audio at all.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

// Waits, without reading, until the peer closes or resets the connection
// (or the harness shuts it down), at most `seconds`.
void holdWithoutReading(rtest::FakeServer::Connection &c, double seconds) {
    double deadline = rtest::monotonicSeconds() + seconds;
    while (rtest::monotonicSeconds() < deadline) {
        struct pollfd p = {c.fd, POLLRDHUP, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

// Writes "Artist - Song <n>" into the title file every `seconds` while it lives.
struct TitleWriter {
    TitleWriter(const std::string &path, double seconds) : thread([this, path, seconds] {
        for (int n = 1; !done.load(); n++) {
            rtest::writeFile(path, "Artist - Song " + std::to_string(n) + "\n");
            for (double waited = 0; waited < seconds && !done.load(); waited += 0.1) rtest::sleepSeconds(0.1);
        }
    }) {}
    ~TitleWriter() {
        done = true;
        thread.join();
    }
    std::atomic<bool> done{false};
    std::thread thread;
};

// Replaces one line of the rig's configuration file with `lines`.
void setInConfig(Rig &rig, const std::string &line, const std::string &lines) {
    std::string text = rtest::readFile(rig.config);
    size_t at = text.find(line + "\n");
    ASSERT_NE(at, std::string::npos) << line;
    rtest::writeFile(rig.config, text.replace(at, line.size(), lines));
}

size_t ringbufferFull(Rig &rig) { return rtest::countOf(rig.ravlyn.out(), "ringbuffer full"); }
size_t disconnects(Rig &rig) { return rtest::countOf(rig.ravlyn.out(), "SERVER: Disconnecting\n"); }

TEST(Stop, CtrlCWhileTheFeedThreadIsStuckInASendEndsPromptlyWithCompleteArchives) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    std::atomic<int> sources{0};
    rtest::FakeServer peer;
    peer.receiveBuffer = 4096;
    peer.maxSegment = 536;
    // Every source connection is read for 4 s and then left unread, so a
    // reconnect meets the same stall.
    ASSERT_TRUE(peer.start([&](rtest::FakeServer::Connection &c) {
        if (rtest::FakeServer::readUntil(c, "\n\n", 10).empty()) return;
        sources++;
        rtest::FakeServer::sendText(c, "HTTP/1.0 200 OK\r\n\r\n");
        rtest::FakeServer::readUntilClosed(c, 4);
        holdWithoutReading(c, 120);
    }));
    rig.makeArchiveDir();
    StreamSettings s;
    s.archive = true;
    s.reconnectSecs = 1;
    s.titleFile = rig.dir.file("title.txt");
    rig.writeConfig(s, peer.port);
    // Managed 480 kbit/s: a tone at a quality setting makes so few bytes that
    // the socket buffers would take minutes to fill.
    setInConfig(rig, "BitrateNominal=128", "BitrateNominal=480\nOggBitrateQualityFlag=Bitrate");
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(rig.connected());
    TitleWriter titles(s.titleFile, 1.0);

    // A stall that outlasts one send time-out (10 s) is the feed thread
    // waiting in a chain of sends; a stop asked for then is the hard case.
    // A stall that ends in a drop was a single send: the reconnect meets the
    // same stall, so the next one is watched, and after a few the stop is
    // asked for in the middle of one anyway.
    const int kEpisodes = 2;
    int episode = 0;
    bool deepStall = false;
    for (; episode < kEpisodes && !deepStall; episode++) {
        size_t overflows = ringbufferFull(rig), dropsBefore = disconnects(rig);
        ASSERT_TRUE(live::waitUntil(60, [&] { return ringbufferFull(rig) > overflows; }))
            << "the stalled server never held the feed thread";
        // Overflows start about 2.8 s into a stall (the ring buffers' length).
        if (episode == kEpisodes - 1) {
            rtest::sleepSeconds(2);
            break;
        }
        deepStall = !live::waitUntil(9, [&] { return disconnects(rig) > dropsBefore; });
    }
    double askedAt = rtest::monotonicSeconds();
    rig.ravlyn.signal(SIGINT);
    int status = rig.ravlyn.wait(60);
    double stopSeconds = rtest::monotonicSeconds() - askedAt;
    EXPECT_EQ(status, 0);
    EXPECT_LT(stopSeconds, 12.0) << "the stop waited on the stalled connection";

    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_FALSE(files.empty());
    for (const std::string &name : files) {
        std::string path = rig.archiveDir() + "/" + name;
        std::string out, err;
        EXPECT_EQ(rtest::runCommand({"oggz-validate", path}, 30, &out, &err), 0) << path << ": " << out << err;
    }
    // The rig checks ravlyn's stderr for sanitizer reports when it goes.

    printf("FIGURES stop_while_stuck: stop_s=%.1f deep_stall=%d stalls=%d sources=%d archives=%zu ringbuffer_full=%zu\n",
           stopSeconds, (int)deepStall, episode, sources.load(), files.size(), ringbufferFull(rig));
    fflush(stdout);
}

// A listener whose accept queue is full: further connects to it are never
// answered. Holds its own queue-filling connections; `ready` is false when
// this kernel answers every handshake on loopback anyway.
struct SilentListener {
    explicit SilentListener(int wanted) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)wanted);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 0) != 0) return;
        for (int i = 0; i < 16 && !ready; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, (sockaddr *)&a, sizeof a);
            fillers.push_back(c);
            pollfd p = {c, POLLOUT, 0};
            ready = poll(&p, 1, 500) == 0;
        }
    }
    ~SilentListener() {
        for (int c : fillers) close(c);
        if (fd >= 0) close(fd);
    }
    int fd = -1;
    bool ready = false;
    std::vector<int> fillers;
};

// Shoutcast with its admin port (the configured one) silent and its source
// port (+1) a fake server that takes the stream: title requests, one at the
// connect and one for each title every 2 s, find nobody to talk to.
TEST(TitleRequests, AnAdminPortThatNeverAnswersCostsTheStreamNoAudio) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    const int base = rtest::freeTcpPort(true);
    ASSERT_GT(base, 0);
    SilentListener admin(base);
    if (!admin.ready) GTEST_SKIP() << "this kernel answers every handshake on loopback";
    rtest::FakeServer source;
    ASSERT_TRUE(source.start(
        [](rtest::FakeServer::Connection &c) {
            if (rtest::FakeServer::readUntil(c, "\r\n", 10).empty()) return;
            rtest::FakeServer::sendText(c, "OK2\r\nicy-caps:11\r\n\r\n");
            rtest::FakeServer::readUntilClosed(c, 120);
        },
        false, base + 1));
    StreamSettings s;
    s.encode = "MP3";
    s.titleFile = rig.dir.file("title.txt");
    rig.writeConfig(s, base);
    setInConfig(rig, "ServerType=Icecast2", "ServerType=Shoutcast");
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(rig.connected());
    {
        TitleWriter titles(s.titleFile, 2.0);
        rtest::sleepSeconds(30);
    }
    size_t changes = rtest::countOf(rig.ravlyn.out(), "SERVER: Changing metadata to ");
    size_t full = ringbufferFull(rig);
    EXPECT_GE(changes, 10u);
    EXPECT_EQ(full, 0u) << "periods dropped while title requests waited";
    live::expectJackClientAlive(rig);

    double askedAt = rtest::monotonicSeconds();
    rig.ravlyn.signal(SIGINT);
    EXPECT_EQ(rig.ravlyn.wait(60), 0);
    double stopSeconds = rtest::monotonicSeconds() - askedAt;
    EXPECT_LT(stopSeconds, 12.0) << "the stop waited on a title request";

    ASSERT_TRUE(source.waitForConnections(1, 15));
    std::vector<std::string> received = source.received();
    ASSERT_EQ(received.size(), 1u);
    const std::string head = "icy-br:128\r\n\r\n";
    size_t at = received[0].find(head);
    ASSERT_NE(at, std::string::npos);
    std::string stream = rig.dir.file("heard.mp3");
    rtest::writeFile(stream, received[0].substr(at + head.size()));
    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(stream, 0, &a));
    EXPECT_GT(a.frames(), (size_t)(25 * a.rate));
    live::expectSteadyTone(a, 0, live::kLeftHz, live::kToneAmplitude);
    live::expectSteadyTone(a, 1, live::kRightHz, live::kToneAmplitude);

    printf("FIGURES silent_admin_port: title_changes=%zu ringbuffer_full=%zu stop_s=%.1f seconds_heard=%.1f\n", changes,
           full, stopSeconds, (double)a.frames() / a.rate);
    fflush(stdout);
}

}  // namespace
