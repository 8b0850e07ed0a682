// The configuration store: one process-wide table of key/value/description
// entries, consulted only for the keys registered with a record.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "ravlyn.h"

// Keeps settings in a flat table filled from the front, with numConfigValues marking the end of
// the used part. Reads and writes by key first check the record's registered names, then search
// the table linearly. A read of a registered key with no entry stores the caller's default, so
// reading can also grow the table. The long variants convert to or from decimal text and go
// through the string versions.
configFileValue configFileValues[RAVLYN_MAX_CONFIG_VALUES];
int numConfigValues = 0;

void addConfigVariable(ravlynGlobals *g, const char *name) {
    if (!name) return;
    if (g->numConfigVariables >= RAVLYN_MAX_CONFIG_VARIABLES) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Too many configuration keys, %s not registered", name);
        return;
    }
    char *copy = strdup(name);
    if (!copy) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory, configuration key %s not registered", name);
        return;
    }
    // The record holds its own copy, so the caller may reuse name. Duplicates aren't checked:
    // registering a name twice takes two slots.
    g->configVariables[g->numConfigVariables++] = copy;
}

int isConfigVariableRegistered(ravlynGlobals *g, const char *key) {
    if (!key) return 0;
    for (int i = 0; i < g->numConfigVariables; i++) {
        if (g->configVariables[i] && strcmp(g->configVariables[i], key) == 0) return 1;
    }
    return 0;
}

// Index of the first entry holding key, or -1. A key longer than the field is
// looked up as it was stored: cut at the field's width.
static int findConfigValue(const char *key) {
    char wanted[sizeof configFileValues[0].key];
    textCopy(wanted, key);
    for (int i = 0; i < numConfigValues; i++) {
        if (strcmp(configFileValues[i].key, wanted) == 0) return i;
    }
    return -1;
}

// Returns the new index, or -1 when the table is full. It checks neither registration nor
// duplicates; a second entry for a key stays hidden, since findConfigValue stops at the first.
int appendConfigValue(ravlynGlobals *g, const char *key, const char *value, const char *description) {
    if (numConfigValues >= RAVLYN_MAX_CONFIG_VALUES) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Configuration table full, %s not stored", key ? key : "");
        return -1;
    }
    configFileValue &entry = configFileValues[numConfigValues];
    textCopy(entry.key, key);
    textCopy(entry.value, value);
    textCopy(entry.description, description);
    entry.line = 0;
    return numConfigValues++;
}

// Registered names live in the record and survive this, so the next read of each key stores its
// default afresh.
void clearConfigValues() {
    memset(configFileValues, 0, sizeof configFileValues);
    numConfigValues = 0;
}

void GetConfigVariable(ravlynGlobals *g, const char *, const char *key, const char *defaultValue, char *destination,
                       int destinationSize, const char *description) {
    const char *found = defaultValue;
    if (isConfigVariableRegistered(g, key)) {
        int index = findConfigValue(key);
        // The first default sticks: after a read with "128", a later read with "96" still returns
        // "128". If the table is full, found remains the caller's default.
        if (index < 0) index = appendConfigValue(g, key, defaultValue, nullptr);
        if (index >= 0) {
            if (description) textCopy(configFileValues[index].description, description);
            found = configFileValues[index].value;
        }
    }
    if (destination && destinationSize > 0) textCopy(destination, (size_t)destinationSize, found);
}

// Base-10 conversion with the leading blanks and sign of atoi, clamped to the
// range of an int so an absurd value never overflows.
static long toNumber(const char *text) {
    // Text without leading digits gives 0, and "12abc" gives 12.
    long n = strtol(text, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return n;
}

long GetConfigVariableLong(ravlynGlobals *g, const char *appName, const char *key, long defaultValue,
                           const char *description) {
    char defaultText[64];
    textFormat(defaultText, sizeof defaultText, "%ld", defaultValue);
    char value[1024];
    GetConfigVariable(g, appName, key, defaultText, value, sizeof value, description);
    // An empty stored value therefore yields 0, not defaultValue.
    return toNumber(value);
}

void PutConfigVariable(ravlynGlobals *g, const char *, const char *key, const char *value) {
    if (!isConfigVariableRegistered(g, key)) return;
    int index = findConfigValue(key);
    if (index < 0) {
        appendConfigValue(g, key, value, nullptr);
        return;
    }
    textCopy(configFileValues[index].value, value);
}

void PutConfigVariableLong(ravlynGlobals *g, const char *appName, const char *key, long value) {
    char text[1024];
    textFormat(text, sizeof text, "%ld", value);
    PutConfigVariable(g, appName, key, text);
}

static bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Trims in place but keeps at least one character: "  a " becomes "a", while three blanks become
// one.
int trimVariable(char *text) {
    if (!text) return 1;
    size_t length = strlen(text);
    while (length > 1 && isBlankOrTab(text[length - 1])) text[--length] = '\0';
    size_t start = 0;
    while (start + 1 < length && isBlankOrTab(text[start])) start++;
    // The ranges overlap, hence memmove; the extra byte carries the terminator.
    memmove(text, text + start, length - start + 1);
    return 1;
}
