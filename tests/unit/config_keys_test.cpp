// The configuration keys: every key's field, kind, default, comment and
// registration set, the order of reading and writing, the derived codec and
// server-type flags and the texts handed to the front end's callbacks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config_record.h"

namespace {

// Membership bits for the two registration sets. kBoth is 1 | 2 = 3, so a row or a request is
// tested with a mask: a kBoth row still matches when just kUI is registered (3 & 2 is 2). kNone
// marks a key that neither set registers, which is the case for SourceURL alone.
enum Set { kNone = 0, kBasic = 1, kUI = 2, kBoth = 3 };

// One row of the expected key list. The row's place matters as much as its content: the rows are
// compared with the library's table index by index, the test values are made from the index, and
// the same order is expected when a read adds missing keys to the store. A new key therefore goes
// at the position it has in the library's table.
struct ExpectedKey {
    const char *key;
    // Name of the member in ravlynGlobals, which often differs from the key: AutomaticReconnect
    // fills reconnectFlag, and Port fills serverPort.
    const char *field;
    // One of RAVLYN_KEY_TEXT, RAVLYN_KEY_NUMBER or RAVLYN_KEY_FLAG. It decides how the tests build
    // a value for the key and what text they expect back.
    int kind;
    // Size of the field including the terminating null, so a width of 10 leaves room for 9
    // characters. The number and flag macros put 0 here, and no test looks at it for those kinds.
    size_t width;  // text fields only
    // Gives the field as text whatever its kind, so a single string comparison serves text, number
    // and flag keys alike.
    std::string (*get)(ravlynGlobals *);
    // Puts a value into the field directly, without the store or config_read, so that writing can
    // be tested apart from reading.
    void (*set)(ravlynGlobals *, const char *);
    // The default as the library publishes it, before any conversion. Compare a field with
    // expectedDefault() rather than with this text, because numbers come back in the form
    // std::to_string gives them.
    const char *defaultValue;
    // A combination of the Set bits. A key whose bits do not meet the registered ones keeps its
    // default on reading even when the store holds a value for it.
    int sets;
};

// Expands to the five middle members of a row (field, kind, width, get, set); the row itself
// supplies the key before them and the default and sets after them. Taking the name with #f from
// the same token as the accessors keeps the three from drifting apart. The lambdas capture
// nothing, which is what lets them convert to the plain function pointers of ExpectedKey.
#define TXT(f, w)                                                                                          \
    #f, RAVLYN_KEY_TEXT, w, [](ravlynGlobals *g) { return std::string(g->f); },                            \
        [](ravlynGlobals *g, const char *v) { textCopy(g->f, v); }
// Same five members for a number. Setting goes through atoi, so "1006" stores 1006, and getting
// prints the number in decimal.
#define NUM(f)                                                                                             \
    #f, RAVLYN_KEY_NUMBER, 0, [](ravlynGlobals *g) { return std::to_string(g->f); },                       \
        [](ravlynGlobals *g, const char *v) { g->f = atoi(v); }
// Same five members for a yes/no field. Setting reduces a nonzero number to true and getting gives
// back just "1" or "0", so a value such as "1056" reads back as "1".
#define FLG(f)                                                                                             \
    #f, RAVLYN_KEY_FLAG, 0, [](ravlynGlobals *g) { return std::string(g->f ? "1" : "0"); },                \
        [](ravlynGlobals *g, const char *v) { g->f = atoi(v) != 0; }

// Written from the key list of the configuration reference, not from the
// library's own table.
const ExpectedKey kKeys[] = {
    {"SourceURL", TXT(sourceURL, 1024), "http://localhost/", kNone},
    {"ServerType", TXT(serverType, 25), "Icecast2", kBasic},
    {"Server", TXT(serverHost, 256), "localhost", kBasic},
    {"Port", TXT(serverPort, 10), "8000", kBasic},
    {"ServerPassword", TXT(serverPassword, 256), "swapmelater", kBasic},
    {"ServerMountpoint", TXT(serverMountpoint, 100), "/stream.ogg", kBasic},
    {"ServerPublic", NUM(serverPublic), "1", kBasic},
    {"ServerIRC", TXT(serverIRC, 20), "", kBasic},
    {"ServerAIM", TXT(serverAIM, 20), "", kBasic},
    {"ServerICQ", TXT(serverICQ, 20), "", kBasic},
    {"ServerStreamURL", TXT(serverStreamURL, 1024), "http://localhost/", kBasic},
    {"ServerName", TXT(serverName, 1024), "This is my server name", kBasic},
    {"ServerDescription", TXT(serverDescription, 1024), "This is my server description", kBasic},
    {"ServerGenre", TXT(serverGenre, 100), "Rock", kBasic},
    {"AutomaticReconnect", NUM(reconnectFlag), "1", kUI},
    {"AutomaticReconnectSecs", NUM(reconnectSecs), "10", kBoth},
    {"AutoConnect", NUM(autoConnect), "0", kBoth},
    {"Encode", TXT(encodeType, 25), "OggVorbis", kBasic},
    {"BitrateNominal", NUM(currentBitrate), "128", kBasic},
    {"BitrateMin", NUM(currentBitrateMin), "128", kBasic},
    {"BitrateMax", NUM(currentBitrateMax), "128", kBasic},
    {"NumberChannels", NUM(currentChannels), "2", kBasic},
    {"Samplerate", NUM(currentSamplerate), "44100", kBasic},
    {"OggQuality", TXT(oggQuality, 25), "0", kBasic},
    {"OggBitrateQualityFlag", TXT(oggBitrateQualityFlag, 40), "Quality", kBasic},
    {"LameCBRFlag", NUM(lameCBRFlag), "1", kBasic},
    {"LameQuality", NUM(lameQuality), "1", kBasic},
    {"LameCopywrite", NUM(lameCopywrite), "0", kBasic},
    {"LameOriginal", NUM(lameOriginal), "0", kBasic},
    {"LameStrictISO", NUM(lameStrictISO), "0", kBasic},
    {"LameDisableReservior", NUM(lameDisableReservoir), "0", kBasic},
    {"LameVBRMode", TXT(lameVBRMode, 25), "vbr_abr", kBasic},
    {"LameLowpassfreq", NUM(lameLowpassFreq), "0", kBasic},
    {"LameHighpassfreq", NUM(lameHighpassFreq), "0", kBasic},
    {"LAMEPreset", NUM(lamePreset), "0", kBasic},
    {"AACQuality", TXT(aacQuality, 25), "100", kBasic},
    {"AACCutoff", TXT(aacCutoff, 25), "", kBasic},
    {"AdvRecDevice", TXT(advRecDevice, 255), "/dev/dsp", kUI},
    {"LiveInSamplerate", NUM(liveInSamplerate), "44100", kUI},
    {"lastX", NUM(lastX), "0", kUI},
    {"lastY", NUM(lastY), "0", kUI},
    {"lastDummyX", NUM(lastDummyX), "0", kUI},
    {"lastDummyY", NUM(lastDummyY), "0", kUI},
    {"showVU", NUM(vuShow), "0", kUI},
    {"LineInFlag", NUM(liveRecordingSetFlag), "0", kUI},
    {"LockMetadata", TXT(lockedMetadata, 1024), "", kUI},
    {"LockMetadataFlag", NUM(lockedMetadataFlag), "0", kUI},
    {"SaveDirectory", TXT(saveDirectory, 1024), "", kBoth},
    {"SaveDirectoryFlag", NUM(saveDirectoryFlag), "0", kBoth},
    {"LogLevel", NUM(logLevel), "2", kBoth},
    {"LogFile", TXT(logFile, 1024), "ravlyn.log", kBoth},
    {"SaveAsWAV", NUM(saveAsWAV), "0", kBoth},
    {"MetadataAppend", TXT(metadataAppend, 255), "", kUI},
    {"MetadataRemoveAfter", TXT(metadataRemoveAfter, 255), "", kUI},
    {"MetadataRemoveBefore", TXT(metadataRemoveBefore, 255), "", kUI},
    {"MetadataWindowClass", TXT(metadataWindowClass, 255), "", kUI},
    {"MetadataWindowClassInd", FLG(metadataWindowClassInd), "0", kUI},
    {"NumEncoders", NUM(numEncoders), "0", kUI},
    {"ExternalMetadata", TXT(externalMetadata, 255), "DISABLED", kUI},
    {"ExternalURL", TXT(externalURL, 255), "", kUI},
    {"ExternalFile", TXT(externalFile, 255), "", kUI},
    {"ExternalInterval", TXT(externalInterval, 25), "60", kUI},
    {"OutputControl", TXT(outputControl, 255), "", kUI},
    {"WindowsRecDevice", TXT(windowsRecDevice, 255), "", kUI},
    {"LAMEJointStereo", NUM(lameJointStereo), "1", kBasic},
    {"OutputReportSeconds", NUM(outputReportSeconds), "3", kUI},
    {"SilenceThreshold", NUM(silenceThreshold), "-50", kUI},
    {"SilenceSeconds", NUM(silenceSeconds), "0", kUI},
    {"LevelReportSeconds", NUM(levelReportSeconds), "0", kUI},
    {"StatusFile", TXT(statusFile, 1024), "", kUI},
    {"ArchiveNameTemplate", TXT(archiveNameTemplate, 255), "", kUI},
    {"ServerTLS", NUM(serverTLS), "0", kBasic},
    {"ServerTLSCAFile", TXT(serverTLSCAFile, 1024), "", kBasic},
    {"ServerTLSVerify", NUM(serverTLSVerify), "1", kBasic},
    {"ArchiveSplitMinutes", NUM(archiveSplitMinutes), "0", kUI},
    {"FLACBitsPerSample", NUM(flacBitsPerSample), "16", kBasic},
    {"FLACCompression", NUM(flacCompression), "5", kBasic},
    {"OpusCBR", NUM(opusCBR), "0", kBasic},
    {"OpusComplexity", NUM(opusComplexity), "10", kBasic},
    {"OggTitleUpdates", NUM(oggTitleUpdates), "1", kBasic},
    {"StrictSettings", NUM(strictSettings), "0", kUI},
    {"RefusalRetryMaxSecs", NUM(refusalRetryMaxSecs), "300", kBasic},
    {"ArchiveContinuous", NUM(archiveContinuous), "0", kUI},
};
// Bound for the loops that need a row's index. It is an int to match the count that
// ravlynConfigKeys() reports, and it follows the array by itself when a row is added.
const int kKeyCount = (int)(sizeof kKeys / sizeof kKeys[0]);

// Expected comments for the keys that have one. Keys that share a group with the key before them,
// such as Server and Port after ServerType, are left out, and the tests then expect an empty
// comment for them. The order here has no meaning, since the list is searched by key.
const std::pair<const char *, const char *> kComments[] = {
    {"SourceURL",
     "The source URL for the broadcast. It must be in the form http://server:port/mountpoint.  For those servers "
     "without a mountpoint (Shoutcast) use http://server:port."},
    {"ServerType",
     "Destination server details (to where you are encoding).  Valid server types : Shoutcast, Icecast, Icecast2"},
    {"ServerPublic", "YP (Stream Directory) Settings"},
    {"AutomaticReconnect", "Misc encoder properties"},
    {"Encode", "Output codec selection (Valid selections : MP3, OggVorbis, Ogg FLAC, AAC, AAC Plus)"},
    {"BitrateNominal", "General settings (non-codec related).  Note : NumberChannels = 1 for MONO, 2 for STEREO"},
    {"OggQuality",
     "Ogg Vorbis specific settings.  Note: Valid settings for BitrateQuality flag are (Quality, Bitrate Management)"},
    {"LameCBRFlag", "LAME specific settings.  Note: Setting the low/highpass freq to 0 will disable them."},
    {"LAMEPreset", "LAME Preset"},
    {"AACQuality", "AAC (FAAC) specific settings."},
    {"AdvRecDevice", "If recording from linein, what device to use (not needed for win32) (example: /dev/dsp)"},
    {"LiveInSamplerate", "If recording from linein, what sample rate to open the device with. (example: 44100, 48000)"},
    {"lastX", "Used for any window positions (X value)"},
    {"lastY", "Used for any window positions (Y value)"},
    {"lastDummyX", "Used for dummy window positions (X value)"},
    {"lastDummyY", "Used for dummy window positions (Y value)"},
    {"showVU", "Used for plugins that show the VU meter"},
    {"LineInFlag", "Flag which indicates we are recording from line in"},
    {"LockMetadata", "Locked Metadata"},
    {"LockMetadataFlag", "Flag which indicates if we are using locked metadata"},
    {"SaveDirectory", "Save directory for archive streams"},
    {"SaveDirectoryFlag", "Flag which indicates if we are saving archives"},
    {"LogLevel", "Log Level 1 = LOG_ERROR, 2 = LOG_ERROR+LOG_INFO, 3 = LOG_ERROR+LOG_INFO+LOG_DEBUG"},
    {"LogFile", "Log File"},
    {"SaveAsWAV", "Save Archives in WAV format"},
    {"MetadataAppend", "Append this string to all metadata"},
    {"MetadataRemoveAfter",
     "Remove this string (and everything after) from the window title of the window class the metadata is coming "
     "from"},
    {"MetadataRemoveBefore",
     "Remove this string (and everything before) from the window title of the window class the metadata is coming "
     "from"},
    {"MetadataWindowClass", "Window classname to grab metadata from (uses window title)"},
    {"MetadataWindowClassInd", "Indicator which tells ravlyn to grab metadata from a defined window class"},
    {"NumEncoders", "Number of encoders to use"},
    {"ExternalMetadata", "Enable external metadata calls (DISABLED, URL, FILE)"},
    {"ExternalURL", "URL to retrieve for external metadata"},
    {"ExternalFile", "File to retrieve for external metadata"},
    {"ExternalInterval", "Interval for retrieving external metadata"},
    {"OutputControl", "Advanced setting"},
    {"WindowsRecDevice", "Windows Recording Device"},
    {"LAMEJointStereo", "LAME Joint Stereo Flag"},
    {"OutputReportSeconds", "Seconds between OUTPUT lines (0 = none)"},
    {"SilenceThreshold", "Dead air: level in dBFS that counts as audio"},
    {"SilenceSeconds", "Dead air: seconds below SilenceThreshold before the alarm (0 = off)"},
    {"LevelReportSeconds", "Seconds between LEVEL lines (0 = none)"},
    {"StatusFile", "JSON status file rewritten every few seconds (empty = none)"},
    {"ArchiveNameTemplate",
     "Archive file names: strftime fields and {name} for ServerDescription (empty = description and time)"},
    {"ServerTLS",
     "Encrypted connection to the server (TLS): 1 = on (source connection and title requests), 0 = plain TCP"},
    {"ServerTLSCAFile", "PEM file of the certificate authorities to trust for TLS; empty = the system's trust store"},
    {"ServerTLSVerify",
     "Check the server's TLS certificate and name: 1 = yes, 0 = no (not safe; warned at every connect)"},
    {"ArchiveSplitMinutes", "Start a new archive file every this many minutes, on the clock (0 = one file per connection)"},
    {"FLACBitsPerSample",
     "Ogg FLAC specific settings: sample size in bits (16 or 24) and compression level (0 fastest to 8 smallest)"},
    {"OpusCBR",
     "Opus specific settings (Encode=Opus; always 48000 Hz, Samplerate is ignored): 1 = constant bitrate, 0 = "
     "constrained variable bitrate; complexity 0 to 10"},
    {"OggTitleUpdates",
     "1 = a new title starts a new Ogg logical stream carrying it; 0 = Ogg streams (Vorbis, FLAC, Opus) keep one "
     "logical stream per connection, carrying only the title current at connect"},
    {"StrictSettings", "1 = an unknown or repeated key stops ravlyn at start-up; 0 = they are warned about"},
    {"RefusalRetryMaxSecs",
     "Longest wait in seconds between attempts while the server refuses the source or its certificate; the wait "
     "starts at AutomaticReconnectSecs and doubles"},
    {"ArchiveContinuous",
     "1 = the archive records the programme from start to stop, whether or not the server is connected (files cut "
     "only by ArchiveSplitMinutes); 0 = one archive file per connection"},
};

// Linear search by key. A key that is not listed gives an empty text instead of a failure, so a
// comment added to the library's table but not to this list shows up as a mismatch in the tests
// that compare the two.
const char *expectedComment(const std::string &key) {
    for (const auto &c : kComments)
        if (key == c.first) return c.second;
    return "";
}

// Names in the order addBasicEncoderSettings() registers them, which is not the table's order:
// ServerMountpoint comes before ServerPassword here and after it in the key list. There are 50
// names, and seven of them, such as LogLevel and SaveDirectory, are in the UI list as well.
const std::vector<std::string> kBasicList = {
    "ServerType", "Server", "Port", "ServerMountpoint", "ServerPassword", "ServerPublic", "ServerIRC", "ServerAIM",
    "ServerICQ", "ServerStreamURL", "ServerDescription", "ServerName", "ServerGenre", "AutomaticReconnectSecs",
    "AutoConnect", "Encode", "BitrateNominal", "BitrateMin", "BitrateMax", "NumberChannels", "Samplerate",
    "OggQuality", "OggBitrateQualityFlag", "LameCBRFlag", "LameQuality", "LameCopywrite", "LameOriginal",
    "LameStrictISO", "LameDisableReservior", "LameVBRMode", "LameLowpassfreq", "LameHighpassfreq", "LAMEPreset",
    "AACQuality", "AACCutoff", "LogLevel", "LogFile", "LAMEJointStereo", "SaveDirectory", "SaveDirectoryFlag",
    "SaveAsWAV", "ServerTLS", "ServerTLSCAFile", "ServerTLSVerify", "FLACBitsPerSample", "FLACCompression",
    "OpusCBR", "OpusComplexity", "OggTitleUpdates", "RefusalRetryMaxSecs",
};

// Names in the order addUISettings() registers them, 39 in all. Together with the 50 basic names,
// less the seven shared ones, that makes 82 keys; SourceURL, which is in neither list, is the
// 83rd.
const std::vector<std::string> kUIList = {
    "AutomaticReconnect", "AutomaticReconnectSecs", "AutoConnect", "AdvRecDevice", "LiveInSamplerate", "LineInFlag",
    "lastX", "lastY", "lastDummyX", "lastDummyY", "showVU", "LockMetadata", "LockMetadataFlag", "SaveDirectory",
    "SaveDirectoryFlag", "LogLevel", "SaveAsWAV", "LogFile", "NumEncoders", "ExternalMetadata", "ExternalURL",
    "ExternalFile", "ExternalInterval", "OutputControl", "MetadataAppend", "MetadataRemoveBefore",
    "MetadataRemoveAfter", "MetadataWindowClass", "MetadataWindowClassInd", "WindowsRecDevice",
    "OutputReportSeconds", "SilenceThreshold", "SilenceSeconds", "LevelReportSeconds", "StatusFile",
    "ArchiveNameTemplate", "ArchiveSplitMinutes", "StrictSettings", "ArchiveContinuous",
};

// Order in which config_write() puts keys into the store. It differs from the reading order in
// several places: LineInFlag comes before lastX instead of after showVU, and MetadataRemoveBefore
// precedes MetadataRemoveAfter. SourceURL leads the list but is skipped by the test, because no
// set registers it.
const std::vector<std::string> kWriteOrder = {
    "SourceURL", "ServerType", "Server", "Port", "ServerMountpoint", "ServerPassword", "ServerPublic", "ServerIRC",
    "ServerAIM", "ServerICQ", "ServerStreamURL", "ServerDescription", "ServerName", "ServerGenre",
    "AutomaticReconnect", "AutomaticReconnectSecs", "AutoConnect", "Encode", "BitrateNominal", "BitrateMin",
    "BitrateMax", "NumberChannels", "Samplerate", "OggQuality", "OggBitrateQualityFlag", "LameCBRFlag", "LameQuality",
    "LameCopywrite", "LameOriginal", "LameStrictISO", "LameDisableReservior", "LameVBRMode", "LameLowpassfreq",
    "LameHighpassfreq", "LAMEPreset", "AACQuality", "AACCutoff", "AdvRecDevice", "LiveInSamplerate", "LineInFlag",
    "lastX", "lastY", "lastDummyX", "lastDummyY", "showVU", "LockMetadata", "LockMetadataFlag", "SaveDirectory",
    "SaveDirectoryFlag", "LogLevel", "SaveAsWAV", "LogFile", "NumEncoders", "ExternalMetadata", "ExternalURL",
    "ExternalFile", "ExternalInterval", "OutputControl", "MetadataAppend", "MetadataRemoveBefore",
    "MetadataRemoveAfter", "MetadataWindowClass", "MetadataWindowClassInd", "WindowsRecDevice", "LAMEJointStereo",
    "OutputReportSeconds", "SilenceThreshold", "SilenceSeconds", "LevelReportSeconds", "StatusFile",
    "ArchiveNameTemplate",
    "ServerTLS", "ServerTLSCAFile", "ServerTLSVerify", "ArchiveSplitMinutes", "FLACBitsPerSample",
    "FLACCompression", "OpusCBR", "OpusComplexity", "OggTitleUpdates", "StrictSettings", "RefusalRetryMaxSecs", "ArchiveContinuous",
};

// Registers the sets asked for, basic before UI. It has to run before config_read() or
// config_write(), which take values from the store, or put them there, for registered keys. With
// kNone it does nothing and the record has no registered keys.
void registerSets(ConfigRecord &r, int sets) {
    if (sets & kBasic) addBasicEncoderSettings(r.get());
    if (sets & kUI) addUISettings(r.get());
}

// Copies the used part of the record's name array into strings, so that vector equality compares
// the names by text and checks their number and order at the same time.
std::vector<std::string> registeredNames(ConfigRecord &r) {
    return std::vector<std::string>(r->configVariables, r->configVariables + r->numConfigVariables);
}

// Loads the store with the given entries (as the file reader does) and reads
// the record from it.
void readWith(ConfigRecord &r, const std::vector<std::pair<std::string, std::string>> &entries) {
    // Entries are added to what the store already holds; nothing is cleared here. A test that
    // reads twice into one record calls clearConfigValues() in between, so that the second read
    // does not meet the first entries.
    for (const auto &e : entries) appendConfigValue(r.get(), e.first.c_str(), e.second.c_str(), "");
    config_read(r.get());
}

// Brings a number's text to the form the getters return, by the atoi and to_string round trip:
// "-50" stays "-50" and "12abc" would become "12".
std::string numberText(const char *text) { return std::to_string(atoi(text)); }

// The text that get() should return for a key left at its default. Flags take the number path too,
// which works because their default "0" is also what the flag getter prints for false.
std::string expectedDefault(const ExpectedKey &k) {
    return k.kind == RAVLYN_KEY_TEXT ? k.defaultValue : numberText(k.defaultValue);
}

// A value unique to the key's place in the table, short enough for any field.
std::string distinctValue(int i) { return "t" + std::to_string(i); }
// Gives 1000 to 1082 for the 83 rows. No numeric default lies in that range, so a field that was
// left at its default, or was filled from another key's entry, cannot pass for the right one.
std::string distinctNumber(int i) { return std::to_string(1000 + i); }

// What recordCall() has seen, in call order, as "kind:text". It lives outside the tests because
// the callbacks are plain functions that can carry no state of their own. recordAllCallbacks()
// empties it, so a test that attaches the callbacks starts from a clean list.
std::vector<std::string> gCalls;

// The callback gets no hint of which event it was attached to, so the event is a template
// argument, and each instance is a separate function with its own label. Kind indexes the names
// array and must stay within 0 to 6. The text is copied during the call, so the list does not
// depend on the caller's buffer afterwards.
template <int Kind> void recordCall(void *, void *text) {
    static const char *const names[] = {"source", "dest", "status", "type", "name", "stream", "bitrate"};
    gCalls.push_back(std::string(names[Kind]) + ":" + static_cast<const char *>(text));
}

// The template numbers follow the order of the names array in recordCall(): 0 is "source" and 6 is
// "bitrate". Changing one without the other would file calls under the wrong label. Attach before
// reading, since the callbacks fire during config_read().
void recordAllCallbacks(ConfigRecord &r) {
    gCalls.clear();
    setSourceURLCallback(r.get(), recordCall<0>);
    setDestURLCallback(r.get(), recordCall<1>);
    setServerStatusCallback(r.get(), recordCall<2>);
    setServerTypeCallback(r.get(), recordCall<3>);
    setServerNameCallback(r.get(), recordCall<4>);
    setStreamTypeCallback(r.get(), recordCall<5>);
    setBitrateCallback(r.get(), recordCall<6>);
}

std::vector<std::string> callsOf(const std::string &kind) {
    std::vector<std::string> found;
    for (const std::string &c : gCalls)
        if (c.compare(0, kind.size() + 1, kind + ":") == 0) found.push_back(c.substr(kind.size() + 1));
    return found;
}

// Compares the library's table with the independent list row by row, so a key that moves fails as
// surely as one that changes.
TEST(ConfigKeys, ThePublishedTableMatchesTheKeyList) {
    int count = 0;
    const ravlynConfigKey *table = ravlynConfigKeys(&count);
    // This must stop the test on failure: the loop runs to the library's count and uses it to
    // index kKeys, and a longer table would read past the end of the array.
    ASSERT_EQ(count, kKeyCount);
    // The literal catches a key that was dropped from both tables at once, which the comparison
    // above would let through. It has to be raised when a key is added.
    ASSERT_EQ(count, 83);
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE(kKeys[i].key);
        EXPECT_STREQ(table[i].key, kKeys[i].key);
        EXPECT_STREQ(table[i].fieldName, kKeys[i].field);
        EXPECT_EQ(table[i].kind, kKeys[i].kind);
        if (kKeys[i].kind == RAVLYN_KEY_TEXT) {
            EXPECT_EQ(table[i].width, kKeys[i].width);
        }
        // The default is asked for through the function and not taken from the row, because
        // LogFile's default depends on a name that can be set at run time.
        EXPECT_STREQ(ravlynConfigKeyDefault(&table[i]), kKeys[i].defaultValue);
        // A row without a comment may hold a null pointer, which is compared as an empty text
        // here.
        EXPECT_STREQ(table[i].comment ? table[i].comment : "", expectedComment(kKeys[i].key));
        // A nonzero order number means the key belongs to that set, so the two order fields are
        // checked against the membership bits. The order itself is checked through the
        // registration lists.
        EXPECT_EQ(table[i].basicOrder != 0, (kKeys[i].sets & kBasic) != 0);
        EXPECT_EQ(table[i].uiOrder != 0, (kKeys[i].sets & kUI) != 0);
    }
}

