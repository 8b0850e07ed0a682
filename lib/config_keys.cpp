#include "ravlyn.h"

void config_read(ravlynGlobals *) {}
void config_write(ravlynGlobals *) {}
void addBasicEncoderSettings(ravlynGlobals *) {}
void addUISettings(ravlynGlobals *) {}
