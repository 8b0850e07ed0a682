// Archive files: names, never emptying an earlier file, the WAV header and its
// upkeep, the roll-over before the format's size limit, and what the encoded
// archive holds.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_internal.h"
#include "test_record.h"
#include "harness.h"
#include "ravlyn.h"

namespace {

using rtest::TestRecord;
using rtest::codecFlag;

// The time every expected name in the two tables is built from. tm_year counts from 1900 and
// tm_mon from 0, so 110 and 2 mean March 2010. tm_wday is filled in by hand because no mktime call
// derives it here, and the default names print the weekday.
struct tm exampleTime() {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = 110;  // Friday 5 March 2010, 14:03:09
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 9;
    t.tm_wday = 5;
    return t;
}

// One row of the default name layout: the codec flags to set on the record, the copy number, and
// the exact name expected. A row may set several flags at once, as the one with both ogg and wav
// does to show which of them decides the extension.
struct NameCase {
    const char *label;
    const char *description;
    int ogg, lame, flac, aac, aacPlus, wav, copy;
    const char *name;
    // Placed last with a default of 0, so that rows which stop at the name need not mention it.
    int opus = 0;
};

// The time part keeps the two-column day ("Mar  5") and loses its colons, so 14:03:09 becomes
// 140309. Double quotes turn into single ones, other reserved characters and the line feed vanish,
// and other control bytes become "_". In the control byte row the final \x7f gives one "_" and the
// separator before the date gives the next, hence "E__Fri".
const NameCase kNameCases[] = {
    {"Ogg Vorbis", "This is my server description", 1, 0, 0, 0, 0, 0, 1,
     "This is my server description_Fri Mar  5 140309 2010.ogg"},
    {"MP3", "Show", 0, 1, 0, 0, 0, 0, 1, "Show_Fri Mar  5 140309 2010.mp3"},
    {"WAV wins over the codec", "Show", 1, 0, 0, 0, 0, 1, 1, "Show_Fri Mar  5 140309 2010.wav"},
    {"Ogg FLAC", "Show", 0, 0, 1, 0, 0, 0, 1, "Show_Fri Mar  5 140309 2010.oga"},
    {"Ogg Opus", "Show", 0, 0, 0, 0, 0, 0, 1, "Show_Fri Mar  5 140309 2010.opus", 1},
    {"AAC", "Show", 0, 0, 0, 1, 0, 0, 1, "Show_Fri Mar  5 140309 2010.aac"},
    {"AAC+", "Show", 0, 0, 0, 0, 1, 0, 1, "Show_Fri Mar  5 140309 2010.aac"},
    {"path and reserved characters", "He said \"hi\": a/b*c?<d>|e//", 0, 1, 0, 0, 0, 0, 1,
     "He said 'hi' abcde_Fri Mar  5 140309 2010.mp3"},
    {"second file of the same second", "Show", 0, 1, 0, 0, 0, 0, 2, "Show_Fri Mar  5 140309 2010_2.mp3"},
    {"control bytes", "A\tB\vC\fD\x1b[2J\rE\x7f", 0, 1, 0, 0, 0, 0, 1, "A_B_C_D_[2J_E__Fri Mar  5 140309 2010.mp3"},
    {"line feed still dropped", "A\nB", 0, 1, 0, 0, 0, 0, 1, "AB_Fri Mar  5 140309 2010.mp3"},
};

// Each row gets a new TestRecord, so flags set for one codec cannot reach the next row. The checks
// are EXPECTs, so one wrong name does not hide the rows after it.
TEST(ArchiveName, DescriptionTimeAndExtension) {
    struct tm when = exampleTime();
    for (const NameCase &k : kNameCases) {
        SCOPED_TRACE(k.label);
        TestRecord r;
        textCopy(r.g->serverDescription, k.description);
        codecFlag(r.g, "OggVorbis") = k.ogg;
        codecFlag(r.g, "MP3") = k.lame;
        codecFlag(r.g, "Ogg FLAC") = k.flac;
        codecFlag(r.g, "AAC") = k.aac;
        codecFlag(r.g, "AAC Plus") = k.aacPlus;
        codecFlag(r.g, "Opus") = k.opus;
        r.g->saveAsWAV = k.wav;
        char name[1024];
        EXPECT_EQ(buildArchiveName(r.g, &when, k.copy, name, sizeof name), 1);
        EXPECT_STREQ(name, k.name);
    }
}

struct TemplateCase {
    const char *label;
    const char *nameTemplate;
    const char *description;
    int copy;
    const char *name;  // "" when no name can be made
};

// These rows fix the order of the work: time fields are filled in from the template alone, and the
// description goes in as plain text. With "%Y_{name}" and "100%d pure" the result is "2010_100%d
// pure.ogg"; expanding after the insertion would turn the %d into the day, 05. A slash written in
// the template is dropped too, so no name can point into a subdirectory.
const TemplateCase kTemplateCases[] = {
    {"sortable time then the description", "%Y-%m-%d_%H-%M-%S_{name}", "Morning Show", 1,
     "2010-03-05_14-03-09_Morning Show.ogg"},
    {"description first, twice", "{name}/%Y%m%d-%H%M/{name}", "Show", 1, "Show20100305-1403Show.ogg"},
    {"a later copy", "%Y-%m-%d_%H-%M-%S", "Show", 3, "2010-03-05_14-03-09_3.ogg"},
    {"colons of %T are removed like the others", "%T {name}", "Show", 1, "140309 Show.ogg"},
    {"a percent sign in the description stays text", "%Y_{name}", "100%d pure", 1, "2010_100%d pure.ogg"},
    {"reserved characters of the description", "%Y_{name}", "a/b:c*d", 1, "2010_abcd.ogg"},
    {"only literal text", "{name}", "Show", 1, "Show.ogg"},
    {"nothing at all is refused", "{name}", "", 1, ""},
};

TEST(ArchiveName, TemplateFillsTimeFieldsAndTheDescription) {
    struct tm when = exampleTime();
    for (const TemplateCase &k : kTemplateCases) {
        SCOPED_TRACE(k.label);
        TestRecord r;
        textCopy(r.g->serverDescription, k.description);
        textCopy(r.g->archiveNameTemplate, k.nameTemplate);
        codecFlag(r.g, "OggVorbis") = 1;
        char name[1024];
        // The expected result follows from the expected name: 1 for a name, 0 for the row whose
        // name is empty. The buffer starts uninitialised, so the comparison below also requires a
        // refused name to leave an empty string behind.
        EXPECT_EQ(buildArchiveName(r.g, &when, k.copy, name, sizeof name), k.name[0] ? 1 : 0);
        EXPECT_STREQ(name, k.name);
    }
}

// A 256-byte buffer holds 255 characters and the terminator. The date takes 11 of them and
// "_2.mp3" takes 6, which leaves 238 for the 600 x's. The cut has to fall in the description:
// losing the copy number would give two files of one second the same name, and losing the
// extension would hide the format.
TEST(ArchiveName, TemplateNameIsCutButKeepsCopyAndExtension) {
    struct tm when = exampleTime();
    TestRecord r;
    memset(r.g->serverDescription, 'x', 600);
    textCopy(r.g->archiveNameTemplate, "%Y-%m-%d_{name}");
    codecFlag(r.g, "MP3") = 1;
    char name[256];
    ASSERT_EQ(buildArchiveName(r.g, &when, 2, name, sizeof name), 1);
    std::string n = name;
    EXPECT_EQ(n.size(), 255u);
    EXPECT_EQ(n.substr(0, 11), "2010-03-05_");
    EXPECT_EQ(n.substr(n.size() - 8), "xx_2.mp3");
}

TEST(ArchiveName, LongDescriptionIsCutToAFileName) {
    struct tm when = exampleTime();
    TestRecord r;
    memset(r.g->serverDescription, 'x', 1000);
    codecFlag(r.g, "OggVorbis") = 1;
    char name[256];
    ASSERT_EQ(buildArchiveName(r.g, &when, 1, name, sizeof name), 1);
    std::string n = name;
    EXPECT_EQ(n.size(), 255u);
    // The 28 characters are one remaining x and the 27 of the separator, the time and the
    // extension, so 228 of the 1000 x's are kept.
    EXPECT_EQ(n.substr(n.size() - 28), "x_Fri Mar  5 140309 2010.ogg");
}

// ---------------------------------------------------------------------------
// Opening and closing

void archiveInto(TestRecord &r, const std::string &directory) {
    // The directory is set but not created, which lets a test pass one that is missing or a path
    // where a plain file stands.
    r.g->saveDirectoryFlag = 1;
    setSaveDirectory(r.g, directory.c_str());
    textCopy(r.g->serverDescription, "Show");
}

// The name an archive opened at second t would get as the first of its second. The codec flag must
// be set before the call, because it decides the extension.
std::string nameAt(ravlynGlobals *g, time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char name[1024];
    buildArchiveName(g, &local, 1, name, sizeof name);
    return name;
}

TEST(ArchiveFile, ATakenNameGetsANumberAndTheEarlierFileIsKept) {
    rtest::TempDir archive;
    TestRecord r;
    archiveInto(r, archive.path);
    codecFlag(r.g, "MP3") = 1;
    // Earlier archives under the names of this second and the next two.
    time_t now = time(nullptr);
    // openArchiveFile reads the clock itself, a little later than now was taken. Occupying three
    // seconds in a row keeps the collision certain even when the second changes in between; with
    // one file the test could find its name free.
    std::vector<std::string> earlier;
    for (int i = 0; i < 3; i++) {
        earlier.push_back(nameAt(r.g, now + i));
        rtest::writeFile(archive.file(earlier.back()), "keep");
    }

    ASSERT_EQ(openArchiveFile(r.g), 1);
    fputs("new", r.g->saveFile);
    closeArchiveFile(r.g);
    EXPECT_EQ(r.g->saveFile, nullptr);

    std::vector<std::string> names = rtest::listDir(archive.path);
    ASSERT_EQ(names.size(), 4u);
    for (const std::string &n : earlier) EXPECT_EQ(rtest::readFile(archive.file(n)), "keep") << n;
    std::string added;
    for (const std::string &n : names)
        if (std::find(earlier.begin(), earlier.end(), n) == earlier.end()) added = n;
    // Guards the substr below: with a shorter name, size() - 6 would wrap round to a huge position
    // and throw.
    ASSERT_GE(added.size(), 6u);
    EXPECT_EQ(added.substr(added.size() - 6), "_2.mp3");
    EXPECT_EQ(rtest::readFile(archive.file(added)), "new");
}

// Times the log tells of a line holding `part`: each line once, a repeated
// line's summary as many times as it counts.
size_t timesLogged(const std::string &log, const std::string &part) {
    // Adds 1 for a plain line and the printed count for a summary: a line followed by its summary
    // "(repeated 2 ..." gives 1 + 2 = 3. The 11 skips the length of " (repeated ", and atoi stops
    // at the first character after the digits. part must not be empty, or the search position
    // would not advance.
    size_t times = 0, at = 0;
    while ((at = log.find(part, at)) != std::string::npos) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t repeated = line.rfind(" (repeated ");
        times += repeated == std::string::npos ? 1 : (size_t)atoi(line.c_str() + repeated + 11);
        at += part.size();
    }
    return times;
}

