// Start-up checks of the configuration: what the Encode and ServerType values
// select, keys the program does not know or was given twice, numbers the
// audio path cannot take (and, through its row, the numbers the chosen
// codec cannot take); and the summary of what the settings will do.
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

#include "archive_internal.h"
#include "codec/codec.h"
#include "ravlyn.h"
#include "setting_check.h"

// ---------------------------------------------------------------------------
// Reporting

static bool isSecret(const char *key) { return strcasecmp(key, "ServerPassword") == 0; }

// ---------------------------------------------------------------------------
// Unknown and repeated keys

static bool isKnownKey(const char *key) {
    // The comparison is exact, letter case included, so 'samplerate' is not known when the table
    // holds 'Samplerate'. closestKey ignores case and then offers the right spelling.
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
    // Levenshtein distance with one row instead of a full table. Swapped letters count as two
    // edits: "Prot" against "Port" replaces r by o and o by r, giving 2, which still earns a hint.
    size_t la = strlen(a), lb = strlen(b);
    // The row below has 65 places, for prefixes of 0 to 64 characters of b. A longer b would write
    // past its end, so this test must stay ahead of the loops and agree with the array size.
    if (la > 64 || lb > 64) return 3;
    int row[65];
    // Turning an empty text into the first j characters of b takes j inserts.
    for (size_t j = 0; j <= lb; j++) row[j] = (int)j;
    for (size_t i = 1; i <= la; i++) {
        int diagonal = row[0];
        row[0] = (int)i;
        for (size_t j = 1; j <= lb; j++) {
            // Before it is overwritten, row[j] still holds the result for one character less of a.
            // It is a candidate now (a delete) and becomes the diagonal of the next column, so it
            // has to be saved first.
            int above = row[j];
            int same = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]);
            int best = diagonal + (same ? 0 : 1);
            if (above + 1 < best) best = above + 1;
            // row[j - 1] was already updated in this pass, so it stands for the same prefix of a
            // and one character less of b: an insert.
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
    // Starting at 3, the cap of editDistance, means a key that is too far off can never win. The
    // strict comparison below keeps the earlier table row when two keys are equally close.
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

// Called for a key that is not in the table, once per distinct key. Blanks around the key are
// looked at first, since they explain the failure better than a spelling hint does.
static void reportUnknownKey(ravlynGlobals *g, ravlynCallback report, const configFileValue &entry) {
    char key[sizeof entry.key], trimmed[sizeof entry.key], value[sizeof entry.value];
    textCopy(key, entry.key);
    trimmedCopy(key, trimmed, sizeof trimmed);
    // Example: the line "Port = 8000" gives the key "Port " and the value " 8000". Trimming
    // changes the key, so the message proposes 'Port=8000'.
    if (strcmp(trimmed, key) != 0) {
        // The trimmed key may be misspelt as well. It is then replaced by its closest known key,
        // and shown as it stands when nothing is close.
        const char *known = isKnownKey(trimmed) ? trimmed : closestKey(trimmed);
        trimmedCopy(entry.value, value, sizeof value);
        // The proposed line repeats the value, so a password must be masked before the text is
        // reported. The test uses the corrected key, which also covers a misspelt password key.
        if (known && isSecret(known)) textCopy(value, "...");
        tell(g, report, "unknown setting '%s' (line %d) \u2014 blanks around \"=\" belong to the key and value: write '%s=%s'",
             key, entry.line, known ? known : trimmed, value);
        return;
    }
    // No blanks are involved here, so only the spelling can be wrong. A key that differs in letter
    // case alone has distance 0 and gets its proper form suggested.
    const char *suggestion = closestKey(key);
    if (suggestion)
        tell(g, report, "unknown setting '%s' (line %d) \u2014 did you mean '%s'?", key, entry.line, suggestion);
    else
        tell(g, report, "unknown setting '%s' (line %d) \u2014 ignored; check its spelling (keys are case-sensitive)",
             key, entry.line);
}

// Looks only at entries ahead of index, so the first occurrence of a key answers false and later
// ones true. Entries without a positive line number do not count as occurrences.
static bool seenBefore(int index) {
    for (int i = 0; i < index; i++) {
        if (configFileValues[i].line > 0 && strcmp(configFileValues[i].key, configFileValues[index].key) == 0)
            return true;
    }
    return false;
}

// 1 when the key was given more than once (reported), else 0.
static int reportRepeatedKey(ravlynGlobals *g, ravlynCallback report, int first) {
    // The caller passes the first occurrence of the key, so the scan can start there: no earlier
    // entry with a line number has the same key. This entry is the one the message names as used.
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
    // The 8 extra bytes cover the five characters put around the value, a blank, two brackets and
    // two quotes, so the longest stored value still fits. For a password the text stays empty and
    // the message shows no value.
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
        // Each key is handled at its first occurrence only. An unknown key written three times is
        // therefore reported once, and a repeated known key gets one message listing all its
        // lines.
        if (e.line <= 0 || seenBefore(i)) continue;
        if (!isKnownKey(e.key)) {
            reportUnknownKey(g, report, e);
            reported++;
        } else {
            // Adds 1 for a repeated key however often it occurs, and 0 for a key given once.
            reported += reportRepeatedKey(g, report, i);
        }
    }
    return reported;
}

