// Servers that misbehave: a source dropped twenty times in a row, a peer that
// accepts and then stops reading, Shoutcast password replies that are garbage,
// silence or a flood, and Icecast restarting while a title request is on its
// way. After each, ravlyn still runs, its JACK client is still wired to the
// tone, every connection left a complete archive, and descriptors and memory
// stayed flat. Each test prints one FIGURES line for the reliability table.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

// ---------------------------------------------------------------- helpers

// Sanitizer builds keep shadow memory and quarantines that grow with use, so
// the memory figure is printed there but not held to a bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitizedBuild = true;
#else
const bool kSanitizedBuild = false;
#endif

// The configuration of the rig with `overrides` first: the first line of a
// key wins, so these replace the rig's defaults.
void writeConfigWith(Rig &rig, const StreamSettings &s, int port, const std::string &overrides) {
    rig.writeConfig(s, port);
    rtest::writeFile(rig.config, overrides + rtest::readFile(rig.config));
}

size_t connections(Rig &rig) { return rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n"); }
size_t drops(Rig &rig) { return rtest::countOf(rig.ravlyn.out(), "SERVER: Disconnected from server\n"); }
size_t ringbufferFull(Rig &rig) { return rtest::countOf(rig.ravlyn.out(), "ringbuffer full"); }

size_t jackXruns(Rig &rig) {
    std::string text = rig.jack.proc.out() + rig.jack.proc.err();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return rtest::countOf(text, "xrun");
}

struct Snapshot {
    long rssKb = -1;
    int fds = -1;
};

// The descriptor count is the least of a few looks, so a file the title
// poller holds open for a moment does not count.
Snapshot snapshotOf(Rig &rig) {
    Snapshot s;
    for (int i = 0; i < 5; i++) {
        int fds = rtest::processFdCount(rig.ravlyn.pid);
        if (fds >= 0 && (s.fds < 0 || fds < s.fds)) s.fds = fds;
        rtest::sleepSeconds(0.05);
    }
    s.rssKb = rtest::processRssKb(rig.ravlyn.pid);
    return s;
}

void expectSmallGrowth(const Snapshot &start, const Snapshot &end) {
    if (!kSanitizedBuild) {
        EXPECT_LT(end.rssKb - start.rssKb, 2048);
    }
}

void printFigures(const std::string &name, size_t reconnects, size_t files, const Snapshot &start, const Snapshot &end,
                  const std::string &other) {
    printf("FIGURES %s: reconnects=%zu files=%zu rss_kb=%ld/%ld fds=%d/%d %s\n", name.c_str(), reconnects, files,
           start.rssKb, end.rssKb, start.fds, end.fds, other.c_str());
    fflush(stdout);
}

// Stops ravlyn as a user would (Ctrl-C) so the last archive is closed.
void stopWithCtrlC(Rig &rig) {
    rig.ravlyn.signal(SIGINT);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);
}

std::vector<std::string> archivePaths(Rig &rig) {
    std::vector<std::string> paths;
    for (const std::string &name : rtest::listDir(rig.archiveDir())) paths.push_back(rig.archiveDir() + "/" + name);
    return paths;
}

// A whole archive: valid Ogg when it is Ogg, decodable to the end, and the
// tone of each channel in it.
void expectCompleteArchive(const std::string &path, double minSeconds) {
    SCOPED_TRACE(path);
    bool ogg = path.size() > 4 && path.compare(path.size() - 4, 4, ".ogg") == 0;
    if (ogg) rtest::expectCompleteOggArchive(path);
    // ffmpeg's null muxer complains about the timestamps where one logical
    // Ogg stream ends and the next begins; anything else is damage.
    std::string err;
    EXPECT_EQ(rtest::runCommand({"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, 60, nullptr, &err), 0);
    std::string damage;
    for (const std::string &line : live::linesStartingWith(err, ""))
        if (line.find("non monotonically increasing dts") == std::string::npos) damage += line + "\n";
    EXPECT_EQ(damage, "") << "ffmpeg found damage";
    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(path, 0, &a));
    ASSERT_EQ(a.channels, 2);
    EXPECT_GT(a.frames(), (size_t)(minSeconds * a.rate));
    EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);
    EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), live::kRightHz, 2.0);
}

