// Internal switches of the resampler, for its tests and benchmark only.
#ifndef RAVLYN_RESAMPLE_INTERNAL_H
#define RAVLYN_RESAMPLE_INTERNAL_H

// 1 forces the plain kernels on every later push; 0 returns to the run-time
// choice (the vector kernels where the processor has AVX2 and FMA).
void res_force_plain(int on);

// 1 when pushes currently run the vector kernels.
int res_vector_active(void);

#endif