// Warnings, unless StrictSettings=1 makes them faults.
static int checkFileKeys(ravlynGlobals *g, ravlynCallback report) {
    int reported = reportFileKeys(g, report);
    // The messages are already out at this point; only the return value decides whether they
    // count. Without strict settings the result is 0 and the start is not held up by them.
    if (!reported || g->strictSettings != 1) return 0;
    tell(g, report, "StrictSettings=1 makes %s a fault: correct the file, or write StrictSettings=0",
         reported == 1 ? "this setting" : "these settings");
    // The closing StrictSettings message is not counted itself: two bad keys give three messages
    // and two faults.
    return reported;
}

// ---------------------------------------------------------------------------
// Each key's own rule, from its row of the key table

static const long kDayMinutes = 1440;

// The "|"-separated choices as the texts show them: "a, b, c".
static void listChoices(const char *choices, char *out, size_t cap) {
    out[0] = '\0';
    for (const char *c = choices; *c; c++) {
        // A two-byte text made of the current character, so that a plain character and the ", "
        // for a bar go through the same append.
        char one[2] = {*c, '\0'};
        if (!textAppend(out, cap, *c == '|' ? ", " : one)) return;
    }
}

// Compares the value with each piece between the bars, without copying the list. An empty value
// matches only an empty piece.
static bool isChoice(const char *choices, const char *value) {
    size_t length = strlen(value);
    for (const char *c = choices;;) {
        const char *bar = strchr(c, '|');
        size_t choiceLength = bar ? (size_t)(bar - c) : strlen(c);
        // Lengths are compared first, so a mere beginning does not pass: for "Bitrate|Quality" the
        // value "Qual" has 4 characters against 7 and is refused.
        if (choiceLength == length && strncmp(c, value, length) == 0) return true;
        if (!bar) return false;
        c = bar + 1;
    }
}

// The lowest value must be at least 1, because each candidate is used as a divisor. For 1 to 10
// the list reads "1, 2, 3, 4, 5, 6, 8, 9, 10"; 7 is left out because 1440 is not a multiple of it.
static void listDayShares(long lowest, long highest, char *out, size_t cap) {
    out[0] = '\0';
    for (long minutes = lowest; minutes <= highest; minutes++) {
        if (kDayMinutes % minutes != 0) continue;
        char number[16];
        textFormat(number, sizeof number, out[0] ? ", %ld" : "%ld", minutes);
        textAppend(out, cap, number);
    }
}

// Works on the text as written, so that a word and a wrong number get different messages: "yes" is
// not a number, 2 is out of range.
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

// The value is compared untrimmed and with its letter case, so a blank before or after it is
// enough to have it refused.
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
    // The trimmed copy only decides whether anything was written; a value of blanks alone counts
    // as empty. The check itself gets the raw text.
    char trimmed[256];
    trimmedCopy(raw, trimmed, sizeof trimmed);
    if (!trimmed[0]) return 0;
    return checkWholeText(g, report, key, raw, lowest, highest, " (or leave it empty)");
}