// A socket pair takes the place of the server. Each send must report its 3 bytes as sent although
// opening the archive fails, so a missing directory costs the archive and not the stream.
TEST(ArchiveFile, MissingDirectoryIsTriedOnEverySendAndTheStreamGoesOn) {
    TestRecord r;
    archiveInto(r, r.dir.file("missing"));
    codecFlag(r.g, "MP3") = 1;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(sendToServer(r.g, pair[0], "abc", 3, 2), 3);
    EXPECT_EQ(r.g->saveFile, nullptr);
    char got[16];
    // Three sends of 3 bytes make 9. The buffer is larger than that, so surplus bytes would show,
    // and MSG_DONTWAIT turns missing data into a failed check instead of a hang.
    EXPECT_EQ(recv(pair[1], got, sizeof got, MSG_DONTWAIT), 9);
    ravlynLogLinesAfresh(r.g);  // the repeats' count is written
    std::string log = r.log();
    EXPECT_EQ(timesLogged(log, "Cannot open Show_"), 3u) << log;
    EXPECT_LE(rtest::countOf(log, "Cannot open Show_"), 2u) << "said once, then counted: " << log;
    close(pair[0]);
    close(pair[1]);
}

// An archive directory that cannot take the file is told on the console
// once per connection, with the whole path and the reason; the log tells of
// every attempt (a repeat as a count).
TEST(ArchiveFile, UnusableDirectoryIsShownOncePerConnection) {
    struct Case {
        const char *label;
        const char *reason;
        bool plainFile;  // a file stands where the directory should be
    };
    // The two rows fail for different system reasons: a missing directory gives the first text, a
    // plain file used as a directory the second. The console line must carry the real one, not a
    // fixed phrase.
    const Case cases[] = {{"missing", "No such file or directory", false}, {"not a directory", "Not a directory", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        rtest::FakeServer server;
        // Accepts the source login, which ends at the blank line, and then reads until the client
        // closes. Returning right after the reply would end the connection while the sends below
        // still need it.
        ASSERT_TRUE(server.start([](rtest::FakeServer::Connection &c) {
            if (rtest::FakeServer::readUntil(c, "\n\n", 5).empty()) return;
            rtest::FakeServer::sendText(c, "HTTP/1.0 200 OK\r\n\r\n");
            rtest::FakeServer::readUntilClosed(c, 15);
        }));
        TestRecord r;
        std::string directory = r.dir.file("archive");
        if (k.plainFile) rtest::writeFile(directory, "");
        archiveInto(r, directory);
        codecFlag(r.g, "MP3") = 1;
        r.g->lameCBRFlag = 1;
        r.g->currentBitrate = 128;
        r.g->currentSamplerate = 44100;
        r.g->currentChannels = 2;
        r.g->icecast2Flag = 1;
        textCopy(r.g->serverMountpoint, "/live.mp3");
        r.g->generalStatusCallback = rtest::recordStatus;
        r.setPort(server.port);
        // The same record connects twice, so whatever keeps the message from repeating within a
        // connection has to be reset for the next one. The collected statuses add up over both
        // rounds, so their expected number equals the number of the connection.
        for (int connection = 1; connection <= 2; connection++) {
            ASSERT_EQ(connectToServer(r.g), 1);
            for (int i = 0; i < 3; i++) EXPECT_EQ(sendToServer(r.g, r.g->serverSocketFd, "abc", 3, 2), 3);
            disconnectFromServer(r.g);
            std::vector<std::string> shown;
            for (const std::string &s : r.statuses())
                if (s.compare(0, 24, "Cannot open archive file") == 0) shown.push_back(s);
            ASSERT_EQ(shown.size(), (size_t)connection);
            const std::string &line = shown.back();
            std::string head = "Cannot open archive file " + directory + "/Show_";
            std::string tail = std::string(".mp3 (") + k.reason + "): SaveDirectory must be an existing, writable directory";
            EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
            ASSERT_GT(line.size(), tail.size());
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
        }
        // Two connections, each with one attempt at the connect and one for each of its three
        // sends: 2 * (1 + 3) = 8.
        EXPECT_EQ(timesLogged(r.log(), "Cannot open Show_"), 8u) << "the connect and each send tried";
    }
}

// A connection whose encoder does not start has nothing to archive: its file
// goes again, and an archive of an earlier connection stays.
TEST(ArchiveFile, AnEncoderThatCannotStartLeavesNoArchive) {
    rtest::FakeServer server;
    ASSERT_TRUE(server.start([](rtest::FakeServer::Connection &c) {
        if (rtest::FakeServer::readUntil(c, "\n\n", 5).empty()) return;
        rtest::FakeServer::sendText(c, "HTTP/1.0 200 OK\r\n\r\n");
        rtest::FakeServer::readUntilClosed(c, 15);
    }));
    rtest::TempDir archive;
    // The earlier file has the same extension as the one this connection would make, so a removal
    // that reached beyond the connection's own file would be noticed.
    rtest::writeFile(archive.file("earlier.aac"), "keep");
    TestRecord r;
    archiveInto(r, archive.path);
    codecFlag(r.g, "AAC Plus") = 1;  // no HE-AAC encoder in this build
    r.g->currentBitrate = 64;
    r.g->currentSamplerate = 44100;
    r.g->currentChannels = 2;
    r.g->icecast2Flag = 1;
    textCopy(r.g->serverMountpoint, "/live.aac");
    r.setPort(server.port);
    EXPECT_EQ(connectToServer(r.g), 0);
    EXPECT_EQ(r.g->saveFile, nullptr);
    EXPECT_EQ(rtest::listDir(archive.path), std::vector<std::string>{"earlier.aac"});
    EXPECT_EQ(rtest::readFile(archive.file("earlier.aac")), "keep");
}

// The last argument of sendToServer says what the bytes are. Kind 1, the login, goes to the socket
// but not into the file; kind 2, stream data, goes to both; kind 3 turns up in neither. Only kind
// 2 may open the archive.
TEST(ArchiveFile, EncodedArchiveHoldsExactlyTheStreamData) {
    rtest::TempDir archive;
    TestRecord r;
    archiveInto(r, archive.path);
    codecFlag(r.g, "OggVorbis") = 1;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

    const std::string handshake = "SOURCE /live ICE/1.0\n\n";
    // The length is given because the text contains a zero byte; without it the string would end
    // after "OggS". It also proves that the archive and the socket are written by length and not
    // up to a terminator.
    const std::string page1("OggS\0\x02page one", 14), page2 = "page two";
    sendToServer(r.g, pair[0], handshake.data(), (int)handshake.size(), 1);
    ASSERT_EQ(r.g->saveFile, nullptr) << "protocol text never opens the archive: the server may refuse the source";
    sendToServer(r.g, pair[0], page1.data(), (int)page1.size(), 2);
    ASSERT_NE(r.g->saveFile, nullptr) << "the first stream data of a connection opens the archive";
    sendToServer(r.g, pair[0], "other", 5, 3);
    sendToServer(r.g, pair[0], page2.data(), (int)page2.size(), 2);
    closeArchiveFile(r.g);

    std::vector<std::string> names = rtest::listDir(archive.path);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(names[0].size() - 4), ".ogg");
    EXPECT_EQ(rtest::readFile(archive.file(names[0])), page1 + page2);
    char got[256];
    ssize_t n = recv(pair[1], got, sizeof got, MSG_DONTWAIT);
    EXPECT_EQ(std::string(got, n > 0 ? (size_t)n : 0), handshake + page1 + page2);
    close(pair[0]);
    close(pair[1]);
}

