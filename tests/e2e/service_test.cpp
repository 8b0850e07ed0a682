// Running under a service manager, for real (dummy JACK, tone client, a
// private Icecast2): the notify datagrams and their order, the status file
// read by jq during a stream, and the dead-air lines when the tone is cut
// and comes back.
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

// Plays the service manager's end of the notify protocol: a datagram socket
// whose path goes into NOTIFY_SOCKET; every message is kept in order.
struct NotifySocket {
    std::string path;
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread reader;
    std::mutex lock;
    std::vector<std::pair<double, std::string>> messages;

    // With read false nobody ever reads: the socket's queue fills, as with a
    // service manager that hangs.
    bool open(const std::string &where, bool read = true) {
        path = where;
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        socklen_t length = sizeof addr;
        if (path[0] == '@') {  // a name in the abstract namespace
            addr.sun_path[0] = '\0';
            length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + path.size());
        }
        if (bind(fd, (struct sockaddr *)&addr, length) != 0) return false;
        struct timeval tv = {0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (!read) return true;
        reader = std::thread([this] {
            char buf[4096];
            while (!done.load()) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard<std::mutex> hold(lock);
                messages.emplace_back(rtest::monotonicSeconds(), std::string(buf, (size_t)n));
            }
        });
        return true;
    }
    std::vector<std::pair<double, std::string>> received() {
        std::lock_guard<std::mutex> hold(lock);
        return messages;
    }
    size_t count(const std::string &text) {
        size_t n = 0;
        for (auto &m : received()) n += m.second == text;
        return n;
    }
    bool waitFor(const std::string &prefix, double timeoutSeconds) {
        return live::waitUntil(timeoutSeconds, [&] {
            for (auto &m : received())
                if (m.second.compare(0, prefix.size(), prefix) == 0) return true;
            return false;
        });
    }
    ~NotifySocket() {
        done = true;
        if (reader.joinable()) reader.join();
        if (fd >= 0) close(fd);
    }
};

// Messages from `from` on that start with prefix.
size_t countSince(const std::vector<std::pair<double, std::string>> &all, double from, const std::string &prefix) {
    size_t n = 0;
    for (auto &m : all) n += m.first >= from && m.second.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// JACK, Icecast and ravlyn as a service manager starts it: NOTIFY_SOCKET set,
// and WATCHDOG_USEC as given (a bare "WATCHDOG_USEC" leaves it unset).
void startUnderNotify(Rig &rig, NotifySocket &notify, const std::string &watchdog, StreamSettings s = {},
                      bool read = true, std::string socketName = "") {
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    ASSERT_TRUE(notify.open(socketName.empty() ? rig.dir.file("notify.sock") : socketName, read));
    rig.writeConfig(s, rig.ice.port);
    std::vector<std::string> env = rig.jack.env();
    env.push_back("NOTIFY_SOCKET=" + notify.path);
    env.push_back(watchdog);
    ASSERT_TRUE(rig.ravlyn.start({RAVLYN_BINARY, "-c", rig.config, "tone:out_l", "tone:out_r"}, env, rig.dir.path));
    ASSERT_TRUE(rig.connected());
}

StreamSettings mp3Stream() {
    StreamSettings s;
    s.encode = "MP3";  // constant 128 kbit/s, so the rate in STATUS= is known
    s.mount = "/notify.mp3";
    return s;
}

TEST(Notify, ReadyStatusWatchdogAndStoppingInOrder) {
    Rig rig;
    NotifySocket notify;
    ASSERT_NO_FATAL_FAILURE(startUnderNotify(rig, notify, "WATCHDOG_USEC=10000000", mp3Stream()));

    const std::string streaming = "STATUS=Streaming to 127.0.0.1:" + std::to_string(rig.ice.port) + "/notify.mp3 at ";
    ASSERT_TRUE(notify.waitFor(streaming, 15));
    // The rate arrives with the first window of three seconds.
    EXPECT_TRUE(live::waitUntil(10, [&] {
        for (auto &m : notify.received())
            if (m.second.compare(0, streaming.size(), streaming) == 0 && std::abs(atol(m.second.c_str() + streaming.size()) - 128) < 20)
                return true;
        return false;
    }));
    double connectedFrom = rtest::monotonicSeconds();
    rtest::sleepSeconds(5);
    EXPECT_GE(countSince(notify.received(), connectedFrom, "WATCHDOG=1"), 3u);

    // The server away: the reconnect passes go on, and so do the pings.
    rig.ice.stop();
    ASSERT_TRUE(notify.waitFor("STATUS=Connecting to 127.0.0.1:", 20));
    double outageFrom = rtest::monotonicSeconds();
    rtest::sleepSeconds(5);
    EXPECT_GE(countSince(notify.received(), outageFrom, "WATCHDOG=1"), 3u);

    rig.ravlyn.signal(SIGTERM);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);

    std::vector<std::pair<double, std::string>> all = notify.received();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().second, "READY=1");
    EXPECT_EQ(notify.count("READY=1"), 1u);
    EXPECT_EQ(notify.count("STOPPING=1"), 1u);
    size_t stoppingAt = all.size();
    for (size_t i = 0; i < all.size(); i++)
        if (all[i].second == "STOPPING=1") stoppingAt = i;
    ASSERT_LT(stoppingAt, all.size());
    // After STOPPING=1 nothing claims the stream is on the air.
    for (size_t i = stoppingAt + 1; i < all.size(); i++) EXPECT_NE(all[i].second.find("Stopping"), std::string::npos);
    bool sawLastError = false;
    for (auto &m : all) {
        EXPECT_TRUE(m.second == "READY=1" || m.second == "WATCHDOG=1" || m.second == "STOPPING=1" ||
                    m.second.compare(0, 7, "STATUS=") == 0)
            << m.second;
        sawLastError |= m.second.find("(last: ") != std::string::npos;
    }
    EXPECT_TRUE(sawLastError);
}

