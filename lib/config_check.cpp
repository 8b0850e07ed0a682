// Start-up checks of the configuration: what the Encode and ServerType values
// select, keys the program does not know or was given twice, numbers the
// encoder and the audio path cannot take; and the summary of what the
// settings will do.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <lame/lame.h>
#include <vorbis/vorbisenc.h>

#include "archive_internal.h"
#include "codec/aac.h"
#include "codec/codec.h"
#include "ravlyn.h"

static const size_t kMessageSize = 2048;

static int checkMp3Settings(ravlynGlobals *g, ravlynCallback report);
static int checkVorbisSettings(ravlynGlobals *g, ravlynCallback report);
static int checkFlacSettings(ravlynGlobals *g, ravlynCallback report);
static int checkAacSettings(ravlynGlobals *g, ravlynCallback report);
static int checkOpusSettings(ravlynGlobals *g, ravlynCallback report);

// Encode values. Whether one streams is the codec layer's to say (a row for
// its flag); these rows only name the values and the checks of each codec.
static const ravlynCodecChoice kCodecChoices[] = {
    {"MP3", 1, &ravlynGlobals::lameFlag, nullptr, checkMp3Settings},
    {"OggVorbis", 0, &ravlynGlobals::oggFlag, nullptr, checkVorbisSettings},
    {"Ogg FLAC", 0, &ravlynGlobals::flacFlag, nullptr, checkFlacSettings},
    {"AAC", 0, &ravlynGlobals::aacFlag, nullptr, checkAacSettings},
    {"AAC Plus", 1, &ravlynGlobals::aacPlusFlag, "needs an HE-AAC encoder this build does not have; use AAC, Opus or MP3",
     nullptr},
    {"Opus", 0, &ravlynGlobals::opusFlag, nullptr, checkOpusSettings},
    {"Ogg Opus", 0, &ravlynGlobals::opusFlag, nullptr, checkOpusSettings},
};

static bool streams(const ravlynCodecChoice &choice) {
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    for (int i = 0; i < count; i++) {
        if (codecs[i]->flag == choice.flag) return true;
    }
    return false;
}

static const ravlynServerChoice kServerChoices[] = {
    {"Icecast2", 0, 0, 1},
    {"Icecast", 0, 1, 0},
    {"Shoutcast", 1, 0, 0},
    {"KasterBlaster", 1, 0, 0},
};

const ravlynCodecChoice *ravlynCodecChoiceFor(const char *encode) {
    for (const ravlynCodecChoice &c : kCodecChoices) {
        size_t length = strlen(c.encode);
        if (c.prefix ? strncmp(encode, c.encode, length) == 0 : strcmp(encode, c.encode) == 0) return &c;
    }
    return nullptr;
}

const ravlynServerChoice *ravlynServerChoiceFor(const char *serverType) {
    for (const ravlynServerChoice &s : kServerChoices) {
        if (strcmp(serverType, s.serverType) == 0) return &s;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Reporting

static void tell(ravlynGlobals *g, ravlynCallback report, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats a line holding outside text, cleans it for the console (control
// bytes become "?"), logs it when log is set, and hands it to the callback.
static void passOn(ravlynGlobals *g, ravlynCallback callback, bool log, const char *format, va_list args) {
    char formatted[kMessageSize], text[kMessageSize];
    textFormatV(formatted, sizeof formatted, format, args);
    ravlynConsoleText(text, sizeof text, formatted);
    if (log) LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "%s", text);
    if (callback) callback(g, text);
}

static void tell(ravlynGlobals *g, ravlynCallback report, const char *format, ...) {
    va_list args;
    va_start(args, format);
    passOn(g, report, true, format, args);
    va_end(args);
}

// The value of a key as written in the file (or its default).
static void rawValue(ravlynGlobals *g, const char *key, char *out, size_t cap) {
    GetConfigVariable(g, g->configAppName, key, "", out, (int)cap, nullptr);
}

static bool isSecret(const char *key) { return strcasecmp(key, "ServerPassword") == 0; }

// ---------------------------------------------------------------------------
// Unknown and repeated keys

static bool isBlank(char c) { return c == ' ' || c == '\t'; }

static void trimmedCopy(const char *text, char *out, size_t cap) {
    while (isBlank(*text)) text++;
    textCopy(out, cap, text);
    size_t length = strlen(out);
    while (length > 0 && isBlank(out[length - 1])) out[--length] = '\0';
}

static bool isKnownKey(const char *key) {
    int count = 0;
    const ravlynConfigKey *keys = ravlynConfigKeys(&count);
    for (int i = 0; i < count; i++) {
        if (strcmp(keys[i].key, key) == 0) return true;
    }
    return false;
}

// Edits (insert, delete, replace) between two texts, letter case ignored;
// counted up to 3 only, which is more than any hint allows.
static int editDistance(const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b);
    if (la > 64 || lb > 64) return 3;
    int row[65];
    for (size_t j = 0; j <= lb; j++) row[j] = (int)j;
    for (size_t i = 1; i <= la; i++) {
        int diagonal = row[0];
        row[0] = (int)i;
        for (size_t j = 1; j <= lb; j++) {
            int above = row[j];
            int same = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]);
            int best = diagonal + (same ? 0 : 1);
            if (above + 1 < best) best = above + 1;
            if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
            row[j] = best;
            diagonal = above;
        }
    }
    return row[lb] < 3 ? row[lb] : 3;
}