static int checkDayShare(ravlynGlobals *g, ravlynCallback report, const char *key, const char *raw, long lowest,
                         long highest) {
    long n = 0;
    bool number = ravlynParseWhole(raw, &n);
    // 0 passes whatever the range is. Otherwise 45 passes in a range that holds it, since 1440 /
    // 45 = 32, while 50 leaves a remainder of 40 and is refused.
    if (number && (n == 0 || (n >= lowest && n <= highest && kDayMinutes % n == 0))) return 0;
    char shares[256];
    listDayShares(lowest, highest, shares, sizeof shares);
    // The order matters: n means something only if the text was a number, and the last wording is
    // right only once the range has been ruled out.
    const char *what = !number ? "is not a number" : n < lowest || n > highest ? "is out of range" : "does not divide a day";
    tell(g, report, "%s=%s %s: write 0 or a number of minutes that divides a day: %s", key, raw, what, shares);
    return 1;
}

// 1 (reported) when the key's value as written breaks the rule of its row;
// a key of a codec other than the chosen one does nothing and passes.
static int checkKeyRule(ravlynGlobals *g, ravlynCallback report, const ravlynConfigKey &k) {
    const ravlynValueCheck &c = k.check;
    // A row without onlyWith applies whichever codec is chosen.
    if (c.rule == RAVLYN_RULE_NONE || (c.onlyWith && !ravlynCodecSelected(g, c.onlyWith))) return 0;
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
    // Goes on after a fault, so one start shows all the values that need correcting.
    for (int i = 0; i < count; i++) faults += checkKeyRule(g, report, keys[i]);
    return faults;
}

// ---------------------------------------------------------------------------
// Paths and texts the program will use

// The archive directory must take new files before the first connection,
// or every connection would stream without its archive.
static int checkSaveDirectory(ravlynGlobals *g, ravlynCallback report) {
    // With the archive switched off the directory is not used, so whatever is written there
    // passes.
    if (!g->saveDirectoryFlag) return 0;
    const char *dir = g->saveDirectory;
    if (!dir[0]) {
        tell(g, report, "SaveDirectory is empty: write the directory for the archive files, or SaveDirectoryFlag=0");
        return 1;
    }
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted. The tests run from
    // existence to kind to access and stop at the first failure, which keeps it to one message per
    // directory.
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
    // Creating a file in a directory takes search permission as well as write permission, hence
    // both bits.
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
    // An empty template is no fault and skips the trial.
    if (!g->archiveNameTemplate[0]) return 0;
    struct tm longest = {};
    // struct tm counts years from 1900 and months from 0, so 8 is September. The day of the year
    // also starts at 0: 243 days up to the end of August plus 28 gives 271.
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
    // NAME_MAX bytes for the longest file name and one for the terminating zero. Both trials write
    // here and only their success is used, so the second may overwrite the first.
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
    // Only this login form puts the password bare into a line of blank-separated words, so other
    // server types skip the check.
    if (!g->icecastFlag) return 0;
    bool blank = false, control = false;
    // Read as unsigned char, because bytes from 0x80 up, as in UTF-8 letters, would be negative in
    // a signed char and be taken for control bytes.
    for (const unsigned char *c = (const unsigned char *)g->serverPassword; *c; c++) {
        if (*c == ' ') blank = true;
        else if (*c < 0x20 || *c == 0x7f) control = true;
    }
    if (!blank && !control) return 0;
    // The message names the kind of character but never the password. When both kinds occur, the
    // blank is the one named.
    tell(g, report,
         "ServerPassword=... holds a %s, which the SOURCE line of ServerType=Icecast cannot carry: write a password "
         "without blanks or control bytes",
         blank ? "blank" : "control byte");
    return 1;
}

// Called only for something that exists and is not a regular file, so the last line is left for
// kinds not named above.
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
    // A failing stat returns without a message and keeps the path, so a file that appears later
    // can still be used.
    if (!g->externalFile[0] || stat(g->externalFile, &st) != 0 || S_ISREG(st.st_mode)) return;
    tell(g, report, "ExternalFile=%s is %s, not a title file: titles stay off", g->externalFile,
         fileKindWords(st.st_mode));
    // Clearing the path is what switches the titles off; describeTitles then no longer names the
    // file. It has to come after the message, which still prints the path.
    g->externalFile[0] = '\0';
}

