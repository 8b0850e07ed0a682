// Levels of the captured audio and the dead-air detector. Both run on the
// feed thread over whole blocks; nothing here is fit for JACK's real-time
// thread, and nothing needs to be.
#include <math.h>
#include <string.h>

#include "ravlyn.h"

// Below this a level reads as this: digital silence has no finite dBFS.
static const double kLevelFloorDb = -120.0;

static double toDbfs(double linear) {
    if (!(linear > 0.0)) return kLevelFloorDb;
    double db = 20.0 * log10(linear);
    return db < kLevelFloorDb ? kLevelFloorDb : db;
}

void ravlynMeterClear(ravlynLevelMeter *m) { memset(m, 0, sizeof *m); }

void ravlynMeterAdd(ravlynLevelMeter *m, const float *samples, int frames, int channels) {
    if (!samples || frames <= 0 || channels <= 0) return;
    int kept = channels < RAVLYN_LEVEL_CHANNELS ? channels : RAVLYN_LEVEL_CHANNELS;
    if (kept > m->channels) m->channels = kept;
    for (int i = 0; i < frames; i++) {
        for (int c = 0; c < kept; c++) {
            float v = samples[(size_t)i * channels + c];
            if (v != v) v = 0.0f;  // NaN is silence, as on the way to the encoder
            float a = fabsf(v);
            if (a > m->peak[c]) m->peak[c] = a;
            m->sumSquares[c] += (double)v * v;
        }
    }
    m->frames += frames;
}

double ravlynMeterPeakDb(const ravlynLevelMeter *m, int channel) {
    if (channel < 0 || channel >= m->channels) return kLevelFloorDb;
    return toDbfs(m->peak[channel]);
}

double ravlynMeterRmsDb(const ravlynLevelMeter *m, int channel) {
    if (channel < 0 || channel >= m->channels || m->frames <= 0) return kLevelFloorDb;
    return toDbfs(sqrt(m->sumSquares[channel] / (double)m->frames));
}

int ravlynFormatLevels(const ravlynLevelMeter *m, char *out, size_t cap) {
    if (cap == 0) return 0;
    out[0] = '\0';
    int fit = 1;
    for (int c = 0; c < m->channels; c++) {
        char part[64];
        textFormat(part, sizeof part, "%s%d peak %.1f rms %.1f dBFS", c ? ", " : "", c + 1, ravlynMeterPeakDb(m, c),
                   ravlynMeterRmsDb(m, c));
        fit &= textAppend(out, cap, part);
    }
    return fit;
}

void ravlynSilenceInit(ravlynSilenceDetector *d, int thresholdDb, int seconds) {
    memset(d, 0, sizeof *d);
    d->thresholdDb = thresholdDb;
    d->limitSeconds = seconds;
}

// Quiet: no channel of the block reaches the threshold.
static int blockIsQuiet(const ravlynSilenceDetector *d, const ravlynLevelMeter *block) {
    for (int c = 0; c < block->channels; c++)
        if (ravlynMeterPeakDb(block, c) >= d->thresholdDb) return 0;
    return 1;
}

int ravlynSilenceStep(ravlynSilenceDetector *d, const ravlynLevelMeter *block, double blockSeconds) {
    if (d->limitSeconds <= 0) return RAVLYN_SILENCE_NONE;
    if (!blockIsQuiet(d, block)) {
        int wasSilent = d->silent;
        d->lastQuietSeconds = d->quietSeconds;
        d->quietSeconds = 0;
        d->silent = 0;
        return wasSilent ? RAVLYN_SILENCE_ENDED : RAVLYN_SILENCE_NONE;
    }
    d->quietSeconds += blockSeconds;
    // The margin keeps a sum of block lengths that rounds just short from missing the limit.
    if (d->silent || d->quietSeconds + 1e-6 < d->limitSeconds) return RAVLYN_SILENCE_NONE;
    d->silent = 1;
    return RAVLYN_SILENCE_BEGAN;
}
