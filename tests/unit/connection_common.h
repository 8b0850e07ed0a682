// A record for the connection, title, send and archive tests: value-initialised,
// with its log in a private directory and its server statuses captured.
#ifndef RAVLYN_TEST_CONNECTION_COMMON_H
#define RAVLYN_TEST_CONNECTION_COMMON_H

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "ravlyn.h"

namespace ctest {

// A function-local static is built on first use and shared by every file that includes this
// header, so callbacks and records meet at the same lock.
inline std::mutex &statusLock() {
    static std::mutex lock;
    return lock;
}

inline std::map<void *, std::vector<std::string>> &statusLog() {
    static std::map<void *, std::vector<std::string>> log;
    return log;
}

// A null text is kept as an empty string, so the status still counts in the sequence.
inline void recordStatus(void *record, void *text) {
    std::lock_guard<std::mutex> hold(statusLock());
    statusLog()[record].push_back(text ? static_cast<const char *>(text) : "");
}

inline std::mutex &byteCountLock() {
    static std::mutex lock;
    return lock;
}

inline std::map<void *, std::vector<long>> &byteCounts() {
    static std::map<void *, std::vector<long>> counts;
    return counts;
}

inline void recordBytes(void *record, void *payload) {
    std::lock_guard<std::mutex> hold(byteCountLock());
    byteCounts()[record].push_back(ravlynBytesFromPayload(payload));
}

struct TestRecord {
    TestRecord() : g(new ravlynGlobals()) {
        g->serverStatusCallback = recordStatus;
        g->writeBytesCallback = recordBytes;
        g->logLevel = LOG_DEBUG;
        textCopy(g->logFile, dir.file("ravlyn").c_str());
        textCopy(g->serverHost, "127.0.0.1");
        g->oggTitleUpdates = 1;  // the program's default
    }
    // The disconnect comes first because it still reports statuses and writes to the log. The map
    // entries go only after it: left behind, they would be picked up by a later record allocated
    // at the same address.
    ~TestRecord() {
        disconnectFromServer(g);
        if (g->logFileHandle) fclose(g->logFileHandle);
        freeVorbisComments(g);
        {
            std::lock_guard<std::mutex> hold(statusLock());
            statusLog().erase(g);
        }
        {
            std::lock_guard<std::mutex> hold(byteCountLock());
            byteCounts().erase(g);
        }
        delete g;
    }
    // The destructor deletes g, so a copy would delete it a second time.
    TestRecord(const TestRecord &) = delete;
    TestRecord &operator=(const TestRecord &) = delete;

    std::vector<std::string> statuses() const {
        std::lock_guard<std::mutex> hold(statusLock());
        auto it = statusLog().find(g);
        return it == statusLog().end() ? std::vector<std::string>() : it->second;
    }
    void clearStatuses() {
        std::lock_guard<std::mutex> hold(statusLock());
        statusLog().erase(g);
    }
    std::vector<long> counts() const {
        std::lock_guard<std::mutex> hold(byteCountLock());
        auto it = byteCounts().find(g);
        return it == byteCounts().end() ? std::vector<long>() : it->second;
    }
    std::string log() const {
        // The file is read back by name, so lines still buffered in the handle have to be flushed
        // out first.
        if (g->logFileHandle) fflush(g->logFileHandle);
        return rtest::fileExists(dir.file("ravlyn.log")) ? rtest::readFile(dir.file("ravlyn.log")) : "";
    }
    void setPort(int port) { textFormat(g->serverPort, sizeof g->serverPort, "%d", port); }

    // As a member the directory outlives the destructor's body, where the log file inside it is
    // closed.
    rtest::TempDir dir;
    ravlynGlobals *g;
};

// Matches do not overlap, since the search goes on behind the last one: aa is found once in aaa.
inline size_t countOf(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

}  // namespace ctest

#endif
