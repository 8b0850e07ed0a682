// TLS to a real Icecast2 whose listen sockets speak only TLS, with
// certificates made by the test: Ogg and MP3 streams and their titles through
// an encrypted connection (a relay in between keeps what crossed the wire),
// listeners over https://, the Shoutcast family on both of its ports, the
// certificates that must be refused, the unchecked mode and its warning, a
// plain server on a TLS setting, a reconnect, and the archive against what a
// TLS peer received.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

// The title has an artist part and a song part, so an MP3 mount title and an Ogg TITLE comment can
// be told apart, and both parts can be searched for on the wire.
const char kTitle[] = "Secret Artist - Hidden Song";

// A fatal failure in SetUp keeps the test body from running, so each TEST_F below may use certs_
// without a null check.
class TLSTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs_ = rtest::sharedTestCertificates();
        ASSERT_TRUE(certs_) << "the test certificates could not be made";
    }
    const rtest::TestCertificates *certs_ = nullptr;
};

// JACK with the tone client, and an Icecast2 speaking TLS with that certificate.
bool startWithTLSServer(Rig &rig, const std::string &pem) {
    // The certificate has to be set before ice.start(). A rig that leaves tlsCertificate alone
    // gets a server speaking plain HTTP, as the test with a plain server does.
    if (!rig.startJack()) return false;
    rig.ice.tlsCertificate = pem;
    return rig.ice.start();
}

// Changes the first occurrence only and returns the text as it was if `from` is not in it. Callers
// must therefore give the exact line that the rig writes, line end included.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The rig's configuration with TLS settings, a server name and a server type
// of the test's choosing.
bool startStream(Rig &rig, const StreamSettings &s, int port, const std::string &tlsLines,
                 const std::string &server = "127.0.0.1", const std::string &type = "Icecast2") {
    rig.writeConfig(s, port);
    std::string text = rtest::readFile(rig.config);
    text = replaced(text, "Server=127.0.0.1\n", "Server=" + server + "\n");
    text = replaced(text, "ServerType=Icecast2\n", "ServerType=" + type + "\n");
    // The TLS lines go at the end. As the first line of a key wins, they count only while nothing
    // before them sets the same key.
    rtest::writeFile(rig.config, text + tlsLines);
    return rig.startRavlyn({"tone:out_l", "tone:out_r"});
}

// Leaves ServerTLSVerify out, so the tests that use this alone rely on checking being the default;
// the unchecked mode adds its own line after these.
std::string verifiedTLS(const std::string &caFile) { return "ServerTLS=1\nServerTLSCAFile=" + caFile + "\n"; }

std::string logText(Rig &rig) { return rtest::readFile(rig.dir.file("ravlyn.log")); }

// A listener over https:// that checks the server's certificate against the
// private authority hears the tone.
void expectToneOverHttps(Rig &rig, const std::string &mount, const std::string &caFile) {
    rtest::DecodedAudio a;
    // An ASSERT in a helper leaves only the helper: the calling test is marked as failed but goes
    // on.
    ASSERT_TRUE(rtest::decodeWithFfmpeg(rig.ice.tlsListenUrl(mount), 4, &a, 60,
                                        {"-tls_verify", "1", "-ca_file", caFile}));
    ASSERT_EQ(a.channels, 2);
    // Each channel carries its own tone, so swapped or mixed channels fail here as well as a
    // silent or garbled stream. The channel count is checked first because channel 1 is read next.
    EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);
    EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), live::kRightHz, 2.0);
}

bool mountTitleBecomes(Rig &rig, const std::string &mount, const std::string &title) {
    return live::waitUntil(5, [&] { return rig.ice.mountTitle(mount) == title; });
}

