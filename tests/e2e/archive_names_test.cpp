// Archives an engineer can use, from a real stream (dummy JACK, tone client,
// a private Icecast2): names from ArchiveNameTemplate.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

// The file is named by the template at the local time of the connection,
// and holds the stream.
TEST(ArchiveNames, TemplateNamesTheFileByTheConnectionTime) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    rig.makeArchiveDir();
    StreamSettings s;
    s.archive = true;
    s.extra = "ArchiveNameTemplate=%Y-%m-%d_%H-%M-%S_{name}\n";
    time_t before = time(nullptr);
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    time_t after = time(nullptr);
    rtest::sleepSeconds(3);
    rig.ravlyn.signal(SIGINT);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);

    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    struct tm stamp = {};
    const char *rest = strptime(files[0].c_str(), "%Y-%m-%d_%H-%M-%S", &stamp);
    ASSERT_NE(rest, nullptr) << files[0];
    EXPECT_EQ(files[0].size(), 19 + strlen("_live test.ogg")) << files[0];
    EXPECT_STREQ(rest, "_live test.ogg");
    stamp.tm_isdst = -1;
    time_t named = mktime(&stamp);
    EXPECT_GE(named, before);
    EXPECT_LE(named, after);
    rtest::expectCompleteOggArchive(rig.archiveDir() + "/" + files[0]);
}

}  // namespace

namespace {

// One extra ravlyn beside the rig's own, streaming the same tone to its own
// mount and archiving into its own directory.
struct Archiver {
    std::string name, encode, mount, dir;
    bool wav = false;
    rtest::Process proc;
};

std::string archiverConfig(Rig &rig, const Archiver &a) {
    StreamSettings s;
    s.encode = a.encode;
    s.mount = a.mount;
    s.archive = true;
    s.wav = a.wav;
    s.extra = "ArchiveNameTemplate=%Y-%m-%d_%H-%M-%S_{name}\nArchiveSplitMinutes=1\n";
    return live::configText(s, rig.ice.port, a.dir);  // archives in a.dir/archive
}

// ArchiveSplitMinutes' minute for the split test, through the program's test
// seam, so its three "minutes" pass in seconds; the cuts are counted from
// local midnight as the program's are.
const int kMinuteSeconds = 10;
const double kRunSeconds = 3 * kMinuteSeconds + 2;

// Waits until the clock is at most `latest` seconds into its period of
// kMinuteSeconds, so that a run of kRunSeconds started now crosses exactly
// three boundaries whatever second it began on.
void waitForEarlyInTheMinute(int latest) {
    for (int i = 0; i < 20 * kMinuteSeconds; i++) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        long sinceMidnight = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
        if (sinceMidnight % kMinuteSeconds <= latest) return;
        rtest::sleepSeconds(0.1);
    }
}

