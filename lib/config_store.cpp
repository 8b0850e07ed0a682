#include "ravlyn.h"

configFileValue configFileValues[RAVLYN_MAX_CONFIG_VALUES];
int numConfigValues = 0;

void addConfigVariable(ravlynGlobals *, const char *) {}
int isConfigVariableRegistered(ravlynGlobals *, const char *) { return 0; }
int appendConfigValue(ravlynGlobals *, const char *, const char *, const char *) { return -1; }
void clearConfigValues() {}
void GetConfigVariable(ravlynGlobals *, const char *, const char *, const char *defaultValue, char *destination,
                       int destinationSize, const char *) {
    textCopy(destination, (size_t)destinationSize, defaultValue);
}
long GetConfigVariableLong(ravlynGlobals *, const char *, const char *, long defaultValue, const char *) {
    return defaultValue;
}
void PutConfigVariable(ravlynGlobals *, const char *, const char *, const char *) {}
void PutConfigVariableLong(ravlynGlobals *, const char *, const char *, long) {}
int trimVariable(char *) { return 1; }
