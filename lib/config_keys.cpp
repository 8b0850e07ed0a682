// The configuration vocabulary: one constant table of every key, which drives
// reading the record from the store, writing it back and the two registration
// lists; the ServerType values beside it; and the settings derived from the
// Encode value (through the codec rows) and the ServerType value.
#include <stdlib.h>
#include <string.h>

#include "codec/codec.h"
#include "ravlyn.h"

// The cast to the named pointer type makes the compiler reject a row whose field has another type.
// That check matters because readKey and writeKey get the address back as a bare void pointer and
// cast it by the row's kind alone. The lambda captures nothing, so it fits in the constant table
// as a plain function pointer and takes the record at call time.
#define FIELD_ADDRESS(type, f) [](ravlynGlobals *g) -> void * { return static_cast<type>(&g->f); }
// The field has to be a char array inside the record: sizeof then gives its full capacity, which
// readKey passes on as the size limit. With a char pointer the cast would still compile, but the
// width would be that of the pointer.
#define TEXT_FIELD_CHECKED(f, check) \
    #f, [](ravlynGlobals *g) -> void * { return static_cast<char *>(g->f); }, RAVLYN_KEY_TEXT, sizeof(ravlynGlobals::f), check
// Fills five neighbouring columns of a row at once: the field's name as text, the function that
// finds it in a record, its kind, its width and its check. The order must match the members of
// ravlynConfigKey.
#define NUMBER_FIELD_CHECKED(f, check) #f, FIELD_ADDRESS(int *, f), RAVLYN_KEY_NUMBER, sizeof(int), check
// A bool needs a kind of its own, since storing through an int pointer would write past it into
// the neighbouring field.
#define FLAG_FIELD_CHECKED(f, check) #f, FIELD_ADDRESS(bool *, f), RAVLYN_KEY_FLAG, sizeof(bool), check

// What the start-up check takes (see ravlynValueRule); codec: ALWAYS or
// WITH(codec row), the codec without which the key does nothing.
#define ALWAYS nullptr
// Stores the address of the codec row, not a copy, so the key's check and the codec list refer to
// the same object.
#define WITH(codec) &codec
// Can be passed bare as a macro argument, because arguments are split at commas before this name
// is expanded. The checks written out below need parentheses around them: braces do not protect
// their commas from the preprocessor.
#define UNCHECKED {RAVLYN_RULE_NONE, 0, 0, nullptr, nullptr}

// Free text, keys ravlyn does not act on, and keys the codec and audio
// checks take in hand.
#define TEXT_FIELD(f) TEXT_FIELD_CHECKED(f, UNCHECKED)
// No range is attached here, so a new numeric key that ravlyn acts on should use one of the ranged
// forms below unless another check covers it.
#define NUMBER_FIELD(f) NUMBER_FIELD_CHECKED(f, UNCHECKED)
// For fields declared bool; the number read is reduced to zero or non-zero, so 5 in the file is
// held as true and written back as 1.
#define FLAG_FIELD(f) FLAG_FIELD_CHECKED(f, UNCHECKED)
// A whole number from lo to hi.
#define WHOLE_FIELD(f, lo, hi, codec) NUMBER_FIELD_CHECKED(f, (ravlynValueCheck{RAVLYN_RULE_WHOLE, lo, hi, nullptr, codec}))
// 0 (off) or 1 (on).
#define SWITCH_FIELD(f, codec) NUMBER_FIELD_CHECKED(f, (ravlynValueCheck{RAVLYN_RULE_SWITCH, 0, 1, nullptr, codec}))
// One of the "|"-separated words, letter case counting.
#define CHOICE_FIELD(f, words, codec) TEXT_FIELD_CHECKED(f, (ravlynValueCheck{RAVLYN_RULE_CHOICE, 0, 0, words, codec}))
// A text field holding nothing or a whole number from lo to hi.
#define TEXT_WHOLE_FIELD(f, lo, hi, codec) \
    TEXT_FIELD_CHECKED(f, (ravlynValueCheck{RAVLYN_RULE_WHOLE_OR_EMPTY, lo, hi, nullptr, codec}))
