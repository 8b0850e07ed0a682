#include "ravlyn.h"

int initializeencoder(ravlynGlobals *) { return 1; }
void addVorbisComment(ravlynGlobals *, const char *) {}
void freeVorbisComments(ravlynGlobals *) {}
void finishOggStream(ravlynGlobals *) {}