// A TCP relay to the TLS server on `target`: every connection is passed on
// byte for byte, and what the client sent is kept as the wire capture.
rtest::FakeServer::Script relayTo(int target) {
    // The script runs after relayTo has returned, so the port is captured by value. Each client
    // connection gets its own connection to the target.
    return [target](rtest::FakeServer::Connection &c) {
        int up = rtest::connectLoopback(target);
        if (up < 0) return;
        char buffer[16384];
        for (;;) {
            struct pollfd p[2] = {{c.fd, POLLIN, 0}, {up, POLLIN, 0}};
            // Thirty seconds without a byte from either side end the relay, as does a poll error.
            if (poll(p, 2, 30000) <= 0) break;
            ssize_t n = 0;
            // Tests for any event, not just POLLIN: after a hang-up or an error recv returns 0 or
            // less, which ends the loop instead of letting it spin.
            if (p[0].revents) {
                n = recv(c.fd, buffer, sizeof buffer, 0);
                if (n <= 0 || !rtest::sendAll(up, std::string(buffer, (size_t)n))) break;
                // Only bytes already passed on are kept, and only this direction. What the server
                // answers is not in the capture.
                c.received.append(buffer, (size_t)n);
            }
            if (p[1].revents) {
                n = recv(up, buffer, sizeof buffer, 0);
                if (n <= 0 || !rtest::sendAll(c.fd, std::string(buffer, (size_t)n))) break;
            }
        }
        close(up);
    };
}

void expectNothingInClearText(const std::vector<std::string> &wire) {
    // Covers the password both bare and as the base64 of Basic authentication, the title as text
    // and percent-encoded as in a title request, and words of the requests themselves. "Hidden"
    // alone matches either form of the title.
    const std::string secrets[] = {"sourcepass", rtest::base64("source:sourcepass"), "Secret Artist", "Hidden",
                                   "Hidden%20Song", "SOURCE ", "ice-name", "/admin/metadata"};
    for (size_t i = 0; i < wire.size(); i++)
        for (const std::string &secret : secrets)
            EXPECT_EQ(wire[i].find(secret), std::string::npos) << "\"" << secret << "\" in clear text on connection " << i;
}

struct StreamCase {
    const char *what;
    const char *encode;
    const char *mount;
    const char *mountTitle;  // Icecast shows an Ogg stream's TITLE comment, the artist apart
};

const StreamCase kStreamCases[] = {
    {"OggVorbis", "OggVorbis", "/live.ogg", "Hidden Song"},
    {"Mp3", "MP3", "/live.mp3", kTitle},
};

TEST_F(TLSTest, OggAndMp3StreamsAndTitlesCrossTheWireEncrypted) {
    // Every case has its own rig, server and relay, so nothing is left over from the stream
    // before. A failed ASSERT ends the whole test, later cases included.
    for (const StreamCase &c : kStreamCases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(startWithTLSServer(rig, certs_->serverPem));
        rtest::FakeServer relay;
        ASSERT_TRUE(relay.start(relayTo(rig.ice.port)));

        StreamSettings s;
        s.encode = c.encode;
        s.mount = c.mount;
        s.titleFile = rig.dir.file("title.txt");
        // The title is in place before the program starts, so it has to reach the mount without
        // any change to the file.
        rtest::writeFile(s.titleFile, std::string(kTitle) + "\n");
        // The program is given the relay's port, while the mount checks below ask rig.ice itself;
        // the capture thus holds what the source side sent.
        ASSERT_TRUE(startStream(rig, s, relay.port, verifiedTLS(certs_->caFile)));
        ASSERT_TRUE(rig.connected()) << rig.ravlyn.out();
        ASSERT_TRUE(rig.ice.waitForMount(c.mount, 10));
        EXPECT_TRUE(mountTitleBecomes(rig, c.mount, c.mountTitle)) << rig.ice.mountTitle(c.mount);
        expectToneOverHttps(rig, c.mount, certs_->caFile);
        live::expectToneOnMount(rig, c.mount, 3);

        rig.ravlyn.stop();
        EXPECT_TRUE(rig.ice.waitForMount(c.mount, 15, false)) << "the source stayed on " << c.mount;
        // The relay is stopped before its capture is read, and only after the mount has gone, so
        // the end of the stream has passed through it too.
        relay.stop();
        std::vector<std::string> wire = relay.received();
        ASSERT_FALSE(wire.empty());
        // Without a minimum size the search for secrets would also pass on a capture that is
        // nearly empty. Connection 0 is the source, the first to be opened.
        EXPECT_GT(wire[0].size(), 10000u) << "the stream went through the relay";
        expectNothingInClearText(wire);
        // A certificate that passes the check gives no message: the refusals and the unchecked
        // warning in the other tests all contain "TLS:".
        EXPECT_EQ(rig.ravlyn.out().find("TLS:"), std::string::npos) << rig.ravlyn.out();
    }
}