// 0, or minutes up to a day that divide it, so every clock boundary comes
// the same time after the one before, midnight included.
#define DAY_SHARE_FIELD(f) NUMBER_FIELD_CHECKED(f, (ravlynValueCheck{RAVLYN_RULE_DAY_SHARE, 1, 1440, nullptr, ALWAYS}))

// Columns: key, field (with its check), default, comment, write order, basic
// list, UI list.
// Longest count of seconds a key takes: a day.
static const long kDaySeconds = 86400;

// Row order matters: config_read reads runs of rows named by their first and last key and derives
// settings between the runs, so moving a row can change when it is read. New rows go at the end,
// where the last run picks them up. File order is separate: ServerMountpoint comes after
// ServerPassword here but is written before it (5 against 6). In the two list columns 0 means "not
// on this list", and the places in use must run from 1 without a gap. A null default, as for
// LogFile, is worked out at run time.
static const ravlynConfigKey kConfigKeys[] = {
    {"SourceURL", TEXT_FIELD(sourceURL), "http://localhost/",
     "The source URL for the broadcast. It must be in the form http://server:port/mountpoint.  For those servers "
     "without a mountpoint (Shoutcast) use http://server:port.",
     1, 0, 0},
    {"ServerType", TEXT_FIELD(serverType), "Icecast2",
     "Destination server details (to where you are encoding).  Valid server types : Shoutcast, Icecast, Icecast2", 2,
     1, 0},
    {"Server", TEXT_FIELD(serverHost), "localhost", nullptr, 3, 2, 0},
    {"Port", TEXT_FIELD(serverPort), "8000", nullptr, 4, 3, 0},
    {"ServerPassword", TEXT_FIELD(serverPassword), "swapmelater", nullptr, 6, 5, 0},
    {"ServerMountpoint", TEXT_FIELD(serverMountpoint), "/stream.ogg", nullptr, 5, 4, 0},
    {"ServerPublic", SWITCH_FIELD(serverPublic, ALWAYS), "1", "YP (Stream Directory) Settings", 7, 6, 0},
    {"ServerIRC", TEXT_FIELD(serverIRC), "", nullptr, 8, 7, 0},
    {"ServerAIM", TEXT_FIELD(serverAIM), "", nullptr, 9, 8, 0},
    {"ServerICQ", TEXT_FIELD(serverICQ), "", nullptr, 10, 9, 0},
    {"ServerStreamURL", TEXT_FIELD(serverStreamURL), "http://localhost/", nullptr, 11, 10, 0},
    {"ServerName", TEXT_FIELD(serverName), "This is my server name", nullptr, 13, 12, 0},
    {"ServerDescription", TEXT_FIELD(serverDescription), "This is my server description", nullptr, 12, 11, 0},
    {"ServerGenre", TEXT_FIELD(serverGenre), "Rock", nullptr, 14, 13, 0},
    {"AutomaticReconnect", NUMBER_FIELD(reconnectFlag), "1", "Misc encoder properties", 15, 0, 1},
    {"AutomaticReconnectSecs", WHOLE_FIELD(reconnectSecs, 0, kDaySeconds, ALWAYS), "10", nullptr, 16, 14, 2},
    {"AutoConnect", NUMBER_FIELD(autoConnect), "0", nullptr, 17, 15, 3},
    {"Encode", TEXT_FIELD(encodeType), "OggVorbis",
     "Output codec selection (Valid selections : MP3, OggVorbis, Ogg FLAC, AAC, AAC Plus)", 18, 16, 0},
    {"BitrateNominal", NUMBER_FIELD(currentBitrate), "128",
     "General settings (non-codec related).  Note : NumberChannels = 1 for MONO, 2 for STEREO", 19, 17, 0},
    {"BitrateMin", NUMBER_FIELD(currentBitrateMin), "128", nullptr, 20, 18, 0},
    {"BitrateMax", NUMBER_FIELD(currentBitrateMax), "128", nullptr, 21, 19, 0},
    {"NumberChannels", NUMBER_FIELD(currentChannels), "2", nullptr, 22, 20, 0},
    {"Samplerate", NUMBER_FIELD(currentSamplerate), "44100", nullptr, 23, 21, 0},
    {"OggQuality", TEXT_FIELD(oggQuality), "0",
     "Ogg Vorbis specific settings.  Note: Valid settings for BitrateQuality flag are (Quality, Bitrate Management)",
     24, 22, 0},
    {"OggBitrateQualityFlag", CHOICE_FIELD(oggBitrateQualityFlag, "Quality|Bitrate Management|Bitrate", WITH(ravlynVorbisCodec)), "Quality", nullptr, 25, 23, 0},
    {"LameCBRFlag", SWITCH_FIELD(lameCBRFlag, WITH(ravlynMp3Codec)), "1",
     "LAME specific settings.  Note: Setting the low/highpass freq to 0 will disable them.", 26, 24, 0},
    {"LameQuality", NUMBER_FIELD(lameQuality), "1", nullptr, 27, 25, 0},
    {"LameCopywrite", SWITCH_FIELD(lameCopywrite, WITH(ravlynMp3Codec)), "0", nullptr, 28, 26, 0},
    {"LameOriginal", NUMBER_FIELD(lameOriginal), "0", nullptr, 29, 27, 0},
    {"LameStrictISO", SWITCH_FIELD(lameStrictISO, WITH(ravlynMp3Codec)), "0", nullptr, 30, 28, 0},
    {"LameDisableReservior", SWITCH_FIELD(lameDisableReservoir, WITH(ravlynMp3Codec)), "0", nullptr, 31, 29, 0},
    {"LameVBRMode", CHOICE_FIELD(lameVBRMode, "vbr_abr|vbr_rh|vbr_mtrh", WITH(ravlynMp3Codec)), "vbr_abr", nullptr, 32, 30, 0},
    {"LameLowpassfreq", WHOLE_FIELD(lameLowpassFreq, -1, 24000, WITH(ravlynMp3Codec)), "0", nullptr, 33, 31, 0},
    {"LameHighpassfreq", WHOLE_FIELD(lameHighpassFreq, -1, 24000, WITH(ravlynMp3Codec)), "0", nullptr, 34, 32, 0},
    {"LAMEPreset", NUMBER_FIELD(lamePreset), "0", "LAME Preset", 35, 33, 0},
    {"AACQuality", TEXT_FIELD(aacQuality), "100", "AAC (FAAC) specific settings.", 36, 34, 0},
    {"AACCutoff", TEXT_WHOLE_FIELD(aacCutoff, 0, 96000, WITH(ravlynAacCodec)), "", nullptr, 37, 35, 0},
    {"AdvRecDevice", TEXT_FIELD(advRecDevice), "/dev/dsp",
     "If recording from linein, what device to use (not needed for win32) (example: /dev/dsp)", 38, 0, 4},
    {"LiveInSamplerate", NUMBER_FIELD(liveInSamplerate), "44100",
     "If recording from linein, what sample rate to open the device with. (example: 44100, 48000)", 39, 0, 5},
    {"lastX", NUMBER_FIELD(lastX), "0", "Used for any window positions (X value)", 41, 0, 7},
    {"lastY", NUMBER_FIELD(lastY), "0", "Used for any window positions (Y value)", 42, 0, 8},
    {"lastDummyX", NUMBER_FIELD(lastDummyX), "0", "Used for dummy window positions (X value)", 43, 0, 9},
    {"lastDummyY", NUMBER_FIELD(lastDummyY), "0", "Used for dummy window positions (Y value)", 44, 0, 10},
    {"showVU", NUMBER_FIELD(vuShow), "0", "Used for plugins that show the VU meter", 45, 0, 11},
    {"LineInFlag", NUMBER_FIELD(liveRecordingSetFlag), "0", "Flag which indicates we are recording from line in", 40,
     0, 6},
    {"LockMetadata", TEXT_FIELD(lockedMetadata), "", "Locked Metadata", 46, 0, 12},
    {"LockMetadataFlag", SWITCH_FIELD(lockedMetadataFlag, ALWAYS), "0", "Flag which indicates if we are using locked metadata",
     47, 0, 13},
    {"SaveDirectory", TEXT_FIELD(saveDirectory), "", "Save directory for archive streams", 48, 39, 14},
    {"SaveDirectoryFlag", SWITCH_FIELD(saveDirectoryFlag, ALWAYS), "0", "Flag which indicates if we are saving archives", 49,
     40, 15},
    {"LogLevel", WHOLE_FIELD(logLevel, 1, 3, ALWAYS), "2",
     "Log Level 1 = LOG_ERROR, 2 = LOG_ERROR+LOG_INFO, 3 = LOG_ERROR+LOG_INFO+LOG_DEBUG", 50, 36, 16},
    {"LogFile", TEXT_FIELD(logFile), nullptr, "Log File", 52, 37, 18},
    {"SaveAsWAV", SWITCH_FIELD(saveAsWAV, ALWAYS), "0", "Save Archives in WAV format", 51, 41, 17},
    {"MetadataAppend", TEXT_FIELD(metadataAppend), "", "Append this string to all metadata", 59, 0, 25},
    {"MetadataRemoveAfter", TEXT_FIELD(metadataRemoveAfter), "",
     "Remove this string (and everything after) from the window title of the window class the metadata is coming "
     "from",
     61, 0, 27},
    {"MetadataRemoveBefore", TEXT_FIELD(metadataRemoveBefore), "",
     "Remove this string (and everything before) from the window title of the window class the metadata is coming "
     "from",
     60, 0, 26},
    {"MetadataWindowClass", TEXT_FIELD(metadataWindowClass), "",
     "Window classname to grab metadata from (uses window title)", 62, 0, 28},
    {"MetadataWindowClassInd", FLAG_FIELD(metadataWindowClassInd), "0",
     "Indicator which tells ravlyn to grab metadata from a defined window class", 63, 0, 29},
    {"NumEncoders", NUMBER_FIELD(numEncoders), "0", "Number of encoders to use", 53, 0, 19},
    {"ExternalMetadata", TEXT_FIELD(externalMetadata), "DISABLED",
     "Enable external metadata calls (DISABLED, URL, FILE)", 54, 0, 20},
    {"ExternalURL", TEXT_FIELD(externalURL), "", "URL to retrieve for external metadata", 55, 0, 21},
    {"ExternalFile", TEXT_FIELD(externalFile), "", "File to retrieve for external metadata", 56, 0, 22},
    {"ExternalInterval", TEXT_FIELD(externalInterval), "60", "Interval for retrieving external metadata", 57, 0, 23},
    {"OutputControl", TEXT_FIELD(outputControl), "", "Advanced setting", 58, 0, 24},
    {"WindowsRecDevice", TEXT_FIELD(windowsRecDevice), "", "Windows Recording Device", 64, 0, 30},
    {"LAMEJointStereo", NUMBER_FIELD(lameJointStereo), "1", "LAME Joint Stereo Flag", 65, 38, 0},
    {"OutputReportSeconds", WHOLE_FIELD(outputReportSeconds, 0, kDaySeconds, ALWAYS), "3", "Seconds between OUTPUT lines (0 = none)", 66, 0,
     31},
    {"SilenceThreshold", WHOLE_FIELD(silenceThreshold, -100, -1, ALWAYS), "-50", "Dead air: level in dBFS that counts as audio", 67, 0,
     32},
    {"SilenceSeconds", WHOLE_FIELD(silenceSeconds, 0, kDaySeconds, ALWAYS), "0", "Dead air: seconds below SilenceThreshold before the alarm (0 = off)",
     68, 0, 33},
    {"LevelReportSeconds", WHOLE_FIELD(levelReportSeconds, 0, kDaySeconds, ALWAYS), "0", "Seconds between LEVEL lines (0 = none)", 69, 0, 34},
    {"StatusFile", TEXT_FIELD(statusFile), "", "JSON status file rewritten every few seconds (empty = none)", 70, 0, 35},
    {"ArchiveNameTemplate", TEXT_FIELD(archiveNameTemplate), "",
     "Archive file names: strftime fields and {name} for ServerDescription (empty = description and time)", 71, 0, 36},
    {"ServerTLS", SWITCH_FIELD(serverTLS, ALWAYS), "0",
     "Encrypted connection to the server (TLS): 1 = on (source connection and title requests), 0 = plain TCP", 72,
     42, 0},
    {"ServerTLSCAFile", TEXT_FIELD(serverTLSCAFile), "",
     "PEM file of the certificate authorities to trust for TLS; empty = the system's trust store", 73, 43, 0},
    {"ServerTLSVerify", SWITCH_FIELD(serverTLSVerify, ALWAYS), "1",
     "Check the server's TLS certificate and name: 1 = yes, 0 = no (not safe; warned at every connect)", 74, 44, 0},
    {"ArchiveSplitMinutes", DAY_SHARE_FIELD(archiveSplitMinutes), "0",
     "Start a new archive file every this many minutes, on the clock (0 = one file per connection)", 75, 0, 37},
    {"FLACBitsPerSample", NUMBER_FIELD(flacBitsPerSample), "16",
     "Ogg FLAC specific settings: sample size in bits (16 or 24) and compression level (0 fastest to 8 smallest)", 76,
     45, 0},
    {"FLACCompression", NUMBER_FIELD(flacCompression), "5", nullptr, 77, 46, 0},
    {"OpusCBR", SWITCH_FIELD(opusCBR, WITH(ravlynOpusCodec)), "0",
     "Opus specific settings (Encode=Opus; always 48000 Hz, Samplerate is ignored): 1 = constant bitrate, 0 = "
     "constrained variable bitrate; complexity 0 to 10",
     78, 47, 0},
    {"OpusComplexity", NUMBER_FIELD(opusComplexity), "10", nullptr, 79, 48, 0},
    {"OggTitleUpdates", SWITCH_FIELD(oggTitleUpdates, ALWAYS), "1",
     "1 = a new title starts a new Ogg logical stream carrying it; 0 = Ogg streams (Vorbis, FLAC, Opus) keep one "
     "logical stream per connection, carrying only the title current at connect",
     80, 49, 0},
    {"StrictSettings", SWITCH_FIELD(strictSettings, ALWAYS), "0",
     "1 = an unknown or repeated key stops ravlyn at start-up; 0 = they are warned about", 81, 0, 38},
    {"RefusalRetryMaxSecs", WHOLE_FIELD(refusalRetryMaxSecs, 1, kDaySeconds, ALWAYS), "300",
     "Longest wait in seconds between attempts while the server refuses the source or its certificate; the wait "
     "starts at AutomaticReconnectSecs and doubles",
     82, 50, 0},
    {"ArchiveContinuous", SWITCH_FIELD(archiveContinuous, ALWAYS), "0",
     "1 = the archive records the programme from start to stop, whether or not the server is connected (files cut "
     "only by ArchiveSplitMinutes); 0 = one archive file per connection",
     83, 0, 39},
};

