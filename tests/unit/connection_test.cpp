// Source connection: the exact bytes of the three handshakes, the password
// check, the status sequences, the disconnect and the reconnect bookkeeping.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_internal.h"
#include "test_record.h"
#include "harness.h"
#include "ravlyn.h"

namespace {

using rtest::TestRecord;
using rtest::codecFlag;
using rtest::FakeServer;

const char kCredentials[] = "c291cmNlOnBhJnNz";  // Base64 of "source:pa&ss"
const char kAccepted[] = "HTTP/1.0 200 OK\r\n\r\n";   // Icecast 2.4's answer to a source it takes

// Settings shared by the handshake tests. Server type and codec are left out: a test sets one
// server flag itself and calls selectCodec. The ampersand in the password shows how it is carried:
// as it stands in the SOURCE and password lines, inside Base64 for Icecast2 and as %26 in the
// title request.
void configure(ravlynGlobals *g) {
    textCopy(g->serverPassword, "pa&ss");
    textCopy(g->serverMountpoint, "/live");
    textCopy(g->serverName, "Ravlyn Radio");
    textCopy(g->serverStreamURL, "http://radio.example/");
    textCopy(g->serverGenre, "Rock");
    textCopy(g->serverDescription, "Live from the studio");
    textCopy(g->oggQuality, "3");
    g->serverPublic = 1;
    // The three bitrates are equal, so the 128 expected in the headers holds whichever of them a
    // codec's path uses.
    g->currentBitrate = 128;
    g->currentBitrateMin = 128;
    g->currentBitrateMax = 128;
    g->currentSamplerate = 44100;
    g->currentChannels = 2;
    g->lameQuality = 2;
    g->lameCBRFlag = 1;
}

enum Codec { MP3, VORBIS_QUALITY, VORBIS_MANAGED };

void selectCodec(ravlynGlobals *g, Codec codec) {
    codecFlag(g, "MP3") = codec == MP3;
    codecFlag(g, "OggVorbis") = codec != MP3;
    g->oggBitrateManagementFlag = codec == VORBIS_MANAGED;
}

// Reads the handshake up to its blank line, optionally answers, then keeps
// reading until the client closes.
FakeServer::Script answerAfter(const std::string &marker, const std::string &reply) {
    // Both strings are captured by copy, because the script runs after this function has returned.
    return [marker, reply](FakeServer::Connection &c) {
        FakeServer::readUntil(c, marker, 5);
        if (!reply.empty()) FakeServer::sendText(c, reply);
        FakeServer::readUntilClosed(c, 15);
    };
}

// Every connection's bytes, once the client closed them all (the title push
// of a connect may have opened a second one).
std::vector<std::string> allReceived(FakeServer &server) {
    // With nothing accepted yet, waiting for 0 connections would be met at once, so the wait asks
    // for at least one.
    size_t n = server.accepted();
    EXPECT_TRUE(server.waitForConnections(n > 0 ? n : 1, 15));
    return server.received();
}

// Cuts the first connection's bytes behind the marker, which drops whatever the client sent after
// that point. Without the marker the whole text is returned, so a failed comparison shows what did
// arrive.
std::string receivedUpTo(FakeServer &server, const std::string &marker) {
    std::vector<std::string> all = allReceived(server);
    if (all.empty()) return "";
    size_t end = all[0].find(marker);
    return end == std::string::npos ? all[0] : all[0].substr(0, end + marker.size());
}

// The spelling is that of the library's own status; the tests compare it character for character.
std::vector<std::string> connectingStatus(int port) {
    return {"Connnecting to 127.0.0.1:" + std::to_string(port)};
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------
// Icecast2

struct Icecast2Case {
    const char *label;
    Codec codec;
    int serverPublic;
    const char *contentType;
    // Stands in both ice-bitrate and ice-audio-info; in quality mode it is the word Quality with
    // the oggQuality setting 3 and no number of kilobits.
    const char *bitrateText;
    int isPrivate;
};

const Icecast2Case kIcecast2Cases[] = {
    // OggQuality 3 at 44100 Hz stereo: the encoder's nominal 112 kbit/s, not
    // BitrateNominal (128) and not the words "Quality 3", which a stream
    // directory cannot read as a number.
    {"Vorbis quality mode, public", VORBIS_QUALITY, 1, "application/ogg", "112", 0},
    {"Vorbis managed bitrate, private", VORBIS_MANAGED, 0, "application/ogg", "128", 1},
    {"MP3", MP3, 1, "audio/mpeg", "128", 0},
};

TEST(Icecast2Handshake, SendsTheExactTextWithBareLineFeeds) {
    for (const Icecast2Case &k : kIcecast2Cases) {
        SCOPED_TRACE(k.label);
        FakeServer server;
        ASSERT_TRUE(server.start(answerAfter("\n\n", kAccepted)));
        TestRecord r;
        configure(r.g);
        selectCodec(r.g, k.codec);
        r.g->icecast2Flag = 1;
        r.g->serverPublic = k.serverPublic;
        r.g->encoderNumber = 3;
        r.setPort(server.port);

        ASSERT_EQ(connectToServer(r.g), 1);
        EXPECT_EQ(r.g->isConnected.load(), 1);
        EXPECT_EQ(r.statuses(), joined(connectingStatus(server.port), {"Socket connected", "Success", "Connected"}));
        // The client has to close first, since the bytes are compared only once the server has
        // seen its connections end.
        disconnectFromServer(r.g);

        std::string audioInfo = std::string("ice-samplerate=44100;ice-bitrate=") + k.bitrateText + ";ice-channels=2";
        // Order, line ends and the closing blank line are part of the comparison, so a header
        // added or moved in the handshake needs the same change here.
        std::string expected = std::string("SOURCE /live ICE/1.0\n") + "content-type: " + k.contentType + "\n" +
                               "Authorization: Basic " + kCredentials + "\n" + "ice-name: Ravlyn Radio\n" +
                               "ice-url: http://radio.example/\n" + "ice-genre: Rock\n" + "ice-bitrate: " +
                               k.bitrateText + "\n" + "ice-private: " + std::to_string(k.isPrivate) + "\n" +
                               "ice-public: " + std::to_string(k.serverPublic) + "\n" +
                               "ice-description: Live from the studio\n" + "ice-audio-info: " + audioInfo + "\n\n";
        EXPECT_EQ(receivedUpTo(server, "\n\n"), expected);
        EXPECT_NE(r.log().find("Connecting encoder 3"), std::string::npos);
    }
}

TEST(Icecast2Handshake, OverlongSettingsAreCutSoEveryLineStaysWhole) {
    FakeServer server;
    ASSERT_TRUE(server.start(answerAfter("\n\n", kAccepted)));
    TestRecord r;
    configure(r.g);
    selectCodec(r.g, MP3);
    r.g->icecast2Flag = 1;
    // Three fields of 1000 characters cannot fit a request that may hold 1023, so they must be
    // shortened without pushing out the lines after them.
    memset(r.g->serverName, 'n', 1000);
    memset(r.g->serverDescription, 'd', 1000);
    memset(r.g->serverStreamURL, 'u', 1000);
    textCopy(r.g->serverGenre, "Ro\rck");  // a CR would end the header line early
    r.setPort(server.port);

    ASSERT_EQ(connectToServer(r.g), 1);
    disconnectFromServer(r.g);
    std::string text = receivedUpTo(server, "\n\n");

    EXPECT_LE(text.size(), 1023u);
    EXPECT_EQ(text.find("\r"), std::string::npos);
    EXPECT_NE(text.find("\nice-genre: Ro ck\n"), std::string::npos);
    const char *keys[] = {"SOURCE /live ICE/1.0", "content-type: ", "Authorization: Basic ", "ice-name: n",
                          "ice-url: u",           "ice-genre: ",    "ice-bitrate: 128",      "ice-private: 0",
                          "ice-public: 1",        "ice-description: d",
                          "ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2"};
    // Walks the request line by line: at is the start of the current line, the key must stand
    // exactly there, and the search for the line feed moves it to the next. A missing, doubled or
    // swapped line therefore fails at its own key.
    size_t at = 0;
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        ASSERT_EQ(text.compare(at, strlen(key), key), 0);
        at = text.find('\n', at);
        ASSERT_NE(at, std::string::npos);
        at++;
    }
    // Behind the last header just the line feed of the closing blank line is left.
    EXPECT_EQ(text.substr(at), "\n");
    EXPECT_NE(r.log().find("ServerName too long"), std::string::npos);
    EXPECT_NE(r.log().find("ServerDescription too long"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Icecast2's answer to the source login

const char kIcecast401[] =
    "HTTP/1.0 401 Authentication Required\r\nServer: Icecast 2.4.4\r\nConnection: Close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nWWW-Authenticate: Basic realm=\"Icecast2 Server\"\r\n\r\n"
    "You need to authenticate\r\n";
// The plain-text body gives a better reason than the status line, so Mountpoint in use is expected
// in the status and not Forbidden.
const char kIcecast403[] =
    "HTTP/1.0 403 Forbidden\r\nServer: Icecast 2.4.4\r\nConnection: Close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nMountpoint in use";
// An HTML body is not quoted in the status; the reason is then taken from the status line, here
// Bad Request.
const char kIcecast400[] =
    "HTTP/1.0 400 Bad Request\r\nServer: Icecast 2.4.4\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><head><title>Error 400</title></head><body><b>400 - Bad request</b></body></html>\r\n";

// The wait for the answer, shortened so a silent server costs the tests
// a fraction of a second; restored when the case ends.
struct ShortAnswerWait {
    explicit ShortAnswerWait(long milliseconds) { setServerAnswerWaitForTests(milliseconds); }
    // Zero brings back the built-in wait, also when a failed ASSERT leaves the test early.
    ~ShortAnswerWait() { setServerAnswerWaitForTests(0); }
};

// Answers the handshake with `reply` (sent in two parts split at `split`
// when it is inside), then closes at once or holds the connection.
FakeServer::Script answerIcecast2(const std::string &reply, bool closeAfter, size_t split = std::string::npos) {
    return [reply, closeAfter, split](FakeServer::Connection &c) {
        if (FakeServer::readUntil(c, "\n\n", 5).empty()) return;
        // The default split is npos, larger than the length of a reply, so the reply goes out
        // whole. Split 7 sends HTTP/1. first and the rest with the status code afterwards, so the
        // client must keep reading until the line is complete.
        if (split < reply.size()) {
            FakeServer::sendText(c, reply.substr(0, split));
            // Long enough for the first part to arrive alone, and still inside the 0.3 seconds the
            // client waits in that case.
            rtest::sleepSeconds(0.2);
            FakeServer::sendText(c, reply.substr(split));
        } else if (!reply.empty()) {
            FakeServer::sendText(c, reply);
        }
        // Returning from the script ends the connection, which is what the cases with closeAfter
        // need.
        if (!closeAfter) FakeServer::readUntilClosed(c, 15);
    };
}

struct AnswerCase {
    const char *label;
    std::string reply;
    bool closeAfter;
    size_t split;
    int result;
    const char *status;  // the last status; "@PORT" stands for the port
    const char *logged;  // in the log at LOG_ERROR; null: nothing asked
    int event;           // the last connection event, and its verdict
    int verdict;
};

const AnswerCase kAnswerCases[] = {
    {"200 at once", kAccepted, false, std::string::npos, 1, "Connected", nullptr,
     RAVLYN_EVENT_CONNECTED, RAVLYN_REFUSED_NONE},
    {"200 in two parts", kAccepted, false, 7, 1, "Connected", nullptr, RAVLYN_EVENT_CONNECTED, RAVLYN_REFUSED_NONE},
    {"HTTP/1.1 204", "HTTP/1.1 204 No Content\r\n\r\n", false, std::string::npos, 1, "Connected", nullptr,
     RAVLYN_EVENT_CONNECTED, RAVLYN_REFUSED_NONE},
    {"wrong password", kIcecast401, true, std::string::npos, 0, "Password Failed",
     "Password Failed: the server answered 401 You need to authenticate; check ServerPassword",
     RAVLYN_EVENT_REFUSED, RAVLYN_REFUSED_PASSWORD},
    {"mount in use", kIcecast403, true, std::string::npos, 0, "Server refused the source: 403 Mountpoint in use",
     "Server refused the source: 403 Mountpoint in use (ServerMountpoint /live)",
     RAVLYN_EVENT_REFUSED, RAVLYN_REFUSED_MOUNT_IN_USE},
    {"HTML body", kIcecast400, true, std::string::npos, 0, "Server refused the source: 400 Bad Request",
     "Server refused the source: 400 Bad Request (ServerMountpoint /live)", RAVLYN_EVENT_REFUSED, RAVLYN_REFUSED_OTHER},
    {"no reason", "HTTP/1.0 404\r\n\r\n", true, std::string::npos, 0, "Server refused the source: 404", nullptr,
     RAVLYN_EVENT_REFUSED, RAVLYN_REFUSED_OTHER},
    {"not HTTP", std::string("\x00\xff\x13garbage \x1b[2J\r\n\x7f", 19), true, std::string::npos, 0,
     "Server refused the source: ???garbage ?[2J", nullptr, RAVLYN_EVENT_REFUSED, RAVLYN_REFUSED_OTHER},
    {"closed without a word", "", true, std::string::npos, 0,
     "Server closed the connection without answering the source login: check ServerType (Icecast2) and Port "
     "(@PORT)",
     "Server closed the connection without answering the source login", RAVLYN_EVENT_REFUSED, RAVLYN_REFUSED_CLOSED},
    {"silent", "", false, std::string::npos, 0,
     "No answer to the source login within 0.3 s: check ServerType (Icecast2) and Port (@PORT)",
     "No answer to the source login within 0.3 s", RAVLYN_EVENT_REFUSED, RAVLYN_REFUSED_NO_ANSWER},
};

// The port is known only after the server has started, so the tables carry the five characters
// @PORT and the number is put in here.
std::string withPort(std::string text, int port) {
    size_t at = text.find("@PORT");
    if (at != std::string::npos) text.replace(at, 5, std::to_string(port));
    return text;
}

TEST(Icecast2Answer, DecidesTheConnectBeforeSuccessAndBeforeAnyArchive) {
    ShortAnswerWait wait(300);
    for (const AnswerCase &k : kAnswerCases) {
        SCOPED_TRACE(k.label);
        FakeServer server;
        ASSERT_TRUE(server.start(answerIcecast2(k.reply, k.closeAfter, k.split)));
        rtest::TempDir archive;
        TestRecord r;
        configure(r.g);
        selectCodec(r.g, MP3);
        r.g->icecast2Flag = 1;
        r.g->saveDirectoryFlag = 1;
        setSaveDirectory(r.g, archive.path.c_str());
        r.g->reconnectPending = 1;
        r.setPort(server.port);

        EXPECT_EQ(connectToServer(r.g), k.result);
        std::vector<std::string> s = r.statuses();
        std::vector<rtest::RecordedEvent> events = r.events();
        EXPECT_EQ(r.eventKinds(), (std::vector<int>{RAVLYN_EVENT_CONNECTING, RAVLYN_EVENT_SOCKET_CONNECTED, k.event}));
        ASSERT_FALSE(events.empty() || s.empty());
        EXPECT_EQ(events.back().verdict, k.verdict);
        EXPECT_EQ(events.back().text, s.back()) << "the event comes with the status text said for it";
        if (k.result) {
            EXPECT_EQ(s, joined(connectingStatus(server.port), {"Socket connected", "Success", "Connected"}));
            EXPECT_EQ(rtest::listDir(archive.path).size(), 1u) << "the accepted source gets its archive";
        } else {
            EXPECT_EQ(s, joined(connectingStatus(server.port), {"Socket connected", withPort(k.status, server.port)}));
            EXPECT_EQ(r.g->isConnected.load(), 0);
            EXPECT_EQ(r.g->serverSocketFd, -1);
            EXPECT_EQ(r.g->reconnectPending.load(), 1) << "the reconnect countdown applies";
            EXPECT_TRUE(rtest::listDir(archive.path).empty()) << "no archive for a refused source";
            if (k.logged) {
                EXPECT_NE(r.log().find(k.logged), std::string::npos) << r.log();
            }
            EXPECT_NE(r.log().find("Error(libravlyn"), std::string::npos) << r.log();
        }
        disconnectFromServer(r.g);
        EXPECT_TRUE(server.waitForConnections(1, 5));
    }
}

// Icecast 2.4 answers at once, so a taken source is never held up by the
// wait; a silent server costs the wait and no more (5 s unless set).
TEST(Icecast2Answer, TheWaitIsBoundedAndAnAcceptedSourceDoesNotWaitIt) {
    struct Case {
        const char *reply;
        long waitMilliseconds;
        double atLeast, atMost;
        const char *status;  // the last status, "@PORT" for the port
    };
    const Case cases[] = {
        {kAccepted, 1000, 0.0, 1.0, "Connected"},
        {"", 1000, 0.9, 3.0, "No answer to the source login within 1 s: check ServerType (Icecast2) and Port (@PORT)"},
        {"", 2000, 1.9, 4.0, "No answer to the source login within 2 s: check ServerType (Icecast2) and Port (@PORT)"},
    };
    EXPECT_EQ(setServerAnswerWaitForTests(0), 5000) << "the program's wait";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.status);
        ShortAnswerWait wait(k.waitMilliseconds);
        FakeServer server;
        ASSERT_TRUE(server.start(answerIcecast2(k.reply, false)));
        TestRecord r;
        configure(r.g);
        selectCodec(r.g, MP3);
        r.g->icecast2Flag = 1;
        r.setPort(server.port);
        double start = rtest::monotonicSeconds();
        connectToServer(r.g);
        double took = rtest::monotonicSeconds() - start;
        EXPECT_GE(took, k.atLeast);
        EXPECT_LE(took, k.atMost);
        std::vector<std::string> s = r.statuses();
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), withPort(k.status, server.port));
        disconnectFromServer(r.g);
    }
}

