// Live figures of every codec through a local Icecast2: glass-to-listener
// latency (a marker emitted into JACK, timed when a listener's ffmpeg decodes
// it), the program's CPU per second of audio and its private memory
// (smaps_rollup's private pages; RssAnon beside it). A dummy JACK server, a
// private Icecast2 and ravlyn run on loopback and are stopped by PID at the
// end.
//
// usage: bench_codec_live [seconds per codec, default 35]
//   BENCH_CODECS  Encode names to run, e.g. "Opus,Ogg FLAC" (all when unset)
#include <jack/jack.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const int kRate = 44100;
const double kMarkerEvery = 5.0;   // seconds between markers: longer than any latency
const double kMarkerLength = 0.02;  // a 20 ms burst of 1 kHz
const int kMaxMarkers = 256;

double monotonicMicros() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// The marker client: a quiet noise bed (programme-like, so the encoders make
// pages at their usual pace: over silence libogg holds a Vorbis or FLAC page
// for seconds until it fills), and every kMarkerEvery seconds a loud burst on
// both ports; the time of each burst's first sample is kept.
struct Marker {
    jack_client_t *client = nullptr;
    jack_port_t *ports[2] = {nullptr, nullptr};
    long frame = 0;
    uint32_t seed = 1;
    std::atomic<int> count{0};
    double emittedAt[kMaxMarkers];  // CLOCK_MONOTONIC microseconds
};
Marker marker;

// JACK's real-time thread: arithmetic, the clock (vDSO, no system call) and
// one store per marker. A sample is at the glass a period before its cycle
// runs, plus its place in the period, as a sound card's capture would be.
int process(jack_nframes_t nframes, void *) {
    double cycleAt = monotonicMicros();
    float *out[2];
    for (int c = 0; c < 2; c++) out[c] = (float *)jack_port_get_buffer(marker.ports[c], nframes);
    long every = (long)(kMarkerEvery * kRate), length = (long)(kMarkerLength * kRate);
    for (jack_nframes_t i = 0; i < nframes; i++) {
        long inCycle = (marker.frame + (long)i) % every;
        marker.seed = marker.seed * 1664525u + 1013904223u;
        float v = 0.02f * ((float)(marker.seed >> 8) / (float)(1 << 24) - 0.5f);
        if (inCycle < length) v = 0.5f * (float)std::sin(2 * M_PI * 1000.0 * inCycle / kRate);
        if (inCycle == 0 && marker.frame + (long)i > 0) {
            int n = marker.count.load();
            if (n < kMaxMarkers) {
                marker.emittedAt[n] = cycleAt - (double)(nframes - i) * 1e6 / kRate;
                marker.count.store(n + 1);
            }
        }
        out[0][i] = out[1][i] = v;
    }
    marker.frame += nframes;
    return 0;
}

struct Codec {
    const char *name;
    const char *encode;
    const char *mount;
    const char *settings;
};

const Codec kCodecs[] = {
    {"Ogg Vorbis q4", "OggVorbis", "/live.ogg", "OggQuality=4\n"},
    {"MP3 CBR 128", "MP3", "/live.mp3", "LameCBRFlag=1\nLameQuality=2\nBitrateNominal=128\n"},
    {"Ogg FLAC 16-bit", "Ogg FLAC", "/live.oga", ""},
    {"AAC LC 128", "AAC", "/live.aac", "BitrateNominal=128\n"},
    {"Ogg Opus 128 VBR", "Opus", "/live.opus", "BitrateNominal=128\n"},
};

long procStatusKb(pid_t pid, const char *field) {
    std::string status = rtest::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + strlen(field) + 1, nullptr, 10);
}

// Private memory as the kernel counts it (smaps_rollup: clean and dirty
// pages no other process shares), in kB.
long privateKb(pid_t pid) {
    std::string rollup = rtest::readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long total = 0;
    for (const char *field : {"Private_Clean:", "Private_Dirty:"}) {
        size_t at = rollup.find(field);
        if (at != std::string::npos) total += strtol(rollup.c_str() + at + strlen(field), nullptr, 10);
    }
    return total;
}

double cpuSeconds(pid_t pid) {
    std::string stat = rtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
        size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 13) return -1;
    return (double)(atol(fields[11].c_str()) + atol(fields[12].c_str())) / (double)sysconf(_SC_CLK_TCK);
}

std::string config(const Codec &c, int port, const std::string &dir) {
    return "ServerType=Icecast2\nServer=127.0.0.1\nPort=" + std::to_string(port) +
           "\nServerPassword=sourcepass\nServerMountpoint=" + c.mount + "\nServerPublic=0\nEncode=" + c.encode +
           "\nNumberChannels=2\nSamplerate=44100\nLogFile=" + dir + "/ravlyn\nLogLevel=1\n" + c.settings;
}

