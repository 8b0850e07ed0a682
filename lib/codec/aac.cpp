// AAC (LC): libavcodec's native AAC encoder, each frame framed as ADTS (a
// 7-byte header before the raw frame) into the send path. Titles go by admin
// request, as for MP3.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/version.h>
}

#include "codec/aac.h"
#include "codec/codec.h"
#include "codec/stream_output.h"
#include "setting_check.h"

#define RAVLYN_SONAME(name, major) name ".so." #major
#define RAVLYN_SONAME_OF(name, major) RAVLYN_SONAME(name, major)
static const char *kAvCodecLibrary = RAVLYN_SONAME_OF("libavcodec", LIBAVCODEC_VERSION_MAJOR);
static const char *const kAvUtilLibrary = RAVLYN_SONAME_OF("libavutil", LIBAVUTIL_VERSION_MAJOR);
// Why the libraries could not be loaded, for the start-up check.
static char avLoadError[512];

const char *setAacLibraryForTests(const char *soname) {
    const char *was = kAvCodecLibrary;
    if (soname) kAvCodecLibrary = soname;
    return was;
}

// libavcodec is opened when an AAC encoder is first wanted, not linked: it
// brings about a hundred libraries of its own (image, video and font ones
// among them) whose relocated data is the program's private memory, over
// 3 MiB for every codec. Its calls go through this table.
struct AvCalls {
    decltype(&::av_channel_layout_copy) av_channel_layout_copy;
    decltype(&::av_channel_layout_default) av_channel_layout_default;
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_free) av_frame_free;
    decltype(&::av_frame_get_buffer) av_frame_get_buffer;
    decltype(&::av_frame_make_writable) av_frame_make_writable;
    decltype(&::av_log_set_level) av_log_set_level;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_unref) av_packet_unref;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet;
    decltype(&::avcodec_send_frame) avcodec_send_frame;
};

static bool find(void *const libraries[2], const char *name, void **slot) {
    for (int i = 0; i < 2 && !*slot; i++)
        if (libraries[i]) *slot = dlsym(libraries[i], name);
    return *slot != nullptr;
}

// dlopen, keeping the first reason a library could not be opened.
static void *openAvLibrary(const char *soname) {
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    const char *why = library ? nullptr : dlerror();
    if (why && !avLoadError[0]) textCopy(avLoadError, why);
    return library;
}

static AvCalls loadAvCalls(bool *loaded) {
    AvCalls calls = {};
    void *libraries[2] = {openAvLibrary(kAvCodecLibrary), openAvLibrary(kAvUtilLibrary)};
    *loaded =
        find(libraries, "av_channel_layout_copy", (void **)&calls.av_channel_layout_copy) &&
        find(libraries, "av_channel_layout_default", (void **)&calls.av_channel_layout_default) &&
        find(libraries, "av_frame_alloc", (void **)&calls.av_frame_alloc) &&
        find(libraries, "av_frame_free", (void **)&calls.av_frame_free) &&
        find(libraries, "av_frame_get_buffer", (void **)&calls.av_frame_get_buffer) &&
        find(libraries, "av_frame_make_writable", (void **)&calls.av_frame_make_writable) &&
        find(libraries, "av_log_set_level", (void **)&calls.av_log_set_level) &&
        find(libraries, "av_packet_alloc", (void **)&calls.av_packet_alloc) &&
        find(libraries, "av_packet_free", (void **)&calls.av_packet_free) &&
        find(libraries, "av_packet_unref", (void **)&calls.av_packet_unref) &&
        find(libraries, "avcodec_alloc_context3", (void **)&calls.avcodec_alloc_context3) &&
        find(libraries, "avcodec_find_encoder_by_name", (void **)&calls.avcodec_find_encoder_by_name) &&
        find(libraries, "avcodec_free_context", (void **)&calls.avcodec_free_context) &&
        find(libraries, "avcodec_open2", (void **)&calls.avcodec_open2) &&
        find(libraries, "avcodec_receive_packet", (void **)&calls.avcodec_receive_packet) &&
        find(libraries, "avcodec_send_frame", (void **)&calls.avcodec_send_frame) &&
        true;
    return calls;
}

// The table, loaded on the first call (from any thread); null when this
// system has no libavcodec of the version the program was built with.
static const AvCalls *avCalls() {
    static bool loaded = false;
    static const AvCalls calls = loadAvCalls(&loaded);
    return loaded ? &calls : nullptr;
}