// Writes bytes into the rig's directory; returns the path.
std::string writeInRigDir(Rig &rig, const std::string &name, const std::string &bytes) {
    std::string path = rig.dir.file(name);
    rtest::writeFile(path, bytes);
    return path;
}

// Stream bytes after an HTTP-like head ending in an empty line.
std::string bodyAfterHead(const std::string &received, const std::string &end) {
    size_t at = received.find(end);
    return at == std::string::npos ? "" : received.substr(at + end.size());
}

// ---------------------------------------------------------------- 1. drops

// Icecast2 drops the source twenty times (admin killsource); each drop is
// followed by a reconnect and leaves one complete archive.
TEST(ServerFaults, TwentyDropsInARowLeaveTwentyOneArchivesAndNoGrowth) {
    const int kDrops = 20;
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    rig.makeArchiveDir();
    StreamSettings s;
    s.archive = true;
    s.reconnectSecs = 1;
    ASSERT_TRUE(rig.startToneStream(s));

    Snapshot first, last;
    double started = rtest::monotonicSeconds();
    for (int i = 0; i <= kDrops; i++) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        ASSERT_TRUE(live::waitUntil(30, [&] { return connections(rig) >= (size_t)i + 1; }));
        ASSERT_TRUE(rig.ice.waitForMount(s.mount, 15));
        rtest::sleepSeconds(2);
        if (i == 0) first = snapshotOf(rig);
        if (i == kDrops) {
            last = snapshotOf(rig);
            break;
        }
        std::string reply = rtest::httpGet(rig.ice.port, "/admin/killsource?mount=" + s.mount, rig.ice.adminUser,
                                           rig.ice.adminPassword);
        ASSERT_NE(reply.find("Source Removed"), std::string::npos) << reply;
        ASSERT_TRUE(live::waitUntil(20, [&] { return drops(rig) >= (size_t)i + 1; }));
    }
    double elapsed = rtest::monotonicSeconds() - started;

    EXPECT_EQ(connections(rig), (size_t)kDrops + 1);
    EXPECT_EQ(drops(rig), (size_t)kDrops);
    EXPECT_EQ(ringbufferFull(rig), 0u);
    live::expectJackClientAlive(rig);
    EXPECT_EQ(last.fds, first.fds);
    expectSmallGrowth(first, last);
    size_t xruns = jackXruns(rig);
    EXPECT_LT(xruns, 10u);

    stopWithCtrlC(rig);
    std::vector<std::string> files = archivePaths(rig);
    EXPECT_EQ(files.size(), (size_t)kDrops + 1);
    for (const std::string &path : files) expectCompleteArchive(path, 1.5);

    printFigures("twenty_drops", drops(rig), files.size(), first, last,
                 "connected=" + std::to_string(connections(rig)) + " ringbuffer_full=" +
                     std::to_string(ringbufferFull(rig)) + " jack_xruns=" + std::to_string(xruns) +
                     " seconds=" + std::to_string((int)elapsed));
}

// ---------------------------------------------------------------- 2. stall

// Bytes queued on loopback connections to `port`, both ends summed: what the
// server has not read and what the client has sent but not had acknowledged.
long queuedBytesTo(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // column names
    long total = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "01" || queues.find(':') == std::string::npos) continue;  // established only
        long localPort = strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16);
        long remotePort = strtol(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16);
        long tx = strtol(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
        long rx = strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
        if (localPort == port) total += rx;
        if (remotePort == port) total += tx;
    }
    return total;
}

