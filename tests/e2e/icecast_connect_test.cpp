// Source logins against a real local Icecast2: the Icecast2 and the Shoutcast
// handshakes are accepted, the mount goes live, an MP3 title update becomes
// the mount's title, and the encoded archive holds exactly the stream data.
// A source Icecast2 refuses is never reported connected and leaves no archive.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_record.h"
#include "harness.h"
#include "ravlyn.h"

namespace {

using rtest::TestRecord;
using rtest::codecFlag;

// 128 kbit/s as bytes: 128000 / 8 = 16000 a second. It has to match the -b:a 128k that ffmpeg
// encodes with and the currentBitrate of 128 in configure(), or stream() would no longer send at
// the pace the MP3 plays.
const int kBytesPerSecond = 128000 / 8;

// Shares one Icecast server and one five-second MP3 among all tests of the suite, since both are
// slow to make. A test fills a TestRecord through configure(), picks a protocol flag, connects,
// and feeds the MP3 with stream(), which notes in `sent` each byte that went out. After the
// disconnect the archive file is compared with `sent`. googletest builds a new fixture object for
// each test, so `sent` starts empty while the static members carry over.
class IcecastConnect : public ::testing::Test {
protected:
    // Only records whether the server and ffmpeg succeeded; SetUp() turns a failure into a failed
    // assertion in each test.
    static void SetUpTestSuite() {
        server = new rtest::IcecastServer();
        serverUp = server->start();
        media = new rtest::TempDir();
        std::string err;
        mp3Made = rtest::runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "sine=f=440", "-t", "5", "-ar", "44100", "-ac", "2", "-b:a", "128k",
                                     media->file("tone.mp3")},
                                    60, nullptr, &err) == 0;
        // Stays null when ffmpeg failed, which is why SetUp() tests the pointer before looking at
        // the contents.
        if (mp3Made) mp3 = new std::string(rtest::readFile(media->file("tone.mp3")));
    }
    static void TearDownTestSuite() {
        delete server;
        delete media;
        delete mp3;
        server = nullptr;
        media = nullptr;
        mp3 = nullptr;
    }
    // A fatal failure here makes googletest skip the test body, so the tests can use `server` and
    // `mp3` without checking them.
    void SetUp() override {
        ASSERT_TRUE(serverUp) << "icecast2 did not start";
        ASSERT_TRUE(mp3Made && mp3 && !mp3->empty()) << "ffmpeg could not make the MP3";
    }

    // Fills in what both protocols share. The caller still has to set icecast2Flag or
    // shoutcastFlag, and must change the password only after this call, which overwrites it.
    void configure(TestRecord &r, const rtest::TempDir &archive) {
        ravlynGlobals *g = r.g;
        r.setPort(server->port);
        textCopy(g->serverPassword, server->sourcePassword.c_str());
        textCopy(g->serverName, "Ravlyn test");
        textCopy(g->serverDescription, "Loopback test stream");
        textCopy(g->serverGenre, "Test");
        textCopy(g->serverStreamURL, "http://127.0.0.1/");
        codecFlag(g, "MP3") = 1;
        g->lameCBRFlag = 1;
        g->lameQuality = 2;
        g->currentBitrate = 128;
        g->currentSamplerate = 44100;
        g->currentChannels = 2;
        g->saveDirectoryFlag = 1;
        setSaveDirectory(g, archive.path.c_str());
    }

    // Sends the next `seconds` of the MP3 at its own pace (wraps around).
    void stream(ravlynGlobals *g, size_t *offset, double seconds) {
        // A tenth of a second of audio: 16000 / 10 = 1600 bytes.
        const size_t chunk = kBytesPerSecond / 10;
        double start = rtest::monotonicSeconds();
        // Whole tenths only: 1.5 s gives 15 chunks, and anything under 0.1 s sends nothing.
        for (int i = 0; i < (int)(seconds * 10); i++) {
            // `*offset` counts up without wrapping; only the position in the file wraps. The chunk
            // before the wrap is cut at the end of the file: with 80500 bytes and an offset of
            // 80000 it is 500 bytes long, and the next one starts at 0 again.
            size_t at = *offset % mp3->size();
            size_t n = std::min(chunk, mp3->size() - at);
            // A fatal failure leaves only this helper, not the test that called it. The bytes of a
            // failed send are not added to `sent`.
            ASSERT_EQ(sendToServer(g, g->serverSocketFd, mp3->data() + at, (int)n, 2), (int)n);
            sent.append(*mp3, at, n);
            *offset += n;
            // Due times count from the start of the call, not from the previous chunk, so one slow
            // send does not shift the rest: late chunks go out without a sleep until the pace is
            // caught up.
            double due = start + (i + 1) * 0.1;
            double now = rtest::monotonicSeconds();
            if (due > now) rtest::sleepSeconds(due - now);
        }
    }

    // An Icecast2 source on the mount point `setting`, streaming until
    // Icecast lists the mount `listed`.
    void goLive(TestRecord &r, const rtest::TempDir &archive, const char *setting, const char *listed,
                size_t *offset, double seconds) {
        // Run this under ASSERT_NO_FATAL_FAILURE, because its assertions end only the helper and
        // the test would go on without a live mount.
        configure(r, archive);
        r.g->icecast2Flag = 1;
        textCopy(r.g->serverMountpoint, setting);
        ASSERT_EQ(connectToServer(r.g), 1) << server->errorLog();
        std::vector<std::string> s = r.statuses();
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), "Connected");
        stream(r.g, offset, seconds);
        ASSERT_TRUE(server->waitForMount(listed, 5)) << server->errorLog();
    }

    // Sets the title and streams on until the mount shows it (about 3 s at
    // most); returns the mount's title then.
    std::string titleOnMount(TestRecord &r, size_t *offset, const char *mount, const std::string &title) {
        EXPECT_EQ(setCurrentSongTitle(r.g, title.c_str()), 1);
        std::string shown;
        for (int i = 0; i < 30 && shown != title; i++) {
            stream(r.g, offset, 0.1);
            shown = server->mountTitle(mount);
        }
        // After 30 tries this is whatever the mount showed last, so the caller's comparison fails
        // and prints it.
        return shown;
    }

    // Call it after the disconnect, with a directory used for one connection only. With no file it
    // returns an empty string, which cannot equal a stream that sent something.
    std::string onlyArchive(const rtest::TempDir &archive) {
        std::vector<std::string> names = rtest::listDir(archive.path);
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? "" : rtest::readFile(archive.file(names[0]));
    }

    // Everything stream() has sent in this test, over all its connections; clear it before a
    // second connection whose archive is to be compared.
    std::string sent;

    static rtest::IcecastServer *server;
    static bool serverUp;
    static rtest::TempDir *media;
    static bool mp3Made;
    static std::string *mp3;
};