double probeSeconds(const std::string &path) {
    std::string out;
    rtest::runCommand({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, 30, &out);
    return atof(out.c_str());
}

// A stream of three "minutes" (shortened) and 2 s with ArchiveSplitMinutes=1,
// archived as WAV, Ogg and MP3 at once: a new file on every minute, every
// file playing alone, and the files joined back (WAV data end to end, Ogg and
// MP3 bytes end to end) give the tone without a gap or a repeat anywhere.
TEST(ArchiveSplit, OneMinuteFilesJoinBackWithoutAGap) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    Archiver archivers[] = {{"split-wav", "OggVorbis", "/split-wav.ogg", rig.dir.file("wav"), true, {}},
                            {"split-ogg", "OggVorbis", "/split.ogg", rig.dir.file("ogg"), false, {}},
                            {"split-mp3", "MP3", "/split.mp3", rig.dir.file("mp3"), false, {}}};
    // Connected well before a minute ends, the run below ends before the
    // fourth boundary: a part, two whole minutes, a part.
    waitForEarlyInTheMinute(2);
    std::vector<std::string> env = rig.jack.env();
    env.push_back("RAVLYN_TEST_SPLIT_MINUTE_SECONDS=" + std::to_string(kMinuteSeconds));
    for (Archiver &a : archivers) {
        rtest::runCommand({"mkdir", "-p", a.dir + "/archive"}, 5);
        std::string config = a.dir + "/ravlyn.cfg";
        rtest::writeFile(config, archiverConfig(rig, a));
        ASSERT_TRUE(a.proc.start({RAVLYN_BINARY, "-c", config, "-n", a.name, "tone:out_l", "tone:out_r"},
                                 env, a.dir));
    }
    for (Archiver &a : archivers) ASSERT_TRUE(a.proc.waitForOutput("SERVER: Connected", 20)) << a.name;
    rtest::sleepSeconds(kRunSeconds);
    for (Archiver &a : archivers) a.proc.signal(SIGINT);
    for (Archiver &a : archivers) EXPECT_EQ(a.proc.wait(30), 0) << a.name;

    for (Archiver &a : archivers) {
        SCOPED_TRACE(a.name);
        const std::string archive = a.dir + "/archive";
        std::vector<std::string> paths;
        for (const std::string &n : rtest::listDir(archive)) paths.push_back(archive + "/" + n);
        // Three minute boundaries passed: a part, two whole minutes, a part.
        ASSERT_EQ(paths.size(), 4u);
        for (size_t i = 0; i < paths.size(); i++) {
            SCOPED_TRACE(paths[i]);
            std::string name = paths[i].substr(archive.size() + 1);
            if (i > 0) {
                EXPECT_EQ(atoi(name.substr(17, 2).c_str()) % kMinuteSeconds, 0) << "a cut on the minute";
            }
            double seconds = probeSeconds(paths[i]);
            if (i == 1 || i == 2) {
                EXPECT_NEAR(seconds, kMinuteSeconds, 0.3);
            }
            if (a.encode == "OggVorbis" && !a.wav) {
                rtest::expectCompleteOggArchive(paths[i]);
            }
            rtest::DecodedAudio alone;
            ASSERT_TRUE(rtest::decodeWithFfmpeg(paths[i], 0, &alone));
            ASSERT_EQ(alone.channels, 2);
            EXPECT_NEAR(rtest::dominantFrequency(alone, 0, 100, 2000), live::kLeftHz, 2.0);
        }
        bool ogg = a.encode == "OggVorbis" && !a.wav;
        std::string joined = a.wav ? live::joinWav(paths, a.dir + "/joined.wav")
                                   : live::joinBytes(paths, a.dir + (a.encode == "MP3" ? "/joined.mp3" : "/joined.ogg"));
        if (ogg) {
            // The files end to end are one chained Ogg stream. ffmpeg carries
            // its decoder's overlap from one logical stream into the next
            // (128 extra samples at each link), so the Xiph decoder, which
            // starts every link afresh as the format says, reads the chain.
            std::string pcm = a.dir + "/joined-ogg.wav";
            ASSERT_EQ(rtest::runCommand({"oggdec", "-Q", "-o", pcm, joined}, 120), 0);
            joined = pcm;
        }
        rtest::DecodedAudio whole;
        ASSERT_TRUE(rtest::decodeWithFfmpeg(joined, 0, &whole, 120));
        EXPECT_NEAR((double)whole.frames() / whole.rate, kRunSeconds, 3);
        std::vector<size_t> joins;
        size_t at = 0;
        for (size_t i = 0; i + 1 < paths.size(); i++) {
            at += (size_t)(probeSeconds(paths[i]) * whole.rate);
            joins.push_back(at);
        }
        // The Ogg Vorbis encoder ends and starts a logical stream at each
        // cut; its edge may be heard, but not a gap.
        int windows = live::expectToneContinues(whole, 0, live::kLeftHz, joins, ogg);
        // Every 0.1 s window but the first second's and the last half
        // second's, of a run as short as the length check above allows.
        EXPECT_GT(windows, (int)(10 * (kRunSeconds - 3 - 1.5)));
        live::expectToneContinues(whole, 1, live::kRightHz, joins, ogg);
        EXPECT_EQ(rtest::countOf(a.proc.out(), "ringbuffer full"), 0u);
    }
}

}  // namespace

namespace {

// The title file changes while the server is away: the archive file of the
// next connection holds one logical stream, and it carries the new title
// from its first page (not the title from before the outage, replaced a
// moment later by a second stream that ffmpeg cannot find behind the first).
TEST(ArchiveReconnect, TheNextFileStartsWithTheTitleCurrentThen) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    rig.makeArchiveDir();
    StreamSettings s;
    s.archive = true;
    s.reconnectSecs = 1;
    s.titleFile = rig.dir.file("title.txt");
    s.extra = "ArchiveNameTemplate=%Y-%m-%d_%H-%M-%S_{name}\n";
    rtest::writeFile(s.titleFile, "Before - Outage\n");
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ravlyn.waitForOutput("SERVER: Changing metadata to Before - Outage", 10));
    rtest::sleepSeconds(1);
    int port = rig.ice.port;
    rig.ice.stop();
    ASSERT_TRUE(rig.ravlyn.waitForOutput("Disconnected from server", 20));
    rtest::writeFile(s.titleFile, "After - Outage\n");
    rtest::sleepSeconds(2.5);  // the title file is read once a second
    ASSERT_TRUE(rig.ice.start(port));
    ASSERT_TRUE(live::waitUntil(30, [&] { return live::countOf(rig.ravlyn.out(), "SERVER: Connected\n") >= 2; }));
    rtest::sleepSeconds(3);
    rig.ravlyn.signal(SIGINT);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);

    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 2u);
    std::string second = rig.archiveDir() + "/" + files[1];
    rtest::OggChain chain = rtest::expectCompleteOggArchive(second);
    ASSERT_EQ(chain.streams.size(), 1u) << "one logical stream from the file's first byte";
    EXPECT_TRUE(chain.streams[0].hasComment("ARTIST=After")) << second;
    std::string out, err;
    EXPECT_EQ(rtest::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", second, "-f", "null", "-"}, 60, &out, &err),
              0);
    EXPECT_EQ(err, "");
}

}  // namespace