// Defaults do not depend on registration: even with kNone, where no key is looked up in the store,
// config_read() has to fill all the fields.
TEST(ConfigKeys, AnEmptyStoreGivesEveryDefaultWhateverIsRegistered) {
    for (int sets : {kNone, kBasic, kUI, kBoth}) {
        SCOPED_TRACE(sets);
        ConfigRecord r;
        registerSets(r, sets);
        config_read(r.get());
        for (const ExpectedKey &k : kKeys) {
            SCOPED_TRACE(k.key);
            EXPECT_EQ(k.get(r.get()), expectedDefault(k));
        }
        // These expectations are spelled out instead of taken from the table, so they still hold
        // the record to fixed values if the table and its helper were wrong together.
        EXPECT_EQ(r->reconnectFlag, 1);
        EXPECT_STREQ(r->sourceURL, "http://localhost/");
        EXPECT_STREQ(r->configAppName, "ravlyn");
    }
}

// Puts a distinct value for each of the 83 keys into the store and checks which of them arrive.
// For ServerType, at index 1, the entry is "t1"; for ServerPublic, at index 6, it is "1006". With
// just kUI registered both keep their defaults, "Icecast2" and "1", although the store holds the
// other values.
TEST(ConfigKeys, EachKeyFillsItsFieldOnlyWhenItsSetIsRegistered) {
    for (int sets : {kBasic, kUI, kBoth}) {
        SCOPED_TRACE(sets);
        ConfigRecord r;
        registerSets(r, sets);
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i = 0; i < kKeyCount; i++) {
            const ExpectedKey &k = kKeys[i];
            // The flag gets "7" so that the later expectation of "1" shows the value being reduced
            // to true or false, and not merely copied.
            entries.emplace_back(k.key, k.kind == RAVLYN_KEY_TEXT   ? distinctValue(i)
                                        : k.kind == RAVLYN_KEY_FLAG ? std::string("7")
                                                                    : distinctNumber(i));
        }
        readWith(r, entries);
        for (int i = 0; i < kKeyCount; i++) {
            const ExpectedKey &k = kKeys[i];
            SCOPED_TRACE(k.key);
            // Rows outside the registered sets must show the default, not the entry that was
            // loaded for them. SourceURL takes this branch in all three passes.
            if (!(k.sets & sets)) {
                EXPECT_EQ(k.get(r.get()), expectedDefault(k));
                continue;
            }
            std::string want = k.kind == RAVLYN_KEY_TEXT   ? distinctValue(i)
                               : k.kind == RAVLYN_KEY_FLAG ? std::string("1")
                                                           : distinctNumber(i);
            EXPECT_EQ(k.get(r.get()), want);
        }
    }
}