// Also the highest write place that config_write asks for, so a row numbered above the count of
// rows would never be written.
static const int kConfigKeyCount = (int)(sizeof kConfigKeys / sizeof kConfigKeys[0]);

// Gives out the table itself, not a copy; it is constant and lasts as long as the program, so
// callers neither free nor change it.
const ravlynConfigKey *ravlynConfigKeys(int *count) {
    // A caller that does not need the number of rows may pass null.
    if (count) *count = kConfigKeyCount;
    return kConfigKeys;
}

// Use this rather than the column itself, which is null for a key whose default is only known at
// run time; strtol and the text reader would otherwise be handed that null.
const char *ravlynConfigKeyDefault(const ravlynConfigKey *key) {
    return key->defaultValue ? key->defaultValue : getDefaultLogFileName();
}

// Finds a row by its exact name, letter case included. The result is a position in the table,
// which readKeys uses as the end of a run, and -1 means there is no such key.
static int keyIndex(const char *name) {
    for (int i = 0; i < kConfigKeyCount; i++) {
        if (strcmp(kConfigKeys[i].key, name) == 0) return i;
    }
    return -1;
}

// The key holding the given place in one of the order columns, or null.
static const ravlynConfigKey *keyInOrder(int ravlynConfigKey::*column, int place) {
    // The column is a pointer to a member, so one search serves the write order and both lists. If
    // two rows held the same place, the first in the table would win and the other would never be
    // found. Callers count from 1, so the zeros that keep a key off a list are never matched.
    for (const ravlynConfigKey &k : kConfigKeys) {
        if (k.*column == place) return &k;
    }
    return nullptr;
}