// NOTIFY_SOCKET may name a socket in the abstract namespace ("@name").
TEST(Notify, AbstractSocketNameIsTold) {
    Rig rig;
    NotifySocket notify;
    const std::string name = "@ravlyn-notify-" + std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(startUnderNotify(rig, notify, "WATCHDOG_USEC", mp3Stream(), true, name));
    ASSERT_TRUE(notify.waitFor("STATUS=Streaming", 10));
    rig.ravlyn.signal(SIGTERM);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);
    EXPECT_EQ(notify.count("READY=1"), 1u);
    EXPECT_EQ(notify.count("STOPPING=1"), 1u);
}

// Without WATCHDOG_USEC no ping is sent; the other messages still are.
TEST(Notify, NoWatchdogPingsUnlessAskedFor) {
    Rig rig;
    NotifySocket notify;
    ASSERT_NO_FATAL_FAILURE(startUnderNotify(rig, notify, "WATCHDOG_USEC", mp3Stream()));
    ASSERT_TRUE(notify.waitFor("STATUS=Streaming", 10));
    rtest::sleepSeconds(3);
    EXPECT_EQ(notify.count("READY=1"), 1u);
    EXPECT_EQ(notify.count("WATCHDOG=1"), 0u);
}

// A frozen JACK graph (the server stopped with SIGSTOP) leaves the feed
// thread without blocks while connected: the pings stop, though every other
// thread runs on; they come back with the audio.
TEST(Notify, PingsStopWhileTheFeedThreadTakesNoAudio) {
    Rig rig;
    NotifySocket notify;
    ASSERT_NO_FATAL_FAILURE(startUnderNotify(rig, notify, "WATCHDOG_USEC=10000000", mp3Stream()));
    ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 10));
    kill(rig.jack.proc.pid, SIGSTOP);
    rtest::sleepSeconds(3);  // blocks still in the ring buffer may give a ping or two
    double frozenFrom = rtest::monotonicSeconds();
    rtest::sleepSeconds(4);
    size_t whileFrozen = countSince(notify.received(), frozenFrom, "WATCHDOG=1");
    kill(rig.jack.proc.pid, SIGCONT);
    double thawedAt = rtest::monotonicSeconds();
    EXPECT_EQ(whileFrozen, 0u);
    EXPECT_TRUE(live::waitUntil(10, [&] { return countSince(notify.received(), thawedAt, "WATCHDOG=1") >= 2; }));
    EXPECT_TRUE(rig.ravlyn.running());
}

