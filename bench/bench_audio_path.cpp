// CPU cost of the audio path (handle_output + do_encoding) against the bare
// libvorbis and LAME calls on the same 60 s of audio, block by block. Both
// send every byte to the same socket pair, drained by another thread. Prints
// thread CPU time per block and the path's share on top of the encoder's own.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <lame/lame.h>
#include <vorbis/vorbisenc.h>

#include "ravlyn.h"

namespace {

const int kFrames = 2048;
const double kSeconds = 60.0;
const int kRepeats = 7;

double threadCpuSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Music-like test audio: two tones with vibrato over noise, each channel its own.
std::vector<float> makeAudio(int rate) {
    size_t frames = (size_t)(kSeconds * rate);
    std::vector<float> audio(frames * 2);
    uint32_t seed = 12345;
    for (size_t i = 0; i < frames; i++) {
        double t = (double)i / rate;
        for (int c = 0; c < 2; c++) {
            seed = seed * 1664525u + 1013904223u;
            double noise = ((double)(seed >> 8) / (double)(1 << 24) - 0.5) * 0.1;
            double hz = (c ? 660.0 : 440.0) * (1 + 0.01 * sin(2 * M_PI * 5 * t));
            audio[2 * i + c] = (float)(0.3 * sin(2 * M_PI * hz * t) + 0.1 * sin(2 * M_PI * 3 * hz * t) + noise);
        }
    }
    return audio;
}

// Audio at the stream rate as the encoder gets it.
struct StreamAudio {
    std::vector<float> samples;
    std::vector<int> blocks;  // frames of each block handed to the encoder
};

// A socket pair whose far end is drained by its own thread.
struct Sink {
    Sink() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        drain = std::thread([this]() {
            char buf[1 << 16];
            while (read(fds[1], buf, sizeof buf) > 0) {
            }
        });
    }
    ~Sink() {
        shutdown(fds[0], SHUT_WR);
        drain.join();
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
    std::thread drain;
};

void sendAll(int fd, const unsigned char *data, long length) {
    send(fd, data, (size_t)length, MSG_NOSIGNAL);
}

// Bare libvorbis: the calls any Vorbis source must make, and nothing else.
// Each returns the thread CPU seconds spent on the whole audio.
double bareVorbis(const StreamAudio &audio, int rate, int fd) {
    vorbis_info info;
    vorbis_dsp_state dsp;
    vorbis_block block;
    ogg_stream_state stream;
    vorbis_comment comments;
    vorbis_info_init(&info);
    vorbis_encode_setup_vbr(&info, 2, rate, 0.4f);
    vorbis_encode_setup_init(&info);
    vorbis_analysis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    ogg_stream_init(&stream, 1);
    vorbis_comment_init(&comments);
    ogg_packet id, comment, codebooks, packet;
    ogg_page page;
    vorbis_analysis_headerout(&dsp, &comments, &id, &comment, &codebooks);
    ogg_stream_packetin(&stream, &id);
    ogg_stream_packetin(&stream, &comment);
    ogg_stream_packetin(&stream, &codebooks);
    while (ogg_stream_flush(&stream, &page)) {
        sendAll(fd, page.header, page.header_len);
        sendAll(fd, page.body, page.body_len);
    }
    size_t at = 0;
    double start = threadCpuSeconds();
    for (int frames : audio.blocks) {
        const float *in = &audio.samples[at * 2];
        at += (size_t)frames;
        float **buffer = vorbis_analysis_buffer(&dsp, frames);
        for (int i = 0; i < frames; i++) {
            buffer[0][i] = in[2 * i];
            buffer[1][i] = in[2 * i + 1];
        }
        vorbis_analysis_wrote(&dsp, frames);
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                ogg_stream_packetin(&stream, &packet);
                while (ogg_stream_pageout(&stream, &page)) {
                    sendAll(fd, page.header, page.header_len);
                    sendAll(fd, page.body, page.body_len);
                }
            }
        }
    }
    double spent = threadCpuSeconds() - start;
    vorbis_comment_clear(&comments);
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_info_clear(&info);
    return spent;
}

lame_global_flags *bareLame(int rate) {
    lame_global_flags *lame = lame_init();
    lame_set_errorf(lame, tamwick_error_handler_function);
    lame_set_debugf(lame, tamwick_error_handler_function);
    lame_set_msgf(lame, tamwick_error_handler_function);
    lame_set_brate(lame, 128);
    lame_set_quality(lame, 2);
    lame_set_num_channels(lame, 2);
    lame_set_mode(lame, STEREO);
    lame_set_in_samplerate(lame, rate);
    lame_set_out_samplerate(lame, rate);
    lame_init_params(lame);
    return lame;
}

