// A fresh, zeroed record for the configuration tests, as the front end has
// it, with its log written into a directory of the test. The registered key
// names (never freed by the library) are released here so leak checkers stay
// quiet.
#ifndef RAVLYN_TEST_CONFIG_RECORD_H
#define RAVLYN_TEST_CONFIG_RECORD_H

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "ravlyn.h"

struct ConfigRecord {
    ConfigRecord() : g(new ravlynGlobals()) {
        clearConfigValues();
        textCopy(g->logFile, dir.file("test").c_str());
        g->logLevel = LOG_ERROR;
    }
    ~ConfigRecord() {
        for (int i = 0; i < g->numConfigVariables; i++) free(g->configVariables[i]);
        if (g->logFileHandle) fclose(g->logFileHandle);
        clearConfigValues();
    }
    ConfigRecord(const ConfigRecord &) = delete;
    ConfigRecord &operator=(const ConfigRecord &) = delete;

    ravlynGlobals *operator->() { return g.get(); }
    ravlynGlobals *get() { return g.get(); }

    // The log as written so far (the file is flushed after every line).
    std::string log() { return rtest::fileExists(logPath()) ? rtest::readFile(logPath()) : std::string(); }
    std::string logPath() const { return dir.file("test.log"); }

    rtest::TempDir dir;
    std::unique_ptr<ravlynGlobals> g;
};

// Entries of the store, in order, as "key=value".
inline std::vector<std::string> storeEntries() {
    std::vector<std::string> entries;
    for (int i = 0; i < numConfigValues; i++)
        entries.push_back(std::string(configFileValues[i].key) + "=" + configFileValues[i].value);
    return entries;
}

inline int storeIndex(const std::string &key) {
    for (int i = 0; i < numConfigValues; i++)
        if (key == configFileValues[i].key) return i;
    return -1;
}

#endif