// Moves one setting from the store into its field, with the row's kind deciding how the untyped
// address is used. The default and the comment go along with each request.
static void readKey(ravlynGlobals *g, const ravlynConfigKey &k) {
    const char *defaultText = ravlynConfigKeyDefault(&k);
    void *field = k.field(g);
    if (k.kind == RAVLYN_KEY_TEXT) {
        // The width is the capacity of the array in the record, so each text key is read with the
        // limit of its own field.
        GetConfigVariable(g, g->configAppName, k.key, defaultText, static_cast<char *>(field), (int)k.width,
                          k.comment);
        return;
    }
    // Defaults are kept as text for all kinds, so numeric ones are converted here: "-50" for
    // SilenceThreshold becomes -50. The checks in the table are not applied at this point; the
    // number goes into the field as it was read.
    long n = GetConfigVariableLong(g, g->configAppName, k.key, strtol(defaultText, nullptr, 10), k.comment);
    if (k.kind == RAVLYN_KEY_FLAG)
        *static_cast<bool *>(field) = n != 0;
    else
        *static_cast<int *>(field) = (int)n;
}

// Reads the keys from first to last (inclusive) in table order.
static void readKeys(ravlynGlobals *g, const char *first, const char *last) {
    // Both ends are looked up by name, so rows can be added inside a run without touching
    // config_read. If either name is not in the table, nothing at all is read, so renaming a key
    // that ends a run means changing its name in config_read too.
    int from = keyIndex(first), to = keyIndex(last);
    if (from < 0 || to < 0) return;
    for (int i = from; i <= to; i++) readKey(g, kConfigKeys[i]);
}