double bareMp3(const StreamAudio &audio, int rate, int fd) {
    lame_global_flags *lame = bareLame(rate);
    std::vector<float> left(kFrames), right(kFrames);
    std::vector<unsigned char> mp3(147456);
    size_t at = 0;
    double start = threadCpuSeconds();
    for (int frames : audio.blocks) {
        const float *in = &audio.samples[at * 2];
        at += (size_t)frames;
        for (int i = 0; i < frames; i++) {
            left[i] = in[2 * i] * 32767.0f;
            right[i] = in[2 * i + 1] * 32767.0f;
        }
        int n = lame_encode_buffer_float(lame, left.data(), right.data(), frames, mp3.data(), (int)mp3.size());
        if (n > 0) sendAll(fd, mp3.data(), n);
    }
    double spent = threadCpuSeconds() - start;
    lame_close(lame);
    return spent;
}

// The library's path on one record, connected to the sink.
double libraryPath(const std::vector<float> &audio, int inRate, int outRate, bool ogg, int fd) {
    ravlynGlobals *g = new ravlynGlobals();
    initializeGlobals(g);
    g->logLevel = LOG_ERROR;
    g->serverSocketFd = fd;
    g->currentSamplerate = outRate;
    g->currentChannels = 2;
    g->currentBitrate = 128;
    if (ogg) {
        g->oggFlag = 1;
        textCopy(g->oggQuality, "4");
    } else {
        g->lameFlag = 1;
        g->lameCBRFlag = 1;
        g->lameQuality = 2;
    }
    initializeencoder(g);
    g->isConnected = 1;
    size_t blocks = audio.size() / 2 / kFrames;
    std::vector<float> block(kFrames * 2);
    double start = threadCpuSeconds();
    for (size_t b = 0; b < blocks; b++) {
        // handle_output takes a writable block, as the feed thread's own buffer.
        std::copy(&audio[b * kFrames * 2], &audio[(b + 1) * kFrames * 2], block.begin());
        handle_output(g, block.data(), kFrames, 2, inRate);
    }
    double spent = threadCpuSeconds() - start;
    g->isConnected = 0;
    releaseEncoders(g);
    resetResampler(g);
    delete g;
    return spent;
}

// The same conversion the path makes, block by block, done ahead so the bare
// encoder gets exactly the audio, in exactly the blocks, the path's encoder
// gets. Returns the conversion's own CPU seconds.
double convertAhead(const std::vector<float> &audio, int inRate, int outRate, StreamAudio *out) {
    size_t blocks = audio.size() / 2 / kFrames;
    out->samples.clear();
    out->blocks.clear();
    if (inRate == outRate) {
        out->samples.assign(audio.begin(), audio.begin() + blocks * kFrames * 2);
        out->blocks.assign(blocks, kFrames);
        return 0;
    }
    res_state state;
    res_init(&state, 2, outRate, inRate, RES_END);
    std::vector<float> block;
    double spent = 0;
    for (size_t b = 0; b < blocks; b++) {
        block.resize((size_t)res_push_check(&state, kFrames) * 2);
        double start = threadCpuSeconds();
        int n = res_push_interleaved(&state, block.data(), &audio[b * kFrames * 2], kFrames);
        spent += threadCpuSeconds() - start;
        out->samples.insert(out->samples.end(), block.begin(), block.begin() + 2 * n);
        out->blocks.push_back(n);
    }
    res_clear(&state);
    return spent;
}

double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void compare(const char *name, bool ogg, int inRate, int outRate) {
    std::vector<float> captured = makeAudio(inRate);
    StreamAudio atStreamRate;
    double conversion = convertAhead(captured, inRate, outRate, &atStreamRate);
    std::vector<double> bare, path;
    Sink sink;
    for (int i = 0; i < kRepeats; i++) {
        bare.push_back(ogg ? bareVorbis(atStreamRate, outRate, sink.fds[0]) : bareMp3(atStreamRate, outRate, sink.fds[0]));
        path.push_back(libraryPath(captured, inRate, outRate, ogg, sink.fds[0]));
    }
    double blocks = (double)(captured.size() / 2 / kFrames);
    double b = fastest(bare), p = fastest(path);
    printf("%-32s bare %6.3f ms/block   path %6.3f ms/block   path adds %+6.2f %%", name, b / blocks * 1e3,
           p / blocks * 1e3, (p / b - 1) * 100);
    if (conversion > 0) printf("   (of which rate conversion %+.2f %%)", conversion / b * 100);
    printf("\n");
}

}  // namespace

int main() {
    printf("audio path vs bare encoder calls, %.0f s of stereo audio in blocks of %d frames, fastest of %d runs\n",
           kSeconds, kFrames, kRepeats);
    compare("Ogg Vorbis q4, 44100 -> 44100", true, 44100, 44100);
    compare("MP3 CBR 128, 44100 -> 44100", false, 44100, 44100);
    printf("with rate conversion (the resampler's cost counts as path):\n");
    compare("Ogg Vorbis q4, 48000 -> 44100", true, 48000, 44100);
    compare("MP3 CBR 128, 48000 -> 44100", false, 48000, 44100);
    return 0;
}
