// Bad local input while streaming for real (dummy JACK, tone client, a
// private Icecast2): the archive disk fills up, the title file misbehaves in
// every way a user can make it, configuration values and files far too big,
// and -c files that never end. Each case checks that ravlyn keeps running (or
// refuses cleanly at start), its JACK ports stay registered and connected,
// and what the design keeps is kept. Each prints one FIGURES line.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "live_common.h"
#include "utf8.h"
#include "ravlyn.h"

namespace {

using live::Rig;
using live::StreamSettings;

const double kTitleDeadline = 4.0;

std::string repeated(const std::string &piece, size_t bytes) {
    std::string v;
    while (v.size() < bytes) v += piece;
    return v.substr(0, bytes);
}

// ---------------------------------------------------------------------------
// Figures

struct Figures {
    std::string name;
    long rssStart = -1;
    int fdsStart = -1;
    void start(Rig &rig) {
        rssStart = rtest::processRssKb(rig.ravlyn.pid);
        fdsStart = rtest::processFdCount(rig.ravlyn.pid);
    }
    // Printed while ravlyn still runs, so the end figures are its own.
    void print(Rig &rig, size_t files, const std::string &other = "") {
        long rssEnd = rtest::processRssKb(rig.ravlyn.pid);
        int fdsEnd = rtest::processFdCount(rig.ravlyn.pid);
        size_t connects = rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n");
        printf("FIGURES %s: reconnects=%zu files=%zu rss_kb=%ld/%ld fds=%d/%d%s%s\n", name.c_str(),
               connects > 0 ? connects - 1 : 0, files, rssStart, rssEnd, fdsStart, fdsEnd, other.empty() ? "" : " ",
               other.c_str());
        fflush(stdout);
    }
};

// ravlyn -c <config> tone:out_l tone:out_r, started through `wrapper` (a
// program that execs the rest of its arguments, so the PID stays ravlyn's).
bool startWrapped(Rig &rig, const std::vector<std::string> &wrapper) {
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {RAVLYN_BINARY, "-c", rig.config, "tone:out_l", "tone:out_r"});
    return rig.ravlyn.start(argv, rig.jack.env(), rig.dir.path);
}

std::string logText(Rig &rig) {
    std::string path = rig.dir.file("ravlyn.log");
    return rtest::fileExists(path) ? rtest::readFile(path) : std::string();
}

uint32_t le32(const std::string &bytes, size_t at) {
    return (uint32_t)(unsigned char)bytes[at] | (uint32_t)(unsigned char)bytes[at + 1] << 8 |
           (uint32_t)(unsigned char)bytes[at + 2] << 16 | (uint32_t)(unsigned char)bytes[at + 3] << 24;
}

// ---------------------------------------------------------------------------
// The archive disk fills up

const char kArchiveFailure[] = "Cannot write the archive file (File too large); it ends here, streaming goes on";

struct DiskFullCase {
    const char *name;
    bool wav;
    long limitBytes;
};

