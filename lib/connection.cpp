#include "ravlyn.h"

int connectToServer(ravlynGlobals *) { return 0; }
int disconnectFromServer(ravlynGlobals *) { return 1; }
int triggerDisconnect(ravlynGlobals *) { return 1; }