// ---------------------------------------------------------------------------
// The mount point in request lines

struct MountCase {
    const char *label;
    const char *mount;
    const char *path;  // as it goes into the request line and the mount= value
};

// Letters, digits and - _ . ~ stay, as does the slash that separates path parts; the other bytes
// here become % and two hex digits. The accented e is two bytes in UTF-8, C3 A9, and so gives
// %C3%A9.
const MountCase kMountCases[] = {
    {"plain", "/live", "/live"},
    {"no leading slash", "live.mp3", "/live.mp3"},
    {"space and ampersand", "/my live&more.mp3", "/my%20live%26more.mp3"},
    {"query and fragment marks", "/a?b#c+d%e", "/a%3Fb%23c%2Bd%25e"},
    {"non-ASCII", "/caf\xC3\xA9.ogg", "/caf%C3%A9.ogg"},
    {"unreserved kept", "/A-z_0.9~/x", "/A-z_0.9~/x"},
};

TEST(Mountpoint, GetsItsSlashAndIsPercentEncodedInTheSourceLine) {
    for (const MountCase &k : kMountCases) {
        SCOPED_TRACE(k.label);
        // Each mount is tried as Icecast 1.x and as Icecast2, whose handshakes differ in line
        // ends, so the marker to wait for and the answer differ too.
        for (int icecast2 = 0; icecast2 <= 1; icecast2++) {
            FakeServer server;
            ASSERT_TRUE(server.start(answerAfter(icecast2 ? "\n\n" : "\r\n\r\n", icecast2 ? kAccepted : "OK\r\n")));
            TestRecord r;
            configure(r.g);
            selectCodec(r.g, VORBIS_QUALITY);  // no title request on the connect
            r.g->icecast2Flag = icecast2;
            r.g->icecastFlag = !icecast2;
            textCopy(r.g->serverMountpoint, k.mount);
            r.setPort(server.port);
            ASSERT_EQ(connectToServer(r.g), 1);
            disconnectFromServer(r.g);
            // The 1.x line carries the password as it stands; of the two just the mount is
            // encoded.
            std::string first = icecast2 ? std::string("SOURCE ") + k.path + " ICE/1.0\n"
                                         : std::string("SOURCE pa&ss ") + k.path + "\r\n";
            std::string text = receivedUpTo(server, "\n");
            EXPECT_EQ(text, first);
            std::string line = std::string("ServerMountpoint ") + k.mount + " has no leading /; using " + k.path;
            // Comparing the two truths covers both directions: the notice must be there for
            // live.mp3 and must be missing for mounts that have their slash.
            EXPECT_EQ(r.log().find(line) != std::string::npos, k.mount[0] != '/') << r.log();
            EXPECT_STREQ(r.g->serverMountpoint, k.mount) << "the setting itself stays as written";
        }
    }
}

