// The end of an encode call, for a disconnect on another thread waiting to
// release the encoders' state. Apart from the audio path, which marks the
// calls, so that the connection, which waits, does not call into the path
// that calls it. One lock and signal for every record (the system has one).
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "audio_internal.h"

static std::mutex encodeLock;
static std::condition_variable encodeEnded;

void ravlynMarkEncoding(ravlynGlobals *g, int underWay) {
    std::lock_guard<std::mutex> hold(encodeLock);
    g->encodingInProgress = underWay;
    if (!underWay) encodeEnded.notify_all();
}

int ravlynWaitForEncodeEnd(ravlynGlobals *g, long milliseconds) {
    std::unique_lock<std::mutex> hold(encodeLock);
    return encodeEnded.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                [g] { return g->encodingInProgress.load() == 0; })
               ? 1
               : 0;
}
