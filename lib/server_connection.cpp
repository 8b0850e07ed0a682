// Opening a connection to the configured server: the TCP connect of the
// socket unit and, when ServerTLS is 1, the TLS session on it. The source
// connection and the title requests both open theirs here, so they are
// encrypted and checked alike.
#include <string.h>

#include "SocketTLS.h"
#include "base/clock.h"
#include "ravlyn.h"
#include "socket/descriptor.h"
#include "socket/lookup.h"

#define TLS_ERROR_SIZE 1024

// The detail of a refused connection: to the log and to the console.
static void reportTLSProblem(ravlynGlobals *g, const char *text) {
    LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "%s", text);
    reportStatus(g, g->generalStatusCallback, text);
}

static void warnUnverified(ravlynGlobals *g) {
    char text[TLS_ERROR_SIZE];
    textFormat(text, sizeof text,
               "TLS: ServerTLSVerify=0: the certificate of %s is not checked; set ServerTLSVerify=1 to check it",
               g->serverHost);
    reportTLSProblem(g, text);
}

static const char kTLSPrefix[] = "TLS: ";

static int startTLS(ravlynGlobals *g, CMySocket *socket, int fd, uint16_t port, long long deadline, char *why,
                    size_t whyCap) {
    // Once per source connect; the title requests of that connection follow suit.
    if (!g->serverTLSVerify && socket == &g->serverSocket) warnUnverified(g);
    SocketTLSOptions options = {g->serverHost, port, g->serverTLSCAFile, g->serverTLSVerify};
    long long left = deadline - monotonicMilliseconds();
    char error[TLS_ERROR_SIZE];
    if (socketStartTLS(fd, &options, left > 0 ? (int)left : 0, error, sizeof error)) return 1;
    reportTLSProblem(g, error);
    if (why) {
        size_t skip = strncmp(error, kTLSPrefix, sizeof kTLSPrefix - 1) == 0 ? sizeof kTLSPrefix - 1 : 0;
        textCopy(why, whyCap, error + skip);
        if (!why[0]) textCopy(why, whyCap, "no reason given");
    }
    return 0;
}

int ravlynOpenServerConnection(ravlynGlobals *g, CMySocket *socket, uint16_t port, long long deadline, int *keep,
                               char *tlsFailure, size_t tlsFailureCap) {
    if (tlsFailure && tlsFailureCap > 0) tlsFailure[0] = '\0';
    ravlynKeepDescriptor(keep, ravlynAdoptDescriptor(socket->DoSocketConnectUntil(g->serverHost, port, deadline,
                                                                                  &g->stopRequested)));
    // Looked at once the descriptor is kept: a stop that came before found
    // nothing to shut down; one from now on ends the TLS handshake too.
    if (ravlynDescriptorOpen(*keep) && !g->stopRequested &&
        (!g->serverTLS || startTLS(g, socket, *keep, port, deadline, tlsFailure, tlsFailureCap)))
        return *keep;
    ravlynCloseDescriptor(keep);
    return -1;
}
