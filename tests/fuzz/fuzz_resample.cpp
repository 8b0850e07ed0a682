// The resampler: res_init with rates, channels and options from the input
// (zero, negative, coprime and huge rates, out-of-range and unknown options
// included), then pushes of random lengths and a drain. Every output buffer
// is a heap block of exactly the frames res_push_check (or, for the drain,
// res_push_check of taps / 2 - 1) promised, so ASan catches a push that
// writes more. Checked beyond that:
// - a refused init leaves a state that makes and takes nothing;
// - every push writes exactly the promised frames, and res_push_max_input
//   never leads to more than the room it was given;
// - a second state fed the same audio in one push, through the other entry
//   point (planar against interleaved) and the other kernels (plain against
//   vector), gives the same frames and the same drain, to the last bit but
//   for a rounding step (see sameSample). Only
//   for finite audio: the kernels' reads past a window meet zero
//   coefficients, so an infinity there makes a few more outputs near it NaN,
//   by where the pushes happen to end;
// - after the drain every push and drain is refused; res_clear zeroes it all.
// Filters whose table would be very large are skipped: building them is slow
// by design and tells nothing new.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "fuzz_common.h"
#include "resample.h"
#include "resample_internal.h"

static const uint64_t kMaxTable = 1u << 15;  // coefficients of filters worth building here
static const uint64_t kMaxWork = 600000;    // multiply-adds per run
static const size_t kMaxFrames = 8192;      // input frames per run

static int pickRate(FuzzedDataProvider &in) {
    static const int kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 192000};
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.PickValueInArray(kRates);
    case 1: return in.ConsumeIntegralInRange<int>(1, 1000);
    case 2: return in.ConsumeIntegralInRange<int>(1, 200000);
    default: return in.ConsumeIntegral<int>();
    }
}

static double pickDouble(FuzzedDataProvider &in) {
    static const double kValues[] = {0.0, 0.01, 0.010001, 0.5, 0.8, 1.0, 1.01, 2.0, 2.0001, 16.0, 40.0, -1.0,
                                     1e30, NAN, INFINITY, -INFINITY};
    if (in.ConsumeBool()) return in.PickValueInArray(kValues);
    return in.ConsumeFloatingPointInRange<double>(-2.0, 60.0);
}

struct Options {
    int op[4] = {RES_END, RES_END, RES_END, RES_END};
    double value[4] = {0, 0, 0, 0};
    int count = 0;
    int taps = 45;
    double cutoff = 0.8, beta = 16.0, gain = 1.0;
    bool valid = true;
};

static Options pickOptions(FuzzedDataProvider &in) {
    Options o;
    o.count = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < o.count; i++) {
        o.op[i] = in.ConsumeIntegralInRange<int>(1, 5);  // 5 is no option at all
        o.value[i] = o.op[i] == RES_TAPS ? in.ConsumeIntegralInRange<int>(0, 1100) : pickDouble(in);
        if (o.op[i] == RES_TAPS) o.taps = (int)o.value[i];
        if (o.op[i] == RES_CUTOFF) o.cutoff = o.value[i];
        if (o.op[i] == RES_BETA) o.beta = o.value[i];
        if (o.op[i] == RES_GAIN) o.gain = o.value[i];
        if (o.op[i] == 5) o.valid = false;
    }
    if (!(o.cutoff > 0.01 && o.cutoff <= 1.0) || o.taps < 3 || o.taps > 999 || !(o.beta > 2.0)) o.valid = false;
    return o;
}

struct InitCall {
    res_state *state;
    int channels, outRate, inRate, count;
    const Options *o;
};

// Passes the options as the variadic list reads them: the taps as an int, the
// other values as doubles (after an unknown option nothing more is read).
template <int N, typename... A>
static int initWith(const InitCall &c, int k, A... args) {
    if constexpr (N == 0) {
        return res_init(c.state, c.channels, c.outRate, c.inRate, args..., RES_END);
    } else {
        if (k == c.count) return res_init(c.state, c.channels, c.outRate, c.inRate, args..., RES_END);
        res_parameter op = (res_parameter)c.o->op[k];
        if (op == RES_TAPS) return initWith<N - 1>(c, k + 1, args..., op, (int)c.o->value[k]);
        return initWith<N - 1>(c, k + 1, args..., op, c.o->value[k]);
    }
}

// The filter's shape as res_init will make it: the reduced rates and the
// taps, raised in proportion when downsampling.
struct Shape {
    uint64_t out, in, taps;
};

static Shape shapeOf(int outRate, int inRate, int taps) {
    uint64_t h = std::gcd((uint64_t)outRate, (uint64_t)inRate);
    Shape s = {(uint64_t)outRate / h, (uint64_t)inRate / h, (uint64_t)taps};
    if (s.out < s.in) s.taps = s.taps * s.in / s.out;
    return s;
}

