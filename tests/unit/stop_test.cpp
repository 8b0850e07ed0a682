// Waits that end: a failed send ends a chain of sends at once, a stop cuts a
// send under way and a connect attempt short, and one connect attempt as a
// whole (lookup, connect, handshake, reply) is over within its limit (the
// program's 15 s, shortened here through the test hook).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Socket.h"
#include "connection_internal.h"
#include "test_record.h"
#include "harness.h"
#include "held_lookup.h"
#include "ogg_archive.h"
#include "ogg_chain.h"
#include "ravlyn.h"

namespace {

// One end of a socket pair whose other end never reads, filled up, so every
// further send waits for its time-out (set to timeoutMillis).
struct StuckPeer {
    explicit StuckPeer(long long timeoutMillis) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        int flags = fcntl(fds[0], F_GETFL);
        fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
        char chunk[1024] = {0};
        while (send(fds[0], chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
        }
        fcntl(fds[0], F_SETFL, flags);
        socketLimitWaits(fds[0], timeoutMillis);
    }
    ~StuckPeer() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // The sending end, handed to a record (which then closes it).
    int take() {
        int fd = fds[0];
        fds[0] = -1;
        return fd;
    }
    int fds[2] = {-1, -1};
};

// Noise fills Ogg pages quickly, so every few blocks send one.
std::vector<float> noise(int frames) {
    std::vector<float> block((size_t)frames * 2);
    unsigned seed = 1;
    for (float &v : block) v = (float)rand_r(&seed) / RAND_MAX - 0.5f;
    return block;
}

// A song change into a server that takes nothing: ending the old logical
// stream and sending the new one's three header pages would each wait out
// the send time-out; the first failure ends the chain and the loss shows at
// the next block, while the archive still gets both streams whole.
TEST(FailedSend, EndsTheSongChangeAtOnceAndTheArchiveStaysWhole) {
    rtest::TempDir dir;
    rtest::SocketSink sink;
    rtest::TestRecord r;
    rtest::codecFlag(r.g, "OggVorbis") = 1;
    r.g->currentSamplerate = 44100;
    r.g->currentChannels = 2;
    textCopy(r.g->oggQuality, "4");
    r.g->serverSocketFd = sink.serverFd();
    std::string archivePath = dir.file("archive.ogg");
    r.g->saveDirectoryFlag = 1;
    r.g->saveFile = fopen(archivePath.c_str(), "wb");
    ASSERT_NE(r.g->saveFile, nullptr);
    ASSERT_EQ(initializeencoder(r.g), 1);
    r.g->isConnected = 1;
    std::vector<float> block = noise(2048);
    for (int b = 0; b < 10; b++) handle_output(r.g, block.data(), 2048, 2, 44100);

    StuckPeer stuck(500);
    r.g->serverSocketFd = stuck.take();
    double started = rtest::monotonicSeconds();
    icecast2SendMetadata(r.g);
    double songChange = rtest::monotonicSeconds() - started;
    for (int b = 0; b < 20 && r.g->isConnected; b++) handle_output(r.g, block.data(), 2048, 2, 44100);
    double total = rtest::monotonicSeconds() - started;

    EXPECT_LT(songChange, 1.4) << "more than one send time-out (0.5 s) waited out";
    EXPECT_LT(total, 1.6);
    EXPECT_EQ(r.g->isConnected.load(), 0) << "the lost connection was not noticed";
    EXPECT_EQ(r.g->reconnectPending.load(), 1);
    EXPECT_EQ(r.g->saveFile, nullptr) << "the disconnect closes the archive";
    rtest::OggChain archived = rtest::expectCompleteOggArchive(archivePath);
    ASSERT_EQ(archived.streams.size(), 2u);
    EXPECT_TRUE(archived.streams[0].eos);
}

// The feed thread waits in a send to a server that takes nothing; the stop
// shuts the socket down, the send fails at once, the disconnect runs on the
// feed thread itself and nothing is scheduled to reconnect.
TEST(RequestStop, CutsASendUnderWayAndSchedulesNoReconnect) {
    rtest::TestRecord r;
    rtest::codecFlag(r.g, "MP3") = 1;
    r.g->lameCBRFlag = 1;
    r.g->currentSamplerate = 44100;
    r.g->currentChannels = 2;
    r.g->currentBitrate = 128;
    StuckPeer stuck(20000);
    r.g->serverSocketFd = stuck.take();
    ASSERT_EQ(initializeencoder(r.g), 1);
    r.g->isConnected = 1;

    std::atomic<double> returnedAt{0};
    std::thread feed([&] {
        std::vector<float> block = noise(2048);
        while (r.g->isConnected) handle_output(r.g, block.data(), 2048, 2, 44100);
        returnedAt = rtest::monotonicSeconds();
    });
    rtest::sleepSeconds(1);
    double askedAt = rtest::monotonicSeconds();
    ravlynRequestStop(r.g);
    feed.join();

    EXPECT_LT(returnedAt - askedAt, 0.5);
    EXPECT_EQ(r.g->reconnectPending.load(), 0);
    std::vector<std::string> statuses = r.statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Disconnecting"), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Disconnected from server"), 0);
}