// ---------------------------------------------------------------------------
// WAV archive

uint32_t le32(const std::string &b, size_t at) {
    // Each byte goes through unsigned char first: a plain char of 0x80 or more may be negative and
    // would fill the higher bits with ones. The bytes 44 AC 00 00 give 0xAC44, which is 44100.
    return (uint32_t)(unsigned char)b[at] | (uint32_t)(unsigned char)b[at + 1] << 8 |
           (uint32_t)(unsigned char)b[at + 2] << 16 | (uint32_t)(unsigned char)b[at + 3] << 24;
}
uint32_t le16(const std::string &b, size_t at) {
    return (uint32_t)(unsigned char)b[at] | (uint32_t)(unsigned char)b[at + 1] << 8;
}

// Checks every header field against the data that follows it.
void expectWavHeader(const std::string &file, uint32_t rate) {
    // Stops here on a short file, since the reads below index up to byte 43 and the subtraction
    // would wrap.
    ASSERT_GE(file.size(), 44u);
    // The sizes are taken from the file itself, so a header that was written early and not updated
    // fails. For 819200 data bytes the size at offset 4 must be 819236, because it leaves out its
    // own 8-byte chunk start, and the one at offset 40 must be 819200.
    uint32_t data = (uint32_t)(file.size() - 44);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(file, 4), data + 36);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(file, 16), 16u);
    EXPECT_EQ(le16(file, 20), 1u);
    EXPECT_EQ(le16(file, 22), 2u);
    EXPECT_EQ(le32(file, 24), rate);
    // A frame is 2 channels of 2 bytes, so 44100 frames a second make 176400 bytes a second.
    EXPECT_EQ(le32(file, 28), rate * 4);
    EXPECT_EQ(le16(file, 32), 4u);
    EXPECT_EQ(le16(file, 34), 16u);
    EXPECT_EQ(file.substr(36, 4), "data");
    EXPECT_EQ(le32(file, 40), data);
}