// Waits, without reading, until the peer closes or resets the connection
// (or the harness shuts it down), at most `seconds`.
void holdWithoutReading(rtest::FakeServer::Connection &c, double seconds) {
    double deadline = rtest::monotonicSeconds() + seconds;
    while (rtest::monotonicSeconds() < deadline) {
        struct pollfd p = {c.fd, POLLRDHUP, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
}

// An Icecast2 peer with small buffers whose first source connection is
// served by `firstSource` (from when it was accepted, noted in *firstAt);
// later sources are read freely, title requests to the same port to the end.
bool startStallingPeer(rtest::FakeServer &peer, std::atomic<double> *firstAt,
                       std::function<void(rtest::FakeServer::Connection &)> firstSource) {
    auto served = std::make_shared<std::atomic<int>>(0);
    peer.receiveBuffer = 4096;
    peer.maxSegment = 536;
    return peer.start([=](rtest::FakeServer::Connection &c) {
        if (rtest::FakeServer::readUntil(c, "\n\n", 10).empty() || c.received.compare(0, 7, "SOURCE ") != 0) {
            rtest::FakeServer::readUntilClosed(c, 10);
            return;
        }
        int n = (*served)++;
        rtest::FakeServer::sendText(c, "HTTP/1.0 200 OK\r\n\r\n");
        if (n == 0) {
            *firstAt = rtest::monotonicSeconds();
            firstSource(c);
            return;
        }
        // The small buffer set for the stall would also throttle the catch-up
        // after it (to a few kB/s in slow builds): this peer reads freely.
        int roomy = 256 * 1024;
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
        rtest::FakeServer::readUntilClosed(c, 90);
    });
}

// A 320 kbit/s (40 kB/s) MP3 stream to the peer with an archive and a quick
// reconnect.
StreamSettings writeStallConfig(Rig &rig, int port, const std::string &mount) {
    rig.makeArchiveDir();
    StreamSettings s;
    s.encode = "MP3";
    s.mount = mount;
    s.archive = true;
    s.reconnectSecs = 1;
    writeConfigWith(rig, s, port, "BitrateNominal=320\n");
    return s;
}

// A peer that takes the Icecast2 source and then never reads again: the send
// time-out gives the connection up, and the next connection streams.
TEST(ServerFaults, PeerThatStopsReadingIsGivenUpByTheSendTimeOut) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    std::atomic<double> stoppedReadingAt{0};
    rtest::FakeServer peer;
    ASSERT_TRUE(startStallingPeer(peer, &stoppedReadingAt,
                                  [](rtest::FakeServer::Connection &c) { holdWithoutReading(c, 90); }));
    StreamSettings s = writeStallConfig(rig, peer.port, "/stall.mp3");
    // Ring buffers that hold the whole stall (40 s, more than sanitizer builds
    // need): the capture then loses nothing while the feed thread waits out
    // the send time-out, and the backlog reaches the next connection intact.
    const std::string ringBytes = std::to_string(40 * 44100 * 4);
    ASSERT_TRUE(rig.startRavlyn({"-B", ringBytes, "tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(live::waitUntil(20, [&] { return stoppedReadingAt.load() > 0; }));
    Snapshot start = snapshotOf(rig);

    // Buffers are full when the queued figure stops growing.
    long queued = 0;
    double fullAt = stoppedReadingAt, droppedAt = 0;
    double deadline = rtest::monotonicSeconds() + 60;
    while (rtest::monotonicSeconds() < deadline) {
        long now = queuedBytesTo(peer.port);
        if (now > queued) {
            queued = now;
            fullAt = rtest::monotonicSeconds();
        }
        if (drops(rig) >= 1) {
            droppedAt = rtest::monotonicSeconds();
            break;
        }
        rtest::sleepSeconds(0.02);
    }
    ASSERT_GT(droppedAt, 0) << "the stalled connection was never given up";
    double fillSeconds = fullAt - stoppedReadingAt, dropSeconds = droppedAt - fullAt;
    // The send under way when the buffers filled comes back short at its
    // time-out, and that ends the connection.
    EXPECT_GT(dropSeconds, 8.0);
    EXPECT_LT(dropSeconds, 13.0);

    // The next connection is answered normally and gets the stream: the
    // backlog first, then live audio. Slow builds take longer to catch up,
    // so the wait is for audio (4.5 s at 320 kbit/s in its archive).
    ASSERT_TRUE(live::waitUntil(20, [&] { return connections(rig) >= 2; }));
    ASSERT_TRUE(live::waitUntil(40, [&] {
        std::vector<std::string> paths = archivePaths(rig);
        return paths.size() == 2 && rtest::readFile(paths[1]).size() >= 180000;
    }, 0.5));
    live::expectJackClientAlive(rig);
    Snapshot end = snapshotOf(rig);
    size_t full = ringbufferFull(rig);
    double stall = droppedAt - stoppedReadingAt;
    EXPECT_EQ(full, 0u);
    size_t xruns = jackXruns(rig);
    EXPECT_LT(xruns, 10u);
    stopWithCtrlC(rig);

    ASSERT_TRUE(live::waitUntil(15, [&] { return peer.waitForConnections(peer.accepted(), 0.1); }));
    std::vector<std::string> sources;
    for (const std::string &bytes : peer.received())
        if (bytes.compare(0, 7, "SOURCE ") == 0) sources.push_back(bytes);
    ASSERT_EQ(sources.size(), 2u);
    std::string stream = writeInRigDir(rig, "second.mp3", bodyAfterHead(sources[1], "\n\n"));
    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(stream, 0, &a));
    EXPECT_GT(a.frames(), (size_t)(3 * a.rate));
    EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);

    std::vector<std::string> files = archivePaths(rig);
    EXPECT_EQ(files.size(), 2u);
    for (const std::string &path : files) expectCompleteArchive(path, 3.0);

    char other[256];
    snprintf(other, sizeof other,
             "queued_bytes=%ld fill_s=%.1f full_to_drop_s=%.1f stall_s=%.1f ringbuffer_full=%zu jack_xruns=%zu", queued,
             fillSeconds, dropSeconds, stall, full, xruns);
    printFigures("stops_reading", drops(rig), files.size(), start, end, other);
}

// ---------------------------------------------------------------- 2b. slow server

// Reads at about `bytesPerSecond` until the peer closes (or `seconds` pass),
// keeping what arrived.
void readSlowly(rtest::FakeServer::Connection &c, int bytesPerSecond, double seconds) {
    const double step = 0.25;
    std::vector<char> buf((size_t)(bytesPerSecond * step));
    double deadline = rtest::monotonicSeconds() + seconds;
    while (rtest::monotonicSeconds() < deadline) {
        ssize_t n = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) c.received.append(buf.data(), (size_t)n);
        rtest::sleepSeconds(step);
    }
    c.closed = true;
}

double decodedSeconds(const std::string &path) {
    rtest::DecodedAudio a;
    if (!rtest::decodeWithFfmpeg(path, 0, &a) || a.rate == 0) return 0;
    return (double)a.frames() / a.rate;
}

// A server that takes 2 kB/s of a 40 kB/s stream: within about 5 s of it
// falling behind, ravlyn says so at LOG_ERROR with the rate it measured,
// gives the connection up the usual way (its archive completed) and
// reconnects; the audio lost to it is bounded by that time.
TEST(ServerFaults, ServerThatCannotKeepUpIsGivenUpWithinSeconds) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    std::atomic<double> slowFrom{0};
    rtest::FakeServer peer;
    ASSERT_TRUE(startStallingPeer(peer, &slowFrom, [](rtest::FakeServer::Connection &c) { readSlowly(c, 2048, 90); }));
    StreamSettings s = writeStallConfig(rig, peer.port, "/slow.mp3");
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(live::waitUntil(20, [&] { return slowFrom.load() > 0; }));

    const std::string givenUp = "SERVER: Server could not keep up: it took ";
    ASSERT_TRUE(rig.ravlyn.waitForOutput(givenUp, 30)) << "the slow server was never given up";
    double giveUpSeconds = rtest::monotonicSeconds() - slowFrom;
    ASSERT_TRUE(live::waitUntil(15, [&] { return connections(rig) >= 2; }));
    double reconnectSeconds = rtest::monotonicSeconds() - slowFrom;
    EXPECT_LT(giveUpSeconds, 12.0);
    EXPECT_LT(reconnectSeconds, 15.0);

    // The measured rate is the slow reader's, well below the stream's 40 kB/s.
    std::string out = rig.ravlyn.out();
    std::string line = live::linesStartingWith(out, givenUp).at(0);
    double kBps = atof(line.c_str() + givenUp.size());
    EXPECT_GT(kBps, 0.5) << line;
    EXPECT_LT(kBps, 12.0) << line;
    size_t at = out.find(givenUp);
    EXPECT_LT(at, out.find("SERVER: Disconnecting\n", at));
    EXPECT_LT(out.find("SERVER: Disconnecting\n", at), out.find("SERVER: Disconnected from server\n", at));
    std::string log = rtest::readFile(rig.dir.file("ravlyn.log"));
    EXPECT_NE(log.find("Error(ravlyn:"), std::string::npos) << log;
    EXPECT_NE(log.find(line.substr(strlen("SERVER: "))), std::string::npos) << log;

    // The next connection keeps up, so it is kept.
    rtest::sleepSeconds(8);
    EXPECT_EQ(connections(rig), 2u);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), givenUp), 1u);
    live::expectJackClientAlive(rig);
    size_t full = ringbufferFull(rig);
    EXPECT_GT(full, 0u);
    // Each dropped period in the callback's words: a 1024-frame period of
    // 4096 bytes, and less room than that (a count when over 100 came at once).
    const std::string refused = "ringbuffer full, tried to write 4096, but available ";
    for (const std::string &l : live::linesStartingWith(rig.ravlyn.out(), "ringbuffer full")) {
        ASSERT_EQ(l.compare(0, refused.size(), refused), 0) << l;
        EXPECT_LT(atol(l.c_str() + refused.size()), 4096) << l;
    }
    size_t xruns = jackXruns(rig);
    EXPECT_LT(xruns, 10u);
    stopWithCtrlC(rig);

    std::vector<std::string> files = archivePaths(rig);
    ASSERT_EQ(files.size(), 2u);
    for (const std::string &path : files) expectCompleteArchive(path, 1.0);
    // What the slow connection's archive lacks against its time on the air.
    double slowArchive = decodedSeconds(files[0]);
    double lostSeconds = giveUpSeconds - slowArchive;
    EXPECT_LT(lostSeconds, giveUpSeconds);
    EXPECT_GT(decodedSeconds(files[1]), 6.0);

    char other[200];
    snprintf(other, sizeof other,
             "give_up_s=%.1f reconnect_s=%.1f measured_kBps=%.1f slow_archive_s=%.1f lost_s=%.1f ringbuffer_full=%zu "
             "jack_xruns=%zu",
             giveUpSeconds, reconnectSeconds, kBps, slowArchive, lostSeconds, full, xruns);
    Snapshot none;
    printFigures("slow_server", drops(rig), files.size(), none, none, other);
}

