// Encoder set-up: the Vorbis stream start (header pages, comments, serials,
// modes), the MP3 parameters, the refused kinds and the end of an Ogg stream.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <lame/lame.h>
#include <vorbis/vorbisenc.h>

#include "test_record.h"
#include "harness.h"
#include "ogg_archive.h"
#include "ogg_chain.h"
#include "codec/codec.h"
#include "ravlyn.h"

using namespace rtest;

namespace {

// Waits until the header pages of one stream have arrived whole.
OggChain waitForHeaders(SocketSink &sink, double timeoutSeconds = 5) {
    // Each pass parses the collected bytes again from the start, and the loop body runs at least
    // once, even with a timeout of 0. Running out of time is not an error here: the last, possibly
    // incomplete, chain is returned, so a caller has to check the number of streams before it
    // indexes them.
    double deadline = monotonicSeconds() + timeoutSeconds;
    OggChain chain;
    do {
        chain = parseOggChain(sink.bytes());
        // Only the newest stream of the chain has to be complete. The test for an empty list comes
        // first because back() on an empty vector is undefined.
        if (!chain.streams.empty() && chain.streams.back().headersValid) break;
        sleepSeconds(0.01);
    } while (monotonicSeconds() < deadline);
    return chain;
}

// Feeds a two-tone signal through handle_output in blocks of 2048 frames. With start given, the
// tone carries on from that frame and the counter is moved along, so several calls make one
// unbroken signal; without it each call begins at frame 0.
void feedBlocks(ravlynGlobals *g, int blocks, int rate = 44100, int channels = 2, long *start = nullptr) {
    long frame = start ? *start : 0;
    for (int b = 0; b < blocks; b++) {
        std::vector<float> block = toneBlock(2048, channels, rate, frame, 440, 660);
        handle_output(g, block.data(), 2048, channels, rate);
        frame += 2048;
    }
    // Hands back the first frame not yet fed: ten blocks from 0 leave 20480.
    if (start) *start = frame;
}

// An encoded archive open as the first send of a connection leaves it.
bool openEncodedArchive(ravlynGlobals *g, const std::string &path) {
    // The flag and the open file are set together. The result is false when the file could not be
    // created, and the caller owns the handle and has to close it.
    g->saveDirectoryFlag = 1;
    g->saveFile = fopen(path.c_str(), "wb");
    return g->saveFile != nullptr;
}

// An Ogg Vorbis stream in quality mode to a socket pair, with an encoded
// archive open in a directory of its own: what the end-of-stream tests share.
struct ArchivedOggStream {
    // The constructor only records whether the archive opened, because fatal gtest assertions
    // cannot be used in a constructor; each test asserts archiveOpen itself. The encoder is not
    // started here, so a test can still set a title first.
    ArchivedOggStream(int rate, const char *quality) : archivePath(dir.file("archive.ogg")) {
        r.ogg(sink.serverFd(), rate, 2, quality);
        archiveOpen = openEncodedArchive(r.g, archivePath);
    }
    // Closes the archive so the file holds everything written.
    void closeArchive() {
        // fclose writes out what stdio still buffers, so this has to run before the file is read
        // back. Clearing the pointer keeps the record from holding a closed file; the function is
        // meant for one call per test, since fclose needs an open file.
        fclose(r.g->saveFile);
        r.g->saveFile = nullptr;
    }
    // The order of these members matters. They are initialised from top to bottom, and archivePath
    // is made from dir, so dir has to stand before it. Destruction runs the other way, so the
    // record goes before the socket, and both go before the directory.
    TempDir dir;
    SocketSink sink;
    TestRecord r;
    std::string archivePath;
    bool archiveOpen = false;
};

// Asks libvorbis itself which nominal bitrate a quality gives, so the tests need no fixed bitrates
// that depend on the library's tuning. The quality is on libvorbis's own scale, where 1.0 is the
// top; -1 means the mode was refused.
long referenceNominal(int channels, int rate, float quality) {
    vorbis_info info;
    vorbis_info_init(&info);
    long nominal = -1;
    // The second step completes what the first one chose, so it runs only if the first succeeded.
    if (vorbis_encode_setup_vbr(&info, channels, rate, quality) == 0 && vorbis_encode_setup_init(&info) == 0)
        nominal = info.bitrate_nominal;
    // Runs for a refused mode as well. The bitrate was copied out before, because clearing wipes
    // the structure.
    vorbis_info_clear(&info);
    return nominal;
}

}  // namespace

