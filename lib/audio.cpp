// The audio path: one captured block in, encoded bytes out on the source
// connection. Everything here runs on the feed thread, one block at a time;
// it never runs on JACK's real-time thread.
#include <stdlib.h>
#include <string.h>

#include <lame/lame.h>
#include <vorbis/vorbisenc.h>

#include "audio_internal.h"
#include "ravlyn.h"

// The input rate of the previous block and the resampler channel count last
// seen; shared by every record (the system has one).
static int current_insamplerate = 0;
static int current_nchannels = 0;

// Large against one 2048-frame block at any MP3 bitrate.
static const int kMp3BufferSize = 147456;

// Full scale limits every conversion to 16 bits: an out-of-range float turned
// into an integer is undefined and wraps loud peaks into noise. NaN is silence.
static inline float clipToFullScale(float value) {
    if (value >= -1.0f && value <= 1.0f) return value;
    if (value > 1.0f) return 1.0f;
    if (value < -1.0f) return -1.0f;
    return 0.0f;
}

static inline int toPcm16(float value) { return (int)(clipToFullScale(value) * 32767.0f); }

static inline void putLittleEndian16(unsigned char *at, int value) {
    at[0] = (unsigned char)(value & 0xff);
    at[1] = (unsigned char)((value >> 8) & 0xff);
}

// The archive holds the captured audio at the capture rate, always as two
// channels: a one-channel capture goes on both.
static void writeWavBlock(ravlynGlobals *g, const float *samples, int frames, int channels, int inRate) {
    if (!g->saveAsWAV || !g->saveFile) return;
    size_t length = (size_t)frames * 4;
    unsigned char *pcm = (unsigned char *)malloc(length);
    if (!pcm) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the WAV archive block");
        return;
    }
    for (int i = 0; i < frames; i++) {
        float left = channels == 1 ? samples[i] : samples[2 * i];
        float right = channels == 1 ? samples[i] : samples[2 * i + 1];
        putLittleEndian16(pcm + 4 * i, toPcm16(left));
        putLittleEndian16(pcm + 4 * i + 2, toPcm16(right));
    }
    writeWavArchive(g, pcm, length, inRate);
    free(pcm);
}

static void trackInputRate(ravlynGlobals *g, int inRate) {
    if (inRate != current_insamplerate) {
        resetResampler(g);
        current_insamplerate = inRate;
    }
    if (current_nchannels != 2) {
        resetResampler(g);
        current_nchannels = 2;
    }
}

static float *makeWorkingBlock(const float *samples, int frames, int channels, int outChannels) {
    float *work = (float *)calloc((size_t)frames * 2, sizeof(float));
    if (!work) return nullptr;
    if (channels == 1) {
        for (int i = 0; i < frames; i++) work[2 * i] = work[2 * i + 1] = samples[i];
    } else if (outChannels == 1) {
        for (int i = 0; i < frames; i++) work[2 * i] = work[2 * i + 1] = (samples[2 * i + 1] + samples[2 * i]) * 0.5f;
    } else {
        memcpy(work, samples, (size_t)frames * 2 * sizeof(float));
    }
    return work;
}

int convertBlock(ravlynGlobals *g, const float *samples, int frames, int channels, int inRate, float **converted) {
    *converted = nullptr;
    int outRate = g->currentSamplerate;
    trackInputRate(g, inRate);
    float *work = makeWorkingBlock(samples, frames, channels, g->currentChannels);
    if (!work) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the audio block");
        return -1;
    }
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "In samplerate = %d, Out = %d", inRate, outRate);
    if (inRate == outRate) {
        *converted = work;
        return frames;
    }
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "Initializing resampler");
    // Without a live resampler the block is dropped: never sent at the wrong rate.
    if (!initializeResampler(g, inRate, outRate)) {
        free(work);
        return -1;
    }
    // Every frame of the block goes in; the filter keeps what it cannot use
    // yet for the next block, so no audio is lost between blocks.
    int outFrames = res_push_check(&g->resampler, (size_t)frames);
    float *out = (float *)calloc((size_t)(outFrames > 0 ? outFrames : 1) * 2, sizeof(float));
    if (!out) {
        free(work);
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the audio block");
        return -1;
    }
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "calling ocConvertAudio");
    int produced = res_push_interleaved(&g->resampler, out, work, (size_t)frames);
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "ready to do encoding");
    free(work);
    *converted = out;
    return produced > 0 ? produced : 0;
}

