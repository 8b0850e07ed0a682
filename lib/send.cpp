#include "ravlyn.h"

int sendToServer(ravlynGlobals *, int, const char *, int, int) { return -1; }
