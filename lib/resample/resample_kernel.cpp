// Dot-product kernels: a plain form for every processor and an AVX2 form,
// each for one channel or a pair, with the common tap counts fixed at compile
// time. Both forms keep the summation order of resample_kernel.h.
#include "resample_kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RES_X86 1
#define RES_AVX2 __attribute__((target("avx2,fma")))
#endif

// Moves the phase on by one output: at most one extra input frame, since the
// phase stays below out' and advances by less than out'.
static inline void advance(const res_run *run, uint32_t *off, size_t *pos) {
    uint32_t o = *off + run->rem;
    uint32_t wrap = o >= run->out;
    *off = o - (wrap ? run->out : 0);
    *pos += run->step + wrap;
}

// ---- plain -----------------------------------------------------------------

static inline double plainDot(const double *c, const double *x, uint32_t taps) {
    const uint32_t vectors = taps / 4, tail = taps % 4;
    double a[4][4] = {{0.0}};
    for (uint32_t v = 0; v < vectors; v++)
        for (uint32_t l = 0; l < 4; l++) a[v & 3][l] += c[4 * v + l] * x[4 * v + l];
    for (uint32_t l = 0; l < tail; l++) a[vectors & 3][l] += c[4 * vectors + l] * x[4 * vectors + l];
    double s[4];
    for (uint32_t l = 0; l < 4; l++) s[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

template <uint32_t T, bool PAIR>
static size_t plainKernel(const res_run *run, const double *w0, const double *w1, uint32_t *offset, size_t *pos,
                          size_t limit, float *d0, float *d1, size_t dstep) {
    const uint32_t taps = T ? T : run->taps;
    uint32_t off = *offset;
    size_t p = *pos, n = 0;
    while (p < limit) {
        const double *c = run->coefs + (size_t)off * run->stride;
        const size_t first = p + 1 - taps;
        d0[n * dstep] = (float)plainDot(c, w0 + first, taps);
        if (PAIR) d1[n * dstep] = (float)plainDot(c, w1 + first, taps);
        n++;
        advance(run, &off, &p);
    }
    *offset = off;
    *pos = p;
    return n;
}

// ---- AVX2 ------------------------------------------------------------------

#ifdef RES_X86

RES_AVX2 static inline __m256i tailMask(uint32_t tail) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x((long long)tail), _mm256_setr_epi64x(0, 1, 2, 3));
}

// Accumulates one channel's window into a[0..3] in the shared order.
template <uint32_t T>
RES_AVX2 static inline void avxAccumulate(const double *c, const double *x, uint32_t taps, __m256i mask,
                                          __m256d a[4]) {
    const uint32_t vectors = (T ? T : taps) / 4, tail = (T ? T : taps) % 4;
    uint32_t v = 0;
    for (; v + 4 <= vectors; v += 4) {
        a[0] = _mm256_fmadd_pd(_mm256_load_pd(c + 4 * v), _mm256_loadu_pd(x + 4 * v), a[0]);
        a[1] = _mm256_fmadd_pd(_mm256_load_pd(c + 4 * v + 4), _mm256_loadu_pd(x + 4 * v + 4), a[1]);
        a[2] = _mm256_fmadd_pd(_mm256_load_pd(c + 4 * v + 8), _mm256_loadu_pd(x + 4 * v + 8), a[2]);
        a[3] = _mm256_fmadd_pd(_mm256_load_pd(c + 4 * v + 12), _mm256_loadu_pd(x + 4 * v + 12), a[3]);
    }
    for (uint32_t k = 0; v < vectors; v++, k++)
        a[k] = _mm256_fmadd_pd(_mm256_load_pd(c + 4 * v), _mm256_loadu_pd(x + 4 * v), a[k]);
    if (tail) {
        __m256d xt = _mm256_maskload_pd(x + 4 * vectors, mask);
        a[vectors & 3] = _mm256_fmadd_pd(_mm256_load_pd(c + 4 * vectors), xt, a[vectors & 3]);
    }
}

RES_AVX2 static inline __m256d avxLanes(const __m256d a[4]) {
    return _mm256_add_pd(_mm256_add_pd(a[0], a[1]), _mm256_add_pd(a[2], a[3]));
}

template <uint32_t T, bool PAIR>
RES_AVX2 static size_t avxKernel(const res_run *run, const double *w0, const double *w1, uint32_t *offset,
                                 size_t *pos, size_t limit, float *d0, float *d1, size_t dstep) {
    const uint32_t taps = T ? T : run->taps;
    const __m256i mask = tailMask(taps % 4);
    uint32_t off = *offset;
    size_t p = *pos, n = 0;
    while (p < limit) {
        const double *c = run->coefs + (size_t)off * run->stride;
        const size_t first = p + 1 - taps;
        __m256d a[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
        avxAccumulate<T>(c, w0 + first, taps, mask, a);
        __m256d s0 = avxLanes(a), s1 = s0;
        if (PAIR) {
            __m256d b[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
            avxAccumulate<T>(c, w1 + first, taps, mask, b);
            s1 = avxLanes(b);
        }
        // [s0 l0+l1, s1 l0+l1, s0 l2+l3, s1 l2+l3], then the halves added
        __m256d h = _mm256_hadd_pd(s0, s1);
        __m128d r = _mm_add_pd(_mm256_castpd256_pd128(h), _mm256_extractf128_pd(h, 1));
        __m128 f = _mm_cvtpd_ps(r);
        _mm_store_ss(d0 + n * dstep, f);
        if (PAIR) _mm_store_ss(d1 + n * dstep, _mm_shuffle_ps(f, f, 1));
        n++;
        advance(run, &off, &p);
    }
    *offset = off;
    *pos = p;
    return n;
}

#endif  // RES_X86

// ---- choice ----------------------------------------------------------------

int res_cpu_has_vector(void) {
#ifdef RES_X86
    static const int has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return 0;
#endif
}

template <bool PAIR>
static res_kernel pickPlain(uint32_t taps) {
    switch (taps) {
    case 45: return plainKernel<45, PAIR>;
    case 48: return plainKernel<48, PAIR>;
    default: return plainKernel<0, PAIR>;
    }
}

#ifdef RES_X86
template <bool PAIR>
static res_kernel pickAvx(uint32_t taps) {
    switch (taps) {
    case 45: return avxKernel<45, PAIR>;
    case 48: return avxKernel<48, PAIR>;
    default: return avxKernel<0, PAIR>;
    }
}
#endif

res_kernel res_pick_kernel(uint32_t taps, int pair, int vector) {
#ifdef RES_X86
    if (vector && res_cpu_has_vector()) return pair ? pickAvx<true>(taps) : pickAvx<false>(taps);
#else
    (void)vector;
#endif
    return pair ? pickPlain<true>(taps) : pickPlain<false>(taps);
}
