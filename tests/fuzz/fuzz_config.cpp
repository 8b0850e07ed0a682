// The configuration file reader and config_read: the input is written as a
// file and read into a fresh record as the front end does (both key lists
// registered, readConfigFile with the exact name). Checked beyond "no crash":
// every text setting ends within its field and every store entry within its
// slots; the record is then written back with writeConfigFile and that file
// read into a second fresh record, which must hold the same settings, key
// for key. The files live in a private directory under /dev/shm; the log
// goes to /dev/null, whatever LogFile the input names.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz_common.h"
#include "ravlyn.h"

static char workDir[] = "/dev/shm/ravlyn-fuzz-config-XXXXXX";
static std::string inputPath, writtenPath;

static void removeWorkDir() {
    unlink(inputPath.c_str());
    unlink(writtenPath.c_str());
    rmdir(workDir);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!mkdtemp(workDir)) {
        perror("mkdtemp");
        abort();
    }
    inputPath = std::string(workDir) + "/in.cfg";
    writtenPath = inputPath + "_0.cfg";  // writeConfigFile's name: <name>_<encoder number>.cfg
    atexit(removeWorkDir);
    return 0;
}

struct Record {
    Record() : g(new ravlynGlobals()) {
        initializeGlobals(g.get());
        g->logFileHandle = fopen("/dev/null", "w");
        g->logLevel = LOG_ERROR;
        addBasicEncoderSettings(g.get());
        addUISettings(g.get());
    }
    ~Record() {
        for (int i = 0; i < g->numConfigVariables; i++) free(g->configVariables[i]);
        if (g->logFileHandle) fclose(g->logFileHandle);
    }
    // The log stays on /dev/null even when the file names a log.
    void read(const std::string &path) {
        setConfigFileName(g.get(), path.c_str());
        readConfigFile(g.get(), 1);
    }
    std::unique_ptr<ravlynGlobals> g;
};

static void checkTerminated(ravlynGlobals *g) {
    int count = 0;
    const ravlynConfigKey *keys = ravlynConfigKeys(&count);
    for (int i = 0; i < count; i++)
        if (keys[i].kind == RAVLYN_KEY_TEXT)
            FUZZ_CHECK(strnlen(static_cast<char *>(keys[i].field(g)), keys[i].width) < keys[i].width);
    FUZZ_CHECK(numConfigValues >= 0 && numConfigValues <= RAVLYN_MAX_CONFIG_VALUES);
    for (int i = 0; i < numConfigValues; i++) {
        const configFileValue &e = configFileValues[i];
        FUZZ_CHECK(strnlen(e.key, sizeof e.key) < sizeof e.key);
        FUZZ_CHECK(strnlen(e.value, sizeof e.value) < sizeof e.value);
        FUZZ_CHECK(strnlen(e.description, sizeof e.description) < sizeof e.description);
    }
}

static void checkSameSettings(ravlynGlobals *a, ravlynGlobals *b) {
    int count = 0;
    const ravlynConfigKey *keys = ravlynConfigKeys(&count);
    for (int i = 0; i < count; i++) {
        const ravlynConfigKey &k = keys[i];
        bool same;
        if (k.kind == RAVLYN_KEY_TEXT)
            same = strcmp(static_cast<char *>(k.field(a)), static_cast<char *>(k.field(b))) == 0;
        else if (k.kind == RAVLYN_KEY_FLAG)
            same = *static_cast<bool *>(k.field(a)) == *static_cast<bool *>(k.field(b));
        else
            same = *static_cast<int *>(k.field(a)) == *static_cast<int *>(k.field(b));
        if (!same) fprintf(stderr, "setting %s differs after writing and reading back\n", k.key);
        FUZZ_CHECK(same);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *file = fopen(inputPath.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(fclose(file) == 0);
    unlink(writtenPath.c_str());

    Record first;
    first.read(inputPath);
    checkTerminated(first.g.get());
    FUZZ_CHECK(writeConfigFile(first.g.get()) == 1);

    Record second;
    second.read(writtenPath);
    checkTerminated(second.g.get());
    checkSameSettings(first.g.get(), second.g.get());
    clearConfigValues();
    return 0;
}
