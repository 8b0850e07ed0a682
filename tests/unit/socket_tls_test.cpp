// TLS sessions of the socket unit against a scripted TLS peer with
// test-made certificates: the checks of chain and name, the messages of a
// refused certificate and of a server that does not speak TLS, bytes through
// the session through the descriptor helpers (plain ones unchanged), and the
// waits that a deadline or a shutdown(fd) ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "SocketTLS.h"
#include "descriptor.h"
#include "harness.h"
#include "ravlyn.h"

namespace {

class SocketTLS : public ::testing::Test {
protected:
    void SetUp() override {
        certs_ = rtest::sharedTestCertificates();
        ASSERT_TRUE(certs_) << "the test certificates could not be made";
    }

    // A TLS peer with that certificate: it reads until the client closes,
    // answering `reply` once `marker` arrived; the plaintext is kept as the
    // connection's received bytes.
    bool startTLSPeer(const std::string &pem, const std::string &marker = "", const std::string &reply = "") {
        return server_.start([pem, marker, reply](rtest::FakeServer::Connection &c) {
            rtest::TlsServerSide tls;
            if (!tls.accept(c.fd, pem, 10)) return;
            if (!marker.empty() && tls.readUntil(marker, 10) && !reply.empty()) tls.send(reply);
            tls.readUntilClosed(10);
            c.received = tls.received;
        });
    }
    // A peer that accepts and never answers, and a descriptor connected to it.
    int connectToSilentPeer() {
        if (!server_.start([](rtest::FakeServer::Connection &c) { rtest::FakeServer::readUntilClosed(c, 20); }))
            return -1;
        return connectToPeer();
    }
    int connectToPeer() {
        CMySocket socket;
        return socket.DoSocketConnect("127.0.0.1", (uint16_t)server_.port);
    }
    // The reason a handshake with the running peer as 127.0.0.1 failed ("" when
    // it started), with the time it took; the descriptor is closed after.
    std::string handshakeError(int fd, int timeoutMillis, double *seconds) {
        SocketTLSOptions o = options("127.0.0.1", certs_->caFile, 1);
        char error[512];
        double started = rtest::monotonicSeconds();
        int result = socketStartTLS(fd, &o, timeoutMillis, error, sizeof error);
        *seconds = rtest::monotonicSeconds() - started;
        EXPECT_EQ(socketHasTLS(fd), result);
        close(fd);
        return result ? "" : error;
    }
    std::string portText() const { return std::to_string(server_.port); }
    SocketTLSOptions options(const char *host, const std::string &caFile, int verify) {
        caFile_ = caFile;
        return SocketTLSOptions{host, (uint16_t)server_.port, caFile_.c_str(), verify};
    }