TEST(ConfigKeys, TheRegistrationListsHoldTheirNamesInOrder) {
    ConfigRecord basic;
    addBasicEncoderSettings(basic.get());
    EXPECT_EQ(registeredNames(basic), kBasicList);

    ConfigRecord ui;
    addUISettings(ui.get());
    EXPECT_EQ(registeredNames(ui), kUIList);

    // A second registration only uses slots.
    addUISettings(ui.get());
    // 39 names registered twice fill 78 slots. The number follows the length of kUIList and has to
    // be raised by two for each key added there.
    EXPECT_EQ(ui->numConfigVariables, 78);
}

// Reading has a side effect on the store: a registered key that is missing is appended with its
// default and its comment. The store is shared and not part of the record, which is why
// storeEntries() and configFileValues are used here without one.
TEST(ConfigKeys, MissingKeysAreAddedInReadOrderWithTheirComments) {
    ConfigRecord r;
    registerSets(r, kBoth);
    config_read(r.get());
    std::vector<std::string> want;
    // Walking kKeys in its own order is what makes this a test of the reading order. The row
    // without sets, SourceURL, is left out, so 82 entries are expected.
    for (const ExpectedKey &k : kKeys)
        if (k.sets) want.push_back(std::string(k.key) + "=" + expectedDefault(k));
    EXPECT_EQ(storeEntries(), want);
    for (int i = 0; i < numConfigValues; i++) {
        SCOPED_TRACE(configFileValues[i].key);
        EXPECT_STREQ(configFileValues[i].description, expectedComment(configFileValues[i].key));
    }
}