std::string jq(const std::string &path, const std::string &filter) {
    std::string out;
    if (rtest::runCommand({"jq", "-r", filter, path}, 10, &out) != 0) return "(jq failed)";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A service manager that stopped reading: its socket's queue (10 datagrams)
// fills within seconds of pings. No notification may wait on it: the status
// file keeps being rewritten, and a SIGTERM completes the archive and ends
// the program at once.
TEST(Notify, AnUnreadNotifySocketHoldsNeitherTheHealthThreadNorTheStop) {
    Rig rig;
    NotifySocket notify;
    StreamSettings s;
    s.mount = "/unread.ogg";
    s.archive = true;
    std::string status = rig.dir.file("status.json");
    s.extra = "StatusFile=" + status + "\n";
    rig.makeArchiveDir();
    ASSERT_NO_FATAL_FAILURE(startUnderNotify(rig, notify, "WATCHDOG_USEC=1000000", s, false));
    rtest::sleepSeconds(12);  // READY=1, a few STATUS= and a ping a second: the queue is full

    ASSERT_TRUE(live::waitUntil(10, [&] { return rtest::fileExists(status); }));
    long uptime = atol(jq(status, ".uptime_seconds").c_str());
    EXPECT_TRUE(live::waitUntil(12, [&] { return atol(jq(status, ".uptime_seconds").c_str()) > uptime; }));

    double signalledAt = rtest::monotonicSeconds();
    rig.ravlyn.signal(SIGTERM);
    EXPECT_EQ(rig.ravlyn.wait(8), 0);
    double stopSeconds = rtest::monotonicSeconds() - signalledAt;
    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    rtest::expectCompleteOggArchive(rig.archiveDir() + "/" + files[0]);
    printf("FIGURES unread_notify_socket: stop_s=%.3f\n", stopSeconds);
}

// The status file during a real stream: every field, parsed by jq, and its
// last version once the program stopped.
TEST(StatusFile, FieldsDuringARealStreamAndAfterTheStop) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.encode = "MP3";
    s.mount = "/status.mp3";
    s.titleFile = rig.dir.file("title.txt");
    rtest::writeFile(s.titleFile, "Artist - \"Quoted\" Song\n");
    std::string status = rig.dir.file("status.json");
    s.extra = "StatusFile=" + status + "\nSilenceSeconds=30\n";
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Changing metadata to Artist", 10));
    // Two rewrites later every figure has settled.
    ASSERT_TRUE(live::waitUntil(20, [&] { return rtest::fileExists(status) && jq(status, ".kbps") != "0"; }));
    rtest::sleepSeconds(5.5);

    EXPECT_EQ(jq(status, ".state"), "connected");
    EXPECT_EQ(jq(status, ".server"), "127.0.0.1:" + std::to_string(rig.ice.port));
    EXPECT_EQ(jq(status, ".mount"), "/status.mp3");
    EXPECT_EQ(jq(status, ".codec"), "MP3");
    EXPECT_NEAR(atol(jq(status, ".kbps").c_str()), 128, 20);
    EXPECT_GE(atol(jq(status, ".uptime_seconds").c_str()), 5);
    EXPECT_GE(atol(jq(status, ".connected_seconds").c_str()), 5);
    EXPECT_EQ(jq(status, ".connections"), "1");
    EXPECT_EQ(jq(status, ".last_error"), "");
    EXPECT_EQ(jq(status, ".title"), "Artist - \"Quoted\" Song");
    EXPECT_EQ(jq(status, ".levels | length"), "2");
    for (const char *ch : {"0", "1"}) {
        // The tone's amplitude 0.5: peak -6 dBFS, RMS -9 dBFS.
        EXPECT_NEAR(atof(jq(status, std::string(".levels[") + ch + "].peak_dbfs").c_str()), -6.0, 0.5);
        EXPECT_NEAR(atof(jq(status, std::string(".levels[") + ch + "].rms_dbfs").c_str()), -9.0, 0.5);
    }
    EXPECT_EQ(jq(status, ".silence.detecting"), "true");
    EXPECT_EQ(jq(status, ".silence.silent"), "false");
    EXPECT_EQ(jq(status, ".pid"), std::to_string(rig.ravlyn.pid));
    long uptime = atol(jq(status, ".uptime_seconds").c_str());
    rtest::sleepSeconds(5.5);
    EXPECT_GT(atol(jq(status, ".uptime_seconds").c_str()), uptime);

    rig.ravlyn.signal(SIGINT);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);
    EXPECT_EQ(jq(status, ".state"), "stopped");
    EXPECT_FALSE(rtest::fileExists(status + ".tmp"));
}

