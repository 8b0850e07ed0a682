// Running unattended: the level meter, the dead-air detector and the status
// file's JSON document and its atomic rewrite.
#include <math.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "ravlyn.h"

namespace {

// Checks level metering, silence detection and the status document against known input. Sine
// blocks made here go into a freshly cleared meter, whose peak and RMS are compared directly,
// stepped through the silence detector, or placed in a sample status. That status is formatted as
// JSON, written to a scratch directory and read back through jq, so the jq program must be
// installed. The file-writing tests look at inodes, link counts and directory listings to show
// that a rewrite puts a new file in place. The default 4410 frames at 44100 Hz hold exactly 100
// cycles of 1000 Hz, so the RMS carries no partial cycle.
std::vector<float> sineBlock(int frames, int channels, double amplitude, double hz = 1000, int rate = 44100) {
    std::vector<float> block((size_t)frames * channels);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) block[(size_t)i * channels + c] = (float)(amplitude * sin(2 * M_PI * hz * i / rate));
    return block;
}

// One sine amplitude and the levels it must give in dBFS. The peak is 20*log10(amplitude) and the
// RMS of a sine lies 3.01 dB lower: 0.5 gives -6.02 and -9.03, within the 0.1 dB the test allows
// of the rounded values in the table. Silence has no logarithm, so it is expected at the floor of
// -120.
struct LevelCase {
    const char *what;
    double amplitude;
    double peakDb, rmsDb;
};

const LevelCase kLevelCases[] = {
    {"full scale", 1.0, 0.0, -3.0},
    {"half scale", 0.5, -6.0, -9.0},
    {"-40 dBFS", 0.01, -40.0, -43.0},
    {"digital silence", 0.0, -120.0, -120.0},
};

TEST(LevelMeter, PeakAndRmsOfASineInDbfs) {
    for (const LevelCase &c : kLevelCases) {
        SCOPED_TRACE(c.what);
        std::vector<float> block = sineBlock(4410, 2, c.amplitude);
        ravlynLevelMeter m;
        // The meter is an uninitialised local, so it is cleared before the first block is added.
        ravlynMeterClear(&m);
        ravlynMeterAdd(&m, block.data(), 4410, 2);
        ASSERT_EQ(m.channels, 2);
        for (int ch = 0; ch < 2; ch++) {
            EXPECT_NEAR(ravlynMeterPeakDb(&m, ch), c.peakDb, 0.1);
            EXPECT_NEAR(ravlynMeterRmsDb(&m, ch), c.rmsDb, 0.1);
        }
    }
}

TEST(LevelMeter, ChannelsAreMeteredApartAndNanIsSilence) {
    std::vector<float> block(2 * 100, 0.0f);
    // Channel 0 is a constant 0.5, so its peak and RMS are equal, unlike a sine's. Channel 1 is
    // all NaN, which must neither reach the result nor spill into channel 0.
    for (int i = 0; i < 100; i++) {
        block[2 * i] = 0.5f;
        block[2 * i + 1] = NAN;
    }
    ravlynLevelMeter m;
    ravlynMeterClear(&m);
    ravlynMeterAdd(&m, block.data(), 100, 2);
    EXPECT_NEAR(ravlynMeterPeakDb(&m, 0), -6.02, 0.01);
    EXPECT_EQ(ravlynMeterPeakDb(&m, 1), -120.0);
    // A channel the meter does not have reads as the floor, the same as silence.
    EXPECT_EQ(ravlynMeterPeakDb(&m, 5), -120.0);
    char line[160];
    ASSERT_TRUE(ravlynFormatLevels(&m, line, sizeof line));
    // The text numbers channels from 1 while the calls count from 0, and rounds -6.02 to one
    // decimal.
    EXPECT_STREQ(line, "1 peak -6.0 rms -6.0 dBFS, 2 peak -120.0 rms -120.0 dBFS");
}