// Stereo 16-bit PCM whose every sample differs from its neighbours.
std::string pcmPattern(size_t bytes) {
    // Sample n holds 7 * n modulo 65536, low byte first: sample 100 is 700, stored as BC 02. As 7
    // is odd, no value returns within 65536 samples, or 131072 bytes, so a piece of shorter data
    // shows where it came from. An odd last byte stays zero.
    std::string pcm(bytes, '\0');
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint16_t v = (uint16_t)(i / 2 * 7);
        pcm[i] = (char)(v & 0xFF);
        pcm[i + 1] = (char)(v >> 8);
    }
    return pcm;
}

// A record set to archive as WAV into its own temporary directory. The constructor opens nothing,
// so a test can first set a size limit, a split interval or a refresh interval. archive is
// declared before r and therefore destroyed after it: the directory outlives the record that
// writes into it.
struct WavArchive {
    WavArchive() {
        r.g->saveDirectoryFlag = 1;
        r.g->saveAsWAV = 1;
        setSaveDirectory(r.g, archive.path.c_str());
        textCopy(r.g->serverDescription, "Show");
    }
    std::string onlyFile() {
        std::vector<std::string> names = rtest::listDir(archive.path);
        EXPECT_EQ(names.size(), 1u);
        // A missing file is already reported above; the empty path keeps the test from indexing an
        // empty list.
        return names.empty() ? "" : archive.file(names[0]);
    }
    rtest::TempDir archive;
    TestRecord r;
};

