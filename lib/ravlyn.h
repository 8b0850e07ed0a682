// libravlyn: the streaming core. One ravlynGlobals record holds the whole state
// of one outgoing stream; every operation takes it first. The library never
// allocates a record and starts no thread of its own beyond the short-lived
// host lookup helper (socket/lookup.cpp); it reports to its caller only
// through the callback slots of the record. What is process-wide (the
// configuration store, the default log file name, the log lock, the test
// seams) is said so where it is declared.
#ifndef RAVLYN_H
#define RAVLYN_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <pthread.h>

#include <atomic>

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include "base/console.h"
#include "base/format.h"
#include "resample/resample.h"
#include "socket/Socket.h"

typedef struct lame_global_struct lame_global_flags;

#define LOG_ERROR 1
#define LOG_INFO 2
#define LOG_DEBUG 3

// Source unit name every library log line carries.
#define RAVLYN_UNIT "libravlyn"

// Callback shapes. The record pointer comes first; the payload is a
// NUL-terminated text, except for writeBytesCallback, which receives the
// byte count cast to a pointer-sized integer (see ravlynBytesFromPayload).
typedef void (*ravlynCallback)(void *record, void *payload);
typedef void (*ravlynVUCallback)(int left, int right);

// Each change of the source connection's state, as a value. The status text
// said with it is for people and may be reworded; a watcher, a status file
// or a service notification follows the kind (and, for a refusal, the
// verdict), never the text.
enum ravlynConnectionEventKind {
    RAVLYN_EVENT_CONNECTING = 1,     // an attempt begins ("Connnecting to host:port")
    RAVLYN_EVENT_SOCKET_CONNECTED,   // TCP (and TLS) is up; the login follows
    RAVLYN_EVENT_PASSWORD_OK,        // the server took the password (Shoutcast, Icecast 1.x)
    RAVLYN_EVENT_CONNECTED,          // the stream runs: isConnected is 1; on the thread that connected
    RAVLYN_EVENT_DISCONNECTING,      // the stream ends: before the source descriptor is closed
    RAVLYN_EVENT_DISCONNECTED,       // the encoders are released
    RAVLYN_EVENT_CONNECTION_LOST,    // after a drop: a reconnect is scheduled
    RAVLYN_EVENT_UNABLE_TO_CONNECT,  // no connection: lookup, connect or time-out failed, or a stop
    RAVLYN_EVENT_TLS_FAILED,         // connected, but the TLS handshake or certificate check failed
    RAVLYN_EVENT_REFUSED,            // the server refused the source; the verdict says how
    RAVLYN_EVENT_ENCODER_FAILED,     // the server took the source, but the encoder did not start
};
// How a refused source was refused (RAVLYN_EVENT_REFUSED).
enum ravlynRefusalVerdict {
    RAVLYN_REFUSED_NONE = 0,      // not a refusal
    RAVLYN_REFUSED_PASSWORD,      // the password (HTTP 401, no "OK" to the password line)
    RAVLYN_REFUSED_MOUNT_IN_USE,  // HTTP 403 naming the mount point in use
    RAVLYN_REFUSED_OTHER,         // any other HTTP status, or an answer that is none
    RAVLYN_REFUSED_NO_ANSWER,     // silent until the answer wait ended
    RAVLYN_REFUSED_CLOSED,        // closed without answering the login
};
struct ravlynConnectionEvent {
    int kind;          // ravlynConnectionEventKind
    int verdict;       // ravlynRefusalVerdict; RAVLYN_REFUSED_NONE unless kind is RAVLYN_EVENT_REFUSED
    const char *text;  // the status text said with it; never null, valid during the call only
};
typedef void (*ravlynEventCallback)(void *record, const ravlynConnectionEvent *event);

inline long ravlynBytesFromPayload(void *payload) { return (long)(intptr_t)payload; }

#define RAVLYN_MAX_VORBIS_COMMENTS 30

// How much audio the Ogg page being filled holds, in granule units, so a
// page leaves after a quarter of a second of audio however few bytes it has
// (codec/ogg.cpp). Set up by ravlynOggSpanBegin for each logical stream.
struct ravlynOggPageSpan {
    int64_t pageEnd;    // granule position of the last page out
    int64_t packetEnd;  // of the last packet in
    int64_t bound;      // the most a page may span
};
#define RAVLYN_MAX_CONFIG_VARIABLES 255
// Room for the header pages of an Ogg logical stream: the Vorbis codebooks
// and every comment.
#define RAVLYN_OGG_HEADER_SIZE 65536
// Room for one MPEG audio frame at most (Layer III: 1441 bytes).
#define RAVLYN_MP3_HELD_SIZE 2048
#define RAVLYN_TITLE_REQUEST_SIZE 2056

// ---------------------------------------------------------------------------
// Repeated lines (repeat.cpp): the same console or log line again within a
// minute is counted, not said; "<line> (repeated N times in the last S s)"
// says the count once the minute is over (at the line's next coming), when a
// line not said in the last minute comes, or at a reset. Not locked: the
// caller keeps one filter per output under its own lock.
#define RAVLYN_REPEAT_LINES 16
#define RAVLYN_REPEAT_TEXT_SIZE 1100
struct ravlynRepeatLine {
    int used;
    char text[RAVLYN_REPEAT_TEXT_SIZE];
    long long shownMillis;  // when it (or its summary) was last said
    int count;              // comings since then not said
};
struct ravlynRepeatFilter {
    ravlynRepeatLine lines[RAVLYN_REPEAT_LINES];
    long long windowMillis;  // 0: a minute (a test seam may make it shorter)
};
typedef void (*ravlynRepeatSay)(void *context, const char *line);
// Offers text at nowMillis (monotonic): say gets what is to be written, in
// order (summaries first, then text when it is said). 1 when text itself was
// said, 0 when it was counted or its summary said instead. A line too long
// to keep is always said.
int ravlynRepeatOffer(ravlynRepeatFilter *f, const char *text, long long nowMillis, ravlynRepeatSay say,
                      void *context);
// Says every count still unsaid and forgets every line: what follows is news.
void ravlynRepeatReset(ravlynRepeatFilter *f, long long nowMillis, ravlynRepeatSay say, void *context);

