// The record's single write path to the server: one send per call, encoded
// data copied into the archive, byte counts to the front end.
#include "ravlyn.h"
#include "socket/descriptor.h"

static bool archivesStreamData(const ravlynGlobals *g) {
    return g->saveDirectoryFlag && g->saveFile && !g->saveAsWAV;
}

int sendToServer(ravlynGlobals *g, int socket, const char *data, int length, int kind) {
    if (kind != 1 && kind != 2) return 0;
    if (length < 0 || (length > 0 && !data)) return 0;

    // The connect opens the archive once the server took the source; stream
    // data sent without one (the open failed) tries again.
    if (kind == 2 && g->saveDirectoryFlag && !g->saveFile) openArchiveFile(g);

    // Interrupted before any byte left is not a lost connection.
    int sent = (int)ravlynSendOnce(socket, data, (size_t)length);
    // Stream data reaches the archive even when the server is gone.
    if (kind == 2 && length > 0 && archivesStreamData(g)) writeStreamArchive(g, data, (size_t)length);

    if (sent > 0 && g->writeBytesCallback) g->writeBytesCallback(g, (void *)(intptr_t)sent);
    return sent;
}