TEST(WavArchive, ClosedFileDescribesItsDataAndTheCaptureRate) {
    WavArchive w;
    ASSERT_EQ(openArchiveFile(w.r.g), 1);
    const std::string block = pcmPattern(2048 * 4);
    for (int i = 0; i < 100; i++) writeWavArchive(w.r.g, block.data(), block.size(), 48000);
    // 100 blocks of 8192 bytes. The count covers audio data without the 44 header bytes, and the
    // close puts it back to 0. At 4 bytes a frame this is the 204800 frames the decoder must find.
    EXPECT_EQ(getWritten(w.r.g), 819200);
    closeArchiveFile(w.r.g);
    EXPECT_EQ(w.r.g->written, 0);

    std::string path = w.onlyFile();
    ASSERT_EQ(path.substr(path.size() - 4), ".wav");
    std::string file = rtest::readFile(path);
    EXPECT_EQ(file.size(), 44u + 819200u);
    expectWavHeader(file, 48000);

    rtest::DecodedAudio audio;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(path, 0, &audio));
    EXPECT_EQ(audio.rate, 48000);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.frames(), 204800u);
}

TEST(WavArchive, HeaderIsCurrentWhileWriting) {
    WavArchive w;
    ASSERT_EQ(openArchiveFile(w.r.g), 1);
    const std::string block = pcmPattern(2048 * 4);
    // The first block fixes the rate and brings the header up to date at once.
    writeWavArchive(w.r.g, block.data(), block.size(), 22050);
    // The file is read through its path while still open for writing, so both the block and the
    // header must already have left the stdio buffer.
    expectWavHeader(rtest::readFile(w.onlyFile()), 22050);
    EXPECT_EQ(rtest::readFile(w.onlyFile()).size(), 44u + block.size());

    // An interval of 0 refreshes the header with each block. The setting takes no record and so
    // applies to the whole process; the -1 after the loop ends the override before other tests
    // run.
    setWavRefreshIntervalForTests(0);
    for (int i = 0; i < 5; i++) writeWavArchive(w.r.g, block.data(), block.size(), 44100);
    setWavRefreshIntervalForTests(-1);
    std::string file = rtest::readFile(w.onlyFile());
    EXPECT_EQ(file.size(), 44u + 6 * block.size());
    expectWavHeader(file, 22050);  // the first rate stays
    closeArchiveFile(w.r.g);
}

