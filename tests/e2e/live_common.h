// Shared rig of the live end-to-end tests: a dummy JACK server with the tone
// client, a private Icecast2 and the ravlyn program started as a user would,
// all on loopback and all stopped by PID when the rig goes out of scope.
#ifndef RAVLYN_LIVE_COMMON_H
#define RAVLYN_LIVE_COMMON_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "ogg_archive.h"

namespace live {

using rtest::countOf;  // one definition, in the harness

const double kToneAmplitude = 0.5;
const double kLeftHz = 440.0;
const double kRightHz = 660.0;

struct StreamSettings {
    std::string encode = "OggVorbis";  // or "MP3"
    std::string mount = "/live.ogg";
    int channels = 2;
    int samplerate = 44100;
    int reconnectSecs = 3;
    bool archive = false;
    bool wav = false;
    std::string titleFile;
    std::string extra;  // more key=value lines
};

inline std::string configText(const StreamSettings &s, int port, const std::string &dir) {
    std::string t;
    t += "ServerType=Icecast2\n";
    t += "Server=127.0.0.1\n";
    t += "Port=" + std::to_string(port) + "\n";
    t += "ServerPassword=sourcepass\n";
    t += "ServerMountpoint=" + s.mount + "\n";
    t += "ServerPublic=0\n";
    t += "ServerName=ravlyn live test\n";
    t += "ServerDescription=live test\n";
    t += "Encode=" + s.encode + "\n";
    t += "OggQuality=4\n";
    t += "BitrateNominal=128\n";
    t += "LameCBRFlag=1\n";
    t += "LameQuality=2\n";
    t += "NumberChannels=" + std::to_string(s.channels) + "\n";
    t += "Samplerate=" + std::to_string(s.samplerate) + "\n";
    t += "AutomaticReconnectSecs=" + std::to_string(s.reconnectSecs) + "\n";
    t += "SaveDirectoryFlag=" + std::string(s.archive ? "1" : "0") + "\n";
    t += "SaveDirectory=" + dir + "/archive\n";
    t += "SaveAsWAV=" + std::string(s.wav ? "1" : "0") + "\n";
    t += "ExternalFile=" + s.titleFile + "\n";
    t += "LogFile=" + dir + "/ravlyn\n";
    t += "LogLevel=2\n";
    t += s.extra;
    return t;
}

// Lines of `text` that start with `prefix`.
inline std::vector<std::string> linesStartingWith(const std::string &text, const std::string &prefix) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Waits until pred() holds; false at the deadline.
template <typename Pred> bool waitUntil(double timeoutSeconds, Pred pred, double stepSeconds = 0.1) {
    double deadline = rtest::monotonicSeconds() + timeoutSeconds;
    for (;;) {
        if (pred()) return true;
        if (rtest::monotonicSeconds() >= deadline) return false;
        rtest::sleepSeconds(stepSeconds);
    }
}

// Power of one frequency in one channel (Goertzel), normalised so that a
// sine of amplitude A gives about A * A / 4.
inline double tonePower(const rtest::DecodedAudio &a, int channel, double hz, size_t first, size_t count) {
    double w = 2.0 * M_PI * hz / a.rate, coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < count; i++) {
        double s0 = a.samples[(first + i) * a.channels + channel] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return power / ((double)count * count);
}

// Every window of 50 ms after the first second carries the tone at a steady
// level: a dropped or repeated block shows as a dip or a jump.
inline void expectSteadyTone(const rtest::DecodedAudio &a, int channel, double hz, double amplitude) {
    SCOPED_TRACE("channel " + std::to_string(channel) + " at " + std::to_string(hz) + " Hz");
    const size_t window = (size_t)(a.rate / 20), start = (size_t)a.rate;
    ASSERT_GT(a.frames(), start + 20 * window) << "too little audio decoded";
    double expectedRms = amplitude / std::sqrt(2.0);
    int bad = 0;
    for (size_t f = start; f + window <= a.frames(); f += window) {
        double rms = rtest::rmsLevel(a, channel, f, window);
        double share = std::sqrt(2.0 * tonePower(a, channel, hz, f, window));  // rms of the tone alone
        if (std::fabs(rms - expectedRms) > 0.2 * expectedRms || share < 0.8 * expectedRms) {
            if (bad++ < 5) ADD_FAILURE() << "window at " << (double)f / a.rate << " s: rms " << rms << ", tone " << share;
        }
    }
    EXPECT_EQ(bad, 0);
}

// Sanitizer builds: ravlyn reports races and memory faults on stderr. It is
// stopped first (SIGTERM takes the shutdown path) so the end counts too. A
// thread that libjack itself leaves unjoined is not ours to fix.
inline void expectNoSanitizerReports(rtest::Process &ravlyn) {
    ravlyn.stop();
    const std::string err = ravlyn.err();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    for (const std::string &line : linesStartingWith(err, "SUMMARY: ThreadSanitizer: ")) {
        bool jackOwn = line.find("thread leak (") != std::string::npos && line.find("libjack") != std::string::npos;
        EXPECT_TRUE(jackOwn) << "ravlyn's stderr:\n" << err;
    }
}

struct Rig {
    rtest::TempDir dir;
    rtest::JackServer jack;
    rtest::ToneClient tone;
    rtest::IcecastServer ice;
    rtest::Process ravlyn;
    std::string config;
    std::vector<std::string> extraEnv;  // added to the JACK server's environment for ravlyn