// Fills the fields directly and writes without any read before, so the entries in the store come
// from config_write() alone.
TEST(ConfigKeys, WriteStoresEveryRegisteredKeyInItsOwnOrder) {
    ConfigRecord r;
    registerSets(r, kBoth);
    for (int i = 0; i < kKeyCount; i++) {
        const ExpectedKey &k = kKeys[i];
        // The temporary strings live until the end of this statement, so passing their c_str() to
        // the setter is sound. The flag row gets a four-digit number here, which its setter turns
        // into true.
        k.set(r.get(), k.kind == RAVLYN_KEY_TEXT ? distinctValue(i).c_str() : distinctNumber(i).c_str());
    }
    // OggBitrateQualityFlag is written from this flag and not from the text field. No read has
    // derived the flag in this test, so it is set by hand to make the expected "Quality" certain.
    r->oggBitrateManagementFlag = 0;
    config_write(r.get());

    std::vector<std::string> want;
    for (const std::string &key : kWriteOrder) {
        if (key == "SourceURL") continue;  // in neither set
        // The value belongs to the key's index in kKeys, not to its place in the writing order, so
        // the row has to be found again. ServerMountpoint, for instance, is fifth in the writing
        // order but has index 5 in kKeys and is expected as "t5", while "t4" goes to
        // ServerPassword.
        for (int i = 0; i < kKeyCount; i++) {
            const ExpectedKey &k = kKeys[i];
            if (key != k.key) continue;
            std::string value = k.kind == RAVLYN_KEY_TEXT   ? distinctValue(i)
                                : k.kind == RAVLYN_KEY_FLAG ? std::string("1")
                                                            : distinctNumber(i);
            // The text "t24" that was set on the field must not reach the store; the management
            // flag decides what is written.
            if (key == "OggBitrateQualityFlag") value = "Quality";
            want.push_back(key + "=" + value);
        }
    }
    EXPECT_EQ(storeEntries(), want);
    // Entries that config_write() creates carry no comment, unlike those that config_read() adds
    // for missing keys.
    for (int i = 0; i < numConfigValues; i++) EXPECT_STREQ(configFileValues[i].description, "");
}

