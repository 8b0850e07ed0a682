// Dot-product kernels: a plain form for every processor and an AVX2 form,
// each for one channel or a pair, with the common vector counts fixed at
// compile time. Both forms keep the summation order of resample_kernel.h.
#include "resample_kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RES_X86 1
// Compiles single functions for AVX2 and FMA while the rest of the file keeps the build's
// baseline. Such a function may run only after res_cpu_has_vector has said yes, or the processor
// meets an illegal instruction.
#define RES_AVX2 __attribute__((target("avx2,fma")))
#endif

static size_t roundUp4(size_t n) { return (n + 3) / 4 * 4; }

// The span is 5 * in / out rounded up, which is the shift reached from the highest starting phase,
// out - 1. For 45 taps at 147/160 the span is (735 + 159) / 160 = 5, so front = 8, singleVectors =
// 12, groupVectors = (45 + 5 + 3) / 4 = 13 and stride = 8 + 52 = 60. The 64-bit products keep
// large ratios from overflowing.
struct res_geometry res_plan(uint32_t taps, uint32_t in, uint32_t out) {
    struct res_geometry g;
    g.span = (uint32_t)(((uint64_t)(RES_GROUP - 1) * in + out - 1) / out);
    g.front = (uint32_t)roundUp4(g.span);
    g.singleVectors = (uint32_t)(((uint64_t)taps + 3) / 4);
    g.groupVectors = (uint32_t)(((uint64_t)taps + g.span + 3) / 4);
    g.stride = (size_t)g.front + 4 * (size_t)g.groupVectors;
    return g;
}

// Moves the phase on by one output: at most one extra input frame, since the
// phase stays below out' and advances by less than out'.
static inline void advance(const res_run *run, uint32_t *off, size_t *pos) {
    // With in' = 147 and out' = 160, step is 0 and rem is 147: phase 0 moves to 147 in the same
    // input frame, then 294 wraps to 134 and the window moves on one frame.
    uint32_t o = *off + run->rem;
    uint32_t wrap = o >= run->out;
    *off = o - (wrap ? run->out : 0);
    *pos += run->step + wrap;
}

// Phases and window ends of the outputs of the group starting at (off, pos).
static inline void groupPhases(const res_run *run, uint32_t off, size_t pos, uint32_t o[RES_GROUP],
                               size_t q[RES_GROUP]) {
    o[0] = off;
    q[0] = pos;
    // At 147/160 from phase 0 this gives phases 0, 147, 134, 121, 108, 95 and window ends 0, 0, 1,
    // 2, 3, 4 frames after pos.
    for (int k = 1; k < RES_GROUP; k++) {
        o[k] = o[k - 1];
        q[k] = q[k - 1];
        advance(run, &o[k], &q[k]);
    }
}

// Row of output k, shifted back by how much later its window starts.
static inline const res_coef *groupRow(const res_run *run, const uint32_t o[RES_GROUP], const size_t q[RES_GROUP],
                                    int k) {
    // Going back by the shift lines tap 0 up with the output's own window start, though the
    // samples are read from the group's start. The shift is at most span, hence at most front, so
    // the pointer stays within the zeros before the row.
    return run->rows + (size_t)o[k] * run->geo.stride + run->geo.front - (q[k] - q[0]);
}

static inline const res_coef *singleRow(const res_run *run, uint32_t off) {
    return run->rows + (size_t)off * run->geo.stride + run->geo.front;
}

// ---- plain -----------------------------------------------------------------

static inline double plainDot(const res_coef *c, const double *x, size_t vectors) {
    // The four sums stand for the four lanes of a vector register. Merging them into one running
    // sum would change the rounding and so the bits of the output.
    double l[4] = {0.0, 0.0, 0.0, 0.0};
    for (size_t v = 0; v < vectors; v++)
        for (int k = 0; k < 4; k++) l[k] += (double)c[4 * v + k] * x[4 * v + k];
    return (l[0] + l[1]) + (l[2] + l[3]);
}

template <bool PAIR>
static size_t plainKernel(const res_run *run, const double *w0, const double *w1, uint32_t *offset, size_t *pos,
                          size_t limit, float *d0, float *d1, size_t dstep) {
    const size_t taps = run->taps, vg = run->geo.groupVectors, vs = run->geo.singleVectors;
    uint32_t off = *offset;
    size_t p = *pos, n = 0;
    for (;;) {
        uint32_t o[RES_GROUP];
        size_t q[RES_GROUP];
        groupPhases(run, off, p, o, q);
        // A group is made only when its sixth window is complete too. Otherwise off and p are left
        // untouched for the single-output loop. Which outputs are grouped affects their lane
        // order, so both kernels must break at the same point.
        if (q[RES_GROUP - 1] >= limit) break;
        // Needs pos to be at least taps - 1, as the unsigned subtraction would wrap below that.
        // With 45 taps and pos 44 the window starts at sample 0.
        const size_t first = q[0] + 1 - taps;
        for (int k = 0; k < RES_GROUP; k++) {
            const res_coef *c = groupRow(run, o, q, k);
            d0[(n + k) * dstep] = (float)plainDot(c, w0 + first, vg);
            if (PAIR) d1[(n + k) * dstep] = (float)plainDot(c, w1 + first, vg);
        }
        n += RES_GROUP;
        // The last output's phase and position, advanced once more, are those of the next group's
        // first output.
        off = o[RES_GROUP - 1];
        p = q[RES_GROUP - 1];
        advance(run, &off, &p);
    }
    // At most five outputs are left here, because the sixth one's window already ended at or past
    // limit.
    while (p < limit) {
        const res_coef *c = singleRow(run, off);
        const size_t first = p + 1 - taps;
        d0[n * dstep] = (float)plainDot(c, w0 + first, vs);
        if (PAIR) d1[n * dstep] = (float)plainDot(c, w1 + first, vs);
        n++;
        advance(run, &off, &p);
    }
    *offset = off;
    *pos = p;
    // The position handed back is at or past limit: it belongs to the first output that still
    // lacks input.
    return n;
}

