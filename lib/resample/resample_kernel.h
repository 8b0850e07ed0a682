// Dot-product kernels of the resampler, private to lib/resample.
//
// Every kernel sums in one fixed order, so the vector and plain forms give
// bit-identical outputs: tap t of a row goes to lane t % 4 of accumulator
// (t / 4) % 4; the tail of a row that is not a whole vector joins the next
// accumulator in turn; then lane by lane (a0 + a1) + (a2 + a3), and the lanes
// as (l0 + l1) + (l2 + l3). Products of two floats are exact in double, so a
// fused multiply-add rounds exactly like a multiply and an add.
#ifndef RAVLYN_RESAMPLE_KERNEL_H
#define RAVLYN_RESAMPLE_KERNEL_H

#include <stddef.h>
#include <stdint.h>

// What a kernel needs of the state for one run.
struct res_run {
    const double *coefs;  // phase rows as double, oldest tap first, `stride` apart
    size_t stride;        // taps rounded up to a whole vector, zero padded
    uint32_t taps;
    uint32_t out;   // out'
    uint32_t step;  // in' / out': whole input frames per output
    uint32_t rem;   // in' % out': phase advance per output
};

// Writes one output frame per phase step while the newest sample `*pos` of
// the window lies below `limit`; the window is w[*pos - taps + 1 .. *pos].
// w1 and d1 are null for a lone channel. `*offset` and `*pos` are carried on.
// Returns the frames written to d0 (and d1), `dstep` samples apart.
typedef size_t (*res_kernel)(const res_run *run, const double *w0, const double *w1, uint32_t *offset,
                             size_t *pos, size_t limit, float *d0, float *d1, size_t dstep);

// The kernel for `taps` coefficients, for two channels (pair = 1) or one;
// the vector form when `vector` is set and the processor has it.
res_kernel res_pick_kernel(uint32_t taps, int pair, int vector);

// 1 when this processor runs the vector kernels.
int res_cpu_has_vector(void);

#endif