// RLIMIT_FSIZE stands for the full disk: every write past the limit fails
// with EFBIG (the signal it also raises must not end the program).
void runDiskFull(const DiskFullCase &c) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Figures fig{c.name};
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    rig.makeArchiveDir();
    StreamSettings s;
    s.archive = true;
    s.wav = c.wav;
    rig.writeConfig(s, rig.ice.port);
    ASSERT_TRUE(startWrapped(rig, {"prlimit", "--fsize=" + std::to_string(c.limitBytes), "--"}));
    ASSERT_TRUE(rig.connected());
    fig.start(rig);

    double fullAt = rtest::monotonicSeconds();
    ASSERT_TRUE(live::waitUntil(40, [&] { return logText(rig).find(kArchiveFailure) != std::string::npos; }))
        << "no failure logged; log:\n"
        << logText(rig);
    double secondsToFull = rtest::monotonicSeconds() - fullAt;
    rtest::sleepSeconds(3);  // more blocks after the failure

    // Streaming goes on, and the failure was reported once.
    live::expectJackClientAlive(rig);
    live::expectToneOnMount(rig, s.mount, 3);
    EXPECT_EQ(rtest::countOf(logText(rig), "Cannot write the archive file"), 1u) << logText(rig);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n"), 1u);

    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    const std::string path = rig.archiveDir() + "/" + files[0];
    fig.print(rig, files.size(), "limit_bytes=" + std::to_string(c.limitBytes) +
                                     " archive_bytes=" + std::to_string(rtest::readFile(path).size()) +
                                     " seconds_to_full=" + std::to_string((int)secondsToFull));

    // Read while running and again after the stop completed the archive.
    for (const char *when : {"while running", "after the stop"}) {
        SCOPED_TRACE(when);
        if (strcmp(when, "after the stop") == 0) {
            rig.ravlyn.signal(SIGINT);
            EXPECT_EQ(rig.ravlyn.wait(30), 0);
        }
        std::string bytes = rtest::readFile(path);
        EXPECT_LE((long)bytes.size(), c.limitBytes);
        EXPECT_GT((long)bytes.size(), c.limitBytes / 2);
        rtest::DecodedAudio a;
        ASSERT_TRUE(rtest::decodeWithFfmpeg(path, 0, &a));
        ASSERT_EQ(a.channels, 2);
        EXPECT_GT(a.frames(), (size_t)(2 * a.rate));
        EXPECT_NEAR(rtest::dominantFrequency(a, 0, 100, 2000), live::kLeftHz, 2.0);
        EXPECT_NEAR(rtest::dominantFrequency(a, 1, 100, 2000), live::kRightHz, 2.0);
        if (c.wav) {
            // The header's sizes are those of the data in the file, whole frames.
            ASSERT_GE(bytes.size(), 44u);
            uint32_t data = le32(bytes, 40);
            EXPECT_EQ((size_t)data, bytes.size() - 44);
            EXPECT_EQ((size_t)le32(bytes, 4), bytes.size() - 8);
            EXPECT_EQ(data % 4, 0u);
            EXPECT_EQ(a.frames(), (size_t)data / 4);
        } else {
            EXPECT_EQ(bytes.compare(0, 4, "OggS"), 0);
        }
    }
}

TEST(DiskFull, EncodedArchiveKeepsWhatWasWrittenAndStreamingGoesOn) {
    runDiskFull({"disk_full_ogg", false, 40000});
}

// The limit falls inside a frame: the header covers the whole frames only.
TEST(DiskFull, WavArchiveHeaderMatchesTheDataThatReachedTheFile) {
    runDiskFull({"disk_full_wav", true, 1000002});
}

// ---------------------------------------------------------------------------
// The title file misbehaves

// Every TITLE comment of an Ogg file, in stream order (Vorbis comments are
// length-prefixed, so the bytes are exact whatever they hold).
std::vector<std::string> titleComments(const std::string &ogg) {
    std::vector<std::string> titles;
    for (size_t at = ogg.find("TITLE="); at != std::string::npos; at = ogg.find("TITLE=", at + 1)) {
        if (at < 4) continue;
        uint32_t length = le32(ogg, at - 4);
        if (length < 6 || at + length > ogg.size()) continue;
        titles.push_back(ogg.substr(at + 6, length - 6));
    }
    return titles;
}

bool titleChanged(Rig &rig, const std::string &title, double seconds = kTitleDeadline) {
    return rig.ravlyn.waitForOutput("SERVER: Changing metadata to " + title + "\n", seconds);
}