// A title of 600 control bytes (3600 bytes of escapes in the document) still
// reaches the status file; a rewrite that fails is logged once, and again
// only after the file was written once more and then fails anew.
TEST(StatusFile, AHostileTitleIsShownAndEachSpellOfFailedWritesIsLoggedOnce) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.mount = "/hostile.ogg";
    s.titleFile = rig.dir.file("title.txt");
    const std::string title(600, '\x01');
    rtest::writeFile(s.titleFile, title + "\n");
    const std::string runDir = rig.dir.file("run"), status = runDir + "/status.json";
    s.extra = "StatusFile=" + status + "\n";
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    auto failuresLogged = [&] { return rtest::countOf(rtest::readFile(rig.dir.file("ravlyn.log")), "Cannot write StatusFile"); };
    ASSERT_TRUE(live::waitUntil(12, [&] { return failuresLogged() == 1; }));

    ASSERT_EQ(rtest::runCommand({"mkdir", runDir}, 5), 0);
    ASSERT_TRUE(live::waitUntil(12, [&] { return rtest::fileExists(status) && jq(status, ".title") == title; }));
    EXPECT_EQ(jq(status, ".state"), "connected");
    EXPECT_EQ(failuresLogged(), 1u);

    ASSERT_EQ(rtest::runCommand({"rm", "-r", runDir}, 5), 0);
    EXPECT_TRUE(live::waitUntil(12, [&] { return failuresLogged() == 2; }));
    rtest::sleepSeconds(6);
    EXPECT_EQ(failuresLogged(), 2u);
}

bool jackTool(Rig &rig, const std::string &tool, const std::string &from, const std::string &to) {
    return rtest::runCommand({tool, "-s", rig.jack.name, from, to}, 10) == 0;
}

// The tone cut off for longer than SilenceSeconds gives one SILENCE line (and
// one log line) at the right time, and one more when it comes back; the
// status file and STATUS= show it meanwhile. LEVEL lines come every N s.
TEST(DeadAir, SilenceLinesWhenTheToneIsCutAndReturns) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.mount = "/silence.ogg";
    std::string status = rig.dir.file("status.json");
    s.extra = "SilenceSeconds=3\nSilenceThreshold=-50\nLevelReportSeconds=2\nStatusFile=" + status + "\n";
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ravlyn.waitForOutput("LEVEL: ", 10));
    rtest::sleepSeconds(2);
    EXPECT_EQ(rig.ravlyn.out().find("SILENCE"), std::string::npos);

    ASSERT_TRUE(jackTool(rig, "jack_disconnect", "tone:out_l", "ravlyn:in_1"));
    ASSERT_TRUE(jackTool(rig, "jack_disconnect", "tone:out_r", "ravlyn:in_2"));
    double cutAt = rtest::monotonicSeconds();
    const std::string began = "SILENCE: no audio above -50 dBFS for 3 s\n";
    ASSERT_TRUE(rig.ravlyn.waitForOutput(began, 10));
    double reportedAfter = rtest::monotonicSeconds() - cutAt;
    EXPECT_GT(reportedAfter, 2.5);
    EXPECT_LT(reportedAfter, 5.0);  // three seconds plus what the ring buffer held
    // Quiet on the console meanwhile: one line, not one per block.
    rtest::sleepSeconds(3);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "SILENCE: "), 1u);
    ASSERT_TRUE(live::waitUntil(8, [&] { return jq(status, ".silence.silent") == "true"; }));
    EXPECT_GE(atol(jq(status, ".silence.seconds").c_str()), 3);
    std::vector<std::string> levels = live::linesStartingWith(rig.ravlyn.out(), "LEVEL: ");
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.back(), "LEVEL: 1 peak -120.0 rms -120.0 dBFS, 2 peak -120.0 rms -120.0 dBFS");

    ASSERT_TRUE(jackTool(rig, "jack_connect", "tone:out_l", "ravlyn:in_1"));
    ASSERT_TRUE(jackTool(rig, "jack_connect", "tone:out_r", "ravlyn:in_2"));
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SILENCE: audio above -50 dBFS again after ", 5));
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "SILENCE: "), 2u);
    ASSERT_TRUE(live::waitUntil(8, [&] { return jq(status, ".silence.silent") == "false"; }));
    ASSERT_TRUE(rig.ravlyn.waitForOutput("LEVEL: 1 peak -6.0", 5));

    std::string log = rtest::readFile(rig.dir.file("ravlyn.log"));
    EXPECT_NE(log.find("SILENCE: no audio above -50 dBFS for 3 s"), std::string::npos) << log;
    EXPECT_NE(log.find("SILENCE: audio above -50 dBFS again after "), std::string::npos) << log;
    live::expectToneOnMount(rig, s.mount, 3);
}