// ---------------------------------------------------------------------------
// Icecast 1.x

TEST(IcecastHandshake, NamesTheStreamWithTheDescriptionAndReadsNoReplyForMp3) {
    // The server stays silent, so the connect sits out this wait before it takes the MP3 source as
    // accepted.
    ShortAnswerWait wait(300);
    FakeServer server;
    ASSERT_TRUE(server.start(answerAfter("\r\n\r\n", "")));  // never answers
    TestRecord r;
    configure(r.g);
    selectCodec(r.g, MP3);
    r.g->icecastFlag = 1;
    r.setPort(server.port);

    ASSERT_EQ(connectToServer(r.g), 1);
    EXPECT_EQ(r.statuses(), joined(connectingStatus(server.port), {"Socket connected", "Success", "Connected"}));
    disconnectFromServer(r.g);
    // The title push's connection may still wait in the listen queue.
    EXPECT_TRUE(server.waitForConnections(2, 15));
    // allReceived waits for as many connections as were accepted so far, so the second one has to
    // be in before it is called.
    std::vector<std::string> all = allReceived(server);
    ASSERT_EQ(all.size(), 2u);
    // The connect ends with the title push to the same port.
    EXPECT_EQ(all[1], "GET /admin.cgi?pass=pa%26ss&mode=updinfo&mount=/live&song= HTTP/1.0\r\n"
                      "User-Agent: (Mozilla Compatible)\r\n\r\n");
    // x-audiocast-name holds serverDescription, so Live from the studio appears twice and Ravlyn
    // Radio not at all.
    EXPECT_EQ(receivedUpTo(server, "\r\n\r\n"),
              "SOURCE pa&ss /live\r\ncontent-type: audio/mpeg\r\nx-audiocast-name: Live from the studio\r\n"
              "x-audiocast-url: http://radio.example/\r\nx-audiocast-genre: Rock\r\nx-audiocast-bitrate: 128\r\n"
              "x-audiocast-public: 1\r\nx-audiocast-description: Live from the studio\r\n\r\n");
}

