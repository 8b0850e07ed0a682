// Record reset, text setters and callback slots.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_flag.h"
#include "ravlyn.h"

namespace {

using rtest::codecFlag;

// The parentheses value-initialize the record instead of leaving its plain fields indeterminate.
// Unlike TestRecord, this does not call initializeGlobals, so a test sees only what the function
// under test wrote.
std::unique_ptr<ravlynGlobals> zeroRecord() { return std::unique_ptr<ravlynGlobals>(new ravlynGlobals()); }

// N is deduced from the array itself, so the whole width is written and no terminator remains. The
// text must not be read as a C string until something resets it. A plain pointer does not compile
// here.
template <size_t N> void fill(char (&text)[N], char c) { memset(text, c, N); }
// Looks at every byte rather than only the first: a reset that merely put a terminator at index 0
// would leave the filler behind it and fail.
template <size_t N> bool allZero(const char (&text)[N]) {
    for (size_t i = 0; i < N; i++)
        if (text[i]) return false;
    return true;
}

TEST(Accessors, ServerDescIsTheServerDescription) {
    auto g = zeroRecord();
    // The two descriptions get different texts, so a getter that read the wrong one would show.
    textCopy(g->serverDescription, "server text");
    setSourceDescription(g.get(), "source text");
    EXPECT_STREQ(getServerDesc(g.get()), "server text");
    // Compares addresses, not text: the getter has to return the record's own buffer, not a copy.
    EXPECT_EQ(getServerDesc(g.get()), g->serverDescription);
}

// Every field is first given a value that differs from the one expected after the reset. Fields
// that must survive get distinctive nonzero values instead, so an accidental wipe shows as well.
TEST(Accessors, InitializeGlobalsResetsItsFieldsAndKeepsTheRest) {
    auto g = zeroRecord();
    fill(g->serverHost, 'h');
    fill(g->serverPort, 'p');
    fill(g->serverPassword, 'w');
    fill(g->configAppName, 'a');
    fill(g->songTitleCopy, 's');
    fill(g->serverIRC, 'i');
    fill(g->serverICQ, 'q');
    fill(g->serverAIM, 'm');
    fill(g->serverStreamURL, 'u');
    fill(g->serverDescription, 'd');
    fill(g->serverMountpoint, 'o');
    fill(g->saveDirectory, 'v');
    fill(g->logFile, 'l');
    fill(g->currentlyPlaying, 'c');
    fill(g->lockedMetadata, 'k');
    fill(g->sourceDescription, 'r');
    fill(g->oggEncoderText, 'e');
    fill(g->windowsRecDevice, 'n');
    // The same pointers serve to dirty the fields and to check them, so a field added here is
    // covered in both places. They stay valid because initializeGlobals works on the record in
    // place.
    int *zeroed[] = {&g->serverSocketFd,       &g->metadataSocketFd, &g->serverRepliedOK2, &g->serverPublic,
                     &g->reconnectFlag,        &codecFlag(g.get(), "OggVorbis"),          &codecFlag(g.get(), "MP3"),         &g->liveRecordingSetFlag,
                     &g->shoutcastFlag,        &g->icecastFlag,      &g->saveDirectoryFlag, &g->vuShow,
                     &g->lockedMetadataFlag,   &g->resamplerInitialized, &g->reconnectTrigger};
    for (int *field : zeroed) *field = 7;
    g->isConnected = 1;
    g->encodingInProgress = 1;
    g->songChangePending = 1;
    g->forceStop = 1;
    g->liveRecordingFlag = true;
    // Only a non-null value is needed, so the record's own address stands in for an encoder. It is
    // not a real handle and must not be passed to LAME; the reset is expected just to overwrite
    // it.
    g->lameHandle = (lame_global_flags *)g.get();
    g->saveFile = stdout;
    g->vorbisInfo.channels = 2;
    g->vorbisInfo.rate = 44100;
    g->vorbisInfo.bitrate_nominal = 128000;
    // These three do not reset to zero. Their starting values 99, 3 and 0 differ from the expected
    // defaults 10, 1 and 1, so the later checks prove that each was written.
    g->reconnectSecs = 99;
    g->logLevel = 3;
    g->lameJointStereo = 0;
    // A lambda without captures converts to a plain function pointer, which is what the slots
    // hold.
    auto callback = [](void *, void *) {};
    g->sourceURLCallback = g->destURLCallback = g->serverStatusCallback = g->generalStatusCallback = callback;
    g->writeBytesCallback = g->serverTypeCallback = g->serverNameCallback = g->streamTypeCallback = callback;
    g->bitrateCallback = callback;
    g->vuCallback = [](int, int) {};
    g->connectionEventCallback = [](void *, const ravlynConnectionEvent *) {};

    // Kept as they were.
    g->icecast2Flag = 1;
    g->currentSamplerate = 48000;
    g->currentBitrate = 128;
    g->currentChannels = 2;
    codecFlag(g.get(), "Ogg FLAC") = codecFlag(g.get(), "AAC") = codecFlag(g.get(), "AAC Plus") = 1;
    g->lameQuality = 2;
    g->encoderNumber = 3;
    // Only the count is set and no names are registered, so nothing may walk the list by this
    // count. TestRecord's destructor does so, which is one reason this test uses a bare record.
    g->numConfigVariables = 5;
    g->written = 12345;
    textCopy(g->sourceURL, "http://source");
    textCopy(g->serverName, "name");
    textCopy(g->serverGenre, "genre");
    textCopy(g->configFileName, "conf");
    textCopy(g->oggQuality, "0.4");

    initializeGlobals(g.get());

    EXPECT_TRUE(allZero(g->serverHost) && allZero(g->serverPort) && allZero(g->serverPassword) &&
                allZero(g->configAppName) && allZero(g->songTitleCopy) && allZero(g->serverIRC) &&
                allZero(g->serverICQ) && allZero(g->serverAIM) && allZero(g->serverStreamURL) &&
                allZero(g->serverDescription) && allZero(g->serverMountpoint) && allZero(g->saveDirectory) &&
                allZero(g->logFile) && allZero(g->currentlyPlaying) && allZero(g->lockedMetadata) &&
                allZero(g->sourceDescription) && allZero(g->oggEncoderText) && allZero(g->windowsRecDevice));
    // The index identifies the field in a failure: 0 and 1 are the two descriptors, 5 is the
    // OggVorbis flag. The descriptors come back as 0, which is a valid descriptor number, so a
    // caller that wants them closed sets -1 after the reset, as TestRecord does.
    for (size_t i = 0; i < sizeof zeroed / sizeof zeroed[0]; i++) EXPECT_EQ(*zeroed[i], 0) << "field " << i;
    EXPECT_EQ(g->isConnected, 0);
    EXPECT_EQ(g->encodingInProgress, 0);
    EXPECT_EQ(g->songChangePending, 0);
    EXPECT_EQ(g->forceStop, 0);
    EXPECT_FALSE(g->liveRecordingFlag);
    EXPECT_EQ(g->lameHandle, nullptr);
    EXPECT_EQ(g->saveFile, nullptr);
    EXPECT_EQ(g->vorbisInfo.channels, 0);
    EXPECT_EQ(g->vorbisInfo.rate, 0);
    EXPECT_EQ(g->vorbisInfo.bitrate_nominal, 0);
    EXPECT_EQ(g->reconnectSecs, 10);
    EXPECT_EQ(g->logLevel, 1);
    EXPECT_EQ(g->lameJointStereo, 1);
    // This copies the pointer values, so it has to be built after the reset.
    ravlynCallback slots[] = {g->sourceURLCallback,  g->destURLCallback,    g->serverStatusCallback,
                              g->generalStatusCallback, g->writeBytesCallback, g->serverTypeCallback,
                              g->serverNameCallback, g->streamTypeCallback, g->bitrateCallback};
    for (ravlynCallback slot : slots) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(g->vuCallback, nullptr);
    EXPECT_EQ(g->connectionEventCallback, nullptr);

    EXPECT_EQ(g->icecast2Flag, 1);
    EXPECT_EQ(g->currentSamplerate, 48000);
    EXPECT_EQ(g->currentBitrate, 128);
    EXPECT_EQ(g->currentChannels, 2);
    // Each flag was set to 1, so a sum of 3 means that all three survived.
    EXPECT_EQ(codecFlag(g.get(), "Ogg FLAC") + codecFlag(g.get(), "AAC") + codecFlag(g.get(), "AAC Plus"), 3);
    EXPECT_EQ(g->lameQuality, 2);
    EXPECT_EQ(g->encoderNumber, 3);
    EXPECT_EQ(g->numConfigVariables, 5);
    EXPECT_EQ(g->written, 12345);
    EXPECT_STREQ(g->sourceURL, "http://source");
    EXPECT_STREQ(g->serverName, "name");
    EXPECT_STREQ(g->serverGenre, "genre");
    EXPECT_STREQ(g->configFileName, "conf");
    EXPECT_STREQ(g->oggQuality, "0.4");

    // Trylock returns an error instead of blocking, so a mutex left locked fails the test rather
    // than hanging it. It must be unlocked again before it is destroyed.
    EXPECT_EQ(pthread_mutex_trylock(&g->encoderMutex), 0) << "the mutex is usable and unlocked";
    EXPECT_EQ(pthread_mutex_unlock(&g->encoderMutex), 0);
    pthread_mutex_destroy(&g->encoderMutex);
}

// Each text setter keeps width - 1 characters; the field after it in the
// record is the canary.
TEST(Accessors, TextSettersCutAtWidthWithoutOverrun) {
    // One row per setter. The fields are reached through functions because the neighbours differ
    // in type and size; next and nextSize describe the memory just behind the text.
    struct Setter {
        const char *name;
        void (*set)(ravlynGlobals *, const char *);
        char *(*field)(ravlynGlobals *);
        size_t width;
        void *(*next)(ravlynGlobals *);
        size_t nextSize;
    };
#define FIELD(f) [](ravlynGlobals *g) -> char * { return g->f; }
#define NEXT(f) [](ravlynGlobals *g) -> void * { return (void *)&g->f; }
    // The widths and neighbours repeat the record's layout by hand. Whoever resizes, moves or
    // inserts a field there must update the row, or the canary watches the wrong bytes.
    const Setter setters[] = {
        {"setSourceURL", setSourceURL, FIELD(sourceURL), 1024, NEXT(serverHost), 256},
        {"setConfigFileName", setConfigFileName, FIELD(configFileName), 255, NEXT(oggEncoderText), 255},
        {"setgLogFile", setgLogFile, FIELD(logFile), 1024, NEXT(logLevel), sizeof(int)},
        {"setCurrentRecordingName", setCurrentRecordingName, FIELD(currentRecordingName), 1024, NEXT(lastX),
         sizeof(int)},
        {"setSourceDescription", setSourceDescription, FIELD(sourceDescription), 255, NEXT(serverType), 25},
        {"setOggEncoderText", setOggEncoderText, FIELD(oggEncoderText), 255, NEXT(forceStop), sizeof(int)},
        {"setWindowsRecordingDevice", setWindowsRecordingDevice, FIELD(windowsRecDevice), 255,
         NEXT(lameJointStereo), sizeof(int)},
    };
#undef FIELD
#undef NEXT
    // Longer than the widest field, 1024, so every setter has to cut. A width of 255 must keep 254
    // characters.
    const std::string longText(3000, 'z');
    for (const Setter &s : setters) {
        SCOPED_TRACE(s.name);
        auto g = zeroRecord();
        // The pattern is nonzero, so a missing terminator shows too: strlen would run on into
        // these bytes and exceed width - 1.
        memset(s.next(g.get()), 0x5A, s.nextSize);
        s.set(g.get(), longText.c_str());
        EXPECT_EQ(strlen(s.field(g.get())), s.width - 1);
        std::vector<unsigned char> canary((unsigned char *)s.next(g.get()),
                                          (unsigned char *)s.next(g.get()) + s.nextSize);
        // Even a terminator written one place too far would turn the first 0x5A into 0 and fail
        // here.
        EXPECT_EQ(canary, std::vector<unsigned char>(s.nextSize, 0x5A));
        // The field still holds the long text, so this also proves that a shorter one is
        // terminated properly.
        s.set(g.get(), "short");
        EXPECT_STREQ(s.field(g.get()), "short");
    }
    auto g = zeroRecord();
    setgLogFile(g.get(), "ravlyn");
    EXPECT_EQ(getgLogFile(g.get()), g->logFile);
    setSourceURL(g.get(), "http://x");
    EXPECT_EQ(getSourceURL(g.get()), g->sourceURL);
}

// Plain function pointers cannot capture, so the callbacks log to this shared list. It has to be
// cleared before each round.
std::vector<std::string> calls;
void first(void *, void *payload) { calls.push_back(std::string("first:") + (const char *)payload); }
void second(void *, void *payload) { calls.push_back(std::string("second:") + (const char *)payload); }

// Every setter fills its own slot, a second call replaces the first pointer
// and null switches the callback off.
TEST(Accessors, CallbackSettersReplaceTheirOwnSlot) {
    // The pointer to member lets one loop address any slot of any record, as in (*g).*s.slot.
    struct Slot {
        const char *name;
        void (*set)(ravlynGlobals *, ravlynCallback);
        ravlynCallback ravlynGlobals::*slot;
    };
    const Slot slots[] = {
        {"sourceURL", setSourceURLCallback, &ravlynGlobals::sourceURLCallback},
        {"destURL", setDestURLCallback, &ravlynGlobals::destURLCallback},
        {"serverStatus", setServerStatusCallback, &ravlynGlobals::serverStatusCallback},
        {"generalStatus", setGeneralStatusCallback, &ravlynGlobals::generalStatusCallback},
        {"writeBytes", setWriteBytesCallback, &ravlynGlobals::writeBytesCallback},
        {"serverType", setServerTypeCallback, &ravlynGlobals::serverTypeCallback},
        {"serverName", setServerNameCallback, &ravlynGlobals::serverNameCallback},
        {"streamType", setStreamTypeCallback, &ravlynGlobals::streamTypeCallback},
        {"bitrate", setBitrateCallback, &ravlynGlobals::bitrateCallback},
    };
    for (const Slot &s : slots) {
        SCOPED_TRACE(s.name);
        auto g = zeroRecord();
        s.set(g.get(), first);
        s.set(g.get(), second);
        // Checks all nine slots after each setter, so one that writes to a neighbour's slot is
        // caught. For destURL, that slot must hold second and the other eight null; rows are told
        // apart by address.
        for (const Slot &other : slots) EXPECT_EQ((*g).*other.slot, &other == &s ? second : nullptr) << other.name;
        calls.clear();
        reportStatus(g.get(), (*g).*s.slot, "Connected");
        EXPECT_EQ(calls, std::vector<std::string>{"second:Connected"});
        s.set(g.get(), nullptr);
        reportStatus(g.get(), (*g).*s.slot, "Disconnected");
        // The size is still 1 from the "Connected" report, so the null slot was skipped without a
        // call.
        EXPECT_EQ(calls.size(), 1u);
    }
    // The level callback takes two ints and does not fit the table, so its replacement is checked
    // separately.
    auto g = zeroRecord();
    setVUCallback(g.get(), [](int, int) {});
    ravlynVUCallback levels = [](int, int) {};
    setVUCallback(g.get(), levels);
    EXPECT_EQ(g->vuCallback, levels);
}

TEST(Accessors, WrittenCountsBeyondFourGigabytes) {
    auto g = zeroRecord();
    // This is above 2^32 = 4294967296; a counter cut to 32 bits would give 705032704 instead.
    setWritten(g.get(), 5000000000L);
    EXPECT_EQ(g->written, 5000000000LL);
    EXPECT_EQ(getWritten(g.get()), 5000000000L);
}

TEST(Accessors, LiveRecordingFlagIsOneByte) {
    auto g = zeroRecord();
    EXPECT_EQ(sizeof g->liveRecordingFlag, 1u);
    // True comes first because the record starts out zeroed: setting false alone would pass even
    // if the setter did nothing.
    setLiveRecordingFlag(g.get(), true);
    EXPECT_TRUE(getLiveRecordingFlag(g.get()));
    setLiveRecordingFlag(g.get(), false);
    EXPECT_FALSE(getLiveRecordingFlag(g.get()));
}

}  // namespace