// With no server at all (nothing listens on the port) the health reports
// follow the captured audio: LEVEL lines, the dead-air alarm when the source
// goes, the status file's levels, each port's state, and with the programme
// archive the file being written.
TEST(DeadAir, HealthFollowsTheAudioWithoutAServer) {
    for (bool programme : {false, true}) {
        SCOPED_TRACE(programme ? "ArchiveContinuous=1" : "ArchiveContinuous=0");
        Rig rig;
        ASSERT_TRUE(rig.startJack());
        rig.makeArchiveDir();
        StreamSettings s;
        s.mount = "/offair.ogg";
        s.archive = true;
        std::string status = rig.dir.file("status.json");
        s.extra = "SilenceSeconds=2\nSilenceThreshold=-50\nLevelReportSeconds=1\nStatusFile=" + status +
                  "\nArchiveContinuous=" + (programme ? "1" : "0") + "\n";
        rig.writeConfig(s, rtest::freeTcpPort());
        ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
        ASSERT_TRUE(rig.ravlyn.waitForOutput("LEVEL: 1 peak -6.0", 10)) << "levels off the air";
        // The first document may come before a whole second of audio.
        ASSERT_TRUE(live::waitUntil(12, [&] {
            return rtest::fileExists(status) && std::fabs(atof(jq(status, ".levels[0].peak_dbfs").c_str()) + 6) < 0.5;
        }));
        EXPECT_EQ(jq(status, ".state"), "connecting");
        EXPECT_EQ(jq(status, ".ports | length"), "2");
        EXPECT_EQ(jq(status, ".ports[0].port"), "ravlyn:in_1");
        EXPECT_EQ(jq(status, ".ports[0].state"), "connected");
        EXPECT_EQ(jq(status, ".ports[0].connected_to"), "tone:out_l");
        EXPECT_EQ(jq(status, ".ports[1].connected_to"), "tone:out_r");
        if (programme) {
            EXPECT_NE(jq(status, ".archive_file"), "");
            EXPECT_EQ(jq(status, ".archive_file").compare(0, rig.archiveDir().size(), rig.archiveDir()), 0);
            // What reached the disk: the first bytes wait in the file's buffer.
            EXPECT_TRUE(live::waitUntil(12, [&] { return atol(jq(status, ".archive_bytes").c_str()) > 0; }));
        } else {
            EXPECT_EQ(jq(status, ".archive_file"), "");
            EXPECT_EQ(jq(status, ".archive_bytes"), "0");
        }

        ASSERT_TRUE(jackTool(rig, "jack_disconnect", "tone:out_l", "ravlyn:in_1"));
        ASSERT_TRUE(jackTool(rig, "jack_disconnect", "tone:out_r", "ravlyn:in_2"));
        ASSERT_TRUE(rig.ravlyn.waitForOutput("SILENCE: no audio above -50 dBFS for 2 s\n", 10));
        ASSERT_TRUE(live::waitUntil(8, [&] { return jq(status, ".silence.silent") == "true"; }));
        ASSERT_TRUE(live::waitUntil(8, [&] { return jq(status, ".ports[0].state") == "waiting"; }));
        EXPECT_EQ(jq(status, ".ports[0].connected_to"), "");
        rig.ravlyn.signal(SIGINT);
        EXPECT_NE(rig.ravlyn.wait(30), -1);
    }
}

}  // namespace