TEST(IcecastHandshake, OggVorbisCarriesTheBitrateDigitsAndChecksTheReply) {
    struct Case {
        const char *reply;
        int result;
        const char *status;
    };
    const Case cases[] = {{"OK\r\n", 1, "Password OK"}, {"ERROR - Bad Password\r\n", 0, "Password Failed"}};
    ShortAnswerWait wait(1000);  // a reply that is not "OK" is heard out to the end of the wait
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reply);
        FakeServer server;
        ASSERT_TRUE(server.start(answerAfter("\r\n\r\n", k.reply)));
        TestRecord r;
        configure(r.g);
        selectCodec(r.g, VORBIS_QUALITY);
        r.g->icecastFlag = 1;
        r.setPort(server.port);

        EXPECT_EQ(connectToServer(r.g), k.result);
        std::vector<std::string> s = r.statuses();
        ASSERT_GE(s.size(), 3u);
        EXPECT_EQ(s[2], k.status);
        disconnectFromServer(r.g);
        std::string text = receivedUpTo(server, "\r\n\r\n");
        EXPECT_NE(text.find("\r\nx-audiocast-bitrate: 128\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\ncontent-type: application/ogg\r\n"), std::string::npos) << text;
    }
}

// An Icecast 1.x server that answers within the wait is heard out like
// Icecast2; one that stays silent is taken as today: MP3 goes on, Ogg Vorbis
// counts as a refused password.
TEST(IcecastHandshake, AnAnswerWithinTheWaitDecidesTheConnect) {
    struct Case {
        const char *label;
        Codec codec;
        std::string reply;
        bool closeAfter;
        int result;
        std::vector<std::string> statuses;  // after "Socket connected"
    };
    // Silence is the one case where the codec decides: MP3 connects without a password status, Ogg
    // Vorbis fails. An answer within the wait is judged alike for both, and a positive one adds
    // Password OK, which the Icecast2 login does not report.
    const Case cases[] = {
        {"MP3, silent", MP3, "", false, 1, {"Success", "Connected"}},
        {"MP3, OK", MP3, "OK\r\n", false, 1, {"Password OK", "Success", "Connected"}},
        {"MP3, 401", MP3, kIcecast401, true, 0, {"Password Failed"}},
        {"MP3, 403", MP3, kIcecast403, true, 0, {"Server refused the source: 403 Mountpoint in use"}},
        {"MP3, refused password", MP3, "ERROR - Bad Password\r\n", true, 0, {"Password Failed"}},
        {"MP3, closed", MP3, "", true, 0,
         {"Server closed the connection without answering the source login: check ServerType (Icecast) and Port "
          "(@PORT)"}},
        {"Vorbis, silent", VORBIS_QUALITY, "", false, 0, {"Password Failed"}},
        {"Vorbis, HTTP 200", VORBIS_QUALITY, kAccepted, false, 1, {"Password OK", "Success", "Connected"}},
        {"Vorbis, 403", VORBIS_QUALITY, kIcecast403, true, 0, {"Server refused the source: 403 Mountpoint in use"}},
    };
    ShortAnswerWait wait(300);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        FakeServer server;
        std::string reply = k.reply;
        bool closeAfter = k.closeAfter;
        ASSERT_TRUE(server.start([reply, closeAfter](FakeServer::Connection &c) {
            if (FakeServer::readUntil(c, "\r\n\r\n", 5).empty()) return;
            if (!reply.empty()) FakeServer::sendText(c, reply);
            if (!closeAfter) FakeServer::readUntilClosed(c, 15);
        }));
        rtest::TempDir archive;
        TestRecord r;
        configure(r.g);
        selectCodec(r.g, k.codec);
        r.g->icecastFlag = 1;
        r.g->saveDirectoryFlag = 1;
        setSaveDirectory(r.g, archive.path.c_str());
        r.setPort(server.port);

        EXPECT_EQ(connectToServer(r.g), k.result);
        std::vector<std::string> expected = {"Socket connected"};
        for (const std::string &status : k.statuses) expected.push_back(withPort(status, server.port));
        EXPECT_EQ(r.statuses(), joined(connectingStatus(server.port), expected));
        EXPECT_EQ(rtest::listDir(archive.path).size(), k.result ? 1u : 0u);
        disconnectFromServer(r.g);
    }
}