// ---------------------------------------------------------------- 3. password replies

using Connection = rtest::FakeServer::Connection;

void answerGarbage(Connection &c) {
    rtest::FakeServer::sendText(c, std::string("\x00\xff\x13garbage \x1b[2J\r\n\x7f", 19));
    rtest::FakeServer::readUntilClosed(c, 15);
}
// Says nothing and keeps the connection: ravlyn's receive time-out ends it.
void answerNothing(Connection &c) { rtest::FakeServer::readUntilClosed(c, 20); }
void closeAtOnce(Connection &) {}
void answerMebibyte(Connection &c) {
    rtest::sendAll(c.fd, std::string(1 << 20, 'x'), 5);
    rtest::FakeServer::readUntilClosed(c, 5);
}

struct PasswordCase {
    const char *what;
    void (*answer)(Connection &);
};

const PasswordCase kPasswordCases[] = {
    {"garbage", answerGarbage},
    {"nothing", answerNothing},
    {"closed", closeAtOnce},
    {"mebibyte", answerMebibyte},
};
const size_t kPasswordCaseCount = sizeof kPasswordCases / sizeof kPasswordCases[0];

// Each reply that is not OK is a failed password: the countdown, a retry, and
// not one byte of the stream headers sent; the first OK gets it streaming.
TEST(ServerFaults, ShoutcastPasswordRepliesOtherThanOKAreRetriedUntilOneIs) {
    Rig rig;
    rig.extraEnv = {"RAVLYN_TEST_REPEAT_MILLIS=1"};  // each refusal's line is counted here
    ASSERT_TRUE(rig.startJack());
    const int base = rtest::freeTcpPort(true);
    ASSERT_GT(base, 0);
    std::atomic<size_t> served{0};
    std::atomic<double> silentFrom{0};
    rtest::FakeServer peer;
    ASSERT_TRUE(peer.start(
        [&](Connection &c) {
            if (rtest::FakeServer::readUntil(c, "\r\n", 10).empty()) return;
            size_t n = served++;
            if (n < kPasswordCaseCount) {
                if (kPasswordCases[n].answer == answerNothing) silentFrom = rtest::monotonicSeconds();
                kPasswordCases[n].answer(c);
                return;
            }
            rtest::FakeServer::sendText(c, "OK2\r\nicy-caps:11\r\n\r\n");
            rtest::FakeServer::readUntilClosed(c, 90);
        },
        false, base + 1));  // the Shoutcast source port is the configured one + 1
    rig.makeArchiveDir();
    StreamSettings s;
    s.encode = "MP3";
    s.archive = true;
    s.reconnectSecs = 1;
    writeConfigWith(rig, s, base, "ServerType=Shoutcast\n");
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));

    std::vector<Snapshot> afterFailure;
    double silentSeconds = 0;
    for (size_t i = 0; i < kPasswordCaseCount; i++) {
        SCOPED_TRACE(kPasswordCases[i].what);
        ASSERT_TRUE(live::waitUntil(
            30, [&] { return rtest::countOf(rig.ravlyn.out(), "SERVER: Password Failed\n") >= i + 1; }, 0.02));
        if (kPasswordCases[i].answer == answerNothing) silentSeconds = rtest::monotonicSeconds() - silentFrom;
        afterFailure.push_back(snapshotOf(rig));
        EXPECT_TRUE(rig.ravlyn.running());
    }
    EXPECT_GT(silentSeconds, 9.0);
    EXPECT_LT(silentSeconds, 12.0);

    ASSERT_TRUE(rig.connected(30));
    rtest::sleepSeconds(5);
    live::expectJackClientAlive(rig);
    Snapshot end = snapshotOf(rig);
    EXPECT_EQ(ringbufferFull(rig), 0u);
    stopWithCtrlC(rig);

    // The first failure starts the countdown; like a server that cannot be
    // reached, each later failure is followed by the next attempt.
    std::string out = rig.ravlyn.out();
    size_t at = out.find("SERVER: Password Failed\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(out.find("SERVER: Connecting in ", at), out.find("SERVER: Connnecting to ", at));
    for (size_t i = 0; i < kPasswordCaseCount; i++) {
        SCOPED_TRACE(kPasswordCases[i].what);
        at = out.find("SERVER: Password Failed\n", at);
        ASSERT_NE(at, std::string::npos);
        at = out.find("SERVER: Connnecting to ", at);
        EXPECT_NE(at, std::string::npos);
    }
    EXPECT_EQ(rtest::countOf(out, "SERVER: Password Failed\n"), kPasswordCaseCount);
    EXPECT_EQ(rtest::countOf(out, "SERVER: Password OK\n"), 1u);
    for (size_t i = 1; i < afterFailure.size(); i++) EXPECT_EQ(afterFailure[i].fds, afterFailure[0].fds);
    expectSmallGrowth(afterFailure[0], end);

    ASSERT_TRUE(live::waitUntil(15, [&] { return peer.waitForConnections(peer.accepted(), 0.1); }));
    std::vector<std::string> received = peer.received();
    ASSERT_EQ(received.size(), kPasswordCaseCount + 1);
    for (size_t i = 0; i < kPasswordCaseCount; i++) EXPECT_EQ(received[i], "sourcepass\r\n") << kPasswordCases[i].what;
    const std::string &good = received.back();
    const std::string head = "sourcepass\r\ncontent-type:audio/mpeg\r\nicy-name:";
    EXPECT_EQ(good.compare(0, head.size(), head), 0) << good.substr(0, 200);
    std::string stream = writeInRigDir(rig, "accepted.mp3", bodyAfterHead(good, "icy-br:128\r\n\r\n"));
    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(stream, 0, &a));
    EXPECT_GT(a.frames(), (size_t)(4 * a.rate));
    EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);

    std::vector<std::string> files = archivePaths(rig);
    EXPECT_EQ(files.size(), 1u);
    for (const std::string &path : files) expectCompleteArchive(path, 4.0);

    std::string rssEach;
    for (const Snapshot &f : afterFailure) rssEach += (rssEach.empty() ? "" : ",") + std::to_string(f.rssKb);
    printFigures("password_replies", kPasswordCaseCount, files.size(), afterFailure.front(), end,
                 "password_failed=" + std::to_string(rtest::countOf(out, "SERVER: Password Failed\n")) +
                     " silent_reply_s=" + std::to_string(silentSeconds).substr(0, 4) + " rss_kb_after_each=" + rssEach);
}