// Loads 2000 characters for the text keys, more than any field or the store can hold, and checks
// the exact length that remains.
TEST(ConfigKeys, LongValuesAreCutAtTheFieldWidth) {
    ConfigRecord r;
    registerSets(r, kBoth);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const ExpectedKey &k : kKeys)
        if (k.kind == RAVLYN_KEY_TEXT) entries.emplace_back(k.key, std::string(2000, 'x'));
    readWith(r, entries);
    for (const ExpectedKey &k : kKeys) {
        // SourceURL is skipped because it is not registered: its long entry is in the store but
        // does not reach the field.
        if (k.kind != RAVLYN_KEY_TEXT || !k.sets) continue;
        SCOPED_TRACE(k.key);
        // Two limits apply and the smaller wins. Port has width 10 and keeps 9 characters,
        // ExternalURL has width 255 and keeps 254, while ServerName with width 1024 is held to the
        // 255 that the store passes on.
        size_t longest = std::min<size_t>(k.width - 1, 255);  // the store itself keeps 255
        EXPECT_EQ(k.get(r.get()), std::string(longest, 'x'));
    }
}

// Each callback sees the record as far as it has been read at that moment.
TEST(ConfigKeys, ReadRunsItsStepsInOrder) {
    ConfigRecord r;
    registerSets(r, kBoth);
    // Static, because the lambdas below must convert to plain function pointers and so cannot
    // capture a local. It is cleared explicitly, since a static would otherwise keep the calls of
    // an earlier run when the test is repeated in one process.
    static std::vector<std::string> seen;
    seen.clear();
    r->sourceURLCallback = [](void *record, void *text) {
        auto *g = static_cast<ravlynGlobals *>(record);
        seen.push_back(std::string("source:") + static_cast<char *>(text) + " type=" + g->serverType);
    };
    r->streamTypeCallback = [](void *record, void *text) {
        auto *g = static_cast<ravlynGlobals *>(record);
        seen.push_back(std::string("stream:") + static_cast<char *>(text) + " reconnect=" +
                       std::to_string(g->reconnectSecs) + " bitrate=" + std::to_string(g->currentBitrate));
    };
    r->destURLCallback = [](void *record, void *text) {
        auto *g = static_cast<ravlynGlobals *>(record);
        seen.push_back(std::string("dest:") + static_cast<char *>(text) + " bitrate=" +
                       std::to_string(g->currentBitrate));
    };
    r->serverTypeCallback = [](void *record, void *text) {
        auto *g = static_cast<ravlynGlobals *>(record);
        seen.push_back(std::string("type:") + static_cast<char *>(text) + " host=" + g->serverHost + " cutoff=" +
                       g->aacCutoff + " shout=" + std::to_string(g->shoutcastFlag) + " dev=" + g->advRecDevice);
    };
    r->serverNameCallback = [](void *record, void *text) {
        auto *g = static_cast<ravlynGlobals *>(record);
        seen.push_back(std::string("name:") + static_cast<char *>(text) + " dev=" + g->advRecDevice);
    };
    r->bitrateCallback = [](void *record, void *text) {
        auto *g = static_cast<ravlynGlobals *>(record);
        seen.push_back(std::string("bitrate:") + static_cast<char *>(text) + " ind=" +
                       std::to_string(g->metadataWindowClassInd) + " enc=" + std::to_string(g->numEncoders));
    };
    r->serverStatusCallback = [](void *record, void *text) {
        auto *g = static_cast<ravlynGlobals *>(record);
        seen.push_back(std::string("status:") + static_cast<char *>(text) + " enc=" + std::to_string(g->numEncoders));
    };
    // The fields the callbacks look at get values that differ from their empty or zero start, so
    // the recorded text tells whether a key had been read at that moment.
    readWith(r, {{"ServerType", "Shoutcast"},
                 {"Server", "a b"},
                 {"AutomaticReconnectSecs", "5"},
                 {"BitrateNominal", "96"},
                 {"AACCutoff", "cut"},
                 {"AdvRecDevice", "/dev/x"},
                 {"MetadataWindowClassInd", "1"},
                 {"NumEncoders", "3"}});
    // The order can be read off the fields. The source call comes before ServerType is read, and
    // the stream call after AutomaticReconnectSecs but before BitrateNominal. The destination
    // still has the blank in "a b", while the type call already sees "ab", so blanks are removed
    // between the two. The type and name calls come after AACCutoff but before AdvRecDevice, and
    // the summary and status calls after MetadataWindowClassInd but before NumEncoders.
    const std::vector<std::string> want = {
        "source:http://localhost/ type=",
        "stream:OggVorbis reconnect=5 bitrate=0",
        "dest:http://a b:8000/stream.ogg bitrate=0",
        "type:Shoutcast host=ab cutoff=cut shout=1 dev=",
        "name:This is my server name (This is my server description) dev=",
        "bitrate:Vorbis: Quality 0/Stereo/44100 ind=1 enc=0",
        "status:Disconnected enc=0",
    };
    EXPECT_EQ(seen, want);
    // The last key was still 0 in the status call, so this shows that reading goes on after the
    // final callback.
    EXPECT_EQ(r->numEncoders, 3);
}