// Audio from the input: a few special values, the rest from a generator
// seeded by it, so long pushes need no long inputs.
struct Audio {
    uint32_t seed;
    int special;  // 0: none; else the kind of value mixed in
    float next() {
        seed = seed * 1664525u + 1013904223u;
        if (special && (seed >> 28) == 0) {
            static const float kSpecial[] = {NAN, INFINITY, -INFINITY, 1e-40f, -0.0f, 1e30f, 1.0f};
            return kSpecial[(special - 1) % 7];
        }
        return (float)((int32_t)seed) / 2147483648.0f;
    }
    bool finite() const { return special == 0 || special > 3; }
};

// Where the pushes end decides where the kernels' groups of outputs start,
// and with it the order of a dot product's sums: the same output may then be
// rounded to the neighbouring float (the sums run in double, so it is rare).
// Cancellation can leave a result far below its terms: `slack` covers that.
static bool sameSample(float a, float b, double slack) {
    if ((isnan(a) && isnan(b)) || memcmp(&a, &b, sizeof a) == 0) return true;
    if (!isfinite(a) || !isfinite(b)) return false;
    float larger = fmaxf(fabsf(a), fabsf(b));
    double ulp = (double)nextafterf(larger, INFINITY) - larger;
    return fabs((double)a - b) <= 2 * ulp + slack;
}

// Frames of per-channel buffers for res_push and res_drain.
struct Planar {
    std::vector<std::vector<float>> channel;
    std::vector<float *> pointers;
    Planar(uint32_t channels, size_t frames) : channel(channels, std::vector<float>(frames)) {
        for (auto &c : channel) pointers.push_back(frames ? c.data() : nullptr);
    }
};

static float *orEmpty(std::vector<float> &v) {
    static float none;
    return v.empty() ? &none : v.data();
}

static void checkCleared(const res_state &s) {
    FUZZ_CHECK(s.channels == 0 && s.infreq == 0 && s.outfreq == 0 && s.taps == 0);
    FUZZ_CHECK(s.table == nullptr && s.pool == nullptr && s.poolfill == 0 && s.offset == 0);
}