// The known key closest to a misspelt one (at most two edits), or null.
static const char *closestKey(const char *key) {
    int count = 0;
    const ravlynConfigKey *keys = ravlynConfigKeys(&count);
    const char *best = nullptr;
    int bestDistance = 3;
    for (int i = 0; i < count; i++) {
        int d = editDistance(key, keys[i].key);
        if (d < bestDistance) {
            best = keys[i].key;
            bestDistance = d;
        }
    }
    return best;
}

static void reportUnknownKey(ravlynGlobals *g, ravlynCallback report, const configFileValue &entry) {
    char key[sizeof entry.key], trimmed[sizeof entry.key], value[sizeof entry.value];
    textCopy(key, entry.key);
    trimmedCopy(key, trimmed, sizeof trimmed);
    if (strcmp(trimmed, key) != 0) {
        const char *known = isKnownKey(trimmed) ? trimmed : closestKey(trimmed);
        trimmedCopy(entry.value, value, sizeof value);
        if (known && isSecret(known)) textCopy(value, "...");
        tell(g, report, "unknown setting '%s' (line %d) \u2014 blanks around \"=\" belong to the key and value: write '%s=%s'",
             key, entry.line, known ? known : trimmed, value);
        return;
    }
    const char *suggestion = closestKey(key);
    if (suggestion)
        tell(g, report, "unknown setting '%s' (line %d) \u2014 did you mean '%s'?", key, entry.line, suggestion);
    else
        tell(g, report, "unknown setting '%s' (line %d) \u2014 ignored; check its spelling (keys are case-sensitive)",
             key, entry.line);
}

static bool seenBefore(int index) {
    for (int i = 0; i < index; i++) {
        if (configFileValues[i].line > 0 && strcmp(configFileValues[i].key, configFileValues[index].key) == 0)
            return true;
    }
    return false;
}

// 1 when the key was given more than once (reported), else 0.
static int reportRepeatedKey(ravlynGlobals *g, ravlynCallback report, int first) {
    const configFileValue &used = configFileValues[first];
    char lines[512] = "";
    int times = 0;
    for (int i = first; i < numConfigValues; i++) {
        const configFileValue &e = configFileValues[i];
        if (e.line <= 0 || strcmp(e.key, used.key) != 0) continue;
        char number[16];
        textFormat(number, sizeof number, times ? ", %d" : "%d", e.line);
        textAppend(lines, number);
        times++;
    }
    if (times < 2) return 0;
    char value[sizeof used.value + 8] = "";
    if (!isSecret(used.key)) textFormat(value, sizeof value, " ('%s')", used.value);
    tell(g, report, "setting '%s' given %d times (lines %s): line %d is used%s, the others are ignored", used.key,
         times, lines, used.line, value);
    return 1;
}

// The number of unknown and repeated keys reported.
static int reportFileKeys(ravlynGlobals *g, ravlynCallback report) {
    int reported = 0;
    for (int i = 0; i < numConfigValues; i++) {
        const configFileValue &e = configFileValues[i];
        if (e.line <= 0 || seenBefore(i)) continue;
        if (!isKnownKey(e.key)) {
            reportUnknownKey(g, report, e);
            reported++;
        } else {
            reported += reportRepeatedKey(g, report, i);
        }
    }
    return reported;
}