TEST(VorbisSetUp, HeaderPagesGoOutAtOnceBeforeAnyAudio) {
    SocketSink sink;
    TestRecord r;
    r.ogg(sink.serverFd());
    // The title has to be in place before the encoder starts, since the comment header is built
    // from it during set-up.
    textCopy(r.g->currentlyPlaying, "Artist - Song");
    ASSERT_EQ(initializeencoder(r.g), 1);
    EXPECT_EQ(r.g->oggStreamLive, 1);

    // No block has been fed yet, so whatever arrives here was sent by the set-up alone.
    OggChain headers = waitForHeaders(sink);
    ASSERT_EQ(headers.streams.size(), 1u);
    const OggLogicalStream &h = headers.streams[0];
    EXPECT_TRUE(h.bosFirst);
    EXPECT_TRUE(h.headersValid);
    EXPECT_EQ(h.audioPackets, 0);
    EXPECT_FALSE(h.eos);
    // Header pages carry granule position 0; a higher value would mean that samples had already
    // been counted.
    EXPECT_EQ(h.lastGranule, 0);
    EXPECT_EQ(headers.trailingBytes, 0u) << "header pages are flushed whole";
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.rate, 44100);

    r.g->isConnected = 1;
    feedBlocks(r.g, 40);
    sink.finish();
    OggChain all = parseOggChain(sink.bytes());
    // Still one stream: the audio continues the stream whose headers went out earlier and does not
    // open a second one.
    ASSERT_EQ(all.streams.size(), 1u);
    EXPECT_TRUE(all.streams[0].headersOwnPages) << "no audio packet shares a page with a header";
    EXPECT_GT(all.streams[0].audioPackets, 0);
    EXPECT_GT(all.streams[0].lastGranule, 0);
}

