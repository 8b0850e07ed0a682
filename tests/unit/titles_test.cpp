// Song titles: the request forms and their exact bytes, when a request is made
// at all, the locked title and the artist/title split.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_record.h"
#include "harness.h"
#include "ravlyn.h"

namespace {

using rtest::TestRecord;
using rtest::codecFlag;
using rtest::FakeServer;

const char kUserAgent[] = "User-Agent: (Mozilla Compatible)\r\n\r\n";

FakeServer::Script readAll() {
    return [](FakeServer::Connection &c) { FakeServer::readUntilClosed(c, 10); };
}

// A record that passed its source login to the fake server's port.
void connectedTo(TestRecord &r, const FakeServer &server) {
    r.setPort(server.port);
    textCopy(r.g->serverPassword, "pa&ss");
    textCopy(r.g->serverMountpoint, "/live.mp3");
    codecFlag(r.g, "MP3") = 1;
    r.g->isConnected = 1;
}

std::vector<std::string> requests(FakeServer &server, size_t expected) {
    EXPECT_TRUE(server.waitForConnections(expected, 10));
    rtest::sleepSeconds(0.1);  // a stray extra connection would show up here
    return server.received();
}

enum Server { ICECAST2, ICECAST, SHOUTCAST_OK2, SHOUTCAST_OK };

void selectServer(ravlynGlobals *g, Server s) {
    g->icecast2Flag = s == ICECAST2;
    g->icecastFlag = s == ICECAST;
    g->shoutcastFlag = s == SHOUTCAST_OK2 || s == SHOUTCAST_OK;
    g->serverRepliedOK2 = s == SHOUTCAST_OK2;
}

// A fake admin interface and a record logged in to it as the server s.
struct TitleRig {
    explicit TitleRig(Server s) : started(server.start(readAll())) {
        connectedTo(r, server);
        selectServer(r.g, s);
    }
    FakeServer server;
    bool started;
    TestRecord r;
};

struct RequestCase {
    const char *label;
    Server server;
    const char *request;  // null: no connection at all
    // Settings other than the usual ones; null keeps "pa&ss", "/live.mp3"
    // and "AC/DC - Back\rIn Black".
    const char *password, *mount, *title;
};

// The password keeps "&" for the Basic credentials and goes out as "%26" in
// pass=; the title's CR is encoded so it cannot end the request line. Icecast
// decodes every query value back to the bytes it was given, so the mount
// (keeping its "/"), the password and the title go out with every reserved or
// non-ASCII byte escaped; the Basic credentials keep the bytes.
const RequestCase kRequestCases[] = {
    {"Icecast2", ICECAST2,
     "GET /admin/metadata?pass=pa%26ss&mode=updinfo&mount=/live.mp3&song=AC%2FDC%20-%20Back%0DIn%20Black "
     "HTTP/1.0\r\nAuthorization: Basic c291cmNlOnBhJnNz\r\nUser-Agent: (Mozilla Compatible)\r\n\r\n",
     nullptr, nullptr, nullptr},
    {"Icecast 1.x", ICECAST,
     "GET /admin.cgi?pass=pa%26ss&mode=updinfo&mount=/live.mp3&song=AC%2FDC%20-%20Back%0DIn%20Black "
     "HTTP/1.0\r\nUser-Agent: (Mozilla Compatible)\r\n\r\n",
     nullptr, nullptr, nullptr},
    {"Shoutcast that replied OK2", SHOUTCAST_OK2,
     "GET /admin.cgi?pass=pa%26ss&mode=updinfo&song=AC%2FDC%20-%20Back%0DIn%20Black "
     "HTTP/1.0\r\nUser-Agent: (Mozilla Compatible)\r\n\r\n",
     nullptr, nullptr, nullptr},
    {"Shoutcast that replied plain OK", SHOUTCAST_OK, nullptr, nullptr, nullptr, nullptr},
    {"Icecast2, reserved and non-ASCII bytes", ICECAST2,
     "GET /admin/metadata?pass=p%C3%A4%26ss&mode=updinfo&mount=/my%20live%26more.mp3&song=Caf%C3%A9%20-%20%C3%9C "
     "HTTP/1.0\r\nAuthorization: Basic c291cmNlOnDDpCZzcw==\r\nUser-Agent: (Mozilla Compatible)\r\n\r\n",
     "p\xC3\xA4&ss", "my live&more.mp3", "Caf\xC3\xA9 - \xC3\x9C"},
    {"Icecast 1.x, reserved and non-ASCII bytes", ICECAST,
     "GET /admin.cgi?pass=p%C3%A4%26ss&mode=updinfo&mount=/my%20live%26more.mp3&song=Caf%C3%A9%20-%20%C3%9C "
     "HTTP/1.0\r\nUser-Agent: (Mozilla Compatible)\r\n\r\n",
     "p\xC3\xA4&ss", "my live&more.mp3", "Caf\xC3\xA9 - \xC3\x9C"},
};

TEST(TitleRequest, ExactBytesOfEachForm) {
    for (const RequestCase &k : kRequestCases) {
        SCOPED_TRACE(k.label);
        TitleRig rig(k.server);
        ASSERT_TRUE(rig.started);
        FakeServer &server = rig.server;
        TestRecord &r = rig.r;
        const char *password = k.password ? k.password : "pa&ss";
        const char *title = k.title ? k.title : "AC/DC - Back\rIn Black";
        textCopy(r.g->serverPassword, password);
        if (k.mount) textCopy(r.g->serverMountpoint, k.mount);

        EXPECT_EQ(setCurrentSongTitleURL(r.g, title), 1);
        EXPECT_STREQ(r.g->currentlyPlaying, title);
        EXPECT_STREQ(r.g->serverPassword, password);
        std::vector<std::string> got = requests(server, k.request ? 1 : 0);
        if (k.request) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], k.request);
        } else {
            EXPECT_TRUE(got.empty());
        }
        r.g->isConnected = 0;
    }
}