// The reverse of readKey: it takes the field's present value from the record and puts it into the
// store. The file itself is written later, from the store.
static void writeKey(ravlynGlobals *g, const ravlynConfigKey &k) {
    void *field = k.field(g);
    if (k.kind == RAVLYN_KEY_TEXT) {
        PutConfigVariable(g, g->configAppName, k.key, static_cast<char *>(field));
    } else if (k.kind == RAVLYN_KEY_FLAG) {
        // A flag is stored as a digit because readKey reads it back as a number; a word such as
        // "true" would not survive the round trip.
        PutConfigVariable(g, g->configAppName, k.key, *static_cast<bool *>(field) ? "1" : "0");
    } else {
        PutConfigVariableLong(g, g->configAppName, k.key, *static_cast<int *>(field));
    }
}

// Works in place: the write position never gets ahead of the read position, so no second buffer is
// needed and the text can only get shorter. Blanks in the middle go too, so " local host " becomes
// "localhost". Only the space character counts; tabs stay.
static void removeBlanks(char *text) {
    char *out = text;
    for (const char *in = text; *in; in++) {
        if (*in != ' ') *out++ = *in;
    }
    *out = '\0';
}

// A value that selects no codec leaves the flags as they were.
static void deriveCodecFlags(ravlynGlobals *g) { ravlynSelectCodec(g, g->encodeType); }

