// The record's resampler: created for the capture rate when the stream rate
// differs, released at every new stream, and run over interleaved stereo.
// Apart from the audio path, so that starting an encoder, which releases it,
// does not call into the path that feeds the encoders.
#include "ravlyn.h"

int initializeResampler(ravlynGlobals *g, long inSampleRate, long) {
    if (g->resamplerInitialized) return 1;
    if (res_init(&g->resampler, 2, ravlynStreamRate(g), (int)inSampleRate, RES_END) != 0) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Error initializing resampler");
        return 0;
    }
    g->resamplerInitialized = 1;
    return 1;
}

int resetResampler(ravlynGlobals *g) {
    if (g->resamplerInitialized) res_clear(&g->resampler);
    g->resamplerInitialized = 0;
    return 1;
}

int ocConvertAudio(ravlynGlobals *g, float *in, float *out, int inFrames, int maxOutFrames) {
    if (!g->resamplerInitialized || maxOutFrames <= 0) return 0;
    int frames = res_push_max_input(&g->resampler, (size_t)maxOutFrames);
    if (inFrames > 0 && frames > inFrames) frames = inFrames;  // never read past the caller's block
    int produced = res_push_interleaved(&g->resampler, out, in, (size_t)frames);
    return produced > 0 ? produced : 0;
}