// Matching is case-sensitive and not uniform. "MP3x" and "AAC Plus v2" are accepted because their
// beginning matches, while "OggVorbis " with a trailing blank and "AAC+" are not, so OggVorbis and
// AAC need the exact name. The name reported to the front end is not always one that Encode
// accepts: "Ogg FLAC" is reported as "OggFLAC", which selects nothing when used as a setting.
TEST(ConfigKeys, EncodeSelectsACodecByPrefixOrExactName) {
    struct Case {
        const char *encode;
        // Expected codec flags, in the order in which the checks below ask for them. At most one
        // is 1 in a row.
        int ogg, lame, aac, aacPlus, flac, opus;
        std::vector<std::string> streamTypes;
    };
    const Case cases[] = {
        {"OggVorbis", 1, 0, 0, 0, 0, 0, {"OggVorbis"}},
        {"MP3", 0, 1, 0, 0, 0, 0, {"MP3"}},
        {"MP3 128", 0, 1, 0, 0, 0, 0, {"MP3"}},
        {"MP3x", 0, 1, 0, 0, 0, 0, {"MP3"}},
        {"AAC", 0, 0, 1, 0, 0, 0, {"AAC"}},
        {"AAC Plus", 0, 0, 0, 1, 0, 0, {"AAC+"}},
        {"AAC Plus v2", 0, 0, 0, 1, 0, 0, {"AAC+"}},
        {"Ogg FLAC", 0, 0, 0, 0, 1, 0, {"OggFLAC"}},
        {"OggFLAC", 0, 0, 0, 0, 0, 0, {}},
        {"AAC+", 0, 0, 0, 0, 0, 0, {}},
        {"mp3", 0, 0, 0, 0, 0, 0, {}},
        {"OggVorbis ", 0, 0, 0, 0, 0, 0, {}},
        {"", 0, 0, 0, 0, 0, 0, {}},
        {"Opus", 0, 0, 0, 0, 0, 1, {"OggOpus"}},
        {"Ogg Opus", 0, 0, 0, 0, 0, 1, {"OggOpus"}},
        {"opus", 0, 0, 0, 0, 0, 0, {}},
        {"OggOpus", 0, 0, 0, 0, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encode);
        ConfigRecord r;
        registerSets(r, kBasic);
        recordAllCallbacks(r);
        readWith(r, {{"Encode", c.encode}});
        EXPECT_EQ(rtest::codecFlag(r.get(), "OggVorbis"), c.ogg);
        EXPECT_EQ(rtest::codecFlag(r.get(), "MP3"), c.lame);
        EXPECT_EQ(rtest::codecFlag(r.get(), "AAC"), c.aac);
        EXPECT_EQ(rtest::codecFlag(r.get(), "AAC Plus"), c.aacPlus);
        EXPECT_EQ(rtest::codecFlag(r.get(), "Ogg FLAC"), c.flac);
        EXPECT_EQ(rtest::codecFlag(r.get(), "Opus"), c.opus);
        // For a name that selects no codec on a fresh record the stream callback is not called at
        // all, rather than called with some placeholder text.
        EXPECT_EQ(callsOf("stream"), c.streamTypes);
    }
}

// An unknown name does not reset anything: the flags from the earlier read of the same record
// stay. "Vorbis" is no codec name and "icecast2" has the wrong case, so MP3 and Icecast remain in
// force.
TEST(ConfigKeys, AnUnrecognisedNameKeepsThePreviousFlags) {
    ConfigRecord r;
    registerSets(r, kBasic);
    readWith(r, {{"Encode", "MP3"}, {"ServerType", "Icecast"}});
    ASSERT_EQ(rtest::codecFlag(r.get(), "MP3"), 1);
    ASSERT_EQ(r->icecastFlag, 1);
    clearConfigValues();
    // Attached after the first read, so the list holds just the calls of the second one.
    recordAllCallbacks(r);
    readWith(r, {{"Encode", "Vorbis"}, {"ServerType", "icecast2"}});
    EXPECT_EQ(rtest::codecFlag(r.get(), "MP3"), 1);
    EXPECT_EQ(rtest::codecFlag(r.get(), "OggVorbis"), 0);
    EXPECT_EQ(r->icecastFlag, 1);
    EXPECT_EQ(r->icecast2Flag, 0);
    // The two callbacks differ here. The stream type is reported from the codec flags, which still
    // say MP3, while the server type is reported as the text that was read, even though it matched
    // nothing.
    EXPECT_EQ(callsOf("stream"), std::vector<std::string>{"MP3"});
    EXPECT_EQ(callsOf("type"), std::vector<std::string>{"icecast2"});
}

