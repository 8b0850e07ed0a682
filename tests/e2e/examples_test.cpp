// The example configurations of examples/ as a broadcaster would use them:
// each one, with only its server address, port and password pointed at a
// local Icecast2, starts ravlyn on a dummy JACK server's tone client, logs in
// without "Password Failed" or a socket error, and puts the tone on the air.
// The TLS example goes to a second Icecast2 that speaks only TLS, with its
// authority file pointed at the test's private authority.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Example {
    const char *file;
    const char *mount;  // where listeners find it on the test's Icecast2
    bool shoutcast;     // source on port + 1, the shoutcast-compat socket
    bool tls;           // to the TLS server, by the name its certificate carries
    int rate;           // of the stream listeners get
};

const char kShoutcastMount[] = "/shout.mp3";

const Example kExamples[] = {
    {"icecast2-vorbis.cfg", "/live.ogg", false, false, 44100},
    {"icecast2-mp3.cfg", "/live.mp3", false, false, 44100},
    {"shoutcast-mp3.cfg", kShoutcastMount, true, false, 44100},
    {"icecast2-tls-vorbis.cfg", "/live.ogg", false, true, 44100},
    {"icecast2-opus.cfg", "/live.opus", false, false, 48000},
    {"icecast2-flac.cfg", "/live.oga", false, false, 44100},
    {"icecast2-aac.cfg", "/live.aac", false, false, 44100},
};

// Rewrites the lines of the given keys; every other line stays as written.
std::string withSettings(const std::string &config, const std::vector<std::pair<std::string, std::string>> &settings) {
    std::istringstream in(config);
    std::string line, out;
    while (std::getline(in, line)) {
        for (const auto &s : settings)
            if (line.compare(0, s.first.size() + 1, s.first + "=") == 0) line = s.first + "=" + s.second;
        out += line + "\n";
    }
    return out;
}

bool hasLine(const std::string &text, const std::string &line) {
    return text.find(line + "\n") != std::string::npos;
}

class ExamplesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        jack_ = new rtest::JackServer();
        tone_ = new rtest::ToneClient();
        icecast_ = new rtest::IcecastServer();
        tlsIcecast_ = new rtest::IcecastServer();
        certs_ = rtest::sharedTestCertificates();
        ready_ = jack_->start(44100) && tone_->start(*jack_, "tone", 440.0, 660.0, 0.5) &&
                 icecast_->start(rtest::freeTcpPort(true), kShoutcastMount) && certs_;
        if (certs_) tlsIcecast_->tlsCertificate = certs_->serverPem;
        ready_ = ready_ && tlsIcecast_->start(rtest::freeTcpPort(true), kShoutcastMount);
    }
    static void TearDownTestSuite() {
        delete tlsIcecast_;
        tlsIcecast_ = nullptr;
        certs_ = nullptr;
        delete icecast_;
        delete tone_;
        delete jack_;
        icecast_ = nullptr;
        tone_ = nullptr;
        jack_ = nullptr;
    }
    static rtest::JackServer *jack_;
    static rtest::ToneClient *tone_;
    static rtest::IcecastServer *icecast_;
    static rtest::IcecastServer *tlsIcecast_;
    static const rtest::TestCertificates *certs_;
    static bool ready_;
};

rtest::JackServer *ExamplesTest::jack_ = nullptr;
rtest::ToneClient *ExamplesTest::tone_ = nullptr;
rtest::IcecastServer *ExamplesTest::icecast_ = nullptr;
rtest::IcecastServer *ExamplesTest::tlsIcecast_ = nullptr;
const rtest::TestCertificates *ExamplesTest::certs_ = nullptr;
bool ExamplesTest::ready_ = false;

std::string settingOf(const std::string &config, const std::string &key) {
    std::istringstream in(config);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return "";
}

// ServerStreamURL is the station's web page, announced as it is written: an
// example whose page repeats its Server and Port keeps announcing the old
// port after only Port was changed.
TEST(ExampleFiles, TheStreamPageRepeatsNeitherServerNorPort) {
    std::vector<std::string> files;
    for (const Example &ex : kExamples) files.push_back(std::string(RAVLYN_SOURCE_DIR) + "/examples/" + ex.file);
    files.push_back(std::string(RAVLYN_SOURCE_DIR) + "/packaging/systemd/studio.cfg");
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        std::string config = rtest::readFile(file);
        std::string page = settingOf(config, "ServerStreamURL");
        ASSERT_FALSE(page.empty());
        EXPECT_EQ(page.find(":" + settingOf(config, "Port")), std::string::npos) << page;
        EXPECT_EQ(page.find("//" + settingOf(config, "Server")), std::string::npos) << page;
    }
}

TEST_F(ExamplesTest, EachExampleStreamsTheToneToIcecast) {
    ASSERT_TRUE(ready_) << "JACK, the tone client or Icecast2 did not start\n" << icecast_->errorLog();
    for (const Example &ex : kExamples) {
        SCOPED_TRACE(ex.file);
        rtest::TempDir dir;
        std::string original = rtest::readFile(std::string(RAVLYN_SOURCE_DIR) + "/examples/" + ex.file);
        ASSERT_FALSE(original.empty());
        rtest::IcecastServer *server = ex.tls ? tlsIcecast_ : icecast_;
        std::string config = withSettings(original, {{"Server", ex.tls ? "localhost" : "127.0.0.1"},
                                                     {"Port", std::to_string(server->port)},
                                                     {"ServerPassword", server->sourcePassword},
                                                     {"ServerTLSCAFile", certs_->caFile}});
        rtest::writeFile(dir.file("ravlyn.cfg"), config);

        rtest::Process ravlyn;
        ASSERT_TRUE(ravlyn.start({RAVLYN_BINARY, "-c", dir.file("ravlyn.cfg"), "tone:out_l", "tone:out_r"},
                                 jack_->env(), dir.path));
        bool connected = ravlyn.waitForOutput("SERVER: Connected\n", 20);
        bool mounted = connected && server->waitForMount(ex.mount, 15);
        std::string out = ravlyn.out();
        EXPECT_TRUE(connected) << out << ravlyn.err();
        EXPECT_TRUE(mounted) << server->statusJson();
        EXPECT_EQ(out.find("Password Failed"), std::string::npos) << out;
        EXPECT_EQ(out.find("Unable to connect to socket"), std::string::npos) << out;
        EXPECT_EQ(out.find("GENERAL: TLS:"), std::string::npos) << out;
        if (ex.shoutcast) {
            EXPECT_TRUE(hasLine(out, "SERVER: Password OK")) << out;
        }

        if (mounted) {
            rtest::DecodedAudio audio;
            ASSERT_TRUE(rtest::decodeWithFfmpeg(server->listenUrl(ex.mount), 3, &audio, 30));
            EXPECT_EQ(audio.channels, 2);
            EXPECT_EQ(audio.rate, ex.rate);
            ASSERT_GT(audio.frames(), (size_t)ex.rate);
            EXPECT_NEAR(rtest::dominantFrequency(audio, 0), 440.0, 3.0);
            EXPECT_NEAR(rtest::dominantFrequency(audio, 1), 660.0, 3.0);
        }
        out = ravlyn.out();
        EXPECT_EQ(out.find("Disconnected from server"), std::string::npos) << out;
        EXPECT_TRUE(ravlyn.running()) << out << ravlyn.err();

        ravlyn.stop();
        EXPECT_TRUE(server->waitForMount(ex.mount, 15, false)) << "the source stayed on " << ex.mount;
    }
}

}  // namespace
