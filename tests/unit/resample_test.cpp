// The resampler against a straightforward model written here from the
// algorithm's description: the table built coefficient by coefficient, every
// output one dot product accumulated in double, the history kept sample by
// sample. The shipped form is fast; its outputs must match this model within
// one float ulp, its history and phase exactly.
#include <gtest/gtest.h>
#include <malloc.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "resample.h"
#include "resample_internal.h"

namespace {

// Works out the expected table, outputs, history and phase by slow direct arithmetic and holds a
// res_state to them. modelInit builds the table, and modelPush and modelDrain advance a Model
// block by block. compareWithModel feeds both sides the same blocks in the same order, because
// fill and phase carry over from one push to the next, and drains last, because a drain ends the
// stream. Other tests check refused arguments, output counts, agreement between kernels, the
// spread of NaNs and a fitted tone.
const double kPi = 3.14159265358979323846;

// ---- the model -------------------------------------------------------------

struct Model {
    // in and out are the two rates divided by their greatest common divisor: 44100 from 48000
    // gives out 147 and in 160. One output step moves in/out of an input frame.
    uint32_t channels = 0, in = 0, out = 0, taps = 0;
    // One row of taps coefficients for each of the out phases, row after row.
    std::vector<float> table;
    // One history per channel, oldest sample first; only the first fill entries count.
    std::vector<std::vector<float>> pool;
    // fill is the number of history samples held, or -1 after a drain. offset is the phase in
    // units of 1/out of an input frame and stays within 0 to out - 1 between pushes.
    int32_t fill = 0, offset = 0;
    double cutoff = 0;
};

// Greatest common divisor by repeated remainders. For 44100 and 48000 the remainders run 44100,
// 3900, 1200, 300, 0, which leaves 300. If b is 0 the result is a.
uint32_t euclid(uint32_t a, uint32_t b) {
    while (b) {
        uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Sums the power series of the modified Bessel function I0. Each term is the one before times
// (v/n) squared, with n = 2, 4, 6 and so on, so no factorial has to be formed. The loop ends when
// a term no longer matters to the sum; v = 0 gives 1 after one pass.
double besselI0(double v) {
    double n = 0, u = 1, s = 1;
    do {
        n += 2;
        double t = v / n;
        u *= t * t;
        s += u;
    } while (u > 1e-21 * s);
    return s;
}

void modelInit(Model &m, uint32_t channels, uint32_t outHz, uint32_t inHz, uint32_t taps = 45, double cutoff = 0.8,
               double beta = 16.0, double gain = 1.0) {
    uint32_t h = euclid(outHz, inHz);
    m.out = outHz / h;
    m.in = inHz / h;
    // When the rate goes down, the filter has to cut below the lower output band, so the cutoff
    // shrinks and the filter grows by the same ratio. 44100 from 48000 gives 0.8 * 147 / 160 =
    // 0.735 and 45 * 160 / 147 = 48 taps, rounded down. The product is taken in 64 bits so that
    // large rates cannot overflow it.
    if (m.out < m.in) {
        cutoff = cutoff * m.out / m.in;
        taps = (uint32_t)((uint64_t)taps * m.in / m.out);
    }
    m.channels = channels;
    m.taps = taps;
    m.cutoff = cutoff;
    // The stream starts with this much silence already in the history: 25 of 48 samples, so 23
    // real frames are needed before the first output.
    m.fill = (int32_t)(taps / 2 + 1);
    m.offset = 0;
    m.pool.assign(channels, std::vector<float>(taps, 0.0f));
    const uint64_t N = (uint64_t)m.out * taps;
    const int64_t M = (int64_t)(N / 2);
    const double fc = cutoff / m.out;
    // W is half the window's width. For N = 7056 it is 3528, equal to M; for N = 45 it is 23 while
    // x runs from -22 to 22. Either way x * x never exceeds W * W, so the square root below stays
    // real.
    const double W = (double)((N + 1) / 2);
    const float s = (float)(1.0 / besselI0(beta));
    m.table.assign(N, 0.0f);
    for (uint64_t k = 0; k < N; k++) {
        // With an even N, index 0 lies at -M and has no partner at +M. Leaving it 0 keeps the
        // filter symmetric about its centre.
        if (N % 2 == 0 && k == 0) continue;
        double x = (double)((int64_t)k - M);
        // At x = 0 the quotient would be 0/0; its limit is gain * out * fc, which is gain *
        // cutoff. The roundings to float here and in s are part of the expected result, because
        // the table is later compared for exact equality.
        float sinc = (float)(x == 0 ? gain * cutoff : gain * m.out * sin(kPi * fc * x) / (kPi * x));
        float w = (float)(sinc * besselI0(beta * sqrt(1.0 - x * x / (W * W))) * (double)s);
        // Spreads the long filter over the phases: k % out picks the row and k / out the place in
        // it. The centre of the 147 by 48 table, k = 3528, lands in row 0 at place 24.
        m.table[(k % m.out) * taps + k / m.out] = w;
    }
}

// One channel; `src` and `dst` are walked with their steps.
int modelPushChannel(const Model &m, std::vector<float> &pool, int32_t &fill, int32_t &offset, float *dst,
                     size_t dstep, const float *src, size_t sstep, size_t n) {
    std::vector<float> in;
    for (size_t i = 0; i < n; i++) in.push_back(src[i * sstep]);
    size_t next = 0;
    while ((uint32_t)fill < m.taps && next < in.size()) pool[fill++] = in[next++];
    // Too few frames to fill the history: they stay in pool, fill tells how many there are, and
    // the next push carries on from there.
    if ((uint32_t)fill < m.taps) return 0;
    // Frames before base went into the history. Outputs are centred on the block's remaining
    // frames, so an input that just fills the history writes nothing.
    const size_t base = next, end = in.size();
    size_t cur = base;
    int written = 0;
    while (cur < end) {
        double acc = 0;
        for (uint32_t j = 0; j < m.taps; j++) {
            // walk back from cur through the block, then into the history
            float x = (cur >= base + j) ? in[cur - j] : pool[m.taps - (j - (cur - base))];
            acc += (double)m.table[(size_t)offset * m.taps + j] * (double)x;
        }
        dst[(size_t)written * dstep] = (float)acc;
        written++;
        offset += (int32_t)m.in;
        // Turns whole steps of the phase into input frames. At 147 and 160, offset 0 becomes 160,
        // so cur moves on by one and 13 remains. Going up in rate the loop may not run at all, and
        // the same frame serves several outputs.
        while (offset >= (int32_t)m.out) {
            offset -= (int32_t)m.out;
            cur++;
        }
    }
    // the newest taps - (a - L) samples, where a = cur - base, L = end - base
    std::vector<float> all(pool);
    all.insert(all.end(), in.begin() + (long)base, in.end());
    // When the rate goes down, cur can end past the block's last frame. The history is then left
    // short by that many samples, and the next push fills the gap with its first frames before it
    // writes, which keeps the positions in step across blocks. If cur equals end the history stays
    // full.
    size_t keep = m.taps - (cur - end);
    std::vector<float> fresh(m.taps, 0.0f);
    std::copy(all.end() - (long)keep, all.end(), fresh.begin());
    pool = fresh;
    fill = (int32_t)keep;
    return written;
}

int modelPush(Model &m, float *const *dst, const float *const *src, size_t dstep, size_t sstep, size_t n) {
    int32_t fill = m.fill, offset = m.offset;
    int written = 0;
    for (uint32_t c = 0; c < m.channels; c++) {
        // Every channel starts from the same fill and phase, and the members are written only
        // after the last one. Updating them inside the loop would start the second channel where
        // the first ended.
        fill = m.fill;
        offset = m.offset;
        written = modelPushChannel(m, m.pool[c], fill, offset, dst[c], dstep, src[c], sstep, n);
    }
    m.fill = fill;
    m.offset = offset;
    return written;
}

int modelDrain(Model &m, float *const *dst, size_t dstep) {
    std::vector<float> zeros(m.taps, 0.0f);
    int written = 0;
    for (uint32_t c = 0; c < m.channels; c++) {
        int32_t fill = m.fill, offset = m.offset;
        // The tail is a push of taps / 2 - 1 silent frames: 23 for 48 taps, 21 for 45.
        written = modelPushChannel(m, m.pool[c], fill, offset, dst[c], dstep, zeros.data(), 1, m.taps / 2 - 1);
    }
    // Marks the stream as ended, in the same way as the poolfill the tests expect from a drained
    // res_state.
    m.fill = -1;
    return written;
}

// ---- helpers ---------------------------------------------------------------

int64_t orderedBits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof i);
    int64_t v = i & 0x7fffffff;
    return i < 0 ? -v : v;
}

int64_t ulpDistance(float a, float b) { return llabs(orderedBits(a) - orderedBits(b)); }

// Bytes in use according to glibc's allocator; equal readings before and after a call show that it
// kept no memory.
size_t heapInUse() { return mallinfo2().uordblks; }

struct StateGuard {
    res_state s;
    // Zeroed first so that the destructor hands res_clear a defined state even if a test ends
    // before res_init. The destructor also runs when an ASSERT returns early.
    StateGuard() { memset(&s, 0, sizeof s); }
    ~StateGuard() { res_clear(&s); }
};

// Runs a test body with the plain kernels forced, then restores the default.
struct PlainKernels {
    explicit PlainKernels(bool on) { res_force_plain(on ? 1 : 0); }
    // Sets 0 whatever was in force before, so an inner guard would also end the effect of an outer
    // one.
    ~PlainKernels() { res_force_plain(0); }
};

// ---- shape -----------------------------------------------------------------

struct ShapeCase {
    int outHz, inHz;
    uint32_t out, in, taps;
    double cutoff;
    // Length of the whole filter, out * taps: 147 * 48 = 7056 in the first row below.
    uint32_t N;
    int32_t poolfill;
};
const ShapeCase kShapes[] = {
    {44100, 48000, 147, 160, 48, 0.735, 7056, 25},
    {48000, 44100, 160, 147, 45, 0.8, 7200, 23},
    {44100, 22050, 2, 1, 45, 0.8, 90, 23},
    {22050, 44100, 1, 2, 90, 0.4, 90, 46},
    {44100, 44100, 1, 1, 45, 0.8, 45, 23},
};

TEST(ResampleShape, ReducedRatesTapsCutoffAndHistory) {
    for (const ShapeCase &c : kShapes) {
        SCOPED_TRACE(testing::Message() << c.outHz << " from " << c.inHz);
        StateGuard g;
        ASSERT_EQ(0, res_init(&g.s, 2, c.outHz, c.inHz, RES_END));
        EXPECT_EQ(2u, g.s.channels);
        EXPECT_EQ(c.out, g.s.outfreq);
        EXPECT_EQ(c.in, g.s.infreq);
        EXPECT_EQ(c.taps, g.s.taps);
        EXPECT_EQ(c.N, g.s.outfreq * g.s.taps);
        EXPECT_EQ(c.poolfill, g.s.poolfill);
        EXPECT_EQ(0, g.s.offset);
        // The centre coefficient is gain x cutoff under the window's peak of 1.
        uint32_t M = c.N / 2;
        EXPECT_NEAR(c.cutoff, g.s.table[(M % c.out) * c.taps + M / c.out], 1e-6);
        // The history starts silent.
        for (uint32_t i = 0; i < 2 * g.s.taps; i++) ASSERT_EQ(0.0f, g.s.pool[i]);
    }
}

TEST(ResampleShape, TableMatchesTheModelAndRowsSumToOne) {
    const int pairs[][2] = {{44100, 48000}, {48000, 44100}, {44100, 22050}, {22050, 44100}, {44100, 44100},
                            {8000, 48000},  {96000, 44100}, {32000, 48000}, {48000, 8000}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(testing::Message() << p[0] << " from " << p[1]);
        StateGuard g;
        ASSERT_EQ(0, res_init(&g.s, 1, p[0], p[1], RES_END));
        Model m;
        modelInit(m, 1, (uint32_t)p[0], (uint32_t)p[1]);
        ASSERT_EQ(m.taps, g.s.taps);
        ASSERT_EQ(m.out, g.s.outfreq);
        // Exact equality, not one ulp: the later output comparisons are meaningful only if both
        // sides use the same coefficients.
        for (size_t i = 0; i < m.table.size(); i++) ASSERT_EQ(m.table[i], g.s.table[i]) << "coefficient " << i;
        for (uint32_t r = 0; r < g.s.outfreq; r++) {
            double sum = 0;
            for (uint32_t j = 0; j < g.s.taps; j++) sum += g.s.table[r * g.s.taps + j];
            // Each row is the filter for one phase. If the rows had different sums, a constant
            // input would come out with a ripple that follows the phase.
            ASSERT_NEAR(1.0, sum, 1e-6) << "row " << r;  // a few float ulps
        }
    }
}

TEST(ResampleShape, OptionsOverrideTheDefaults) {
    StateGuard g;
    ASSERT_EQ(0, res_init(&g.s, 1, 44100, 44100, RES_TAPS, 11, RES_GAIN, 2.0, RES_CUTOFF, 0.5, RES_BETA, 6.0,
                          RES_TAPS, 9, RES_END));
    EXPECT_EQ(9u, g.s.taps);  // the later option wins
    Model m;
    modelInit(m, 1, 44100, 44100, 9, 0.5, 6.0, 2.0);
    for (size_t i = 0; i < m.table.size(); i++) EXPECT_EQ(m.table[i], g.s.table[i]) << i;
    double sum = 0;
    for (uint32_t j = 0; j < 9; j++) sum += g.s.table[j];
    // Nine taps make a coarse filter whose sum is only close to the gain, so the tolerance is far
    // wider than the 1e-6 used for the defaults.
    EXPECT_NEAR(2.0, sum, 0.05);  // gain scales DC
}

// ---- parameters and lifecycle ----------------------------------------------

struct BadInit {
    const char *what;
    int channels, outHz, inHz;
    res_parameter op;
    // The options travel as variable arguments, which are not converted to the type the callee
    // reads. The tap count has to go as int and the others as double; rows with RES_END pass no
    // option.
    double value;  // passed as int for RES_TAPS
};
const BadInit kBadInits[] = {
    {"taps 2", 2, 44100, 48000, RES_TAPS, 2},
    {"taps 1000", 2, 44100, 48000, RES_TAPS, 1000},
    {"cutoff 0.01", 2, 44100, 48000, RES_CUTOFF, 0.01},
    {"cutoff 1.01", 2, 44100, 48000, RES_CUTOFF, 1.01},
    {"beta 2.0", 2, 44100, 48000, RES_BETA, 2.0},
    {"beta NaN", 2, 44100, 48000, RES_BETA, NAN},
    {"zero output rate", 2, 0, 48000, RES_END, 0},
    {"zero input rate", 2, 44100, 0, RES_END, 0},
    {"negative rate", 2, -44100, 48000, RES_END, 0},
    {"zero channels", 0, 44100, 48000, RES_END, 0},
    {"unknown option", 2, 44100, 48000, (res_parameter)7, 0},
    {"table too large to index", 1, 2147483647, 2147483646, RES_END, 0},
};

// Each row must return -1, leave the heap reading unchanged and leave both pointers null.
TEST(ResampleInit, RefusesBadParametersAndAllocatesNothing) {
    for (const BadInit &c : kBadInits) {
        SCOPED_TRACE(c.what);
        res_state s;
        // Filled with junk so that the null pointers checked below must have been written by
        // res_init itself.
        memset(&s, 0x5a, sizeof s);
        size_t before = heapInUse();
        int r;
        if (c.op == RES_TAPS)
            r = res_init(&s, c.channels, c.outHz, c.inHz, RES_TAPS, (int)c.value, RES_END);
        else if (c.op == RES_END)
            r = res_init(&s, c.channels, c.outHz, c.inHz, RES_END);
        else
            r = res_init(&s, c.channels, c.outHz, c.inHz, c.op, c.value, RES_END);
        EXPECT_EQ(-1, r);
        EXPECT_EQ(before, heapInUse());
        EXPECT_EQ(nullptr, s.table);
        EXPECT_EQ(nullptr, s.pool);
        float in[64] = {0}, out[256];
        EXPECT_EQ(-1, res_push_interleaved(&s, out, in, 32));  // a failed state is never pushed
    }
    EXPECT_EQ(-1, res_init(nullptr, 2, 44100, 48000, RES_END));
}

TEST(ResampleInit, AcceptsTheLimits) {
    // These values sit on or just inside the limits that the refused rows probe from outside: 3
    // and 999 taps against 2 and 1000, a cutoff of 0.0101 against 0.01, a beta of 2.0001 against
    // 2.0.
    struct Ok {
        res_parameter op;
        double value;
    } oks[] = {{RES_TAPS, 3}, {RES_TAPS, 999}, {RES_CUTOFF, 0.0101}, {RES_CUTOFF, 1.0}, {RES_BETA, 2.0001}};
    for (const Ok &c : oks) {
        SCOPED_TRACE(testing::Message() << c.op << " " << c.value);
        StateGuard g;
        int r = c.op == RES_TAPS ? res_init(&g.s, 2, 48000, 44100, RES_TAPS, (int)c.value, RES_END)
                                 : res_init(&g.s, 2, 48000, 44100, c.op, c.value, RES_END);
        EXPECT_EQ(0, r);
    }
}

TEST(ResampleLifecycle, PushAfterDrainAndBadArgumentsFailWithoutChange) {
    StateGuard g;
    ASSERT_EQ(0, res_init(&g.s, 2, 44100, 48000, RES_END));
    std::vector<float> in(2 * 2047, 0.25f), out(2 * 2100);
    float *dst[2] = {out.data(), out.data() + 2100};
    const float *src[2] = {in.data(), in.data() + 2047};

    // A plain copy of the struct for memcmp. It shares the table and pool pointers with g.s, so it
    // must not be cleared, and the comparison covers the struct's own bytes but not the history
    // behind the pointer.
    res_state before = g.s;
    EXPECT_EQ(-1, res_push_interleaved(&g.s, nullptr, in.data(), 100));
    EXPECT_EQ(-1, res_push_interleaved(&g.s, out.data(), nullptr, 100));
    EXPECT_EQ(-1, res_push(&g.s, nullptr, src, 100));
    // Only the second channel's pointer is null, so checking the array or its first entry alone
    // would not be enough.
    float *halfDst[2] = {out.data(), nullptr};
    EXPECT_EQ(-1, res_push(&g.s, halfDst, src, 100));
    EXPECT_EQ(-1, res_drain(&g.s, nullptr));
    EXPECT_EQ(-1, res_drain_interleaved(&g.s, nullptr));
    EXPECT_EQ(0, memcmp(&before, &g.s, sizeof before));

    // The first 23 frames complete the history, and the other 2024 give 2024 * 147 / 160 =
    // 1859.55, rounded up to 1860.
    ASSERT_EQ(1860, res_push_interleaved(&g.s, out.data(), in.data(), 2047));
    // Asked before the drain, since afterwards the state no longer takes pushes. The drain has to
    // write as much as a push of taps / 2 - 1 frames would.
    int room = res_push_check(&g.s, g.s.taps / 2 - 1);
    EXPECT_EQ(room, res_drain_interleaved(&g.s, out.data()));
    EXPECT_EQ(-1, g.s.poolfill);
    EXPECT_EQ(-1, res_push_interleaved(&g.s, out.data(), in.data(), 2047));
    EXPECT_EQ(-1, res_push(&g.s, dst, src, 2047));
    EXPECT_EQ(-1, res_drain(&g.s, dst));
    EXPECT_EQ(-1, res_drain_interleaved(&g.s, out.data()));

    res_clear(&g.s);
    res_state zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, memcmp(&zero, &g.s, sizeof zero));
    EXPECT_EQ(-1, res_push_interleaved(&g.s, out.data(), in.data(), 2047));  // cleared: no channels
    EXPECT_EQ(0, res_push_check(&g.s, 2047));  // and no rates to divide by
    EXPECT_EQ(0, res_push_max_input(&g.s, 1881));
    EXPECT_EQ(0, res_push_check(nullptr, 2047));
    EXPECT_EQ(-1, res_drain_interleaved(&g.s, out.data()));
}

