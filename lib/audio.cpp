// The audio path: one captured block in (levels, channel mapping, rate
// conversion, the WAV archive), handed to the selected codecs. Everything
// here runs on the feed thread, one block at a time; it never runs on JACK's
// real-time thread.
#include <stdlib.h>
#include <string.h>


#include "audio_internal.h"
#include "codec/codec.h"
#include "ravlyn.h"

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

// The record's first block, and any block at another input rate, restarts
// rate conversion.
static void trackInputRate(ravlynGlobals *g, int inRate) {
    if (inRate != g->lastInputRate) {
        resetResampler(g);
        g->lastInputRate = inRate;
    }
    if (g->lastConvertChannels != 2) {
        resetResampler(g);
        g->lastConvertChannels = 2;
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
    int outRate = ravlynStreamRate(g);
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

static void takeArchiveSplit(ravlynGlobals *g);
static void takeServerAttach(ravlynGlobals *g);

int handle_output(ravlynGlobals *g, float *samples, int frames, int channels, int inSampleRate) {
    if (!g || (!g->isConnected && !g->programmeRunning)) return 1;
    // A server that hung up is noticed at the next block, not at the next
    // send, which for an Ogg stream may be a page (a second or more) away.
    // The programme archive goes on with the block off the air.
    if (!g->offAir && ravlynSourceClosed(g)) {
        int kept = triggerDisconnect(g);
        if (!g->programmeRunning) return kept ? 1 : 0;
    }
    if (!samples || frames <= 0) return 1;
    takeArchiveSplit(g);
    takeServerAttach(g);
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

// Ends every selected Ogg codec's logical stream and starts the next; between
// the two, when given, runs once, under encoderMutex too. The number of
// streams restarted. The caller does not hold encoderMutex.
static int restartOggStreams(ravlynGlobals *g, void (*between)(ravlynGlobals *g)) {
    int count = 0, restarted = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    pthread_mutex_lock(&g->encoderMutex);
    for (int i = 0; i < count; i++) {
        if (!ravlynCodecSelected(g, codecs[i]) || !codecs[i]->endStream) continue;
        restarted++;
        // A song change lets an encoder that chains by itself run on; a split
        // needs the old stream ended before the file changes.
        if (codecs[i]->chainStream && !between) {
            codecs[i]->chainStream(g);
            continue;
        }
        codecs[i]->endStream(g);
        if (between && restarted == 1) between(g);
        codecs[i]->start(g);
    }
    pthread_mutex_unlock(&g->encoderMutex);
    return restarted;
}

// A new archive file on the clock boundary (ArchiveSplitMinutes), before the
// block that follows it. WAV and MP3 archives go on in the next file between
// two blocks, so an MP3 file ends and starts on a frame boundary; an Ogg
// stream ends its logical stream in the old file and starts the next one,
// headers and all, in the new, so every file plays alone. Nothing is lost.
static void takeArchiveSplit(ravlynGlobals *g) {
    if (!archiveSplitDue(g)) return;
    if (g->saveAsWAV || restartOggStreams(g, splitArchiveFile) == 0) splitArchiveFile(g);
}

// The programme's bytes go to the server from now on; its first send is the
// connection's first.
static void attachServer(ravlynGlobals *g) {
    g->sourceSendFailed = 0;
    g->oggJoinPending = 0;
    g->offAir = 0;
}

// The kept header pages of the live logical stream, to the server only (the
// archive has them at its stream's start); a short send loses the connection.
static void sendKeptOggHeaders(ravlynGlobals *g) {
    int sent = sendToServer(g, g->serverSocketFd, (const char *)g->oggHeaderBytes, (int)g->oggHeaderLength, 1);
    if (sent < g->oggHeaderLength) g->sourceSendFailed = 1;
    g->oggJoinPending = 1;
}

// A connection made while the programme runs is attached between two blocks,
// where every page and frame sent so far is whole. MP3 and AAC go on with
// their next whole frame. An Ogg codec hands the server the header pages of
// its live logical stream and goes on with its next page, as a server hands
// a listener who joins; the archive goes on untouched. When those pages are
// not at hand, or the title changed since they were made, the logical stream
// ends (in the archive only) and the next one starts, on the server and in
// the archive alike, carrying the current title. A stream that is still
// making its header pages (Opus: until its first audio page, just after a
// clock cut) is waited for, a block or a few: ending it would leave its file
// a short stream before the real one, which players cannot read.
static void takeServerAttach(ravlynGlobals *g) {
    if (!g->programmeRunning || !g->offAir || !g->isConnected || g->stopRequested) return;
    bool headersAtHand = g->oggHeaderWhole && g->oggHeaderLength > 0 && !g->oggHeaderKeeping;
    bool headersComing = g->oggHeaderWhole && g->oggHeaderKeeping;
    if (!ravlynOggFamily(g)) {
        attachServer(g);
    } else if (headersComing && !ravlynTitleChangeWanted(g)) {
        return;
    } else if (headersAtHand && !ravlynTitleChangeWanted(g)) {
        attachServer(g);
        sendKeptOggHeaders(g);
    } else if (restartOggStreams(g, attachServer) == 0) {
        attachServer(g);
    }
}

// A song change ends every Ogg codec's logical stream and starts the next,
// before the block that follows it is encoded.
static void takeSongChange(ravlynGlobals *g) {
    if (!g->songChangePending) return;
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "Song change processing...");
    g->songChangePending = 0;
    // Every new logical stream is a boundary players may glitch at: the title
    // the live stream already carries needs none.
    if (ravlynTitleChangeWanted(g)) icecast2SendMetadata(g);
}

// 1 when the block went out, -1 when it was dropped (logged), 0 when the
// connection is lost.
static int encodeBlock(ravlynGlobals *g, const float *samples, int frames) {
    reportLevels(g, samples, frames);
    takeSongChange(g);
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    int sent = 0, kept = 1;
    pthread_mutex_lock(&g->encoderMutex);
    for (int i = 0; i < count && kept; i++) {
        if (ravlynCodecSelected(g, codecs[i]) && ravlynCodecStreams(codecs[i]))
            kept = codecs[i]->encode(g, samples, frames, &sent);
    }
    pthread_mutex_unlock(&g->encoderMutex);
    if (!kept) return -1;
    // A failed send means the connection is lost.
    return sent >= 0 ? 1 : 0;
}

int do_encoding(ravlynGlobals *g, float *samples, int frames, int) {
    ravlynMarkEncoding(g, 1);
    int result = 1;
    if ((g->isConnected || g->programmeRunning) && samples) result = encodeBlock(g, samples, frames);
    ravlynMarkEncoding(g, 0);
    // After the encode call, so the disconnect has none to wait for.
    if (result == 0) result = triggerDisconnect(g) ? 1 : 0;
    return result;
}

// The Ogg song change: the current logical stream ends with its end-of-stream
// page and a new one starts whose comments carry the current title. Rate
// conversion keeps its history, so the audio runs on without a gap.
void icecast2SendMetadata(ravlynGlobals *g) { restartOggStreams(g, nullptr); }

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
