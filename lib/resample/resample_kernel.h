// Dot-product kernels of the resampler, private to lib/resample.
//
// Outputs are made in groups of six that share their input loads: the group
// reads the input from the first output's window start, and each later output
// of the group reads its phase row shifted by d, the frames its window starts
// later. So every row is stored oldest tap first, between zeros: `front`
// zeros before it and enough after it for the widest shift.
//
// Every kernel sums in one fixed order, so the vector and plain forms give
// bit-identical outputs: for an output whose window starts d frames after its
// group's start (d = 0 outside a group), tap t goes to lane (t + d) % 4; each
// lane adds its products in tap order, the padding's zero products included;
// then the lanes are added as (l0 + l1) + (l2 + l3). Products of two floats
// are exact in double, so a fused multiply-add rounds exactly like a multiply
// followed by an add.
#ifndef RAVLYN_RESAMPLE_KERNEL_H
#define RAVLYN_RESAMPLE_KERNEL_H

#include <stddef.h>
#include <stdint.h>

// Outputs per group.
#define RES_GROUP 6

// Shapes the kernels work with, derived from taps, in' and out'.
struct res_geometry {
    uint32_t span;           // most frames a group's last window starts after its first
    uint32_t front;          // zeros before each row: span rounded up to a vector
    uint32_t groupVectors;   // vectors of four taps per dot product in a group
    uint32_t singleVectors;  // the same for an output on its own
    size_t stride;           // floats from one row to the next
};

struct res_geometry res_plan(uint32_t taps, uint32_t in, uint32_t out);

// Coefficients as the kernels read them.
typedef float res_coef;

// What a kernel needs of the state for one run.
struct res_run {
    const res_coef *rows;  // phase row p's first coefficient at rows + p * stride + front
    struct res_geometry geo;
    uint32_t taps;
    uint32_t out;   // out'
    uint32_t step;  // in' / out': whole input frames per output
    uint32_t rem;   // in' % out': phase advance per output
};

// Writes one output frame per phase step while the newest sample `*pos` of
// the window lies below `limit`; the window is w[*pos - taps + 1 .. *pos], and
// the kernel may read up to span + 4 samples past `limit` (their products are
// zero). w1 and d1 are null for a lone channel. `*offset` and `*pos` are
// carried on. Returns the frames written to d0 (and d1), `dstep` samples apart.
typedef size_t (*res_kernel)(const struct res_run *run, const double *w0, const double *w1, uint32_t *offset,
                             size_t *pos, size_t limit, float *d0, float *d1, size_t dstep);

// The kernel for this geometry, for two channels (pair = 1) or one; the
// vector form when `vector` is set and the processor has it.
res_kernel res_pick_kernel(const struct res_geometry *geo, int pair, int vector);

// 1 when this processor runs the vector kernels.
int res_cpu_has_vector(void);

#endif