// Shoutcast family: the bare password line on port + 1 and the admin.cgi
// title request on the port itself, both over TLS; relays on a port pair in
// front of Icecast's keep what crossed the wire.
TEST_F(TLSTest, ShoutcastFamilySpeaksTLSOnBothPorts) {
    Rig rig;
    ASSERT_TRUE(startWithTLSServer(rig, certs_->serverPem));
    rtest::FakeServer adminRelay, sourceRelay;
    // Two neighbouring ports are needed. If base were 9000, the configuration would name 9000,
    // title requests would go there and the source to 9001, each relayed to the matching port of
    // Icecast.
    const int base = rtest::freeTcpPort(true);
    ASSERT_TRUE(adminRelay.start(relayTo(rig.ice.port), false, base));
    ASSERT_TRUE(sourceRelay.start(relayTo(rig.ice.port + 1), false, base + 1));
    StreamSettings s;
    s.encode = "MP3";
    s.mount = "/shout.mp3";
    s.titleFile = rig.dir.file("title.txt");
    rtest::writeFile(s.titleFile, std::string(kTitle) + "\n");
    ASSERT_TRUE(startStream(rig, s, base, verifiedTLS(certs_->caFile), "localhost", "Shoutcast"));
    ASSERT_TRUE(rig.connected()) << rig.ravlyn.out();
    EXPECT_NE(rig.ravlyn.out().find("SERVER: Password OK\n"), std::string::npos);
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));
    EXPECT_TRUE(mountTitleBecomes(rig, s.mount, kTitle)) << rig.ice.mountTitle(s.mount);
    live::expectToneOnMount(rig, s.mount, 3);

    rig.ravlyn.stop();
    adminRelay.stop();
    sourceRelay.stop();
    std::vector<std::string> wire = sourceRelay.received();
    ASSERT_FALSE(wire.empty());
    // Makes sure the title did travel by this port; otherwise the clear-text search would have no
    // title request to look at.
    ASSERT_FALSE(adminRelay.received().empty()) << "the title request went through the relay";
    for (const std::string &connection : adminRelay.received()) wire.push_back(connection);
    expectNothingInClearText(wire);
    // The "icy-" header names belong to this protocol only, so they are looked for here and not in
    // the shared list.
    for (const std::string &connection : wire) EXPECT_EQ(connection.find("icy-"), std::string::npos);
}