int handle_output(ravlynGlobals *g, float *samples, int frames, int channels, int inSampleRate) {
    if (!g || !g->isConnected) return 1;
    if (!samples || frames <= 0) return 1;
    writeWavBlock(g, samples, frames, channels, inSampleRate);
    float *block = nullptr;
    int produced = convertBlock(g, samples, frames, channels, inSampleRate, &block);
    int result = 1;
    if (produced > 0) {
        LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "do_encoding start");
        result = do_encoding(g, block, produced, 2);
        LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "do_encoding end (%d)", result);
    }
    free(block);
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "%d Calling handle output - Ret = %d", g->encoderNumber, result);
    return result;
}

// Mean absolute levels on a 16-bit scale, halved: a full-scale square wave
// reads 16383.
static void reportLevels(ravlynGlobals *g, const float *samples, int frames) {
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "determining left/right max...");
    if (frames <= 0 || !g->vuCallback) return;
    int64_t leftSum = 0, rightSum = 0;
    for (int i = 0; i < frames; i++) {
        leftSum += abs(toPcm16(samples[2 * i]));
        rightSum += abs(toPcm16(samples[2 * i + 1]));
    }
    int64_t divisor = 2 * (int64_t)frames;
    g->vuCallback((int)(leftSum / divisor), (int)(rightSum / divisor));
}

// The send result of the last page, or 0 when no page was complete.
static int encodeVorbis(ravlynGlobals *g, const float *samples, int frames) {
    if (g->songChangePending) {
        LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "Song change processing...");
        g->songChangePending = 0;
        icecast2SendMetadata(g);
    }
    // Zero samples written would tell the encoder the stream has ended.
    if (!g->oggStreamLive || frames <= 0) return 0;
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "vorbis_analysis_buffer...");
    float **buffer = vorbis_analysis_buffer(&g->vorbisDspState, frames);
    // The encoder's own channel count decides, so its buffers are never overrun.
    if (g->vorbisInfo.channels >= 2) {
        for (int i = 0; i < frames; i++) {
            buffer[0][i] = samples[2 * i];
            buffer[1][i] = samples[2 * i + 1];
        }
    } else {
        for (int i = 0; i < frames; i++) buffer[0][i] = samples[2 * i];
    }
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "vorbis_analysis_wrote...");
    vorbis_analysis_wrote(&g->vorbisDspState, frames);
    g->oggStreamHasAudio = 1;
    pthread_mutex_lock(&g->encoderMutex);
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "ogg_encode_dataout...");
    int r = ogg_encode_dataout(g);
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "done ogg_ecndoe_dataout...");
    pthread_mutex_unlock(&g->encoderMutex);
    return r;
}

// A send on the blocking source socket comes back short only when its
// time-out ran out (or the connection broke): the server took next to
// nothing for that long. Taken as a success, a server reading a trickle would
// hold every block for the whole time-out and get a stream with holes, so
// the connection counts as lost.
static bool sendFellShort(int sent, long length) { return sent >= 0 && sent < length; }

// 1 with *sent holding the send result; 0 when LAME failed and the block is
// dropped (logged; LAME's error codes are never taken for a length).
static int encodeMp3(ravlynGlobals *g, const float *samples, int frames, int *sent) {
    if (!g->lameHandle) return 1;
    float *left = (float *)malloc((size_t)frames * sizeof(float));
    float *right = (float *)malloc((size_t)frames * sizeof(float));
    if (!left || !right) {
        free(left);
        free(right);
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the MP3 block");
        return 0;
    }
    for (int i = 0; i < frames; i++) {
        left[i] = samples[2 * i] * 32767.0f;
        right[i] = samples[2 * i + 1] * 32767.0f;
    }
    unsigned char mp3[kMp3BufferSize];
    int length = lame_encode_buffer_float(g->lameHandle, left, right, frames, mp3, kMp3BufferSize);
    free(left);
    free(right);
    if (length == -1) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "mp3 buffer is not big enough!");
        return 0;
    }
    if (length < 0) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "mp3 encoding failed (%d), block dropped", length);
        return 0;
    }
    *sent = sendToServer(g, g->serverSocketFd, (const char *)mp3, length, 2);
    if (sendFellShort(*sent, length)) *sent = -1;
    return 1;
}

static int encodeBlock(ravlynGlobals *g, const float *samples, int frames) {
    reportLevels(g, samples, frames);
    int r = 0;
    if (g->oggFlag) r = encodeVorbis(g, samples, frames);
    if (g->lameFlag && !encodeMp3(g, samples, frames, &r)) return -1;
    if (r >= 0) return 1;
    // A failed send means the connection is lost.
    return triggerDisconnect(g) ? 1 : 0;
}

