// What the program prints when the server or the archive directory says no,
// run as a user would against a real Icecast2: a refused source is never
// "Connected", leaves no archive and is retried after the countdown; a mount
// point without "/" is mended; an archive directory that goes after start-up
// is shown on the console once per connection, and settings that cannot work
// stop the program before it connects.
#include <unistd.h>

#include <string>
#include <vector>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

std::string logOf(Rig &rig) {
    std::string path = rig.dir.file("ravlyn.log");
    return rtest::fileExists(path) ? rtest::readFile(path) : "";
}

TEST(Refusals, WrongPasswordAndMountInUseAreNamedAndNeverConnected) {
    Rig holder;
    ASSERT_TRUE(holder.startJack());
    ASSERT_TRUE(holder.ice.start());
    StreamSettings held;
    held.mount = "/busy.ogg";
    ASSERT_TRUE(holder.startToneStream(held));
    ASSERT_TRUE(holder.connected());
    ASSERT_TRUE(holder.ice.waitForMount("/busy.ogg", 10));

    struct Case {
        const char *label;
        const char *mount;
        const char *extra;  // read first: the first line of a key wins
        const char *status;
        const char *logged;
    };
    const Case cases[] = {
        {"wrong password", "/other.ogg", "ServerPassword=wrong\n", "SERVER: Password Failed\n",
         "Password Failed: the server answered 401 You need to authenticate; check ServerPassword"},
        {"mount in use", "/busy.ogg", "", "SERVER: Server refused the source: 403 Mountpoint in use\n",
         "Server refused the source: 403 Mountpoint in use (ServerMountpoint /busy.ogg)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        Rig rig;
        StreamSettings s;
        s.mount = k.mount;
        s.archive = true;
        s.reconnectSecs = 2;
        rig.makeArchiveDir();
        rig.writeConfig(s, holder.ice.port);
        const std::string statusFile = rig.dir.file("status.json");
        rtest::writeFile(rig.config, std::string(k.extra) + "StatusFile=" + statusFile + "\n" + rtest::readFile(rig.config));
        std::vector<std::string> env = holder.jack.env();
        ASSERT_TRUE(rig.ravlyn.start({RAVLYN_BINARY, "-c", rig.config, "-n", "refused", "tone:out_l", "tone:out_r"},
                                     env, rig.dir.path));
        ASSERT_TRUE(rig.ravlyn.waitForOutput(k.status, 20));
        ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connecting in 2 seconds\n", 5));
        // Retried after the delay and refused alike: the next wait is twice
        // as long, and the refusal is said once, not at every attempt.
        EXPECT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connecting in 4 seconds\n", 15)) << rig.ravlyn.out();
        std::string out = rig.ravlyn.out();
        EXPECT_EQ(rtest::countOf(out, k.status), 1u) << out;
        EXPECT_EQ(rtest::countOf(out, "SERVER: Connnecting to "), 1u) << out;
        EXPECT_EQ(out.find("SERVER: Connected"), std::string::npos) << out;
        EXPECT_EQ(out.find("SERVER: Success"), std::string::npos) << out;
        EXPECT_TRUE(rtest::listDir(rig.archiveDir()).empty()) << "no archive for a refused source";
        EXPECT_NE(logOf(rig).find(k.logged), std::string::npos) << logOf(rig);
        // The status file names the refusal as the last error, whatever its verdict.
        std::string lastError = std::string("\"last_error\": \"") + (k.status + 8);
        lastError.back() = '"';
        EXPECT_TRUE(live::waitUntil(10, [&] {
            return rtest::fileExists(statusFile) && rtest::readFile(statusFile).find(lastError) != std::string::npos;
        })) << (rtest::fileExists(statusFile) ? rtest::readFile(statusFile) : "no status file");
        EXPECT_TRUE(rig.ravlyn.running());
        rig.ravlyn.stop();
        fprintf(stderr, "CONSOLE %s:\n%s", k.label, rig.ravlyn.out().c_str());
        rig.report();
    }
    EXPECT_TRUE(holder.ice.hasMount("/busy.ogg")) << "the source on the mount is left alone";
    holder.report();
}

// A missing archive directory stops the program at start-up (below), so this
// one is there at start-up and goes before the server is up.
TEST(Refusals, MountWithoutSlashStreamsAndAnArchiveDirectoryGoneAfterStartIsShownOncePerConnection) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    StreamSettings s;
    s.mount = "noslash.ogg";
    s.archive = true;
    rig.makeArchiveDir();
    const int port = rtest::freeTcpPort();
    rig.writeConfig(s, port);
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Unable to connect to socket", 15)) << rig.ravlyn.out();
    ASSERT_EQ(rtest::runCommand({"rmdir", rig.archiveDir()}, 5), 0);
    ASSERT_TRUE(rig.ice.start(port));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount("/noslash.ogg", 10)) << rig.ice.errorLog();
    live::expectToneOnMount(rig, "/noslash.ogg", 3);
    rtest::sleepSeconds(2);

    std::string out = rig.ravlyn.out();
    std::vector<std::string> shown = live::linesStartingWith(out, "GENERAL: Cannot open archive file ");
    ASSERT_EQ(shown.size(), 1u) << out;
    std::string head = "GENERAL: Cannot open archive file " + rig.archiveDir() + "/live test_";
    std::string tail = ".ogg (No such file or directory): SaveDirectory must be an existing, writable directory";
    EXPECT_EQ(shown[0].compare(0, head.size(), head), 0) << shown[0];
    ASSERT_GT(shown[0].size(), tail.size());
    EXPECT_EQ(shown[0].substr(shown[0].size() - tail.size()), tail) << shown[0];
    EXPECT_NE(logOf(rig).find("ServerMountpoint noslash.ogg has no leading /; using /noslash.ogg"), std::string::npos)
        << logOf(rig);
    rig.ravlyn.stop();
    fprintf(stderr, "CONSOLE noslash:\n%s", rig.ravlyn.out().c_str());
    rig.report();
}

