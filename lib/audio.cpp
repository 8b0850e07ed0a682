#include "ravlyn.h"

int handle_output(ravlynGlobals *, float *, int, int, int) { return 1; }
int do_encoding(ravlynGlobals *, float *, int, int) { return 1; }
int ogg_encode_dataout(ravlynGlobals *) { return 0; }
void icecast2SendMetadata(ravlynGlobals *) {}
int initializeResampler(ravlynGlobals *, long, long) { return 0; }
int resetResampler(ravlynGlobals *) { return 1; }
int ocConvertAudio(ravlynGlobals *, float *, float *, int, int) { return 0; }
void FloatScale(float *, float *, int, int) {}
void addToFIFO(ravlynGlobals *, float *, int) {}
void ExtractFromFIFO(float *, float *, int) {}