static void checkRefusesEverything(res_state *s) {
    float one[16] = {0};
    float *list[16] = {one, one, one, one, one, one, one, one, one, one, one, one, one, one, one, one};
    FUZZ_CHECK(res_push_interleaved(s, one, one, 1) == -1);
    FUZZ_CHECK(res_drain_interleaved(s, one) == -1);
    if (s->channels <= 16) {
        FUZZ_CHECK(res_push(s, list, (const SAMPLE **)list, 1) == -1);
        FUZZ_CHECK(res_drain(s, list) == -1);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int channels = in.ConsumeIntegralInRange<int>(-1, 8);
    const int outRate = pickRate(in), inRate = pickRate(in);
    const Options options = pickOptions(in);
    const bool firstInterleaved = in.ConsumeBool();
    Audio audio = {in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegralInRange<int>(0, 7)};

    static const bool verbose = getenv("RAVLYN_FUZZ_VERBOSE") != nullptr;  // for looking into a finding
    if (verbose) {
        fprintf(stderr, "%d channels, %d Hz from %d Hz, %s, special %d, options:", channels, outRate, inRate,
                firstInterleaved ? "interleaved first" : "planar first", audio.special);
        for (int i = 0; i < options.count; i++) fprintf(stderr, " %d=%g", options.op[i], options.value[i]);
        fprintf(stderr, "\n");
    }

    bool shapeKnown = outRate > 0 && inRate > 0 && options.valid;
    Shape shape = shapeKnown ? shapeOf(outRate, inRate, options.taps) : Shape{1, 1, 1};
    uint64_t table = shape.out * shape.taps;
    // Too large to build here, yet not large enough for res_init to refuse.
    if (shapeKnown && table > kMaxTable && table <= INT32_MAX && shape.taps * (uint64_t)channels <= INT32_MAX)
        return 0;

    res_state a, b;
    memset(&a, 0x5A, sizeof a);  // a failed init must not leave old bytes behind
    memset(&b, 0x5A, sizeof b);
    InitCall call = {&a, channels, outRate, inRate, options.count, &options};
    int rcA = initWith<4>(call, 0);
    call.state = &b;
    int rcB = initWith<4>(call, 0);
    FUZZ_CHECK(rcA == rcB);
    if (!shapeKnown || channels <= 0) FUZZ_CHECK(rcA == -1);
    if (rcA != 0) {
        FUZZ_CHECK(rcA == -1);
        checkCleared(a);
        FUZZ_CHECK(res_push_check(&a, 100) == 0 && res_push_max_input(&a, 100) == 0);
        checkRefusesEverything(&a);
        res_clear(&a);
        res_clear(&b);
        return 0;
    }
    FUZZ_CHECK(a.channels == (uint32_t)channels && a.outfreq == shape.out && a.infreq == shape.in);
    FUZZ_CHECK(a.taps == shape.taps && a.offset == 0 && a.poolfill == (int32_t)(a.taps / 2 + 1));

    // Bound the work: each output frame costs taps multiply-adds per channel.
    uint64_t perFrame = a.taps * (uint64_t)channels * (shape.out / shape.in + 1);
    size_t frameBudget = (size_t)std::min<uint64_t>(kMaxFrames, kMaxWork / perFrame + 1);

    // State a: pushes of the lengths the input picks, one kind of kernel.
    std::vector<float> stream, madeA;
    res_force_plain(0);
    while (in.remaining_bytes() > 0 && stream.size() / channels < frameBudget) {
        size_t frames = in.ConsumeIntegralInRange<size_t>(0, 3000);
        frames = std::min(frames, frameBudget - stream.size() / channels);
        int room = in.ConsumeIntegralInRange<int>(0, 4000);
        int capped = res_push_max_input(&a, (size_t)room);
        FUZZ_CHECK(capped >= 0 && res_push_check(&a, (size_t)capped) <= room);

        std::vector<float> source(frames * channels);
        for (float &v : source) v = audio.next();
        const int promised = res_push_check(&a, frames);
        FUZZ_CHECK(promised >= 0);
        int made;
        if (firstInterleaved) {
            std::vector<float> out((size_t)promised * channels);
            made = res_push_interleaved(&a, orEmpty(out), orEmpty(source), frames);
            madeA.insert(madeA.end(), out.begin(), out.begin() + (made > 0 ? made * channels : 0));
        } else {
            Planar src((uint32_t)channels, frames), out((uint32_t)channels, (size_t)promised);
            for (size_t f = 0; f < frames; f++)
                for (int c = 0; c < channels; c++) src.channel[c][f] = source[f * channels + c];
            std::vector<float *> srcList(src.pointers), dstList(out.pointers);
            static float none;
            for (auto &p : srcList) if (!p) p = &none;
            for (auto &p : dstList) if (!p) p = &none;
            made = res_push(&a, dstList.data(), (const SAMPLE **)srcList.data(), frames);
            for (int f = 0; f < (made > 0 ? made : 0); f++)
                for (int c = 0; c < channels; c++) madeA.push_back(out.channel[c][f]);
        }
        if (verbose) fprintf(stderr, "push %zu frames: %d made\n", frames, made);
        FUZZ_CHECK(made == promised);
        stream.insert(stream.end(), source.begin(), source.end());
    }

    // State b: all of it in one push through the other entry point and kernels.
    res_force_plain(1);
    const size_t total = stream.size() / channels;
    const int promisedB = res_push_check(&b, total);
    FUZZ_CHECK((size_t)promisedB * channels == madeA.size());
    std::vector<float> madeB;
    if (!firstInterleaved) {
        std::vector<float> out((size_t)promisedB * channels);
        FUZZ_CHECK(res_push_interleaved(&b, orEmpty(out), orEmpty(stream), total) == promisedB);
        madeB = out;
    } else {
        Planar src((uint32_t)channels, total), out((uint32_t)channels, (size_t)promisedB);
        for (size_t f = 0; f < total; f++)
            for (int c = 0; c < channels; c++) src.channel[c][f] = stream[f * channels + c];
        std::vector<float *> srcList(src.pointers), dstList(out.pointers);
        static float none;
        for (auto &p : srcList) if (!p) p = &none;
        for (auto &p : dstList) if (!p) p = &none;
        FUZZ_CHECK(res_push(&b, dstList.data(), (const SAMPLE **)srcList.data(), total) == promisedB);
        for (int f = 0; f < promisedB; f++)
            for (int c = 0; c < channels; c++) madeB.push_back(out.channel[c][f]);
    }
    double loudest = 0;
    for (float v : stream) loudest = fmax(loudest, fabs((double)v));
    const double slack = 1e-12 * loudest * fmax(1.0, fabs(options.gain)) * a.taps;
    if (audio.finite())
        for (size_t i = 0; i < madeA.size(); i++) FUZZ_CHECK(sameSample(madeA[i], madeB[i], slack));

    // The drains: the same tail from both.
    const int tailA = res_push_check(&a, a.taps / 2 - 1), tailB = res_push_check(&b, b.taps / 2 - 1);
    FUZZ_CHECK(tailA == tailB && tailA >= 0);
    std::vector<float> drainedA((size_t)tailA * channels);
    res_force_plain(0);
    FUZZ_CHECK(res_drain_interleaved(&a, orEmpty(drainedA)) == tailA);
    res_force_plain(1);
    Planar drainedB((uint32_t)channels, (size_t)tailB);
    std::vector<float *> dstList(drainedB.pointers);
    static float none;
    for (auto &p : dstList) if (!p) p = &none;
    FUZZ_CHECK(res_drain(&b, dstList.data()) == tailB);
    for (int f = 0; f < (audio.finite() ? tailA : 0); f++)
        for (int c = 0; c < channels; c++)
            FUZZ_CHECK(sameSample(drainedA[(size_t)f * channels + c], drainedB.channel[c][f], slack));
    res_force_plain(0);

    checkRefusesEverything(&a);
    checkRefusesEverything(&b);
    res_clear(&a);
    res_clear(&b);
    checkCleared(a);
    checkCleared(b);
    return 0;
}