struct ravlynGlobals {
    int currentSamplerate;
    int currentBitrate;
    int currentBitrateMin;
    int currentBitrateMax;
    int currentChannels;
    int serverSocketFd;    // -1 or 0 when closed; see socket/descriptor.h
    int metadataSocketFd;
    CMySocket serverSocket;
    CMySocket metadataSocket;
    int serverRepliedOK2;
    char sourceURL[1024];
    char serverHost[256];
    char serverPort[10];
    char serverPassword[256];
    std::atomic<int> isConnected;
    char configAppName[256];
    char songTitleCopy[1024];
    int serverPublic;
    char serverIRC[20];
    char serverICQ[20];
    char serverAIM[20];
    char serverStreamURL[1024];
    char serverDescription[1024];
    char serverName[1024];
    char serverGenre[100];
    char serverMountpoint[100];
    int reconnectFlag;
    int reconnectSecs;
    lame_global_flags *lameHandle;
    // LAME's output past its last whole frame, held for the next block, so
    // every send and every archive file holds whole MPEG frames.
    unsigned char mp3Held[RAVLYN_MP3_HELD_SIZE];
    int mp3HeldLength;
    std::atomic<int> encodingInProgress;
    int flacFlag;
    int aacFlag;
    int aacPlusFlag;
    int oggFlag;
    int lameFlag;
    char oggQuality[25];
    int liveRecordingSetFlag;
    int oggBitrateManagementFlag;
    char oggBitrateQualityFlag[40];
    char encodeType[25];
    int shoutcastFlag;
    int icecastFlag;
    int icecast2Flag;
    char saveDirectory[1024];
    char logFile[1024];
    int logLevel;
    FILE *logFileHandle;
    int saveDirectoryFlag;
    int saveAsWAV;
    FILE *saveFile;
    char saveFilePath[1024];  // the open archive's path, to remove one a failed connection left empty
    // The open archive's path for other threads (the status file): a copy
    // kept under its own lock, "" while none is open.
    pthread_mutex_t archiveShownLock;
    char archiveShownPath[1024];
    int lameCBRFlag;
    int lameQuality;
    int lameCopywrite;
    int lameOriginal;
    int lameStrictISO;
    int lameDisableReservoir;
    char lameVBRMode[25];
    int lameLowpassFreq;
    int lameHighpassFreq;
    std::atomic<uint8_t> songChangePending;
    int64_t written;  // PCM bytes in the WAV archive; 64 bits so long shows never wrap
    int vuShow;
    int lamePreset;
    char currentlyPlaying[1024];
    char lockedMetadata[1024];
    int lockedMetadataFlag;
    int numEncoders;
    res_state resampler;
    int resamplerInitialized;
    ravlynCallback sourceURLCallback;
    ravlynCallback destURLCallback;
    ravlynCallback serverStatusCallback;
    ravlynCallback generalStatusCallback;
    ravlynCallback writeBytesCallback;
    ravlynCallback serverTypeCallback;
    ravlynCallback serverNameCallback;
    ravlynCallback streamTypeCallback;
    ravlynCallback bitrateCallback;
    ravlynVUCallback vuCallback;
    ravlynEventCallback connectionEventCallback;
    void *owner;  // the caller's own, for its callbacks to find their state; the library never reads it
    char sourceDescription[255];
    char serverType[25];
    bool liveRecordingFlag;
    char advRecDevice[255];
    int liveInSamplerate;
    char configFileName[255];
    char oggEncoderText[255];
    std::atomic<int> forceStop;
    char currentRecordingName[1024];
    int lastX;
    int lastY;
    int lastDummyX;
    int lastDummyY;
    ogg_stream_state oggStreamState;
    vorbis_dsp_state vorbisDspState;
    vorbis_block vorbisBlock;
    vorbis_info vorbisInfo;
    int frontEndType;
    int reconnectTrigger;
    float *fifoBuffer;
    int fifoCount;
    char aacQuality[25];
    char aacCutoff[25];
    int encoderNumber;
    std::atomic<uint8_t> reconnectPending;
    std::atomic<int32_t> disconnectTime;
    int autoConnect;
    char externalMetadata[255];
    char externalURL[255];
    char externalFile[255];
    char externalInterval[25];
    char *vorbisComments[RAVLYN_MAX_VORBIS_COMMENTS];
    int numVorbisComments;
    char outputControl[255];
    char metadataAppend[255];
    char metadataRemoveBefore[255];
    char metadataRemoveAfter[255];
    char metadataWindowClass[255];
    bool metadataWindowClassInd;
    char *configVariables[RAVLYN_MAX_CONFIG_VARIABLES];
    int numConfigVariables;
    pthread_mutex_t encoderMutex;  // every codec operation runs under it: the rule in codec/codec.h
    char windowsRecDevice[255];
    int lameJointStereo;

    // State of this implementation beyond the settings above.
    int wavSampleRate;          // capture rate written into the WAV header
    long wavHeaderRefreshTime;  // last time the WAV header sizes were brought up to date
    int oggSerialValid;         // oggLastSerial holds the previous logical stream's serial
    int oggLastSerial;
    long oggSerialSeedTime;     // the second the serials were last drawn in, and how many
    int oggSerialDraws;
    int lastInputRate;          // of the previous captured block; a change restarts rate conversion
    int lastConvertChannels;    // channels rate conversion was last set up for
    int oggStreamLive;          // the Ogg/Vorbis structures hold a set-up stream
    int oggStreamHasAudio;      // samples went into the live logical stream
    ravlynOggPageSpan oggPageSpan;  // of the live Vorbis stream

    // Unattended running: console volume, dead air, the status file, archives.
    int outputReportSeconds;    // seconds between OUTPUT lines; 0 = none
    int silenceThreshold;       // dBFS below which a block counts as quiet
    int silenceSeconds;         // quiet this long is dead air; 0 = not watched
    int levelReportSeconds;     // seconds between LEVEL lines; 0 = none
    char statusFile[1024];      // JSON status rewritten every few seconds; "" = none
    char archiveNameTemplate[255];  // strftime fields and {name}; "" = description and asctime
    std::atomic<uint8_t> archiveFailureShown;  // the console heard this connection's archive could not open
    int serverTLS;              // 1: the source connection and the title requests speak TLS
    char serverTLSCAFile[1024]; // PEM file of the authorities to trust; "" for the system's store
    int serverTLSVerify;        // 0: the server's certificate is not checked (warned at every connect)
    int archiveSplitMinutes;    // a new archive file on each such clock boundary; 0 = one per connection
    int archiveContinuous;      // 1: the archive records the programme from start to stop (ArchiveContinuous)
    std::atomic<int> programmeRunning;  // the programme's encoders and archive run, server or not
    std::atomic<int> offAir;    // no server attached (the programme off the air, a stop): stream data to the archive only
    // The header pages of the live Ogg logical stream as sent, so a server
    // attached mid-stream gets them first (the feed thread, or the path idle).
    unsigned char oggHeaderBytes[RAVLYN_OGG_HEADER_SIZE];
    long oggHeaderLength;
    int oggHeaderKeeping;  // the header pages of a new logical stream are passing now
    int oggHeaderWhole;    // what is kept is every header page of the live stream
    int oggJoinPending;    // the server got the kept header pages and waits for a page that begins a packet
    long archiveSplitAt;        // Unix time of the open archive's boundary; 0 = none
    int strictSettings;         // 1: an unknown or repeated key stops the program at start-up