TEST(VorbisSetUp, CommentHeader) {
    struct Case {
        const char *name;
        const char *title;
        int lockedFlag;
        const char *locked;
        std::vector<std::string> queued;
        const char *sourceDescription;
        std::vector<std::string> expected;
    };
    // 511 two-byte characters: the comment's 1023 bytes end inside one.
    std::string longTitle;
    for (int i = 0; i < 511; i++) longTitle += "\xC3\xA9";
    // The long title works out like this: "TITLE=" takes 6 of the 1023 bytes and leaves 1017,
    // which hold 508 two-byte characters (1016 bytes) and one byte that would split the next, so
    // it is dropped. Queued comments replace the ones made from the title, while a locked title
    // discards the queue. The rows keep a pointer into longTitle, so it must not change after this
    // point.
    const Case cases[] = {
        {"artist and song", "Artist Name - Song Name", 0, "", {}, "",
         {"TITLE=Song Name", "ARTIST=Artist Name", "ENCODEDBY=ravlyn"}},
        {"too long, cut at a whole character", longTitle.c_str(), 0, "", {}, "",
         {"TITLE=" + longTitle.substr(0, 1016), "ENCODEDBY=ravlyn"}},
        {"no separator: no ARTIST comment", "Station ID", 0, "", {}, "", {"TITLE=Station ID", "ENCODEDBY=ravlyn"}},
        {"empty title", "", 0, "", {}, "", {"TITLE=", "ENCODEDBY=ravlyn"}},
        {"a spaced hyphen decides", "AC-DC - Live", 0, "", {}, "", {"TITLE=Live", "ARTIST=AC-DC", "ENCODEDBY=ravlyn"}},
        {"a bare hyphen is part of the title", "Jay-Z", 0, "", {}, "", {"TITLE=Jay-Z", "ENCODEDBY=ravlyn"}},
        {"blanks alone around the dash", " - ", 0, "", {}, "", {"TITLE= - ", "ENCODEDBY=ravlyn"}},
        {"transcoded", "A - B", 0, "", {}, "Studio feed",
         {"TITLE=B", "ARTIST=A", "ENCODEDBY=ravlyn", "TRANSCODEDFROM=Studio feed"}},
        {"queued comments", "A - B", 0, "", {"GENRE=Jazz", "TITLE=Queued"}, "Desk",
         {"GENRE=Jazz", "TITLE=Queued", "ENCODEDBY=ravlyn", "TRANSCODEDFROM=Desk"}},
        {"locked title wins over the queue", "A - B", 1, "Locked Artist - Locked Song", {"GENRE=Jazz"}, "",
         {"TITLE=Locked Song", "ARTIST=Locked Artist", "ENCODEDBY=ravlyn"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocketSink sink;
        TestRecord r;
        r.ogg(sink.serverFd());
        textCopy(r.g->currentlyPlaying, c.title);
        textCopy(r.g->lockedMetadata, c.locked);
        r.g->lockedMetadataFlag = c.lockedFlag;
        textCopy(r.g->sourceDescription, c.sourceDescription);
        // Queued before the start, because the start builds the comment header and empties the
        // queue.
        for (const std::string &q : c.queued) addVorbisComment(r.g, q.c_str());
        ASSERT_EQ(initializeencoder(r.g), 1);
        EXPECT_EQ(r.g->numVorbisComments, 0) << "a queue serves exactly one stream";
        OggChain chain = waitForHeaders(sink);
        ASSERT_EQ(chain.streams.size(), 1u);
        // The whole list is compared, so a wrong order or one comment too many fails as well.
        EXPECT_EQ(chain.streams[0].comments, c.expected);
    }
}

TEST(VorbisSetUp, CommentQueue) {
    TestRecord r;
    addVorbisComment(r.g, "ARTIST=Somebody");
    ASSERT_EQ(r.g->numVorbisComments, 1);
    EXPECT_STREQ(r.g->vorbisComments[0], "ARTIST=Somebody");
    // Starts at 1 because one comment is already queued. The repeated "X=1" shows that equal
    // comments each take a slot and are not merged.
    for (int i = 1; i < RAVLYN_MAX_VORBIS_COMMENTS; i++) addVorbisComment(r.g, "X=1");
    EXPECT_EQ(r.g->numVorbisComments, RAVLYN_MAX_VORBIS_COMMENTS);
    // Filling the last slot is still allowed, so nothing may have been logged up to here.
    EXPECT_EQ(r.log().find("Too many Vorbis comments"), std::string::npos);

    addVorbisComment(r.g, "EXTRA=refused");
    EXPECT_EQ(r.g->numVorbisComments, RAVLYN_MAX_VORBIS_COMMENTS) << "the 31st comment is refused";
    EXPECT_NE(r.log().find("Too many Vorbis comments queued, dropped: EXTRA=refused"), std::string::npos);

    freeVorbisComments(r.g);
    EXPECT_EQ(r.g->numVorbisComments, 0);
    // Every slot is checked, not just the count, so that no pointer to a freed string stays in the
    // record.
    for (char *entry : r.g->vorbisComments) EXPECT_EQ(entry, nullptr);
}

// Set-ups in the same second of the clock would draw the same serial from the
// time-seeded generator; no serial may come back within a chain.
TEST(VorbisSetUp, NoSerialRepeatsWithinAChain) {
    // The same record is started twenty times with no release in between, as happens when streams
    // follow each other on one connection.
    SocketSink sink;
    TestRecord r;
    r.ogg(sink.serverFd());
    std::vector<long> serials;
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(initializeencoder(r.g), 1);
        long serial = r.g->oggStreamState.serialno;
        // Compares with every earlier serial, not just the previous one, because players tell the
        // streams of a chain apart by serial: 190 comparisons over the 20 starts.
        for (long earlier : serials) EXPECT_NE(serial, earlier) << "set-up " << i;
        serials.push_back(serial);
    }
}

TEST(VorbisSetUp, QualityModeReadsOggQualityOnAScaleOfTen) {
    struct Case {
        const char *text;
        float quality;
    };
    // The text is read as a leading number and divided by ten: "5.5" gives 0.55, and "3 and more"
    // gives 0.3 because reading stops at the blank. Text without a number counts as 0, which is a
    // valid quality and not an error.
    const Case cases[] = {{"4", 0.4f}, {"5.5", 0.55f}, {"10", 1.0f}, {"-1", -0.1f}, {"not a number", 0.0f},
                          {"3 and more", 0.3f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        SocketSink sink;
        TestRecord r;
        r.ogg(sink.serverFd(), 44100, 2, c.text);
        ASSERT_EQ(initializeencoder(r.g), 1);
        long expected = referenceNominal(2, 44100, c.quality);
        // Rules out the -1 of a refused mode, so that the comparisons below are made with a real
        // bitrate.
        ASSERT_GT(expected, 0);
        EXPECT_EQ(r.g->vorbisInfo.bitrate_nominal, expected);
        // A quality 0.05 lower, such as 0.35 against 0.4, has to give another bitrate; otherwise a
        // wrongly scaled quality could pass unnoticed.
        EXPECT_NE(referenceNominal(2, 44100, c.quality - 0.05f), expected) << "the check tells qualities apart";
        OggChain chain = waitForHeaders(sink);
        ASSERT_EQ(chain.streams.size(), 1u);
        // The same value is read back from the header on the wire, so what a listener is told
        // matches the encoder's own settings.
        EXPECT_EQ(chain.streams[0].bitrateNominal, expected);
    }
}

TEST(VorbisSetUp, BitrateManagementPassesTheBitrateAsMaximumNominalAndMinimum) {
    struct Case {
        int channels, rate, bitrate;
    };
    const Case cases[] = {{2, 44100, 128}, {1, 48000, 64}, {2, 48000, 192}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bitrate);
        SocketSink sink;
        TestRecord r;
        r.ogg(sink.serverFd(), c.rate, c.channels);
        r.g->oggBitrateManagementFlag = 1;
        r.g->currentBitrate = c.bitrate;
        r.g->currentBitrateMin = 8;    // never reaches the Vorbis encoder
        r.g->currentBitrateMax = 320;  // never reaches the Vorbis encoder
        ASSERT_EQ(initializeencoder(r.g), 1);
        // The record holds kbit/s and libvorbis takes bit/s: 128 becomes 128000.
        long b = c.bitrate * 1000L;
        // The record's limits of 8 and 320 differ from every bitrate in the table, so if they got
        // through they would show up here as 320000 or 8000.
        EXPECT_EQ(r.g->vorbisInfo.bitrate_upper, b);
        EXPECT_EQ(r.g->vorbisInfo.bitrate_nominal, b);
        EXPECT_EQ(r.g->vorbisInfo.bitrate_lower, b);
        OggChain chain = waitForHeaders(sink);
        ASSERT_EQ(chain.streams.size(), 1u);
        EXPECT_EQ(chain.streams[0].channels, c.channels);
        EXPECT_EQ(chain.streams[0].rate, c.rate);
        EXPECT_EQ(chain.streams[0].bitrateUpper, b);
        EXPECT_EQ(chain.streams[0].bitrateLower, b);
    }
}

TEST(VorbisSetUp, RefusedModesFailWithTheirTextAndReleaseTheState) {
    struct Case {
        const char *name;
        int rate, channels, managed, bitrate;
        const char *quality;
        const char *text;
    };
    const char *notSupported = "Sorry, but this vorbis mode is not supported currently...";
    const char *illegal = "Sorry, but this is an illegal vorbis mode...";
    // The two texts separate a mode libvorbis has no set-up for from a setting that is invalid in
    // itself. Quality "-10" becomes -1.0, far below the scale, and "1e999" is too large even for a
    // double. The row with no channels matters because its first set-up step succeeds, so the
    // failure comes when more state is already held.
    const Case cases[] = {
        {"quality -10 has no mode", 44100, 2, 0, 0, "-10", notSupported},
        {"a managed bitrate of 1 kbit/s has no mode", 44100, 2, 1, 1, "", notSupported},
        {"negative rate", -5, 2, 0, 0, "4", illegal},
        {"no channels (refused by the set-up's last step)", 44100, 0, 0, 0, "4", illegal},
        {"quality text beyond the float range", 44100, 2, 0, 0, "1e999", illegal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocketSink sink;
        TestRecord r;
        r.ogg(sink.serverFd(), c.rate, c.channels, c.quality);
        r.g->oggBitrateManagementFlag = c.managed;
        r.g->currentBitrate = c.bitrate;
        EXPECT_EQ(initializeencoder(r.g), 0);
        EXPECT_NE(r.log().find(c.text), std::string::npos) << r.log();
        EXPECT_EQ(r.g->oggStreamLive, 0);
        // libvorbis zeroes these structures when it clears them, so null pointers here show that
        // the failed start released what it had set up.
        EXPECT_EQ(r.g->vorbisInfo.codec_setup, nullptr);
        EXPECT_EQ(r.g->vorbisDspState.backend_state, nullptr);
        sink.finish();
        EXPECT_EQ(sink.bytes(), "") << "nothing is sent for a refused mode";
        // A block on such a record must not touch the released encoder.
        r.g->isConnected = 1;
        // No expectation follows: the test passes when these calls return.
        feedBlocks(r.g, 2, 44100);
    }
}

TEST(EncoderSetUp, AacPlusIsRefused) {
    const char *text = "AAC Plus needs an HE-AAC encoder this build does not have; use AAC, Opus or MP3";
    TestRecord r;
    codecFlag(r.g, "AAC Plus") = 1;
    EXPECT_EQ(initializeencoder(r.g), 0);
    // The full list is compared, so the user gets this one status and no other; the log is only
    // searched for its parts.
    EXPECT_EQ(r.statuses(), std::vector<std::string>{text});
    EXPECT_NE(r.log().find(std::string("Error(libravlyn:")), std::string::npos) << r.log();
    EXPECT_NE(r.log().find(text), std::string::npos);
}

TEST(EncoderSetUp, NoKindStartsWithNothingSetUp) {
    SocketSink sink;
    TestRecord r;
    r.sendTo(sink.serverFd());
    // A start without any codec counts as a success, so a result of 1 does not prove that an
    // encoder exists.
    EXPECT_EQ(initializeencoder(r.g), 1);
    EXPECT_EQ(r.g->lameHandle, nullptr);
    EXPECT_EQ(r.g->oggStreamLive, 0);
    r.g->isConnected = 1;
    feedBlocks(r.g, 3);
    sink.finish();
    EXPECT_EQ(sink.bytes(), "") << "no audio is sent for such a stream";
}

// Ogg FLAC, AAC and Opus each put audio on the connection through the audio path.
TEST(EncoderSetUp, NewKindsSendAudio) {
    const char *const encodes[] = {"Ogg FLAC", "AAC", "Opus"};
    for (const char *encode : encodes) {
        SCOPED_TRACE(encode);
        SocketSink sink;
        TestRecord r;
        ASSERT_EQ(ravlynSelectCodec(r.g, encode), 1);
        r.sendTo(sink.serverFd());
        r.g->currentSamplerate = 44100;
        r.g->currentChannels = 2;
        r.g->currentBitrate = 128;
        ASSERT_EQ(initializeencoder(r.g), 1);
        r.g->isConnected = 1;
        // Twenty blocks are 40960 frames, about 0.93 seconds. At 128 kbit/s that is roughly 14900
        // bytes, so the bound of 2000 below leaves ample room for encoder delay.
        feedBlocks(r.g, 20);
        sink.finish();
        EXPECT_GT(sink.bytes().size(), 2000u);
        disconnectFromServer(r.g);
        // All three pointers are checked whichever codec ran, so the disconnect has to leave none
        // of them behind.
        EXPECT_EQ(r.g->flacStream, nullptr);
        EXPECT_EQ(r.g->aacStream, nullptr);
        EXPECT_EQ(r.g->opusStream, nullptr);
    }
}

// Every row carries the facts the rest of the library reads from it, so a
// codec missing one cannot go out under another codec's content type or
// leave its archives without an extension; a row either streams or says why
// it cannot.
TEST(CodecRows, EveryRowCarriesItsFacts) {
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; i++) {
        const ravlynCodec *c = codecs[i];
        // A fatal check, because the first name labels all later failures of the row.
        ASSERT_TRUE(c->encodeNames[0]) << "row " << i;
        SCOPED_TRACE(c->encodeNames[0]);
        EXPECT_TRUE(c->flag);
        EXPECT_TRUE(c->contentType && c->contentType[0]);
        EXPECT_TRUE(c->archiveExtension && c->archiveExtension[0] == '.');
        EXPECT_TRUE(c->streamType && c->streamType[0]);
        EXPECT_TRUE(c->summary);
        for (const char *name : c->encodeNames) {
            // Unused places in the array of names are null.
            if (!name) continue;
            const char *spelling = nullptr;
            // The lookup has to return this very row, and the spelling it reports has to equal the
            // name in the table exactly.
            EXPECT_EQ(ravlynCodecForEncode(name, &spelling), c) << name << " selects its own row";
            EXPECT_STREQ(spelling, name);
        }
        // Each pair of rows is compared once. With a shared flag, selecting one codec would select
        // the other too.
        for (int j = 0; j < i; j++) EXPECT_NE(codecs[j]->flag, c->flag) << "one flag per row";
        if (!ravlynCodecStreams(c)) {
            EXPECT_TRUE(c->whyNot) << "a row without operations says why";
            continue;
        }
        // The two kinds of row exclude each other: one that streams must not carry a reason why it
        // cannot.
        EXPECT_FALSE(c->whyNot);
        EXPECT_TRUE(c->encode && c->release && c->checkSettings);
        // Both lines read as "if the first, then the second": a row that can end a stream also
        // ends it in the archive, and a row that chains streams must be able to end the old one.
        EXPECT_TRUE(!c->endStream || c->endInArchive) << "an Ogg stream also ends in the archive";
        EXPECT_TRUE(!c->chainStream || c->endStream);
    }
}

// The rest of the tree reaches a codec through its row (by Encode value), so
// adding a codec touches nothing else: the record's codec flags are named
// only in the codec layer, the record and its reset.
TEST(CodecRows, NoCodeOutsideTheCodecLayerNamesACodecFlag) {
    // Made here, so this file does not name them either.
    std::vector<std::string> flags;
    for (const char *codec : {"lame", "ogg", "flac", "aac", "aacPlus", "opus"})
        flags.push_back(std::string(codec) + "Flag");
    const std::string root = RAVLYN_SOURCE_DIR;
    // These are compared as path prefixes, so the slash after the codec directory covers
    // everything below it.
    const std::vector<std::string> allowed = {root + "/lib/codec/", root + "/lib/ravlyn.h",
                                              root + "/lib/accessors.cpp"};
    // The cast is needed because isalnum is undefined for negative values, which bytes of UTF-8
    // text can have as plain char.
    auto isWordByte = [](char c) { return isalnum((unsigned char)c) || c == '_'; };
    std::vector<std::string> found;
    for (const char *dir : {"/lib", "/frontend", "/tests", "/bench", "/tools"}) {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root + dir)) {
            std::string path = entry.path().string(), ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            bool inLayer = false;
            for (const std::string &a : allowed) inLayer = inLayer || path.compare(0, a.size(), a) == 0;
            if (inLayer) continue;
            // The raw text is searched, so a flag named in a comment or a string counts too, and
            // that includes the tests themselves.
            std::string text = readFile(path);
            for (const std::string &flag : flags) {
                for (size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at + 1)) {
                    // A hit counts only as a whole word: a letter, digit or underscore on either
                    // side makes it part of a longer name. A hit at the very start or end of the
                    // file has no neighbour on that side.
                    bool before = at > 0 && isWordByte(text[at - 1]);
                    bool after = at + flag.size() < text.size() && isWordByte(text[at + flag.size()]);
                    if (!before && !after) found.push_back(path.substr(root.size() + 1) + ": " + flag);
                }
            }
        }
    }
    EXPECT_TRUE(found.empty()) << "use ravlynSelectCodec or rtest::codecFlag: " << ::testing::PrintToString(found);
}