// Warnings, unless StrictSettings=1 makes them faults.
static int checkFileKeys(ravlynGlobals *g, ravlynCallback report) {
    int reported = reportFileKeys(g, report);
    if (!reported || g->strictSettings != 1) return 0;
    tell(g, report, "StrictSettings=1 makes %s a fault: correct the file, or write StrictSettings=0",
         reported == 1 ? "this setting" : "these settings");
    return reported;
}

// ---------------------------------------------------------------------------
// Numbers

int ravlynParseWhole(const char *text, long *n) {
    char trimmed[256];
    trimmedCopy(text, trimmed, sizeof trimmed);
    const char *digits = trimmed[0] == '-' || trimmed[0] == '+' ? trimmed + 1 : trimmed;
    if (!isdigit((unsigned char)digits[0])) return 0;  // strtol would skip other white space
    char *end = nullptr;
    errno = 0;
    long value = strtol(trimmed, &end, 10);
    if (errno != 0 || *end != '\0') return 0;
    *n = value;
    return 1;
}

// A decimal number such as "4", "-1" or "2.5"; no exponent, hexadecimal or NaN.
static bool parseDecimal(const char *text, double *x) {
    char trimmed[256];
    trimmedCopy(text, trimmed, sizeof trimmed);
    const char *p = trimmed;
    if (*p == '-' || *p == '+') p++;
    int digits = 0, points = 0;
    for (; *p; p++) {
        if (isdigit((unsigned char)*p))
            digits++;
        else if (*p == '.' && points == 0)
            points++;
        else
            return false;
    }
    if (digits == 0) return false;
    *x = strtod(trimmed, nullptr);
    return true;
}

// 1 (one fault, reported) when the text is not a whole number from lo to
// hi; context (may be empty) says for what the range holds.
static int checkWholeText(ravlynGlobals *g, ravlynCallback report, const char *key, const char *raw, long lo,
                          long hi, const char *context) {
    long n = 0;
    if (!ravlynParseWhole(raw, &n)) {
        tell(g, report, "%s=%s is not a number: write a whole number from %ld to %ld%s", key, raw, lo, hi, context);
        return 1;
    }
    if (n < lo || n > hi) {
        tell(g, report, "%s=%s is out of range%s: write a whole number from %ld to %ld", key, raw, context, lo, hi);
        return 1;
    }
    return 0;
}

// The same for the key's value as written in the file (or its default).
static int checkWhole(ravlynGlobals *g, ravlynCallback report, const char *key, long lo, long hi,
                      const char *context) {
    char raw[256];
    rawValue(g, key, raw, sizeof raw);
    return checkWholeText(g, report, key, raw, lo, hi, context);
}

// ---------------------------------------------------------------------------
// MP3: the rates and bitrates of LAME's tables

// LAME's table row (MPEG version) holding the rate, or -1.
static int mpegVersionOf(int rate) {
    for (int version = 0; version < 3; version++) {
        for (int i = 0; i < 4; i++) {
            if (lame_get_samplerate(version, i) == rate) return version;
        }
    }
    return -1;
}

static void listMp3Rates(char *out, size_t cap) {
    static const int kOrder[] = {2, 0, 1};  // MPEG 2.5, 2 and 1: lowest rates first
    int rates[12], count = 0;
    for (int version : kOrder) {
        for (int i = 0; i < 4; i++) {
            int rate = lame_get_samplerate(version, i);
            if (rate > 0) rates[count++] = rate;
        }
    }
    for (int i = 1; i < count; i++) {
        for (int j = i; j > 0 && rates[j - 1] > rates[j]; j--) {
            int lower = rates[j];
            rates[j] = rates[j - 1];
            rates[j - 1] = lower;
        }
    }
    out[0] = '\0';
    for (int i = 0; i < count; i++) {
        char number[16];
        textFormat(number, sizeof number, i ? ", %d" : "%d", rates[i]);
        textAppend(out, cap, number);
    }
}