// ---------------------------------------------------------------------------
// Shoutcast family

TEST(ShoutcastHandshake, PasswordLineFirstThenIcyLinesOnPortPlusOne) {
    // Written by the server's script and compared after receivedUpTo has waited for the connection
    // to end. It is declared before the server so that it outlives the script using it by
    // reference.
    std::string beforeReply;
    FakeServer server;
    ASSERT_TRUE(server.start([&beforeReply](FakeServer::Connection &c) {
        // What has arrived before the server says anything: the password line alone, since the
        // client must hold its icy lines back until the reply.
        beforeReply = FakeServer::readUntil(c, "\r\n", 5);
        FakeServer::sendText(c, "OK2\r\nicy-caps:11\r\n\r\n");
        FakeServer::readUntilClosed(c, 15);
    }));
    TestRecord r;
    configure(r.g);
    selectCodec(r.g, VORBIS_QUALITY);  // the title goes in the stream: no request to the base port
    r.g->shoutcastFlag = 1;
    textCopy(r.g->serverIRC, "#ravlyn");
    // The source goes to the configured port plus one, so the setting is one below the port the
    // server listens on.
    r.setPort(server.port - 1);

    ASSERT_EQ(connectToServer(r.g), 1);
    EXPECT_EQ(r.g->serverRepliedOK2, 1);
    EXPECT_EQ(r.statuses(),
              joined(connectingStatus(server.port - 1), {"Socket connected", "Password OK", "Success", "Connected"}));
    // The contact field that was set is kept, and the two left alone are filled with N/A in the
    // record itself, not just in the text sent.
    EXPECT_STREQ(r.g->serverIRC, "#ravlyn");
    EXPECT_STREQ(r.g->serverICQ, "N/A");
    EXPECT_STREQ(r.g->serverAIM, "N/A");
    disconnectFromServer(r.g);

    std::string text = receivedUpTo(server, "\r\n\r\n");
    EXPECT_EQ(beforeReply, "pa&ss\r\n");
    EXPECT_EQ(text,
              "pa&ss\r\ncontent-type:application/ogg\r\nicy-name:Ravlyn Radio\r\nicy-genre:Rock\r\n"
              "icy-url:http://radio.example/\r\nicy-pub:1\r\nicy-irc:#ravlyn\r\nicy-icq:N/A\r\nicy-aim:N/A\r\n"
              "icy-br:128\r\n\r\n");
}

