// The programme archive (ArchiveContinuous=1) against a real Icecast2 and a
// dummy JACK server: the server is down at start-up, drops the source once
// (admin kill) and goes away for a while; the archive, cut by the clock only,
// holds the whole run anyway, for every codec and WAV, and each connection's
// stream plays from its first byte.
#include <signal.h>
#include <time.h>

#include <thread>

#include "frames.h"
#include "live_common.h"

namespace {

using live::StreamSettings;

struct Programme {
    const char *name;
    const char *encode;
    const char *mount;
    bool wav;
    bool ogg;  // the archive is an Ogg file
    std::string dir;
    rtest::Process proc;
    // The program's capture start and stop fall between these moments of
    // the test's clock: before its start and when its first line came; when
    // SIGINT went and when it had ended. A loaded machine only widens them.
    double launchedAt = 0, startedAt = 0, stoppedAt = 0, exitedAt = 0;
    time_t launchedWall = 0, stoppedWall = 0, exitedWall = 0;  // the same, on the wall clock
    std::vector<std::string> heard;       // what a listener got of each connection
    std::mutex heardLock;
};

// The server is down this long at start-up, then away this long once; both
// shorter than the 10 s and 15 s, which only lengthen the run.
const double kDownAtStart = 4;
const double kOutage = 5;
const double kListenSeconds = 2.5;
// ArchiveSplitMinutes=1 with a "minute" of this many seconds (the program's
// test seam): clock cuts fall between and inside the outages too.
const int kMinuteSeconds = 7;

std::string programmeConfig(int port, Programme &p) {
    StreamSettings s;
    s.encode = p.encode;
    s.mount = p.mount;
    s.archive = true;
    s.wav = p.wav;
    s.reconnectSecs = 1;
    s.extra = "ArchiveContinuous=1\nArchiveSplitMinutes=1\nArchiveNameTemplate=%Y-%m-%d_%H-%M-%S_{name}\n";
    return live::configText(s, port, p.dir);
}

// A listener that connects as soon as the mount is there gets the
// connection's stream from its first byte (within Icecast's burst).
void listenToConnection(rtest::IcecastServer &ice, Programme &p) {
    if (!ice.waitForMount(p.mount, 20)) {
        ADD_FAILURE() << p.name << ": the mount did not come back";
        return;
    }
    // A mount listed a moment before its source has sent anything may turn
    // a listener away; Icecast's burst still starts a later one at byte 0.
    std::string got;
    for (int attempt = 0; attempt < 3 && got.size() < 1000; attempt++) {
        if (attempt > 0) rtest::sleepSeconds(0.2);
        got = rtest::captureStream(ice.port, p.mount, kListenSeconds);
    }
    std::lock_guard<std::mutex> hold(p.heardLock);
    p.heard.push_back(got);
}

void listenToAll(rtest::IcecastServer &ice, std::vector<Programme> &all) {
    std::vector<std::thread> listeners;
    for (Programme &p : all) listeners.emplace_back([&ice, &p]() { listenToConnection(ice, p); });
    for (std::thread &t : listeners) t.join();
}

// ffmpeg reads the file to its end without one complaint.
void expectCleanDecode(const std::string &path) {
    std::string out, err;
    EXPECT_EQ(rtest::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, 60, &out, &err),
              0);
    EXPECT_EQ(err, "") << path;
}

// ffmpeg decodes every packet of a listener's capture without an error. Into
// a WAV file: for an Ogg FLAC stream joined mid-way ffmpeg's Ogg reader
// numbers the packets of the first audio page from 0 before it learns the
// page's position, which a muxer that checks time stamps reports, though
// every packet decodes.
void expectListenerDecodes(const std::string &path) {
    std::string out, err;
    EXPECT_EQ(rtest::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "wav", "-y", path + ".wav"},
                                60, &out, &err),
              0);
    EXPECT_EQ(err, "") << path;
}