// ---------------------------------------------------------------------------
// Choices and the audio path

static void listCodecsThatStream(char *out, size_t cap) {
    // Builds the list for the error messages from the codec table, so a codec that cannot stream
    // is never offered. A codec may have several Encode names, and unused places in its array are
    // null.
    out[0] = '\0';
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    for (int i = 0; i < count; i++) {
        if (!ravlynCodecStreams(codecs[i])) continue;
        for (const char *name : codecs[i]->encodeNames) {
            if (!name) continue;
            if (out[0]) textAppend(out, cap, ", ");
            textAppend(out, cap, name);
        }
    }
}

static int checkCodecChoice(ravlynGlobals *g, ravlynCallback report, const ravlynCodec **codec) {
    *codec = ravlynCodecForEncode(g->encodeType, nullptr);
    // The codec was looked up by the value in use, while the messages quote the text as the
    // configuration has it, so the user can find it again.
    char codecs[256], raw[256];
    listCodecsThatStream(codecs, sizeof codecs);
    rawValue(g, "Encode", raw, sizeof raw);
    if (!*codec) {
        tell(g, report, "Encode=%s selects no codec: write one of %s (letter case counts)", raw, codecs);
        return 1;
    }
    // The codec is known but cannot stream. Its own reason is preferred; the general text with the
    // list of names serves where the row gives none.
    if (!ravlynCodecStreams(*codec)) {
        if ((*codec)->whyNot)
            tell(g, report, "Encode=%s %s", raw, (*codec)->whyNot);
        else
            tell(g, report, "Encode=%s cannot stream in this version: write one of %s", raw, codecs);
        return 1;
    }
    return 0;
}

static int checkServerChoice(ravlynGlobals *g, ravlynCallback report) {
    // The choice table is used both for this lookup and for the list in the message, so a type
    // added there is accepted and offered together.
    if (ravlynServerChoiceFor(g->serverType)) return 0;
    char types[128] = "", raw[256];
    int count = 0;
    const ravlynServerChoice *choices = ravlynServerChoices(&count);
    for (int i = 0; i < count; i++) {
        if (types[0]) textAppend(types, ", ");
        textAppend(types, choices[i].serverType);
    }
    rawValue(g, "ServerType", raw, sizeof raw);
    tell(g, report, "ServerType=%s selects no server type: write one of %s (letter case counts)", raw, types);
    return 1;
}

// Runs all the checks instead of stopping at the first fault, and returns the number of faults.
// File keys come first, so a misspelt key is reported ahead of the complaints it may cause.
int ravlynCheckSettings(ravlynGlobals *g, ravlynCallback report) {
    int faults = checkFileKeys(g, report);
    const ravlynCodec *codec = nullptr;
    faults += checkServerChoice(g, report);
    // Leaves codec null when Encode selects none; the codec's own check further down is then
    // skipped.
    faults += checkCodecChoice(g, report, &codec);
    // As used: blanks removed. A Shoutcast-family source connects to Port + 1.
    faults += checkWholeText(g, report, "Port", g->serverPort, 1, g->shoutcastFlag ? 65534 : 65535, "");
    // Counted apart from the other faults so that the codec check can depend on these two alone: a
    // wrong port must not hide a bitrate fault, but a wrong rate would make the codec's answer
    // meaningless.
    int audioFaults = checkWhole(g, report, "NumberChannels", 1, 2, "");
    audioFaults += checkWhole(g, report, "Samplerate", 8000, 192000, "");
    // The codec's own checks build on a valid rate and channel count.
    if (!audioFaults && codec && codec->checkSettings) faults += codec->checkSettings(g, report);
    faults += checkKeyRules(g, report);
    faults += checkSaveDirectory(g, report);
    faults += checkArchiveNameTemplate(g, report);
    faults += checkIcecastPassword(g, report);
    // Adds nothing to the count, as a wrong title file is only a warning, but it may clear
    // ExternalFile. A summary printed after the checks therefore shows the titles as they will be.
    checkTitleFile(g, report);
    return faults + audioFaults;
}

