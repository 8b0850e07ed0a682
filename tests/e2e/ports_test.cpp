// Choosing the JACK ports: by name or by a -p pattern, against a real dummy
// JACK server with the tone client (system:capture_1/2 and tone:out_l/r are
// its output ports, in that listing order).
#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

// One command line that ravlyn must refuse: args go after "-c" and the config path, and the run
// has to exit 1 with the two texts below.
struct PortCase {
    const char *what;
    std::vector<std::string> args;
    // Compared whole, so an empty text means that nothing but status lines may appear on stdout.
    std::string out;  // stdout without the status lines
    // Compared as a suffix, so other lines may come before it; an empty text matches any stderr
    // and checks nothing.
    std::string err;  // the end of stderr
};

// The size test has to come first: with a tail longer than the text the unsigned subtraction would
// wrap and compare() would throw std::out_of_range.
bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The limits are literal text and hold at 44100 Hz only: 2 * 8192 = 16384 and 60 * 44100 * 4 =
// 10584000. A rig started at another rate would need other numbers. "-1" parses and is out of
// range, while "64k" needs the other fault text.
std::string ringRefused(const std::string &value, const std::string &fault = "out of range") {
    return "-B " + value + " is " + fault +
           ": write a number of bytes from 16384 to 10584000 (two blocks to 60 s of audio at 44100 Hz)\n";
}

TEST(Ports, RefusedChoicesCloseTheClientAndExit1) {
    // With -p each port is printed as it is taken, so a single match leaves its "registering with"
    // line ahead of the failure. Ports given by name fail at the connect instead, and in_1 or in_2
    // in the message tells which argument was refused.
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
        // At the dummy server's 44100 Hz: two blocks of 8192 bytes up to 60 s of 4-byte samples.
        {"ring buffer far beyond a minute", {"-B", "4294967295", "tone:out_l"}, "", ringRefused("4294967295")},
        {"ring buffer just beyond a minute", {"-B", "10584001", "tone:out_l"}, "", ringRefused("10584001")},
        {"ring buffer of one block", {"-B", "8192", "tone:out_l"}, "", ringRefused("8192")},
        {"ring buffer of nothing", {"-B", "0", "tone:out_l"}, "", ringRefused("0")},
        {"negative ring buffer", {"-B", "-1", "tone:out_l"}, "", ringRefused("-1")},
        {"ring buffer in other units", {"-B", "64k", "tone:out_l"}, "", ringRefused("64k", "not a number")},
    };
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    // The runs must end before any connection, so no Icecast is started and the config just names
    // a free port.
    rig.writeConfig(StreamSettings(), rtest::freeTcpPort());
    for (const PortCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new Process for each case keeps the output of earlier cases out of the comparisons.
        rtest::Process p;
        std::vector<std::string> argv{RAVLYN_BINARY, "-c", rig.config};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(p.start(argv, rig.jack.env(), rig.dir.path));
        // ravlyn keeps retrying a server it cannot reach, so a choice accepted by mistake shows as
        // a run that has not ended by itself.
        EXPECT_EQ(p.wait(20), 1);
        EXPECT_EQ(rtest::withoutStatusLines(p.out()), c.out);
        EXPECT_TRUE(endsWith(p.err(), c.err)) << p.err();
    }
}

// The edges of the -B range start; the check comes before any port is made.
TEST(Ports, RingBufferWithinRangeStarts) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    rig.writeConfig(StreamSettings(), rtest::freeTcpPort());
    // Both limits are inclusive: 10584000 starts here, while 10584001 is refused in the test
    // above.
    for (const char *bytes : {"16384", "10584000"}) {
        SCOPED_TRACE(bytes);
        ASSERT_TRUE(rig.startRavlyn({"-B", bytes, "tone:out_l", "tone:out_r"}));
        // An attempt is enough to show that the size was accepted; no server has to answer. The
        // text must match ravlyn's output letter for letter, with its three n's.
        EXPECT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connnecting to", 15)) << rig.ravlyn.err();
        EXPECT_TRUE(rig.ravlyn.running());
        rig.expectNoSanitizerReports();
    }
}