// ---- output counts ---------------------------------------------------------

TEST(ResampleCounts, StereoBlocksOf2047From48000To44100) {
    StateGuard g;
    ASSERT_EQ(0, res_init(&g.s, 2, 44100, 48000, RES_END));
    // The largest input whose output fits in 1881 frames at any phase. 2047 frames give at most
    // 1880.68 rounded up, 1881, while 2048 could give 1882. That is why out needs no more than 2 *
    // 1881 floats.
    EXPECT_EQ(2047, res_push_max_input(&g.s, 1881));
    std::vector<float> in(2 * 2047), out(2 * 1881);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1, 1);
    for (float &x : in) x = d(rng);
    EXPECT_EQ(1860, res_push_check(&g.s, 2047));
    EXPECT_EQ(1860, res_push_interleaved(&g.s, out.data(), in.data(), 2047));
    int seen1880 = 0, seen1881 = 0;
    for (int i = 0; i < 60; i++) {
        int want = res_push_check(&g.s, 2047);
        // Each block is worth 1880.68 outputs on average, so the count has to alternate between
        // the two values as the phase drifts. Both are required to turn up within the 60 blocks.
        ASSERT_TRUE(want == 1880 || want == 1881) << want;
        ASSERT_EQ(want, res_push_interleaved(&g.s, out.data(), in.data(), 2047));
        (want == 1880 ? seen1880 : seen1881)++;
    }
    EXPECT_GT(seen1880, 0);
    EXPECT_GT(seen1881, 0);
}