// Needs the codec flags, so config_read calls it after deriveCodecFlags. It goes through all codec
// rows and sends the stream type of each selected one; with none selected, nothing is reported.
static void reportStreamTypes(ravlynGlobals *g) {
    if (!g->streamTypeCallback) return;
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    for (int i = 0; i < count; i++) {
        if (ravlynCodecSelected(g, codecs[i])) reportStatus(g, g->streamTypeCallback, codecs[i]->streamType);
    }
}

// Builds the address from three separate settings, not from SourceURL, so all three must have been
// read before the call.
static void reportDestinationURL(ravlynGlobals *g) {
    if (!g->destURLCallback) return;
    char url[255];
    textFormat(url, sizeof url, "http://%s:%s%s", g->serverHost, g->serverPort, g->serverMountpoint);
    reportStatus(g, g->destURLCallback, url);
}

// ServerType values: the whole value, case-sensitive.
static const ravlynServerChoice kServerChoices[] = {
    {"Icecast2", 0, 0, 1},
    {"Icecast", 0, 1, 0},
    {"Shoutcast", 1, 0, 0},
    {"KasterBlaster", 1, 0, 0},
};

// Here count must point to an int, as it is written without a test, unlike in ravlynConfigKeys.
const ravlynServerChoice *ravlynServerChoices(int *count) {
    *count = (int)(sizeof kServerChoices / sizeof kServerChoices[0]);
    return kServerChoices;
}