    const rtest::TestCertificates *certs_ = nullptr;
    rtest::FakeServer server_;
    std::string caFile_;
};

enum Pem { SERVER, OTHER_AUTHORITY, WRONG_HOST };
enum Trust { OWN_AUTHORITY, SYSTEM_STORE };

struct HandshakeCase {
    const char *what;
    Pem pem;
    const char *host;
    Trust trust;
    int verify;
    const char *error;  // "" when the session starts
};

const HandshakeCase kHandshakeCases[] = {
    {"own authority, address", SERVER, "127.0.0.1", OWN_AUTHORITY, 1, ""},
    {"own authority, name", SERVER, "localhost", OWN_AUTHORITY, 1, ""},
    {"another authority", OTHER_AUTHORITY, "127.0.0.1", OWN_AUTHORITY, 1,
     "TLS: certificate verify failed for 127.0.0.1: unable to get local issuer certificate"},
    {"system store without the private authority", SERVER, "localhost", SYSTEM_STORE, 1,
     "TLS: certificate verify failed for localhost: unable to get local issuer certificate"},
    {"another host's name", WRONG_HOST, "localhost", OWN_AUTHORITY, 1,
     "TLS: certificate verify failed for localhost: hostname mismatch"},
    {"another host's address", WRONG_HOST, "127.0.0.1", OWN_AUTHORITY, 1,
     "TLS: certificate verify failed for 127.0.0.1: IP address mismatch"},
    {"another authority, not checked", OTHER_AUTHORITY, "127.0.0.1", OWN_AUTHORITY, 0, ""},
    {"another host, not checked", WRONG_HOST, "localhost", SYSTEM_STORE, 0, ""},
};

TEST_F(SocketTLS, ChecksTheChainAndTheNameUnlessVerificationIsOff) {
    for (const HandshakeCase &c : kHandshakeCases) {
        SCOPED_TRACE(c.what);
        const std::string pem = c.pem == SERVER ? certs_->serverPem
                              : c.pem == OTHER_AUTHORITY ? certs_->otherCaServerPem
                                                         : certs_->wrongHostPem;
        ASSERT_TRUE(startTLSPeer(pem));
        int fd = connectToPeer();
        ASSERT_GT(fd, 0);
        SocketTLSOptions o = options(c.host, c.trust == OWN_AUTHORITY ? certs_->caFile : "", c.verify);
        char error[512];
        int started = socketStartTLS(fd, &o, 10000, error, sizeof error);
        EXPECT_EQ(started, c.error[0] ? 0 : 1) << error;
        EXPECT_EQ(std::string(error), c.error);
        EXPECT_EQ(socketHasTLS(fd), started);
        socketEndTLS(fd);
        EXPECT_EQ(socketHasTLS(fd), 0);
        close(fd);
        server_.stop();
    }
}

TEST_F(SocketTLS, CarriesBytesBothWaysAndPlainDescriptorsStayPlain) {
    const std::string handshake = "SOURCE /live.ogg ICE/1.0\nAuthorization: Basic c291cmNlOnNlY3JldA==\n\n";
    ASSERT_TRUE(startTLSPeer(certs_->serverPem, "\n\n", "HTTP/1.0 200 OK\r\n\r\n"));
    int fd = connectToPeer();
    ASSERT_GT(fd, 0);
    SocketTLSOptions o = options("localhost", certs_->caFile, 1);
    char error[512];
    ASSERT_EQ(socketStartTLS(fd, &o, 10000, error, sizeof error), 1) << error;
    EXPECT_EQ(ravlynSendOnce(fd, handshake.data(), handshake.size()), (ssize_t)handshake.size());
    char reply[64] = {0};
    ssize_t got = ravlynReceiveOnce(fd, reply, sizeof reply - 1);
    EXPECT_EQ(std::string(reply, got > 0 ? (size_t)got : 0), "HTTP/1.0 200 OK\r\n\r\n");
    socketEndTLS(fd);
    close(fd);
    ASSERT_TRUE(server_.waitForConnections(1, 15));
    EXPECT_EQ(server_.received().at(0), handshake);
    server_.stop();

    // Without a session the same calls are the plain socket's.
    ASSERT_TRUE(server_.start([](rtest::FakeServer::Connection &c) {
        rtest::FakeServer::readUntil(c, "\n\n", 10);
        rtest::FakeServer::sendText(c, "OK2\r\n");
        rtest::FakeServer::readUntilClosed(c, 10);
    }));
    fd = connectToPeer();
    ASSERT_GT(fd, 0);
    EXPECT_EQ(ravlynSendOnce(fd, handshake.data(), handshake.size()), (ssize_t)handshake.size());
    got = ravlynReceiveOnce(fd, reply, sizeof reply - 1);
    EXPECT_EQ(std::string(reply, got > 0 ? (size_t)got : 0), "OK2\r\n");
    close(fd);
    ASSERT_TRUE(server_.waitForConnections(1, 15));
    EXPECT_EQ(server_.received().at(0), handshake);
}

TEST_F(SocketTLS, SaysWhenTheServerDoesNotSpeakTLS) {
    ASSERT_TRUE(server_.start([](rtest::FakeServer::Connection &c) {
        rtest::FakeServer::readSome(c, 5);
        rtest::FakeServer::sendText(c, "HTTP/1.0 400 Bad Request\r\n\r\n");
    }));
    int fd = connectToPeer();
    ASSERT_GT(fd, 0);
    double seconds = 0;
    std::string error = handshakeError(fd, 10000, &seconds);
    EXPECT_EQ(error.rfind("TLS: 127.0.0.1 does not speak TLS on port " + portText() + " (", 0), 0u) << error;
}

TEST_F(SocketTLS, ASilentServerFailsAtTheDeadline) {
    int fd = connectToSilentPeer();
    ASSERT_GT(fd, 0);
    double seconds = 0;
    std::string error = handshakeError(fd, 700, &seconds);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(error.rfind("TLS: no TLS handshake from 127.0.0.1 on port " + portText() + " within 1 s (", 0), 0u)
        << error;
}

// A stop shuts the descriptor down from another thread; the handshake and a
// receive on an established session both end at once instead of waiting out
// their 10 s.
TEST_F(SocketTLS, AShutdownFromAnotherThreadEndsEveryWait) {
    int fd = connectToSilentPeer();
    ASSERT_GT(fd, 0);
    std::thread stopper([fd] {
        rtest::sleepSeconds(0.3);
        shutdown(fd, SHUT_RDWR);
    });
    double seconds = 0;
    std::string error = handshakeError(fd, 10000, &seconds);
    stopper.join();
    EXPECT_LT(seconds, 5.0) << error;
    EXPECT_NE(error, "");
    server_.stop();

    ASSERT_TRUE(startTLSPeer(certs_->serverPem));
    fd = connectToPeer();
    ASSERT_GT(fd, 0);
    SocketTLSOptions o = options("localhost", certs_->caFile, 1);
    char reason[512];
    ASSERT_EQ(socketStartTLS(fd, &o, 10000, reason, sizeof reason), 1) << reason;
    double started = rtest::monotonicSeconds();
    std::thread receiveStopper([fd] {
        rtest::sleepSeconds(0.3);
        shutdown(fd, SHUT_RDWR);
    });
    char buffer[64];
    EXPECT_LE(ravlynReceiveOnce(fd, buffer, sizeof buffer), 0);
    receiveStopper.join();
    EXPECT_LT(rtest::monotonicSeconds() - started, 5.0);
    socketEndTLS(fd);
    close(fd);
}

TEST_F(SocketTLS, AnUnreadableAuthorityFileIsNamed) {
    rtest::TempDir dir;
    const std::string notPem = dir.file("not-pem.txt");
    rtest::writeFile(notPem, "no certificate here\n");
    // The reason is the file's own when it cannot be opened, not OpenSSL's "system lib".
    const struct {
        std::string file, reason;
    } rows[] = {
        {"/nonexistent/authority.pem", "No such file or directory"},
        {notPem, "no certificate or crl found"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        ASSERT_TRUE(startTLSPeer(certs_->serverPem));
        int fd = connectToPeer();
        ASSERT_GT(fd, 0);
        SocketTLSOptions o = options("localhost", row.file.c_str(), 1);
        char error[512];
        EXPECT_EQ(socketStartTLS(fd, &o, 10000, error, sizeof error), 0);
        EXPECT_EQ(std::string(error),
                  "TLS: cannot read the certificate authorities in ServerTLSCAFile " + row.file + " (" + row.reason + ")");
        close(fd);
        server_.stop();
    }
}

// A TLS 1.3 server sends session tickets right after the handshake: bytes on
// the descriptor that are no data for the reader. A wait for the server's
// answer must not take them for one (a receive would then sit out its 10 s),
// and must see plaintext the session already holds.
TEST_F(SocketTLS, AWaitForDataSeesOnlyTheServersData) {
    ASSERT_TRUE(server_.start([pem = certs_->serverPem](rtest::FakeServer::Connection &c) {
        rtest::TlsServerSide tls;
        if (!tls.accept(c.fd, pem, 10)) return;
        if (tls.readUntil("go\n", 10)) tls.send("HTTP/1.0 200 OK\r\n\r\nmore");
        tls.readUntilClosed(10);
    }));
    int fd = connectToPeer();
    ASSERT_GT(fd, 0);
    SocketTLSOptions o = options("localhost", certs_->caFile, 1);
    char reason[512];
    ASSERT_EQ(socketStartTLS(fd, &o, 10000, reason, sizeof reason), 1) << reason;
    rtest::sleepSeconds(0.3);  // the tickets have arrived
    double started = rtest::monotonicSeconds();
    EXPECT_EQ(ravlynWaitForData(fd, 700), 0);
    EXPECT_LT(rtest::monotonicSeconds() - started, 3.0);

    ASSERT_EQ(ravlynSendOnce(fd, "go\n", 3), 3);
    EXPECT_EQ(ravlynWaitForData(fd, 5000), 1);
    char answer[8];
    ASSERT_EQ(ravlynReceiveOnce(fd, answer, sizeof answer), (ssize_t)sizeof answer);
    EXPECT_EQ(ravlynWaitForData(fd, 0), 1) << "the rest of the answer is in the session already";
    socketEndTLS(fd);
    close(fd);
}

}  // namespace
