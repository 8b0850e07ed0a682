// Choosing the JACK ports: by name or by a -p pattern, against a real dummy
// JACK server with the tone client (system:capture_1/2 and tone:out_l/r are
// its output ports, in that listing order).
#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

struct PortCase {
    const char *what;
    std::vector<std::string> args;
    std::string out;  // stdout without the status lines
    std::string err;  // the end of stderr
};

bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Ports, RefusedChoicesCloseTheClientAndExit1) {
    const PortCase cases[] = {
        {"pattern matching one port", {"-p", "tone:out_l"},
         "registering with tone:out_l\nCould not find at least two output ports matching (tone:out_l)\n", ""},
        // in_1 of ravlyn and system:playback_1 are input ports and do not count.
        {"pattern matching one output and two inputs", {"-p", "_1"},
         "registering with system:capture_1\nCould not find at least two output ports matching (_1)\n", ""},
        {"pattern matching nothing", {"-p", "nosuch"}, "Could not find at least two output ports matching (nosuch)\n",
         ""},
        {"unknown first port", {"nosuch:port"}, "", "cannot connect input port ravlyn:in_1 to nosuch:port\n"},
        {"unknown second port", {"tone:out_l", "nosuch:port"}, "",
         "cannot connect input port ravlyn:in_2 to nosuch:port\n"},
        {"an input port as source", {"system:playback_1"}, "",
         "cannot connect input port ravlyn:in_1 to system:playback_1\n"},
        {"own client name", {"-n", "studio", "nosuch:port"}, "",
         "cannot connect input port studio:in_1 to nosuch:port\n"},
        {"ring buffer too large to create", {"-B", "4294967295", "tone:out_l"}, "",
         "cannot create a ring buffer of 4294967295 bytes\n"},
    };
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    rig.writeConfig(StreamSettings(), rtest::freeTcpPort());
    for (const PortCase &c : cases) {
        SCOPED_TRACE(c.what);
        rtest::Process p;
        std::vector<std::string> argv{RAVLYN_BINARY, "-c", rig.config};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(p.start(argv, rig.jack.env(), rig.dir.path));
        EXPECT_EQ(p.wait(20), 1);
        EXPECT_EQ(rtest::withoutStatusLines(p.out()), c.out);
        EXPECT_TRUE(endsWith(p.err(), c.err)) << p.err();
    }
}

// Four output ports match ":": only the first two in listing order are taken.
TEST(Ports, PatternTakesTheFirstTwoOutputPortsInListingOrder) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    rig.writeConfig(StreamSettings(), rtest::freeTcpPort());
    ASSERT_TRUE(rig.startRavlyn({"-p", ":"}));
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connnecting to", 15));
    EXPECT_EQ(live::linesStartingWith(rig.ravlyn.out(), "registering with "),
              (std::vector<std::string>{"registering with system:capture_1", "registering with system:capture_2"}));
    EXPECT_TRUE(rig.ravlyn.running());
}

// -p with two tone ports streams them as left and right; port arguments
// given beside it are ignored.
TEST(Ports, PatternMatchingTheToneStreamsBothChannels) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    rig.writeConfig(s, rig.ice.port);
    ASSERT_TRUE(rig.startRavlyn({"-p", "tone:out", "ignored:port"}));
    ASSERT_TRUE(rig.connected());
    EXPECT_EQ(rtest::withoutStatusLines(rig.ravlyn.out()).find("registering with tone:out_l\nregistering with tone:out_r\n"), 0u);
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));
    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(rig.ice.listenUrl(s.mount), 5, &a));
    ASSERT_EQ(a.channels, 2);
    EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);
    EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), live::kRightHz, 2.0);
}

}  // namespace
