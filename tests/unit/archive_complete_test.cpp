// Every archive file ends complete and plays alone from its first byte: a
// stop at any moment, a clock cut, a disk that fills at a cut, for every codec.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames.h"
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

// The file is whole MPEG frames from its first byte to its last.
void expectWholeMp3Frames(const std::string &path) {
    SCOPED_TRACE(path);
    std::string bytes = rtest::readFile(path);
    size_t frames = 0;
    size_t whole = rtest::wholeFramesLength(bytes, false, &frames);
    EXPECT_EQ(whole, bytes.size()) << "whole frames end at byte " << whole << " after " << frames << " frames";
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

// ---------------------------------------------------------------------------
// The programme archive (ArchiveContinuous=1)

// An Icecast2-like server: takes the source, then keeps `keep` bytes of
// stream and hangs up (0: until the client closes).
struct ProgrammeServer {
    explicit ProgrammeServer(size_t keepBytes) : keep(keepBytes) {
        started = server.start([this](rtest::FakeServer::Connection &c) {
            if (rtest::FakeServer::readUntil(c, "\n\n", 5).empty()) return;
            rtest::FakeServer::sendText(c, "HTTP/1.0 200 OK\r\n\r\n");
            size_t head = c.received.size();
            while (!c.closed && (keep == 0 || c.received.size() < head + keep)) rtest::FakeServer::readSome(c, 10);
        });
    }
    // Stream bytes of each connection, without the source login.
    std::vector<std::string> streams() {
        std::vector<std::string> out;
        for (const std::string &r : server.received()) {
            if (r.compare(0, 7, "SOURCE ") != 0) continue;  // a title request
            size_t end = r.find("\n\n");
            out.push_back(end == std::string::npos ? "" : r.substr(end + 2));
        }
        return out;
    }
    std::atomic<size_t> keep;  // the test changes it while a connection's script runs
    bool started = false;
    rtest::FakeServer server;
};

double decodedSeconds(const std::string &path) {
    rtest::DecodedAudio a;
    if (!rtest::decodeWithFfmpeg(path, 0, &a)) return -1;
    return (double)a.frames() / a.rate;
}

// A stream a listener can start on: an Ogg page opening a logical stream, an
// MPEG frame header, an ADTS header, at byte 0.
void expectValidFromFirstByte(Kind kind, const std::string &stream) {
    ASSERT_GE(stream.size(), 4u);
    const unsigned char *b = (const unsigned char *)stream.data();
    if (isOgg(kind)) {
        EXPECT_EQ(stream.substr(0, 4), "OggS");
        EXPECT_TRUE(b[5] & 0x02) << "the first page opens a logical stream";
    } else if (kind == MP3) {
        EXPECT_GT(rtest::mp3FrameLength(b), 0u);
    } else if (kind == AAC) {
        EXPECT_TRUE(b[0] == 0xFF && (b[1] & 0xF0) == 0xF0) << "an ADTS header";
    }
}

// The programme of one codec started (ArchiveContinuous=1) for an Icecast2
// mount on the server, before any connection.
void startProgramme(TestRecord &r, Kind kind, ProgrammeServer &server) {
    selectCodec(r, kind, -1);
    r.g->archiveContinuous = 1;
    r.g->icecast2Flag = 1;
    textCopy(r.g->serverMountpoint, "/live");
    r.setPort(server.server.port);
    textCopy(r.g->currentlyPlaying, "Before - Air");
    ASSERT_EQ(ravlynProgrammeArchive(r.g), 1);
    ASSERT_EQ(ravlynStartProgramme(r.g), 1);
}

// A connection that comes right after a clock cut, while the new file's
// logical stream is still making its first pages, waits for them and takes
// that stream: the file stays one logical stream, which plays alone (a short
// stream before the real one is one ffmpeg cannot read).
TEST(ProgrammeArchive, AConnectionRightAfterAClockCutTakesTheNewFilesStream) {
    for (const CodecCase &c : kCodecs) {
        if (!isOgg(c.kind)) continue;
        SCOPED_TRACE(c.name);
        ProgrammeServer server(0);
        ASSERT_TRUE(server.started);
        TestRecord r;
        r.g->archiveSplitMinutes = 60;
        ASSERT_NO_FATAL_FAILURE(startProgramme(r, c.kind, server));
        long at = 0;
        for (int b = 0; b < 20; b++) feed(r.g, 2048, &at);
        r.g->archiveSplitAt = (long)time(nullptr);  // the boundary is reached
        feed(r.g, 2048, &at);
        ASSERT_EQ(connectToServer(r.g), 1);
        for (int b = 0; b < 40; b++) feed(r.g, 2048, &at);
        ravlynRequestStop(r.g);
        disconnectFromServer(r.g);
        std::vector<std::string> files = archiveFiles(r);
        ASSERT_EQ(files.size(), 2u);
        std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        for (const std::string &f : files) {
            SCOPED_TRACE(f);
            expectPlaysAlone(c.kind, f);
            EXPECT_EQ(rtest::parseOggChain(rtest::readFile(f)).streams.size(), 1u) << "one logical stream per file";
        }
        server.server.stop();
        std::vector<std::string> streams = server.streams();
        ASSERT_EQ(streams.size(), 1u);
        expectValidFromFirstByte(c.kind, streams[0]);
    }
}

// The programme is archived before the first connection, through a drop and
// while off the air, into one file that plays alone and holds every block;
// each connection's stream is valid from its first byte.
TEST(ProgrammeArchive, OneFileHoldsTheWholeProgrammeAcrossADrop) {
    for (const CodecCase &c : kCodecs) {
        SCOPED_TRACE(c.name);
        ProgrammeServer server(20000);
        ASSERT_TRUE(server.started);
        TestRecord r;
        ASSERT_NO_FATAL_FAILURE(startProgramme(r, c.kind, server));
        long at = 0;
        for (int b = 0; b < 20; b++) feed(r.g, 2048, &at);  // before the first connection
        ASSERT_EQ(connectToServer(r.g), 1);
        // Until the server hangs up and the drop is noticed, then off the air.
        for (int b = 0; b < 400 && r.g->isConnected; b++) feed(r.g, 2048, &at);
        EXPECT_EQ(r.g->isConnected, 0) << "the server hung up";
        EXPECT_EQ(r.g->programmeRunning, 1);
        for (int b = 0; b < 20; b++) feed(r.g, 2048, &at);
        server.keep = 0;
        ASSERT_EQ(connectToServer(r.g), 1);
        for (int b = 0; b < 40; b++) feed(r.g, 2048, &at);
        ravlynRequestStop(r.g);
        disconnectFromServer(r.g);
        EXPECT_EQ(r.g->saveFile, nullptr);

        std::vector<std::string> files = archiveFiles(r);
        ASSERT_EQ(files.size(), 1u) << "one file: no cut but the clock's";
        expectPlaysAlone(c.kind, files[0]);
        double fed = (double)at / 44100;
        if (c.kind == WAV) {
            EXPECT_EQ(rtest::readFile(files[0]).size(), 44u + (size_t)at * 4) << "every frame, sample-exact";
        } else {
            std::string decodable = files[0];
            if (isOgg(c.kind) && c.kind == VORBIS) {
                // ffmpeg carries its Vorbis decoder's overlap across chain links.
                decodable = r.dir.file("archive.wav");
                ASSERT_EQ(rtest::runCommand({"oggdec", "-Q", "-o", decodable, files[0]}, 60), 0);
            }
            printf("FIGURES unit %s fed=%.3f decoded=%.3f\n", c.name, fed, decodedSeconds(decodable));
            EXPECT_NEAR(decodedSeconds(decodable), fed, 0.1);
        }
        server.server.stop();
        std::vector<std::string> streams = server.streams();
        ASSERT_EQ(streams.size(), 2u);
        for (size_t i = 0; i < streams.size(); i++) {
            SCOPED_TRACE("connection " + std::to_string(i + 1));
            if (c.kind == WAV) continue;
            expectValidFromFirstByte(c.kind, streams[i]);
            // The server cut the first one off at a byte count, inside a frame.
            if (i == 0) continue;
            std::string heard = r.dir.file("heard" + std::to_string(i));
            rtest::writeFile(heard, streams[i]);
            expectCleanDecode(heard);
        }
        if (c.kind == VORBIS) {
            EXPECT_EQ(rtest::parseOggChain(rtest::readFile(files[0])).streams.size(), 1u)
                << "a connection change leaves the archive's logical stream alone";
        }
        if (c.kind == VORBIS) {
            rtest::OggChain chain = rtest::parseOggChain(streams[1]);
            ASSERT_FALSE(chain.streams.empty());
            EXPECT_TRUE(chain.streams[0].headersValid);
            EXPECT_TRUE(chain.streams[0].hasComment("ARTIST=Before"));
        }
    }
}

}  // namespace
