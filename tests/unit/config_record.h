// The record of the configuration tests, and the store's entries as the
// tests read them.
#ifndef RAVLYN_TEST_CONFIG_RECORD_H
#define RAVLYN_TEST_CONFIG_RECORD_H

#include <string>
#include <vector>

#include "ravlyn.h"
#include "test_record.h"

// The one test record, with the store emptied before and after, since it is
// one table for the whole process.
struct ConfigRecord : rtest::TestRecord {
    ConfigRecord() { clearConfigValues(); }
    ~ConfigRecord() { clearConfigValues(); }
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
