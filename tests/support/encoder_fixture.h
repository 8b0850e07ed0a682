// A record for the encoder and audio-path tests, released whatever happens,
// with its log file and status texts captured; and synthetic audio blocks.
#ifndef RAVLYN_TEST_ENCODER_FIXTURE_H
#define RAVLYN_TEST_ENCODER_FIXTURE_H

#include <math.h>

#include <string>
#include <vector>

#include "harness.h"
#include "ravlyn.h"

namespace rtest {

// Status texts of every record, in order (the callbacks carry no user data).
inline std::vector<std::string> &statusTexts() {
    static std::vector<std::string> texts;
    return texts;
}
inline void captureStatus(void *, void *payload) { statusTexts().push_back(static_cast<const char *>(payload)); }

struct TestRecord {
    TestRecord() : g(new ravlynGlobals()) {
        initializeGlobals(g);
        textCopy(g->logFile, logDir.file("ravlyn").c_str());
        g->logLevel = LOG_ERROR;
        g->serverSocketFd = -1;
        g->metadataSocketFd = -1;
        statusTexts().clear();
        g->serverStatusCallback = captureStatus;
    }
    ~TestRecord() {
        g->isConnected = 0;
        releaseEncoders(g);
        freeVorbisComments(g);
        resetResampler(g);
        if (g->saveFile) fclose(g->saveFile);
        if (g->logFileHandle) fclose(g->logFileHandle);
        delete g;
    }
    TestRecord(const TestRecord &) = delete;
    TestRecord &operator=(const TestRecord &) = delete;

    std::string log() const { return readFile(logDir.file("ravlyn.log")); }

    // An Ogg Vorbis stream in quality mode writing to fd.
    void ogg(int fd, int rate = 44100, int channels = 2, const char *quality = "4") {
        g->oggFlag = 1;
        g->currentSamplerate = rate;
        g->currentChannels = channels;
        textCopy(g->oggQuality, quality);
        g->serverSocketFd = fd;
    }
    void mp3(int fd, int rate = 44100, int channels = 2, int bitrate = 128) {
        g->lameFlag = 1;
        g->lameCBRFlag = 1;
        g->lameQuality = 2;
        g->currentSamplerate = rate;
        g->currentChannels = channels;
        g->currentBitrate = bitrate;
        g->currentBitrateMin = 32;
        g->currentBitrateMax = 320;
        g->serverSocketFd = fd;
    }

    TempDir logDir;
    ravlynGlobals *g;
};

// Interleaved sine block of `channels` channels starting at frame `start`.
inline std::vector<float> toneBlock(int frames, int channels, double rate, long start, double leftHz,
                                    double rightHz, double amplitude = 0.5) {
    std::vector<float> block((size_t)frames * channels);
    for (int i = 0; i < frames; i++) {
        double t = (double)(start + i) / rate;
        block[(size_t)i * channels] = (float)(amplitude * sin(2 * M_PI * leftHz * t));
        if (channels == 2) block[(size_t)i * channels + 1] = (float)(amplitude * sin(2 * M_PI * rightHz * t));
    }
    return block;
}

}  // namespace rtest

#endif