// A stream a listener can start on: an Ogg page opening a logical stream, an
// MPEG frame sync, an ADTS sync, at byte 0.
void expectValidStart(const Programme &p, const std::string &stream) {
    ASSERT_GE(stream.size(), 1000u) << "the listener got next to nothing";
    const unsigned char *b = (const unsigned char *)stream.data();
    std::string encode = p.encode;
    if (encode == "MP3") {
        EXPECT_TRUE(b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) << "an MPEG frame header";
    } else if (encode == "AAC") {
        EXPECT_TRUE(b[0] == 0xFF && (b[1] & 0xF0) == 0xF0) << "an ADTS header";
    } else {
        EXPECT_EQ(stream.substr(0, 4), "OggS");
        EXPECT_TRUE(b[5] & 0x02) << "the first page opens a logical stream";
    }
}

// The listener stopped reading at a moment of its own, likely inside a page
// or frame: its capture is cut back to what ended whole.
std::string wholeUnits(const Programme &p, const std::string &stream) {
    std::string encode = p.encode;
    if (encode == "MP3" || encode == "AAC") return stream.substr(0, rtest::wholeFramesLength(stream, encode == "AAC"));
    return stream.substr(0, stream.size() - rtest::parseOggChain(stream).trailingBytes);
}

// An Ogg capture cut where each logical stream after the first begins (a
// clock cut chains one): ffmpeg 5.1 reports "failed to create or replace
// stream" at every link of a chained Ogg FLAC, though each plays alone.
// Other captures whole.
std::vector<std::string> oggLinks(const Programme &p, const std::string &stream) {
    std::vector<std::string> links;
    if (!p.ogg) return {stream};
    size_t begin = 0, at = 0;
    while (at + 27 <= stream.size() && stream.compare(at, 4, "OggS") == 0) {
        const unsigned char *page = (const unsigned char *)stream.data() + at;
        size_t segments = page[26], length = 27 + segments;
        if (at + length > stream.size()) break;
        for (size_t i = 0; i < segments; i++) length += page[27 + i];
        if (at > begin && (page[5] & 0x02)) {
            links.push_back(stream.substr(begin, at - begin));
            begin = at;
        }
        at += length;
    }
    links.push_back(stream.substr(begin));
    return links;
}

double decodedSeconds(const std::string &path, rtest::DecodedAudio *audio) {
    if (!rtest::decodeWithFfmpeg(path, 0, audio, 120)) return -1;
    return (double)audio->frames() / audio->rate;
}

// Clock cuts in (after, upTo]: local seconds since midnight a whole number
// of split minutes, as the program reckons them.
size_t cutsBetween(time_t after, time_t upTo) {
    size_t cuts = 0;
    for (time_t t = after + 1; t <= upTo; t++) {
        struct tm local;
        localtime_r(&t, &local);
        long sinceMidnight = (long)local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
        if (sinceMidnight % kMinuteSeconds == 0) cuts++;
    }
    return cuts;
}

// When the program opened an archive file, from the time its name carries:
// the second within [from, to] it names, or 0.
time_t openedAt(const std::string &name, time_t from, time_t to) {
    for (time_t t = from; t <= to; t++) {
        struct tm local;
        localtime_r(&t, &local);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S_", &local);
        if (name.compare(0, strlen(stamp), stamp) == 0) return t;
    }
    return 0;
}