    bool startJack(int rate = 44100, int period = 1024) {
        if (!jack.start(rate, period)) return false;
        return tone.start(jack, "tone", kLeftHz, kRightHz, kToneAmplitude);
    }
    std::string writeConfig(const StreamSettings &s, int port) {
        config = dir.file("ravlyn.cfg");
        rtest::writeFile(config, configText(s, port, dir.path));
        return config;
    }
    // ravlyn -c <config> <args...>, with the JACK server's environment.
    bool startRavlyn(const std::vector<std::string> &args) {
        std::vector<std::string> argv{RAVLYN_BINARY, "-c", config};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = jack.env();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return ravlyn.start(argv, env, dir.path);
    }
    bool startToneStream(const StreamSettings &s) {
        writeConfig(s, ice.port);
        return startRavlyn({"tone:out_l", "tone:out_r"});
    }
    bool connected(double timeoutSeconds = 20) { return ravlyn.waitForOutput("SERVER: Connected", timeoutSeconds); }
    std::string archiveDir() const { return dir.file("archive"); }
    void makeArchiveDir() { rtest::runCommand({"mkdir", "-p", archiveDir()}, 5); }

    // Shown when a test failed, so the cause is in the log.
    void report() {
        if (!::testing::Test::HasFailure()) return;
        fprintf(stderr, "--- ravlyn stdout\n%s--- ravlyn stderr\n%s---\n", ravlyn.out().c_str(), ravlyn.err().c_str());
    }
    void expectNoSanitizerReports() { live::expectNoSanitizerReports(ravlyn); }
    ~Rig() {
        if (ravlyn.pid > 0) expectNoSanitizerReports();
        report();
    }
};

inline bool contains(const std::vector<std::string> &list, const std::string &item) {
    for (const std::string &s : list)
        if (s == item) return true;
    return false;
}

// ravlyn runs, and its capture client is still registered with JACK and
// still fed by the tone client.
inline void expectJackClientAlive(Rig &rig) {
    EXPECT_TRUE(rig.ravlyn.running());
    std::vector<std::string> ports = rig.jack.ports();
    EXPECT_TRUE(contains(ports, "ravlyn:in_1")) << "ports listed by JACK: " << ports.size();
    EXPECT_TRUE(contains(ports, "ravlyn:in_2"));
    EXPECT_TRUE(contains(rig.jack.connections("ravlyn:in_1"), "tone:out_l"));
    EXPECT_TRUE(contains(rig.jack.connections("ravlyn:in_2"), "tone:out_r"));
}

// A listener on the mount hears the tone: kLeftHz left, kRightHz right, in
// `seconds` of decoded stream.
inline void expectToneOnMount(Rig &rig, const std::string &mount, double seconds) {
    ASSERT_TRUE(rig.ice.waitForMount(mount, 15));
    rtest::DecodedAudio a;
    ASSERT_TRUE(rtest::decodeWithFfmpeg(rig.ice.listenUrl(mount), seconds, &a));
    ASSERT_EQ(a.channels, 2);
    EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), kLeftHz, 2.0);
    EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), kRightHz, 2.0);
}