// ---------------------------------------------------------------------------
// Summary

static void describeLine(ravlynGlobals *g, ravlynCallback line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Wraps passOn for printf-style calls. The argument list is opened and closed here because
// va_start and va_end must stand in the same function.
static void describeLine(ravlynGlobals *g, ravlynCallback line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    passOn(g, line, false, format, args);
    va_end(args);
}

// Each text brings its own leading comma, so the callers can append it directly and plain
// connections add nothing.
static const char *tlsWords(const ravlynGlobals *g) {
    if (!g->serverTLS) return "";
    return g->serverTLSVerify ? ", TLS" : ", TLS without certificate check";
}

// The mount as the request line carries it: with its "/", percent-encoded.
static void describeServer(ravlynGlobals *g, ravlynCallback line) {
    if (g->shoutcastFlag) {
        // Shows both ports, since the user writes one and the source uses the next: Port=8000 is
        // listed with source port 8001.
        long port = strtol(g->serverPort, nullptr, 10);
        describeLine(g, line, "Server: %s %s:%s (source port %ld), no mount%s", g->serverType, g->serverHost,
                     g->serverPort, port + 1, tlsWords(g));
        return;
    }
    // Percent-encoding turns one byte into three characters, such as a blank into "%20", so the
    // buffer is three times the setting plus room for the leading "/" and the terminating zero.
    char mount[3 * sizeof g->serverMountpoint + 4];
    ravlynMountpointPath(g, mount, sizeof mount);
    describeLine(g, line, "Server: %s %s:%s, mount %s%s", g->serverType, g->serverHost, g->serverPort, mount,
                 tlsWords(g));
}

// The name is the Encode spelling that selected the codec; the rest comes
// from the codec the record selects.
static void describeCodec(ravlynGlobals *g, ravlynCallback line) {
    // Starts as the configured text, so there is a name to print even if the lookup does not set
    // one.
    const char *name = g->encodeType;
    ravlynCodecForEncode(g->encodeType, &name);
    char rate[64], details[256];
    // The rate comes from ravlynStreamRate and not from the Samplerate setting, so the line shows
    // the rate of the stream. Any channel count other than 1 is shown as stereo.
    textFormat(rate, sizeof rate, "%d Hz %s", ravlynStreamRate(g), g->currentChannels == 1 ? "mono" : "stereo");
    const ravlynCodec *codec = ravlynSelectedCodec(g);
    // A codec with more to say than a bitrate supplies its own text: Vorbis in quality mode writes
    // "quality 5" for OggQuality=5. Without such a function the plain bitrate is shown.
    if (codec && codec->describe)
        codec->describe(g, details, sizeof details);
    else
        textFormat(details, sizeof details, "%d kbit/s", g->currentBitrate);
    describeLine(g, line, "Codec: %s, %s, %s", name, rate, details);
}

static void describeArchive(ravlynGlobals *g, ravlynCallback line) {
    if (!g->saveDirectoryFlag) {
        describeLine(g, line, "Archive: no archive");
        return;
    }
    char extension[32];
    archiveExtension(g, extension, sizeof extension);
    // An empty directory is shown as ".", the current directory, so the line never has a gap
    // there.
    describeLine(g, line, "Archive: %s, %s files", g->saveDirectory[0] ? g->saveDirectory : ".",
                 extension[0] ? extension : "no extension");
}

static void describeTitles(ravlynGlobals *g, ravlynCallback line) {
    // A locked title goes before a title file: with both set, only the locked title is shown.
    if (g->lockedMetadataFlag)
        describeLine(g, line, "Titles: locked to '%s'", g->lockedMetadata);
    else if (g->externalFile[0])
        describeLine(g, line, "Titles: from %s", g->externalFile);
    else
        describeLine(g, line, "Titles: no titles");
}

// Prints one line each for server, codec, archive and titles, always in this order and through the
// same callback.
void ravlynDescribeSettings(ravlynGlobals *g, ravlynCallback line) {
    describeServer(g, line);
    describeCodec(g, line);
    describeArchive(g, line);
    describeTitles(g, line);
}