// The comparison is exact: another case or a trailing blank leaves all three flags at 0.
// "KasterBlaster" is a second name that sets the Shoutcast flag. The type callback gets the text
// unchanged whether it matched or not.
TEST(ConfigKeys, ServerTypeSetsTheServerFlagsByExactName) {
    struct Case {
        const char *type;
        int shoutcast, icecast, icecast2;
    };
    const Case cases[] = {
        {"Shoutcast", 1, 0, 0}, {"KasterBlaster", 1, 0, 0}, {"Icecast", 0, 1, 0}, {"Icecast2", 0, 0, 1},
        {"icecast2", 0, 0, 0},  {"Icecast2 ", 0, 0, 0},     {"shoutcast", 0, 0, 0}, {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ConfigRecord r;
        registerSets(r, kBasic);
        recordAllCallbacks(r);
        readWith(r, {{"ServerType", c.type}});
        EXPECT_EQ(r->shoutcastFlag, c.shoutcast);
        EXPECT_EQ(r->icecastFlag, c.icecast);
        EXPECT_EQ(r->icecast2Flag, c.icecast2);
        EXPECT_EQ(callsOf("type"), std::vector<std::string>{c.type});
    }
}

// The first character alone decides. "B" is enough, a lower-case "bitrate management" counts as
// quality mode, and so does " Bitrate", because a leading blank is not skipped.
TEST(ConfigKeys, OnlyACapitalBSelectsBitrateManagement) {
    const std::pair<const char *, int> cases[] = {
        {"Bitrate Management", 1}, {"Bitrate", 1}, {"B", 1}, {"bitrate management", 0}, {"Quality", 0}, {"", 0},
        {" Bitrate", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        ConfigRecord r;
        registerSets(r, kBasic);
        readWith(r, {{"OggBitrateQualityFlag", c.first}});
        EXPECT_EQ(r->oggBitrateManagementFlag, c.second);
    }
}

// The destination URL is put together before blanks are taken out of the host and port, so the
// front end sees the text as configured while the record holds the cleaned values. A mountpoint
// keeps its blank in both places.
TEST(ConfigKeys, BlanksLeaveHostAndPortButStayInTheDestinationURL) {
    ConfigRecord r;
    registerSets(r, kBasic);
    recordAllCallbacks(r);
    readWith(r, {{"Server", " my host "}, {"Port", "80 00"}, {"ServerMountpoint", "/a b"}, {"ServerName", "x\ty"}});
    EXPECT_STREQ(r->serverHost, "myhost");
    EXPECT_STREQ(r->serverPort, "8000");
    EXPECT_STREQ(r->serverMountpoint, "/a b");
    EXPECT_EQ(callsOf("dest"), std::vector<std::string>{"http:// my host :80 00/a b"});

    // Just the space character is removed; a tab inside the host stays.
    ConfigRecord tab;
    registerSets(tab, kBasic);
    readWith(tab, {{"Server", "a\tb"}});
    EXPECT_STREQ(tab->serverHost, "a\tb");
}

// The text for the front end is built differently for each codec, and the rows pin the exact
// punctuation. Channel counts other than 1 and 2 give no word for Vorbis, so 3 channels leave two
// slashes in a row.
TEST(ConfigKeys, EncoderSummaryTexts) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> summary;
    };
    // In the AAC Plus rows with two channels the word depends on the bitrate: 12 gives Mono, 16,
    // 32 and 48 give Parametric Stereo, and 14, 56 and 64 give Stereo. One channel gives Mono at
    // 32 and 50 alike. MP3 lists minimum, nominal and maximum when LameCBRFlag is 0, and a single
    // rate otherwise. Opus shows 48000Hz even with Samplerate set to 22050.
    const Case cases[] = {
        {{}, {"Vorbis: Quality 0/Stereo/44100"}},
        {{{"OggBitrateQualityFlag", "Bitrate Management"},
          {"NumberChannels", "1"},
          {"BitrateNominal", "96"},
          {"Samplerate", "22050"}},
         {"Vorbis: 96kbps/Mono/22050"}},
        {{{"OggQuality", "-1.5"}, {"NumberChannels", "3"}}, {"Vorbis: Quality -1.5//44100"}},
        {{{"Encode", "MP3"},
          {"LameCBRFlag", "0"},
          {"BitrateMin", "64"},
          {"BitrateNominal", "128"},
          {"BitrateMax", "160"}},
         {"MP3: (64/128/160)/Stereo/44100"}},
        {{{"Encode", "MP3"}, {"BitrateNominal", "192"}, {"Samplerate", "48000"}, {"NumberChannels", "1"}},
         {"MP3: 192kbps/48000Hz/Mono"}},
        {{{"Encode", "AAC"}, {"AACQuality", "90"}}, {"AAC: Quality 90/44100Hz/Stereo"}},
        {{{"Encode", "AAC Plus"}, {"BitrateNominal", "32"}}, {"AAC+V2: 32kbps/44100Hz/Parametric Stereo"}},
        {{{"Encode", "AAC Plus"}, {"BitrateNominal", "56"}}, {"AAC+V2: 56kbps/44100Hz/Stereo"}},
        {{{"Encode", "AAC Plus"}, {"BitrateNominal", "12"}}, {"AAC+V2: 12kbps/44100Hz/Mono"}},
        {{{"Encode", "AAC Plus"}, {"BitrateNominal", "16"}}, {"AAC+V2: 16kbps/44100Hz/Parametric Stereo"}},
        {{{"Encode", "AAC Plus"}, {"BitrateNominal", "48"}}, {"AAC+V2: 48kbps/44100Hz/Parametric Stereo"}},
        {{{"Encode", "AAC Plus"}, {"BitrateNominal", "64"}}, {"AAC+V2: 64kbps/44100Hz/Stereo"}},
        {{{"Encode", "AAC Plus"}, {"BitrateNominal", "14"}}, {"AAC+V2: 14kbps/44100Hz/Stereo"}},
        {{{"Encode", "AAC Plus"}, {"BitrateNominal", "50"}, {"NumberChannels", "1"}}, {"AAC+V2: 50kbps/44100Hz/Mono"}},
        {{{"Encode", "AAC Plus"}, {"BitrateNominal", "32"}, {"NumberChannels", "1"}}, {"AAC+V2: 32kbps/44100Hz/Mono"}},
        {{{"Encode", "AAC Plus"}, {"BitrateNominal", "64"}, {"NumberChannels", "3"}}, {"AAC+V2: 64kbps/44100Hz/Mono"}},
        {{{"Encode", "Ogg FLAC"}}, {"FLAC: 44100Hz/Stereo"}},
        {{{"Encode", "OggFLAC"}}, {}},
        {{{"Encode", "Opus"}, {"BitrateNominal", "64"}, {"Samplerate", "22050"}}, {"Opus: 64kbps/48000Hz/Stereo"}},
        {{{"Encode", "Ogg Opus"}, {"NumberChannels", "1"}}, {"Opus: 128kbps/48000Hz/Mono"}},
    };
    for (const Case &c : cases) {
        // The first entry's value labels the case. Several AAC Plus rows share that label, so tell
        // them apart by the expected summary in the failure message.
        SCOPED_TRACE(c.entries.empty() ? "defaults" : c.entries[0].second);
        ConfigRecord r;
        registerSets(r, kBasic);
        recordAllCallbacks(r);
        readWith(r, c.entries);
        EXPECT_EQ(callsOf("bitrate"), c.summary);
    }
}

// No callback is attached here, so the record's pointers stay as they were at the start. The read
// must get past all the points where it would report something and still select the codec.
TEST(ConfigKeys, WithoutCallbacksNothingIsCalled) {
    ConfigRecord r;
    registerSets(r, kBasic);
    readWith(r, {{"Encode", "MP3"}});
    EXPECT_EQ(rtest::codecFlag(r.get(), "MP3"), 1);
}

