// CPU cost of the audio path (handle_output + do_encoding) against the bare
// encoder calls (libvorbis, LAME, libFLAC, libopusenc, libavcodec's AAC) on
// the same 60 s of audio, block by block. Both send every byte to the same
// socket pair, drained by another thread. Prints thread CPU time per block,
// per second of audio, and the path's share on top of the encoder's own.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <FLAC/stream_encoder.h>
#include <lame/lame.h>
#include <opus/opusenc.h>
#include <vorbis/vorbisenc.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "codec/stream_output.h"
#include "ravlyn.h"

namespace {

// The size of each input block, in frames per channel. Only whole blocks are used: 60 s at 44100
// Hz is 2646000 frames, so 1291 blocks run and the last 2032 frames are left out of both sides.
const int kFrames = 2048;
const double kSeconds = 60.0;
const int kRepeats = 7;

// Counts only the calling thread's CPU time, so the drain thread's reads and any wait for room in
// the socket stay out of the figures, while the kernel's work inside send() counts.
double threadCpuSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Music-like test audio: two tones with vibrato over noise, each channel its own.
std::vector<float> makeAudio(int rate) {
    size_t frames = (size_t)(kSeconds * rate);
    std::vector<float> audio(frames * 2);
    // A fixed seed gives the same noise on each run, so figures from separate runs compare the
    // same signal.
    uint32_t seed = 12345;
    for (size_t i = 0; i < frames; i++) {
        double t = (double)i / rate;
        for (int c = 0; c < 2; c++) {
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits of the seed scale to 0..1, so the noise lies within ±0.05. With
            // tones of 0.3 and 0.1 the peak stays under 0.45, well below full scale.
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
    // The entries add up to samples.size() / 2. The bare loops rely on that when they step through
    // samples by these counts without a bounds check.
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
    // The order matters: the shutdown makes the drain's read() return 0, which ends its loop, and
    // without it join() would wait forever. The descriptors are closed only once no thread reads
    // from them.
    ~Sink() {
        shutdown(fds[0], SHUT_WR);
        drain.join();
        close(fds[0]);
        close(fds[1]);
    }
    // Encoders write to fds[0]; the drain thread reads fds[1].
    int fds[2];
    std::thread drain;
};

void sendAll(int fd, const unsigned char *data, long length) {
    // The socket blocks, so a full buffer makes this wait for the drain rather than drop bytes.
    // MSG_NOSIGNAL turns a closed far end into an error return instead of a SIGPIPE that would end
    // the program.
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
    // libvorbis takes quality as a fraction, so 0.4 is the same setting as the "4" that
    // selectCodec gives the library path.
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
    // Flushing forces the three header packets out on their own pages, as Ogg Vorbis needs audio
    // to begin on a fresh page. It happens before the clock starts, so headers are not in the
    // result.
    while (ogg_stream_flush(&stream, &page)) {
        sendAll(fd, page.header, page.header_len);
        sendAll(fd, page.body, page.body_len);
    }
    size_t at = 0;
    double start = threadCpuSeconds();
    for (int frames : audio.blocks) {
        const float *in = &audio.samples[at * 2];
        at += (size_t)frames;
        // libvorbis owns this planar buffer and hands it out anew for each block, so the pointers
        // must not be kept past vorbis_analysis_wrote.
        float **buffer = vorbis_analysis_buffer(&dsp, frames);
        for (int i = 0; i < frames; i++) {
            buffer[0][i] = in[2 * i];
            buffer[1][i] = in[2 * i + 1];
        }
        // A count of 0 would tell libvorbis that the stream has ended, so a block must hold at
        // least one frame.
        vorbis_analysis_wrote(&dsp, frames);
        // One input block may complete several analysis blocks or none, since libvorbis picks its
        // own block sizes; the loop takes whatever is ready.
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
                ogg_stream_packetin(&stream, &packet);
                // Unlike the flush above, pageout gives a page only once enough data has gathered,
                // so many packets send nothing at once.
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
    // Equal input and output rates keep LAME from choosing an output rate of its own and
    // resampling, which would add work that isn't encoding. All settings must come before
    // lame_init_params.
    lame_set_out_samplerate(lame, rate);
    lame_init_params(lame);
    return lame;
}

double bareMp3(const StreamAudio &audio, int rate, int fd) {
    lame_global_flags *lame = bareLame(rate);
    // Sized for kFrames, so no block may be longer. That holds when rates are equal (2048) and for
    // 48000 -> 44100 (about 1882), but an upsampled block would not fit.
    std::vector<float> left(kFrames), right(kFrames);
    // Well above LAME's stated worst case of 1.25 × samples + 7200 bytes, which is 9760 for 2048
    // frames.
    std::vector<unsigned char> mp3(147456);
    size_t at = 0;
    double start = threadCpuSeconds();
    for (int frames : audio.blocks) {
        const float *in = &audio.samples[at * 2];
        at += (size_t)frames;
        for (int i = 0; i < frames; i++) {
            // LAME's float call expects samples on the 16-bit scale, not ±1.0.
            left[i] = in[2 * i] * 32767.0f;
            right[i] = in[2 * i + 1] * 32767.0f;
        }
        int n = lame_encode_buffer_float(lame, left.data(), right.data(), frames, mp3.data(), (int)mp3.size());
        // LAME returns 0 while it is still gathering a frame and a negative code on error; neither
        // has bytes to send.
        if (n > 0) sendAll(fd, mp3.data(), n);
    }
    double spent = threadCpuSeconds() - start;
    lame_close(lame);
    return spent;
}

enum Codec { VORBIS, MP3, FLAC, OPUS, AAC };

FLAC__StreamEncoderWriteStatus flacToSink(const FLAC__StreamEncoder *, const FLAC__byte buffer[], size_t bytes,
                                          uint32_t, uint32_t, void *fd) {
    sendAll(*(int *)fd, buffer, (long)bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// Bare libFLAC: 16-bit Ogg FLAC at level 5, the samples rounded as ravlyn rounds them.
double bareFlac(const StreamAudio &audio, int rate, int fd) {
    FLAC__StreamEncoder *e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, 2);
    FLAC__stream_encoder_set_bits_per_sample(e, 16);
    FLAC__stream_encoder_set_sample_rate(e, (uint32_t)rate);
    FLAC__stream_encoder_set_compression_level(e, 5);
    // The last argument is the address of this function's own parameter, valid because the encoder
    // is deleted before return. With no seek callback libFLAC writes strictly forward, as a socket
    // requires.
    FLAC__stream_encoder_init_ogg_stream(e, nullptr, flacToSink, nullptr, nullptr, nullptr, &fd);
    std::vector<int32_t> pcm;
    size_t at = 0;
    double start = threadCpuSeconds();
    for (int frames : audio.blocks) {
        pcm.resize((size_t)frames * 2);
        // The rounding is inside the timed loop, so the bare figure includes the cost of turning
        // floats into integers.
        for (size_t i = 0; i < pcm.size(); i++) pcm[i] = ravlynQuantise(audio.samples[at * 2 + i], 16);
        at += (size_t)frames;
        FLAC__stream_encoder_process_interleaved(e, pcm.data(), (uint32_t)frames);
    }
    // Encodes the last partial FLAC block and writes the closing pages, so it belongs inside the
    // timing.
    FLAC__stream_encoder_finish(e);
    double spent = threadCpuSeconds() - start;
    FLAC__stream_encoder_delete(e);
    return spent;
}

int opusToSink(void *fd, const unsigned char *data, opus_int32 length) {
    sendAll(*(int *)fd, data, length);
    return 0;
}
// Leaves the socket open: Sink owns it and later runs use it again.
int opusClose(void *) { return 0; }

// Bare libopusenc: 128 kbit/s VBR, complexity 10, the same page delay as ravlyn's.
double bareOpus(const StreamAudio &audio, int rate, int fd) {
    OpusEncCallbacks callbacks = {opusToSink, opusClose};
    OggOpusComments *comments = ope_comments_create();
    int error = 0;
    OggOpusEnc *e = ope_encoder_create_callbacks(&callbacks, &fd, comments, rate, 2, 0, &error);
    ope_comments_destroy(comments);
    ope_encoder_ctl(e, OPUS_SET_BITRATE(128000));
    ope_encoder_ctl(e, OPUS_SET_COMPLEXITY(10));
    // Counted in samples at 48 kHz whatever the input rate, so 4800 is 100 ms.
    ope_encoder_ctl(e, OPE_SET_MUXING_DELAY(4800));
    ope_encoder_ctl(e, OPE_SET_DECISION_DELAY(0));
    size_t at = 0;
    double start = threadCpuSeconds();
    for (int frames : audio.blocks) {
        ope_encoder_write_float(e, &audio.samples[at * 2], frames);
        at += (size_t)frames;
    }
    ope_encoder_drain(e);
    double spent = threadCpuSeconds() - start;
    ope_encoder_destroy(e);
    return spent;
}

void aacPackets(AVCodecContext *c, AVPacket *packet, int fd) {
    // Ends when the encoder wants more input or, after a null frame, has nothing left. One frame
    // sent may yield no packet or several.
    while (avcodec_receive_packet(c, packet) == 0) {
        sendAll(fd, packet->data, packet->size);
        av_packet_unref(packet);
    }
}

// Bare libavcodec: the native AAC encoder at 128 kbit/s, raw frames (no ADTS).
double bareAac(const StreamAudio &audio, int rate, int fd) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = rate;
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = 128000;
    avcodec_open2(c, codec, nullptr);
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    frame->format = c->sample_fmt;
    frame->sample_rate = rate;
    // frame_size is known only after avcodec_open2, so the frame must be set up after it.
    frame->nb_samples = c->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
    av_frame_get_buffer(frame, 0);
    int filled = 0;
    int64_t pts = 0;
    size_t total = audio.samples.size() / 2;
    double start = threadCpuSeconds();
    // Ignores audio.blocks and regroups the samples into encoder frames. At 44100 Hz the 2643968
    // samples per channel make exactly 2582 frames of 1024, with none left over.
    for (size_t i = 0; i < total; i++) {
        ((float *)frame->data[0])[filled] = audio.samples[2 * i];
        ((float *)frame->data[1])[filled] = audio.samples[2 * i + 1];
        if (++filled < c->frame_size) continue;
        frame->pts = pts;
        pts += filled;
        filled = 0;
        avcodec_send_frame(c, frame);
        aacPackets(c, packet, fd);
        // The encoder may still hold a reference to the samples just sent. This gives the frame a
        // fresh buffer in that case, which is why the loop reads frame->data again for each
        // sample.
        av_frame_make_writable(frame);
    }
    // A null frame starts draining, which releases the packets the encoder holds back for its
    // look-ahead.
    avcodec_send_frame(c, nullptr);
    aacPackets(c, packet, fd);
    double spent = threadCpuSeconds() - start;
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return spent;
}

double bare(Codec codec, const StreamAudio &audio, int rate, int fd) {
    switch (codec) {
    case VORBIS: return bareVorbis(audio, rate, fd);
    case MP3: return bareMp3(audio, rate, fd);
    case FLAC: return bareFlac(audio, rate, fd);
    case OPUS: return bareOpus(audio, rate, fd);
    case AAC: return bareAac(audio, rate, fd);
    }
    return 0;
}

// These settings mirror the bare functions' constants; change both together, or the comparison
// measures two different encodes.
void selectCodec(ravlynGlobals *g, Codec codec) {
    switch (codec) {
    case VORBIS:
        ravlynSelectCodec(g, "OggVorbis");
        textCopy(g->oggQuality, "4");
        break;
    case MP3:
        ravlynSelectCodec(g, "MP3");
        g->lameCBRFlag = 1;
        g->lameQuality = 2;
        break;
    case FLAC: ravlynSelectCodec(g, "Ogg FLAC"); break;
    case OPUS: ravlynSelectCodec(g, "Opus"); break;
    case AAC: ravlynSelectCodec(g, "AAC"); break;
    }
}

// The library's path on one record, connected to the sink.
double libraryPath(const std::vector<float> &audio, int inRate, int outRate, Codec codec, int fd) {
    ravlynGlobals *g = new ravlynGlobals();
    initializeGlobals(g);
    g->logLevel = LOG_ERROR;
    g->serverSocketFd = fd;
    g->currentSamplerate = outRate;
    g->currentChannels = 2;
    g->currentBitrate = 128;
    selectCodec(g, codec);
    // Takes its rate, channels, bitrate and codec from the fields above, so they are set first.
    // Setup stays outside the timing, as in the bare runs.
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
    // The end of the stream counts, as in the bare runs.
    finishOggStream(g);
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
        // A zero cost also tells compare to leave out the conversion note.
        return 0;
    }
    res_state state;
    // The output rate comes before the input rate here.
    res_init(&state, 2, outRate, inRate, RES_END);
    std::vector<float> block;
    double spent = 0;
    for (size_t b = 0; b < blocks; b++) {
        // Makes room for the block's output before the push; n then gives the real count. At 48000
        // -> 44100 a block yields 1881.6 frames on average, so counts vary and each is recorded.
        block.resize((size_t)res_push_check(&state, kFrames) * 2);
        // Only the push is timed; growing the vectors is the benchmark's own cost.
        double start = threadCpuSeconds();
        int n = res_push_interleaved(&state, block.data(), &audio[b * kFrames * 2], kFrames);
        spent += threadCpuSeconds() - start;
        out->samples.insert(out->samples.end(), block.begin(), block.begin() + 2 * n);
        out->blocks.push_back(n);
    }
    res_clear(&state);
    return spent;
}

// Interference from the machine can only add time, so the minimum is the closest to the true cost.
// The vector must not be empty.
double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void compare(const char *name, Codec codec, int inRate, int outRate) {
    std::vector<float> captured = makeAudio(inRate);
    StreamAudio atStreamRate;
    double conversion = convertAhead(captured, inRate, outRate, &atStreamRate);
    std::vector<double> bare, path;
    Sink sink;
    for (int i = 0; i < kRepeats; i++) {
        // The local vector hides the function, hence the ::. Bare and path runs alternate so that
        // a slow drift in the machine's speed touches both.
        bare.push_back(::bare(codec, atStreamRate, outRate, sink.fds[0]));
        path.push_back(libraryPath(captured, inRate, outRate, codec, sink.fds[0]));
    }
    // Captured blocks divide both sides, even where conversion changes the encoder's block length,
    // so the two ms/block figures share one base.
    double blocks = (double)(captured.size() / 2 / kFrames);
    double b = fastest(bare), p = fastest(path);
    printf("%-34s bare %6.3f ms/block %6.2f ms/s   path %6.3f ms/block %6.2f ms/s   path adds %+6.2f %%", name,
           b / blocks * 1e3, b / kSeconds * 1e3, p / blocks * 1e3, p / kSeconds * 1e3, (p / b - 1) * 100);
    // Measured once, ahead of the runs, and given as a share of the bare time, so it can be set
    // against the "path adds" figure: 0.03 s on a bare 1.5 s prints +2.00 %.
    if (conversion > 0) printf("   (of which rate conversion %+.2f %%)", conversion / b * 100);
    printf("\n");
}

}  // namespace

int main() {
    printf("audio path vs bare encoder calls, %.0f s of stereo audio in blocks of %d frames, fastest of %d runs\n",
           kSeconds, kFrames, kRepeats);
    printf("ms/s: CPU milliseconds per second of audio\n");
    compare("Ogg Vorbis q4, 44100 -> 44100", VORBIS, 44100, 44100);
    compare("MP3 CBR 128, 44100 -> 44100", MP3, 44100, 44100);
    compare("Ogg FLAC 16-bit l5, 44100 -> 44100", FLAC, 44100, 44100);
    compare("AAC LC 128, 44100 -> 44100", AAC, 44100, 44100);
    // Opus codes at 48 kHz, so this run needs no rate conversion on either side.
    compare("Ogg Opus 128 VBR, 48000 -> 48000", OPUS, 48000, 48000);
    printf("with rate conversion (the resampler's cost counts as path):\n");
    compare("Ogg Vorbis q4, 48000 -> 44100", VORBIS, 48000, 44100);
    compare("MP3 CBR 128, 48000 -> 44100", MP3, 48000, 44100);
    compare("Ogg Opus 128 VBR, 44100 -> 48000", OPUS, 44100, 48000);
    return 0;
}
