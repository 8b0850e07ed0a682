// The README's configuration reference must be exactly what the key table
// produces, and every key must carry a note saying what it means.
#include <gtest/gtest.h>

#include "../../tools/config_reference.h"
#include "harness.h"

namespace {

const char kBegin[] = "<!-- config-reference:begin";
const char kEnd[] = "<!-- config-reference:end -->";

// The lines between the two marker lines, or "(markers missing)".
std::string readmeSection() {
    std::string readme = rtest::readFile(std::string(RAVLYN_SOURCE_DIR) + "/README.md");
    size_t begin = readme.find(kBegin);
    if (begin == std::string::npos) return "(markers missing)";
    size_t start = readme.find('\n', begin);
    size_t end = readme.find(std::string("\n") + kEnd, begin);
    if (start == std::string::npos || end == std::string::npos || end < start) return "(markers missing)";
    return readme.substr(start + 1, end + 1 - (start + 1));
}

TEST(ConfigReference, EveryKeyHasANoteAndEveryNoteAKey) {
    std::vector<configref::KeyRow> rows = configref::keyTable();
    EXPECT_EQ(rows.size(), 83u);
    for (const std::string &p : configref::problems(rows)) ADD_FAILURE() << p;
}

TEST(ConfigReference, ReadmeSectionMatchesTheKeyTable) {
    std::string expected = configref::markdown(configref::keyTable());
    EXPECT_EQ(readmeSection(), expected) << "README.md is out of date: run bash scripts/update_readme_config.sh";
}

TEST(ConfigReference, TableShowsDefaultsAndUse) {
    std::string table = configref::markdown(configref::keyTable());
    struct Row {
        const char *line;
    };
    const Row kRows[] = {
        {"| `ServerType` | `Icecast2` | yes |"},
        {"| `Port` | `8000` | yes |"},
        {"| `SourceURL` | `http://localhost/` | ignored |"},
        {"| `AutomaticReconnect` | `1` | no |"},
        {"| `ServerIRC` | *(empty)* | yes |"},
    };
    for (const Row &r : kRows) EXPECT_NE(table.find(r.line), std::string::npos) << r.line;
}

// The examples are read as they stand: every setting line must name a key of
// the table, exactly once, with no blank around the "=" (a key with a trailing
// blank would be a different, unknown key and silently fall back to its default).
TEST(Examples, UseOnlyKnownKeysWrittenExactly) {
    std::vector<configref::KeyRow> rows = configref::keyTable();
    const char *kFiles[] = {"icecast2-vorbis.cfg", "icecast2-mp3.cfg", "shoutcast-mp3.cfg", "icecast2-tls-vorbis.cfg"};
    for (const char *file : kFiles) {
        SCOPED_TRACE(file);
        std::string text = rtest::readFile(std::string(RAVLYN_SOURCE_DIR) + "/examples/" + file);
        ASSERT_FALSE(text.empty());
        std::vector<std::string> seen;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            if (line.empty() || line[0] == '#') continue;
            SCOPED_TRACE(line);
            size_t eq = line.find('=');
            ASSERT_NE(eq, std::string::npos);
            std::string key = line.substr(0, eq);
            EXPECT_EQ(key.find_first_of(" \t\r"), std::string::npos);
            EXPECT_EQ(line.find('\r'), std::string::npos);
            bool known = false;
            for (const configref::KeyRow &r : rows) known = known || (r.read && r.key == key);
            EXPECT_TRUE(known) << "not a key ravlyn reads: " << key;
            for (const std::string &k : seen) EXPECT_NE(k, key) << "set twice; the first line would win";
            seen.push_back(key);
        }
    }
}

}  // namespace

namespace {

// The last column comes from each key's check in the key table.
TEST(ConfigReference, TheCheckedColumnFollowsEachKeysRule) {
    std::string table = configref::markdown(configref::keyTable());
    auto rowOf = [&](const std::string &key) {
        size_t at = table.find("| `" + key + "` |");
        return at == std::string::npos ? std::string() : table.substr(at, table.find('\n', at) - at);
    };
    auto endsWith = [](const std::string &row, const std::string &tail) {
        return row.size() >= tail.size() && row.compare(row.size() - tail.size(), tail.size(), tail) == 0;
    };
    const std::pair<const char *, const char *> kRows[] = {
        {"SilenceThreshold", " | `-100` to `-1` |"},
        {"ServerTLS", " | `0` or `1` |"},
        {"LameVBRMode", " | `vbr_abr`, `vbr_rh`, `vbr_mtrh` (with MP3) |"},
        {"AACCutoff", " | empty, or `0` to `96000` (with AAC) |"},
        {"ArchiveSplitMinutes", " | `0`, or minutes that divide a day (1440) |"},
        {"ServerName", " |  |"},
    };
    for (const auto &r : kRows) EXPECT_TRUE(endsWith(rowOf(r.first), r.second)) << rowOf(r.first);
}

}  // namespace