TEST(ResampleCounts, ShortPushKeepsItsFramesForTheNext) {
    std::vector<float> in(2047);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)sin(0.01 * (double)i);
    StateGuard whole, split;
    ASSERT_EQ(0, res_init(&whole.s, 1, 44100, 48000, RES_END));
    ASSERT_EQ(0, res_init(&split.s, 1, 44100, 48000, RES_END));
    std::vector<float> a(2000), b(2000);
    int n = res_push_interleaved(&whole.s, a.data(), in.data(), 2047);
    // 23 frames are still missing from the history: 10 and then 13 write nothing
    EXPECT_EQ(0, res_push_check(&split.s, 10));
    EXPECT_EQ(0, res_push_interleaved(&split.s, b.data(), in.data(), 10));
    EXPECT_EQ(35, split.s.poolfill);
    EXPECT_EQ(0, res_push_interleaved(&split.s, b.data(), in.data() + 10, 13));
    EXPECT_EQ(48, split.s.poolfill);
    // 25 silent samples plus 10 and 13 frames make 48, so this push starts with a full history, at
    // the same frame and phase where the single push began to write. The outputs must therefore be
    // equal bit for bit.
    EXPECT_EQ(n, res_push_interleaved(&split.s, b.data(), in.data() + 23, 2047 - 23));
    for (int i = 0; i < n; i++) ASSERT_EQ(a[i], b[i]) << i;
}