static const int kAdtsHeaderSize = 7;
static const int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

struct ravlynAacStream {
    AVCodecContext *context;
    AVFrame *frame;
    AVPacket *packet;
    ravlynStreamOutput out;
    int channels;
    int filled;  // samples per channel in frame so far
    int64_t nextPts;
    int finished;
};

int ravlynAdtsHeader(unsigned char header[7], int sampleRate, int channels, size_t payloadLength) {
    int rateIndex = -1;
    for (int i = 0; i < (int)(sizeof kAdtsRates / sizeof kAdtsRates[0]); i++)
        if (kAdtsRates[i] == sampleRate) rateIndex = i;
    size_t length = payloadLength + kAdtsHeaderSize;
    if (rateIndex < 0 || channels < 1 || channels > 7 || length >= (1u << 13)) return 0;
    const int lowComplexity = 1;  // audio object type 2, less one
    header[0] = 0xFF;             // syncword, MPEG-4, layer 0, no CRC
    header[1] = 0xF1;
    header[2] = (unsigned char)(lowComplexity << 6 | rateIndex << 2 | channels >> 2);
    header[3] = (unsigned char)((channels & 3) << 6 | (int)(length >> 11));
    header[4] = (unsigned char)((length >> 3) & 0xFF);
    header[5] = (unsigned char)((length & 7) << 5 | 0x1F);  // buffer fullness 0x7FF: variable rate
    header[6] = 0xFC;                                       // one raw data block
    return 1;
}

static void sendPackets(ravlynGlobals *g, ravlynAacStream *s) {
    while (avCalls()->avcodec_receive_packet(s->context, s->packet) == 0) {
        unsigned char header[kAdtsHeaderSize];
        if (ravlynAdtsHeader(header, s->context->sample_rate, s->channels, (size_t)s->packet->size)) {
            ravlynOutputBytes(&s->out, header, kAdtsHeaderSize);
            ravlynOutputBytes(&s->out, s->packet->data, s->packet->size);
        } else {
            LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "AAC frame of %d bytes too long for ADTS, dropped",
                       s->packet->size);
        }
        avCalls()->av_packet_unref(s->packet);
    }
}

// A short last frame is padded with silence when the encoder takes only whole ones.
static void padLastFrame(ravlynAacStream *s) {
    if (s->context->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) return;
    for (int c = 0; c < s->channels; c++)
        memset((float *)s->frame->data[c] + s->filled, 0, sizeof(float) * (size_t)(s->context->frame_size - s->filled));
    s->filled = s->context->frame_size;
}

static int sendFrame(ravlynGlobals *g, ravlynAacStream *s) {
    s->frame->nb_samples = s->filled;
    s->frame->pts = s->nextPts;
    s->nextPts += s->filled;
    s->filled = 0;
    int result = avCalls()->avcodec_send_frame(s->context, s->frame);
    if (result < 0) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "AAC encoding failed (%d)", result);
        return 0;
    }
    sendPackets(g, s);
    // The encoder may still hold the buffers it was given.
    return avCalls()->av_frame_make_writable(s->frame) == 0;
}

static void releaseParts(ravlynAacStream *s) {
    if (!avCalls()) return;  // nothing was made
    avCalls()->av_packet_free(&s->packet);
    avCalls()->av_frame_free(&s->frame);
    avCalls()->avcodec_free_context(&s->context);
}

static void setEncoderFields(const ravlynGlobals *g, AVCodecContext *c, int channels, int kbps) {
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = g->currentSamplerate;
    avCalls()->av_channel_layout_default(&c->ch_layout, channels);
    c->bit_rate = (int64_t)kbps * 1000;
    c->profile = FF_PROFILE_AAC_LOW;
    int cutoff = atoi(g->aacCutoff);
    if (cutoff > 0) c->cutoff = cutoff;
}

// Bytes on the wire (ADTS headers included) of the packets the encoder has ready.
static long drainPacketBytes(AVCodecContext *c, AVPacket *packet) {
    long bytes = 0;
    while (avCalls()->avcodec_receive_packet(c, packet) == 0) {
        bytes += packet->size + kAdtsHeaderSize;
        avCalls()->av_packet_unref(packet);
    }
    return bytes;
}