// The seven blocks hold 28672 bytes against a limit of 10000. The third block would reach 12288,
// so its first 1808 bytes complete one file and the other 2288 start the next. The files must
// begin at offsets 0, 10000 and 20000, the last holding 8672 bytes, with nothing lost or doubled
// at a seam.
TEST(WavArchive, RollsOverToANewCompleteFileBeforeTheSizeLimit) {
    WavArchive w;
    setWavDataLimitForTests(10000);
    ASSERT_EQ(openArchiveFile(w.r.g), 1);
    const std::string pcm = pcmPattern(7 * 4096);
    for (int i = 0; i < 7; i++) writeWavArchive(w.r.g, pcm.data() + i * 4096, 4096, 44100);
    closeArchiveFile(w.r.g);
    setWavDataLimitForTests(0);

    std::vector<std::string> names = rtest::listDir(w.archive.path);
    ASSERT_EQ(names.size(), 3u);
    std::vector<size_t> offsets;
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        std::string file = rtest::readFile(w.archive.file(n));
        expectWavHeader(file, 44100);
        EXPECT_LE(file.size() - 44, 10000u);
        // The data of each file is located in the whole pattern, so the check does not depend on
        // the order in which the names are listed.
        size_t at = pcm.find(file.substr(44));
        ASSERT_NE(at, std::string::npos);
        offsets.push_back(at);
        rtest::DecodedAudio audio;
        ASSERT_TRUE(rtest::decodeWithFfmpeg(w.archive.file(n), 0, &audio));
        EXPECT_EQ(audio.frames(), (file.size() - 44) / 4);
    }
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, (std::vector<size_t>{0, 10000, 20000}));
}

// Runs body in a child process that may write at most `limit` bytes to any
// file, as on a full disk; its exit status, or -1 when it crashed or hung.
struct SplitCase {
    const char *at;  // local time, HH:MM:SS
    int minutes;
    const char *next;
    long minuteSeconds;  // a minute shortened for the tests; 0: the program's
};

// Boundaries are multiples of the interval since midnight, not since the start. 14:03:09 lies in
// minute 843, and the next multiple of 7 is 847, which is 14:07. A time exactly on a boundary
// moves to the following one. With a 5-second minute, 3 minutes are 15 seconds, so 14:03:09 leads
// to 14:03:15.
const SplitCase kSplitCases[] = {
    {"14:03:09", 60, "15:00:00", 0}, {"14:03:09", 1, "14:04:00", 0}, {"14:03:09", 15, "14:15:00", 0},
    {"14:00:00", 60, "15:00:00", 0}, {"14:03:09", 7, "14:07:00", 0}, {"23:59:59", 60, "00:00:00", 0},
    {"00:00:00", 1440, "00:00:00", 0}, {"14:03:09", 1, "14:03:10", 5}, {"14:03:09", 3, "14:03:15", 5},
};

// Boundaries of the local clock, counted from midnight.
TEST(ArchiveSplit, NextBoundaryOnTheLocalClock) {
    EXPECT_EQ(setArchiveSplitMinuteForTests(0), 60) << "the program's minute";
    for (const SplitCase &c : kSplitCases) {
        SCOPED_TRACE(std::string(c.at) + " every " + std::to_string(c.minutes) + " min of " +
                     std::to_string(c.minuteSeconds) + " s");
        rtest::SeamScope minute(setArchiveSplitMinuteForTests, c.minuteSeconds);
        struct tm when = exampleTime();
        ASSERT_NE(strptime(c.at, "%H:%M:%S", &when), nullptr);
        // exampleTime leaves this field at 0, which would claim that summer time is off; -1 makes
        // mktime find out for the local zone.
        when.tm_isdst = -1;
        time_t now = mktime(&when);
        time_t next = ravlynNextArchiveSplit(now, c.minutes);
        // The text compared below has no date. In the row of 1440 minutes from 00:00:00 the start
        // and the result look the same, so this check alone shows that a day has passed.
        EXPECT_GT(next, now);
        struct tm local;
        localtime_r(&next, &local);
        char text[16];
        strftime(text, sizeof text, "%H:%M:%S", &local);
        EXPECT_STREQ(text, c.next);
    }
}