TEST(ShoutcastHandshake, PasswordReplyDecidesTheConnect) {
    struct Case {
        const char *label;
        const char *reply;  // null: the server never answers
        int result;
        int ok2;
    };
    const Case cases[] = {
        {"OK2", "OK2\r\nicy-caps:11\r\n\r\n", 1, 1},
        {"plain OK", "OK\r\n", 1, 0},
        {"wrong password", "invalid password\r\n", 0, 0},
        {"single byte", "O", 0, 0},
        {"no reply (receive time-out)", nullptr, 0, 0},
    };
    // The unanswered case fails through the receive time-out, shortened here.
    rtest::ShortSocketTimeouts timeouts(1000);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        FakeServer server;
        std::string reply = k.reply ? k.reply : "";
        ASSERT_TRUE(server.start([reply](FakeServer::Connection &c) {
            FakeServer::readUntil(c, "\r\n", 5);
            if (!reply.empty()) FakeServer::sendText(c, reply);
            FakeServer::readUntilClosed(c, 20);
        }));
        TestRecord r;
        configure(r.g);
        selectCodec(r.g, VORBIS_QUALITY);
        r.g->shoutcastFlag = 1;
        r.g->serverRepliedOK2 = 1;  // cleared at the start of every connect
        r.g->reconnectPending = 1;
        r.setPort(server.port - 1);

        EXPECT_EQ(connectToServer(r.g), k.result);
        EXPECT_EQ(r.g->serverRepliedOK2, k.ok2);
        std::vector<std::string> s = r.statuses();
        if (k.result) {
            EXPECT_EQ(s, joined(connectingStatus(server.port - 1), {"Socket connected", "Password OK", "Success",
                                                                    "Connected"}));
            EXPECT_EQ(r.eventKinds(), (std::vector<int>{RAVLYN_EVENT_CONNECTING, RAVLYN_EVENT_SOCKET_CONNECTED,
                                                        RAVLYN_EVENT_PASSWORD_OK, RAVLYN_EVENT_CONNECTED}));
            EXPECT_EQ(r.g->reconnectPending.load(), 0);
        } else {
            EXPECT_EQ(s, joined(connectingStatus(server.port - 1), {"Socket connected", "Password Failed"}));
            EXPECT_EQ(r.events().back(), (rtest::RecordedEvent{RAVLYN_EVENT_REFUSED, RAVLYN_REFUSED_PASSWORD,
                                                               "Password Failed"}));
            EXPECT_EQ(r.g->serverSocketFd, -1);
            EXPECT_EQ(r.g->isConnected.load(), 0);
            EXPECT_EQ(r.g->reconnectPending.load(), 1);  // a pending reconnect stays pending
            EXPECT_TRUE(server.waitForConnections(1, 5)) << "the socket is closed after a failed password";
        }
    }
}

// ---------------------------------------------------------------------------
// Failures and the teardown

// No server on the port, and a server whose TLS session cannot start (the
// authority file cannot be read).
TEST(Connect, RefusedConnectionReportsUnableToConnect) {
    struct Case {
        const char *label;
        bool listening;
        const char *status;  // the last status begins with it
        int event;
    };
    const Case cases[] = {
        {"nothing listens", false, "Unable to connect to socket", RAVLYN_EVENT_UNABLE_TO_CONNECT},
        {"TLS cannot start", true, "TLS check failed: ", RAVLYN_EVENT_TLS_FAILED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        FakeServer server;
        int port = rtest::freeTcpPort();
        if (k.listening) {
            ASSERT_TRUE(server.start(answerAfter("\n\n", "")));
            port = server.port;
        }
        ASSERT_GT(port, 0);
        TestRecord r;
        configure(r.g);
        selectCodec(r.g, MP3);
        r.g->icecast2Flag = 1;
        r.setPort(port);
        if (k.listening) {
            r.g->serverTLS = 1;
            r.g->serverTLSVerify = 1;
            textCopy(r.g->serverTLSCAFile, r.dir.file("missing-ca.pem").c_str());
        }

        EXPECT_EQ(connectToServer(r.g), 0);
        std::vector<std::string> s = r.statuses();
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0], connectingStatus(port)[0]);
        EXPECT_EQ(s[1].rfind(k.status, 0), 0u) << s[1];
        if (!k.listening) {
            EXPECT_EQ(s, joined(connectingStatus(port), {"Unable to connect to socket"}));
        }
        EXPECT_EQ(r.eventKinds(), (std::vector<int>{RAVLYN_EVENT_CONNECTING, k.event}));
        EXPECT_EQ(r.events().back().text, s[1]);
        EXPECT_LT(r.g->serverSocketFd, 1);
        EXPECT_EQ(r.g->isConnected.load(), 0);
    }
}

TEST(Connect, FailedEncoderStartDisconnectsThenReports) {
    FakeServer server;
    ASSERT_TRUE(server.start(answerAfter("\n\n", kAccepted)));
    TestRecord r;
    configure(r.g);
    codecFlag(r.g, "AAC Plus") = 1;  // no HE-AAC encoder in this build
    r.g->icecast2Flag = 1;
    r.g->reconnectPending = 1;
    r.setPort(server.port);

    EXPECT_EQ(connectToServer(r.g), 0);
    std::vector<std::string> s = r.statuses();
    ASSERT_GE(s.size(), 5u);
    EXPECT_EQ(s[0], connectingStatus(server.port)[0]);
    EXPECT_EQ(s[1], "Socket connected");
    EXPECT_EQ(std::vector<std::string>(s.end() - 3, s.end()),
              (std::vector<std::string>{"Disconnecting", "Disconnected", "Encoder init failed"}));
    std::vector<int> kinds = r.eventKinds();
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(std::vector<int>(kinds.end() - 3, kinds.end()),
              (std::vector<int>{RAVLYN_EVENT_DISCONNECTING, RAVLYN_EVENT_DISCONNECTED, RAVLYN_EVENT_ENCODER_FAILED}));
    EXPECT_EQ(r.g->reconnectPending.load(), 0);  // no automatic retry after an encoder failure
    EXPECT_EQ(r.g->isConnected.load(), 0);
    EXPECT_TRUE(server.waitForConnections(1, 5));
    EXPECT_NE(receivedUpTo(server, "\n\n").find("content-type: audio/aacp\n"), std::string::npos);
}