// The bitrates (kbit/s) LAME takes at the version's rates, in rising order.
static int mp3Bitrates(int version, int *bitrates) {
    int count = 0;
    for (int i = 0; i < 16; i++) {
        int b = lame_get_bitrate(version, i);
        if (b > 0) bitrates[count++] = b;
    }
    return count;
}

static int checkMp3Bitrate(ravlynGlobals *g, ravlynCallback report, const char *key, int version, int exact) {
    int bitrates[16];
    int count = mp3Bitrates(version, bitrates);
    char context[64];
    textFormat(context, sizeof context, " for MP3 at %d Hz", g->currentSamplerate);
    if (!exact) return checkWhole(g, report, key, bitrates[0], bitrates[count - 1], context);

    char raw[256];
    rawValue(g, key, raw, sizeof raw);
    long n = 0;
    bool valid = ravlynParseWhole(raw, &n);
    for (int i = 0; valid && i < count; i++) {
        if (bitrates[i] == n) return 0;
    }
    char list[160] = "";
    for (int i = 0; i < count; i++) {
        char number[16];
        textFormat(number, sizeof number, i ? ", %d" : "%d", bitrates[i]);
        textAppend(list, number);
    }
    tell(g, report, "%s=%s is not a bitrate the MP3 encoder takes at %d Hz: write one of %s", key, raw,
         g->currentSamplerate, list);
    return 1;
}

static int checkMp3Settings(ravlynGlobals *g, ravlynCallback report) {
    int faults = checkWhole(g, report, "LameQuality", 0, 9, "");
    int version = mpegVersionOf(g->currentSamplerate);
    if (version < 0) {
        char rates[128];
        listMp3Rates(rates, sizeof rates);
        char raw[256];
        rawValue(g, "Samplerate", raw, sizeof raw);
        tell(g, report, "Samplerate=%s is not a rate the MP3 encoder takes: write one of %s", raw, rates);
        return faults + 1;
    }
    // Constant bitrate takes one of the table's values; the variable modes
    // take any within the table's span, LAME rounds to the nearest.
    if (g->lameCBRFlag) return faults + checkMp3Bitrate(g, report, "BitrateNominal", version, 1);
    faults += checkMp3Bitrate(g, report, "BitrateNominal", version, 0);
    faults += checkMp3Bitrate(g, report, "BitrateMin", version, 0);
    faults += checkMp3Bitrate(g, report, "BitrateMax", version, 0);
    return faults;
}

// ---------------------------------------------------------------------------
// Vorbis: what libvorbisenc accepts for the channels and rate

// Widest span of nominal bitrates Vorbis can be managed to at any rate it
// takes; a quality-mode stream only announces its BitrateNominal.
static const int kVorbisLowestKbps = 8;
static const int kVorbisHighestKbps = 500;

static bool vorbisTakesBitrate(int channels, int rate, long kbps) {
    vorbis_info info;
    vorbis_info_init(&info);
    long bps = kbps * 1000;
    int result = vorbis_encode_setup_managed(&info, channels, rate, bps, bps, bps);
    vorbis_info_clear(&info);
    return result == 0;
}

static bool vorbisTakesQuality(int channels, int rate, float quality) {
    vorbis_info info;
    vorbis_info_init(&info);
    int result = vorbis_encode_setup_vbr(&info, channels, rate, quality);
    if (result == 0) result = vorbis_encode_setup_init(&info);
    vorbis_info_clear(&info);
    return result == 0;
}

static int checkVorbisQuality(ravlynGlobals *g, ravlynCallback report) {
    char raw[256];
    rawValue(g, "OggQuality", raw, sizeof raw);
    double quality = 0;
    if (!parseDecimal(raw, &quality)) {
        tell(g, report, "OggQuality=%s is not a number: write a number from -1 to 10", raw);
        return 1;
    }
    if (quality < -1 || quality > 10) {
        tell(g, report, "OggQuality=%s is out of range: write a number from -1 to 10", raw);
        return 1;
    }
    if (!vorbisTakesQuality(g->currentChannels, g->currentSamplerate, (float)(quality * 0.1))) {
        tell(g, report, "Samplerate=%d is not a rate the Vorbis encoder takes with %d channel(s) at OggQuality=%s",
             g->currentSamplerate, g->currentChannels, raw);
        return 1;
    }
    return checkWhole(g, report, "BitrateNominal", kVorbisLowestKbps, kVorbisHighestKbps, " for Vorbis");
}