// Feeds blocks of 0.1 s, quiet (q) or loud (L), and collects the events.
std::string silenceEvents(const char *pattern, int thresholdDb, int seconds) {
    // The detector lives across the whole pattern because it carries the running length of quiet
    // from block to block.
    ravlynSilenceDetector d;
    ravlynSilenceInit(&d, thresholdDb, seconds);
    // The loud block peaks at about -6 dBFS and the quiet one at -60, with RMS 3 dB below each.
    // The thresholds in the table are chosen around these levels.
    std::vector<float> loud = sineBlock(4410, 2, 0.5), quiet = sineBlock(4410, 2, 0.001);
    std::string events;
    for (const char *p = pattern; *p; p++) {
        // A new meter for each block, so that a step sees the levels of that block alone and no
        // peak held over from a loud one.
        ravlynLevelMeter m;
        ravlynMeterClear(&m);
        ravlynMeterAdd(&m, (*p == 'q' ? quiet : loud).data(), 4410, 2);
        int e = ravlynSilenceStep(&d, &m, 0.1);
        // One character per block, so an event's place in the result is the index of the block
        // that caused it.
        events += e == RAVLYN_SILENCE_BEGAN ? 'B' : e == RAVLYN_SILENCE_ENDED ? 'E' : '.';
    }
    return events;
}

// A pattern of blocks and the events expected from it, position by position. In the first row the
// quiet starts at index 2 and its tenth block, index 11, completes 1 s, so B stands there; the
// loud block at index 14 gives E. A plain sum of ten 0.1 doubles falls just short of 1, yet the
// tenth block must still count as the full second. Nine quiet blocks, 0.9 s, report nothing, and
// at a threshold of 0 dBFS even the loud blocks count as silence.
struct SilenceCase {
    const char *what;
    const char *blocks;
    int thresholdDb, seconds;
    const char *events;
};

const SilenceCase kSilenceCases[] = {
    {"one second of quiet is reported once, at its end", "LLqqqqqqqqqqqqLL", -50, 1, "...........B..E."},
    {"a loud block restarts the count", "qqqqqqqqqLqqqqqqqqq", -50, 1, "..................."},
    {"off when SilenceSeconds is 0", "qqqqqqqqqqqqqqqqqqqq", -50, 0, "...................."},
    {"a threshold above the quiet level", "qqqqqqqqqqL", -70, 1, "..........."},
    {"a threshold above the loud level", "LLLLLLLLLL", 0, 1, ".........B"},
};

TEST(SilenceDetector, ReportsDeadAirOnceAndItsEndOnce) {
    for (const SilenceCase &c : kSilenceCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(silenceEvents(c.blocks, c.thresholdDb, c.seconds), c.events);
    }
}

ravlynStatus sampleStatus() {
    ravlynStatus s;
    // Members not set below stay zero.
    memset(&s, 0, sizeof s);
    s.state = "connected";
    s.server = "127.0.0.1:8000";
    s.mount = "/live.ogg";
    s.codec = "OggVorbis";
    s.kbps = 128;
    s.uptimeSeconds = 3600;
    s.connectedSeconds = 1200;
    s.connections = 2;
    s.lastError = "Disconnected from server";
    // Each part of the title tests one rule of the JSON text: the quote, backslash and tab need
    // escaping, C3 A9 is a valid two-byte UTF-8 character that must survive, and the lone FF is
    // not valid UTF-8 and is expected back as a question mark.
    s.title = "Artist - \"Song\" \\ tab\there \xC3\xA9 bad\xFF";
    ravlynMeterClear(&s.levels);
    std::vector<float> block = sineBlock(4410, 2, 0.5);
    ravlynMeterAdd(&s.levels, block.data(), 4410, 2);
    s.silenceSeconds = 30;
    s.silenceThresholdDb = -50;
    s.updated = 1798200000;
    s.pid = 4242;
    s.archiveFile = "/var/lib/ravlyn/2026-12-25_12-00-00_Show.ogg";
    s.archiveBytes = 123456789;
    // Static because the status holds only a pointer to the array, which has to outlive this
    // function. The empty peer of the second port is what makes its state "waiting".
    static ravlynPortState ports[2] = {{"ravlyn:in_1", "tone:out_l"}, {"ravlyn:in_2", ""}};
    s.ports = ports;
    s.portCount = 2;
    return s;
}