TEST_F(TLSTest, CertificatesOfAnotherAuthorityOrHostAreRefusedBeforeAnyByteIsSent) {
    struct Case {
        const char *what;
        std::string pem;
        const char *server;
        std::string message;
    };
    // Each message names the server as configured and ends in a line end; the substr calls below
    // count on both the "GENERAL: TLS: " prefix and that last character.
    const Case cases[] = {
        {"another authority", certs_->otherCaServerPem, "127.0.0.1",
         "GENERAL: TLS: certificate verify failed for 127.0.0.1: unable to get local issuer certificate\n"},
        {"another host", certs_->wrongHostPem, "localhost",
         "GENERAL: TLS: certificate verify failed for localhost: hostname mismatch\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(startWithTLSServer(rig, c.pem));
        StreamSettings s;
        // The wait starts at one second, so the "Connecting in 2 seconds" line expected below can
        // only come from a wait that has grown.
        s.reconnectSecs = 1;
        const std::string status = rig.dir.file("status.json");
        s.extra = "StatusFile=" + status + "\n";
        ASSERT_TRUE(startStream(rig, s, rig.ice.port, verifiedTLS(certs_->caFile), c.server));
        ASSERT_TRUE(rig.ravlyn.waitForOutput(c.message, 20)) << rig.ravlyn.out();
        // The socket did connect: the connection's own line names the TLS check and its reason.
        const std::string reason = c.message.substr(14, c.message.size() - 15);
        const std::string serverLine = "SERVER: TLS check failed: " + reason + "\n";
        EXPECT_TRUE(rig.ravlyn.waitForOutput(serverLine, 5)) << rig.ravlyn.out();
        EXPECT_EQ(rig.ravlyn.out().find("SERVER: Unable to connect to socket"), std::string::npos) << rig.ravlyn.out();
        EXPECT_TRUE(live::waitUntil(10, [&] {
            return rtest::readFile(status).find("\"last_error\": \"TLS check failed: " + reason + "\"") !=
                   std::string::npos;
        })) << rtest::readFile(status);
        // It keeps trying, waiting longer after each refusal alike, and says
        // why once (a repeat is counted); the server never sees a source.
        EXPECT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connecting in 2 seconds\n", 10)) << rig.ravlyn.out();
        // Counted only after the longer wait was announced, so that a message repeated on a retry
        // would show up.
        EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), c.message), 1u) << rig.ravlyn.out();
        EXPECT_FALSE(rig.ice.hasMount(s.mount));
        EXPECT_EQ(rig.ice.errorLog().find("Source logging in"), std::string::npos);
        EXPECT_EQ(rig.ravlyn.out().find("SERVER: Connected"), std::string::npos);
        // Drops the 9 characters of "GENERAL: " and the line end: the log is searched for the text
        // from "TLS: " on.
        EXPECT_NE(logText(rig).find(c.message.substr(9, c.message.size() - 10)), std::string::npos) << logText(rig);
        EXPECT_TRUE(rig.ravlyn.running());
    }
}

TEST_F(TLSTest, UncheckedCertificatesStreamWithAWarningAtEveryConnect) {
    Rig rig;
    // This is the certificate refused in the test above, with the same authority file set, so only
    // ServerTLSVerify=0 can let the stream through.
    ASSERT_TRUE(startWithTLSServer(rig, certs_->otherCaServerPem));
    StreamSettings s;
    ASSERT_TRUE(startStream(rig, s, rig.ice.port, verifiedTLS(certs_->caFile) + "ServerTLSVerify=0\n"));
    ASSERT_TRUE(rig.connected()) << rig.ravlyn.out();
    const std::string warning =
        "TLS: ServerTLSVerify=0: the certificate of 127.0.0.1 is not checked; set ServerTLSVerify=1 to check it";
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "GENERAL: " + warning + "\n"), 1u) << rig.ravlyn.out();
    std::vector<std::string> logged = live::linesStartingWith(logText(rig), "");
    size_t warnings = 0;
    for (const std::string &line : logged) {
        if (line.find(warning) == std::string::npos) continue;
        warnings++;
        EXPECT_NE(line.find(" Error(libravlyn:"), std::string::npos) << line;
    }
    // The loop above checks nothing if no line matches, so the count is what proves that the
    // warning was logged.
    EXPECT_EQ(warnings, 1u) << logText(rig);
    live::expectToneOnMount(rig, s.mount, 3);
}

TEST_F(TLSTest, APlainServerOnATLSSettingFailsCleanly) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());  // plain HTTP only
    StreamSettings s;
    s.reconnectSecs = 1;
    ASSERT_TRUE(startStream(rig, s, rig.ice.port, verifiedTLS(certs_->caFile)));
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: TLS check failed: ", 30)) << rig.ravlyn.out();
    std::string out = rig.ravlyn.out();
    const std::string port = std::to_string(rig.ice.port);
    // Either reason is accepted, since a plain server may answer the TLS greeting with something
    // else or not complete a handshake at all.
    const std::string reasons[] = {"127.0.0.1 does not speak TLS on port " + port,
                                   "no TLS handshake from 127.0.0.1 on port " + port};
    // Both lines are looked for in one snapshot, taken once the SERVER line was seen, so the
    // GENERAL line must have been printed by then.
    for (const std::string prefix : {"GENERAL: TLS: ", "SERVER: TLS check failed: "}) {
        SCOPED_TRACE(prefix);
        bool said = false;
        for (const std::string &reason : reasons) said = said || out.find(prefix + reason) != std::string::npos;
        EXPECT_TRUE(said) << out;
    }
    EXPECT_EQ(out.find("SERVER: Unable to connect to socket"), std::string::npos) << out;
    EXPECT_FALSE(rig.ice.hasMount(s.mount));
    EXPECT_TRUE(rig.ravlyn.running());
}

