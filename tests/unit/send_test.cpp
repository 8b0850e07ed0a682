// The send path: kinds, byte counts to the front end, a lost peer without a
// broken-pipe signal, and stream data reaching the archive whatever the send did.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_record.h"
#include "harness.h"
#include "ravlyn.h"

namespace {

using rtest::TestRecord;
using rtest::codecFlag;

struct Pair {
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
    std::string drain() {
        char buf[4096];
        ssize_t n = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
        return std::string(buf, n > 0 ? (size_t)n : 0);
    }
    int fd[2] = {-1, -1};
};

TEST(SendToServer, KindsDecideWhatIsSentAndCounted) {
    struct Case {
        int kind;
        int result;
        bool delivered;
    };
    const Case cases[] = {{1, 5, true}, {2, 5, true}, {3, 0, false}, {0, 0, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kind);
        TestRecord r;
        Pair p;
        EXPECT_EQ(sendToServer(r.g, p.fd[0], "hello", 5, k.kind), k.result);
        EXPECT_EQ(p.drain(), k.delivered ? "hello" : "");
        EXPECT_EQ(r.counts(), k.delivered ? std::vector<long>{5} : std::vector<long>{});
    }
}

TEST(SendToServer, NothingMovedMeansNoCount) {
    TestRecord r;
    Pair p;
    EXPECT_EQ(sendToServer(r.g, p.fd[0], "", 0, 2), 0);
    EXPECT_TRUE(r.counts().empty());
}

TEST(SendToServer, LostPeerGivesANegativeResultAndNoSignal) {
    rtest::TempDir archive;
    TestRecord r;
    r.g->saveDirectoryFlag = 1;
    codecFlag(r.g, "MP3") = 1;
    setSaveDirectory(r.g, archive.path.c_str());
    Pair p;
    p.closeEnd(1);

    EXPECT_LT(sendToServer(r.g, p.fd[0], "SOURCE", 6, 1), 0);
    EXPECT_LT(sendToServer(r.g, p.fd[0], "frame", 5, 2), 0);
    EXPECT_TRUE(r.counts().empty());
    closeArchiveFile(r.g);
    std::vector<std::string> names = rtest::listDir(archive.path);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(rtest::readFile(archive.file(names[0])), "frame") << "stream data is archived even when the send failed";
}

TEST(SendToServer, ClosedDescriptorFails) {
    TestRecord r;
    EXPECT_LT(sendToServer(r.g, -1, "x", 1, 1), 0);
    EXPECT_TRUE(r.counts().empty());
}

}  // namespace