rtest::IcecastServer *IcecastConnect::server = nullptr;
bool IcecastConnect::serverUp = false;
rtest::TempDir *IcecastConnect::media = nullptr;
bool IcecastConnect::mp3Made = false;
std::string *IcecastConnect::mp3 = nullptr;

TEST_F(IcecastConnect, Icecast2LoginStreamsAndTakesTheTitle) {
    rtest::TempDir archive;
    TestRecord r;
    size_t offset = 0;
    ASSERT_NO_FATAL_FAILURE(goLive(r, archive, "/ravlyn.mp3", "/ravlyn.mp3", &offset, 1.5));
    EXPECT_NE(server->statusJson().find("/ravlyn.mp3"), std::string::npos);

    EXPECT_EQ(titleOnMount(r, &offset, "/ravlyn.mp3", "Ravlyn & Co - Sine: 440 Hz"), "Ravlyn & Co - Sine: 440 Hz");
    stream(r.g, &offset, 1.0);

    // Icecast refreshes its byte counter only every few seconds.
    long serverBytes = -1;
    // Waits about 8 s (80 times 0.1 s) with nothing being sent, so the target stands still. This
    // has to come before the disconnect, which takes the mount and its counter away.
    for (int i = 0; i < 80; i++) {
        serverBytes = server->mountBytesRead("/ravlyn.mp3");
        if (serverBytes == (long)sent.size()) break;
        rtest::sleepSeconds(0.1);
    }
    EXPECT_EQ(serverBytes, (long)sent.size());
    disconnectFromServer(r.g);
    EXPECT_TRUE(server->waitForMount("/ravlyn.mp3", 5, false));
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary stream.
    EXPECT_TRUE(onlyArchive(archive) == sent) << "the archive holds exactly the stream data";
}