// Writes beside the title file and renames over it, as editors do.
void replaceFile(const std::string &path, const std::string &content) {
    rtest::writeFile(path + ".new", content);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// The text cut to at most maxBytes without ending inside a UTF-8 character.
std::string cutWhole(std::string text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t n = maxBytes;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return text.substr(0, n);
}

// After each fault a valid title still arrives, and nothing a fault left in
// the file is announced; the poller never blocks (a FIFO) or stops.
TEST(TitleFileFaults, OggTitlesKeepArrivingWhateverTheFileBecomes) {
    Rig rig;
    Figures fig{"title_file_ogg"};
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    rig.makeArchiveDir();
    StreamSettings s;
    s.archive = true;
    s.titleFile = rig.dir.file("title.txt");
    rig.writeConfig(s, rig.ice.port);
    // Root reads every file: without the DAC override capabilities ravlyn is
    // refused an unreadable title file as any user is.
    std::vector<std::string> wrapper;
    if (geteuid() == 0) {
        wrapper = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
        std::vector<std::string> probe = wrapper;
        probe.push_back("true");
        if (rtest::runCommand(probe, 10) != 0) GTEST_SKIP() << "setpriv cannot drop the DAC override here";
    }
    ASSERT_TRUE(startWrapped(rig, wrapper));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));
    fig.start(rig);
    const std::string &path = s.titleFile;

    rtest::writeFile(path, "Song One\n");
    ASSERT_TRUE(titleChanged(rig, "Song One"));

    // One ASCII byte, then two-byte characters: the title file's cut (1022
    // bytes) and the TITLE comment's cut (1017 bytes) both fall inside one.
    const std::string hugeLine = "x" + repeated("\xC3\xA9", 1 << 20);
    const std::string hugeTitle = cutWhole(cutWhole(hugeLine, 1022), 1017);
    const std::string binaryTitle = "Bin\x01" "A\rB\xFF" "C\xC3(\x7F";
    const struct {
        const char *fault;
        std::function<void()> make;
        std::string announced;  // what the fault itself hands over; "" when nothing
        std::function<void()> undo;
    } faults[] = {
        {"replaced by rename", [&] { replaceFile(path, "Song Two\n"); }, "Song Two", nullptr},
        {"truncated to 0 bytes", [&] { ASSERT_EQ(truncate(path.c_str(), 0), 0); }, "", nullptr},
        {"made unreadable",
         [&] {
             rtest::writeFile(path, "Hidden Song\n");
             ASSERT_EQ(chmod(path.c_str(), 0), 0);
         },
         "", [&] { unlink(path.c_str()); }},
        {"a directory",
         [&] {
             unlink(path.c_str());
             ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
         },
         "", [&] { rmdir(path.c_str()); }},
        {"a FIFO nobody writes to",
         [&] {
             unlink(path.c_str());
             ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
         },
         "", [&] { unlink(path.c_str()); }},
        {"1 MiB on one line", [&] { rtest::writeFile(path, hugeLine + "\n"); }, "", nullptr},
        {"binary bytes", [&] { rtest::writeFile(path, binaryTitle + std::string(1, '\0') + "after NUL\r\nnext\n"); },
         binaryTitle, nullptr},
    };
    int valid = 2;
    std::vector<std::string> expectedTitles{"Song One"};
    for (const auto &f : faults) {
        SCOPED_TRACE(f.fault);
        size_t before = rtest::countOf(rig.ravlyn.out(), "SERVER: Changing metadata to ");
        f.make();
        rtest::sleepSeconds(2.5);  // two passes of the poller at least
        std::string out = rig.ravlyn.out();
        if (!f.announced.empty()) {
            // The console shows control bytes as "?"; the stream carries the title as it is.
            std::string shown = f.announced;
            for (char &c : shown)
                if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
            EXPECT_NE(out.find("SERVER: Changing metadata to " + shown + "\n"), std::string::npos);
            expectedTitles.push_back(f.announced);
        } else if (strcmp(f.fault, "truncated to 0 bytes") == 0) {
            // An emptied file hands over the empty title.
            EXPECT_TRUE(titleChanged(rig, ""));
        } else if (strcmp(f.fault, "1 MiB on one line") == 0) {
            EXPECT_EQ(rtest::countOf(out, "SERVER: Changing metadata to "), before + 1);
            expectedTitles.push_back(hugeTitle);
        } else {
            EXPECT_EQ(rtest::countOf(out, "SERVER: Changing metadata to "), before) << "something was announced";
        }
        if (f.undo) f.undo();
        std::string next = "Valid Song " + std::to_string(valid++);
        replaceFile(path, next + "\n");
        EXPECT_TRUE(titleChanged(rig, next)) << "no valid title after the fault";
        expectedTitles.push_back(next);
        live::expectJackClientAlive(rig);
    }
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n"), 1u);
    fig.print(rig, 1, "titles=" + std::to_string(expectedTitles.size()));

    // The archive holds the stream as sent: every title as its own TITLE
    // comment, the huge one cut at a whole character.
    rig.ravlyn.signal(SIGINT);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);
    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    std::string archive = rig.archiveDir() + "/" + files[0];
    std::vector<std::string> titles = titleComments(rtest::readFile(archive));
    for (const std::string &t : expectedTitles) EXPECT_TRUE(live::contains(titles, t)) << t.substr(0, 40);
    for (const std::string &t : titles) {
        if (t == binaryTitle) continue;  // the file's own bytes, passed on as they were
        EXPECT_TRUE(rtest::validUtf8(t)) << t.substr(0, 40);
    }
    rtest::expectCompleteOggArchive(archive);
}