// Full-band noise from a fixed seed, so a probe gives the same figure every time.
static void fillNoise(AVFrame *frame, int channels, uint32_t *seed) {
    for (int ch = 0; ch < channels; ch++) {
        float *samples = (float *)frame->data[ch];
        for (int i = 0; i < frame->nb_samples; i++) {
            *seed = *seed * 1664525u + 1013904223u;
            samples[i] = 0.5f * ((float)(*seed >> 8) / 8388608.0f - 1.0f);
        }
    }
}

static const int kProbeSeconds = 2;

static long encodeNoise(AVCodecContext *c, AVFrame *frame, AVPacket *packet, int channels) {
    uint32_t seed = 1;
    long bytes = 0;
    for (int64_t pts = 0; pts < (int64_t)kProbeSeconds * c->sample_rate; pts += c->frame_size) {
        if (avCalls()->av_frame_make_writable(frame) < 0) return -1;
        fillNoise(frame, channels, &seed);
        frame->pts = pts;
        if (avCalls()->avcodec_send_frame(c, frame) < 0) return -1;
        bytes += drainPacketBytes(c, packet);
    }
    if (avCalls()->avcodec_send_frame(c, nullptr) < 0) return -1;
    return bytes + drainPacketBytes(c, packet);
}

int ravlynAacDeliveredKbps(const ravlynGlobals *g, int requestedKbps) {
    if (!avCalls()) return -1;
    avCalls()->av_log_set_level(AV_LOG_QUIET);
    const AVCodec *codec = avCalls()->avcodec_find_encoder_by_name("aac");
    AVCodecContext *c = codec ? avCalls()->avcodec_alloc_context3(codec) : nullptr;
    if (!c) return -1;
    int channels = g->currentChannels == 1 ? 1 : 2;
    setEncoderFields(g, c, channels, requestedKbps);
    AVFrame *frame = avCalls()->av_frame_alloc();
    AVPacket *packet = avCalls()->av_packet_alloc();
    long bytes = -1;
    if (frame && packet && avCalls()->avcodec_open2(c, codec, nullptr) == 0) {
        frame->format = c->sample_fmt;
        frame->sample_rate = c->sample_rate;
        frame->nb_samples = c->frame_size;
        if (avCalls()->av_channel_layout_copy(&frame->ch_layout, &c->ch_layout) == 0 && avCalls()->av_frame_get_buffer(frame, 0) == 0)
            bytes = encodeNoise(c, frame, packet, channels);
    }
    avCalls()->av_packet_free(&packet);
    avCalls()->av_frame_free(&frame);
    avCalls()->avcodec_free_context(&c);
    return bytes < 0 ? -1 : (int)(bytes * 8 / kProbeSeconds / 1000);
}

static int openEncoder(ravlynGlobals *g, ravlynAacStream *s) {
    if (!avCalls()) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot open %s for the AAC encoder", kAvCodecLibrary);
        return 0;
    }
    // libavcodec would print its own reports on the console; failures are
    // logged here instead.
    avCalls()->av_log_set_level(AV_LOG_QUIET);
    // The native encoder by name: a build may also offer others under AAC.
    const AVCodec *codec = avCalls()->avcodec_find_encoder_by_name("aac");
    if (!codec) return 0;
    s->context = avCalls()->avcodec_alloc_context3(codec);
    if (!s->context) return 0;
    AVCodecContext *c = s->context;
    setEncoderFields(g, c, s->channels, g->currentBitrate);
    if (avCalls()->avcodec_open2(c, codec, nullptr) < 0) return 0;
    s->frame = avCalls()->av_frame_alloc();
    s->packet = avCalls()->av_packet_alloc();
    if (!s->frame || !s->packet) return 0;
    s->frame->format = c->sample_fmt;
    s->frame->sample_rate = c->sample_rate;
    s->frame->nb_samples = c->frame_size;
    if (avCalls()->av_channel_layout_copy(&s->frame->ch_layout, &c->ch_layout) < 0) return 0;
    return avCalls()->av_frame_get_buffer(s->frame, 0) == 0;
}

static void releaseAac(ravlynGlobals *g) {
    ravlynAacStream *s = g->aacStream;
    if (!s) return;
    releaseParts(s);
    free(s);
    g->aacStream = nullptr;
}