// Settings that cannot work end the program with status 1 before it
// connects, the text on stderr and in the log; the server never hears of it.
TEST(Refusals, SettingsThatCannotWorkStopTheProgramBeforeItConnects) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    const struct {
        const char *what;
        bool archive;
        std::string extra;
        std::string text;
    } cases[] = {
        {"archive directory missing", true, "",
         "SaveDirectory=" + rig.archiveDir() + " does not exist: create it, or write an existing directory\n"},
        {"split that does not divide a day", false, "ArchiveSplitMinutes=7\n",
         "ArchiveSplitMinutes=7 does not divide a day: write 0 or a number of minutes that divides a day: 1, 2, 3, "
         "4, 5, 6, 8, 9, 10, 12, 15, 16, 18, 20, 24, 30, 32, 36, 40, 45, 48, 60, 72, 80, 90, 96, 120, 144, 160, "
         "180, 240, 288, 360, 480, 720, 1440\n"},
        {"unknown key, strictly", false, "StrictSettings=1\nServerMountPoint=/x.ogg\n",
         "unknown setting 'ServerMountPoint' (line 24) \u2014 did you mean 'ServerMountpoint'?\n"
         "StrictSettings=1 makes this setting a fault: correct the file, or write StrictSettings=0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StreamSettings s;
        s.archive = c.archive;
        s.extra = c.extra;
        rig.writeConfig(s, rig.ice.port);
        unlink(rig.dir.file("ravlyn.log").c_str());
        ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
        EXPECT_EQ(rig.ravlyn.wait(15), 1);
        EXPECT_EQ(rig.ravlyn.err(), c.text);
        EXPECT_EQ(rig.ravlyn.out().find("Connnecting"), std::string::npos) << rig.ravlyn.out();
        EXPECT_NE(logOf(rig).find(c.text.substr(0, c.text.find('\n'))), std::string::npos) << logOf(rig);
        EXPECT_FALSE(rig.ice.hasMount(s.mount));
    }
    rig.report();
}

// Something at Server and Port that takes the connection but is no Icecast2
// taking sources: a hang-up and silence are told apart, each naming what to
// check.
TEST(Refusals, ALoginNobodyAnswersIsNamedAndNeverConnected) {
    struct Case {
        const char *label;
        bool hangUp;
        const char *status;  // "@PORT" for the port
    };
    const Case cases[] = {
        {"hang-up", true,
         "SERVER: Server closed the connection without answering the source login: check ServerType (Icecast2) and "
         "Port (@PORT)\n"},
        {"silence", false,
         "SERVER: No answer to the source login within 5 s: check ServerType (Icecast2) and Port (@PORT)\n"},
    };
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        bool hangUp = k.hangUp;
        rtest::FakeServer peer;
        ASSERT_TRUE(peer.start([hangUp](rtest::FakeServer::Connection &c) {
            if (rtest::FakeServer::readUntil(c, "\n\n", 10).empty() || hangUp) return;
            rtest::FakeServer::readUntilClosed(c, 20);
        }));
        std::string status = k.status;
        status.replace(status.find("@PORT"), 5, std::to_string(peer.port));
        StreamSettings s;
        s.archive = true;
        rig.makeArchiveDir();
        rig.writeConfig(s, peer.port);
        ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
        ASSERT_TRUE(rig.ravlyn.waitForOutput(status, 20)) << rig.ravlyn.out();
        ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connecting in ", 5));
        std::string out = rig.ravlyn.out();
        EXPECT_EQ(out.find("SERVER: Connected"), std::string::npos) << out;
        EXPECT_TRUE(rtest::listDir(rig.archiveDir()).empty());
        EXPECT_NE(logOf(rig).find(status.substr(8, status.size() - 9)), std::string::npos) << logOf(rig);
        rig.ravlyn.stop();
        fprintf(stderr, "CONSOLE %s:\n%s", k.label, rig.ravlyn.out().c_str());
        rig.report();
        peer.stop();
    }
}

}  // namespace