// MP3 titles travel as a request to the admin interface: control bytes are
// escaped, so the request line is never split, and a huge line is cut to
// what fits one request.
TEST(TitleFileFaults, Mp3TitleRequestsStayWholeWithBinaryBytesAndHugeLines) {
    Rig rig;
    Figures fig{"title_file_mp3"};
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.encode = "MP3";
    s.mount = "/live.mp3";
    s.titleFile = rig.dir.file("title.txt");
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));
    fig.start(rig);

    auto mountTitleBecomes = [&](const std::string &title) {
        return live::waitUntil(kTitleDeadline, [&] { return rig.ice.mountTitle(s.mount) == title; });
    };
    // Icecast's XML statistics cannot carry control bytes; its JSON shows them
    // escaped. A request split at the CR would have set the title "Before".
    rtest::writeFile(s.titleFile, "Before\rAfter\x01" "End\n");
    EXPECT_TRUE(live::waitUntil(kTitleDeadline, [&] {
        std::string json = rig.ice.statusJson();
        size_t at = json.find("\"title\":\"Before");
        return at != std::string::npos && json.find("End\"", at) != std::string::npos;
    })) << rig.ice.statusJson();

    rtest::writeFile(s.titleFile, std::string(1 << 20, 'x') + "\n");
    size_t hugeTitleBytes = 0;
    EXPECT_TRUE(live::waitUntil(kTitleDeadline, [&] {
        std::string t = rig.ice.mountTitle(s.mount);
        hugeTitleBytes = t.size();
        return t.size() > 100 && t == std::string(t.size(), 'x');
    })) << rig.ice.mountTitle(s.mount).substr(0, 80);

    rtest::writeFile(s.titleFile, "Plain Title\n");
    EXPECT_TRUE(mountTitleBecomes("Plain Title"));
    live::expectJackClientAlive(rig);
    live::expectToneOnMount(rig, s.mount, 3);
    fig.print(rig, 0, "mount_title_bytes_of_1MiB_line=" + std::to_string(hugeTitleBytes));
}

// ---------------------------------------------------------------------------
// Configuration values and files far too big

// Every key of the table with a value of 10 000 characters, except the
// server's address, which stays on loopback so nothing leaves the machine.
// ravlyn starts or refuses cleanly; it never crashes (also under ASan).
TEST(ConfigFaults, TenThousandCharacterValuesForEveryKey) {
    int count = 0;
    const ravlynConfigKey *keys = ravlynConfigKeys(&count);
    ASSERT_GT(count, 0);
    const struct {
        const char *name;
        std::string value;
    } values[] = {
        {"config_values_digits", std::string(10000, '7')},
        {"config_values_text", repeated("abc \xC3\xA9=/:", 10000)},
    };
    for (const auto &v : values) {
        SCOPED_TRACE(v.name);
        Rig rig;
        Figures fig{v.name};
        ASSERT_TRUE(rig.startJack());
        ASSERT_TRUE(rig.ice.start());
        std::string text = "Server=127.0.0.1\nPort=" + std::to_string(rig.ice.port) + "\n";
        for (int i = 0; i < count; i++) text += std::string(keys[i].key) + "=" + v.value + "\n";
        rig.config = rig.dir.file("ravlyn.cfg");
        rtest::writeFile(rig.config, text);
        ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
        int status = rig.ravlyn.wait(1);
        if (status == -1) fig.start(rig);
        if (status == -1) status = rig.ravlyn.wait(7);
        if (status == -1) {
            live::expectJackClientAlive(rig);
            const std::string out = rig.ravlyn.out();
            fig.print(rig, 0,
                      "outcome=running connects=" + std::to_string(rtest::countOf(out, "SERVER: Connected\n")) +
                          " attempts=" + std::to_string(rtest::countOf(out, "SERVER: Connnecting to ")));
        } else {
            // Refused: the status of every start-up failure.
            EXPECT_EQ(status, 1) << rig.ravlyn.out() << rig.ravlyn.err();
            printf("FIGURES %s: reconnects=0 files=0 rss_kb=%ld/-1 fds=%d/-1 outcome=exit_%d\n", v.name, fig.rssStart,
                   fig.fdsStart, status);
        }
        EXPECT_EQ(rig.ravlyn.err().find("AddressSanitizer"), std::string::npos);
    }
}

// Long texts a broadcaster may really type: the stream starts, the texts are
// cut where they are kept, and the archive name stays one valid file name.
TEST(ConfigFaults, TenThousandCharacterTextsStillStream) {
    Rig rig;
    Figures fig{"config_long_texts"};
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    rig.makeArchiveDir();
    StreamSettings s;
    s.archive = true;
    const std::string longText = repeated("Long \xC3\xA9 text ", 10000);
    std::string text;
    for (const char *key : {"ServerName", "ServerDescription", "ServerGenre", "ServerURL", "ServerIRC", "ServerAIM",
                            "ServerICQ", "LockMetadata"})
        text += std::string(key) + "=" + longText + "\n";  // the first line of a key wins
    rig.config = rig.dir.file("ravlyn.cfg");
    rtest::writeFile(rig.config, text + live::configText(s, rig.ice.port, rig.dir.path));
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(rig.connected());
    fig.start(rig);
    live::expectToneOnMount(rig, s.mount, 3);
    live::expectJackClientAlive(rig);
    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_LE(files[0].size(), 255u);
    EXPECT_EQ(files[0].compare(0, 10, longText.substr(0, 10)), 0) << files[0];
    fig.print(rig, files.size(), "archive_name_bytes=" + std::to_string(files[0].size()));
}