// At the boundary the WAV archive goes on in a new file with its own header:
// the two data parts join back to exactly what was written.
TEST(ArchiveSplit, WavGoesOnInANewCompleteFile) {
    WavArchive w;
    w.r.g->archiveSplitMinutes = 60;
    ASSERT_EQ(openArchiveFile(w.r.g), 1);
    EXPECT_GT(w.r.g->archiveSplitAt, (long)time(nullptr));
    EXPECT_EQ(archiveSplitDue(w.r.g), 0);
    const std::string pcm = pcmPattern(10 * 4096);
    for (int i = 0; i < 4; i++) writeWavArchive(w.r.g, pcm.data() + i * 4096, 4096, 44100);
    // Moving the boundary to the present spares the test an hour's wait. The split must then set a
    // new boundary in the future, or archiveSplitDue would still answer 1 and cut again at once.
    w.r.g->archiveSplitAt = (long)time(nullptr);  // the boundary is reached
    EXPECT_EQ(archiveSplitDue(w.r.g), 1);
    splitArchiveFile(w.r.g);
    EXPECT_EQ(archiveSplitDue(w.r.g), 0);
    for (int i = 4; i < 10; i++) writeWavArchive(w.r.g, pcm.data() + i * 4096, 4096, 44100);
    closeArchiveFile(w.r.g);

    std::vector<std::string> names = rtest::listDir(w.archive.path);
    ASSERT_EQ(names.size(), 2u);  // the second has the same second's name and _2, or a later one
    std::vector<size_t> sizes;
    std::vector<std::string> files;
    for (const std::string &n : names) files.push_back(rtest::readFile(w.archive.file(n)));
    // Ordering by size gives the order of writing whatever the names are: four blocks before the
    // cut make 16384 bytes, six after it 24576.
    std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
    for (const std::string &f : files) {
        expectWavHeader(f, 44100);
        sizes.push_back(f.size() - 44);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{4 * 4096, 6 * 4096}));
    EXPECT_EQ(files[0].substr(44) + files[1].substr(44), pcm);
}

// Without ArchiveSplitMinutes a file lasts the whole connection.
TEST(ArchiveSplit, OffByDefault) {
    WavArchive w;
    ASSERT_EQ(openArchiveFile(w.r.g), 1);
    // A boundary of 0 stands for none. archiveSplitDue must not take it for a moment long past, or
    // each file would be cut at once.
    EXPECT_EQ(w.r.g->archiveSplitAt, 0);
    EXPECT_EQ(archiveSplitDue(w.r.g), 0);
    closeArchiveFile(w.r.g);
}

// The limit needs a process of its own: the hard limit is lowered too, and an ordinary process
// cannot raise it again. _exit skips destructors, so the child does not remove the parent's
// temporary directories. Checks that fail inside body are lost with the child, so body has to
// report through its result; 2 already means the limit could not be set. The alarm kills a child
// that hangs, which gives -1.
template <class Body> int withFileSizeLimit(rlim_t limit, Body body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        signal(SIGXFSZ, SIG_IGN);  // as the program does: the write fails with EFBIG
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
        _exit(body());
    }
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char kWriteFailure[] = "Cannot write the archive file (File too large); it ends here, streaming goes on";

// A full disk ends the encoded archive with what reached it, reported once;
// the stream itself is unaffected.
TEST(ArchiveFile, AFailedWriteEndsTheEncodedArchiveOnceAndTheStreamGoesOn) {
    rtest::TempDir archive;
    TestRecord r;
    archiveInto(r, archive.path);
    codecFlag(r.g, "MP3") = 1;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const std::string data = pcmPattern(500);
    // 60 sends of 500 bytes make 30000 against a limit of 10000, so the first 20 fit and the rest
    // must still reach the socket. Nobody reads the other end until the child has ended, so the
    // whole stream has to fit into the socket's buffers.
    int status = withFileSizeLimit(10000, [&]() {
        for (int i = 0; i < 60; i++)
            if (sendToServer(r.g, pair[0], data.data(), (int)data.size(), 2) != (int)data.size()) return 1;
        closeArchiveFile(r.g);
        return 0;
    });
    EXPECT_EQ(status, 0);
    std::string stream;
    // The parent still holds pair[0], so no end of stream arrives; the loop ends when a timed read
    // brings nothing.
    for (std::string got; !(got = rtest::recvFor(pair[1], 0.2, 1 << 20)).empty();) stream += got;
    EXPECT_EQ(stream.size(), 60 * data.size());
    std::vector<std::string> names = rtest::listDir(archive.path);
    ASSERT_EQ(names.size(), 1u);
    std::string file = rtest::readFile(archive.file(names[0]));
    EXPECT_EQ(file.size(), 10000u);
    EXPECT_EQ(file, stream.substr(0, file.size()));  // the data as sent, no gap
    EXPECT_EQ(rtest::countOf(r.log(), "Cannot write the archive file"), 1u) << r.log();
    EXPECT_NE(r.log().find(kWriteFailure), std::string::npos) << r.log();
    close(pair[0]);
    close(pair[1]);
}