// Icecast2 answers a refused source with an HTTP status and closes: the
// connect fails with a status naming the answer, before "Success", and no
// archive file is made.
TEST_F(IcecastConnect, RefusedIcecast2SourcesAreNeverConnected) {
    // The mount in use: another source holds it for the whole test.
    rtest::TempDir holderArchive;
    TestRecord holder;
    size_t offset = 0;
    ASSERT_NO_FATAL_FAILURE(goLive(holder, holderArchive, "/busy.mp3", "/busy.mp3", &offset, 0.5));

    struct Case {
        const char *label;
        const char *mount;
        const char *password;  // null: the right one
        const char *status;
        const char *logged;
    };
    const Case cases[] = {
        {"wrong password", "/other.mp3", "wrong", "Password Failed", "Password Failed: the server answered 401"},
        {"mount in use", "/busy.mp3", nullptr, "Server refused the source: 403 Mountpoint in use",
         "Server refused the source: 403 Mountpoint in use (ServerMountpoint /busy.mp3)"},
    };
    // The holder sends nothing while the cases run; its connection just stays open.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        rtest::TempDir archive;
        TestRecord r;
        configure(r, archive);
        r.g->icecast2Flag = 1;
        textCopy(r.g->serverMountpoint, k.mount);
        // Has to follow configure(), which puts in the right password.
        if (k.password) textCopy(r.g->serverPassword, k.password);
        double start = rtest::monotonicSeconds();
        EXPECT_EQ(connectToServer(r.g), 0);
        EXPECT_LT(rtest::monotonicSeconds() - start, 4.0) << "Icecast2 answers at once";
        std::vector<std::string> s = r.statuses();
        // The whole status history is searched, so even a brief "Connected" before the refusal
        // fails the test.
        EXPECT_TRUE(std::find(s.begin(), s.end(), "Connected") == s.end());
        EXPECT_TRUE(std::find(s.begin(), s.end(), "Success") == s.end());
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), k.status);
        EXPECT_NE(r.log().find(k.logged), std::string::npos) << r.log();
        EXPECT_EQ(r.g->isConnected.load(), 0);
        EXPECT_TRUE(rtest::listDir(archive.path).empty()) << "no archive for a refused source";
    }
    EXPECT_FALSE(server->hasMount("/other.mp3"));
    EXPECT_TRUE(server->hasMount("/busy.mp3")) << "the source on the mount is left alone";
    // Sending again on the holder's old socket shows that the refused login did not cost it its
    // connection.
    stream(holder.g, &offset, 0.3);
    disconnectFromServer(holder.g);
    EXPECT_TRUE(server->waitForMount("/busy.mp3", 5, false));
}

// A mount point written without "/" or with characters that mean something
// in a request line reaches the mount of that very name, and so do its titles.
TEST_F(IcecastConnect, MountWithoutSlashOrWithReservedCharactersStreamsAndTakesTitles) {
    struct Case {
        const char *label;
        const char *setting;
        const char *mount;  // as Icecast lists it
        const char *title;
    };
    const Case cases[] = {
        {"no leading slash", "noslash.mp3", "/noslash.mp3", "Plain - Title"},
        {"space and ampersand", "/a b&c.mp3", "/a b&c.mp3", "Rock & Roll + more? #1 100%"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        rtest::TempDir archive;
        TestRecord r;
        // Both cases run in one fixture object; without this the second archive would be compared
        // with the bytes of both streams.
        sent.clear();
        size_t offset = 0;
        ASSERT_NO_FATAL_FAILURE(goLive(r, archive, k.setting, k.mount, &offset, 1.0));
        EXPECT_EQ(titleOnMount(r, &offset, k.mount, k.title), k.title);
        // For noslash.mp3 the log must say "ServerMountpoint noslash.mp3 has no leading /; using
        // /noslash.mp3".
        if (k.setting[0] != '/') {
            std::string line = std::string("ServerMountpoint ") + k.setting + " has no leading /; using " + k.mount;
            EXPECT_NE(r.log().find(line), std::string::npos) << r.log();
        }
        disconnectFromServer(r.g);
        EXPECT_TRUE(server->waitForMount(k.mount, 5, false));
        EXPECT_TRUE(onlyArchive(archive) == sent) << "the archive holds exactly the stream data";
    }
}

// No mount point is configured here, yet the stream has to show up as /shout.mp3.
TEST_F(IcecastConnect, ShoutcastLoginOnPortPlusOneIsAccepted) {
    rtest::TempDir archive;
    TestRecord r;
    configure(r, archive);
    r.g->shoutcastFlag = 1;

    ASSERT_EQ(connectToServer(r.g), 1) << server->errorLog();
    std::vector<std::string> s = r.statuses();
    EXPECT_NE(std::find(s.begin(), s.end(), "Password OK"), s.end());
    EXPECT_EQ(r.g->serverRepliedOK2, 1);
    size_t offset = 0;
    stream(r.g, &offset, 1.5);
    ASSERT_TRUE(server->waitForMount("/shout.mp3", 5)) << server->errorLog();
    EXPECT_NE(server->statusJson().find("/shout.mp3"), std::string::npos);
    stream(r.g, &offset, 0.5);
    disconnectFromServer(r.g);
    EXPECT_TRUE(server->waitForMount("/shout.mp3", 5, false));
    EXPECT_TRUE(onlyArchive(archive) == sent);
}

TEST_F(IcecastConnect, WrongShoutcastPasswordFails) {
    rtest::TempDir archive;
    TestRecord r;
    configure(r, archive);
    r.g->shoutcastFlag = 1;
    textCopy(r.g->serverPassword, "wrong");
    EXPECT_EQ(connectToServer(r.g), 0);
    std::vector<std::string> s = r.statuses();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), "Password Failed");
    EXPECT_FALSE(server->hasMount("/shout.mp3"));
}

}  // namespace