// jq's reading of one member of the document.
std::string jqField(const std::string &path, const std::string &filter) {
    std::string out;
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
    // value. A document that does not parse makes jq exit with a failure, which is reported here
    // with the filter.
    EXPECT_EQ(rtest::runCommand({"jq", "-r", filter, path}, 10, &out), 0) << filter;
    // Takes off just the one line feed that jq adds, so a value's own text stays as it is.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(StatusFile, DocumentParsesAndHoldsEveryField) {
    ravlynStatus s = sampleStatus();
    char json[4096];
    ASSERT_TRUE(ravlynFormatStatusJson(&s, json, sizeof json));
    rtest::TempDir dir;
    std::string path = dir.file("status.json");
    ASSERT_TRUE(ravlynWriteFileAtomically(path.c_str(), json));
    struct Field {
        const char *filter, *value;
    };
    const Field kFields[] = {
        {".state", "connected"},
        {".server", "127.0.0.1:8000"},
        {".mount", "/live.ogg"},
        {".codec", "OggVorbis"},
        {".kbps", "128"},
        {".uptime_seconds", "3600"},
        {".connected_seconds", "1200"},
        {".connections", "2"},
        {".last_error", "Disconnected from server"},
        {".title", "Artist - \"Song\" \\ tab\there \xC3\xA9 bad?"},
        {".levels | length", "2"},
        {".levels[1].channel", "2"},
        {".levels[0].peak_dbfs", "-6"},
        {".levels[0].rms_dbfs", "-9"},
        {".silence.detecting", "true"},
        {".silence.silent", "false"},
        {".silence.seconds", "0"},
        {".silence.threshold_dbfs", "-50"},
        {".updated", "2026-12-25T12:00:00Z"},
        {".pid", "4242"},
        {".archive_file", "/var/lib/ravlyn/2026-12-25_12-00-00_Show.ogg"},
        {".archive_bytes", "123456789"},
        {".ports | length", "2"},
        {".ports[0].port", "ravlyn:in_1"},
        {".ports[0].state", "connected"},
        {".ports[0].connected_to", "tone:out_l"},
        {".ports[1].port", "ravlyn:in_2"},
        {".ports[1].state", "waiting"},
        {".ports[1].connected_to", ""},
    };
    for (const Field &f : kFields) EXPECT_EQ(jqField(path, f.filter), f.value) << f.filter;
    // Counts the top-level members, each of which has a row above. A member added to the document
    // needs a row and a new count here.
    EXPECT_EQ(jqField(path, "keys | length"), "17");
}

TEST(StatusFile, ADocumentThatDoesNotFitIsNotWrittenHalf) {
    ravlynStatus s = sampleStatus();
    char json[64];
    EXPECT_FALSE(ravlynFormatStatusJson(&s, json, sizeof json));
    // The buffer must be left as an empty string, so a caller that ignores the result finds no
    // truncated JSON in it.
    EXPECT_STREQ(json, "");
}

TEST(StatusFile, RewriteReplacesTheFileWholeAndLeavesNoTemporary) {
    rtest::TempDir dir;
    std::string path = dir.file("status.json");
    ASSERT_TRUE(ravlynWriteFileAtomically(path.c_str(), "{\"a\": 1}\n"));
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(ravlynWriteFileAtomically(path.c_str(), "{\"a\": 2}\n"));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // renamed over, never rewritten in place
    EXPECT_EQ(rtest::readFile(path), "{\"a\": 2}\n");
    // The exact listing shows that no temporary name survives the two writes.
    EXPECT_EQ(rtest::listDir(dir.path), std::vector<std::string>{"status.json"});
    // A directory that is not there: refused, nothing left behind.
    EXPECT_FALSE(ravlynWriteFileAtomically(dir.file("missing/status.json").c_str(), "{}\n"));
    EXPECT_FALSE(ravlynWriteFileAtomically("", "{}\n"));
}