// ---------------------------------------------------------------- 4. restart

// Icecast is frozen while a title request is on its way to it, then killed
// and started again on its port: nothing in ravlyn waits on the dead server,
// the title reaches the new one, and each connection has its archive.
TEST(ServerFaults, IcecastRestartWhileATitleRequestIsInFlight) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    const int port = rig.ice.port;
    rig.makeArchiveDir();
    StreamSettings s;
    s.encode = "MP3";
    s.mount = "/restart.mp3";
    s.archive = true;
    s.reconnectSecs = 1;
    s.titleFile = rig.dir.file("title.txt");
    rtest::writeFile(s.titleFile, "First Artist - First Song\n");
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 15));
    ASSERT_TRUE(live::waitUntil(15, [&] { return rig.ice.mountTitle(s.mount) == "First Artist - First Song"; }));
    Snapshot start = snapshotOf(rig);
    // The first title is on the mount almost at once; stream on a while so
    // the first connection's archive holds the 2 s checked below (once the
    // server is frozen only what its socket buffers take still reaches it).
    rtest::sleepSeconds(2);

    ASSERT_EQ(kill(rig.ice.proc.pid, SIGSTOP), 0);
    rtest::writeFile(s.titleFile, "Second Artist - Second Song\n");
    // The request has left once the title is reported; the frozen server
    // holds it unread.
    double handedAt = rtest::monotonicSeconds();
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Changing metadata to Second Artist - Second Song\n", 10));
    double handOverSeconds = rtest::monotonicSeconds() - handedAt;
    rtest::sleepSeconds(1);
    double killedAt = rtest::monotonicSeconds();
    ASSERT_EQ(kill(rig.ice.proc.pid, SIGKILL), 0);
    rig.ice.stop();
    ASSERT_TRUE(rig.ice.start(port));

    ASSERT_TRUE(live::waitUntil(30, [&] { return connections(rig) >= 2; }));
    double resumedSeconds = rtest::monotonicSeconds() - killedAt;
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 15));
    EXPECT_TRUE(live::waitUntil(15, [&] { return rig.ice.mountTitle(s.mount) == "Second Artist - Second Song"; }))
        << "title on the new server: \"" << rig.ice.mountTitle(s.mount) << "\"";

    rtest::writeFile(s.titleFile, "Third Artist - Third Song\n");
    EXPECT_TRUE(live::waitUntil(15, [&] { return rig.ice.mountTitle(s.mount) == "Third Artist - Third Song"; }))
        << "title on the new server: \"" << rig.ice.mountTitle(s.mount) << "\"";
    // Titles reach the new server within a second, so the second connection
    // is streamed on long enough for its archive to hold the 2 s checked below.
    rtest::sleepSeconds(3);
    live::expectJackClientAlive(rig);
    Snapshot end = snapshotOf(rig);
    EXPECT_EQ(end.fds, start.fds);
    size_t full = ringbufferFull(rig);
    EXPECT_EQ(full, 0u);
    size_t xruns = jackXruns(rig);
    EXPECT_LT(xruns, 10u);
    stopWithCtrlC(rig);

    size_t made = connections(rig);
    EXPECT_EQ(made, 2u);
    std::vector<std::string> files = archivePaths(rig);
    EXPECT_EQ(files.size(), made);
    for (const std::string &path : files) expectCompleteArchive(path, 2.0);

    char other[200];
    snprintf(other, sizeof other, "connected=%zu title_handover_s=%.1f kill_to_connected_s=%.1f ringbuffer_full=%zu",
             made, handOverSeconds, resumedSeconds, full);
    printFigures("icecast_restart_title", drops(rig), files.size(), start, end, other);
}

}  // namespace