// ---- AVX2 ------------------------------------------------------------------

#ifdef RES_X86

RES_AVX2 static inline __m256d rowVector(const float *c) { return _mm256_cvtps_pd(_mm_loadu_ps(c)); }

// (l0 + l1) + (l2 + l3) of two accumulators at once: [sum a, sum b].
RES_AVX2 static inline __m128d lanePairs(__m256d a, __m256d b) {
    // The horizontal add gives [a0+a1, b0+b1, a2+a3, b2+b3]; adding the upper half to the lower
    // completes both sums in the order plainDot uses.
    __m256d h = _mm256_hadd_pd(a, b);
    return _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
}

// (l0 + l1) + (l2 + l3) of four accumulators at once.
RES_AVX2 static inline __m256d laneQuads(__m256d a, __m256d b, __m256d c, __m256d d) {
    __m256d h0 = _mm256_hadd_pd(a, b), h1 = _mm256_hadd_pd(c, d);
    // 0x20 joins the low halves of h0 and h1, 0x31 the high halves, so the result is [sum a, sum
    // b, sum c, sum d].
    return _mm256_add_pd(_mm256_permute2f128_pd(h0, h1, 0x20), _mm256_permute2f128_pd(h0, h1, 0x31));
}

// Writes four floats that belong to frames n, n + 1 (pair: channel 0, 1 of
// frame n, then of frame n + 1; lone channel: frames n .. n + 3).
template <bool PAIR>
RES_AVX2 static inline void storeFour(__m128 f, float *d0, float *d1, size_t dstep, size_t n, bool packed) {
    // In the packed pair case d1 is d0 + 1, so one store through d0 fills both channels.
    if (packed) {
        _mm_storeu_ps(d0 + n * dstep, f);
        return;
    }
    alignas(16) float t[4];
    _mm_store_ps(t, f);
    if (PAIR) {
        d0[n * dstep] = t[0];
        d1[n * dstep] = t[1];
        d0[(n + 1) * dstep] = t[2];
        d1[(n + 1) * dstep] = t[3];
    } else {
        for (int k = 0; k < 4; k++) d0[(n + k) * dstep] = t[k];
    }
}