// A ring buffer (-B) must hold two JACK periods, or every period is refused
// and the listener hears nothing: with 8192-frame periods -B 16384 and 32768
// are raised at the start, and a period that grows while streaming raises it
// then; each time a line says so, and the tone goes out whole.
TEST(Ports, RingBufferBelowTwoPeriodsIsRaised) {
    struct PeriodCase {
        const char *what;
        int startPeriod;
        int laterPeriod;  // 0: none
        std::string option;
        std::string line;
    } cases[] = {
        // The smallest ring buffer taken (two blocks) against 4096 frames,
        // where one period did not even fit the 16383 bytes JACK gives.
        {"--bufsize=16384 at 4096 frames", 4096, 0, "--bufsize=16384",
         "JACK: the ring buffer (-B 16384) holds less than two periods of 4096 frames: raised to 65536 bytes\n"},
        {"-B 16384 at 8192 frames", 8192, 0, "-B16384",
         "JACK: the ring buffer (-B 16384) holds less than two periods of 8192 frames: raised to 131072 bytes\n"},
        {"-B 32768 at 8192 frames", 8192, 0, "-B32768",
         "JACK: the ring buffer (-B 32768) holds less than two periods of 8192 frames: raised to 131072 bytes\n"},
        {"-B 16384, then 8192 frames", 1024, 8192, "-B16384",
         "JACK: the ring buffer (-B 16384) holds less than two periods of 8192 frames: raised to 131072 bytes\n"},
    };
    for (const PeriodCase &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        ASSERT_TRUE(rig.startJack(44100, c.startPeriod));
        ASSERT_TRUE(rig.ice.start());
        StreamSettings s;
        rig.writeConfig(s, rig.ice.port);
        ASSERT_TRUE(rig.startRavlyn({c.option, "tone:out_l", "tone:out_r"}));
        ASSERT_TRUE(rig.connected());
        if (c.laterPeriod) {
            EXPECT_EQ(rig.ravlyn.out().find("JACK: the ring buffer"), std::string::npos);
            std::vector<std::string> argv{"env"};
            for (const std::string &e : rig.jack.env()) argv.push_back(e);
            argv.insert(argv.end(), {"jack_bufsize", std::to_string(c.laterPeriod)});
            ASSERT_EQ(rtest::runCommand(argv, 20), 0);
        }
        EXPECT_TRUE(rig.ravlyn.waitForOutput(c.line, 10));
        EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "JACK: the ring buffer"), 1u);
        rtest::sleepSeconds(1);
        size_t refusedBefore = rtest::countOf(rig.ravlyn.out(), "ringbuffer full");
        live::expectToneOnMount(rig, s.mount, 3);
        EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "ringbuffer full"), refusedBefore);
        live::expectJackClientAlive(rig);
    }
}