// 10 000 lines: valid settings for every key first, then every key again
// with junk and thousands of unknown keys. The first line of a key wins (junk
// as the first line of a key would be refused at start-up); the rest cannot
// overrun the 100-entry table.
TEST(ConfigFaults, TenThousandLineFileStartsWithItsFirstLines) {
    Rig rig;
    Figures fig{"config_10000_lines"};
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    std::string text = live::configText(s, rig.ice.port, rig.dir.path);
    int count = 0;
    const ravlynConfigKey *keys = ravlynConfigKeys(&count);
    for (int i = 0; i < count; i++) {
        if (text.find("\n" + std::string(keys[i].key) + "=") == std::string::npos &&
            text.compare(0, strlen(keys[i].key) + 1, std::string(keys[i].key) + "=") != 0)
            text += std::string(keys[i].key) + "=" + ravlynConfigKeyDefault(&keys[i]) + "\n";
    }
    for (int line = 0; line < 10000; line++) {
        if (line % 3 == 0)
            text += std::string(keys[line % count].key) + "=junk " + std::to_string(line) + "\n";
        else
            text += "Unknown" + std::to_string(line) + "=" + std::to_string(line) + "\n";
    }
    rig.config = rig.dir.file("ravlyn.cfg");
    rtest::writeFile(rig.config, text);
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(rig.connected());
    fig.start(rig);
    live::expectToneOnMount(rig, s.mount, 3);
    live::expectJackClientAlive(rig);
    fig.print(rig, 0, "config_bytes=" + std::to_string(text.size()));
}

// ---------------------------------------------------------------------------
// -c files that never end

// Feeds "a=b" lines into a FIFO whenever a reader has it open, until destroyed.
struct EndlessFifoWriter {
    explicit EndlessFifoWriter(const std::string &path) : path(path), thread([this] { run(); }) {}
    ~EndlessFifoWriter() {
        done = true;
        thread.join();
    }
    void run() {
        while (!done) {
            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                rtest::sleepSeconds(0.002);
                continue;
            }
            while (!done) {
                ssize_t n = write(fd, "a=b\n", 4);
                if (n < 0 && errno != EAGAIN) break;  // the reader left (SIGPIPE is ignored below)
                if (n < 0) rtest::sleepSeconds(0.001);
            }
            close(fd);
        }
    }
    std::string path;
    std::atomic<bool> done{false};
    std::thread thread;
};

// With the JACK server up, so nothing but the file can stop the start.
TEST(ConfigFaults, EndlessConfigFilesAreRefusedAtOnce) {
    signal(SIGPIPE, SIG_IGN);
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    const std::string fifo = rig.dir.file("fifo.cfg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char *name;
        std::string path;
        bool writer;
    } cases[] = {
        {"config_fifo_no_writer", fifo, false},
        {"config_fifo_endless_writer", fifo, true},
        {"config_dev_zero", "/dev/zero", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<EndlessFifoWriter> writer;
        if (c.writer) writer.reset(new EndlessFifoWriter(c.path));
        rig.config = c.path;
        rtest::Process p;
        double started = rtest::monotonicSeconds();
        ASSERT_TRUE(p.start({RAVLYN_BINARY, "-c", c.path, "tone:out_l", "tone:out_r"}, rig.jack.env(), rig.dir.path));
        long rss = rtest::processRssKb(p.pid);
        int status = p.wait(10);
        double seconds = rtest::monotonicSeconds() - started;
        long rssEnd = status == -1 ? rtest::processRssKb(p.pid) : -1;
        if (status == -1) p.stop();
        writer.reset();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(p.out(), "Cannot open config file (" + c.path + ")\n");
        printf("FIGURES %s: reconnects=0 files=0 rss_kb=%ld/%ld fds=-1/-1 exit=%d seconds=%.2f\n", c.name, rss, rssEnd,
               status, seconds);
    }
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left as it was
}

}  // namespace
