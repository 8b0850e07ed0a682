// The record every library test works on, released whatever happens; and
// synthetic audio blocks to feed it.
#ifndef RAVLYN_TEST_RECORD_H
#define RAVLYN_TEST_RECORD_H

#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "codec_flag.h"
#include "harness.h"
#include "ravlyn.h"

namespace rtest {

// What the callbacks of every record reported, kept per record (the
// callbacks carry the record, and the threads of one test may report at once).
// One connection event as the record's callback received it.
struct RecordedEvent {
    int kind;
    int verdict;
    std::string text;
    bool operator==(const RecordedEvent &o) const { return kind == o.kind && verdict == o.verdict && text == o.text; }
};
struct RecordReports {
    std::mutex lock;
    std::map<void *, std::vector<std::string>> statuses;
    std::map<void *, std::vector<long>> byteCounts;
    std::map<void *, std::vector<RecordedEvent>> events;
};
inline RecordReports &recordReports() {
    static RecordReports reports;
    return reports;
}
inline void recordStatus(void *record, void *text) {
    std::lock_guard<std::mutex> hold(recordReports().lock);
    recordReports().statuses[record].push_back(text ? static_cast<const char *>(text) : "");
}
inline void recordEvent(void *record, const ravlynConnectionEvent *event) {
    std::lock_guard<std::mutex> hold(recordReports().lock);
    recordReports().events[record].push_back({event->kind, event->verdict, event->text});
}
inline void recordBytes(void *record, void *payload) {
    std::lock_guard<std::mutex> hold(recordReports().lock);
    recordReports().byteCounts[record].push_back(ravlynBytesFromPayload(payload));
}

// Set up by the library's initializeGlobals (the defaults of the settings
// the tests do not set), both descriptors closed, every log level written to
// a private directory, server statuses, connection events and byte counts
// captured, the host set
// to 127.0.0.1. The teardown is the library's own disconnect (which releases
// the encoders), then what the library leaves to its caller: the comment
// queue, the resampler, the registered key names and the log file.
struct TestRecord {
    TestRecord() : g(new ravlynGlobals()) {
        initializeGlobals(g);
        g->serverSocketFd = -1;
        g->metadataSocketFd = -1;
        g->serverStatusCallback = recordStatus;
        g->connectionEventCallback = recordEvent;
        g->writeBytesCallback = recordBytes;
        g->logLevel = LOG_DEBUG;
        textCopy(g->logFile, dir.file("ravlyn").c_str());
        textCopy(g->serverHost, "127.0.0.1");
    }
    ~TestRecord() {
        disconnectFromServer(g);
        freeVorbisComments(g);
        resetResampler(g);
        for (int i = 0; i < g->numConfigVariables; i++) free(g->configVariables[i]);
        if (g->logFileHandle) fclose(g->logFileHandle);
        {
            std::lock_guard<std::mutex> hold(recordReports().lock);
            recordReports().statuses.erase(g);
            recordReports().byteCounts.erase(g);
            recordReports().events.erase(g);
        }
        delete g;
    }
    TestRecord(const TestRecord &) = delete;
    TestRecord &operator=(const TestRecord &) = delete;

    ravlynGlobals *operator->() { return g; }
    ravlynGlobals *get() { return g; }

    std::vector<std::string> statuses() const {
        std::lock_guard<std::mutex> hold(recordReports().lock);
        auto it = recordReports().statuses.find(g);
        return it == recordReports().statuses.end() ? std::vector<std::string>() : it->second;
    }
    // The connection events so far, in order.
    std::vector<RecordedEvent> events() const {
        std::lock_guard<std::mutex> hold(recordReports().lock);
        auto it = recordReports().events.find(g);
        return it == recordReports().events.end() ? std::vector<RecordedEvent>() : it->second;
    }
    std::vector<int> eventKinds() const {
        std::vector<int> kinds;
        for (const RecordedEvent &e : events()) kinds.push_back(e.kind);
        return kinds;
    }
    // Forgets the statuses and the events so far.
    void clearStatuses() {
        std::lock_guard<std::mutex> hold(recordReports().lock);
        recordReports().statuses.erase(g);
        recordReports().events.erase(g);
    }
    std::vector<long> counts() const {
        std::lock_guard<std::mutex> hold(recordReports().lock);
        auto it = recordReports().byteCounts.find(g);
        return it == recordReports().byteCounts.end() ? std::vector<long>() : it->second;
    }
    // The log as written so far (the file is flushed after every line).
    std::string log() const {
        if (g->logFileHandle) fflush(g->logFileHandle);
        return fileExists(logPath()) ? readFile(logPath()) : std::string();
    }
    std::string logPath() const { return dir.file("ravlyn.log"); }
    void setPort(int port) { textFormat(g->serverPort, sizeof g->serverPort, "%d", port); }

    // The source connection writes to a copy of fd, which the record owns
    // as it owns a descriptor it connected itself; below 0 leaves it closed.
    void sendTo(int fd) { g->serverSocketFd = fd >= 0 ? dup(fd) : -1; }
    // An Ogg Vorbis stream in quality mode writing to fd.
    void ogg(int fd, int rate = 44100, int channels = 2, const char *quality = "4") {
        codecFlag(g, "OggVorbis") = 1;
        g->currentSamplerate = rate;
        g->currentChannels = channels;
        textCopy(g->oggQuality, quality);
        sendTo(fd);
    }
    void mp3(int fd, int rate = 44100, int channels = 2, int bitrate = 128) {
        codecFlag(g, "MP3") = 1;
        g->lameCBRFlag = 1;
        g->lameQuality = 2;
        g->currentSamplerate = rate;
        g->currentChannels = channels;
        g->currentBitrate = bitrate;
        g->currentBitrateMin = 32;
        g->currentBitrateMax = 320;
        sendTo(fd);
    }

    TempDir dir;
    ravlynGlobals *g;
};

// Interleaved sine block of `channels` channels starting at frame `start`.
inline std::vector<float> toneBlock(int frames, int channels, double rate, long start, double leftHz,
                                    double rightHz, double amplitude = 0.5) {
    std::vector<float> block((size_t)frames * channels);
    for (int i = 0; i < frames; i++) {
        double t = (double)(start + i) / rate;
        block[(size_t)i * channels] = (float)(amplitude * sin(2 * M_PI * leftHz * t));
        if (channels == 2) block[(size_t)i * channels + 1] = (float)(amplitude * sin(2 * M_PI * rightHz * t));
    }
    return block;
}

}  // namespace rtest

#endif