// ------------------------------------------------------------ connect attempts

// A Shoutcast server on port + 1 that takes the password line and never answers.
struct SilentShoutcast {
    SilentShoutcast() {
        base = rtest::freeTcpPort(true);
        server.start([](rtest::FakeServer::Connection &c) { rtest::FakeServer::readUntilClosed(c, 30); }, false,
                     base + 1);
    }
    int base = -1;
    rtest::FakeServer server;
};

void shoutcastRecord(rtest::TestRecord &r, int base) {
    r.setPort(base);
    textCopy(r.g->serverPassword, "secret");
    rtest::codecFlag(r.g, "MP3") = 1;
}

struct AttemptCase {
    const char *label;
    double lookupSeconds;  // how long the lookup is held; 0: past the attempt's end
    double stopAfter;      // seconds until ravlynRequestStop; 0: none
    double atLeast, atMost;
    const char *lastStatus;
};

// The attempt's limit for the test, in place of the program's 15 s; the
// socket's own 10 s waits stay, so only the attempt's limit can end these.
const long kAttemptMillis = 3000;

// Before, a lookup had no deadline, and the password reply waited its own
// 10 s after a lookup and connect that had taken their time.
const AttemptCase kAttemptCases[] = {
    {"lookup that never answers", 0, 0, 2.9, 4, "Unable to connect to socket"},
    {"slow lookup, then a password reply that never comes", 1.6, 0, 2.9, 4, "Password Failed"},
    {"stop in the lookup", 0, 1, 0.9, 1.6, "Unable to connect to socket"},
    {"stop while waiting for the password reply", 0.1, 1, 0.9, 1.6, "Password Failed"},
};

TEST(ConnectAttempt, EndsWithinItsLimitAndAtOnceOnAStop) {
    EXPECT_EQ(setConnectAttemptLimitForTests(0), 15000) << "the program's limit";
    rtest::SeamScope limit(setConnectAttemptLimitForTests, kAttemptMillis);
    for (const AttemptCase &c : kAttemptCases) {
        SCOPED_TRACE(c.label);
        SilentShoutcast peer;
        ASSERT_GT(peer.base, 0);
        rtest::HeldLookupScope lookup(c.lookupSeconds);
        rtest::TestRecord r;
        shoutcastRecord(r, peer.base);
        std::thread stopper([&] {
            if (c.stopAfter <= 0) return;
            rtest::sleepSeconds(c.stopAfter);
            ravlynRequestStop(r.g);
        });
        double started = rtest::monotonicSeconds();
        EXPECT_EQ(connectToServer(r.g), 0);
        double took = rtest::monotonicSeconds() - started;
        stopper.join();
        EXPECT_GT(took, c.atLeast);
        EXPECT_LT(took, c.atMost);
        EXPECT_EQ(r.g->isConnected.load(), 0);
        std::vector<std::string> statuses = r.statuses();
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), c.lastStatus);
        printf("FIGURES connect_attempt (%s): %.1f s\n", c.label, took);
    }
}

}  // namespace
