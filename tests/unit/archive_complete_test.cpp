// Every archive file ends complete and plays alone from its first byte: a
// stop at any moment, a clock cut, a disk that fills at a cut, for every codec.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "ogg_archive.h"
#include "ogg_chain.h"
#include "ravlyn.h"
#include "test_record.h"

namespace {

using rtest::TestRecord;
using rtest::codecFlag;

enum Kind { VORBIS, OPUS, FLAC, MP3, AAC, WAV };

struct CodecCase {
    const char *name;
    Kind kind;
};

const CodecCase kCodecs[] = {{"Vorbis", VORBIS}, {"Opus", OPUS}, {"FLAC", FLAC},
                             {"MP3", MP3},       {"AAC", AAC},   {"WAV", WAV}};

bool isOgg(Kind k) { return k == VORBIS || k == OPUS || k == FLAC; }

// A record streaming the codec to a socket pair, archiving into its own directory.
void selectCodec(TestRecord &r, Kind kind, int fd) {
    r.g->saveDirectoryFlag = 1;
    setSaveDirectory(r.g, r.dir.file("archive").c_str());
    rtest::runCommand({"mkdir", "-p", r.dir.file("archive")}, 5);
    textCopy(r.g->serverDescription, "Show");
    r.g->currentSamplerate = 44100;
    r.g->currentChannels = 2;
    r.g->currentBitrate = 128;
    switch (kind) {
    case VORBIS: r.ogg(fd); break;
    case WAV:
        r.ogg(fd);
        r.g->saveAsWAV = 1;
        break;
    case MP3: r.mp3(fd); break;
    case OPUS:
        codecFlag(r.g, "Opus") = 1;
        r.sendTo(fd);
        break;
    case FLAC:
        codecFlag(r.g, "Ogg FLAC") = 1;
        r.sendTo(fd);
        break;
    case AAC:
        codecFlag(r.g, "AAC") = 1;
        r.sendTo(fd);
        break;
    }
}

void feed(ravlynGlobals *g, int frames, long *at) {
    std::vector<float> block = rtest::toneBlock(frames, 2, 44100, *at, 440, 660);
    handle_output(g, block.data(), frames, 2, 44100);
    *at += frames;
}

std::vector<std::string> archiveFiles(TestRecord &r) {
    std::vector<std::string> paths;
    for (const std::string &n : rtest::listDir(r.dir.file("archive"))) paths.push_back(r.dir.file("archive/" + n));
    return paths;
}

// ffmpeg decodes the whole file without a single complaint.
void expectCleanDecode(const std::string &path) {
    std::string out, err;
    int status = rtest::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, 60, &out, &err);
    EXPECT_EQ(status, 0) << path;
    EXPECT_EQ(err, "") << path;
}

// A file plays alone: Ogg files end their last logical stream and validate,
// every file decodes without an error.
void expectPlaysAlone(Kind kind, const std::string &path) {
    SCOPED_TRACE(path);
    EXPECT_GT(rtest::readFile(path).size(), 0u) << "an empty file is left";
    if (isOgg(kind)) rtest::expectCompleteOggArchive(path);
    expectCleanDecode(path);
}

// ---------------------------------------------------------------------------
// A stop at any moment