// Null means the value names no known server type; callers have to test for it. "icecast2" in
// small letters is such a value.
const ravlynServerChoice *ravlynServerChoiceFor(const char *serverType) {
    for (const ravlynServerChoice &s : kServerChoices) {
        if (strcmp(serverType, s.serverType) == 0) return &s;
    }
    return nullptr;
}

// The three flags are set together so that a change of type also clears the flag of the type
// before. Each row of kServerChoices turns on exactly one of them.
static void setServerFlags(ravlynGlobals *g, int shoutcast, int icecast, int icecast2) {
    g->shoutcastFlag = shoutcast;
    g->icecastFlag = icecast;
    g->icecast2Flag = icecast2;
}

// An unknown ServerType changes nothing, so the flags keep what the record held before the read.
// KasterBlaster sets the same flag as Shoutcast.
static void deriveServerFlags(ravlynGlobals *g) {
    const ravlynServerChoice *choice = ravlynServerChoiceFor(g->serverType);
    if (choice) setServerFlags(g, choice->shoutcast, choice->icecast, choice->icecast2);
}

// The text is built on the heap to fit both strings whole, and freed as soon as reportStatus
// returns. If there is no memory for it, the report is skipped and reading the configuration goes
// on.
static void reportServerName(ravlynGlobals *g) {
    if (!g->serverNameCallback) return;
    // The format adds a space, two parentheses and the closing NUL, four bytes in all, so 5 leaves
    // one to spare. With the default name (22 characters) and description (29) the size is 56, of
    // which 55 are used.
    size_t size = strlen(g->serverName) + strlen(g->serverDescription) + 5;
    char *text = static_cast<char *>(malloc(size));
    if (!text) return;
    textFormat(text, size, "%s (%s)", g->serverName, g->serverDescription);
    reportStatus(g, g->serverNameCallback, text);
    free(text);
}

// Other channel counts give an empty string rather than null, so a codec's summary function can
// always put the word into its text.
static const char *channelWord(int channels) {
    if (channels == 1) return "Mono";
    if (channels == 2) return "Stereo";
    return "";
}

// Depends on the codec flags, the bitrates, the channel count and the codec settings, which is why
// config_read calls it only after those runs.
static void reportEncoderSummary(ravlynGlobals *g) {
    if (!g->bitrateCallback) return;
    const char *channels = channelWord(g->currentChannels);
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    for (int i = 0; i < count; i++) {
        // The summary function is optional in a codec row, so it is tested before the call; a
        // selected codec without one is passed over silently.
        if (!ravlynCodecSelected(g, codecs[i]) || !codecs[i]->summary) continue;
        char text[255];
        codecs[i]->summary(g, channels, text, sizeof text);
        reportStatus(g, g->bitrateCallback, text);
    }
}