// When title calls make a request at all, and with which title: one row per
// situation. act makes the calls and checks their results; each expected
// request is text the request holds, "" a connection that sends nothing.
struct WhenCase {
    const char *label;
    Server server;
    void (*act)(ravlynGlobals *g);
    std::vector<std::string> requests;
};

const WhenCase kWhenCases[] = {
    {"a forced update without a form connects and sends nothing", SHOUTCAST_OK,
     [](ravlynGlobals *g) {
         EXPECT_EQ(updateSongTitle(g, 1), 1);
         EXPECT_EQ(g->metadataSocketFd, -1);
     },
     {""}},
    {"Ogg Vorbis only flags the change", ICECAST2,
     [](ravlynGlobals *g) {
         codecFlag(g, "MP3") = 0;
         codecFlag(g, "OggVorbis") = 1;
         EXPECT_EQ(setCurrentSongTitle(g, "Next"), 1);
         EXPECT_EQ(g->songChangePending.load(), 1);
     },
     {}},
    {"not connected keeps the title and sends nothing", ICECAST2,
     [](ravlynGlobals *g) {
         g->isConnected = 0;
         EXPECT_EQ(updateSongTitle(g, 1), 0);
         EXPECT_EQ(setCurrentSongTitle(g, "Later"), 1);
         EXPECT_STREQ(g->currentlyPlaying, "Later");
     },
     {}},
    {"the same title twice sends once", ICECAST,
     [](ravlynGlobals *g) {
         EXPECT_EQ(setCurrentSongTitleURL(g, "A"), 1);
         EXPECT_EQ(setCurrentSongTitleURL(g, "B"), 1);
         EXPECT_EQ(setCurrentSongTitleURL(g, "B"), 0);
     },
     {"&song=A HTTP/1.0", "&song=B HTTP/1.0"}},
    {"the locked title replaces every incoming one", ICECAST,
     [](ravlynGlobals *g) {
         setLockedMetadata(g, "Station ID");
         g->lockedMetadataFlag = 1;
         EXPECT_EQ(setCurrentSongTitleURL(g, "Song 1"), 1);
         EXPECT_STREQ(g->currentlyPlaying, "Station ID");
         EXPECT_EQ(setCurrentSongTitleURL(g, "Song 2"), 0);
     },
     {"&song=Station%20ID HTTP/1.0"}},
};

TEST(TitleRequest, WhenARequestIsMade) {
    for (const WhenCase &k : kWhenCases) {
        SCOPED_TRACE(k.label);
        TitleRig rig(k.server);
        ASSERT_TRUE(rig.started);
        FakeServer &server = rig.server;
        TestRecord &r = rig.r;
        k.act(r.g);
        std::vector<std::string> got = requests(server, k.requests.size());
        ASSERT_EQ(got.size(), k.requests.size());
        for (size_t i = 0; i < got.size(); i++) {
            if (k.requests[i].empty())
                EXPECT_EQ(got[i], "");
            else
                EXPECT_NE(got[i].find(k.requests[i]), std::string::npos) << got[i];
        }
        r.g->isConnected = 0;
    }
}

