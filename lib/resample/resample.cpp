// Rational-ratio polyphase resampler: both rates are reduced by their highest
// common factor to out' and in'; a Kaiser-windowed sinc sampled at out' times
// the input rate is stored as out' phase rows of `taps` coefficients, and each
// output sample is one row's dot product with the newest `taps` inputs.
#include "resample.h"
#include "resample_internal.h"
#include "resample_kernel.h"

#include <assert.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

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

// The pool block. `pool` points at one allocation: first the history the
// record describes (channels x taps floats, channel after channel), then,
// 64-byte aligned, the kernels' work area: the phase rows laid out for the
// kernels (see resample_kernel.h), and one linear buffer per channel holding
// `taps` samples of history followed by up to `chunk` input frames, as
// double, with room after them for the kernels' reads past the last window.
// res_clear frees it all with the pool, and a push never allocates.
static const size_t kChunkFrames = 1024;
static const size_t kAlign = 64;

struct res_layout {
    res_geometry geo;
    res_coef *rows;
    double *work;       // channel c's buffer at work + c * workStride
    size_t workStride;  // doubles
    size_t chunk;       // input frames per kernel run
};

static uint64_t roundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

static size_t chunkFrames(uint32_t taps) { return taps > kChunkFrames ? taps : kChunkFrames; }

static uint64_t rowBytes(const res_geometry *geo, uint32_t out) {
    return roundUp((uint64_t)out * geo->stride * sizeof(res_coef), kAlign);
}

static uint64_t workStrideFor(const res_geometry *geo, uint32_t taps) {
    return roundUp((uint64_t)taps + chunkFrames(taps) + geo->span + 4, kAlign / sizeof(double));
}

// Bytes of the pool block; 0 when they would not fit a size_t.
static size_t poolBlockBytes(uint32_t channels, uint32_t out, uint32_t in, uint32_t taps) {
    res_geometry geo = res_plan(taps, in, out);
    uint64_t bytes = (uint64_t)channels * taps * sizeof(SAMPLE) + kAlign + rowBytes(&geo, out) +
                     (uint64_t)channels * workStrideFor(&geo, taps) * sizeof(double);
    return bytes > SIZE_MAX ? 0 : (size_t)bytes;
}

static res_layout layoutOf(const res_state *state) {
    res_layout l;
    l.geo = res_plan(state->taps, state->infreq, state->outfreq);
    uintptr_t end = (uintptr_t)(state->pool + (size_t)state->channels * state->taps);
    l.rows = (res_coef *)((end + kAlign - 1) & ~(uintptr_t)(kAlign - 1));
    l.work = (double *)((uintptr_t)l.rows + rowBytes(&l.geo, state->outfreq));
    l.chunk = chunkFrames(state->taps);
    l.workStride = workStrideFor(&l.geo, state->taps);
    return l;
}