// Fills the record from the store, and the order of steps is part of its work: each derived value
// and each report comes after the run holding the keys it uses. readConfigFile also calls it when
// the file could not be opened; the store has just been cleared then, so the keys fall back to
// their defaults.
void config_read(ravlynGlobals *g) {
    // Comes first because every lookup below passes this name along.
    textCopy(g->configAppName, "ravlyn");

    readKeys(g, "SourceURL", "SourceURL");
    reportStatus(g, g->sourceURLCallback, g->sourceURL);

    // This run brings in the server type, host, port, mountpoint, name and description, which the
    // reports and derived flags further down use.
    readKeys(g, "ServerType", "AutoConnect");

    // Encode is read on its own so that the codec flags are set before the stream types are
    // reported and before any codec's own settings are read.
    readKeys(g, "Encode", "Encode");
    deriveCodecFlags(g);
    reportStreamTypes(g);
    reportDestinationURL(g);  // host and port still as written, blanks and all

    readKeys(g, "BitrateNominal", "OggBitrateQualityFlag");
    // Only the first letter counts: "Bitrate" and "Bitrate Management" both give 1, "Quality"
    // gives 0. From here on the flag decides, as config_write makes the text again from it.
    g->oggBitrateManagementFlag = g->oggBitrateQualityFlag[0] == 'B';
    removeBlanks(g->serverHost);
    removeBlanks(g->serverPort);

    readKeys(g, "LameCBRFlag", "AACCutoff");
    // Uses the ServerType read in the second run. It precedes the server type report, so the flags
    // already match the type by the time the callback hears of it.
    deriveServerFlags(g);
    reportStatus(g, g->serverTypeCallback, g->serverType);
    reportServerName(g);

    readKeys(g, "AdvRecDevice", "MetadataWindowClassInd");
    // By now the codec flags and every setting from BitrateNominal to AACCutoff are in the record,
    // so the summary shows the values just read and not those of an earlier read.
    reportEncoderSummary(g);
    reportStatus(g, g->serverStatusCallback, "Disconnected");

    // Keys appended to the table are read here too, in table order.
    readKeys(g, "NumEncoders", kConfigKeys[kConfigKeyCount - 1].key);
}

// Copies the record into the store only; writeConfigFile calls this first and then writes the
// store to disk. Values changed in the record reach the file by this way.
void config_write(ravlynGlobals *g) {
    textCopy(g->configAppName, "ravlyn");
    removeBlanks(g->serverHost);
    removeBlanks(g->serverPort);
    // The text is rebuilt from the flag, so a change made to the text alone is lost here. A file
    // that said "Bitrate Management" is written back as "Bitrate", which reads as the same
    // setting.
    textCopy(g->oggBitrateQualityFlag, g->oggBitrateManagementFlag == 1 ? "Bitrate" : "Quality");

    // Goes by place rather than by row, so the keys are put in the order of the write column. A
    // missing place is merely skipped, unlike in registerList, where it ends the list.
    for (int place = 1; place <= kConfigKeyCount; place++) {
        const ravlynConfigKey *k = keyInOrder(&ravlynConfigKey::writeOrder, place);
        if (k) writeKey(g, *k);
    }
}

// Registers the keys of one list in the order of its column. Registration decides what is saved:
// writeEntries leaves out every key that is not registered.
static void registerList(ravlynGlobals *g, int ravlynConfigKey::*column) {
    for (int place = 1;; place++) {
        const ravlynConfigKey *k = keyInOrder(column, place);
        // The first place nobody holds is taken as the end of the list. Taking out the key at
        // place 36 without renumbering would therefore drop places 37 and up as well.
        if (!k) return;
        addConfigVariable(g, k->key);
    }
}

// Runs from ServerType at place 1 to RefusalRetryMaxSecs at place 50. SourceURL is on neither
// list, so registering both lists still does not register it.
void addBasicEncoderSettings(ravlynGlobals *g) { registerList(g, &ravlynConfigKey::basicOrder); }

// Some keys, such as AutoConnect and LogLevel, are on this list as well as the basic one, with a
// separate place in each; renumbering one column does not affect the other.
void addUISettings(ravlynGlobals *g) { registerList(g, &ravlynConfigKey::uiOrder); }