// fwrite counts bytes it only buffered: the header must describe what is in
// the file, whole frames, also when the limit falls inside a frame.
TEST(WavArchive, AFailedWriteLeavesAHeaderMatchingTheFile) {
    // All the limits lie below the 81920 bytes written. The expected data is (limit - 44) / 4 * 4:
    // for 20002 that is 19956, so the file ends at 20000 and the 2 bytes of a torn frame are cut
    // off. 16044 leaves exactly 16000, and 30003 leaves 29956.
    const struct {
        const char *what;
        rlim_t limit;
        bool refreshEveryBlock;
    } cases[] = {
        {"limit inside a frame", 20002, false},
        {"limit on a frame", 44 + 4 * 4000, false},
        {"header refreshed after every block", 30003, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WavArchive w;
        const std::string block = pcmPattern(2048 * 4);
        int status = withFileSizeLimit(c.limit, [&]() {
            // Set inside the child, so the change ends with it and needs no reset.
            if (c.refreshEveryBlock) setWavRefreshIntervalForTests(0);
            if (openArchiveFile(w.r.g) != 1) return 1;
            for (int i = 0; i < 10; i++) writeWavArchive(w.r.g, block.data(), block.size(), 44100);
            // Checked before the close, because the close resets the count. The result 3 tells a
            // wrong count from a file that did not open, which gives 1.
            if (w.r.g->written != (int64_t)((c.limit - 44) / 4 * 4)) return 3;
            closeArchiveFile(w.r.g);
            return 0;
        });
        EXPECT_EQ(status, 0);
        std::string file = rtest::readFile(w.onlyFile());
        EXPECT_EQ(file.size(), 44 + (c.limit - 44) / 4 * 4);
        expectWavHeader(file, 44100);
        std::string sent;
        for (int i = 0; i < 10; i++) sent += block;
        EXPECT_EQ(file.substr(44), sent.substr(0, file.size() - 44));
        EXPECT_EQ(rtest::countOf(w.r.log(), "Cannot write the archive file"), 1u) << w.r.log();
        rtest::DecodedAudio audio;
        ASSERT_TRUE(rtest::decodeWithFfmpeg(w.onlyFile(), 0, &audio));
        EXPECT_EQ(audio.frames(), (file.size() - 44) / 4);
    }
}

TEST(WavArchive, StreamDataIsNotArchived) {
    WavArchive w;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Stream data opens the archive in WAV mode as well, but its bytes must stay out: the file may
    // hold just the PCM handed to writeWavArchive.
    EXPECT_EQ(sendToServer(w.r.g, pair[0], "mp3 frame", 9, 2), 9);
    ASSERT_NE(w.r.g->saveFile, nullptr);
    // A file without audio is removed at its close: one block keeps it.
    const std::string block = pcmPattern(1024 * 4);
    writeWavArchive(w.r.g, block.data(), block.size(), 44100);
    closeArchiveFile(w.r.g);
    std::string file = rtest::readFile(w.onlyFile());
    EXPECT_EQ(file.size(), 44u + block.size());
    EXPECT_EQ(file.substr(44), block);
    expectWavHeader(file, 44100);
    close(pair[0]);
    close(pair[1]);
}

// No server was ever connected here, and disconnectFromServer must still close the archive and
// write the final sizes: 3 blocks of 8192 bytes, 24576 in all.
TEST(WavArchive, DisconnectCompletesTheFile) {
    WavArchive w;
    ASSERT_EQ(openArchiveFile(w.r.g), 1);
    const std::string block = pcmPattern(2048 * 4);
    for (int i = 0; i < 3; i++) writeWavArchive(w.r.g, block.data(), block.size(), 32000);
    disconnectFromServer(w.r.g);
    EXPECT_EQ(w.r.g->saveFile, nullptr);
    std::string file = rtest::readFile(w.onlyFile());
    EXPECT_EQ(file.size(), 44u + 3 * block.size());
    expectWavHeader(file, 32000);
}

}  // namespace
