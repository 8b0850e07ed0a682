// Resampler speed and quality, side by side in one process on the same input:
// ravlyn's shipped form (vector and plain kernels), the straightforward form
// (one double dot product per output, the history walked sample by sample),
// and libsamplerate, speexdsp and libsoxr at their common settings.
//
// Work: 48000 -> 44100 and 44100 -> 48000 Hz, stereo float, blocks of 2048
// frames. Speed is "times real time": output frames per CPU second divided by
// the output rate, the median of repetitions run in random order (on a busy
// machine, pin it: taskset -c N bench_resample). Every speed figure is printed beside the converter's
// quality on the same work: the -3 dB passband edge, the worst alias (or, when
// upsampling, image) level for tones near and above the band edge, and the SNR
// of a 1 kHz sine at -1 dBFS.
#include <benchmark/benchmark.h>
#include <math.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "resample.h"
#include "resample_internal.h"

namespace {

const double kPi = 3.14159265358979323846;
const size_t kBlock = 2048;
const size_t kRoom = 8192;  // output frames per block, far more than any converter makes

// A stereo interleaved float converter fed block by block.
struct Converter {
    virtual ~Converter() {}
    virtual bool open(int inRate, int outRate) = 0;
    virtual size_t push(const float *in, size_t frames, float *out) = 0;
    virtual void close() = 0;
};

struct Ravlyn : Converter {
    res_state s;
    bool plain;
    explicit Ravlyn(bool p) : plain(p) { memset(&s, 0, sizeof s); }
    bool open(int inRate, int outRate) override {
        res_force_plain(plain ? 1 : 0);
        return res_init(&s, 2, outRate, inRate, RES_END) == 0;
    }
    size_t push(const float *in, size_t frames, float *out) override {
        int n = res_push_interleaved(&s, out, in, frames);
        return n < 0 ? 0 : (size_t)n;
    }
    void close() override {
        res_clear(&s);
        res_force_plain(0);
    }
};

// The straightforward form: per channel, per output, one dot product in
// double over the newest `taps` inputs, walking back through the block and
// then into the history; the same table and the same counts as ravlyn's.
struct Straightforward : Converter {
    res_state s;
    std::vector<std::vector<float>> pool;
    Straightforward() { memset(&s, 0, sizeof s); }
    bool open(int inRate, int outRate) override {
        if (res_init(&s, 2, outRate, inRate, RES_END) != 0) return false;
        pool.assign(2, std::vector<float>(s.taps, 0.0f));
        return true;
    }
    int pushChannel(float *pl, int32_t &fill, int32_t &offset, float *dst, const float *src, size_t L) {
        const uint32_t taps = s.taps;
        while ((uint32_t)fill < taps && L > 0) {
            pl[fill++] = *src;
            src += 2;
            L--;
        }
        if ((uint32_t)fill < taps) return 0;
        size_t cur = 0;
        int n = 0;
        while (cur < L) {
            const float *row = s.table + (size_t)offset * taps;
            double acc = 0.0;
            uint32_t j = 0;
            for (; j < taps && j <= cur; j++) acc += (double)row[j] * (double)src[(cur - j) * 2];
            for (; j < taps; j++) acc += (double)row[j] * (double)pl[taps - (j - cur)];
            dst[(size_t)n * 2] = (float)acc;
            n++;
            offset += (int32_t)s.infreq;
            while (offset >= (int32_t)s.outfreq) {
                offset -= (int32_t)s.outfreq;
                cur++;
            }
        }
        size_t a = cur;
        if (a < taps) {
            memmove(pl, pl + a, (taps - a) * sizeof(float));
            for (size_t i = 0; i < L; i++) pl[taps - a + i] = src[i * 2];
        } else {
            for (size_t i = a - taps, k = 0; i < L; i++, k++) pl[k] = src[i * 2];
        }
        fill = (int32_t)(taps - (a - L));
        return n;
    }
    size_t push(const float *in, size_t frames, float *out) override {
        int32_t fill = 0, offset = 0;
        int n = 0;
        for (int c = 0; c < 2; c++) {
            fill = s.poolfill;
            offset = s.offset;
            n = pushChannel(pool[c].data(), fill, offset, out + c, in + c, frames);
        }
        s.poolfill = fill;
        s.offset = offset;
        return (size_t)n;
    }
    void close() override { res_clear(&s); }
};

struct SincFastest : Converter {
    SRC_STATE *st = nullptr;
    double ratio = 1;
    bool open(int inRate, int outRate) override {
        int err = 0;
        st = src_new(SRC_SINC_FASTEST, 2, &err);
        ratio = (double)outRate / inRate;
        return st != nullptr;
    }
    size_t push(const float *in, size_t frames, float *out) override {
        SRC_DATA d;
        memset(&d, 0, sizeof d);
        d.data_in = in;
        d.input_frames = (long)frames;
        d.data_out = out;
        d.output_frames = (long)kRoom;
        d.src_ratio = ratio;
        if (src_process(st, &d) != 0) return 0;
        return (size_t)d.output_frames_gen;
    }
    void close() override { st = src_delete(st); }
};

struct Speex3 : Converter {
    SpeexResamplerState *st = nullptr;
    bool open(int inRate, int outRate) override {
        int err = 0;
        st = speex_resampler_init(2, (spx_uint32_t)inRate, (spx_uint32_t)outRate, 3, &err);
        return st != nullptr;
    }
    size_t push(const float *in, size_t frames, float *out) override {
        spx_uint32_t ilen = (spx_uint32_t)frames, olen = (spx_uint32_t)kRoom;
        speex_resampler_process_interleaved_float(st, in, &ilen, out, &olen);
        return olen;
    }
    void close() override {
        speex_resampler_destroy(st);
        st = nullptr;
    }
};

struct Soxr : Converter {
    unsigned long recipe;
    soxr_t st = nullptr;
    explicit Soxr(unsigned long r) : recipe(r) {}
    bool open(int inRate, int outRate) override {
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
        soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        st = soxr_create(inRate, outRate, 2, &err, &io, &q, &rt);
        return st != nullptr && !err;
    }
    size_t push(const float *in, size_t frames, float *out) override {
        size_t idone = 0, odone = 0;
        soxr_process(st, in, frames, &idone, out, kRoom, &odone);
        return odone;
    }
    void close() override {
        soxr_delete(st);
        st = nullptr;
    }
};

struct Entry {
    const char *name;
    std::unique_ptr<Converter> (*make)();
};
const Entry kConverters[] = {
    {"ravlyn", [] { return std::unique_ptr<Converter>(new Ravlyn(false)); }},
    {"ravlyn plain kernels", [] { return std::unique_ptr<Converter>(new Ravlyn(true)); }},
    {"straightforward form", [] { return std::unique_ptr<Converter>(new Straightforward()); }},
    {"libsamplerate SINC_FASTEST", [] { return std::unique_ptr<Converter>(new SincFastest()); }},
    {"speexdsp quality 3", [] { return std::unique_ptr<Converter>(new Speex3()); }},
    {"libsoxr QQ", [] { return std::unique_ptr<Converter>(new Soxr(SOXR_QQ)); }},
    {"libsoxr HQ", [] { return std::unique_ptr<Converter>(new Soxr(SOXR_HQ)); }},
};

struct Direction {
    int inRate, outRate;
};
const Direction kDirections[] = {{48000, 44100}, {44100, 48000}};

// Programme-like input: a few tones over pink-ish noise, below full scale.
std::vector<float> programme(int rate, double seconds) {
    std::mt19937 rng(12345);
    std::normal_distribution<double> noise(0.0, 0.05);
    size_t frames = (size_t)(rate * seconds);
    std::vector<float> v(2 * frames);
    double lp = 0;
    for (size_t i = 0; i < frames; i++) {
        double t = (double)i / rate;
        lp = 0.9 * lp + noise(rng);
        double x = 0.3 * sin(2 * kPi * 220 * t) + 0.15 * sin(2 * kPi * 3150 * t) + 0.05 * sin(2 * kPi * 11000 * t) + lp;
        v[2 * i] = (float)x;
        v[2 * i + 1] = (float)(0.8 * x - 0.1 * sin(2 * kPi * 440 * t));
    }
    return v;
}

void runSpeed(benchmark::State &state, const Entry *e, Direction d) {
    std::vector<float> input = programme(d.inRate, 1.0);
    std::vector<float> out(2 * kRoom);
    std::unique_ptr<Converter> c = e->make();
    if (!c->open(d.inRate, d.outRate)) {
        state.SkipWithError("converter did not open");
        return;
    }
    const size_t frames = input.size() / 2;
    double produced = 0;
    for (auto _ : state) {
        for (size_t at = 0; at + kBlock <= frames; at += kBlock) {
            size_t n = c->push(input.data() + 2 * at, kBlock, out.data());
            benchmark::DoNotOptimize(out.data());
            produced += (double)n;
        }
    }
    c->close();
    state.counters["x_realtime"] = benchmark::Counter(produced / d.outRate, benchmark::Counter::kIsRate);
}

// ---- quality -----------------------------------------------------------------

// One second of the left output for a stereo tone, after a quarter second
// for the converter to settle.
std::vector<double> toneThrough(const Entry &e, Direction d, double freq, double amp) {
    std::unique_ptr<Converter> c = e.make();
    std::vector<double> y;
    if (!c->open(d.inRate, d.outRate)) return y;
    std::vector<float> block(2 * kBlock), out(2 * kRoom);
    const size_t want = (size_t)d.outRate + (size_t)d.outRate / 4;
    size_t t = 0;
    while (y.size() < want) {
        for (size_t i = 0; i < kBlock; i++, t++) block[2 * i] = block[2 * i + 1] = (float)(amp * sin(2 * kPi * freq * (double)t / d.inRate));
        size_t n = c->push(block.data(), kBlock, out.data());
        for (size_t i = 0; i < n; i++) y.push_back(out[2 * i]);
    }
    c->close();
    y.erase(y.begin(), y.begin() + d.outRate / 4);
    y.resize((size_t)d.outRate);
    return y;
}

// Least-squares amplitude of a tone at an integer frequency over one second,
// and the RMS of what remains.
struct Fit {
    double amp, residual, rms;
};
Fit fitTone(const std::vector<double> &y, double freq, int rate) {
    double s = 0, c = 0, all = 0;
    const size_t n = y.size();
    for (size_t i = 0; i < n; i++) {
        double ph = 2 * kPi * freq * (double)i / rate;
        s += y[i] * sin(ph);
        c += y[i] * cos(ph);
        all += y[i] * y[i];
    }
    s *= 2.0 / n;
    c *= 2.0 / n;
    double res = 0;
    for (size_t i = 0; i < n; i++) {
        double ph = 2 * kPi * freq * (double)i / rate;
        double e = y[i] - (s * sin(ph) + c * cos(ph));
        res += e * e;
    }
    return {sqrt(s * s + c * c), sqrt(res / n), sqrt(all / n)};
}

double db(double ratio) { return 20.0 * log10(ratio > 1e-30 ? ratio : 1e-30); }

double gainDb(const Entry &e, Direction d, double f) {
    const double amp = 0.5;
    std::vector<double> y = toneThrough(e, d, f, amp);
    return y.empty() ? -999 : db(fitTone(y, f, d.outRate).amp / amp);
}

// Frequency where the gain falls through -3 dB, by bisection over whole hertz.
double edgeHz(const Entry &e, Direction d) {
    double lo = 10000, hi = std::min(d.inRate, d.outRate) / 2.0 - 10;
    if (gainDb(e, d, hi) > -3.0) return hi;
    while (hi - lo > 1) {
        double mid = floor((lo + hi) / 2);
        (gainDb(e, d, mid) > -3.0 ? lo : hi) = mid;
    }
    return lo;
}

// Downsampling: the loudest output for tones between the output Nyquist and
// the input Nyquist, all of which can only come back as aliases. Upsampling:
// the loudest output other than the tone itself, for tones in the top of the
// input band, which can only be images above the input Nyquist.
double worstFoldDb(const Entry &e, Direction d) {
    const double amp = 0.5;
    double worst = -999;
    if (d.outRate < d.inRate) {
        for (double f = d.outRate / 2.0 + 100; f < d.inRate / 2.0; f += 100) {
            std::vector<double> y = toneThrough(e, d, f, amp);
            worst = std::max(worst, db(fitTone(y, f, d.outRate).rms / (amp / sqrt(2.0))));
        }
    } else {
        for (double f = 18000; f < d.inRate / 2.0; f += 200) {
            std::vector<double> y = toneThrough(e, d, f, amp);
            worst = std::max(worst, db(fitTone(y, f, d.outRate).residual / (amp / sqrt(2.0))));
        }
    }
    return worst;
}

double snrDb(const Entry &e, Direction d) {
    const double amp = pow(10.0, -1.0 / 20.0);
    std::vector<double> y = toneThrough(e, d, 1000, amp);
    Fit f = fitTone(y, 1000, d.outRate);
    return db((f.amp / sqrt(2.0)) / f.residual);
}

// ---- report ------------------------------------------------------------------

std::map<std::string, double> gSpeed;

// Keeps the median of the repetitions (or the one run when there are none).
struct Collector : benchmark::ConsoleReporter {
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("x_realtime");
            if (it == r.counters.end()) continue;
            const std::string &name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                gSpeed[name] = it->second.value;
            else if (r.run_type == Run::RT_Iteration && !gSpeed.count(name))
                gSpeed[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string benchName(const Entry &e, Direction d) {
    return std::string(e.name) + "/" + std::to_string(d.inRate) + "->" + std::to_string(d.outRate);
}

void printSummary() {
    for (const Direction &d : kDirections) {
        printf("\n%d -> %d Hz, stereo float, blocks of %zu frames\n", d.inRate, d.outRate, kBlock);
        printf("%-28s %12s %10s %12s %12s %10s\n", "converter", "x real time", "ravlyn is", "-3 dB edge",
               d.outRate < d.inRate ? "worst alias" : "worst image", "SNR 1 kHz");
        double ours = gSpeed[benchName(kConverters[0], d)];
        for (const Entry &e : kConverters) {
            double speed = gSpeed[benchName(e, d)];
            printf("%-28s %12.0f %9.2fx %9.0f Hz %9.1f dB %7.1f dB\n", e.name, speed, speed > 0 ? ours / speed : 0.0,
                   edgeHz(e, d), worstFoldDb(e, d), snrDb(e, d));
            fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    // --speed-only skips the quality figures (they take a few seconds).
    bool speedOnly = false;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--speed-only") == 0) {
            speedOnly = true;
            for (int k = i; k + 1 < argc; k++) argv[k] = argv[k + 1];
            argc--;
            break;
        }
    for (const Entry &e : kConverters)
        for (const Direction &d : kDirections)
            benchmark::RegisterBenchmark(benchName(e, d).c_str(), runSpeed, &e, d)->Unit(benchmark::kMillisecond);
    // Defaults for a shared, noisy machine: repetitions in random order, and
    // the median of each; flags given on the command line come later and win.
    std::vector<char *> args(argv, argv + argc);
    char reps[] = "--benchmark_repetitions=5", mix[] = "--benchmark_enable_random_interleaving=true",
         only[] = "--benchmark_display_aggregates_only=true", minTime[] = "--benchmark_min_time=0.3";
    args.insert(args.begin() + 1, {reps, mix, only, minTime});
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    if (!speedOnly) printSummary();
    benchmark::Shutdown();
    return 0;
}