static int checkVorbisBitrate(ravlynGlobals *g, ravlynCallback report) {
    long lo = 0, hi = 0;
    for (long kbps = 1; kbps <= 1000; kbps++) {
        if (!vorbisTakesBitrate(g->currentChannels, g->currentSamplerate, kbps)) continue;
        if (!lo) lo = kbps;
        hi = kbps;
    }
    if (!lo) {
        tell(g, report,
             "Samplerate=%d has no Vorbis bitrate management: write OggBitrateQualityFlag=Quality or a Samplerate "
             "from 8000 to 48000",
             g->currentSamplerate);
        return 1;
    }
    char context[96];
    textFormat(context, sizeof context, " for Vorbis at %d Hz with %d channel(s)", g->currentSamplerate,
               g->currentChannels);
    return checkWhole(g, report, "BitrateNominal", lo, hi, context);
}

static int checkVorbisSettings(ravlynGlobals *g, ravlynCallback report) {
    return g->oggBitrateManagementFlag ? checkVorbisBitrate(g, report) : checkVorbisQuality(g, report);
}

static int checkFlacSettings(ravlynGlobals *g, ravlynCallback report) {
    int faults = checkWhole(g, report, "FLACCompression", 0, 8, " for Ogg FLAC");
    if (g->flacBitsPerSample == 16 || g->flacBitsPerSample == 24) return faults;
    char raw[256];
    rawValue(g, "FLACBitsPerSample", raw, sizeof raw);
    tell(g, report, "FLACBitsPerSample=%s is not a sample size Ogg FLAC streams: write 16 or 24", raw);
    return faults + 1;
}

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

