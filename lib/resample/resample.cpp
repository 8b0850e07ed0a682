// Rational-ratio polyphase resampler: both rates are reduced by their highest
// common factor to out' and in'; a Kaiser-windowed sinc sampled at out' times
// the input rate is stored as out' phase rows of `taps` coefficients, and each
// output sample is one row's dot product with the newest `taps` inputs.
#include "resample.h"
#include "resample_internal.h"

#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static const uint32_t kDefaultTaps = 45;
static const double kDefaultCutoff = 0.8;
static const double kDefaultBeta = 16.0;
static const double kDefaultGain = 1.0;
static const double kPi = 3.14159265358979323846;

struct res_options {
    double gain;
    double cutoff;
    int taps;
    double beta;
};

// Highest common factor by halving: strip the shared powers of two, then keep
// halving the even value or halving the difference of two odd ones.
static uint32_t hcf(uint32_t a, uint32_t b) {
    uint32_t twos = 0;
    while (((a | b) & 1) == 0) {
        a >>= 1;
        b >>= 1;
        twos++;
    }
    while (b > 0) {
        if ((a & 1) == 0)
            a >>= 1;
        else if ((b & 1) == 0)
            b >>= 1;
        else if (a > b)
            a = (a - b) >> 1;
        else
            b = (b - a) >> 1;
    }
    return a << twos;
}

// Modified Bessel function of order 0, by its power series.
static double I_zero(double v) {
    double n = 0.0, u = 1.0, s = 1.0;
    do {
        n += 2.0;
        double t = v / n;
        u *= t * t;
        s += u;
    } while (u > 1e-21 * s);
    return s;
}

static size_t tableIndex(uint64_t k, uint32_t out, uint32_t taps) {
    return (size_t)((k % out) * taps + k / out);
}

// The sinc low-pass sampled at out' times the input rate, dealt out over the
// phase rows in turn: row p holds coefficients p, p + out', p + 2 out', ...
static void filt_sinc(float *table, uint32_t out, uint32_t taps, double cutoff, double gain) {
    uint64_t N = (uint64_t)out * taps;
    int64_t M = (int64_t)(N / 2);
    double fc = cutoff / out;
    for (uint64_t k = 0; k < N; k++) {
        double x = (double)((int64_t)k - M);
        double v = (x == 0.0) ? gain * cutoff : gain * out * sin(kPi * fc * x) / (kPi * x);
        if (k == 0 && N % 2 == 0) v = 0.0;  // even length: the lone extra tap stays silent
        table[tableIndex(k, out, taps)] = (float)v;
    }
}

static void win_kaiser(float *table, uint32_t out, uint32_t taps, double beta) {
    uint64_t N = (uint64_t)out * taps;
    int64_t M = (int64_t)(N / 2);
    double W = (double)((N + 1) / 2);
    float s = (float)(1.0 / I_zero(beta));
    for (uint64_t k = (N % 2 == 0) ? 1 : 0; k < N; k++) {
        double x = (double)((int64_t)k - M);
        size_t i = tableIndex(k, out, taps);
        table[i] = (float)(table[i] * I_zero(beta * sqrt(1.0 - x * x / (W * W))) * (double)s);
    }
}

// Reads the option list; 0 when every option is known and in range.
static int readOptions(res_options *o, res_parameter op, va_list ap) {
    while (op != RES_END) {
        switch (op) {
        case RES_GAIN: o->gain = va_arg(ap, double); break;
        case RES_CUTOFF: o->cutoff = va_arg(ap, double); break;
        case RES_TAPS: o->taps = va_arg(ap, int); break;
        case RES_BETA: o->beta = va_arg(ap, double); break;
        default: return -1;
        }
        op = (res_parameter)va_arg(ap, int);
    }
    if (!(o->cutoff > 0.01 && o->cutoff <= 1.0)) return -1;
    if (o->taps < 3 || o->taps > 999) return -1;
    if (!(o->beta > 2.0)) return -1;
    return 0;
}