// The kernels walk each window from its oldest sample, so the rows are stored
// reversed, after `front` zeros.
static void fillKernelRows(const res_state *state) {
    res_layout l = layoutOf(state);
    for (uint32_t r = 0; r < state->outfreq; r++) {
        const float *row = state->table + (size_t)r * state->taps;
        res_coef *dst = l.rows + (size_t)r * l.geo.stride + l.geo.front;
        for (uint32_t t = 0; t < state->taps; t++) dst[t] = row[state->taps - 1 - t];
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
    size_t poolBytes = poolBlockBytes((uint32_t)channels, out, in, (uint32_t)taps);
    SAMPLE *pool = poolBytes ? (SAMPLE *)calloc(1, poolBytes) : NULL;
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
    fillKernelRows(state);
    return 0;
}

// Input frames the history still lacks before the first output.
static uint32_t historyGap(const res_state *state) {
    if (state->poolfill < 0 || (uint32_t)state->poolfill >= state->taps) return 0;
    return state->taps - (uint32_t)state->poolfill;
}

// A state that res_init never set up (or res_clear emptied) has no rates to
// divide by; it makes and takes nothing.
static int hasRates(const res_state *state) { return state && state->infreq > 0 && state->outfreq > 0; }

int res_push_check(const res_state *state, size_t srclen) {
    if (!hasRates(state)) return 0;
    uint32_t gap = historyGap(state);
    if ((uint32_t)srclen <= gap) return 0;  // all of it goes into the history
    uint32_t L = (uint32_t)srclen - gap;
    return (int)((state->infreq - 1 - (uint32_t)state->offset + L * state->outfreq) / state->infreq);
}

int res_push_max_input(const res_state *state, size_t maxoutput) {
    if (!hasRates(state)) return 0;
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

static std::atomic<int> forcePlain(0);

void res_force_plain(int on) { forcePlain.store(on ? 1 : 0); }

int res_vector_active(void) { return !forcePlain.load() && res_cpu_has_vector(); }

// Where channel c's frames are: from a list of buffers, or at base + c *
// channelStep; frame i lies i * step samples further on.
struct res_channels {
    SAMPLE *const *dstlist;
    SAMPLE *dest;
    size_t dchannelStep, dstep;
    const SAMPLE *const *srclist;
    const SAMPLE *source;
    size_t schannelStep, sstep;
};

static SAMPLE *dstOf(const res_channels *io, uint32_t c) {
    return io->dstlist ? io->dstlist[c] : io->dest + c * io->dchannelStep;
}

static const SAMPLE *srcOf(const res_channels *io, uint32_t c) {
    return io->srclist ? io->srclist[c] : io->source + c * io->schannelStep;
}

// Keeps the newest history of one channel once the phase stands `a` frames
// past base, L frames of input having followed it.
static void keepHistory(SAMPLE *pool, uint32_t taps, const SAMPLE *base, size_t sstep, size_t a, size_t L) {
    if (a < taps) {
        memmove(pool, pool + a, (taps - a) * sizeof(SAMPLE));
        SAMPLE *p = pool + (taps - a);
        for (size_t i = 0; i < L; i++) p[i] = base[i * sstep];
    } else {
        for (size_t i = a - taps, n = 0; i < L; i++, n++) pool[n] = base[i * sstep];
    }
}

// Copies n frames from source frame `from` on into the work buffers, after
// their history, as double, and clears what the kernels may read past them,
// so that no older sample (a NaN, say) meets a zero coefficient there.
// Interleaved stereo, the common case, goes in one pass.
static void widenChunk(const res_layout *l, const res_channels *io, uint32_t channels, uint32_t taps, size_t from,
                       size_t n) {
    if (channels == 2 && !io->srclist && io->schannelStep == 1 && io->sstep == 2) {
        double *w0 = l->work + taps, *w1 = l->work + l->workStride + taps;
        const SAMPLE *s = io->source + from * 2;
        for (size_t i = 0; i < n; i++) {
            w0[i] = s[2 * i];
            w1[i] = s[2 * i + 1];
        }
    } else {
        for (uint32_t c = 0; c < channels; c++) {
            double *w = l->work + (size_t)c * l->workStride + taps;
            const SAMPLE *s = srcOf(io, c) + from * io->sstep;
            if (io->sstep == 1)
                for (size_t i = 0; i < n; i++) w[i] = s[i];
            else
                for (size_t i = 0; i < n; i++) w[i] = s[i * io->sstep];
        }
    }
    for (uint32_t c = 0; c < channels; c++)
        memset(l->work + (size_t)c * l->workStride + taps + n, 0, (l->geo.span + 4) * sizeof(double));
}

// Pushes L frames through every channel: fill the history, then one output
// per phase step while input remains, then keep the newest history. All
// channels share the fill count and phase. Returns the frames written.
static int pushAll(res_state *state, const res_channels *io, size_t L) {
    const uint32_t taps = state->taps, channels = state->channels;
    uint32_t fill = (uint32_t)state->poolfill;
    size_t take = (fill < taps) ? (size_t)(taps - fill) : 0;
    if (take > L) take = L;
    for (uint32_t c = 0; c < channels; c++) {
        SAMPLE *pool = state->pool + (size_t)c * taps;
        for (size_t i = 0; i < take; i++) pool[fill + i] = srcOf(io, c)[i * io->sstep];
    }
    fill += (uint32_t)take;
    state->poolfill = (int32_t)fill;
    if (fill < taps) return 0;
    L -= take;

    const res_layout l = layoutOf(state);
    res_run run = {l.rows, l.geo, taps, state->outfreq, state->infreq / state->outfreq,
                   state->infreq % state->outfreq};
    const int vector = !forcePlain.load();
    const res_kernel pairKernel = res_pick_kernel(&l.geo, 1, vector);
    const res_kernel oneKernel = res_pick_kernel(&l.geo, 0, vector);

    for (uint32_t c = 0; c < channels; c++) {
        double *w = l.work + (size_t)c * l.workStride;
        const SAMPLE *pool = state->pool + (size_t)c * taps;
        for (uint32_t i = 0; i < taps; i++) w[i] = pool[i];
    }
    uint32_t offset = (uint32_t)state->offset;
    size_t pos = taps;  // window's newest sample, as an index into the work buffers
    size_t written = 0;
    for (size_t start = 0; start < L;) {
        size_t n = L - start < l.chunk ? L - start : l.chunk;
        widenChunk(&l, io, channels, taps, take + start, n);
        uint32_t endOffset = offset;
        size_t endPos = pos, made = 0;
        for (uint32_t c = 0; c < channels; c += 2) {
            endOffset = offset;
            endPos = pos;
            const double *w0 = l.work + (size_t)c * l.workStride;
            float *d0 = dstOf(io, c) + written * io->dstep;
            if (c + 1 < channels)
                made = pairKernel(&run, w0, w0 + l.workStride, &endOffset, &endPos, taps + n, d0,
                                  dstOf(io, c + 1) + written * io->dstep, io->dstep);
            else
                made = oneKernel(&run, w0, NULL, &endOffset, &endPos, taps + n, d0, NULL, io->dstep);
        }
        offset = endOffset;
        written += made;
        start += n;
        pos = endPos - n;  // the window's position once the buffers slide by n
        if (start < L)
            for (uint32_t c = 0; c < channels; c++) {
                double *w = l.work + (size_t)c * l.workStride;
                memmove(w, w + n, taps * sizeof(double));
            }
    }
    state->offset = (int32_t)offset;

    size_t a = pos - taps + L;  // frames from base to the phase's position
    for (uint32_t c = 0; c < channels; c++)
        keepHistory(state->pool + (size_t)c * taps, taps, srcOf(io, c) + take * io->sstep, io->sstep, a, L);
    state->poolfill = (int32_t)(taps - (a - L));
    assert(state->poolfill >= 1 && (uint32_t)state->poolfill <= taps);
    return (int)written;
}

static int stateReady(const res_state *state) {
    return state && state->poolfill >= 0 && state->table && state->pool;
}

static int pushChecked(res_state *state, const res_channels *io, size_t srclen) {
    if (state->channels == 0) {
        state->poolfill = state->offset = -1;
        return -1;
    }
    if (!stateReady(state) || pushTooLong(state, srclen)) return -1;
    const int expected = res_push_check(state, srclen);
    const int written = pushAll(state, io, srclen);
    assert(written == expected);
    (void)expected;
    return written;
}

int res_push_interleaved(res_state *state, SAMPLE *dest, const SAMPLE *source, size_t srclen) {
    if (!state || !dest || !source || state->poolfill < 0) return -1;
    res_channels io = {NULL, dest, 1, state->channels, NULL, source, 1, state->channels};
    return pushChecked(state, &io, srclen);
}

int res_push(res_state *state, SAMPLE **dstlist, const SAMPLE **srclist, size_t srclen) {
    if (!state || !dstlist || !srclist || state->poolfill < 0) return -1;
    for (uint32_t c = 0; c < state->channels; c++)
        if (!dstlist[c] || !srclist[c]) return -1;
    res_channels io = {dstlist, NULL, 0, 1, srclist, NULL, 0, 1};
    return pushChecked(state, &io, srclen);
}

// Pushes taps / 2 - 1 zeros through every channel to give back the output the
// initial history held back; the state then takes no more input, and the
// phase is left where it was.
static int drain(res_state *state, const res_channels *io) {
    if (state->channels == 0) {
        state->poolfill = -1;
        return -1;
    }
    if (!stateReady(state)) return -1;
    SAMPLE *zeros = (SAMPLE *)calloc(state->taps, sizeof(SAMPLE));
    if (!zeros) return -1;
    res_channels withZeros = *io;
    withZeros.srclist = NULL;
    withZeros.source = zeros;
    withZeros.schannelStep = 0;
    withZeros.sstep = 1;
    int32_t offset = state->offset;
    int n = pushAll(state, &withZeros, state->taps / 2 - 1);
    free(zeros);
    state->offset = offset;
    state->poolfill = -1;
    return n;
}

int res_drain_interleaved(res_state *state, SAMPLE *dest) {
    if (!state || !dest || state->poolfill < 0) return -1;
    res_channels io = {NULL, dest, 1, state->channels, NULL, NULL, 0, 0};
    return drain(state, &io);
}

int res_drain(res_state *state, SAMPLE **dstlist) {
    if (!state || !dstlist || state->poolfill < 0) return -1;
    for (uint32_t c = 0; c < state->channels; c++)
        if (!dstlist[c]) return -1;
    res_channels io = {dstlist, NULL, 0, 1, NULL, NULL, 0, 0};
    return drain(state, &io);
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