void checkArchive(Programme &p) {
    SCOPED_TRACE(p.name);
    const std::string archive = p.dir + "/archive";
    std::vector<std::string> paths;
    for (const std::string &n : rtest::listDir(archive)) paths.push_back(archive + "/" + n);
    // No file but the clock's cuts. The names say when the program opened
    // each file: the first at its start, each later one a cut after the one
    // before (a missed cut would show as two, a file of its own as none).
    // Every cut from the start to a second before SIGINT was reached with
    // blocks still passing, so the last file follows the last of those.
    std::vector<time_t> opened;
    for (const std::string &path : paths) {
        std::string name = path.substr(archive.size() + 1);
        opened.push_back(openedAt(name, p.launchedWall, p.exitedWall));
        ASSERT_NE(opened.back(), 0) << name << " is not named for a moment of the run";
    }
    ASSERT_FALSE(opened.empty());
    for (size_t i = 1; i < opened.size(); i++)
        EXPECT_EQ(cutsBetween(opened[i - 1], opened[i]), 1u) << paths[i] << " follows the file before by one cut";
    size_t fewest = 1 + cutsBetween(opened[0], p.stoppedWall - 1);
    size_t most = 1 + cutsBetween(opened[0], p.exitedWall);
    EXPECT_GE(fewest, 3u) << "the run crosses at least two cuts";
    EXPECT_GE(paths.size(), fewest);
    EXPECT_LE(paths.size(), most);
    double total = 0;
    std::vector<size_t> joins;
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        if (p.ogg) rtest::expectCompleteOggArchive(path);
        expectCleanDecode(path);
        std::string decodable = path;
        if (std::string(p.encode) == "OggVorbis" && !p.wav) {
            // ffmpeg carries its Vorbis decoder's overlap across chain links;
            // the Xiph decoder starts every link afresh.
            decodable = path + ".wav";
            ASSERT_EQ(rtest::runCommand({"oggdec", "-Q", "-o", decodable, path}, 120), 0);
        }
        rtest::DecodedAudio audio;
        double seconds = decodedSeconds(decodable, &audio);
        ASSERT_GT(seconds, 0);
        total += seconds;
        joins.push_back((joins.empty() ? 0 : joins.back()) + audio.frames());
    }
    joins.pop_back();
    // The files end to end: nothing lost or repeated anywhere, at a cut or
    // not, whatever the server did. A lossy Ogg codec ends one logical stream
    // and starts the next at a cut: its edge may be heard, not a gap.
    std::string encode = p.encode;
    std::string joined = p.wav ? live::joinWav(paths, p.dir + "/joined.wav") : live::joinBytes(paths, p.dir + "/joined");
    if (encode == "OggVorbis" && !p.wav) {
        ASSERT_EQ(rtest::runCommand({"oggdec", "-Q", "-o", p.dir + "/joined.wav", joined}, 120), 0);
        joined = p.dir + "/joined.wav";
    }
    rtest::DecodedAudio whole;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(joined, 0, &whole, 120));
    bool edges = !p.wav && (encode == "OggVorbis" || encode == "Opus");
    live::expectToneContinues(whole, 0, live::kLeftHz, joins, edges);
    live::expectToneContinues(whole, 1, live::kRightHz, joins, edges);
    // The whole run, within 0.1 s: at least from the first line to SIGINT,
    // at most from the launch to the exit.
    double shortest = p.stoppedAt - p.startedAt, longest = p.exitedAt - p.launchedAt;
    printf("FIGURES programme %s run=%.3f..%.3f archived=%.3f difference=%.3f files=%zu (%zu..%zu)\n", p.name,
           shortest, longest, total, total - shortest, paths.size(), fewest, most);
    EXPECT_GE(total, shortest - 0.1) << "the archive holds the whole run";
    EXPECT_LE(total, longest + 0.1) << "the archive holds nothing but the run";
}