TEST(TriggerDisconnect, SchedulesAReconnectUnlessAStopWasAsked) {
    struct Case {
        int forceStop;
        int result;
        int pending;
    };
    const Case cases[] = {{0, 1, 1}, {1, 0, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.forceStop ? "forceStop set" : "forceStop clear");
        FakeServer server;
        ASSERT_TRUE(server.start(answerAfter("\n\n", kAccepted)));
        TestRecord r;
        configure(r.g);
        selectCodec(r.g, MP3);
        r.g->icecast2Flag = 1;
        r.setPort(server.port);
        ASSERT_EQ(connectToServer(r.g), 1);
        r.clearStatuses();
        r.g->forceStop = k.forceStop;

        time_t before = time(nullptr);
        EXPECT_EQ(triggerDisconnect(r.g), k.result);
        EXPECT_EQ(r.g->forceStop.load(), 0);
        EXPECT_EQ(r.g->reconnectPending.load(), k.pending);
        EXPECT_EQ(r.g->isConnected.load(), 0);
        EXPECT_EQ(r.g->lameHandle, nullptr);
        std::vector<std::string> expected = {"Disconnecting", "Disconnected"};
        std::vector<int> expectedEvents = {RAVLYN_EVENT_DISCONNECTING, RAVLYN_EVENT_DISCONNECTED};
        if (k.pending) {
            expected.push_back("Disconnected from server");
            expectedEvents.push_back(RAVLYN_EVENT_CONNECTION_LOST);
            EXPECT_GE(r.g->disconnectTime.load(), (int32_t)before);
            EXPECT_LE(r.g->disconnectTime.load(), (int32_t)time(nullptr));
        } else {
            EXPECT_EQ(r.g->disconnectTime.load(), 0);
        }
        EXPECT_EQ(r.statuses(), expected);
        EXPECT_EQ(r.eventKinds(), expectedEvents);
        EXPECT_TRUE(server.waitForConnections(1, 5)) << "the source connection is closed";
    }
}

// A connection given up is reset, so the server lets the dead source (and
// its mount) go at once even when unsent data would hold a close back; an
// ordinary disconnect closes it.
TEST(TriggerDisconnect, ResetsTheConnectionItGivesUp) {
    for (int given_up = 0; given_up <= 1; given_up++) {
        SCOPED_TRACE(given_up ? "triggerDisconnect" : "disconnectFromServer");
        // 1 is neither of the expected ends, so a script that gives up early fails the check. Both
        // values are declared before the server, whose script writes them by reference.
        std::atomic<int> lastRead{1}, lastError{0};
        FakeServer server;
        ASSERT_TRUE(server.start([&](FakeServer::Connection &c) {
            if (FakeServer::readUntil(c, "\n\n", 5).empty()) return;
            FakeServer::sendText(c, kAccepted);
            char byte;
            ssize_t got;
            do {
                // poll limits the wait for the client's end to 5 seconds at a time, so a
                // connection that is held open cannot hang the script.
                struct pollfd p = {c.fd, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0) return;
                got = recv(c.fd, &byte, 1, 0);
            } while (got > 0);  // the title request's bytes, if any
            // An orderly close makes recv return 0; a reset makes it return -1 with ECONNRESET.
            // errno is saved before another call can change it.
            lastError = got < 0 ? errno : 0;
            lastRead = (int)got;
        }));
        TestRecord r;
        configure(r.g);
        selectCodec(r.g, VORBIS_QUALITY);
        r.g->icecast2Flag = 1;
        r.setPort(server.port);
        ASSERT_EQ(connectToServer(r.g), 1);
        if (given_up)
            triggerDisconnect(r.g);
        else
            disconnectFromServer(r.g);
        ASSERT_TRUE(server.waitForConnections(1, 10));
        EXPECT_EQ(lastRead.load(), given_up ? -1 : 0);
        EXPECT_EQ(lastError.load(), given_up ? ECONNRESET : 0);
    }
}

// The reconnect thread reads the pending flag, then the drop time: once the
// flag shows, the time must already be the new one, or the delay is skipped.
TEST(TriggerDisconnect, DropTimeIsSetBeforeTheReconnectIsPending) {
    TestRecord r;
    // Without status calls and logging the rounds below are short, which gives the observer more
    // chances to catch the wrong order.
    r.g->serverStatusCallback = nullptr;
    r.g->logLevel = 0;
    std::atomic<bool> running{false}, done{false};
    std::atomic<unsigned> resetCount{0};  // odd while the fields are being reset
    std::atomic<long> stale{0};
    std::thread observer([&] {
        running = true;
        while (!done) {
            // The counter brackets the two reads. If it changed between them or was odd, the reset
            // in the other thread may have mixed the values, and the sample is thrown away; with 4
            // before and 4 after, the pair belongs to one round.
            unsigned before = resetCount.load();
            // Flag first, then time, as the reconnect thread reads them; the other way round the
            // test would report an old time that is no error.
            int pending = r.g->reconnectPending.load();
            int32_t dropTime = r.g->disconnectTime.load();
            bool steady = before == resetCount.load() && (before & 1) == 0;
            // In a steady round the time is 0 until triggerDisconnect sets it, so a raised flag
            // with time 0 means the flag came first.
            if (steady && pending && dropTime == 0) stale++;
        }
    });
    while (!running) std::this_thread::yield();
    double end = rtest::monotonicSeconds() + 1.0;
    for (int i = 0; i < 2000000 && rtest::monotonicSeconds() < end && stale == 0; i++) {
        resetCount++;
        r.g->reconnectPending = 0;
        r.g->disconnectTime = 0;
        resetCount++;
        triggerDisconnect(r.g);
    }
    done = true;
    observer.join();
    EXPECT_EQ(stale.load(), 0) << "the pending flag showed with the previous drop time";
}