// V is the group's vector count fixed at compile time, or 0 to take it from the geometry. A
// nonzero V must equal groupVectors, which pickAvx sees to.
template <uint32_t V, bool PAIR>
RES_AVX2 static size_t avxKernel(const res_run *run, const double *w0, const double *w1, uint32_t *offset,
                                 size_t *pos, size_t limit, float *d0, float *d1, size_t dstep) {
    const size_t taps = run->taps, vg = V ? V : run->geo.groupVectors, vs = run->geo.singleVectors;
    // interleaved stereo, or one channel with nothing between its frames
    const bool packed = PAIR ? (d1 == d0 + 1 && dstep == 2) : dstep == 1;
    uint32_t off = *offset;
    size_t p = *pos, n = 0;
    for (;;) {
        uint32_t o[RES_GROUP];
        size_t q[RES_GROUP];
        groupPhases(run, off, p, o, q);
        if (q[RES_GROUP - 1] >= limit) break;
        const res_coef *c0 = groupRow(run, o, q, 0), *c1 = groupRow(run, o, q, 1), *c2 = groupRow(run, o, q, 2);
        const res_coef *c3 = groupRow(run, o, q, 3), *c4 = groupRow(run, o, q, 4), *c5 = groupRow(run, o, q, 5);
        const size_t first = q[0] + 1 - taps;
        // For a lone channel w1 is null, so y repeats x and no offset is added to a null pointer.
        const double *x = w0 + first, *y = PAIR ? w1 + first : w0 + first;
        __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
        __m256d b0 = a0, b1 = a0, b2 = a0, b3 = a0, b4 = a0, b5 = a0;
        // Each input vector is loaded once and multiplied into six rows; the a sums belong to
        // channel 0, the b sums to channel 1.
        for (size_t v = 0; v < vg; v++) {
            const __m256d X = _mm256_loadu_pd(x + 4 * v);
            const __m256d Y = PAIR ? _mm256_loadu_pd(y + 4 * v) : X;
            __m256d C = rowVector(c0 + 4 * v);
            a0 = _mm256_fmadd_pd(C, X, a0);
            if (PAIR) b0 = _mm256_fmadd_pd(C, Y, b0);
            C = rowVector(c1 + 4 * v);
            a1 = _mm256_fmadd_pd(C, X, a1);
            if (PAIR) b1 = _mm256_fmadd_pd(C, Y, b1);
            C = rowVector(c2 + 4 * v);
            a2 = _mm256_fmadd_pd(C, X, a2);
            if (PAIR) b2 = _mm256_fmadd_pd(C, Y, b2);
            C = rowVector(c3 + 4 * v);
            a3 = _mm256_fmadd_pd(C, X, a3);
            if (PAIR) b3 = _mm256_fmadd_pd(C, Y, b3);
            C = rowVector(c4 + 4 * v);
            a4 = _mm256_fmadd_pd(C, X, a4);
            if (PAIR) b4 = _mm256_fmadd_pd(C, Y, b4);
            C = rowVector(c5 + 4 * v);
            a5 = _mm256_fmadd_pd(C, X, a5);
            if (PAIR) b5 = _mm256_fmadd_pd(C, Y, b5);
        }
        if (PAIR) {
            // Sums are passed as a, b, a, b so that the four floats come out frame by frame.
            storeFour<true>(_mm256_cvtpd_ps(laneQuads(a0, b0, a1, b1)), d0, d1, dstep, n, packed);
            storeFour<true>(_mm256_cvtpd_ps(laneQuads(a2, b2, a3, b3)), d0, d1, dstep, n + 2, packed);
            storeFour<true>(_mm256_cvtpd_ps(laneQuads(a4, b4, a5, b5)), d0, d1, dstep, n + 4, packed);
        } else {
            storeFour<false>(_mm256_cvtpd_ps(laneQuads(a0, a1, a2, a3)), d0, d1, dstep, n, packed);
            // Six lone-channel outputs are one vector of four plus these two, which go out one by
            // one so nothing past frame n + 5 is written.
            alignas(16) float t[4];
            _mm_store_ps(t, _mm_cvtpd_ps(lanePairs(a4, a5)));
            d0[(n + 4) * dstep] = t[0];
            d0[(n + 5) * dstep] = t[1];
        }
        n += RES_GROUP;
        off = o[RES_GROUP - 1];
        p = q[RES_GROUP - 1];
        advance(run, &off, &p);
    }
    while (p < limit) {
        const res_coef *c = singleRow(run, off);
        const size_t first = p + 1 - taps;
        const double *x = w0 + first, *y = PAIR ? w1 + first : w0 + first;
        __m256d a = _mm256_setzero_pd(), b = a;
        for (size_t v = 0; v < vs; v++) {
            const __m256d C = rowVector(c + 4 * v);
            a = _mm256_fmadd_pd(C, _mm256_loadu_pd(x + 4 * v), a);
            if (PAIR) b = _mm256_fmadd_pd(C, _mm256_loadu_pd(y + 4 * v), b);
        }
        __m128 f = _mm_cvtpd_ps(lanePairs(a, b));
        _mm_store_ss(d0 + n * dstep, f);
        // The shuffle brings the second sum, channel 1, into the lowest element, the one that is
        // stored.
        if (PAIR) _mm_store_ss(d1 + n * dstep, _mm_shuffle_ps(f, f, 1));
        n++;
        advance(run, &off, &p);
    }
    *offset = off;
    *pos = p;
    return n;
}

#endif  // RES_X86

// Six outputs of two channels keep twelve accumulators in flight, enough to
// hide the latency of the multiply-adds, and still fit the sixteen registers.
static_assert(RES_GROUP == 6, "the vector kernels make six outputs per group");

// ---- choice ----------------------------------------------------------------

int res_cpu_has_vector(void) {
#ifdef RES_X86
    // The processor is asked on the first call and the answer is kept for later ones.
    static const int has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return 0;
#endif
}

#ifdef RES_X86
// 13 vectors: 45 taps for 44100 -> 48000; 14: 48 taps for 48000 -> 44100.
template <bool PAIR>
static res_kernel pickAvx(uint32_t groupVectors) {
    // Other counts still work through the run-time loop bound, with the same results.
    switch (groupVectors) {
    case 13: return avxKernel<13, PAIR>;
    case 14: return avxKernel<14, PAIR>;
    default: return avxKernel<0, PAIR>;
    }
}
#endif

res_kernel res_pick_kernel(const struct res_geometry *geo, int pair, int vector) {
#ifdef RES_X86
    // A request for vectors on a processor without them falls through to the plain kernel, so
    // callers need no check of their own.
    if (vector && res_cpu_has_vector()) return pair ? pickAvx<true>(geo->groupVectors) : pickAvx<false>(geo->groupVectors);
#else
    (void)vector;
    (void)geo;
#endif
    return pair ? plainKernel<true> : plainKernel<false>;
}