static int startAac(ravlynGlobals *g) {
    releaseAac(g);
    ravlynAacStream *s = (ravlynAacStream *)calloc(1, sizeof *s);
    if (!s) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the AAC encoder");
        return 0;
    }
    s->out.g = g;
    s->channels = g->currentChannels == 1 ? 1 : 2;
    unsigned char probe[kAdtsHeaderSize];
    if (!ravlynAdtsHeader(probe, g->currentSamplerate, s->channels, 0) || !openEncoder(g, s)) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot start the AAC encoder (%d Hz, %d kbps)",
                   g->currentSamplerate, g->currentBitrate);
        releaseParts(s);
        free(s);
        return 0;
    }
    g->aacStream = s;
    return 1;
}

static int encodeAac(ravlynGlobals *g, const float *samples, int frames, int *sent) {
    *sent = 0;
    ravlynAacStream *s = g->aacStream;
    if (!s || s->finished) return 1;
    int frameSize = s->context->frame_size;
    int kept = 1;
    for (int i = 0; i < frames && kept; i++) {
        // The working block always holds two channels; a mono stream takes the first.
        for (int c = 0; c < s->channels; c++) ((float *)s->frame->data[c])[s->filled] = samples[2 * i + c];
        if (++s->filled == frameSize) kept = sendFrame(g, s);
    }
    *sent = ravlynOutputResult(&s->out);
    return kept;
}

// What the encoder still holds goes into the archive: ADTS has no end mark,
// whole frames are a whole file.
static void endAacInArchive(ravlynGlobals *g) {
    ravlynAacStream *s = g->aacStream;
    if (!s || s->finished) return;
    s->out.archiveOnly = 1;
    if (s->filled > 0) {
        padLastFrame(s);
        sendFrame(g, s);
    }
    if (avCalls()->avcodec_send_frame(s->context, nullptr) == 0) sendPackets(g, s);
    s->finished = 1;
}

// ---------------------------------------------------------------------------
// Start-up check and texts

// Far more than the encoder takes at any rate: it then delivers its most.
static const int kAacAskForMostKbps = 10000;

// libavcodec's encoder neither reaches every bitrate nor goes below a floor
// (at 8000 Hz mono it gives about 40 kbit/s however much more is asked for;
// at 44100 Hz stereo at least about 22): the span taken is what it delivers
// for noise at this rate and channel count, found by encoding at each end.
static int checkAacBitrate(ravlynGlobals *g, ravlynCallback report) {
    int most = ravlynAacDeliveredKbps(g, kAacAskForMostKbps);
    int least = ravlynAacDeliveredKbps(g, 1);
    if (most < 0 || least < 0 || least > most) return 0;  // the encoder's start reports it
    char context[96];
    textFormat(context, sizeof context, " for AAC at %d Hz with %d channel(s)", g->currentSamplerate,
               g->currentChannels);
    return checkWhole(g, report, "BitrateNominal", least, most, context);
}

// The rates an ADTS header can name; before them, the encoder's library,
// which is loaded only now and may be missing although the program starts.
static int checkAacSettings(ravlynGlobals *g, ravlynCallback report) {
    if (!avCalls()) {
        tell(g, report, "Encode=AAC needs %s, which cannot be loaded (%s): install it, or choose another Encode",
             kAvCodecLibrary, avLoadError[0] ? avLoadError : "a function is missing");
        return 1;
    }
    char list[160] = "";
    for (int rate : kAdtsRates) {
        if (rate == g->currentSamplerate) return checkAacBitrate(g, report);
        char one[16];
        textFormat(one, sizeof one, "%s%d", list[0] ? ", " : "", rate);
        textAppend(list, one);
    }
    char raw[256];
    rawValue(g, "Samplerate", raw, sizeof raw);
    tell(g, report, "Samplerate=%s is not a rate the AAC encoder takes: write one of %s", raw, list);
    return 1;
}

static void summariseAac(const ravlynGlobals *g, const char *channels, char *out, size_t cap) {
    textFormat(out, cap, "AAC: Quality %s/%dHz/%s", g->aacQuality, g->currentSamplerate, channels);
}

// AACQuality belongs to another encoder's scale: AAC runs at the bitrate.
const ravlynCodec ravlynAacCodec = {
    .flag = &ravlynGlobals::aacFlag,
    .encodeNames = {"AAC"},
    .contentType = "audio/aac",
    .archiveExtension = ".aac",
    .streamType = "AAC",
    .summary = summariseAac,
    .checkSettings = checkAacSettings,
    .start = startAac,
    .encode = encodeAac,
    .endInArchive = endAacInArchive,
    .release = releaseAac,
};
