// The configuration reference of the README, built from the library's own key
// table (ravlynConfigKeys): the keys, their order and defaults come from the
// code, so the README cannot drift from it. What each key means to a
// broadcaster, and whether ravlyn acts on it, is kept here beside it; a key
// without such a note (or a note without a key) is reported as a problem.
// Shared by tools/config_reference.cpp and the test that guards the README.
#ifndef RAVLYN_CONFIG_REFERENCE_H
#define RAVLYN_CONFIG_REFERENCE_H

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "ravlyn.h"

namespace configref {

// Holds the hand-written half of one table row, joined to the library's key only by its spelling.
// Both pointers refer to string literals in keyNotes(), so nothing here is owned or freed.
struct KeyNote {
    // Must match the library's key character for character, case included. A misspelled key shows
    // up twice in problems(): once as a key without a note and once as a note without a key.
    const char *key;
    // Counts only for keys the program reads: markdown() prints "ignored" for an unread key
    // whatever is set here.
    bool used;  // ravlyn acts on the value (otherwise it is read and kept only)
    // Goes into the table cell as written, so it may use Markdown such as code spans, but a bare
    // `|` or a line break would split the row. Percent signs need no doubling, because main prints
    // the table with fputs and not as a printf format.
    const char *meaning;
};

// Gives every caller the same list by reference. The order of the notes does not affect the table,
// which follows the library's order; it decides only the order in which problems() reports notes
// without a key.
inline const std::vector<KeyNote> &keyNotes() {
    // Built on the first call and kept until the program ends. Being const it never grows or moves
    // its elements, which is what lets findNote() hand out pointers into it.
    static const std::vector<KeyNote> notes = {
        {"SourceURL", false, "Source address of a relayed stream; not read from the file."},
        {"ServerType", true, "`Icecast2`, `Icecast` (1.x) or `Shoutcast` (also `KasterBlaster`); case-sensitive: another value stops ravlyn at start-up."},
        {"Server", true, "Host name or address of the server (blanks are removed)."},
        {"Port", true, "Server port, 1 to 65535. Shoutcast-family sources connect to Port + 1 (so at most 65534); title updates use Port."},
        {"ServerPassword", true, "Source password of the server (the Icecast2 user is `source`); for `Icecast` (1.x) without blanks or control bytes, which its login line cannot carry."},
        {"ServerMountpoint", true, "Mount point on Icecast servers, such as `/live.ogg` (a missing leading `/` is added); unused by Shoutcast."},
        {"ServerPublic", true, "1 asks the server to list the stream in public directories, 0 keeps it private."},
        {"ServerIRC", true, "IRC contact sent to Shoutcast servers (empty is sent as `N/A`)."},
        {"ServerAIM", true, "AIM contact sent to Shoutcast servers (empty is sent as `N/A`)."},
        {"ServerICQ", true, "ICQ contact sent to Shoutcast servers (empty is sent as `N/A`)."},
        {"ServerStreamURL", true, "Web page of the stream, announced to the server."},
        {"ServerName", true, "Name of the stream shown to listeners."},
        {"ServerDescription", true, "Description of the stream; also the start of every archive file name."},
        {"ServerGenre", true, "Genre of the stream."},
        {"AutomaticReconnect", false, "Kept for compatibility: ravlyn always reconnects after a drop."},
        {"AutomaticReconnectSecs", true, "Seconds to wait after a drop before reconnecting, kept to a tenth of a second; also the first wait after a refusal (see RefusalRetryMaxSecs)."},
        {"AutoConnect", false, "Kept for compatibility: ravlyn always connects at start."},
        {"Encode", true, "Codec: `OggVorbis`, `MP3` (or a text starting with it), `Ogg FLAC`, `AAC` (LC) or `Opus` (also `Ogg Opus`); `AAC Plus` (no HE-AAC encoder) and any other value are refused at start-up."},
        {"BitrateNominal", true, "Bitrate in kbit/s: MP3 (constant: a bitrate of the MPEG table at the sample rate), Vorbis with bitrate management (the span Vorbis reaches at the rate and channels), AAC (the span libavcodec's encoder delivers at the rate and channels, measured at start-up: at 8000 Hz mono about 7 to 40), Opus (6 to 510); in Vorbis quality mode only the bitrate Icecast 1.x and Shoutcast servers are told (8 to 500), while Icecast2 is told the nominal bitrate the encoder sets up for OggQuality."},
        {"BitrateMin", true, "Lowest bitrate in kbit/s of variable-bitrate MP3, within the MPEG table's span at the sample rate."},
        {"BitrateMax", true, "Highest bitrate in kbit/s of variable-bitrate MP3, within the MPEG table's span at the sample rate."},
        {"NumberChannels", true, "Channels of the stream: 1 mono or 2 stereo (the capture is converted)."},
        {"Samplerate", true, "Sample rate of the stream in Hz, 8000 to 192000 (MP3: one of the nine MPEG rates; Vorbis bitrate management: up to 48000); the capture is resampled when it differs; ignored for Opus, which always runs at 48000 Hz."},
        {"OggQuality", true, "Vorbis quality from -1 to 10 in quality mode, decimals allowed (4 is about 128 kbit/s)."},
        {"OggBitrateQualityFlag", true, "`Quality`, or `Bitrate Management` (also `Bitrate`) for a fixed BitrateNominal; another value stops ravlyn at start-up with Vorbis."},
        {"LameCBRFlag", true, "MP3: 1 constant bitrate, 0 variable bitrate."},
        {"LameQuality", true, "MP3 encoder quality: 0 best and slowest to 9 fastest."},
        {"LameCopywrite", true, "MP3: sets the copyright bit."},
        {"LameOriginal", false, "MP3 original bit; not passed to the encoder."},
        {"LameStrictISO", true, "MP3: 1 keeps strictly to the ISO standard."},
        {"LameDisableReservior", true, "MP3: 1 switches the bit reservoir off."},
        {"LameVBRMode", true, "MP3 variable-bitrate mode: `vbr_abr`, `vbr_rh` or `vbr_mtrh` (another value stops ravlyn at start-up with MP3)."},
        {"LameLowpassfreq", true, "MP3 lowpass corner in Hz; 0 lets LAME choose one for the bitrate, -1 switches the filter off."},
        {"LameHighpassfreq", true, "MP3 highpass corner in Hz; 0 lets LAME choose, -1 switches the filter off."},
        {"LAMEPreset", false, "MP3 preset; not passed to the encoder."},
        {"AACQuality", false, "Quality of another AAC encoder's scale; kept and shown, but AAC is encoded at BitrateNominal."},
        {"AACCutoff", true, "AAC cut-off frequency in Hz; empty or 0 lets the encoder choose."},
        {"AdvRecDevice", false, "Line-in device of other front ends; ravlyn captures from JACK."},
        {"LiveInSamplerate", false, "Line-in rate of other front ends; the JACK server sets the capture rate."},
        {"lastX", false, "Window position of graphical front ends."},
        {"lastY", false, "Window position of graphical front ends."},
        {"lastDummyX", false, "Window position of graphical front ends."},
        {"lastDummyY", false, "Window position of graphical front ends."},
        {"showVU", false, "Level meter of graphical front ends."},
        {"LineInFlag", false, "Line-in recording of other front ends."},
        {"LockMetadata", true, "Fixed title that replaces every title while LockMetadataFlag is 1."},
        {"LockMetadataFlag", true, "1 sends LockMetadata in place of every title."},
        {"SaveDirectory", true, "Existing, writable directory for the archive files; with SaveDirectoryFlag=1 one that is missing, empty, not a directory or not writable stops ravlyn at start-up."},
        {"SaveDirectoryFlag", true, "1 keeps an archive file of every connection in SaveDirectory."},
        {"LogLevel", true, "1 and 2 log errors, 3 adds a detailed trace of every connection and audio block."},
        {"LogFile", true, "Log file name; `.log` is appended (relative to the working directory)."},
        {"SaveAsWAV", true, "1 archives the captured audio as 16-bit WAV instead of the encoded stream."},
        {"MetadataAppend", false, "Title rewriting of other front ends; titles are sent as written."},
        {"MetadataRemoveAfter", false, "Title rewriting of other front ends; titles are sent as written."},
        {"MetadataRemoveBefore", false, "Title rewriting of other front ends; titles are sent as written."},
        {"MetadataWindowClass", false, "Window-title source of other front ends."},
        {"MetadataWindowClassInd", false, "Window-title source of other front ends."},
        {"NumEncoders", false, "Encoder count of other front ends; ravlyn feeds one stream."},
        {"ExternalMetadata", false, "Title source selection of other front ends; ravlyn reads ExternalFile whenever it is set."},
        {"ExternalURL", false, "Title address of other front ends; not fetched."},
        {"ExternalFile", true, "Title file: its first line is read once a second and sent when it changes. A directory, FIFO or device is warned about at start-up and titles stay off; `TITLE:` lines say when the file cannot be read and when it can again."},
        {"ExternalInterval", false, "Title interval of other front ends; ExternalFile is read once a second."},
        {"OutputControl", false, "Console switches `GENERAL`, `SERVER`, `OUTPUT`; all lines are always printed."},
        {"WindowsRecDevice", false, "Recording device of other front ends."},
        {"LAMEJointStereo", false, "MP3 joint stereo; stereo MP3 is always plain stereo."},
        {"OutputReportSeconds", true, "Seconds over which each `OUTPUT: NN Kbps` line is taken; 0 prints none."},
        {"SilenceThreshold", true, "Dead air: a block whose peak stays below this many dBFS on every channel is quiet."},
        {"SilenceSeconds", true, "Dead air: after this many quiet seconds, one `SILENCE:` line and log entry, one more when audio returns; 0 = off."},
        {"LevelReportSeconds", true, "Seconds between `LEVEL:` lines with each channel's peak and RMS in dBFS; 0 = none."},
        {"ArchiveNameTemplate", true, "Archive file names that sort: strftime fields plus `{name}` for ServerDescription, e.g. `%Y-%m-%d_%H-%M-%S_{name}`; empty = description and time. One that expands to nothing or far beyond a file name's 255 bytes stops ravlyn at start-up."},
        {"ArchiveSplitMinutes", true, "A new archive file on every clock boundary of this many minutes from midnight (60: on the hour); each file plays alone; 0 = one file per connection."},
        {"StatusFile", true, "Path of a JSON status file rewritten atomically every 5 s (see Running as a service); empty = none."},
        {"ServerTLS", true, "1 encrypts the source connection and the title requests with TLS (1.2 or later); the "
                            "Shoutcast family speaks TLS on both ports. 0 is plain TCP."},
        {"ServerTLSCAFile", true, "PEM file of the certificate authorities that may sign the server's certificate "
                                  "(a private authority); empty trusts the system's store."},
        {"ServerTLSVerify", true, "1 checks the server's certificate chain and that it names `Server`; 0 skips both "
                                  "and logs a warning at every connect."},
        {"FLACBitsPerSample", true, "Ogg FLAC sample size: 16 or 24 bits (the capture is rounded to it)."},
        {"FLACCompression", true, "Ogg FLAC compression level: 0 fastest to 8 smallest; 5 is libFLAC's default."},
        {"OpusCBR", true, "Opus: 1 constant bitrate, 0 constrained variable bitrate (it keeps to BitrateNominal within a second or two)."},
        {"OpusComplexity", true, "Opus encoder complexity: 0 fastest to 10 best."},
        {"OggTitleUpdates", true, "1: a new title starts a new Ogg logical stream carrying it (Vorbis, FLAC, Opus); 0: one logical stream per connection, which carries the title current at connect and no later one, for players that glitch at stream boundaries (see Titles in Ogg streams)."},
        {"StrictSettings", true, "1 makes an unknown or repeated key a start-up error (exit status 1); 0 only warns about them."},
        {"RefusalRetryMaxSecs", true, "Longest wait in seconds between connect attempts while the server refuses the source (401, 403, another answer or none) or the TLS session fails (certificate check, ServerTLSCAFile): the wait starts at AutomaticReconnectSecs and doubles after each like refusal; a different answer, a drop after being on air, or a restart starts it again. An unreachable server is still tried about once a second."},
        {"ArchiveContinuous", true, "1 (with SaveDirectoryFlag=1): the archive records the whole programme from start to stop, before the first connection and through every outage, cut only by ArchiveSplitMinutes (see The programme archive); 0 = one archive file per connection."},
    };
    return notes;
}

// Looks a note up by a linear scan, which is enough for a table of this size in a tool that runs
// once. The result points into the static list, so the caller must not free it, and must test it
// for null before use, as problems() and markdown() do.
inline const KeyNote *findNote(const std::string &key) {
    // The comparison is std::string against a C string, so it compares the text and not the
    // addresses. The first match wins: a second note under the same key would never be reached.
    for (const KeyNote &n : keyNotes())
        if (key == n.key) return &n;
    return nullptr;
}

// One row as the library's table describes it, before the note is joined in by markdown(). The
// strings are the row's own copies. keyTable() fills the fields by position, so their order here
// must stay in step with its braces.
struct KeyRow {
    std::string key;
    // Kept as plain text; cell() adds the code span and the escaping when the table is written,
    // and shows an empty default as *(empty)*.
    std::string defaultValue;
    bool read;             // in one of the two key sets the program registers, so the file sets it
    // Already formatted as Markdown by acceptedText(), so it must not go through cell() as the
    // default does.
    std::string accepted;  // what the start-up check takes by the key's own row; empty: no row rule
};

// The row's rule in words, the values in code spans.
inline std::string acceptedText(const ravlynValueCheck &c) {
    // Puts a limit in a code span of its own, so 9 becomes `9` with the backticks included.
    auto number = [](long n) { return "`" + std::to_string(n) + "`"; };
    std::string text;
    switch (c.rule) {
    // Both limits are named as part of the range: lowest 0 and highest 9 give "`0` to `9`".
    case RAVLYN_RULE_WHOLE:
        text = number(c.lowest) + " to " + number(c.highest);
        break;
    case RAVLYN_RULE_SWITCH:
        text = "`0` or `1`";
        break;
    // The choices are one C string with `|` between the values. Each separator closes the current
    // code span and opens the next, so "a|b" becomes "`a`, `b`". This also keeps bare pipes out of
    // the text, which would otherwise split the table cell. The loop reads the string at once, so
    // a row with this rule needs a non-null list.
    case RAVLYN_RULE_CHOICE:
        text = "`";
        for (const char *p = c.choices; *p; p++) text += *p == '|' ? std::string("`, `") : std::string(1, *p);
        text += "`";
        break;
    // Same range as the whole-number rule, except that leaving the value blank is accepted too:
    // limits 1 and 5 give "empty, or `1` to `5`".
    case RAVLYN_RULE_WHOLE_OR_EMPTY:
        text = "empty, or " + number(c.lowest) + " to " + number(c.highest);
        break;
    // The row's own limits are not printed for this rule. 1440 is 24 times 60 minutes: 60 divides
    // it into 24 equal parts, while 50 leaves a remainder of 40.
    case RAVLYN_RULE_DAY_SHARE:
        text = "`0`, or minutes that divide a day (1440)";
        break;
    // Returns at once, so a row without a rule gets a blank cell and not a lone "(with ...)"
    // suffix. A rule added to the library also lands here, and its cell stays blank until it has a
    // case above.
    default:
        return "";
    }
    // A null onlyWith means that the check is not tied to one codec. Otherwise the first of the
    // codec's names is appended, as in "`0` to `9` (with MP3)"; its other names are not listed.
    return c.onlyWith ? text + " (with " + c.onlyWith->encodeNames[0] + ")" : text;
}

// The library's key table, in the order config_read asks for the keys.
inline std::vector<KeyRow> keyTable() {
    std::vector<KeyRow> rows;
    // Filled in by ravlynConfigKeys() through the pointer; it bounds the loop below.
    int count = 0;
    const ravlynConfigKey *keys = ravlynConfigKeys(&count);
    // Copies the rows in index order, which markdown() then keeps. A key counts as read when
    // either of its two order numbers is above zero: 0 and 12 give true, 0 and 0 give false.
    for (int i = 0; i < count; i++)
        rows.push_back({keys[i].key, ravlynConfigKeyDefault(&keys[i]), keys[i].basicOrder > 0 || keys[i].uiOrder > 0,
                        acceptedText(keys[i].check)});
    return rows;
}

// Formats a default value for a table cell. Only the pipe is escaped, so the value is expected to
// hold no backtick, which would end the code span early, and no line break, which would end the
// row.
inline std::string cell(const std::string &text) {
    // Two backticks with nothing between them do not make a code span in Markdown, so an empty
    // value needs a visible text of its own.
    if (text.empty()) return "*(empty)*";
    std::string out = "`";
    // Markdown tables split cells at a bare pipe even inside a code span, so "a|b" has to be
    // written as "a\|b". Both branches build a std::string because the conditional needs one
    // common type.
    for (char c : text) out += (c == '|') ? std::string("\\|") : std::string(1, c);
    return out + "`";
}

// Keys without a note and notes without a key, one line each; empty when the
// reference is complete.
inline std::vector<std::string> problems(const std::vector<KeyRow> &rows) {
    // Collects every mismatch instead of stopping at the first, so one run shows all that has to
    // be mended. main prints each line to stderr and writes no table if there is even one.
    std::vector<std::string> found;
    for (const KeyRow &r : rows)
        if (!findNote(r.key)) found.push_back("key without a note: " + r.key);
    // The opposite direction catches notes left behind when a key is removed or renamed in the
    // library. With no rows at all, every note is reported here.
    for (const KeyNote &n : keyNotes()) {
        bool present = false;
        // The `or` with the earlier value keeps a match once it is found, whatever rows follow.
        for (const KeyRow &r : rows) present = present || r.key == n.key;
        if (!present) found.push_back("note without a key: " + std::string(n.key));
    }
    return found;
}

// The Markdown table placed between the README's markers.
inline std::string markdown(const std::vector<KeyRow> &rows) {
    // The header and the separator line must have the same number of columns, five here, or
    // Markdown does not take the text as a table. A new column has to be added to both and to the
    // row built below.
    std::string out = "| Key | Default | Used | Meaning | Checked at start-up |\n|---|---|---|---|---|\n";
    for (const KeyRow &r : rows) {
        // Null when the key has no note. main stops before this point in that case, but another
        // caller may not have run problems() first, so the row is then written with "no" and an
        // empty meaning.
        const KeyNote *n = findNote(r.key);
        // Whether the key is read is tested first and outweighs the note: an unread key is
        // "ignored" even if its note says used. Only then does the note choose between "yes" and
        // "no".
        const char *used = !r.read ? "ignored" : (n && n->used) ? "yes" : "no";
        // Only the default passes through cell(); the key, the meaning and the accepted values are
        // inserted as they are. A key K with default 0, a used note and a switch rule gives "| `K`
        // | `0` | yes | meaning | `0` or `1` |".
        out += "| `" + r.key + "` | " + cell(r.defaultValue) + " | " + used + " | " + (n ? n->meaning : "") + " | " +
               r.accepted + " |\n";
    }
    // Each line ends with its own line break, the last one included, which suits fputs in main, as
    // that adds none.
    return out;
}

}  // namespace configref

#endif