// Runs call on a thread of its own while this thread holds encoderMutex: 1
// when the call waited for the mutex (it had not returned after 200 ms, and
// returned once the mutex was free), else 0.
int waitsForEncoderMutex(ravlynGlobals *g, const std::function<void()> &call) {
    // Atomic because this thread reads it while the worker may be writing it.
    std::atomic<bool> done{false};
    pthread_mutex_lock(&g->encoderMutex);
    std::thread worker([&] {
        call();
        done = true;
    });
    sleepSeconds(0.2);
    // Read before the mutex is released; afterwards the worker could finish at once and hide that
    // it had waited.
    bool waited = !done;
    pthread_mutex_unlock(&g->encoderMutex);
    // The worker uses locals of this function and of the caller by reference, so it has to end
    // before the return. That is also why callers can read their results straight afterwards.
    worker.join();
    return waited && done;
}

// The lock rule of the codec operations: every entry point that runs one
// takes encoderMutex first, for every codec alike.
TEST(CodecLock, EveryOperationRunsUnderEncoderMutex) {
    const char *const encodes[] = {"MP3", "OggVorbis", "Ogg FLAC", "AAC", "Opus"};
    for (const char *encode : encodes) {
        SCOPED_TRACE(encode);
        SocketSink sink;
        TestRecord r;
        if (strcmp(encode, "MP3") == 0)
            r.mp3(sink.serverFd());
        else if (strcmp(encode, "OggVorbis") == 0)
            r.ogg(sink.serverFd());
        else
            r.sendTo(sink.serverFd());
        ASSERT_EQ(ravlynSelectCodec(r.g, encode), 1);
        r.g->currentSamplerate = 44100;
        r.g->currentChannels = 2;
        r.g->currentBitrate = 128;
        int started = 0;
        // A start that skipped the mutex would be done within the 200 ms, and the helper would
        // return 0.
        EXPECT_EQ(waitsForEncoderMutex(r.g, [&] { started = initializeencoder(r.g); }), 1) << "start";
        ASSERT_EQ(started, 1);
        r.g->isConnected = 1;
        std::vector<float> block = toneBlock(2048, 2, 44100, 0, 440, 660);
        int encoded = 0;
        // do_encoding takes the mutex on its own, so a caller must not hold it.
        EXPECT_EQ(waitsForEncoderMutex(r.g, [&] { encoded = do_encoding(r.g, block.data(), 2048, 2); }), 1)
            << "encode";
        EXPECT_EQ(encoded, 1);
        r.g->isConnected = 0;
        // Expected of every codec, even those without an Ogg stream to end, and here no archive is
        // open either: the mutex comes before any decision that there is nothing to do.
        EXPECT_EQ(waitsForEncoderMutex(r.g, [&] { finishOggStream(r.g); }), 1) << "end in the archive";
        EXPECT_EQ(waitsForEncoderMutex(r.g, [&] { releaseEncoders(r.g); }), 1) << "release";
        sink.finish();
    }
}