// Phase of `hz` at the first frame of a window (x ~ A cos(w n + phase)), and
// the amplitude A.
inline void phaseAt(const rtest::DecodedAudio &a, int channel, double hz, size_t first, size_t count, double *phase,
             double *amplitude) {
    double w = 2 * M_PI * hz / a.rate, c = 0, s = 0;
    for (size_t n = 0; n < count; n++) {
        double x = a.samples[(first + n) * a.channels + channel];
        c += x * cos(w * n);
        s += x * sin(w * n);
    }
    *phase = atan2(-s, c);
    *amplitude = 2 * sqrt(c * c + s * s) / count;
}

inline double wrapped(double radians) { return remainder(radians, 2 * M_PI); }

// Every 0.1 s window continues the one before: the tone's phase advanced by
// exactly the window's length and its level is the same. A lost or repeated
// piece anywhere, at a cut or not, shows as a lasting phase jump. With
// edgeNoise, a window at one of the joins (frame positions) may be disturbed
// (a lossy codec ending one stream and starting the next), but the window
// after it must still be in phase with the one before: nothing lost (one
// starting within 250 ms of the join may still differ in level, and the
// level is taken anew after it). The largest level change of such a window
// is printed. Returns the windows read.
inline int expectToneContinues(const rtest::DecodedAudio &a, int channel, double hz, const std::vector<size_t> &joins,
                        bool edgeNoise) {
    const size_t window = (size_t)a.rate / 10;
    const double advance = 2 * M_PI * hz * window / a.rate;
    int bad = 0, checked = 0, edgeWindows = 0;
    double reference = 0, level = 0, worstEdge = 0;
    bool started = false, relevel = false;
    for (size_t f = (size_t)a.rate; f + window <= a.frames() - (size_t)a.rate / 2; f += window, checked++) {
        double phase, amplitude;
        phaseAt(a, channel, hz, f, window, &phase, &amplitude);
        double offset = wrapped(phase - checked * advance);  // constant while nothing is lost
        if (!started) {
            reference = offset;
            level = amplitude;
            started = true;
            continue;
        }
        bool inPhase = std::fabs(wrapped(offset - reference)) <= 0.05;
        bool steady = std::fabs(amplitude - level) < 0.05 * level;
        bool settled = relevel && std::fabs(amplitude - level) < 0.15 * level;
        if (inPhase && (steady || settled)) {
            reference = offset;
            level = amplitude;
            relevel = false;
            continue;
        }
        bool atJoin = false, settling = false;
        for (size_t j : joins) {
            atJoin |= j + window / 2 >= f && j <= f + window + window / 2;
            // A lossy encoder and decoder starting a new stream (Opus's
            // pre-roll, its first frames' band energies) settle within about
            // 250 ms, and a tone's level may then be a few per cent off the
            // old stream's (within 15 %): the level of a window starting in that time may
            // differ, its phase may not, and the new level holds after it.
            settling |= j <= f && f < j + (size_t)a.rate / 4;
        }
        if (edgeNoise && (atJoin || (settling && inPhase))) {
            edgeWindows++;
            worstEdge = std::max(worstEdge, std::fabs(amplitude - level) / level);
            relevel = true;
            continue;
        }
        if (bad++ < 5)
            ADD_FAILURE() << "at " << (double)f / a.rate << " s: phase off by " << wrapped(offset - reference)
                          << " rad, level " << level << " -> " << amplitude;
    }
    EXPECT_EQ(bad, 0);
    if (edgeNoise)
        printf("FIGURES split joins=%zu disturbed_windows=%d worst_level_change=%.1f%%\n", joins.size(), edgeWindows,
               100 * worstEdge);
    return checked;
}

// WAV data of every file in order, in one file with a header of its own.
inline std::string joinWav(const std::vector<std::string> &paths, const std::string &out) {
    std::string data;
    for (const std::string &p : paths) data += rtest::readFile(p).substr(44);
    std::string header = rtest::readFile(paths[0]).substr(0, 44);
    uint32_t size = (uint32_t)data.size(), riff = size + 36;
    memcpy(&header[4], &riff, 4);
    memcpy(&header[40], &size, 4);
    rtest::writeFile(out, header + data);
    return out;
}

inline std::string joinBytes(const std::vector<std::string> &paths, const std::string &out) {
    std::string all;
    for (const std::string &p : paths) all += rtest::readFile(p);
    rtest::writeFile(out, all);
    return out;
}

}  // namespace live

#endif
