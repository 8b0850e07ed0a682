#include "ravlyn.h"

int readConfigFile(ravlynGlobals *, int) { return 1; }
int writeConfigFile(ravlynGlobals *) { return 1; }
int deleteConfigFile(ravlynGlobals *) { return 1; }