void measure(const Codec &c, rtest::JackServer &jack, double seconds) {
    rtest::IcecastServer ice;
    if (!ice.start()) {
        printf("%-18s Icecast2 did not start\n", c.name);
        return;
    }
    rtest::TempDir dir;
    rtest::writeFile(dir.file("ravlyn.cfg"), config(c, ice.port, dir.path));
    rtest::Process ravlyn;
    ravlyn.start({RAVLYN_BINARY, "-c", dir.file("ravlyn.cfg"), "marker:out_l", "marker:out_r"}, jack.env(), dir.path);
    if (!ravlyn.waitForOutput("SERVER: Connected", 20) || !ice.waitForMount(c.mount, 15)) {
        printf("%-18s did not connect\n%s", c.name, ravlyn.out().c_str());
        return;
    }
    rtest::Process listener;
    listener.start({"ffmpeg", "-nostdin", "-v", "error", "-fflags", "nobuffer", "-flags", "low_delay", "-probesize",
                    "4096", "-analyzeduration", "0", "-i", ice.listenUrl(c.mount), "-ac", "1", "-ar", "44100",
                    "-f", "s16le", "-flush_packets", "1", "pipe:1"});
    // Icecast's burst hands a new listener seconds of older audio at once;
    // markers in it are not counted.
    double countFrom = rtest::monotonicSeconds() + 5;
    double cpuStart = cpuSeconds(ravlyn.pid), wallStart = rtest::monotonicSeconds();
    std::vector<double> latencies;
    size_t read = 0;
    long quiet = 0;
    double end = rtest::monotonicSeconds() + seconds;
    while (rtest::monotonicSeconds() < end) {
        std::string out = listener.out();
        double now = monotonicMicros();
        for (; read + 2 <= out.size(); read += 2) {
            int16_t s = (int16_t)((unsigned char)out[read] | (unsigned char)out[read + 1] << 8);
            if (std::abs((int)s) < 3000) {
                quiet++;
                continue;
            }
            if (quiet > kRate / 2 && rtest::monotonicSeconds() >= countFrom) {
                // The newest marker emitted before now is the one heard.
                int n = marker.count.load();
                double best = -1;
                for (int i = 0; i < n; i++) {
                    double emitted = marker.emittedAt[i];
                    if (emitted <= now) best = now - emitted;
                }
                if (best >= 0) latencies.push_back(best / 1e3);
            }
            quiet = 0;
        }
        usleep(1000);
    }
    double cpu = cpuSeconds(ravlyn.pid) - cpuStart, wall = rtest::monotonicSeconds() - wallStart;
    long anon = procStatusKb(ravlyn.pid, "RssAnon"), rss = procStatusKb(ravlyn.pid, "VmRSS");
    long priv = privateKb(ravlyn.pid);
    std::sort(latencies.begin(), latencies.end());
    printf("%-18s latency ms: ", c.name);
    if (latencies.empty()) {
        printf("none heard");
    } else {
        printf("median %6.0f  min %6.0f  max %6.0f (%zu markers)", latencies[latencies.size() / 2], latencies.front(),
               latencies.back(), latencies.size());
    }
    printf("   CPU %5.2f ms/s   private %6ld kB   RssAnon %6ld kB   VmRSS %6ld kB\n", cpu / wall * 1e3, priv, anon,
           rss);
    fflush(stdout);
    listener.stop();
    ravlyn.stop();
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 35;
    rtest::JackServer jack;
    if (!jack.start(kRate, 1024)) {
        fprintf(stderr, "bench_codec_live: the JACK server did not start\n");
        return 1;
    }
    rtest::setEnvironment(jack.env());
    jack_status_t status;
    marker.client = jack_client_open("marker", (jack_options_t)(JackNoStartServer | JackUseExactName), &status);
    if (!marker.client) {
        fprintf(stderr, "bench_codec_live: cannot open the marker client\n");
        return 1;
    }
    marker.ports[0] = jack_port_register(marker.client, "out_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    marker.ports[1] = jack_port_register(marker.client, "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(marker.client, process, nullptr);
    jack_activate(marker.client);
    printf("glass to listener through a local Icecast2 (listener: ffmpeg without buffering), JACK period 1024 at %d Hz,"
           " a marker every %.0f s, %.0f s per codec\n",
           kRate, kMarkerEvery, seconds);
    const char *only = getenv("BENCH_CODECS");  // e.g. "Opus,FLAC": only these
    for (const Codec &c : kCodecs)
        if (!only || strstr(only, c.encode)) measure(c, jack, seconds);
    jack_client_close(marker.client);
    return 0;
}
