// A stop asked for while the feed thread is stuck in a send: the server took
// the Ogg source, read it for 4 s and then never again, and a new title comes
// every second, so the feed thread keeps ending and starting logical streams
// into a connection that takes nothing. Ctrl-C must still end the program
// promptly, with every archive a complete Ogg file and no sanitizer report.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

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

// Writes "Song <n>" into the title file once a second while it lives.
struct TitleEverySecond {
    explicit TitleEverySecond(const std::string &path) : thread([this, path] {
        for (int n = 1; !done.load(); n++) {
            rtest::writeFile(path, "Artist - Song " + std::to_string(n) + "\n");
            for (int i = 0; i < 10 && !done.load(); i++) rtest::sleepSeconds(0.1);
        }
    }) {}
    ~TitleEverySecond() {
        done = true;
        thread.join();
    }
    std::atomic<bool> done{false};
    std::thread thread;
};

size_t ringbufferFull(Rig &rig) { return live::countOf(rig.ravlyn.out(), "ringbuffer full"); }
size_t disconnects(Rig &rig) { return live::countOf(rig.ravlyn.out(), "SERVER: Disconnecting\n"); }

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
        rtest::FakeServer::readUntilClosed(c, 4);
        holdWithoutReading(c, 120);
    }));
    rig.makeArchiveDir();
    StreamSettings s;
    s.archive = true;
    s.reconnectSecs = 1;
    s.titleFile = rig.dir.file("title.txt");
    rig.writeConfig(s, peer.port);
    // Managed 320 kbit/s: a tone at a quality setting makes so few bytes that
    // the socket buffers would take minutes to fill. The first line of a key wins.
    rtest::writeFile(rig.config, "OggBitrateQualityFlag=Bitrate\nBitrateNominal=320\n" + rtest::readFile(rig.config));
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(rig.connected());
    TitleEverySecond titles(s.titleFile);

    // A stall that outlasts one send time-out (10 s) is the feed thread
    // waiting in a chain of sends; a stop asked for then is the hard case.
    // A stall that ends in a drop was a single send: the reconnect meets the
    // same stall, so the next one is watched, and after a few the stop is
    // asked for in the middle of one anyway.
    const int kEpisodes = 4;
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
    EXPECT_EQ(status, 1);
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

}  // namespace
