#include "ravlyn.h"

int setCurrentSongTitleURL(ravlynGlobals *, const char *) { return 0; }
int setCurrentSongTitle(ravlynGlobals *, const char *) { return 0; }
int updateSongTitle(ravlynGlobals *, int) { return 0; }
void getCurrentSongTitle(ravlynGlobals *, char *song, char *artist, char *full) { song[0] = artist[0] = full[0] = 0; }
void setLockedMetadata(ravlynGlobals *, const char *) {}