// The rates an ADTS header can name.
static int checkAacSettings(ravlynGlobals *g, ravlynCallback report) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    char list[160] = "";
    for (int rate : kRates) {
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

static int checkOpusSettings(ravlynGlobals *g, ravlynCallback report) {
    return checkWhole(g, report, "BitrateNominal", 6, 510, " for Opus") +
           checkWhole(g, report, "OpusComplexity", 0, 10, " for Opus");
}

// ---------------------------------------------------------------------------
// Each key's own rule, from its row of the key table

static const long kDayMinutes = 1440;

// The "|"-separated choices as the texts show them: "a, b, c".
static void listChoices(const char *choices, char *out, size_t cap) {
    out[0] = '\0';
    for (const char *c = choices; *c; c++) {
        char one[2] = {*c, '\0'};
        if (!textAppend(out, cap, *c == '|' ? ", " : one)) return;
    }
}

static bool isChoice(const char *choices, const char *value) {
    size_t length = strlen(value);
    for (const char *c = choices;;) {
        const char *bar = strchr(c, '|');
        size_t choiceLength = bar ? (size_t)(bar - c) : strlen(c);
        if (choiceLength == length && strncmp(c, value, length) == 0) return true;
        if (!bar) return false;
        c = bar + 1;
    }
}

static void listDayShares(long lowest, long highest, char *out, size_t cap) {
    out[0] = '\0';
    for (long minutes = lowest; minutes <= highest; minutes++) {
        if (kDayMinutes % minutes != 0) continue;
        char number[16];
        textFormat(number, sizeof number, out[0] ? ", %ld" : "%ld", minutes);
        textAppend(out, cap, number);
    }
}

static int checkSwitch(ravlynGlobals *g, ravlynCallback report, const char *key, const char *raw) {
    long n = 0;
    if (!ravlynParseWhole(raw, &n)) {
        tell(g, report, "%s=%s is not a number: write 0 (off) or 1 (on)", key, raw);
        return 1;
    }
    if (n == 0 || n == 1) return 0;
    tell(g, report, "%s=%s is out of range: write 0 (off) or 1 (on)", key, raw);
    return 1;
}

static int checkChoice(ravlynGlobals *g, ravlynCallback report, const char *key, const char *raw,
                       const char *choices) {
    if (isChoice(choices, raw)) return 0;
    char list[256];
    listChoices(choices, list, sizeof list);
    tell(g, report, "%s=%s is not one of its values: write one of %s (letter case counts)", key, raw, list);
    return 1;
}

static int checkWholeOrEmpty(ravlynGlobals *g, ravlynCallback report, const char *key, const char *raw,
                             long lowest, long highest) {
    char trimmed[256];
    trimmedCopy(raw, trimmed, sizeof trimmed);
    if (!trimmed[0]) return 0;
    return checkWholeText(g, report, key, raw, lowest, highest, " (or leave it empty)");
}

static int checkDayShare(ravlynGlobals *g, ravlynCallback report, const char *key, const char *raw, long lowest,
                         long highest) {
    long n = 0;
    bool number = ravlynParseWhole(raw, &n);
    if (number && (n == 0 || (n >= lowest && n <= highest && kDayMinutes % n == 0))) return 0;
    char shares[256];
    listDayShares(lowest, highest, shares, sizeof shares);
    const char *what = !number ? "is not a number" : n < lowest || n > highest ? "is out of range" : "does not divide a day";
    tell(g, report, "%s=%s %s: write 0 or a number of minutes that divides a day: %s", key, raw, what, shares);
    return 1;
}

// 1 (reported) when the key's value as written breaks the rule of its row;
// a key of a codec other than the chosen one does nothing and passes.
static int checkKeyRule(ravlynGlobals *g, ravlynCallback report, const ravlynConfigKey &k) {
    const ravlynValueCheck &c = k.check;
    if (c.rule == RAVLYN_RULE_NONE || (c.onlyWith && !(g->*c.onlyWith))) return 0;
    char raw[256];
    rawValue(g, k.key, raw, sizeof raw);
    switch (c.rule) {
    case RAVLYN_RULE_WHOLE:
        return checkWholeText(g, report, k.key, raw, c.lowest, c.highest, "");
    case RAVLYN_RULE_SWITCH:
        return checkSwitch(g, report, k.key, raw);
    case RAVLYN_RULE_CHOICE:
        return checkChoice(g, report, k.key, raw, c.choices);
    case RAVLYN_RULE_WHOLE_OR_EMPTY:
        return checkWholeOrEmpty(g, report, k.key, raw, c.lowest, c.highest);
    case RAVLYN_RULE_DAY_SHARE:
        return checkDayShare(g, report, k.key, raw, c.lowest, c.highest);
    default:
        return 0;
    }
}

static int checkKeyRules(ravlynGlobals *g, ravlynCallback report) {
    int count = 0, faults = 0;
    const ravlynConfigKey *keys = ravlynConfigKeys(&count);
    for (int i = 0; i < count; i++) faults += checkKeyRule(g, report, keys[i]);
    return faults;
}

// ---------------------------------------------------------------------------
// Paths and texts the program will use

// The archive directory must take new files before the first connection,
// or every connection would stream without its archive.
static int checkSaveDirectory(ravlynGlobals *g, ravlynCallback report) {
    if (!g->saveDirectoryFlag) return 0;
    const char *dir = g->saveDirectory;
    if (!dir[0]) {
        tell(g, report, "SaveDirectory is empty: write the directory for the archive files, or SaveDirectoryFlag=0");
        return 1;
    }
    struct stat st;
    if (stat(dir, &st) != 0) {
        if (errno == ENOENT)
            tell(g, report, "SaveDirectory=%s does not exist: create it, or write an existing directory", dir);
        else
            tell(g, report, "SaveDirectory=%s cannot be reached (%s): write a directory ravlyn can reach", dir,
                 strerror(errno));
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        tell(g, report, "SaveDirectory=%s is not a directory: write the directory for the archive files", dir);
        return 1;
    }
    if (access(dir, W_OK | X_OK) != 0) {
        tell(g, report, "SaveDirectory=%s cannot be written (%s): let ravlyn write there, or write another directory",
             dir, strerror(errno));
        return 1;
    }
    return 0;
}

// Tried at now and at a time of the C locale's longest day and month names
// (Wednesday 29 September 2027, 23:59:59), with the highest copy number.
static int checkArchiveNameTemplate(ravlynGlobals *g, ravlynCallback report) {
    if (!g->archiveNameTemplate[0]) return 0;
    struct tm longest = {};
    longest.tm_year = 2027 - 1900;
    longest.tm_mon = 8;
    longest.tm_mday = 29;
    longest.tm_hour = 23;
    longest.tm_min = 59;
    longest.tm_sec = 59;
    longest.tm_wday = 3;
    longest.tm_yday = 271;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char name[NAME_MAX + 1];
    if (buildArchiveName(g, &longest, RAVLYN_MAX_ARCHIVE_COPIES, name, sizeof name) &&
        buildArchiveName(g, &local, RAVLYN_MAX_ARCHIVE_COPIES, name, sizeof name))
        return 0;
    tell(g, report,
         "ArchiveNameTemplate=%s makes no file name: it expands to nothing, or to far more than the %d bytes a "
         "name holds; write a shorter template",
         g->archiveNameTemplate, NAME_MAX);
    return 1;
}

// An Icecast 1.x login is one line, "SOURCE <password> <mount>": a blank
// would end the password there and a control byte breaks the line.
static int checkIcecastPassword(ravlynGlobals *g, ravlynCallback report) {
    if (!g->icecastFlag) return 0;
    bool blank = false, control = false;
    for (const unsigned char *c = (const unsigned char *)g->serverPassword; *c; c++) {
        if (*c == ' ') blank = true;
        else if (*c < 0x20 || *c == 0x7f) control = true;
    }
    if (!blank && !control) return 0;
    tell(g, report,
         "ServerPassword=... holds a %s, which the SOURCE line of ServerType=Icecast cannot carry: write a password "
         "without blanks or control bytes",
         blank ? "blank" : "control byte");
    return 1;
}

static const char *fileKindWords(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// A warning, not a fault: the stream goes on without titles. A missing file
// may yet appear, so only one that exists as something else is switched off.
static void checkTitleFile(ravlynGlobals *g, ravlynCallback report) {
    struct stat st;
    if (!g->externalFile[0] || stat(g->externalFile, &st) != 0 || S_ISREG(st.st_mode)) return;
    tell(g, report, "ExternalFile=%s is %s, not a title file: titles stay off", g->externalFile,
         fileKindWords(st.st_mode));
    g->externalFile[0] = '\0';
}

// ---------------------------------------------------------------------------
// Choices and the audio path

static void listCodecsThatStream(char *out, size_t cap) {
    out[0] = '\0';
    for (const ravlynCodecChoice &c : kCodecChoices) {
        if (!streams(c)) continue;
        if (out[0]) textAppend(out, cap, ", ");
        textAppend(out, cap, c.encode);
    }
}

static int checkCodecChoice(ravlynGlobals *g, ravlynCallback report, const ravlynCodecChoice **choice) {
    *choice = ravlynCodecChoiceFor(g->encodeType);
    char codecs[256], raw[256];
    listCodecsThatStream(codecs, sizeof codecs);
    rawValue(g, "Encode", raw, sizeof raw);
    if (!*choice) {
        tell(g, report, "Encode=%s selects no codec: write one of %s (letter case counts)", raw, codecs);
        return 1;
    }
    if (!streams(**choice)) {
        if ((*choice)->whyNot)
            tell(g, report, "Encode=%s %s", raw, (*choice)->whyNot);
        else
            tell(g, report, "Encode=%s cannot stream in this version: write one of %s", raw, codecs);
        return 1;
    }
    return 0;
}

static int checkServerChoice(ravlynGlobals *g, ravlynCallback report) {
    if (ravlynServerChoiceFor(g->serverType)) return 0;
    char types[128] = "", raw[256];
    for (const ravlynServerChoice &s : kServerChoices) {
        if (types[0]) textAppend(types, ", ");
        textAppend(types, s.serverType);
    }
    rawValue(g, "ServerType", raw, sizeof raw);
    tell(g, report, "ServerType=%s selects no server type: write one of %s (letter case counts)", raw, types);
    return 1;
}

int ravlynCheckSettings(ravlynGlobals *g, ravlynCallback report) {
    int faults = checkFileKeys(g, report);
    const ravlynCodecChoice *codec = nullptr;
    faults += checkServerChoice(g, report);
    faults += checkCodecChoice(g, report, &codec);
    // As used: blanks removed. A Shoutcast-family source connects to Port + 1.
    faults += checkWholeText(g, report, "Port", g->serverPort, 1, g->shoutcastFlag ? 65534 : 65535, "");
    int audioFaults = checkWhole(g, report, "NumberChannels", 1, 2, "");
    audioFaults += checkWhole(g, report, "Samplerate", 8000, 192000, "");
    // The codec's own checks build on a valid rate and channel count.
    if (!audioFaults && codec && codec->checkSettings) faults += codec->checkSettings(g, report);
    faults += checkKeyRules(g, report);
    faults += checkSaveDirectory(g, report);
    faults += checkArchiveNameTemplate(g, report);
    faults += checkIcecastPassword(g, report);
    checkTitleFile(g, report);
    return faults + audioFaults;
}

// ---------------------------------------------------------------------------
// Summary

static void describeLine(ravlynGlobals *g, ravlynCallback line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

static void describeLine(ravlynGlobals *g, ravlynCallback line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    passOn(g, line, false, format, args);
    va_end(args);
}

static const char *tlsWords(const ravlynGlobals *g) {
    if (!g->serverTLS) return "";
    return g->serverTLSVerify ? ", TLS" : ", TLS without certificate check";
}

// The mount as the request line carries it: with its "/", percent-encoded.
static void describeServer(ravlynGlobals *g, ravlynCallback line) {
    if (g->shoutcastFlag) {
        long port = strtol(g->serverPort, nullptr, 10);
        describeLine(g, line, "Server: %s %s:%s (source port %ld), no mount%s", g->serverType, g->serverHost,
                     g->serverPort, port + 1, tlsWords(g));
        return;
    }
    char mount[3 * sizeof g->serverMountpoint + 4];
    ravlynMountpointPath(g, mount, sizeof mount);
    describeLine(g, line, "Server: %s %s:%s, mount %s%s", g->serverType, g->serverHost, g->serverPort, mount,
                 tlsWords(g));
}

static void describeCodec(ravlynGlobals *g, ravlynCallback line) {
    const ravlynCodecChoice *codec = ravlynCodecChoiceFor(g->encodeType);
    const char *name = codec ? codec->encode : g->encodeType;
    char rate[64];
    textFormat(rate, sizeof rate, "%d Hz %s", ravlynStreamRate(g), g->currentChannels == 1 ? "mono" : "stereo");
    if (g->oggFlag && !g->oggBitrateManagementFlag) {
        describeLine(g, line, "Codec: %s, %s, quality %s", name, rate, g->oggQuality);
    } else if (g->lameFlag && !g->lameCBRFlag) {
        describeLine(g, line, "Codec: %s, %s, %s %d kbit/s (%d to %d)", name, rate, g->lameVBRMode, g->currentBitrate,
                     g->currentBitrateMin, g->currentBitrateMax);
    } else if (g->flacFlag) {
        describeLine(g, line, "Codec: %s, %s, %d bits, level %d", name, rate, g->flacBitsPerSample, g->flacCompression);
    } else if (g->opusFlag) {
        describeLine(g, line, "Codec: %s, %s, %d kbit/s %s", name, rate, g->currentBitrate, g->opusCBR ? "CBR" : "VBR");
    } else {
        // AACQuality belongs to another encoder's scale: AAC runs at the bitrate.
        describeLine(g, line, "Codec: %s, %s, %d kbit/s%s", name, rate, g->currentBitrate, g->lameFlag ? " CBR" : "");
    }
}

static void describeArchive(ravlynGlobals *g, ravlynCallback line) {
    if (!g->saveDirectoryFlag) {
        describeLine(g, line, "Archive: no archive");
        return;
    }
    char extension[32];
    archiveExtension(g, extension, sizeof extension);
    describeLine(g, line, "Archive: %s, %s files", g->saveDirectory[0] ? g->saveDirectory : ".",
                 extension[0] ? extension : "no extension");
}

static void describeTitles(ravlynGlobals *g, ravlynCallback line) {
    if (g->lockedMetadataFlag)
        describeLine(g, line, "Titles: locked to '%s'", g->lockedMetadata);
    else if (g->externalFile[0])
        describeLine(g, line, "Titles: from %s", g->externalFile);
    else
        describeLine(g, line, "Titles: no titles");
}

void ravlynDescribeSettings(ravlynGlobals *g, ravlynCallback line) {
    describeServer(g, line);
    describeCodec(g, line);
    describeArchive(g, line);
    describeTitles(g, line);
}
