#include "ravlyn.h"

int openArchiveFile(ravlynGlobals *) { return 0; }
void closeArchiveFile(ravlynGlobals *) {}
void setSaveDirectory(ravlynGlobals *g, const char *directory) { textCopy(g->saveDirectory, directory); }
void writeWavArchive(ravlynGlobals *, const void *, size_t, int) {}