TEST(EncoderSetUp, EveryStartRestartsRateConversion) {
    SocketSink sink;
    TestRecord r;
    r.ogg(sink.serverFd());
    // Puts a working converter in the record first, so that the start has something to discard.
    // RES_END closes the list of options.
    ASSERT_EQ(res_init(&r.g->resampler, 2, 44100, 48000, RES_END), 0);
    r.g->resamplerInitialized = 1;
    ASSERT_EQ(initializeencoder(r.g), 1);
    EXPECT_EQ(r.g->resamplerInitialized, 0);
    // The flag alone would not show that the converter's memory was released; the null table does.
    EXPECT_EQ(r.g->resampler.table, nullptr);
}

TEST(LameSetUp, ParametersReachTheEncoder) {
    struct Case {
        const char *name;
        int channels, cbr;
        const char *vbrMode;
        int bitrate, minimum, maximum, lowpass, highpass, quality;
        int copyright, strictIso, noReservoir;
        MPEG_mode mode;
        vbr_mode vbr;
    };
    // The first row names a VBR mode and still expects vbr_off, because the CBR flag wins. Mode
    // names are case-sensitive: "VBR_ABR" matches nothing and gives vbr_off, but its VBR bounds
    // are still set, since the CBR flag is 0.
    const Case cases[] = {
        {"stereo CBR", 2, 1, "vbr_rh", 128, 32, 320, 0, 0, 2, 0, 0, 0, STEREO, vbr_off},
        {"one channel", 1, 1, "", 64, 32, 320, 0, 0, 5, 1, 1, 1, MONO, vbr_off},
        {"vbr_rh", 2, 0, "vbr_rh", 96, 32, 192, 16000, 120, 2, 0, 0, 0, STEREO, vbr_rh},
        {"vbr_mtrh", 2, 0, "vbr_mtrh", 128, 64, 256, 0, 0, 2, 0, 0, 0, STEREO, vbr_mtrh},
        {"vbr_abr", 1, 0, "vbr_abr", 112, 48, 224, 12000, 0, 2, 0, 0, 0, MONO, vbr_abr},
        {"unknown VBR name selects no mode", 2, 0, "VBR_ABR", 128, 40, 160, 0, 0, 2, 0, 0, 0, STEREO, vbr_off},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestRecord r;
        // There is no socket (-1) because the test only inspects the set-up and encodes nothing.
        r.mp3(-1, 44100, c.channels, c.bitrate);
        r.g->lameCBRFlag = c.cbr;
        textCopy(r.g->lameVBRMode, c.vbrMode);
        r.g->currentBitrateMin = c.minimum;
        r.g->currentBitrateMax = c.maximum;
        r.g->lameLowpassFreq = c.lowpass;
        r.g->lameHighpassFreq = c.highpass;
        r.g->lameQuality = c.quality;
        r.g->lameCopywrite = c.copyright;
        r.g->lameStrictISO = c.strictIso;
        r.g->lameDisableReservoir = c.noReservoir;
        // Only the start is captured: setting up LAME must print nothing to standard output.
        testing::internal::CaptureStdout();
        ASSERT_EQ(initializeencoder(r.g), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        lame_global_flags *lame = r.g->lameHandle;
        ASSERT_NE(lame, nullptr);
        EXPECT_EQ(lame_get_num_channels(lame), 2) << "the audio path always hands LAME two channels";
        EXPECT_EQ(lame_get_mode(lame), c.mode);
        EXPECT_EQ(lame_get_VBR(lame), c.vbr);
        EXPECT_EQ(lame_get_brate(lame), c.bitrate);
        EXPECT_EQ(lame_get_in_samplerate(lame), 44100);
        // Left to itself, LAME may pick a lower output rate for a low bitrate, so the rate has to
        // be set explicitly.
        EXPECT_EQ(lame_get_out_samplerate(lame), 44100);
        if (c.lowpass) {
            EXPECT_EQ(lame_get_lowpassfreq(lame), c.lowpass);  // 0 lets LAME choose
        }
        if (c.highpass) {
            EXPECT_EQ(lame_get_highpassfreq(lame), c.highpass);
        }
        EXPECT_EQ(lame_get_copyright(lame), c.copyright);
        EXPECT_EQ(lame_get_strict_ISO(lame), c.strictIso);
        EXPECT_EQ(lame_get_disable_reservoir(lame), c.noReservoir);
        if (c.vbr != vbr_mtrh) {
            EXPECT_EQ(lame_get_quality(lame), c.quality);  // LAME picks its own for mtrh
        }
        // The bounds depend on the CBR flag alone, whereas the mean is only checked once a VBR
        // mode was really selected.
        if (!c.cbr) {
            EXPECT_EQ(lame_get_VBR_min_bitrate_kbps(lame), c.minimum);
            EXPECT_EQ(lame_get_VBR_max_bitrate_kbps(lame), c.maximum);
            if (c.vbr != vbr_off) {
                EXPECT_EQ(lame_get_VBR_mean_bitrate_kbps(lame), c.bitrate);
            }
        } else {
            // The CBR rows do put a minimum of 32 in the record, so 0 here shows that it was not
            // passed on.
            EXPECT_EQ(lame_get_VBR_min_bitrate_kbps(lame), 0) << "CBR sets no VBR bounds";
        }
    }
}

TEST(FinishOggStream, EndsTheStreamInTheArchiveOnly) {
    ArchivedOggStream stream(44100, "4");
    TestRecord &r = stream.r;
    SocketSink &sink = stream.sink;
    const std::string &archivePath = stream.archivePath;
    ASSERT_TRUE(stream.archiveOpen);
    textCopy(r.g->currentlyPlaying, "Artist - Song");
    ASSERT_EQ(initializeencoder(r.g), 1);
    r.g->isConnected = 1;
    feedBlocks(r.g, 30);
    // Cleared before the finish, so the stream is ended as it would be after a lost connection.
    r.g->isConnected = 0;

    finishOggStream(r.g);
    EXPECT_EQ(r.g->oggStreamLive, 0);
    // ftell counts bytes that stdio still buffers, so the two positions can be compared without a
    // flush.
    long archivedAfterFinish = ftell(r.g->saveFile);
    finishOggStream(r.g);
    EXPECT_EQ(ftell(r.g->saveFile), archivedAfterFinish) << "a finished stream is finished once";
    stream.closeArchive();

    sink.finish();
    std::string wire = sink.bytes();
    std::string archive = readFile(archivePath);
    // The archive has to be strictly longer, because the pages that end the stream go there and
    // not to the socket.
    ASSERT_GT(archive.size(), wire.size());
    EXPECT_EQ(archive.substr(0, wire.size()), wire) << "the archive holds every byte sent, in order";

    OggChain onWire = parseOggChain(wire);
    ASSERT_EQ(onWire.streams.size(), 1u);
    EXPECT_FALSE(onWire.streams[0].eos) << "the end of the stream is not sent";
    OggChain archived = expectCompleteOggArchive(archivePath);
    ASSERT_EQ(archived.streams.size(), 1u);
    // 30 blocks of 2048 frames make 61440 samples.
    EXPECT_GE(archived.streams[0].lastGranule, 30 * 2048) << "every sample written is in the archive";
}

// A send failing in the middle of a page leaves pages and packets behind in
// the encoder; the archive must still get all of them, whole.
TEST(FinishOggStream, CompletesTheArchiveAfterAFailedSend) {
    ArchivedOggStream stream(44100, "9");
    TestRecord &r = stream.r;
    SocketSink &sink = stream.sink;
    const std::string &archivePath = stream.archivePath;
    ASSERT_TRUE(stream.archiveOpen);
    ASSERT_EQ(initializeencoder(r.g), 1);
    r.g->isConnected = 1;
    long frame = 0;
    feedBlocks(r.g, 10, 44100, 2, &frame);
    sink.breakConnection();
    // Straight to the encoder: a failed send here would otherwise disconnect
    // through the connection code, which this test leaves out.
    pthread_mutex_lock(&r.g->encoderMutex);
    int sent = 0;
    // Output appears only when a page is ready, so the broken connection may take several blocks
    // to show. The loop stops at the first negative result, and 50 blocks bound the wait.
    for (int b = 0; b < 50 && sent >= 0; b++) {
        std::vector<float> block = toneBlock(2048, 2, 44100, frame, 440, 660);
        // Counted before the send is tried, so the block whose send fails is part of the total the
        // archive has to reach.
        frame += 2048;
        // The buffer belongs to libvorbis and holds one array per channel, so the interleaved
        // block is split: frame 5 comes from block[10] and block[11]. The samples count only after
        // vorbis_analysis_wrote.
        float **buffer = vorbis_analysis_buffer(&r.g->vorbisDspState, 2048);
        for (int i = 0; i < 2048; i++) {
            buffer[0][i] = block[2 * i];
            buffer[1][i] = block[2 * i + 1];
        }
        vorbis_analysis_wrote(&r.g->vorbisDspState, 2048);
        sent = ogg_encode_dataout(r.g);
    }
    // Released before finishOggStream, which takes the same mutex and would otherwise wait
    // forever.
    pthread_mutex_unlock(&r.g->encoderMutex);
    // Without a failed send nothing would be left behind in the encoder, and the checks below
    // would prove nothing.
    ASSERT_LT(sent, 0) << "the broken connection was noticed";
    r.g->isConnected = 0;
    finishOggStream(r.g);
    stream.closeArchive();

    OggChain archived = expectCompleteOggArchive(archivePath);
    ASSERT_EQ(archived.streams.size(), 1u);
    EXPECT_GE(archived.streams[0].lastGranule, frame) << "no sample is lost from the archive";
}

// A song change on a connection that is already gone: the old stream is ended
// in the archive, and ended once, so it holds exactly the samples written and
// no tail of made-up audio.
TEST(FinishOggStream, ASongChangeOnABrokenConnectionEndsTheStreamOnce) {
    ArchivedOggStream stream(48000, "10");
    TestRecord &r = stream.r;
    SocketSink &sink = stream.sink;
    const std::string &archivePath = stream.archivePath;
    ASSERT_TRUE(stream.archiveOpen);
    ASSERT_EQ(initializeencoder(r.g), 1);
    r.g->isConnected = 1;
    // Noise at the top quality: the stream's end then spans several pages.
    long frame = 0;
    // A fixed seed gives the same noise on every run.
    unsigned seed = 1;
    for (int b = 0; b < 10; b++, frame += 2048) {
        std::vector<float> block(2 * 2048);
        // Scales the random value to the range -0.5 to 0.5.
        for (float &v : block) v = (float)rand_r(&seed) / RAND_MAX - 0.5f;
        handle_output(r.g, block.data(), 2048, 2, 48000);
    }
    sink.breakConnection();

    // Runs while the record still counts as connected although the socket is gone, so the song
    // change itself has to cope with the failed send.
    icecast2SendMetadata(r.g);
    r.g->isConnected = 0;
    // By now the old stream has been ended by the song change; this call ends the one that
    // followed it.
    finishOggStream(r.g);
    stream.closeArchive();

    OggChain archived = expectCompleteOggArchive(archivePath);
    // The old stream and the one opened by the song change.
    ASSERT_EQ(archived.streams.size(), 2u);
    EXPECT_TRUE(archived.streams[0].eos);
    // An exact match with 20480 samples, not a lower bound: ending the stream a second time would
    // add audio and push the position past it.
    EXPECT_EQ(archived.streams[0].lastGranule, frame) << "the stream ends where its samples end";
}
