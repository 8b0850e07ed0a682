// Decoding with ffmpeg and simple measurements of the decoded audio.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "harness.h"

namespace rtest {

// Each byte goes through unsigned char first, since a plain char of 0x80 or more could sign-extend
// and flood the upper bits. Bytes 44 AC 00 00 (hex) give 0xAC44, which is 44100. The caller must
// make sure that four bytes exist at that offset.
static uint32_t le32(const std::string &b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

static uint16_t le16(const std::string &b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// 16-bit PCM WAV as ffmpeg writes it; a data size it could not fill in
// (0 or ~0 when cut short) means "to the end of the file".
static bool parseWav(const std::string &wav, DecodedAudio *out) {
    // The RIFF size in bytes 4 to 7 is not checked; the walk below is bounded by the real length
    // of the file instead.
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return false;
    size_t at = 12;
    int bits = 0;
    // A whole 8-byte chunk header must be left, which keeps the id and size reads inside the
    // string.
    while (at + 8 <= wav.size()) {
        std::string id = wav.substr(at, 4);
        size_t size = le32(wav, at + 4);
        size_t body = at + 8;
        // The format has to come before the data: bits stays 0 until this branch has run, and a
        // data chunk met first is refused.
        if (id == "fmt " && body + 16 <= wav.size()) {
            out->channels = le16(wav, body + 2);
            out->rate = static_cast<int>(le32(wav, body + 4));
            bits = le16(wav, body + 14);
        } else if (id == "data") {
            if (bits != 16 || out->channels <= 0) return false;
            // The clamp also keeps the sample loop inside the string when the header promises more
            // bytes than were written.
            if (size == 0 || size > wav.size() - body) size = wav.size() - body;
            size_t count = size / 2;
            out->samples.resize(count);
            // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
            for (size_t i = 0; i < count; ++i)
                out->samples[i] = static_cast<int16_t>(le16(wav, body + 2 * i)) / 32768.0f;
            return true;
        }
        // RIFF chunks are padded to an even length, so a 5-byte chunk moves the position by 6.
        // Without the pad byte, each later header would be read one byte off.
        at = body + size + (size & 1);
    }
    return false;
}

// Returns true only when ffmpeg exits with 0 and its WAV parses. After a timeout or an error *out
// may still hold the part decoded so far, so a caller can measure it despite the false result. A
// seconds value of 0 or less sets no length limit.
bool decodeWithFfmpeg(const std::string &input, double seconds, DecodedAudio *out, double timeoutSeconds,
                      const std::vector<std::string> &inputOptions) {
    *out = DecodedAudio();
    TempDir tmp;
    std::string wav = tmp.file("decoded.wav");
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"};
    // ffmpeg applies options to the next file named, so these must stand before -i to affect the
    // input.
    argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
    argv.insert(argv.end(), {"-i", input});
    if (seconds > 0) argv.insert(argv.end(), {"-t", std::to_string(seconds)});
    argv.insert(argv.end(), {"-vn", "-c:a", "pcm_s16le", "-f", "wav", wav});
    Process ffmpeg;
    if (!ffmpeg.start(argv)) return false;
    int status = ffmpeg.wait(timeoutSeconds);
    if (status == -1) {
        ffmpeg.stop(5.0);  // ffmpeg closes the file properly on SIGTERM
        fprintf(stderr, "harness: ffmpeg on %s timed out after %.0f s\n", input.c_str(), timeoutSeconds);
    } else if (status != 0) {
        fprintf(stderr, "harness: ffmpeg on %s failed (%d): %s\n", input.c_str(), status, ffmpeg.err().c_str());
    }
    // Parsed whatever the status was, and only after the process has been waited for or stopped.
    bool parsed = parseWav(readFile(wav), out);
    return status == 0 && parsed;
}

// The extension picks the codec, case-sensitively; any name other than .mp3 or .ogg gets 16-bit
// PCM. For 440 Hz, amplitude 0.5 and two channels the source starts
// "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t)".
bool makeToneFile(const std::string &path, double hz, double seconds, int rate, int channels, double amplitude) {
    std::string codec = "pcm_s16le";
    std::vector<std::string> quality;
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".mp3") == 0) {
        codec = "libmp3lame";
        quality = {"-b:a", "128k"};
    } else if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".ogg") == 0) {
        codec = "libvorbis";
        quality = {"-q:a", "4"};
    }
    // One expression per channel: an upmix would scale the level.
    std::ostringstream tone, source;
    tone << amplitude << "*sin(2*PI*" << hz << "*t)";
    source << "aevalsrc=" << tone.str();
    for (int c = 1; c < channels; ++c) source << "|" << tone.str();
    source << ":s=" << rate << ":d=" << seconds;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y",
                                     "-f",     "lavfi",     "-i",           source.str(), "-c:a", codec};
    argv.insert(argv.end(), quality.begin(), quality.end());
    argv.push_back(path);
    std::string err;
    if (runCommand(argv, 60.0, nullptr, &err) != 0) {
        fprintf(stderr, "harness: ffmpeg could not make %s: %s\n", path.c_str(), err.c_str());
        return false;
    }
    return fileExists(path);
}