    // Ogg FLAC, Opus and AAC (lib/codec/).
    int opusFlag;
    int flacBitsPerSample;  // 16 or 24
    int flacCompression;    // 0..8
    int opusCBR;
    int opusComplexity;     // 0..10
    int oggTitleUpdates;    // 0: an Ogg-family stream never starts a new logical stream for a title
    char oggStreamTitle[1024];  // the title the live Ogg logical stream carries
    struct ravlynFlacStream *flacStream;
    struct ravlynOpusStream *opusStream;
    struct ravlynAacStream *aacStream;

    // Waits that end: a stop, and a connection lost after a failed send.
    std::atomic<int> sourceSendFailed;  // a stream send on this connection failed: nothing more goes out on it
    std::atomic<int> stopRequested;  // ravlynRequestStop was called: every wait ends, nothing reconnects

    // Titles (titles.cpp). titleTextLock guards currentlyPlaying, lockedMetadata
    // and songTitleCopy, and is never held for network work. The title
    // requests handed to the title-request thread wait in titleRequest, one
    // at most, under titleRequestLock; titleRequestWake wakes the thread.
    // Plain pthread objects: nothing is destroyed at exit while the thread may
    // still wait on them.
    pthread_mutex_t titleTextLock;
    pthread_mutex_t titleRequestLock;
    pthread_cond_t titleRequestWake;
    bool titleRequestsQueued;  // a title-request thread serves the record
    bool titleRequestPending;
    char titleRequest[RAVLYN_TITLE_REQUEST_SIZE];

    // How the last connect attempt ended, for the reconnect schedule.
    std::atomic<long long> disconnectMillis;  // monotonicMilliseconds of the drop or of the failed attempt's end
    std::atomic<int> connectOutcome;          // RAVLYN_OUTCOME_* of the last attempt
    char connectRefusal[256];  // what the refusal said (status text); written and read under the connecting lock
    int refusalRetryMaxSecs;   // longest wait between attempts the server refuses
    ravlynRepeatFilter logRepeats;  // the log's repeated lines (log.cpp), under its lock
};

// ---------------------------------------------------------------------------
// Bounded text helpers (text.cpp; the formatter, textFormat and textFormatV,
// in base/format.cpp, which the socket unit shares). Every copy and format in
// ravlyn goes through these: 1 when the whole text fit, 0 when it was cut; dst is always
// terminated (unless cap is 0). Any thread; nothing is allocated.
// Copies src (null: empty) into dst of cap bytes; dst and src may overlap.
int textCopy(char *dst, size_t cap, const char *src);
// Appends src to the text in dst; a dst not terminated within cap is
// terminated at cap - 1 and nothing is appended (0).
int textAppend(char *dst, size_t cap, const char *src);
// Cuts text at a byte count no larger than maxBytes without splitting a UTF-8
// sequence; returns the new length.
size_t ravlynCutUtf8(char *text, size_t maxBytes);
template <size_t N> inline int textCopy(char (&dst)[N], const char *src) { return textCopy(dst, N, src); }
template <size_t N> inline int textAppend(char (&dst)[N], const char *src) { return textAppend(dst, N, src); }

// ReplaceString appends to destination (capacity destinationSize, including
// the terminator) the source with every find replaced; the result is cut at
// the capacity. Returns 1 when it fit, 0 when cut.
int ReplaceString(const char *source, char *destination, size_t destinationSize, const char *find,
                  const char *replacement);
// Percent-encodes source in place and copies the result into destination;
// both hold the same encoded text afterwards, cut to fit the smaller buffer,
// never inside an escape. Control bytes, 0x7F and every byte from 0x80 are
// encoded too, so a title can never break a request line.
void URLize(char *source, char *destination, int sourceSize, int destinationSize);
// Percent-encodes a URL path (a mount point) into dst: every byte except
// A-Z a-z 0-9 - . _ ~ and "/" becomes "%XX". 1 when it fit; a cut result
// never ends inside an escape.
int ravlynEncodePath(char *dst, size_t cap, const char *path);
// The mount point for a request line or query (the source login, the title
// requests, the start-up summary): a leading "/" added when it has none,
// percent-encoded with its "/" kept, cut to cap bytes.
void ravlynMountpointPath(const ravlynGlobals *g, char *out, size_t cap);
// Copies outside text for a console line, every control byte (below 0x20,
// 0x7F, and the UTF-8 forms of U+0080..U+009F) replaced by "?". 1 when it fit.
int ravlynConsoleText(char *dst, size_t cap, const char *src);
// Newly allocated Base64 text, or null when out of memory; the caller frees it.
char *util_base64_encode(const char *text);
// Newly allocated decoded bytes plus a NUL, or null (length not a multiple of
// four, or out of memory); the caller frees it.
char *util_base64_decode(const char *text);

