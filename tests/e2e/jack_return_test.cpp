// JACK sources that come back: the tone client stops mid-stream and starts
// again, as a studio's player or mixer does when it restarts; ravlyn keeps
// streaming (silence meanwhile) and connects the returning ports itself.
#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

struct ReturnCase {
    const char *what;
    std::vector<std::string> args;
};

const ReturnCase kReturnCases[] = {
    {"ByName", {"tone:out_l", "tone:out_r"}},
    {"ByPattern", {"-p", "tone:out"}},
};

void PrintTo(const ReturnCase &c, std::ostream *os) { *os << c.what; }

class SourceReturns : public ::testing::TestWithParam<ReturnCase> {};

TEST_P(SourceReturns, ToneComesBackOnTheMountWithoutARestart) {
    const ReturnCase &c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.mount = "/return.ogg";
    rig.writeConfig(s, rig.ice.port);
    ASSERT_TRUE(rig.startRavlyn(c.args));
    ASSERT_TRUE(rig.connected());
    live::expectToneOnMount(rig, s.mount, 3);

    rig.tone.stop();
    ASSERT_TRUE(rig.ravlyn.waitForOutput("JACK: tone:out_r went away; ravlyn:in_2 waits for it to return\n", 10));
    EXPECT_NE(rig.ravlyn.out().find("JACK: tone:out_l went away; ravlyn:in_1 waits for it to return\n"),
              std::string::npos);
    // The stream goes on meanwhile (silence), on the same connection.
    rtest::sleepSeconds(3);
    EXPECT_TRUE(rig.ravlyn.running());
    EXPECT_TRUE(rig.ice.hasMount(s.mount));

    ASSERT_TRUE(rig.tone.start(rig.jack, "tone", live::kLeftHz, live::kRightHz, live::kToneAmplitude));
    ASSERT_TRUE(rig.ravlyn.waitForOutput("JACK: tone:out_r is back, connected to ravlyn:in_2\n", 10));
    EXPECT_NE(rig.ravlyn.out().find("JACK: tone:out_l is back, connected to ravlyn:in_1\n"), std::string::npos);
    live::expectJackClientAlive(rig);
    // Let what the ring buffer held of the silence go out first.
    rtest::sleepSeconds(2);
    live::expectToneOnMount(rig, s.mount, 4);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n"), 1u);
    // One line each way per channel, however many port changes JACK reported.
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), " went away; "), 2u);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), " is back, "), 2u);
}

INSTANTIATE_TEST_SUITE_P(Live, SourceReturns, ::testing::ValuesIn(kReturnCases),
                         [](const ::testing::TestParamInfo<ReturnCase> &info) { return std::string(info.param.what); });

// The port watcher acts on JACK's port news, not on its periodic look: with
// that look made ten minutes apart (a test seam), a source that goes away and
// comes back is still noted and re-wired at once.
TEST(SourceReturns, ReWiredOnThePortNewsNotOnThePeriodicLook) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.mount = "/news.ogg";
    rig.extraEnv.push_back("RAVLYN_TEST_PORT_LOOK_SECONDS=600");
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    rtest::sleepSeconds(1);

    rig.tone.stop();
    ASSERT_TRUE(rig.ravlyn.waitForOutput("JACK: tone:out_r went away; ravlyn:in_2 waits for it to return\n", 10));
    double startedAt = rtest::monotonicSeconds();
    ASSERT_TRUE(rig.tone.start(rig.jack, "tone", live::kLeftHz, live::kRightHz, live::kToneAmplitude));
    double toneUpAt = rtest::monotonicSeconds();
    ASSERT_TRUE(rig.ravlyn.waitForOutput("JACK: tone:out_r is back, connected to ravlyn:in_2\n", 10));
    double backAt = rtest::monotonicSeconds();
    EXPECT_NE(rig.ravlyn.out().find("JACK: tone:out_l is back, connected to ravlyn:in_1\n"), std::string::npos);
    live::expectJackClientAlive(rig);
    // Figures only: the tone client's start includes its own wait for JACK.
    printf("FIGURES port_rewire: tone_start_s=%.3f rewired_after_tone_up_s=%.3f\n", toneUpAt - startedAt,
           backAt - toneUpAt);
}

// A connection the user removed by hand while the source stayed is left alone.
TEST(SourceReturns, AHandMadeDisconnectStaysDisconnected) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.mount = "/hand.ogg";
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_EQ(rtest::runCommand({"jack_disconnect", "-s", rig.jack.name, "tone:out_l", "ravlyn:in_1"}, 10), 0);
    // Another client's ports come and go meanwhile.
    rtest::ToneClient other;
    ASSERT_TRUE(other.start(rig.jack, "other"));
    other.stop();
    rtest::sleepSeconds(3);
    EXPECT_TRUE(rig.jack.connections("ravlyn:in_1").empty());
    EXPECT_EQ(rig.ravlyn.out().find("JACK: "), std::string::npos);
}

}  // namespace
