// Rational-ratio polyphase resampler with a Kaiser-windowed sinc low-pass.
// Self-contained: knows nothing of the rest of ravlyn.
#ifndef RAVLYN_RESAMPLE_H
#define RAVLYN_RESAMPLE_H

#include <stddef.h>
#include <stdint.h>

typedef float SAMPLE;

typedef struct {
    uint32_t channels;
    uint32_t infreq;   // input rate / hcf(in, out)
    uint32_t outfreq;  // output rate / hcf(in, out)
    uint32_t taps;     // coefficients per phase row
    float *table;      // outfreq rows of taps coefficients
    SAMPLE *pool;      // channels x taps samples of history, oldest first
    int32_t poolfill;  // valid history samples; -1 once drained
    int32_t offset;    // phase: table row of the next output sample
} res_state;

// The option names are ints: the last named parameter of res_init must be a
// type that passes unchanged through "...", which an enum does not.
typedef int res_parameter;
enum {
    RES_END = 0,
    RES_GAIN = 1,    // double, default 1.0
    RES_CUTOFF = 2,  // double, fraction of the lower Nyquist, (0.01, 1.0], default 0.8
    RES_TAPS = 3,    // int, 3..999, default 45
    RES_BETA = 4     // double, Kaiser beta, > 2.0, default 16.0
};

// 0 on success, -1 on a bad parameter or allocation failure (nothing stays allocated).
// Options alternate with their values and end with RES_END.
int res_init(res_state *state, int channels, int outfreq, int infreq, res_parameter op1, ...);

// Output frames a push of srclen frames will write.
int res_push_check(const res_state *state, size_t srclen);
// Input frames whose push writes at most maxoutput frames.
int res_push_max_input(const res_state *state, size_t maxoutput);

// Push srclen frames; dest needs room for res_push_check(state, srclen) frames.
// Returns output frames written, -1 on failure (drained state, null buffers).
int res_push(res_state *state, SAMPLE **dstlist, const SAMPLE **srclist, size_t srclen);
int res_push_interleaved(res_state *state, SAMPLE *dest, const SAMPLE *source, size_t srclen);

// Flush the filter's tail; the state then takes no more input. -1 on failure.
int res_drain(res_state *state, SAMPLE **dstlist);
int res_drain_interleaved(res_state *state, SAMPLE *dest);

// Frees the buffers and zeroes every field.
void res_clear(res_state *state);

void make_mono(float *stereo, float *mono, int num);
void make_stereo(float *mono, float *stereo, int num);

#endif