// ---------------------------------------------------------------------------
// Logging (log.cpp). A line is written when level <= logLevel; lines stay
// whole across threads and the file is opened once, on the first line:
// appending, 0640 when new, never through a symbolic link and only when it
// is a regular file (else the reason is printed once and lines go to stdout).
// The same line (level, place and message) again within a minute is counted,
// not written (repeat.cpp).
void LogMessage(ravlynGlobals *g, int level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Writes the counts of repeated lines still unsaid and forgets the lines:
// what follows is news (the connection went on or off the air). Any thread.
void ravlynLogLinesAfresh(ravlynGlobals *g);
// Log rotation: closes the open log file and opens it again by name. 1 when
// it is open again (or was not open yet), 0 when not: lines then go to
// stdout until an open succeeds. Any thread.
int reopenLogFile(ravlynGlobals *g);
// The process-wide default of the LogFile key (a 1024-byte copy, cut when
// longer); set once at start-up, before any record reads its configuration.
void setDefaultLogFileName(const char *name);
const char *getDefaultLogFileName();
// LAME report handler that drops every message.
void tamwick_error_handler_function(const char *format, va_list args);

// ---------------------------------------------------------------------------
// Record set-up and accessors (accessors.cpp). Accessors take no lock; the
// fields that cross threads are atomics.
// Starts a record: resets it to its start state (texts empty, callbacks
// unset, flags off, reconnect after 10 s, log level 1) and initialises its
// locks (encoderMutex and the title locks). The record is value-initialised
// (new ravlynGlobals(), or static storage); the program and the tests both
// call this once per record, before any other call and before a thread uses
// it.
void initializeGlobals(ravlynGlobals *g);
// Kept for the front end's interface; they do nothing.
void printConfigFileValues();
void restartConnection();

// Set the callback the library calls with that kind of news (null: none);
// writes only the record's callback field and never fails. Call them before
// the record's threads start; the callbacks then run on the thread that has
// the news.
void setSourceURLCallback(ravlynGlobals *g, ravlynCallback pCallback);
void setDestURLCallback(ravlynGlobals *g, ravlynCallback pCallback);
void setServerStatusCallback(ravlynGlobals *g, ravlynCallback pCallback);
void setGeneralStatusCallback(ravlynGlobals *g, ravlynCallback pCallback);
void setWriteBytesCallback(ravlynGlobals *g, ravlynCallback pCallback);
void setServerTypeCallback(ravlynGlobals *g, ravlynCallback pCallback);
void setServerNameCallback(ravlynGlobals *g, ravlynCallback pCallback);
void setStreamTypeCallback(ravlynGlobals *g, ravlynCallback pCallback);
void setBitrateCallback(ravlynGlobals *g, ravlynCallback pCallback);
void setVUCallback(ravlynGlobals *g, ravlynVUCallback pCallback);
void setConnectionEventCallback(ravlynGlobals *g, ravlynEventCallback pCallback);

// Calls a text callback when it is set, with text (null: empty), on the
// calling thread.
void reportStatus(ravlynGlobals *g, ravlynCallback callback, const char *text);
// A change of the connection's state: connectionEventCallback gets the kind
// and verdict with text (null: empty), then serverStatusCallback the text;
// each only when set, on the calling thread.
void reportConnectionEvent(ravlynGlobals *g, int kind, int verdict, const char *text);

int getReconnectFlag(ravlynGlobals *g);
int getReconnectSecs(ravlynGlobals *g);
long getWritten(ravlynGlobals *g);
void setWritten(ravlynGlobals *g, long written);
void setAutoConnect(ravlynGlobals *g, int flag);
FILE *getSaveFileP(ravlynGlobals *g);
int getLiveRecordingSetFlag(ravlynGlobals *g);
bool getLiveRecordingFlag(ravlynGlobals *g);
void setLiveRecordingFlag(ravlynGlobals *g, bool flag);
int getLiveInSamplerate(ravlynGlobals *g);
void setLiveInSamplerate(ravlynGlobals *g, int rate);
int getOggFlag(ravlynGlobals *g);
char *getServerDesc(ravlynGlobals *g);
char *getSourceURL(ravlynGlobals *g);
void setSourceURL(ravlynGlobals *g, const char *url);
int getIsConnected(ravlynGlobals *g);
int getCurrentSamplerate(ravlynGlobals *g);
int getCurrentBitrate(ravlynGlobals *g);
int getCurrentChannels(ravlynGlobals *g);
long getVUShow(ravlynGlobals *g);
void setVUShow(ravlynGlobals *g, long value);
long getLastXWindow(ravlynGlobals *g);
void setLastXWindow(ravlynGlobals *g, long value);
long getLastYWindow(ravlynGlobals *g);
void setLastYWindow(ravlynGlobals *g, long value);
long getLastDummyXWindow(ravlynGlobals *g);
void setLastDummyXWindow(ravlynGlobals *g, long value);
long getLastDummyYWindow(ravlynGlobals *g);
void setLastDummyYWindow(ravlynGlobals *g, long value);
int getSaveAsWAV(ravlynGlobals *g);
void setSaveAsWAV(ravlynGlobals *g, int flag);
char *getCurrentRecordingName(ravlynGlobals *g);
void setCurrentRecordingName(ravlynGlobals *g, const char *name);
int getFrontEndType(ravlynGlobals *g);
void setFrontEndType(ravlynGlobals *g, int type);
int getReconnectTrigger(ravlynGlobals *g);
void setReconnectTrigger(ravlynGlobals *g, int trigger);
char *getLockedMetadata(ravlynGlobals *g);
int getLockedMetadataFlag(ravlynGlobals *g);
void setLockedMetadataFlag(ravlynGlobals *g, int flag);
char *getSaveDirectory(ravlynGlobals *g);
int getSaveDirectoryFlag(ravlynGlobals *g);
void setSaveDirectoryFlag(ravlynGlobals *g, int flag);
char *getgLogFile(ravlynGlobals *g);
void setgLogFile(ravlynGlobals *g, const char *logFile);
char *getConfigFileName(ravlynGlobals *g);
void setConfigFileName(ravlynGlobals *g, const char *name);
void setForceStop(ravlynGlobals *g, int flag);
char *getCurrentlyPlaying(ravlynGlobals *g);
char *getWindowsRecordingDevice(ravlynGlobals *g);
void setWindowsRecordingDevice(ravlynGlobals *g, const char *device);
int getLAMEJointStereoFlag(ravlynGlobals *g);
void setLAMEJointStereoFlag(ravlynGlobals *g, int flag);
void setOggEncoderText(ravlynGlobals *g, const char *text);
void setSourceDescription(ravlynGlobals *g, const char *text);

// ---------------------------------------------------------------------------
// Configuration store (config_store.cpp). One process-wide table of 100
// entries; only keys registered for the record take part. Called from one
// thread at a time (start-up).
#define RAVLYN_MAX_CONFIG_VALUES 100
struct configFileValue {
    char key[256];
    char value[256];
    char description[1024];
    int line;  // line of the configuration file it was read from; 0: not read from a file
};
extern configFileValue configFileValues[RAVLYN_MAX_CONFIG_VALUES];
extern int numConfigValues;

// Registers a key for the record (a heap copy the record keeps); refused
// with a LOG_ERROR line when 255 names are registered or memory is out.
void addConfigVariable(ravlynGlobals *g, const char *name);
// 1 when key (null: 0) is registered for the record.
int isConfigVariableRegistered(ravlynGlobals *g, const char *key);
// Appends an entry, each text cut to its field; refused with a LOG_ERROR line
// when the table is full. Returns the entry's index or -1.
int appendConfigValue(ravlynGlobals *g, const char *key, const char *value, const char *description);
// Empties the table.
void clearConfigValues();
// Copies the stored value of a registered key into destination
// (destinationSize bytes, cut to fit); an unregistered key gives defaultValue,
// a registered one not yet stored is stored with it. A description (not null)
// replaces the entry's. appName is ignored.
void GetConfigVariable(ravlynGlobals *g, const char *appName, const char *key, const char *defaultValue,
                       char *destination, int destinationSize, const char *description);
// GetConfigVariable read as a base-10 number like atoi, clamped to the range
// of an int; text that is no number gives 0.
long GetConfigVariableLong(ravlynGlobals *g, const char *appName, const char *key, long defaultValue,
                           const char *description);
// Stores value for a registered key (appended when new, cut to its field);
// an unregistered key is left out.
void PutConfigVariable(ravlynGlobals *g, const char *appName, const char *key, const char *value);
void PutConfigVariableLong(ravlynGlobals *g, const char *appName, const char *key, long value);
// Removes blanks and tabs at both ends of text in place, keeping at least one
// byte of a non-empty text; always 1.
int trimVariable(char *text);

// ---------------------------------------------------------------------------
// Configuration keys (config_keys.cpp). Start-up thread only.
// Fills every record field from the store (defaults for keys not there),
// derives the codec and server flags, and reports source, destination,
// server type and name, stream type, bitrate and "Disconnected" through the
// callbacks that are set.
void config_read(ravlynGlobals *g);
// Stores every record field back into the store in the written order.
void config_write(ravlynGlobals *g);
// Register the keys of the encoder list and of the user-interface list.
void addBasicEncoderSettings(ravlynGlobals *g);
void addUISettings(ravlynGlobals *g);

// What the start-up check accepts for a key's value as written. NONE: not
// checked by its row (free text, a key ravlyn does not act on, or one the
// codec and audio checks take in hand).
enum ravlynValueRule {
    RAVLYN_RULE_NONE,
    RAVLYN_RULE_WHOLE,           // a whole number from lowest to highest
    RAVLYN_RULE_SWITCH,          // 0 or 1
    RAVLYN_RULE_CHOICE,          // one of choices, letter case counting
    RAVLYN_RULE_WHOLE_OR_EMPTY,  // empty, or a whole number from lowest to highest
    RAVLYN_RULE_DAY_SHARE,       // 0, or minutes from lowest to highest that divide a day
};
struct ravlynValueCheck {
    int rule;  // ravlynValueRule
    long lowest, highest;
    const char *choices;          // CHOICE: the accepted values, separated by "|"
    const struct ravlynCodec *onlyWith;  // checked only when this codec is selected; null: always
};

// One configuration key: the record field it fills, how its value is read,
// what the start-up check accepts, its default, the comment written above
// it, and its place in the write order and in the two registration lists
// (0 = not in that list).
enum ravlynConfigKind { RAVLYN_KEY_TEXT, RAVLYN_KEY_NUMBER, RAVLYN_KEY_FLAG };
struct ravlynConfigKey {
    const char *key;
    const char *fieldName;
    void *(*field)(ravlynGlobals *g);  // address of the field in the record
    int kind;                          // ravlynConfigKind; FLAG fields are bool
    size_t width;                      // bytes of a text field
    ravlynValueCheck check;
    const char *defaultValue;          // null: the current default log file name
    const char *comment;               // null: none
    int writeOrder;                    // 1..the number of rows, no gaps
    int basicOrder;                    // 1.. in addBasicEncoderSettings; 0 = not there
    int uiOrder;                       // 1.. in addUISettings; 0 = not there
};
// The constant table of all keys in the order config_read asks for them;
// *count receives the number of entries. Never null.
const ravlynConfigKey *ravlynConfigKeys(int *count);
// The default text of a key (the log file name default resolved).
const char *ravlynConfigKeyDefault(const ravlynConfigKey *key);

// What a ServerType value selects: the three server flags of the record.
struct ravlynServerChoice {
    const char *serverType;
    int shoutcast, icecast, icecast2;
};
// The constant table of ServerType values; *count receives the number of rows.
const ravlynServerChoice *ravlynServerChoices(int *count);
// The row a ServerType value selects (whole and case-sensitive), or null.
const ravlynServerChoice *ravlynServerChoiceFor(const char *serverType);

// Start-up checks (config_check.cpp; the codecs' own checks sit in their rows).
// Checks the settings config_read took from the file read last: reports each
// unknown key and each repeated key once (warnings), then each value that
// selects nothing or is out of range for the chosen codec (faults). Every
// text is logged at LOG_ERROR and passed to report. Returns the fault count:
// 0 when the program may start.
int ravlynCheckSettings(ravlynGlobals *g, ravlynCallback report);
// 1 with *n set when text is a base-10 whole number (blanks at either end
// allowed, nothing else, within a long), else 0 (setting_check.cpp).
int ravlynParseWhole(const char *text, long *n);
// Describes what the settings will do, one line per call of line: server
// type, host:port and mount; codec with rate, channels and bitrate or
// quality; archive; title file. Never the password; control bytes become "?".
void ravlynDescribeSettings(ravlynGlobals *g, ravlynCallback line);

// Configuration file (config_file.cpp). Start-up thread only. Without an
// exact name the file is "<configFileName or ravlyn>_<encoderNumber>.cfg".
// Reads the file into an emptied store, then config_read; a missing file or
// one that is no regular file (logged, left as it is) leaves the defaults.
// Without an exact name a regular or missing file is written back. Always 1.
int readConfigFile(ravlynGlobals *g, int exactName);
// config_write, then the registered entries into a 0600 temporary file
// renamed over the numbered file once it is on disk; 0 (logged, old file
// kept) when that fails.
int writeConfigFile(ravlynGlobals *g);
// Removes the numbered file; always 1.
int deleteConfigFile(ravlynGlobals *g);
// Opens a file for reading only when it is a regular file, without blocking
// on a FIFO: 1 with *file set, 0 when it cannot be opened, -1 when the path
// names something else (directory, FIFO, device), which is left closed.
int ravlynOpenRegularFile(const char *path, FILE **file);
// The title file as the console last heard of it, so each change is told
// once: not read yet (zeroed), readable, or unreadable.
struct ravlynTitleFileWatch {
    int state;
};
// Takes one attempt at the title file (opened as ravlynOpenRegularFile
// returned it; error the errno of a failed open). Returns 1 with line set to
// the console text (path control bytes shown as "?") when the file became
// unreadable, was unreadable from the start, or became readable after that;
// else 0 with line untouched.
int ravlynTitleFileStep(ravlynTitleFileWatch *w, const char *path, int opened, int error, char *line, size_t cap);

// ---------------------------------------------------------------------------
// Connection (connection.cpp).
// Connects, sends the server type's handshake, reads an Icecast server's
// answer (5 s at most) before "Success", starts the encoders, opens the
// archive and pushes the current title: 1 connected, 0 failed (the status
// callback says why, naming the server's answer; the descriptor is closed; no
// archive). The attempt as a whole (host lookup, connect, handshake and
// answer) ends within about 15 s, and at once when a stop is asked for. How
// it ended is left in connectOutcome (RAVLYN_OUTCOME_*) and, for a refusal,
// what the server or the TLS check said in connectRefusal. Not on JACK's
// thread; one connect at a time per record.
int connectToServer(ravlynGlobals *g);
// Stops encoding, closes the source descriptor, ends a title request, ends
// the live Ogg stream in the archive, releases the encoders and closes the
// archive. Always 1. Waits for an encode call under way to end, 1 s at most.
// While the programme runs (ravlynStartProgramme) and no stop was asked for,
// only the server goes: the encoders and the archive run on, off the air.
int disconnectFromServer(ravlynGlobals *g);

// 1 when ArchiveContinuous and SaveDirectoryFlag are both set: the archive
// records the programme from start to stop, whatever the server does.
int ravlynProgrammeArchive(const ravlynGlobals *g);
// Starts the programme when ravlynProgrammeArchive says so (else does
// nothing and returns 1): opens the archive and starts the encoders off the
// air, so every captured block is encoded and archived from now on; each
// connection is attached to it by the feed thread. 0 when an encoder cannot
// start ("Encoder init failed" on the status callback; no archive left).
// Before the feed thread hands blocks, one call per record.
int ravlynStartProgramme(ravlynGlobals *g);
// disconnectFromServer after a lost connection, then schedules a reconnect
// (disconnectTime, disconnectMillis, reconnectPending): 0 when forceStop was set (cleared) or a
// stop is asked for (no reconnect scheduled), else 1.
int triggerDisconnect(ravlynGlobals *g);
// Any thread, once: makes every wait of the library end promptly. Sends on
// the source connection and the title request fail at once (their sockets
// are shut down, not closed: their owners still close them), a connect
// attempt or host lookup under way gives up, the title-request thread
// returns, and nothing reconnects. The caller then waits for the threads to
// leave the library before it disconnects.
void ravlynRequestStop(ravlynGlobals *g);

// 1 when the connected source socket was closed by the server (a hang-up, an
// error, or the end of its data: Icecast sends nothing to a source after its
// answer, so a readable socket with nothing to read is closed). Never waits;
// 0 when not connected. Feed thread.
int ravlynSourceClosed(ravlynGlobals *g);

// ---------------------------------------------------------------------------
// The reconnect schedule (reconnect.cpp), in monotonicMilliseconds (base/clock.h).
// How a connect attempt ended (connectOutcome); the refusals are retried with
// a growing wait, the rest as before.
enum {
    RAVLYN_OUTCOME_NONE,         // no attempt ended yet
    RAVLYN_OUTCOME_CONNECTED,    // on air (a later drop counts from this)
    RAVLYN_OUTCOME_UNREACHABLE,  // lookup failed, connect refused or timed out, a stop
    RAVLYN_OUTCOME_REFUSED,      // the server answered and refused the source (401, 403, another answer or none)
    RAVLYN_OUTCOME_TLS_REFUSED,  // the TLS session failed: certificate check, CA file, handshake
    RAVLYN_OUTCOME_NO_RETRY,     // the encoder did not start: nothing is retried
};
// 1 for the outcomes that back off.
int ravlynOutcomeIsRefusal(int outcome);
// The wait before the attempt after `refusals` like refusals in a row (1 for
// the first): delaySecs (at least 1) doubled each time, at most maxSecs (when
// that is below the delay, the delay).
int ravlynRefusalWaitSeconds(int delaySecs, int maxSecs, int refusals);

// The reconnect thread's plan: the next attempt and the countdown lines before it.
struct ravlynReconnectSchedule {
    int active;               // an attempt is scheduled
    long long dueMillis;      // when it is made
    long long countdownFrom;  // the first countdown line's time; the others follow once a second
    int countdownLines;       // lines to say before the attempt
    int linesShown;
    int refusals;             // like refusals in a row
    int refusalOutcome;       // of the last refusal
    char refusal[256];        // what the last refusal said
};
// A drop (or a failed first attempt) at atMillis with that outcome: a
// connection that was up, or a server that is not there, is tried again
// delaySecs later, with a countdown line each second ("Connecting in N
// seconds", N from delaySecs down to 1); a refusal waits as
// ravlynScheduleAfterAttempt says.
void ravlynScheduleStart(ravlynReconnectSchedule *s, long long atMillis, int outcome, const char *answer,
                         int delaySecs, int maxSecs);
// After an attempt that ended at endMillis: connected (or not to be retried)
// ends the schedule; unreachable tries again 1 s later without a countdown;
// a refusal waits ravlynRefusalWaitSeconds, counting the refusals in a row
// that had the same outcome and answer (any other answer starts again from
// the delay), with one countdown line.
void ravlynScheduleAfterAttempt(ravlynReconnectSchedule *s, long long endMillis, int outcome, const char *answer,
                                int delaySecs, int maxSecs);
enum { RAVLYN_RECONNECT_IDLE, RAVLYN_RECONNECT_WAIT, RAVLYN_RECONNECT_COUNTDOWN, RAVLYN_RECONNECT_CONNECT };
// What to do at nowMillis: IDLE (nothing scheduled), WAIT until *wakeAt,
// COUNTDOWN (say *secondsLeft; ask again at once) or CONNECT. A look after
// several lines fell due says only the latest; one after the attempt fell
// due says none.
int ravlynReconnectStep(ravlynReconnectSchedule *s, long long nowMillis, int *secondsLeft, long long *wakeAt);


// Titles (titles.cpp). The title texts are copied under a lock of their own,
// so any thread may call these.
// Takes title (or the locked title when locking is on), cut to 1023 bytes at
// a whole UTF-8 character, and announces it with updateSongTitle: 1 when the
// current title changed, 0 when it was the same.
int setCurrentSongTitleURL(ravlynGlobals *g, const char *title);
int setCurrentSongTitle(ravlynGlobals *g, const char *title);
// Announces the current title: for Ogg (unless forced) by a new logical
// stream at the next block; else, for Icecast, Icecast2, a server that
// replied OK2 or when forced, by one request to the admin interface (15 s
// at most; handed to the title-request thread when one serves the record).
// 0 when not connected, else 1 (also when the request failed; logged).
int updateSongTitle(ravlynGlobals *g, int force);
// Splits the current (or locked) title at its first " - " (a dash with a
// blank on each side) into artist and song, blanks trimmed. Each non-null
// buffer must hold 1024 bytes; without " - " (a bare "-" separates nothing),
// artist is empty and song the whole title as it is.
void getCurrentSongTitle(ravlynGlobals *g, char *song, char *artist, char *full);
// From now on title requests to the server's admin interface (connect, send)
// leave the caller's thread: updateSongTitle only hands them to
// ravlynServeTitleRequests. Call before that thread starts; without it every
// request is sent on the thread that sets the title.
void ravlynQueueTitleRequests(ravlynGlobals *g);
// The title-request thread's loop: sends the latest request handed over, one
// at a time and in order, dropping any a newer one replaced before it left.
// Returns once ravlynRequestStop was called.
void ravlynServeTitleRequests(ravlynGlobals *g);
// Stores the locked title (cut to 1023 bytes); it takes effect when
// lockedMetadataFlag is on.
void setLockedMetadata(ravlynGlobals *g, const char *text);

// The codec layer's table (codec/codecs.cpp). Selects the codec an Encode
// value names (a prefix for MP3 and AAC Plus, else the whole value,
// case-sensitive): its flag set, every other codec's cleared. 1 when the value
// names one; 0 and the flags left as they were when not.
int ravlynSelectCodec(ravlynGlobals *g, const char *encode);
// The rate the stream runs at: the fixed rate of a codec that has one
// (Opus: 48000 Hz), else Samplerate.
int ravlynStreamRate(const ravlynGlobals *g);
// 1 when the selected codec carries titles in the stream (the Ogg codecs:
// Vorbis, FLAC, Opus), 0 when titles go by admin request.
int ravlynOggFamily(const ravlynGlobals *g);

// Encoders (encoder.cpp, one file per codec in codec/). Every codec
// operation runs with encoderMutex held, taken by these entry points and by
// do_encoding and icecast2SendMetadata (the rule in codec/codec.h); none may
// be called with encoderMutex already held.
// Restarts rate conversion and starts every codec the record selects (Ogg
// codecs send their header pages): 1 when the stream may start, 0 when not
// (AAC Plus is refused; a setting out of range too; logged). The path is idle.
int initializeencoder(ravlynGlobals *g);
// Queues a copy of comment (heap, freed by freeVorbisComments) for the next
// Ogg stream's comment header, which then carries the queue instead of the
// title; a 31st comment is dropped (logged). Not while a stream starts.
void addVorbisComment(ravlynGlobals *g, const char *comment);
// Frees the queue; a stream start does so once the queue is used.
void freeVorbisComments(ravlynGlobals *g);
// Ends the live Ogg logical stream (oggStreamLive) with its end-of-stream
// page, written to the encoded archive only; takes encoderMutex. Leaves the
// structures for the disconnect to release right after, so every archive is
// a complete file.
void finishOggStream(ravlynGlobals *g);
// Releases every codec's encoder state in reverse order of set-up (nothing is
// sent or archived); safe on a record that never started and when called
// twice. Takes encoderMutex, so an encode call still running ends first.
void releaseEncoders(ravlynGlobals *g);

// Audio path (audio.cpp); runs on the feed thread, never on JACK's thread.
// One captured block (frames of interleaved float samples, 1 or 2 channels,
// at inSampleRate) into the WAV archive and, converted to the stream rate,
// into do_encoding. Its result, or 1 when nothing was encoded (not
// connected, empty or dropped block).
int handle_output(ravlynGlobals *g, float *samples, int frames, int channels, int inSampleRate);
// Reports the levels, takes a pending song change, and encodes one
// two-channel block at the stream rate through every selected codec; a lost
// connection calls triggerDisconnect. 1 on success, when not connected, or
// after a disconnect that schedules a reconnect; 0 when forceStop stopped it;
// -1 when a codec dropped the block. The channel count is not read. Takes
// encoderMutex around the codecs' encode calls.
int do_encoding(ravlynGlobals *g, float *samples, int frames, int channels);
// Sends every complete Vorbis page (codec/vorbis.cpp): the last send result,
// 0 when no page was complete, below 0 when the connection is lost. The
// caller holds encoderMutex.
int ogg_encode_dataout(ravlynGlobals *g);
// The Ogg song change: each selected Ogg codec ends its logical stream and
// starts a new one with the current title. Takes encoderMutex.
void icecast2SendMetadata(ravlynGlobals *g);
// Creates the stereo resampler from inSampleRate to the stream rate unless
// one is live: 1 when live, 0 (logged) when it cannot be created.
int initializeResampler(ravlynGlobals *g, long inSampleRate, long unused);
// Releases the resampler; always 1.
int resetResampler(ravlynGlobals *g);
// Converts interleaved stereo frames of in into out, as many as fit
// maxOutFrames (and at most inFrames when above 0): the frames produced, 0
// without a live resampler.
int ocConvertAudio(ravlynGlobals *g, float *in, float *out, int inFrames, int maxOutFrames);
// Scales floats to the 16-bit range: count samples for 2 channels, else the
// left of count / 2 interleaved pairs. dst holds count (or count / 2) floats.
void FloatScale(float *dst, float *src, int count, int channels);
// Appends count floats to fifoBuffer (nothing without one); the caller makes
// sure they fit.
void addToFIFO(ravlynGlobals *g, float *src, int count);
// Copies count floats from src to dst.
void ExtractFromFIFO(float *dst, float *src, int count);

// Archive (archive.cpp). Called where the stream is sent: the connecting
// thread, the feed thread, the disconnect.
// Opens a new archive file in saveDirectory named after the description and
// the local time (never replacing an existing file): 1 when one is open, 0
// when it cannot be created (logged every time; told once per connection
// through generalStatusCallback with the full path and the reason).
int openArchiveFile(ravlynGlobals *g);
// Copies the open archive file's path into path (cut to cap); 1 when one is
// open, else 0 with path "". Any thread.
int ravlynOpenArchivePath(ravlynGlobals *g, char *path, size_t cap);
// Completes the WAV header and closes the archive; nothing when none is open.
// A file that holds no audio (no byte of stream data; a WAV header alone) is
// removed: every file left plays.
void closeArchiveFile(ravlynGlobals *g);
// 1 when ArchiveSplitMinutes is set and the open archive reached its clock
// boundary (archiveSplitAt, set when the file was opened). Feed thread.
int archiveSplitDue(ravlynGlobals *g);
// Completes the open archive and goes on in a new one named with the time
// now; nothing when none is open. Feed thread (the Ogg codecs' stream
// restart calls it between the end of one logical stream and the next).
void splitArchiveFile(ravlynGlobals *g);
// Stores the archive directory, cut to 1023 bytes.
void setSaveDirectory(ravlynGlobals *g, const char *directory);
// Writes PCM to an open WAV archive: keeps the header current every 5 s and
// rolls over to a new file before the 4 GiB limit. A failed write ends the
// archive there (logged once).
void writeWavArchive(ravlynGlobals *g, const void *bytes, size_t length, int sampleRate);
// Appends encoded stream data to the open archive. A failed write (disk full,
// file size limit) is logged once and ends the archive there: the file keeps
// what reached it and nothing more is written to it.
void writeStreamArchive(ravlynGlobals *g, const char *data, size_t length);

// Server connections (server_connection.cpp). A connected descriptor to the
// configured server on port, through socket, with a TLS session when
// serverTLS is 1; -1 when the connect or the handshake failed (a TLS reason is
// logged and shown as a general status line) or a stop was asked for. The
// lookup, the connect and the handshake all end by deadlineMillis
// (monotonicMilliseconds). The descriptor is kept in *keep as soon as the TCP
// connect succeeded, so ravlynRequestStop can cut the handshake short; on a
// failure *keep is closed. The source connection (socket is &g->serverSocket)
// warns when serverTLSVerify is 0. tlsFailure (tlsFailureCap bytes; may be
// null) gets why the TLS session was refused, without the "TLS: " of the
// general status line, and stays empty for every other outcome.
int ravlynOpenServerConnection(ravlynGlobals *g, CMySocket *socket, uint16_t port, long long deadlineMillis,
                               int *keep, char *tlsFailure, size_t tlsFailureCap);

// Send path (send.cpp). kind 1: protocol text; 2: stream data (also written
// to an open encoded archive, even when the send fails); else nothing. Stream
// data opens the archive when none is open; protocol text never does, so a
// source the server refuses leaves none. One send, within the socket's
// send time-out: bytes sent (short only when it ran out), -1 when the send
// failed, 0 for a refused kind or length.
int sendToServer(ravlynGlobals *g, int socket, const char *data, int length, int kind);

// ---------------------------------------------------------------------------
// Levels and dead air (levels.cpp); feed thread, never the JACK callback.
#define RAVLYN_LEVEL_CHANNELS 2
struct ravlynLevelMeter {
    int channels;  // channels seen, at most RAVLYN_LEVEL_CHANNELS
    long frames;
    float peak[RAVLYN_LEVEL_CHANNELS];  // largest magnitude, full scale 1.0
    double sumSquares[RAVLYN_LEVEL_CHANNELS];
};
void ravlynMeterClear(ravlynLevelMeter *m);
// Adds interleaved frames (NaN counts as 0); channels past the second are not metered.
void ravlynMeterAdd(ravlynLevelMeter *m, const float *samples, int frames, int channels);
// Peak and RMS of one channel in dBFS; -120 for silence or a channel not seen.
double ravlynMeterPeakDb(const ravlynLevelMeter *m, int channel);
double ravlynMeterRmsDb(const ravlynLevelMeter *m, int channel);
// "1 peak -6.0 rms -9.0 dBFS, 2 peak ..."; 1 when it fit.
int ravlynFormatLevels(const ravlynLevelMeter *m, char *out, size_t cap);

enum { RAVLYN_SILENCE_NONE = 0, RAVLYN_SILENCE_BEGAN = 1, RAVLYN_SILENCE_ENDED = 2 };
struct ravlynSilenceDetector {
    double thresholdDb;       // a block is quiet when no channel's peak reaches it
    double limitSeconds;      // quiet this long is silence; 0 = detection off
    double quietSeconds;      // quiet time so far
    double lastQuietSeconds;  // length of the quiet spell that just ended
    int silent;
};
void ravlynSilenceInit(ravlynSilenceDetector *d, int thresholdDb, int seconds);
// Takes one block's levels lasting blockSeconds: RAVLYN_SILENCE_BEGAN when the
// quiet time reaches the limit, RAVLYN_SILENCE_ENDED on the first block that
// is not quiet after that, else RAVLYN_SILENCE_NONE.
int ravlynSilenceStep(ravlynSilenceDetector *d, const ravlynLevelMeter *block, double blockSeconds);

// ---------------------------------------------------------------------------
// Status file (status.cpp). The texts are borrowed; null reads as "".
// One JACK input port of the capture: its full name, and the ports that feed
// it, joined by ", " ("" while it waits for a source).
struct ravlynPortState {
    char port[320];
    char connectedTo[1024];
};
#define RAVLYN_STATUS_PORTS 2
struct ravlynStatus {
    const char *state;  // "connected", "connecting" or "stopping"
    const char *server;
    const char *mount;
    const char *codec;
    long kbps;
    long uptimeSeconds;
    long connectedSeconds;  // of the current connection, 0 when not connected
    long connections;       // connections made since the start
    const char *lastError;
    const char *title;
    ravlynLevelMeter levels;
    int silenceSeconds;  // SilenceSeconds; 0 = detection off
    int silenceThresholdDb;
    int silent;
    long silentSeconds;
    long updated;  // Unix time
    long pid;
    const char *archiveFile;  // the open archive file's path, "" when none
    long archiveBytes;        // its size, 0 when none
    const ravlynPortState *ports;  // portCount of them (RAVLYN_STATUS_PORTS at most)
    int portCount;
};
// Of each text only the first this many bytes (whole characters) go into the
// document, so a buffer of RAVLYN_STATUS_JSON_SIZE always holds it, whatever
// bytes the texts are made of (a control byte takes six).
#define RAVLYN_STATUS_TEXT_BYTES 1023
#define RAVLYN_STATUS_JSON_SIZE 98304
// The status as one JSON object; 1 when it fit, else 0 with out empty.
int ravlynFormatStatusJson(const ravlynStatus *s, char *out, size_t cap);
// Replaces path with text through a new temporary beside it (an unforeseeable
// name, made exclusively, so nothing planted there is written through) and a
// rename; 1 on success, 0 with errno set (path is then left as it was, and
// the temporary removed).
int ravlynWriteFileAtomically(const char *path, const char *text);

#endif