TEST(Disconnect, FreshRecordNeverClosesDescriptorZero) {
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The pipe's read end takes the place of descriptor 0, so a wrong close would hit it and not
    // the real standard input.
    ASSERT_EQ(dup2(pipeFds[0], 0), 0);
    {
        TestRecord r;  // descriptor fields hold 0
        // With no connection made, 0 in a descriptor field means none and must not be passed to
        // close, which would take descriptor 0 away from the process.
        EXPECT_EQ(triggerDisconnect(r.g), 1);
        EXPECT_EQ(disconnectFromServer(r.g), 1);
        // F_GETFD fails with -1 on a closed descriptor, so another result proves that 0 is still
        // open.
        EXPECT_NE(fcntl(0, F_GETFD), -1);
    }
    // dup2 closes the pipe end at 0 while it puts the saved input back; the copies left are closed
    // by hand.
    dup2(saved, 0);
    close(saved);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// The wait for an encode call under way ends when the call does, not after
// a fixed second.
TEST(Disconnect, GoesOnOnceTheEncodeCallUnderWayEnds) {
    TestRecord r;
    r.g->encodingInProgress = 1;
    std::atomic<int> ended{0};
    std::thread feed([&] {
        rtest::sleepSeconds(0.2);
        ended = 1;
        do_encoding(r.g, nullptr, 0, 2);  // not connected: marks the call's end only
    });
    double start = rtest::monotonicSeconds();
    disconnectFromServer(r.g);
    double waited = rtest::monotonicSeconds() - start;
    EXPECT_EQ(ended.load(), 1) << "the disconnect waited for the call";
    EXPECT_LT(waited, 0.9) << "and no longer";
    feed.join();
}

TEST(Disconnect, WaitsForAnEncodeCallUnderWay) {
    TestRecord r;
    // Nothing lowers this flag during the call, so the disconnect waits until its own limit runs
    // out and then goes on; the 0.9 leaves some slack.
    r.g->encodingInProgress = 1;
    double start = rtest::monotonicSeconds();
    disconnectFromServer(r.g);
    EXPECT_GE(rtest::monotonicSeconds() - start, 0.9);
    r.g->encodingInProgress = 0;
}

// What the feed thread's look at the source socket makes of its peer.
TEST(SourceClosed, TellsAHangUpFromAQuietOrTalkingServer) {
    struct Case {
        const char *label;
        const char *sent;  // by the peer before it does the rest ("" none)
        int peerShut;      // -1: stays open; else shutdown(how), then close when SHUT_RDWR
        int connected;
        int closed;
    };
    const Case cases[] = {
        {"open and silent", "", -1, 1, 0},
        {"open, bytes waiting (a TLS ticket)", "ticket", -1, 1, 0},
        {"closed", "", SHUT_RDWR, 1, 1},
        {"closed with bytes unread", "bye", SHUT_RDWR, 1, 1},
        {"stopped sending", "", SHUT_WR, 1, 1},
        {"closed, but no connection is up", "", SHUT_RDWR, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        TestRecord r;
        r.g->serverSocketFd = pair[0];
        r.g->isConnected = k.connected;
        if (k.sent[0]) {
            ASSERT_EQ(send(pair[1], k.sent, strlen(k.sent), 0), (ssize_t)strlen(k.sent));
        }
        if (k.peerShut >= 0) shutdown(pair[1], k.peerShut);
        if (k.peerShut == SHUT_RDWR) {
            close(pair[1]);
            pair[1] = -1;
        }
        EXPECT_EQ(ravlynSourceClosed(r.g), k.closed);
        r.g->isConnected = 0;
        if (pair[1] >= 0) close(pair[1]);
    }
}

// A server that hangs up is given up at the next block, whether or not the
// codec has anything to send then (the old code noticed only a failed send,
// which for Vorbis waits for a page and for a socket whose first send after
// the hang-up still succeeds comes a send later).
TEST(SourceClosed, TheNextBlockAfterAHangUpSchedulesTheReconnect) {
    for (Codec codec : {MP3, VORBIS_QUALITY}) {
        SCOPED_TRACE(codec == MP3 ? "MP3" : "Vorbis");
        FakeServer server;
        ASSERT_TRUE(server.start([](FakeServer::Connection &c) {
            if (FakeServer::readUntil(c, "\n\n", 5).empty()) return;
            FakeServer::sendText(c, kAccepted);
        }));
        TestRecord r;
        configure(r.g);
        selectCodec(r.g, codec);
        r.g->icecast2Flag = 1;
        r.setPort(server.port);
        ASSERT_EQ(connectToServer(r.g), 1);
        ASSERT_TRUE(server.waitForConnections(1, 5));
        for (int i = 0; i < 500 && !ravlynSourceClosed(r.g); i++) rtest::sleepSeconds(0.01);
        ASSERT_EQ(ravlynSourceClosed(r.g), 1);
        r.clearStatuses();
        std::vector<float> block(2 * 2048, 0.25f);
        EXPECT_EQ(handle_output(r.g, block.data(), 2048, 2, 44100), 1);
        EXPECT_EQ(r.g->isConnected.load(), 0);
        EXPECT_EQ(r.g->reconnectPending.load(), 1);
        EXPECT_GT(r.g->disconnectMillis.load(), 0);
        EXPECT_EQ(r.statuses(), (std::vector<std::string>{"Disconnecting", "Disconnected", "Disconnected from server"}));
    }
}

}  // namespace