// After the ports, before the first connection: what the settings will do,
// one line each, never the password.
TEST(Ports, StartUpSummaryFollowsThePorts) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    rig.makeArchiveDir();  // an archive directory that is not there stops the program
    const int port = rtest::freeTcpPort();
    const std::string p = std::to_string(port);
    const std::string titles = rig.dir.file("title.txt");
    struct SummaryCase {
        const char *what;
        std::string settings;  // before the rig's own lines, so these are used
        std::string summary;
    } cases[] = {
        {"Vorbis quality, no archive, no titles", "",
         "Server: Icecast2 127.0.0.1:" + p + ", mount /live.ogg\nCodec: OggVorbis, 44100 Hz stereo, quality 4\n"
         "Archive: no archive\nTitles: no titles\n"},
        {"Vorbis bitrate, mono, WAV archive, title file",
         "OggBitrateQualityFlag=Bitrate Management\nNumberChannels=1\nSamplerate=22050\nBitrateNominal=64\n"
         "SaveDirectoryFlag=1\nSaveAsWAV=1\nExternalFile=" + titles + "\n",
         "Server: Icecast2 127.0.0.1:" + p + ", mount /live.ogg\nCodec: OggVorbis, 22050 Hz mono, 64 kbit/s\n"
         "Archive: " + rig.dir.file("archive") + ", .wav files\nTitles: from " + titles + "\n"},
        {"MP3 constant bitrate to Shoutcast, locked title", "ServerType=Shoutcast\nEncode=MP3\nBitrateNominal=192\n"
         "SaveDirectoryFlag=1\nLockMetadataFlag=1\nLockMetadata=Station ID\n",
         "Server: Shoutcast 127.0.0.1:" + p + " (source port " + std::to_string(port + 1) + "), no mount\n"
         "Codec: MP3, 44100 Hz stereo, 192 kbit/s CBR\nArchive: " + rig.dir.file("archive") + ", .mp3 files\n"
         "Titles: locked to 'Station ID'\n"},
        {"MP3 variable bitrate to Icecast 1.x", "ServerType=Icecast\nEncode=MP3\nLameCBRFlag=0\nLameVBRMode=vbr_abr\n"
         "BitrateMin=64\nBitrateMax=192\nServerMountpoint=a\x07" "b c\n",
         "Server: Icecast 127.0.0.1:" + p + ", mount /a%07b%20c\nCodec: MP3, 44100 Hz stereo, vbr_abr 128 kbit/s (64 "
         "to 192)\nArchive: no archive\nTitles: no titles\n"},
        {"over TLS, a control byte in a path", "ServerTLS=1\nExternalFile=/tmp/t\x1b" "[2J\n",
         "Server: Icecast2 127.0.0.1:" + p + ", mount /live.ogg, TLS\nCodec: OggVorbis, 44100 Hz stereo, quality 4\n"
         "Archive: no archive\nTitles: from /tmp/t?[2J\n"},
        {"TLS unchecked", "ServerTLS=1\nServerTLSVerify=0\n",
         "Server: Icecast2 127.0.0.1:" + p + ", mount /live.ogg, TLS without certificate check\n"
         "Codec: OggVorbis, 44100 Hz stereo, quality 4\nArchive: no archive\nTitles: no titles\n"},
    };
    for (const SummaryCase &c : cases) {
        SCOPED_TRACE(c.what);
        rig.writeConfig(StreamSettings(), port);
        rtest::writeFile(rig.config, c.settings + rtest::readFile(rig.config));
        ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
        EXPECT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connnecting to", 15)) << rig.ravlyn.err();
        const std::string out = rtest::withoutStatusLines(rig.ravlyn.out());
        EXPECT_EQ(out, c.summary);
        EXPECT_EQ(rig.ravlyn.out().find("sourcepass"), std::string::npos);
        rig.expectNoSanitizerReports();
    }
}

// Four output ports match ":": only the first two in listing order are taken.
TEST(Ports, PatternTakesTheFirstTwoOutputPortsInListingOrder) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    rig.writeConfig(StreamSettings(), rtest::freeTcpPort());
    // Full JACK port names have the form client:port, so ":" matches every one of them, input
    // ports included.
    ASSERT_TRUE(rig.startRavlyn({"-p", ":"}));
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Connnecting to", 15));
    // The whole list is compared, so a third port taken or a swapped pair fails as well.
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
    // An unknown port that was really tried would end the run with status 1, so connecting at all
    // shows that "ignored:port" was left alone.
    ASSERT_TRUE(rig.startRavlyn({"-p", "tone:out", "ignored:port"}));
    ASSERT_TRUE(rig.connected());
    // Position 0 means that the two lines open the output, left before right, ahead of the
    // settings summary.
    EXPECT_EQ(rtest::withoutStatusLines(rig.ravlyn.out()).find("registering with tone:out_l\nregistering with tone:out_r\n"), 0u);
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));
    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(rig.ice.listenUrl(s.mount), 5, &a));
    ASSERT_EQ(a.channels, 2);
    // The tones differ, 440 Hz on the left and 660 Hz on the right, so swapped channels would miss
    // the 2 Hz tolerance.
    EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);
    EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), live::kRightHz, 2.0);
}

}  // namespace