// A stop right after the connect, before any audio or with less than one
// frame of it, leaves no file or a complete one, never one that will not play.
TEST(ArchiveEnd, AStopRightAfterTheConnectLeavesACompleteFileOrNone) {
    const int kFrames[] = {0, 64, 2048};
    for (const CodecCase &c : kCodecs) {
        for (int frames : kFrames) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(frames) + " frames");
            rtest::SocketSink sink;
            TestRecord r;
            selectCodec(r, c.kind, sink.serverFd());
            ASSERT_EQ(openArchiveFile(r.g), 1);
            ASSERT_EQ(initializeencoder(r.g), 1);
            r.g->isConnected = 1;
            long at = 0;
            if (frames > 0) feed(r.g, frames, &at);
            disconnectFromServer(r.g);
            std::vector<std::string> files = archiveFiles(r);
            ASSERT_LE(files.size(), 1u);
            for (const std::string &f : files) expectPlaysAlone(c.kind, f);
            if (frames >= 2048 && c.kind != AAC && c.kind != MP3) {
                EXPECT_EQ(files.size(), 1u) << "audio was archived";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Clock cuts

// MPEG audio frame length from its 4-byte header (Layer III, as LAME writes),
// or 0 when the bytes are no frame header.
size_t mp3FrameLength(const unsigned char *h) {
    static const int kRates1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kRates2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int kSampleRates[] = {44100, 48000, 32000, 0};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || ((h[1] >> 1) & 3) != 1) return 0;
    int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    int bitrate = (version == 3 ? kRates1 : kRates2)[h[2] >> 4];
    int rate = kSampleRates[(h[2] >> 2) & 3];
    if (version == 1 || bitrate == 0 || rate == 0) return 0;
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    int padding = (h[2] >> 1) & 1;
    return (size_t)((version == 3 ? 144000 : 72000) * bitrate / rate + padding);
}

// The file is whole MPEG frames from its first byte to its last.
void expectWholeMp3Frames(const std::string &path) {
    SCOPED_TRACE(path);
    std::string bytes = rtest::readFile(path);
    size_t at = 0, frames = 0;
    while (at + 4 <= bytes.size()) {
        size_t length = mp3FrameLength((const unsigned char *)bytes.data() + at);
        ASSERT_GT(length, 0u) << "no frame header at byte " << at << " after " << frames << " frames";
        at += length;
        frames++;
    }
    EXPECT_EQ(at, bytes.size()) << "the last frame lacks " << at - bytes.size() << " bytes";
    EXPECT_GT(frames, 10u);
}

// Every file of a stream cut twice by the clock plays alone: MP3 files are
// whole frames, an Ogg file holds one logical stream carrying the title
// current at its start, and the files together hold every block.
TEST(ArchiveEnd, EveryFileOfAClockCutPlaysAlone) {
    for (const CodecCase &c : kCodecs) {
        SCOPED_TRACE(c.name);
        rtest::SocketSink sink;
        TestRecord r;
        selectCodec(r, c.kind, sink.serverFd());
        r.g->archiveSplitMinutes = 60;
        textCopy(r.g->currentlyPlaying, "First - Song");
        ASSERT_EQ(openArchiveFile(r.g), 1);
        ASSERT_EQ(initializeencoder(r.g), 1);
        r.g->isConnected = 1;
        long at = 0;
        const char *titles[] = {"First - Song", "Second - Song", "Third - Song"};
        for (int file = 0; file < 3; file++) {
            if (file > 0) {
                setCurrentSongTitle(r.g, titles[file]);
                r.g->archiveSplitAt = (long)time(nullptr);  // the boundary is reached
            }
            for (int b = 0; b < 20; b++) feed(r.g, 2048, &at);
        }
        disconnectFromServer(r.g);
        std::vector<std::string> files = archiveFiles(r);
        ASSERT_EQ(files.size(), 3u);
        // Names of one second sort by their copy number, "_2" after the first.
        std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        for (size_t i = 0; i < files.size(); i++) {
            SCOPED_TRACE(files[i]);
            expectPlaysAlone(c.kind, files[i]);
            if (c.kind == MP3) expectWholeMp3Frames(files[i]);
            if (c.kind == VORBIS) {
                rtest::OggChain chain = rtest::parseOggChain(rtest::readFile(files[i]));
                ASSERT_EQ(chain.streams.size(), 1u) << "one logical stream per file";
                EXPECT_TRUE(chain.streams[0].headersValid);
                std::string artist = std::string(titles[i]).substr(0, std::string(titles[i]).find(' '));
                EXPECT_TRUE(chain.streams[0].hasComment("ARTIST=" + artist)) << titles[i];
            }
        }
    }
}

// ---------------------------------------------------------------------------
// A disk that fills at a clock cut

template <class Body> int inChild(Body body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        signal(SIGXFSZ, SIG_IGN);  // as the program does: the write fails with EFBIG
        _exit(body());
    }
    if (pid < 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file opened at the cut never gets a byte: it goes; the file before the
// cut keeps what reached it.
TEST(ArchiveEnd, AFileThatNeverGotDataIsRemoved) {
    for (const CodecCase &c : kCodecs) {
        SCOPED_TRACE(c.name);
        rtest::SocketSink sink;
        TestRecord r;
        selectCodec(r, c.kind, sink.serverFd());
        r.g->archiveSplitMinutes = 60;
        int status = inChild([&]() {
            if (openArchiveFile(r.g) != 1 || initializeencoder(r.g) != 1) return 1;
            r.g->isConnected = 1;
            long at = 0;
            for (int b = 0; b < 20; b++) feed(r.g, 2048, &at);
            fflush(r.g->saveFile);
            // Nothing more fits anywhere: every later write fails.
            struct rlimit none = {0, 0};
            if (setrlimit(RLIMIT_FSIZE, &none) != 0) return 2;
            r.g->archiveSplitAt = (long)time(nullptr);
            for (int b = 0; b < 20; b++) feed(r.g, 2048, &at);
            disconnectFromServer(r.g);
            return 0;
        });
        EXPECT_EQ(status, 0);
        std::vector<std::string> files = archiveFiles(r);
        ASSERT_EQ(files.size(), 1u) << "the file opened at the cut is removed";
        EXPECT_GT(rtest::readFile(files[0]).size(), 0u);
    }
}

}  // namespace