// Whatever stands at the name the temporary once had (and at any name beside
// the file) is never written through, renamed over the file, or in the way:
// the file is replaced by a new one of this user, and the planted thing and
// what it points at stay as they were.
TEST(StatusFile, NothingPlantedBesideTheFileIsWrittenThroughOrInTheWay) {
    struct PlantCase {
        const char *what;
        // A plain function pointer, which the lambdas convert to because they capture nothing. An
        // ASSERT inside one returns only from that lambda, so the call is wrapped in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        void (*plant)(const std::string &at, const std::string &victim);
    };
    const PlantCase kPlants[] = {
        {"hard link to another file", [](const std::string &at, const std::string &victim) {
             ASSERT_EQ(link(victim.c_str(), at.c_str()), 0);
         }},
        {"symbolic link to another file", [](const std::string &at, const std::string &victim) {
             ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
         }},
        {"dangling symbolic link", [](const std::string &at, const std::string &) {
             ASSERT_EQ(symlink("/nonexistent/ravlyn-victim", at.c_str()), 0);
         }},
        {"file of another user", [](const std::string &at, const std::string &) {
             rtest::writeFile(at, "planted\n");
             // Only root can give a file away; for other users the planted file stays their own
             // and the case still checks that it is left alone.
             if (getuid() == 0) {
                 ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (const PlantCase &c : kPlants) {
        SCOPED_TRACE(c.what);
        rtest::TempDir dir;
        std::string path = dir.file("status.json"), planted = path + ".tmp", victim = dir.file("victim");
        rtest::writeFile(victim, "victim\n");
        ASSERT_NO_FATAL_FAILURE(c.plant(planted, victim));
        struct stat plantedBefore;
        // lstat looks at the planted link itself; stat would follow it, and would fail on the
        // dangling one.
        ASSERT_EQ(lstat(planted.c_str(), &plantedBefore), 0);
        // Two writes, so that both creating the file and replacing an existing one are tried
        // beside the planted name.
        for (const char *text : {"{\"a\": 1}\n", "{\"a\": 2}\n"}) {
            EXPECT_TRUE(ravlynWriteFileAtomically(path.c_str(), text)) << strerror(errno);
            EXPECT_EQ(rtest::readFile(path), text);
        }
        struct stat file, plantedAfter;
        ASSERT_EQ(lstat(path.c_str(), &file), 0);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_uid, getuid());
        // A link count of 1 and a regular file under lstat show that the result is neither the
        // planted hard link nor a symbolic link moved into place.
        EXPECT_EQ(file.st_nlink, 1u);
        ASSERT_EQ(lstat(planted.c_str(), &plantedAfter), 0);
        EXPECT_EQ(plantedAfter.st_ino, plantedBefore.st_ino);
        EXPECT_EQ(rtest::readFile(victim), "victim\n");
        std::vector<std::string> names = rtest::listDir(dir.path);
        // The three names are status.json, the planted status.json.tmp and victim.
        EXPECT_EQ(names.size(), 3u) << "a temporary was left behind";
    }
}

// The longest texts of the worst bytes (every one a control byte, six in the
// document) still make a whole document in RAVLYN_STATUS_JSON_SIZE; each is
// cut at RAVLYN_STATUS_TEXT_BYTES, at a whole character.
TEST(StatusFile, TheWorstTextsStillMakeAWholeDocument) {
    const std::string controls(3000, '\x01');
    ravlynStatus s = sampleStatus();
    s.state = s.server = s.mount = s.codec = s.lastError = s.archiveFile = controls.c_str();
    ravlynPortState ports[RAVLYN_STATUS_PORTS];
    for (ravlynPortState &p : ports) {
        // Fills the name to its last usable byte and then terminates it, the longest text the
        // array can hold.
        memset(p.port, '\x01', sizeof p.port - 1);
        p.port[sizeof p.port - 1] = '\0';
        memset(p.connectedTo, '\x01', sizeof p.connectedTo - 1);
        p.connectedTo[sizeof p.connectedTo - 1] = '\0';
    }
    s.ports = ports;
    s.portCount = RAVLYN_STATUS_PORTS;
    // The two-byte character begins at the last byte within the limit. Keeping half of it would
    // break the UTF-8, so the cut must fall before it and leave RAVLYN_STATUS_TEXT_BYTES - 1
    // bytes. The string is a named local because the status keeps a bare pointer to it.
    const std::string title = std::string(RAVLYN_STATUS_TEXT_BYTES - 1, '\x02') + "\xC3\xA9" + "more";
    s.title = title.c_str();
    std::vector<char> json(RAVLYN_STATUS_JSON_SIZE);
    ASSERT_TRUE(ravlynFormatStatusJson(&s, json.data(), json.size()));
    rtest::TempDir dir;
    std::string path = dir.file("status.json");
    ASSERT_TRUE(ravlynWriteFileAtomically(path.c_str(), json.data()));
    EXPECT_EQ(jqField(path, ".server"), std::string(RAVLYN_STATUS_TEXT_BYTES, '\x01'));
    EXPECT_EQ(jqField(path, ".last_error"), std::string(RAVLYN_STATUS_TEXT_BYTES, '\x01'));
    EXPECT_EQ(jqField(path, ".title"), std::string(RAVLYN_STATUS_TEXT_BYTES - 1, '\x02'));
    EXPECT_EQ(jqField(path, ".pid"), "4242");
    EXPECT_EQ(jqField(path, ".ports[1].connected_to"), std::string(RAVLYN_STATUS_TEXT_BYTES, '\x01'));
}

}  // namespace