// One channel, Hann-windowed, as doubles.
static std::vector<double> windowed(const DecodedAudio &a, int channel, size_t first, size_t n) {
    // The caller must keep first + n within the frame count, as nothing here checks it.
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) {
        // The Hann taper lowers leakage from strong tones into distant frequencies. A
        // single-sample window gets weight 1, because n - 1 would divide by zero.
        double w = n > 1 ? 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)) : 1;
        // Samples are interleaved: in stereo, frame 3 of channel 1 is at index 3 * 2 + 1 = 7.
        x[i] = w * a.samples[(first + i) * static_cast<size_t>(a.channels) + static_cast<size_t>(channel)];
    }
    return x;
}

// Goertzel's recurrence gives the power at one frequency without a full transform, and hz need not
// fall on a transform bin. The result is not divided by the length, so compare only powers taken
// over windows of the same lengths.
static double goertzelPower(const std::vector<double> &x, double hz, double rate) {
    double coeff = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (double v : x) {
        double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// Best frequency in [from, to] at the given step, by summed power over the windows.
static double bestFrequency(const std::vector<std::vector<double>> &windows, double rate, double from, double to,
                            double step) {
    // Starting below zero lets the first frequency win even on silence, and the strict comparison
    // keeps the lowest of equal candidates. Silence thus yields the lower bound.
    double best = from, bestPower = -1;
    // The small tolerance keeps the upper end in the scan when repeated 0.1 steps add up to
    // slightly more than it.
    for (double f = from; f <= to + 1e-9; f += step) {
        double power = 0;
        for (const std::vector<double> &w : windows) power += goertzelPower(w, f, rate);
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

// A coarse scan on short windows spread over the audio (wide main lobes, so
// a 5 Hz grid cannot step over a tone), then finer scans on one long window.
double dominantFrequency(const DecodedAudio &a, int channel, double lowHz, double highHz) {
    size_t frames = a.frames();
    // Unusable input gives 0, whereas silent but valid audio gives lowHz.
    if (frames == 0 || channel < 0 || channel >= a.channels || a.rate <= 0) return 0;
    double rate = a.rate;
    size_t shortLen = std::min(frames, static_cast<size_t>(a.rate / 10));
    std::vector<std::vector<double>> shortWindows;
    const size_t kWindows = 8;
    for (size_t k = 0; k < kWindows; ++k) {
        // Spaces the windows evenly, the last one ending at the final frame: with 44100 frames and
        // a length of 4410 they start at 0, 5670, 11340 and so on up to 39690.
        size_t first = frames > shortLen ? (frames - shortLen) * k / (kWindows - 1) : 0;
        shortWindows.push_back(windowed(a, channel, first, shortLen));
        if (frames == shortLen) break;
    }
    double coarse = bestFrequency(shortWindows, rate, lowHz, highHz, 5.0);

    // Up to two seconds from the middle of the audio; the longer window separates close
    // frequencies better than the short ones.
    size_t longLen = std::min(frames, static_cast<size_t>(a.rate) * 2);
    std::vector<std::vector<double>> longWindow = {windowed(a, channel, (frames - longLen) / 2, longLen)};
    double fine = bestFrequency(longWindow, rate, std::max(lowHz, coarse - 25), std::min(highHz, coarse + 25), 1.0);
    // For a 441.3 Hz tone and a range starting at 100, the scans settle on 440, then 441, then
    // 441.3. The bounds are clamped each time, so no scan leaves the caller's range.
    return bestFrequency(longWindow, rate, std::max(lowHz, fine - 1), std::min(highHz, fine + 1), 0.1);
}

// A count of 0, or one past the end, means all frames from firstFrame on. A bad channel or start
// gives 0, which looks the same as silence. A full-cycle sine of amplitude 0.5 measures about
// 0.354.
double rmsLevel(const DecodedAudio &a, int channel, size_t firstFrame, size_t count) {
    size_t frames = a.frames();
    if (channel < 0 || channel >= a.channels || firstFrame >= frames) return 0;
    // At least one frame remains here, so the division below cannot be by zero.
    if (count == 0 || count > frames - firstFrame) count = frames - firstFrame;
    double sum = 0;
    for (size_t i = firstFrame; i < firstFrame + count; ++i) {
        double v = a.samples[i * static_cast<size_t>(a.channels) + static_cast<size_t>(channel)];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

}  // namespace rtest