TEST(ProgrammeArchive, HoldsTheWholeRunThroughADownServerAKillAndAnOutage) {
    rtest::TempDir dir;
    rtest::JackServer jack;
    rtest::ToneClient tone;
    ASSERT_TRUE(jack.start(44100, 1024));
    ASSERT_TRUE(tone.start(jack, "tone", live::kLeftHz, live::kRightHz, live::kToneAmplitude));
    rtest::IcecastServer ice;
    ice.burstSize = 4 << 20;  // Ogg FLAC at 1 Mbit/s: the listener still starts at the first byte
    int port = rtest::freeTcpPort(true);
    ASSERT_GT(port, 0);

    std::vector<Programme> all(6);
    const struct {
        const char *name, *encode, *mount;
        bool wav, ogg;
    } kinds[] = {{"vorbis", "OggVorbis", "/p.ogg", false, true}, {"opus", "Opus", "/p.opus", false, true},
                 {"flac", "Ogg FLAC", "/p.oga", false, true},   {"mp3", "MP3", "/p.mp3", false, false},
                 {"aac", "AAC", "/p.aac", false, false},        {"wav", "OggVorbis", "/pwav.ogg", true, false}};
    for (size_t i = 0; i < all.size(); i++) {
        Programme &p = all[i];
        p.name = kinds[i].name;
        p.encode = kinds[i].encode;
        p.mount = kinds[i].mount;
        p.wav = kinds[i].wav;
        p.ogg = kinds[i].ogg;
        p.dir = dir.file(p.name);
        rtest::runCommand({"mkdir", "-p", p.dir + "/archive"}, 5);
        std::string config = p.dir + "/ravlyn.cfg";
        rtest::writeFile(config, programmeConfig(port, p));
        std::vector<std::string> env = jack.env();
        env.push_back("RAVLYN_TEST_SPLIT_MINUTE_SECONDS=" + std::to_string(kMinuteSeconds));
        p.launchedAt = rtest::monotonicSeconds();
        p.launchedWall = time(nullptr);
        ASSERT_TRUE(p.proc.start({RAVLYN_BINARY, "-c", config, "-n", std::string("prog-") + p.name, "tone:out_l",
                                  "tone:out_r"},
                                 env, p.dir));
    }
    // The capture starts with the first connect attempt's line: every
    // program is watched at once, so each start is taken when its line comes.
    double deadline = rtest::monotonicSeconds() + 20;
    for (size_t started = 0; started < all.size() && rtest::monotonicSeconds() < deadline;) {
        for (Programme &p : all) {
            if (p.startedAt > 0 || p.proc.out().find("SERVER: Connnecting to") == std::string::npos) continue;
            p.startedAt = rtest::monotonicSeconds();
            started++;
        }
        rtest::sleepSeconds(0.002);
    }
    for (Programme &p : all) ASSERT_GT(p.startedAt, 0) << p.name << p.proc.err();

    rtest::sleepSeconds(kDownAtStart);
    ASSERT_TRUE(ice.start(port));
    listenToAll(ice, all);  // the first connection

    for (Programme &p : all) {
        std::string reply = rtest::httpGet(ice.port, std::string("/admin/killsource?mount=") + p.mount, ice.adminUser,
                                           ice.adminPassword);
        EXPECT_NE(reply.find("Source Removed"), std::string::npos) << p.name << reply;
    }
    for (Programme &p : all) EXPECT_TRUE(ice.waitForMount(p.mount, 10, false)) << p.name;
    listenToAll(ice, all);  // after the admin kill

    ice.stop();
    rtest::sleepSeconds(kOutage);
    ASSERT_TRUE(ice.start(port));
    listenToAll(ice, all);  // after the outage

    for (Programme &p : all) {
        p.stoppedAt = rtest::monotonicSeconds();
        p.stoppedWall = time(nullptr);
        p.proc.signal(SIGINT);
    }
    for (Programme &p : all) {
        EXPECT_EQ(p.proc.wait(30), 0) << p.name << p.proc.out() << p.proc.err();
        p.exitedAt = rtest::monotonicSeconds();
        p.exitedWall = time(nullptr);
    }

    for (Programme &p : all) {
        checkArchive(p);
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.heard.size(), 3u) << "three connections heard";
        for (size_t i = 0; i < p.heard.size(); i++) {
            SCOPED_TRACE("connection " + std::to_string(i + 1));
            expectValidStart(p, p.heard[i]);
            std::string path = p.dir + "/heard" + std::to_string(i);
            std::vector<std::string> links = oggLinks(p, wholeUnits(p, p.heard[i]));
            for (size_t l = 0; l < links.size(); l++) {
                std::string linkPath = path + (l ? "." + std::to_string(l) : "");
                rtest::writeFile(linkPath, links[l]);
                expectListenerDecodes(linkPath);
            }
        }
        EXPECT_EQ(live::countOf(p.proc.out(), "ringbuffer full"), 0u);
        // Sanitizer builds: races and memory faults of the run.
        EXPECT_EQ(p.proc.err().find("ThreadSanitizer: data race"), std::string::npos) << p.proc.err();
        EXPECT_EQ(p.proc.err().find("AddressSanitizer"), std::string::npos) << p.proc.err();
        EXPECT_EQ(p.proc.err().find("runtime error:"), std::string::npos) << p.proc.err();
        if (HasFailure()) fprintf(stderr, "--- %s stdout\n%s--- stderr\n%s", p.name, p.proc.out().c_str(), p.proc.err().c_str());
    }
}

}  // namespace