TEST_F(TLSTest, StreamingResumesOverTLSWhenTheServerComesBack) {
    Rig rig;
    ASSERT_TRUE(startWithTLSServer(rig, certs_->serverPem));
    // The program keeps the port it was configured with, so the server has to come back on the
    // same one.
    const int port = rig.ice.port;
    StreamSettings s;
    s.reconnectSecs = 2;
    ASSERT_TRUE(startStream(rig, s, port, verifiedTLS(certs_->caFile), "localhost"));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));

    rig.ice.stop();
    // The loss has to be noticed before the server returns; the output keeps its earlier lines, so
    // the new connection shows as a second "Connected".
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Disconnected from server", 20));
    ASSERT_TRUE(rig.ice.start(port));
    EXPECT_TRUE(live::waitUntil(40, [&] { return rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n") >= 2; }))
        << rig.ravlyn.out();
    live::expectToneOnMount(rig, s.mount, 3);
    expectToneOverHttps(rig, s.mount, certs_->caFile);
}

// A TLS peer in the test plays Icecast2 and keeps the plaintext it received:
// the archive holds exactly the stream data that crossed the session.
TEST_F(TLSTest, TheArchiveHoldsTheBytesSentThroughTheSession) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    rtest::FakeServer server;
    const std::string pem = certs_->serverPem;
    ASSERT_TRUE(server.start([pem](rtest::FakeServer::Connection &c) {
        rtest::TlsServerSide tls;
        if (!tls.accept(c.fd, pem, 10)) return;
        if (tls.readUntil("\n\n", 10)) tls.send("HTTP/1.0 200 OK\r\n\r\n");
        tls.readUntilClosed(60);
        // Puts the decrypted bytes where the harness looks for received data. This happens only
        // when the script ends, so the test waits for the connection before it reads them.
        c.received = tls.received;
    }));
    rig.makeArchiveDir();
    StreamSettings s;
    s.encode = "MP3";
    s.mount = "/live.mp3";
    s.archive = true;
    ASSERT_TRUE(startStream(rig, s, server.port, verifiedTLS(certs_->caFile)));
    ASSERT_TRUE(rig.connected());
    rtest::sleepSeconds(4);
    double t0 = rtest::monotonicSeconds();
    rig.ravlyn.signal(SIGTERM);
    int status = rig.ravlyn.wait(30);
    fprintf(stderr, "exit %d after %.2f s\n", status, rtest::monotonicSeconds() - t0);
    ASSERT_TRUE(server.waitForConnections(1, 20));

    std::string received = server.received().at(0);
    // The first blank line ends the request. Later ones may occur by chance in the MP3 data and do
    // not matter, as find stops at the first.
    size_t handshakeEnd = received.find("\n\n");
    ASSERT_NE(handshakeEnd, std::string::npos);
    // 17 is the length of "SOURCE /live.mp3 ", with its closing space.
    EXPECT_EQ(received.compare(0, 17, "SOURCE /live.mp3 "), 0);
    std::string streamed = received.substr(handshakeEnd + 2);
    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    std::string archive = rtest::readFile(rig.archiveDir() + "/" + files[0]);
    // Over about 4 s this asks for some 10000 bytes a second, or 80 kbit/s, so two empty or tiny
    // results cannot pass as equal.
    EXPECT_GT(streamed.size(), 40000u);
    EXPECT_EQ(archive.size(), streamed.size());
    // Compared inside EXPECT_TRUE so that a failure does not print the binary data. Prefix 1 means
    // the server has extra bytes at the end, suffix 1 that it has them at the start; the size test
    // keeps the subtraction from wrapping.
    EXPECT_TRUE(archive == streamed) << "the archive differs from the bytes the server received; prefix "
                                     << (streamed.compare(0, archive.size(), archive) == 0) << " suffix "
                                     << (streamed.size() >= archive.size() && streamed.compare(streamed.size() - archive.size(), archive.size(), archive) == 0);
}

}  // namespace