TEST(ResampleCounts, EqualRatesGiveOneOutputPerInput) {
    StateGuard g;
    ASSERT_EQ(0, res_init(&g.s, 1, 32000, 32000, RES_END));
    std::vector<float> in(1000, 0.5f), out(1000);
    // 45 taps start with 23 silent samples, so 22 frames go into the history before the one-to-one
    // output begins.
    EXPECT_EQ(1000 - 22, res_push_interleaved(&g.s, out.data(), in.data(), 1000));
    for (int i = 0; i < 5; i++) EXPECT_EQ(1000, res_push_interleaved(&g.s, out.data(), in.data(), 1000));
    for (float y : out) EXPECT_NEAR(0.5f, y, 1e-6);  // DC passes unchanged
}

// ---- against the model -----------------------------------------------------

struct RunConfig {
    uint32_t seed;
    bool plain;
};

// Pushes random blocks through the state and the model side by side and
// compares outputs, counts, history and phase; then both drains.
void compareWithModel(const RunConfig &rc, int trials) {
    // Declared before the loop so that the chosen kernels stay in force for every trial, drains
    // included.
    PlainKernels pk(rc.plain);
    std::mt19937 rng(rc.seed);
    const int rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};
    std::uniform_int_distribution<int> pick(0, 9), blockLen(0, 5000), chPick(1, 3);
    std::uniform_real_distribution<float> amp(-1, 1);
    for (int t = 0; t < trials; t++) {
        int outHz = rates[pick(rng)], inHz = rates[pick(rng)];
        uint32_t taps = 45;
        double cutoff = 0.8, beta = 16.0;
        // Trials 4, 9, 14 and so on. Their numbers are even and odd in turn, so the odd shapes are
        // tried with both interleaved and separate channels.
        if (t % 5 == 4) {  // odd shapes: unusual tap counts, near-equal rates
            taps = std::uniform_int_distribution<uint32_t>(3, 70)(rng);
            cutoff = std::uniform_real_distribution<double>(0.2, 1.0)(rng);
            beta = std::uniform_real_distribution<double>(3, 20)(rng);
            inHz = outHz + std::uniform_int_distribution<int>(-40, 40)(rng);
        }
        uint32_t channels = (uint32_t)chPick(rng);
        bool interleaved = (t % 2) == 0;
        SCOPED_TRACE(testing::Message() << "trial " << t << ": " << outHz << " from " << inHz << ", " << channels
                                        << " ch, taps " << taps << (interleaved ? ", interleaved" : ", separate"));
        StateGuard g;
        ASSERT_EQ(0, res_init(&g.s, (int)channels, outHz, inHz, RES_TAPS, (int)taps, RES_CUTOFF, cutoff, RES_BETA,
                              beta, RES_END));
        Model m;
        modelInit(m, channels, (uint32_t)outHz, (uint32_t)inHz, taps, cutoff, beta);
        ASSERT_EQ(m.taps, g.s.taps);

        int64_t worst = 0;
        for (int b = 0; b < 8; b++) {
            size_t n = (size_t)blockLen(rng);
            if (b == 1) n = (size_t)std::uniform_int_distribution<int>(0, 20)(rng);  // short ones too
            std::vector<float> in(n * channels + 1);  // never empty: a push needs a source even for no frames
            // Mixes exact zeros into the noise and makes blocks 2 and 5 very quiet. An ulp limit
            // scales with the value, so quiet outputs are checked as strictly as loud ones.
            for (size_t i = 0; i < in.size(); i++)
                in[i] = (i % 7 == 0) ? 0.0f : amp(rng) * (b % 3 == 2 ? 1e-6f : 1.0f);
            // One frame more than promised. It keeps its -99 unless the push writes too far, which
            // is checked per channel below.
            size_t room = (size_t)res_push_check(&g.s, n) + 1;
            std::vector<float> got(room * channels, -99.0f), want(room * channels, -99.0f);
            int expect = res_push_check(&g.s, n);
            int produced;
            std::vector<const float *> src(channels);
            std::vector<float *> dst(channels), mdst(channels);
            std::vector<float> sep(n * channels + 1);
            if (interleaved) {
                produced = res_push_interleaved(&g.s, got.data(), in.data(), n);
            } else {
                for (uint32_t c = 0; c < channels; c++) {
                    for (size_t i = 0; i < n; i++) sep[c * n + i] = in[i * channels + c];
                    src[c] = sep.data() + c * n;
                    dst[c] = got.data() + c * room;
                }
                produced = res_push(&g.s, dst.data(), src.data(), n);
            }
            std::vector<const float *> msrc(channels);
            for (uint32_t c = 0; c < channels; c++) {
                // The model's input and output are interleaved in every trial, with channels as
                // the step, so want is indexed the same way whichever layout the state used.
                msrc[c] = in.data() + c;
                mdst[c] = want.data() + c;
            }
            int modelled = modelPush(m, mdst.data(), msrc.data(), channels, channels, n);
            ASSERT_EQ(modelled, produced) << "block " << b << " of " << n;
            ASSERT_EQ(expect, produced);
            // Fill and phase decide where the next block starts, so a difference is caught here,
            // before it would show up as wrong samples later.
            ASSERT_EQ(m.fill, g.s.poolfill);
            ASSERT_EQ(m.offset, g.s.offset);
            for (uint32_t c = 0; c < channels; c++) {
                for (int i = 0; i < produced; i++) {
                    float y = interleaved ? got[(size_t)i * channels + c] : got[c * room + (size_t)i];
                    float r = want[(size_t)i * channels + c];
                    int64_t u = ulpDistance(y, r);
                    worst = std::max(worst, u);
                    ASSERT_LE(u, 1) << "channel " << c << " output " << i << ": " << y << " vs " << r;
                }
                float guard = interleaved ? got[(size_t)produced * channels + c] : got[c * room + (size_t)produced];
                ASSERT_EQ(-99.0f, guard) << "wrote past the promised count";
                for (int32_t j = 0; j < m.fill; j++)  // beyond the fill count the history is stale
                    ASSERT_EQ(m.pool[c][(size_t)j], g.s.pool[c * g.s.taps + (size_t)j]) << "history " << j;
            }
        }

        // Notes in the test report which trials differed at all; the assertion above has already
        // limited worst to 1.
        if (worst > 0) testing::Test::RecordProperty("one_ulp_trial_" + std::to_string(t), (int)worst);
        int room = res_push_check(&g.s, g.s.taps / 2 - 1);
        std::vector<float> got((size_t)(room + 1) * channels, -99.0f), want((size_t)(room + 1) * channels);
        std::vector<float *> mdst(channels);
        for (uint32_t c = 0; c < channels; c++) mdst[c] = want.data() + c;
        // The separate form needs an array of channel pointers, which the lambda builds and uses
        // on the spot.
        int drained = interleaved ? res_drain_interleaved(&g.s, got.data())
                                  : [&] {
                                        std::vector<float *> dst(channels);
                                        for (uint32_t c = 0; c < channels; c++)
                                            dst[c] = got.data() + c * (size_t)(room + 1);
                                        return res_drain(&g.s, dst.data());
                                    }();
        int modelled = modelDrain(m, mdst.data(), channels);
        ASSERT_EQ(modelled, drained);
        ASSERT_EQ(room, drained);
        ASSERT_EQ(-1, g.s.poolfill);
        for (uint32_t c = 0; c < channels; c++)
            for (int i = 0; i < drained; i++) {
                float y = interleaved ? got[(size_t)i * channels + c] : got[c * (size_t)(room + 1) + (size_t)i];
                ASSERT_LE(ulpDistance(y, want[(size_t)i * channels + c]), 1) << "drain output " << i;
            }
    }
}