TEST(TitleRequest, OverlongTitleIsCutAndTheRequestStaysWhole) {
    FakeServer server;
    ASSERT_TRUE(server.start(readAll()));
    TestRecord r;
    connectedTo(r, server);
    selectServer(r.g, ICECAST2);
    std::string title(1023, '&');  // triples when encoded
    EXPECT_EQ(setCurrentSongTitle(r.g, title.c_str()), 1);
    std::vector<std::string> got = requests(server, 1);
    ASSERT_EQ(got.size(), 1u);
    const std::string &request = got[0];
    EXPECT_LE(request.size(), 2055u);
    EXPECT_EQ(request.compare(0, 26, "GET /admin/metadata?pass=p"), 0);
    size_t song = request.find("&song=");
    size_t end = request.find(" HTTP/1.0\r\nAuthorization: Basic ");
    ASSERT_NE(song, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string encoded = request.substr(song + 6, end - song - 6);
    EXPECT_GT(encoded.size(), 0u);
    EXPECT_EQ(encoded.size() % 3, 0u) << "no escape is cut in half";
    for (size_t i = 0; i < encoded.size(); i += 3) ASSERT_EQ(encoded.compare(i, 3, "%26"), 0);
    EXPECT_EQ(request.substr(request.size() - strlen(kUserAgent)), kUserAgent);
    EXPECT_NE(r.log().find("Song title too long"), std::string::npos);
    r.g->isConnected = 0;
}

TEST(TitleRequest, OverlongTitleIsStoredCutAtAWholeCharacter) {
    TestRecord r;
    // 1022 bytes, then a two-byte character that would straddle the field's end.
    std::string title = std::string(1022, 'a') + "\xC3\xA9" + "b";
    EXPECT_EQ(setCurrentSongTitle(r.g, title.c_str()), 1);
    EXPECT_EQ(strlen(r.g->currentlyPlaying), 1022u) << "no half character at the end";
    EXPECT_EQ(strspn(r.g->currentlyPlaying, "a"), 1022u);
    EXPECT_EQ(setCurrentSongTitle(r.g, title.c_str()), 0) << "the same long title again is no change";
}

TEST(TitleRequest, UnreachableServerIsLogged) {
    int port = rtest::freeTcpPort();
    ASSERT_GT(port, 0);
    TestRecord r;
    r.setPort(port);
    r.g->icecastFlag = 1;
    r.g->isConnected = 1;
    EXPECT_EQ(setCurrentSongTitle(r.g, "Nobody hears this"), 1);
    EXPECT_NE(r.log().find("Cannot connect to server"), std::string::npos);
    r.g->isConnected = 0;
}

// ---------------------------------------------------------------------------
// Split into artist and title

struct SplitCase {
    const char *full, *artist, *title;
};

const SplitCase kSplitCases[] = {
    {"Artist - Song", "Artist", "Song"},
    // A dash inside a name stays there once a " - " separates the parts.
    {"AC-DC - Live", "AC-DC", "Live"},
    {"Jay-Z - 99 Problems", "Jay-Z", "99 Problems"},
    {"Artist - Song - Live", "Artist", "Song - Live"},
    // A bare hyphen separates nothing: without " - " the line is the title.
    {"Jay-Z", "", "Jay-Z"},
    {"Blink-182 live at the BBC", "", "Blink-182 live at the BBC"},
    {"Artist-Song", "", "Artist-Song"},
    {"A  -B", "", "A  -B"},
    {"- Intro", "", "- Intro"},
    {"Outro -", "", "Outro -"},
    {"Station ID", "", "Station ID"},
    {"Song", "", "Song"},
    // The blanks around both parts go, however many.
    {"A  -  B", "A", "B"},
    {"  Artist \t -  Song  ", "Artist", "Song"},
    {" - ", "", ""},
    {"", "", ""},
};

TEST(SongTitleSplit, OnlyASpacedDashSeparatesTheArtist) {
    for (const SplitCase &k : kSplitCases) {
        SCOPED_TRACE(k.full);
        TestRecord r;
        textCopy(r.g->currentlyPlaying, k.full);
        char title[1024], artist[1024], full[1024];
        memset(title, 'x', sizeof title);
        memset(artist, 'x', sizeof artist);
        getCurrentSongTitle(r.g, title, artist, full);
        EXPECT_STREQ(full, k.full);
        EXPECT_STREQ(artist, k.artist);
        EXPECT_STREQ(title, k.title);
    }
}

TEST(SongTitleSplit, LockedTitleIsTheSource) {
    TestRecord r;
    textCopy(r.g->currentlyPlaying, "Other - Thing");
    setLockedMetadata(r.g, "Ravlyn - Station ID");
    r.g->lockedMetadataFlag = 1;
    char title[1024], artist[1024], full[1024];
    getCurrentSongTitle(r.g, title, artist, full);
    EXPECT_STREQ(artist, "Ravlyn");
    EXPECT_STREQ(title, "Station ID");
    EXPECT_STREQ(full, "Ravlyn - Station ID");
}

TEST(LockedMetadata, ClearsTheFieldAndKeepsTheCurrentTitle) {
    TestRecord r;
    memset(r.g->lockedMetadata, 'z', sizeof r.g->lockedMetadata);
    textCopy(r.g->currentlyPlaying, "Now");
    std::string longText(2000, 'k');
    setLockedMetadata(r.g, longText.c_str());
    EXPECT_EQ(strlen(r.g->lockedMetadata), 1023u);
    setLockedMetadata(r.g, "short");
    EXPECT_STREQ(r.g->lockedMetadata, "short");
    for (size_t i = strlen("short"); i < sizeof r.g->lockedMetadata; i++) ASSERT_EQ(r.g->lockedMetadata[i], 0);
    EXPECT_STREQ(r.g->currentlyPlaying, "Now");
}

}  // namespace