int res_init(res_state *state, int channels, int outfreq, int infreq, res_parameter op1, ...) {
    if (!state) return -1;
    memset(state, 0, sizeof *state);  // a failed init leaves a state every push refuses
    if (channels <= 0 || outfreq <= 0 || infreq <= 0) return -1;

    res_options o = {kDefaultGain, kDefaultCutoff, (int)kDefaultTaps, kDefaultBeta};
    va_list ap;
    va_start(ap, op1);
    int bad = readOptions(&o, op1, ap);
    va_end(ap);
    if (bad) return -1;

    uint32_t h = hcf((uint32_t)outfreq, (uint32_t)infreq);
    uint32_t out = (uint32_t)outfreq / h, in = (uint32_t)infreq / h;
    double cutoff = o.cutoff;
    uint64_t taps = (uint64_t)o.taps;
    if (out < in) {  // downsampling: lower the corner and keep the filter's length in input time
        cutoff = cutoff * out / in;
        taps = taps * in / out;
    }
    if (taps < (in + (uint64_t)out - 1) / out) return -1;
    // Sizes that no 32-bit count or index could describe are refused outright.
    if (taps > INT32_MAX || (uint64_t)out * taps > INT32_MAX || (uint64_t)channels * taps > INT32_MAX)
        return -1;

    float *table = (float *)calloc((size_t)out * taps, sizeof(float));
    if (!table) return -1;
    SAMPLE *pool = (SAMPLE *)calloc((size_t)channels * taps, sizeof(SAMPLE));
    if (!pool) {
        free(table);
        return -1;
    }

    state->table = table;
    state->pool = pool;
    state->outfreq = out;
    state->infreq = in;
    state->channels = (uint32_t)channels;
    state->offset = 0;
    state->poolfill = (int32_t)(taps / 2 + 1);
    state->taps = (uint32_t)taps;

    filt_sinc(table, out, (uint32_t)taps, cutoff, o.gain);
    win_kaiser(table, out, (uint32_t)taps, o.beta);
    return 0;
}

// Input frames the history still lacks before the first output.
static uint32_t historyGap(const res_state *state) {
    return (state->poolfill >= 0 && (uint32_t)state->poolfill < state->taps) ? state->taps - (uint32_t)state->poolfill : 0;
}

int res_push_check(const res_state *state, size_t srclen) {
    uint32_t gap = historyGap(state);
    if ((uint32_t)srclen <= gap) return 0;  // all of it goes into the history
    uint32_t L = (uint32_t)srclen - gap;
    return (int)((state->infreq - 1 - (uint32_t)state->offset + L * state->outfreq) / state->infreq);
}

int res_push_max_input(const res_state *state, size_t maxoutput) {
    return (int)(((uint32_t)maxoutput * state->infreq) / state->outfreq);
}

// A push whose output count would not fit the 32-bit count is refused, so
// that res_push_check always tells the room the push needs.
static int pushTooLong(const res_state *state, size_t srclen) {
    uint64_t gap = historyGap(state);
    if (srclen <= gap) return 0;
    uint64_t L = srclen - gap;
    uint64_t top = state->infreq - 1 + L * state->outfreq;
    return top > UINT32_MAX || top / state->infreq > INT32_MAX;
}

// One channel: fill the history, write one output per phase step while input
// remains, then keep the newest history. Returns the outputs written.
static int push(const res_state *state, SAMPLE *pool, int32_t *fill, int32_t *offset, SAMPLE *dest,
                size_t dstep, const SAMPLE *source, size_t sstep, size_t L) {
    const uint32_t taps = state->taps, in = state->infreq, out = state->outfreq;
    uint32_t f = (uint32_t)*fill;
    while (f < taps && L > 0) {
        pool[f++] = *source;
        source += sstep;
        L--;
    }
    *fill = (int32_t)f;
    if (f < taps) return 0;

    uint32_t off = (uint32_t)*offset;
    size_t cur = 0;  // source frames from base
    int written = 0;
    while (cur < L) {
        const float *row = state->table + (size_t)off * taps;
        double acc = 0.0;
        for (uint32_t j = 0; j < taps; j++) {
            float x = (j <= cur) ? source[(cur - j) * sstep] : pool[taps - (j - cur)];
            acc += (double)row[j] * (double)x;
        }
        *dest = (float)acc;
        dest += dstep;
        written++;
        off += in;
        while (off >= out) {
            off -= out;
            cur++;
        }
    }
    *offset = (int32_t)off;

    size_t a = cur;
    if (a < taps) {
        memmove(pool, pool + a, (taps - a) * sizeof(SAMPLE));
        SAMPLE *p = pool + (taps - a);
        for (size_t i = 0; i < L; i++) p[i] = source[i * sstep];
    } else {
        for (size_t i = a - taps, n = 0; i < L; i++, n++) pool[n] = source[i * sstep];
    }
    *fill = (int32_t)(taps - (a - L));
    return written;
}

