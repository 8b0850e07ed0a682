// Title requests on the title-request thread: setting a title never waits on
// the network, the latest title is the one that follows a request under way
// (those it replaced are dropped), a disconnect drops the one waiting, and a
// stop ends the thread at once. The request bytes themselves are those of
// titles_test. Once handed to the thread, a record's requests stay so; each
// record has its own hand-over.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_record.h"
#include "harness.h"
#include "held_lookup.h"
#include "ravlyn.h"

namespace {

using rtest::FakeServer;
using rtest::codecFlag;

// An MP3 record on air to Icecast 1.x, whose admin interface is the fake server.
static void connectToIcecastAdmin(rtest::TestRecord &r, const FakeServer &server, const char *mount) {
    r.setPort(server.port);
    textCopy(r.g->serverPassword, "pw");
    textCopy(r.g->serverMountpoint, mount);
    codecFlag(r.g, "MP3") = 1;
    r.g->icecastFlag = 1;
    r.g->isConnected = 1;
}

// Such a record with a title-request thread serving it while it lives.
struct ServedRecord {
    explicit ServedRecord(const FakeServer &server) {
        connectToIcecastAdmin(r, server, "/live.mp3");
        ravlynQueueTitleRequests(r.g);
        thread = std::thread([this] {
            ravlynServeTitleRequests(r.g);
            returnedAt = rtest::monotonicSeconds();
        });
    }
    ~ServedRecord() { stop(); }
    void stop() {
        if (!thread.joinable()) return;
        ravlynRequestStop(r.g);
        thread.join();
    }
    // Seconds setCurrentSongTitleURL took.
    double setTitle(const char *title) {
        double started = rtest::monotonicSeconds();
        setCurrentSongTitleURL(r.g, title);
        return rtest::monotonicSeconds() - started;
    }
    rtest::TestRecord r;
    std::thread thread;
    std::atomic<double> returnedAt{0};
};

FakeServer::Script readAll() {
    return [](FakeServer::Connection &c) { FakeServer::readUntilClosed(c, 10); };
}

std::string songOf(const std::string &request) {
    size_t at = request.find("&song="), end = request.find(" HTTP/1.0");
    return at == std::string::npos || end == std::string::npos ? "" : request.substr(at + 6, end - at - 6);
}

TEST(TitleRequestThread, TheLatestTitleFollowsTheRequestUnderWayAndNoneWaits) {
    FakeServer server;
    ASSERT_TRUE(server.start(readAll()));
    rtest::HeldLookupScope lookup;
    ServedRecord s(server);
    double longest = s.setTitle("First");
    ASSERT_TRUE(lookup.waitEntered(1, 5)) << "the first request never left";
    for (const char *title : {"Second", "Third", "Fourth"}) longest = std::max(longest, s.setTitle(title));
    EXPECT_LT(longest, 0.1) << "setting a title waited on the request";
    lookup.release();
    ASSERT_TRUE(server.waitForConnections(2, 10));
    rtest::sleepSeconds(0.3);  // a request that should have been dropped would come now
    std::vector<std::string> got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(songOf(got[0]), "First");
    EXPECT_EQ(songOf(got[1]), "Fourth");
}

// The hand-over belongs to the record: a record no thread serves sends its
// own request, to its own server, while another record's thread runs.
TEST(TitleRequestThread, ARecordNoThreadServesSendsItsOwnRequest) {
    FakeServer served, own;
    ASSERT_TRUE(served.start(readAll()));
    ASSERT_TRUE(own.start(readAll()));
    ServedRecord s(served);
    rtest::TestRecord r;
    connectToIcecastAdmin(r, own, "/other.mp3");
    setCurrentSongTitleURL(r.g, "Own");
    ASSERT_TRUE(own.waitForConnections(1, 10)) << "the request went elsewhere";
    EXPECT_EQ(songOf(own.received()[0]), "Own");
    rtest::sleepSeconds(0.3);
    EXPECT_EQ(served.accepted(), 0u) << "the other record's thread sent it";
}

TEST(TitleRequestThread, ADisconnectDropsTheRequestStillWaiting) {
    FakeServer server;
    ASSERT_TRUE(server.start(readAll()));
    rtest::HeldLookupScope lookup;
    ServedRecord s(server);
    s.setTitle("Under way");
    ASSERT_TRUE(lookup.waitEntered(1, 5));
    s.setTitle("For the old connection");
    disconnectFromServer(s.r.g);
    lookup.release();
    ASSERT_TRUE(server.waitForConnections(1, 10));
    rtest::sleepSeconds(0.3);
    std::vector<std::string> got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(songOf(got[0]), "Under%20way");
}

struct StopCase {
    const char *label;
    bool requestUnderWay;  // the thread is in a lookup that never answers
};

TEST(TitleRequestThread, AStopEndsTheThreadAtOnce) {
    for (const StopCase &c : {StopCase{"idle", false}, StopCase{"in a lookup that never answers", true}}) {
        SCOPED_TRACE(c.label);
        FakeServer server;
        ASSERT_TRUE(server.start(readAll()));
        rtest::HeldLookupScope lookup;
        ServedRecord s(server);
        if (c.requestUnderWay) {
            s.setTitle("Never arrives");
            ASSERT_TRUE(lookup.waitEntered(1, 5));
        }
        rtest::sleepSeconds(0.2);
        double askedAt = rtest::monotonicSeconds();
        s.stop();
        EXPECT_LT(s.returnedAt - askedAt, 0.5);
        EXPECT_EQ(server.accepted(), 0u);
    }
}

}  // namespace