int do_encoding(ravlynGlobals *g, float *samples, int frames, int) {
    g->encodingInProgress = 1;
    int result = 1;
    if (g->isConnected && samples) result = encodeBlock(g, samples, frames);
    g->encodingInProgress = 0;
    return result;
}

// A page that could not be sent whole still reaches the archive whole.
static int sendPage(ravlynGlobals *g, ogg_page *page) {
    int header = sendToServer(g, g->serverSocketFd, (const char *)page->header, (int)page->header_len, 2);
    if (header < 0 || sendFellShort(header, page->header_len)) {
        archiveBytes(g, page->body, page->body_len);
        return -1;
    }
    int body = sendToServer(g, g->serverSocketFd, (const char *)page->body, (int)page->body_len, 2);
    if (body < 0 || sendFellShort(body, page->body_len)) return -1;
    return header + body;
}

int pumpOggPages(ravlynGlobals *g, oggPageSink sink) {
    int r = 0;
    ogg_packet packet;
    ogg_page page;
    while (vorbis_analysis_blockout(&g->vorbisDspState, &g->vorbisBlock) == 1) {
        vorbis_analysis(&g->vorbisBlock, nullptr);
        vorbis_bitrate_addblock(&g->vorbisBlock);
        while (vorbis_bitrate_flushpacket(&g->vorbisDspState, &packet)) {
            ogg_stream_packetin(&g->oggStreamState, &packet);
            // Pages leave as libogg completes them; audio of one block may
            // leave in a later call.
            while (ogg_stream_pageout(&g->oggStreamState, &page)) {
                r = sink(g, &page);
                if (r < 0) return r;
                if (ogg_page_eos(&page)) break;
            }
        }
    }
    return r;
}

int ogg_encode_dataout(ravlynGlobals *g) { return pumpOggPages(g, sendPage); }

// The Ogg song change: the current logical stream ends with its end-of-stream
// page and a new one starts whose comments carry the current title. Rate
// conversion keeps its history, so the audio runs on without a gap.
void icecast2SendMetadata(ravlynGlobals *g) {
    pthread_mutex_lock(&g->encoderMutex);
    if (g->oggStreamLive) {
        endVorbisInput(g);
        // The server is gone; the next block's send notices. The archive
        // still gets the whole end of the stream.
        if (ogg_encode_dataout(g) < 0) endOggStreamInArchive(g);
        g->oggStreamLive = 0;
    }
    startVorbisStream(g);
    pthread_mutex_unlock(&g->encoderMutex);
}

int initializeResampler(ravlynGlobals *g, long inSampleRate, long) {
    if (g->resamplerInitialized) return 1;
    if (res_init(&g->resampler, 2, g->currentSamplerate, (int)inSampleRate, RES_END) != 0) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Error initializing resampler");
        return 0;
    }
    g->resamplerInitialized = 1;
    return 1;
}

int resetResampler(ravlynGlobals *g) {
    if (g->resamplerInitialized) res_clear(&g->resampler);
    g->resamplerInitialized = 0;
    return 1;
}

int ocConvertAudio(ravlynGlobals *g, float *in, float *out, int inFrames, int maxOutFrames) {
    if (!g->resamplerInitialized || maxOutFrames <= 0) return 0;
    int frames = res_push_max_input(&g->resampler, (size_t)maxOutFrames);
    if (inFrames > 0 && frames > inFrames) frames = inFrames;  // never read past the caller's block
    int produced = res_push_interleaved(&g->resampler, out, in, (size_t)frames);
    return produced > 0 ? produced : 0;
}

void FloatScale(float *dst, float *src, int count, int channels) {
    if (channels == 2) {
        for (int i = 0; i < count; i++) dst[i] = src[i] * 32767.0f;
    } else {
        for (int i = 0; i < count / 2; i++) dst[i] = src[2 * i] * 32766.0f;
    }
}

void addToFIFO(ravlynGlobals *g, float *src, int count) {
    if (!g->fifoBuffer || count <= 0) return;
    memcpy(g->fifoBuffer + g->fifoCount, src, (size_t)count * sizeof(float));
    g->fifoCount += count;
}

void ExtractFromFIFO(float *dst, float *src, int count) {
    if (count <= 0) return;
    memcpy(dst, src, (size_t)count * sizeof(float));
}