static int stateReady(const res_state *state) {
    return state && state->poolfill >= 0 && state->table && state->pool;
}

int res_push_interleaved(res_state *state, SAMPLE *dest, const SAMPLE *source, size_t srclen) {
    if (!state || !dest || !source || state->poolfill < 0) return -1;
    if (state->channels == 0) {
        state->poolfill = state->offset = -1;
        return -1;
    }
    if (!stateReady(state) || pushTooLong(state, srclen)) return -1;
    int32_t fill = state->poolfill, offset = state->offset;
    int n = 0;
    for (uint32_t c = 0; c < state->channels; c++) {
        fill = state->poolfill;
        offset = state->offset;
        n = push(state, state->pool + (size_t)c * state->taps, &fill, &offset, dest + c, state->channels,
                 source + c, state->channels, srclen);
    }
    state->poolfill = fill;
    state->offset = offset;
    return n;
}

int res_push(res_state *state, SAMPLE **dstlist, const SAMPLE **srclist, size_t srclen) {
    if (!state || !dstlist || !srclist || state->poolfill < 0) return -1;
    if (state->channels == 0) {
        state->poolfill = state->offset = -1;
        return -1;
    }
    if (!stateReady(state) || pushTooLong(state, srclen)) return -1;
    for (uint32_t c = 0; c < state->channels; c++)
        if (!dstlist[c] || !srclist[c]) return -1;
    int32_t fill = state->poolfill, offset = state->offset;
    int n = 0;
    for (uint32_t c = 0; c < state->channels; c++) {
        fill = state->poolfill;
        offset = state->offset;
        n = push(state, state->pool + (size_t)c * state->taps, &fill, &offset, dstlist[c], 1, srclist[c], 1, srclen);
    }
    state->poolfill = fill;
    state->offset = offset;
    return n;
}

// Pushes taps / 2 - 1 zeros through every channel to give back the output the
// initial history held back; the state then takes no more input.
static int drain(res_state *state, SAMPLE **dstlist, SAMPLE *dest) {
    SAMPLE *zeros = (SAMPLE *)calloc(state->taps ? state->taps : 1, sizeof(SAMPLE));
    if (!zeros) return -1;
    size_t len = state->taps / 2 - 1;
    int n = -1;
    for (uint32_t c = 0; c < state->channels; c++) {
        int32_t fill = state->poolfill, offset = state->offset;
        SAMPLE *d = dstlist ? dstlist[c] : dest + c;
        size_t step = dstlist ? 1 : state->channels;
        n = push(state, state->pool + (size_t)c * state->taps, &fill, &offset, d, step, zeros, 1, len);
    }
    free(zeros);
    state->poolfill = -1;
    return n;
}

int res_drain_interleaved(res_state *state, SAMPLE *dest) {
    if (!state || !dest || state->poolfill < 0) return -1;
    if (state->channels > 0 && !stateReady(state)) return -1;
    return drain(state, NULL, dest);
}

int res_drain(res_state *state, SAMPLE **dstlist) {
    if (!state || !dstlist || state->poolfill < 0) return -1;
    if (state->channels > 0 && !stateReady(state)) return -1;
    for (uint32_t c = 0; c < state->channels; c++)
        if (!dstlist[c]) return -1;
    return drain(state, dstlist, NULL);
}

void res_clear(res_state *state) {
    if (!state) return;
    free(state->table);
    free(state->pool);
    memset(state, 0, sizeof *state);
}

void make_mono(float *stereo, float *mono, int num) {
    for (int i = 0; i < num; i++) mono[i] = (stereo[2 * i + 1] + stereo[2 * i]) * 0.5f;
}

void make_stereo(float *mono, float *stereo, int num) {
    for (int i = 0; i < num; i++) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
}

void res_force_plain(int) {}
int res_vector_active(void) { return 0; }