TEST(ResampleModel, RandomBlocksMatchWithTheChosenKernels) { compareWithModel({20240601u, false}, 40); }

TEST(ResampleModel, RandomBlocksMatchWithThePlainKernels) { compareWithModel({777u, true}, 40); }

// The plain and vector kernels sum in the same order, so they agree exactly.
TEST(ResampleModel, PlainAndVectorKernelsAgreeBitForBit) {
    if (!res_vector_active()) GTEST_SKIP() << "no vector kernels on this processor";
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> amp(-1, 1);
    const int pairs[][2] = {{44100, 48000}, {48000, 44100}, {22050, 44100}, {44100, 32000}, {48000, 47999}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(testing::Message() << p[0] << " from " << p[1]);
        std::vector<float> in(2 * 20000);
        for (float &x : in) x = amp(rng);
        std::vector<float> results[2];
        for (int plain = 0; plain < 2; plain++) {
            // Pass 0 runs the default kernels and pass 1 the plain ones. Each has a fresh state
            // and the same input, so the kernels are the only difference.
            PlainKernels pk(plain == 1);
            StateGuard g;
            ASSERT_EQ(0, res_init(&g.s, 2, p[0], p[1], RES_END));
            results[plain].resize(2 * (size_t)res_push_check(&g.s, 20000));
            int n = res_push_interleaved(&g.s, results[plain].data(), in.data(), 20000);
            results[plain].resize(2 * (size_t)n);
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        for (size_t i = 0; i < results[0].size(); i++) ASSERT_EQ(results[0][i], results[1][i]) << i;
    }
}

// Broken samples upset only the outputs near them, never later ones.
TEST(ResampleModel, NaNInputStaysLocal) {
    const int pairs[][2] = {{44100, 48000}, {48000, 44100}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(testing::Message() << p[0] << " from " << p[1]);
        StateGuard g;
        ASSERT_EQ(0, res_init(&g.s, 1, p[0], p[1], RES_END));
        Model m;
        modelInit(m, 1, (uint32_t)p[0], (uint32_t)p[1]);
        std::vector<float> in(1500);
        // The 400 NaNs end at frame 999 and 500 good frames follow, more than the filter is long,
        // so they have left the history by the end of this push.
        for (size_t i = 0; i < in.size(); i++) in[i] = (i >= 600 && i < 1000) ? NAN : (float)sin(0.05 * (double)i);
        std::vector<float> got(2000), want(2000);
        float *mdst[1] = {want.data()};
        const float *msrc[1] = {in.data()};
        int n = res_push_interleaved(&g.s, got.data(), in.data(), in.size());
        ASSERT_EQ(modelPush(m, mdst, msrc, 1, 1, in.size()), n);
        int extra = 0;
        // Counts outputs that are finite in the model but not here. Those that are NaN in both
        // have a NaN inside their true window and are expected.
        for (int i = 0; i < n; i++) extra += std::isfinite(want[i]) && !std::isfinite(got[i]);
        EXPECT_LE(extra, 8);  // the shared loads of a group reach a few frames past a window
        // Later, shorter pushes: their input ends where the NaNs lay in the first.
        for (int b = 0; b < 40; b++) {
            std::vector<float> more(700 + b, 0.25f);
            msrc[0] = more.data();
            n = res_push_interleaved(&g.s, got.data(), more.data(), more.size());
            ASSERT_EQ(modelPush(m, mdst, msrc, 1, 1, more.size()), n);
            for (int i = 0; i < n; i++)
                ASSERT_TRUE(!std::isfinite(want[i]) || std::isfinite(got[i])) << "block " << b << " output " << i;
        }
    }
}

// ---- what a listener hears -------------------------------------------------

TEST(ResampleSignal, OneKilohertzToneKeepsItsFrequencyAndLevel) {
    StateGuard g;
    ASSERT_EQ(0, res_init(&g.s, 2, 44100, 48000, RES_END));
    const double amp = 0.5;
    std::vector<float> out;
    std::vector<float> block(2 * 2048), dest(2 * 2048);
    size_t t = 0;
    for (int b = 0; b < 48; b++) {  // about two seconds
        // t runs on across blocks, so the tone has no jump where they meet.
        for (size_t i = 0; i < 2048; i++, t++) {
            float x = (float)(amp * sin(2 * kPi * 1000.0 * (double)t / 48000.0));
            block[2 * i] = x;
            // The right channel is the left one inverted, so any leak between them would lower the
            // level of both.
            block[2 * i + 1] = -x;
        }
        int n = res_push_interleaved(&g.s, dest.data(), block.data(), 2048);
        ASSERT_GT(n, 0);
        out.insert(out.end(), dest.begin(), dest.begin() + 2 * n);
    }
    // Least-squares fit of a 1000 Hz sine at 44100 Hz over a whole number of
    // cycles: the level must be kept and nothing but that tone may remain.
    const size_t skip = 441, len = 441 * 180;
    ASSERT_GE(out.size() / 2, skip + len);
    for (int c = 0; c < 2; c++) {
        double si = 0, co = 0;
        for (size_t i = 0; i < len; i++) {
            double ph = 2 * kPi * 1000.0 * (double)i / 44100.0;
            double y = out[2 * (skip + i) + c];
            si += y * sin(ph);
            co += y * cos(ph);
        }
        // Over whole cycles the square of a sine averages 1/2, so the sums are scaled by 2 / len
        // to give amplitudes. Fitting sine and cosine together makes the level independent of the
        // filter's delay.
        si *= 2.0 / len;
        co *= 2.0 / len;
        double level = sqrt(si * si + co * co);
        EXPECT_NEAR(amp, level, amp * 1e-4) << "channel " << c;
        double residual = 0;
        for (size_t i = 0; i < len; i++) {
            double ph = 2 * kPi * 1000.0 * (double)i / 44100.0;
            // What is left after taking the fitted tone away. Its root mean square bounds noise,
            // distortion and aliases together.
            double e = out[2 * (skip + i) + c] - (si * sin(ph) + co * cos(ph));
            residual += e * e;
        }
        EXPECT_LT(sqrt(residual / len), 1e-4) << "channel " << c;
    }
}

// Mono is the mean of each pair, as in (-0.5 + 0.25) / 2 = -0.125. All values are exact in binary,
// so plain equality holds.
TEST(ResampleChannels, MakeMonoAndMakeStereo) {
    float stereo[6] = {1.0f, 0.0f, -0.5f, 0.25f, 0.75f, 0.75f};
    float mono[3];
    make_mono(stereo, mono, 3);
    EXPECT_EQ(0.5f, mono[0]);
    EXPECT_EQ(-0.125f, mono[1]);
    EXPECT_EQ(0.75f, mono[2]);
    float one[2] = {0.25f, -1.0f}, two[5] = {9, 9, 9, 9, 9};
    make_stereo(one, two, 2);
    EXPECT_EQ(0.25f, two[0]);
    EXPECT_EQ(0.25f, two[1]);
    EXPECT_EQ(-1.0f, two[2]);
    EXPECT_EQ(-1.0f, two[3]);
    // Two frames fill four floats; the fifth must keep its 9, which shows that nothing was written
    // past the end.
    EXPECT_EQ(9.0f, two[4]);
}

}  // namespace