// Uses the longest inputs that can arrive: 255 characters is what the store keeps, and 99 fill a
// mountpoint field of width 100.
TEST(ConfigKeys, LongDestinationAndServerNameTextsStayBounded) {
    ConfigRecord r;
    registerSets(r, kBasic);
    recordAllCallbacks(r);
    std::string host(255, 'h'), mount(99, 'm'), name(255, 'n'), description(255, 'd');
    readWith(r, {{"Server", host}, {"ServerMountpoint", mount}, {"ServerName", name}, {"ServerDescription", description}});
    std::vector<std::string> dest = callsOf("dest");
    ASSERT_EQ(dest.size(), 1u);
    EXPECT_EQ(dest[0], ("http://" + host + ":8000" + mount).substr(0, 254));
    // The server name text has more room: 255 + 2 + 255 + 1 = 513 characters arrive uncut.
    EXPECT_EQ(callsOf("name"), std::vector<std::string>{name + " (" + description + ")"});
}

// Follows the one flag key through a full round: "7" in the store becomes true in the record and
// is written back as "1", replacing the original number.
TEST(ConfigKeys, WindowClassIndicatorIsStoredAsAFlag) {
    ConfigRecord r;
    registerSets(r, kUI);
    readWith(r, {{"MetadataWindowClassInd", "7"}});
    EXPECT_TRUE(r->metadataWindowClassInd);
    config_write(r.get());
    int i = storeIndex("MetadataWindowClassInd");
    // storeIndex() gives -1 for a key that is not in the store, so the test has to stop here
    // before the index is used.
    ASSERT_GE(i, 0);
    EXPECT_STREQ(configFileValues[i].value, "1");
}

TEST(ConfigKeys, WriteNormalisesWhatItStores) {
    ConfigRecord r;
    registerSets(r, kBoth);
    // Values that need tidying: a blank in the host, digits followed by letters, a word where a
    // number belongs and a number with a leading blank. They come out as "myhost", "12", "0" and
    // "-4".
    readWith(r, {{"Server", "my host"},
                 {"OggBitrateQualityFlag", "Bitrate Management"},
                 {"BitrateNominal", "12abc"},
                 {"Samplerate", "fast"},
                 {"lastX", " -4"}});
    // Set after the read on purpose. The read would have removed the blank already, so this shows
    // that config_write() cleans the port as well.
    textCopy(r->serverPort, "80 80");
    config_write(r.get());
    const std::pair<const char *, const char *> want[] = {
        {"Server", "myhost"},  {"Port", "8080"}, {"OggBitrateQualityFlag", "Bitrate"}, {"BitrateNominal", "12"},
        {"Samplerate", "0"},   {"lastX", "-4"},  {"MetadataWindowClassInd", "0"},       {"LogFile", "ravlyn.log"},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.first);
        int i = storeIndex(w.first);
        ASSERT_GE(i, 0);
        EXPECT_STREQ(configFileValues[i].value, w.second);
    }
    // Writing changes the record too: the field that held "Bitrate Management" now holds the short
    // form that went into the store.
    EXPECT_STREQ(r->oggBitrateQualityFlag, "Bitrate");
    // An unregistered key is not written, and as the read did not add it either, it is absent from
    // the store.
    EXPECT_EQ(storeIndex("SourceURL"), -1);

    // The text field still says "Bitrate" at this point, so a written "Quality" proves that the
    // flag is the source of the value.
    r->oggBitrateManagementFlag = 0;
    config_write(r.get());
    EXPECT_STREQ(configFileValues[storeIndex("OggBitrateQualityFlag")].value, "Quality");
}

TEST(ConfigKeys, LogFileDefaultFollowsTheDefaultLogFileName) {
    // Copied into a string before the name is replaced, so that putting it back does not depend on
    // what the library does with its own copy.
    std::string before = getDefaultLogFileName();
    setDefaultLogFileName("other.log");
    ConfigRecord r;
    registerSets(r, kBasic);
    config_read(r.get());
    // The default name is shared by all records in the process. It is put back before the check,
    // so later tests find the usual name whatever the outcome here.
    setDefaultLogFileName(before.c_str());
    EXPECT_STREQ(r->logFile, "other.log");
}

}  // namespace

namespace {

// Number keys the start-up check leaves to others: those ravlyn does not act
// on (kept for other front ends), and those the codec and audio checks take
// in hand because their range depends on the codec, rate and channels.
const char *const kNumbersWithoutARule[] = {
    "AutomaticReconnect", "AutoConnect", "LameOriginal", "LAMEPreset", "LiveInSamplerate", "lastX", "lastY",
    "lastDummyX", "lastDummyY", "showVU", "LineInFlag", "MetadataWindowClassInd", "NumEncoders", "LAMEJointStereo",
    "BitrateNominal", "BitrateMin", "BitrateMax", "NumberChannels", "Samplerate", "LameQuality",
    "FLACBitsPerSample", "FLACCompression", "OpusComplexity",
};

// Compares by text, since the key from the library's table and the one in this list are different
// pointers.
bool leftToOthers(const char *key) {
    for (const char *k : kNumbersWithoutARule)
        if (strcmp(k, key) == 0) return true;
    return false;
}

// A key appended with a number gets its check by its row, or is named above.
TEST(ConfigKeys, EveryNumberKeyHasARuleOrIsLeftToTheCodecChecks) {
    int count = 0;
    const ravlynConfigKey *table = ravlynConfigKeys(&count);
    for (int i = 0; i < count; i++) {
        const ravlynConfigKey &k = table[i];
        SCOPED_TRACE(k.key);
        if (k.kind == RAVLYN_KEY_TEXT) {
            // Text keys may go without a rule or have one of the two that suit text; a range rule
            // on a text key fails here. They need no entry in the list above, which covers number
            // and flag keys.
            EXPECT_TRUE(k.check.rule == RAVLYN_RULE_NONE || k.check.rule == RAVLYN_RULE_CHOICE ||
                        k.check.rule == RAVLYN_RULE_WHOLE_OR_EMPTY);
            continue;
        }
        // An equality and not a one-way check: a number key without a rule must be listed, and a
        // listed key that later gains a rule fails too, so the list cannot go stale.
        EXPECT_EQ(k.check.rule == RAVLYN_RULE_NONE, leftToOthers(k.key));
        if (k.check.rule == RAVLYN_RULE_WHOLE || k.check.rule == RAVLYN_RULE_DAY_SHARE) {
            // A reversed range would refuse all values, so the limits are compared before the
            // default is tried against them.
            EXPECT_LE(k.check.lowest, k.check.highest);
            long n = strtol(ravlynConfigKeyDefault(&k), nullptr, 10);
            // The default has to lie within the limits, both ends included. With
            // RAVLYN_RULE_DAY_SHARE a default of 0 is accepted as well, even if the lowest allowed
            // value is above it.
            EXPECT_TRUE((n >= k.check.lowest && n <= k.check.highest) || (k.check.rule == RAVLYN_RULE_DAY_SHARE && n == 0))
                << "the default is refused by its own rule";
        }
    }
}

}  // namespace
