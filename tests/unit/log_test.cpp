// Log lines: format, level filter, file naming and the stdout fallback.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravlyn.h"

namespace {

// The text after a leading "mm/dd/yy HH:MM:SS" time stamp, or "<no stamp>".
std::string afterStamp(const std::string &line) {
    // In this pattern a 0 stands for any digit and every other character for itself. Only the
    // shape is checked, so 99/99/99 99:99:99 would pass as well; the value of a stamp is checked
    // once, through strptime, in the first test.
    const char *shape = "00/00/00 00:00:00";
    size_t length = strlen(shape);
    if (line.size() < length) return "<no stamp>";
    for (size_t i = 0; i < length; i++) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return "<no stamp>";
    }
    // What is left begins with the space before the level name and keeps a line feed if the text
    // had one. Given a whole file, it returns everything after the first stamp, so comparing it
    // also proves that there is no second line.
    return line.substr(length);
}

// A directory of its own for each test, removed with its contents when the object goes out of
// scope. Declare it before the LogRecord that logs into it, so that the log is closed before the
// directory is removed.
struct TempDirectory {
    TempDirectory() {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char pattern[] = "/tmp/ravlyn-log-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDirectory() { removeAll(path); }
    static void removeAll(const std::string &dir) {
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string name = e->d_name;
                // Without this the recursion would go into the directory itself and its parent.
                if (name == "." || name == "..") continue;
                std::string full = dir + "/" + name;
                struct stat st;
                // lstat, so that a symbolic link is unlinked as a link and its target is never
                // entered or emptied.
                if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) removeAll(full);
                else unlink(full.c_str());
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    std::string path;
};

// Gives an empty string for a missing file as well as for an empty one, so a test that must tell
// them apart also checks the handle or calls access(). The tests read while the log is still open,
// which works only because LogMessage hands each line to the system before it returns.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final line feed adds no empty entry, but a blank line in the middle does: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// A record started as the program starts one, logging into dir/<base>.log.
struct LogRecord {
    explicit LogRecord(const std::string &base, int level = 2) : g(new ravlynGlobals()) {
        initializeGlobals(g.get());
        // The name and level are set after initializeGlobals, so the values of the test are the
        // ones that stand.
        textCopy(g->logFile, base.c_str());
        g->logLevel = level;
    }
    ~LogRecord() {
        // The handle stays null when no line was written or the file could not be opened.
        if (g->logFileHandle) fclose(g->logFileHandle);
    }
    std::unique_ptr<ravlynGlobals> g;
};

// Everything written to stdout while it lives.
struct StdoutCapture {
    StdoutCapture() {
        // Text already buffered must go to the real stdout before the descriptor is exchanged, or
        // it would turn up in the capture.
        fflush(stdout);
        if (pipe(fds) != 0) return;
        saved = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
    }
    // Call it once, and before any assertion, whose message would otherwise go into the pipe. The
    // order matters: flush while stdout is still the pipe, put the saved descriptor back, then
    // close the last write end, as the read loop ends only when no writer remains. Nothing reads
    // the pipe until then, so the captured text has to fit in the pipe's own buffer.
    std::string finish() {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(fds[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(fds[0]);
        return text;
    }
    int fds[2] = {-1, -1};
    int saved = -1;
};

TEST(LogMessage, WritesStampLevelSourceAndLine) {
    TempDirectory dir;
    LogRecord r(dir.path + "/ravlyn");
    // The times around the call bracket the stamp, with a second of margin on each side.
    time_t before = time(nullptr);
    LogMessage(r.g.get(), LOG_ERROR, "some/dir/libravlyn", 42, "hello %d %s", 5, "world");
    time_t after = time(nullptr);

    std::string text = slurp(dir.path + "/ravlyn.log");
    EXPECT_EQ(afterStamp(text), " Error(libravlyn:42): hello 5 world\n");
    struct tm parsed = {};
    ASSERT_NE(strptime(text.c_str(), "%m/%d/%y %H:%M:%S", &parsed), nullptr);
    // The stamp says nothing about summer time; -1 lets mktime work it out. As mktime takes local
    // time, this also holds the stamp to local time.
    parsed.tm_isdst = -1;
    time_t stamp = mktime(&parsed);
    EXPECT_GE(stamp, before - 1);
    EXPECT_LE(stamp, after + 1);
}

// The same line again is counted, not written: the count comes before the
// next new line, when the connection changes state (ravlynLogLinesAfresh) or
// when the file is reopened, each file getting the counts of its own lines.
TEST(LogMessage, ARepeatedLineIsWrittenOnceAndCounted) {
    TempDirectory dir;
    LogRecord r(dir.path + "/ravlyn");
    for (int i = 0; i < 3; i++) LogMessage(r.g.get(), LOG_ERROR, "connection.cpp", 7, "Password Failed");
    LogMessage(r.g.get(), LOG_ERROR, "connection.cpp", 8, "Password Failed");  // another place: another line
    ravlynLogLinesAfresh(r.g.get());
    LogMessage(r.g.get(), LOG_ERROR, "connection.cpp", 7, "Password Failed");  // news after the change
    LogMessage(r.g.get(), LOG_ERROR, "connection.cpp", 7, "Password Failed");
    std::string first = dir.path + "/ravlyn.log";
    // Renaming does not disturb the open handle, so the pending count that reopenLogFile writes
    // still lands in the moved file, beside the line it belongs to.
    ASSERT_EQ(rename(first.c_str(), (first + ".1").c_str()), 0);
    ASSERT_EQ(reopenLogFile(r.g.get()), 1);
    LogMessage(r.g.get(), LOG_ERROR, "connection.cpp", 7, "Password Failed");

    std::vector<std::string> old;
    for (const std::string &line : lines(slurp(first + ".1"))) old.push_back(afterStamp(line));
    EXPECT_EQ(old, (std::vector<std::string>{
                       " Error(connection.cpp:7): Password Failed",
                       " Error(connection.cpp:7): Password Failed (repeated 2 times in the last 0 s)",
                       " Error(connection.cpp:8): Password Failed",
                       " Error(connection.cpp:7): Password Failed",
                       " Error(connection.cpp:7): Password Failed (repeated 1 time in the last 0 s)",
                   }));
    EXPECT_EQ(afterStamp(slurp(first)), " Error(connection.cpp:7): Password Failed\n") << "a new file starts afresh";
}

TEST(LogMessage, NamesAndFiltersLevels) {
    struct Case {
        int logLevel, level;
        const char *written;  // level name, or null when the line is dropped
    };
    // The rows follow one rule: a line is written when its level is not above logLevel. LOG_DEBUG
    // passes at 3 and is dropped at 2, and at 0 even LOG_ERROR is dropped. Levels 0 and -4 lie
    // below the limit, so they are written, under the name Unknown.
    const Case cases[] = {
        {3, LOG_ERROR, "Error"}, {3, LOG_INFO, "Info"}, {3, LOG_DEBUG, "Debug"}, {3, 0, "Unknown"},
        {3, -4, "Unknown"},      {3, 7, nullptr},       {2, LOG_ERROR, "Error"}, {2, LOG_DEBUG, nullptr},
        {1, LOG_INFO, nullptr},  {1, LOG_ERROR, "Error"}, {0, LOG_ERROR, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.logLevel) + " " + std::to_string(c.level));
        // A new directory for each row, so that a dropped line is not hidden by text from the row
        // before.
        TempDirectory dir;
        LogRecord r(dir.path + "/x", c.logLevel);
        LogMessage(r.g.get(), c.level, "libravlyn", 1, "message");
        std::string text = slurp(dir.path + "/x.log");
        if (c.written) {
            EXPECT_NE(text.find(std::string(" ") + c.written + "(libravlyn:1): message\n"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
            EXPECT_EQ(r.g->logFileHandle, nullptr) << "a dropped line must not touch the file";
        }
    }
}

TEST(LogMessage, AddsALineFeedOnlyWhenTheFormatLacksOne) {
    TempDirectory dir;
    LogRecord r(dir.path + "/nl");
    LogMessage(r.g.get(), LOG_ERROR, "u", 1, "ends with newline\n");
    LogMessage(r.g.get(), LOG_ERROR, "u", 2, "no newline");
    LogMessage(r.g.get(), LOG_ERROR, "u", 3, "%s", "arg ends with newline\n");  // the format decides
    LogMessage(r.g.get(), LOG_ERROR, "u", 4, "%s", "");
    std::vector<std::string> got = lines(slurp(dir.path + "/nl.log"));
    // Four calls make five lines. The third format, "%s", has no line feed of its own, so one is
    // added after the one its argument brings, which leaves the blank line at index 3. The fourth
    // message is empty and still gets its stamp, level and source.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_NE(got[0].find("(u:1): ends with newline"), std::string::npos);
    EXPECT_NE(got[1].find("(u:2): no newline"), std::string::npos);
    EXPECT_NE(got[2].find("(u:3): arg ends with newline"), std::string::npos);
    EXPECT_EQ(got[3], "");
    EXPECT_EQ(afterStamp(got[4]), " Error(u:4): ");
}

TEST(LogMessage, SourceNameIsTheLastPathComponent) {
    const std::pair<const char *, const char *> cases[] = {
        {"/abs/path/to/audio.cpp", "audio.cpp"}, {"rel/libravlyn", "libravlyn"}, {"libravlyn", "libravlyn"},
        {"trailing/", ""},
    };
    TempDirectory dir;
    LogRecord r(dir.path + "/src");
    // The second and third cases leave the same source name, number and message, so the third line
    // in the file may be a line of its own or the repeat count of the second. The search below
    // stops after the message and accepts both.
    for (const auto &c : cases) LogMessage(r.g.get(), LOG_ERROR, c.first, 9, "m");
    std::vector<std::string> got = lines(slurp(dir.path + "/src.log"));
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_NE(got[i].find(std::string("Error(") + cases[i].second + ":9): m"), std::string::npos) << got[i];
    }
}

TEST(LogMessage, AppendsDotLogAndKeepsTheFileOpen) {
    TempDirectory dir;
    {
        // The inner scope closes the first record's file before the next record starts with
        // another name.
        LogRecord r(dir.path + "/ravlyn");
        LogMessage(r.g.get(), LOG_ERROR, "u", 1, "first");
        FILE *handle = r.g->logFileHandle;
        ASSERT_NE(handle, nullptr);
        textCopy(r.g->logFile, (dir.path + "/other").c_str());  // the open file stays in use
        LogMessage(r.g.get(), LOG_ERROR, "u", 2, "second");
        EXPECT_EQ(r.g->logFileHandle, handle);
    }
    {
        // The suffix is added even to a name that already ends in .log, which gives
        // ravlyn.log.log.
        LogRecord r(dir.path + "/ravlyn.log");
        LogMessage(r.g.get(), LOG_ERROR, "u", 3, "third");
    }
    EXPECT_EQ(lines(slurp(dir.path + "/ravlyn.log")).size(), 2u);
    EXPECT_EQ(lines(slurp(dir.path + "/ravlyn.log.log")).size(), 1u);
    // Changing the name alone opens nothing: both lines of the first record went into ravlyn.log.
    EXPECT_NE(access((dir.path + "/other.log").c_str(), F_OK), 0);
    EXPECT_STREQ(getDefaultLogFileName(), "ravlyn.log");
}

TEST(LogMessage, EmptyLogFileOpensDotLogInTheWorkingDirectory) {
    TempDirectory dir;
    // The working directory belongs to the whole process, so it is changed in a child and the
    // other tests keep theirs.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(2);
        LogRecord r("");
        LogMessage(r.g.get(), LOG_ERROR, "u", 1, "before the configuration");
        // _exit skips the destructors and the exit handlers. The child's copy of the TempDirectory
        // therefore does not delete the directory before the parent has read it, and stdio buffers
        // inherited from the parent are not written twice. Code 2 means that chdir failed, 3 that
        // no log was opened.
        _exit(r.g->logFileHandle ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(slurp(dir.path + "/.log").find("before the configuration"), std::string::npos);
}

TEST(LogMessage, FallsBackToStdoutAndRetriesTheOpen) {
    TempDirectory dir;
    std::string base = dir.path + "/missing/ravlyn";
    LogRecord r(base);
    StdoutCapture capture;
    LogMessage(r.g.get(), LOG_ERROR, "lib/libravlyn", 7, "lost %d", 1);
    LogMessage(r.g.get(), LOG_ERROR, "libravlyn", 8, "with newline\n");
    std::string out = capture.finish();
    // The fallback line has no stamp or level; the source follows the path directly. A message
    // with its own line feed does not get a second one.
    EXPECT_EQ(out, "Cannot open logfile: " + base + ".log(libravlyn:7): lost 1\n" +
                       "Cannot open logfile: " + base + ".log(libravlyn:8): with newline\n");
    EXPECT_EQ(r.g->logFileHandle, nullptr);

    // Once the directory exists the next line opens the log without any reset, so a failed open is
    // not remembered as final.
    ASSERT_EQ(mkdir((dir.path + "/missing").c_str(), 0700), 0);
    LogMessage(r.g.get(), LOG_ERROR, "libravlyn", 9, "found");
    EXPECT_NE(r.g->logFileHandle, nullptr);
    EXPECT_NE(slurp(base + ".log").find("Error(libravlyn:9): found\n"), std::string::npos);
}

TEST(LogMessage, CutsAnOverlongSourceName) {
    TempDirectory dir;
    LogRecord r(dir.path + "/long");
    std::string source(5000, 's');
    LogMessage(r.g.get(), LOG_ERROR, source.c_str(), 1, "m");
    std::string text = slurp(dir.path + "/long.log");
    // The bracket before and the colon after the run of letters fix its length at exactly 1023 of
    // the 5000 given.
    EXPECT_NE(text.find("Error(" + std::string(1023, 's') + ":1): m\n"), std::string::npos);
}

// Counts this process's descriptors whose entry under /proc/self/fd resolves to exactly this path,
// so it depends on Linux. The kernel shows the present name of a file, which means that a renamed
// log is found under its new name. Pass the path without symbolic links in it, as the kernel shows
// it.
int descriptorsOpenOn(const std::string &path) {
    int count = 0;
    char target[PATH_MAX];
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d)) {
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            // The "." and ".." entries are not links, so readlink fails on them and they are
            // skipped.
            if (n <= 0) continue;
            // readlink adds no terminator; the byte for it was kept back in the size passed above.
            target[n] = '\0';
            if (path == target) count++;
        }
        closedir(d);
    }
    return count;
}

// Several threads log their first lines at the same moment: one open, and
// every line arrives whole.
TEST(LogMessage, LinesStayWholeAcrossThreads) {
    TempDirectory dir;
    LogRecord r(dir.path + "/threads");
    const int kThreads = 8, kLines = 400;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            std::string payload(200, (char)('a' + t));
            ready++;
            // Spinning until all eight threads are running makes their first calls, and so the
            // opening of the file, collide as closely as possible.
            while (ready.load() < kThreads) {
            }
            // The counter makes each message of a thread different, so no line is folded into a
            // repeat count and the total is exactly 8 * 400 = 3200.
            for (int i = 0; i < kLines; i++)
                LogMessage(r.g.get(), LOG_ERROR, "libravlyn", t, "%d %s", i, payload.c_str());
        });
    }
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(descriptorsOpenOn(dir.path + "/threads.log"), 1);
    std::vector<std::string> got = lines(slurp(dir.path + "/threads.log"));
    ASSERT_EQ(got.size(), (size_t)(kThreads * kLines));
    std::vector<int> perThread(kThreads, 0);
    for (const std::string &line : got) {
        std::string rest = afterStamp(line);
        const std::string prefix = " Error(libravlyn:";
        ASSERT_EQ(rest.compare(0, prefix.size(), prefix), 0) << line;
        // Reads a single digit, so kThreads must not go above 10. The range check that follows
        // guards the index into perThread.
        int t = rest[prefix.size()] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Past the prefix come the digit, three characters "): " and then the counter, at offset
        // 4. In " Error(libravlyn:3): 17 ddd..." the search starts at the 1 of 17 and finds the
        // space before the payload. Comparing all 200 letters with the one belonging to the thread
        // shows that no other line was mixed in.
        size_t space = rest.find(' ', prefix.size() + 4);
        ASSERT_NE(space, std::string::npos) << line;
        EXPECT_EQ(rest.substr(prefix.size() + 1, 3), "): ") << line;
        EXPECT_EQ(rest.substr(space + 1), std::string(200, (char)('a' + t))) << line;
        perThread[t]++;
    }
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(perThread[t], kLines);
}

// A log file planted as a symbolic link, by another user in a shared
// directory, to a file of the user ravlyn runs as: never followed, whether
// its target exists or not, and the refusal names the path. Lines then go to
// standard output as for a file that cannot be opened.
TEST(LogMessage, NeverFollowsASymbolicLink) {
    struct Case {
        const char *what;
        bool targetExists;
    };
    const Case cases[] = {{"to an existing file", true}, {"dangling", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory dir;
        std::string target = dir.path + "/victim";
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the log is tried.
        if (c.targetExists) std::ofstream(target) << "precious\n";
        std::string name = dir.path + "/shared.log";
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
        // As root the link is made another user's, as a planted one would be.
        if (geteuid() == 0) {
            ASSERT_EQ(lchown(name.c_str(), 65534, 65534), 0);
        }
        LogRecord r(dir.path + "/shared");
        StdoutCapture capture;
        LogMessage(r.g.get(), LOG_ERROR, "libravlyn", 1, "first");
        LogMessage(r.g.get(), LOG_ERROR, "libravlyn", 2, "second");
        std::string out = capture.finish();
        EXPECT_EQ(r.g->logFileHandle, nullptr);
        if (c.targetExists) {
            EXPECT_EQ(slurp(target), "precious\n");
        } else {
            // Opening a dangling link for creation would normally make its target, so its absence
            // shows that the link was not followed.
            EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
        }
        // The reason is printed once, ahead of the first line; the second line carries only the
        // usual fallback text.
        EXPECT_EQ(out, "Log file " + name + " is a symbolic link, which is never followed: remove it or choose another LogFile\n" +
                           "Cannot open logfile: " + name + "(libravlyn:1): first\n" +
                           "Cannot open logfile: " + name + "(libravlyn:2): second\n");
    }
}

// A FIFO would hold the thread that logs until a reader came, and a device or
// directory holds no log: anything but a regular file is refused by name.
TEST(LogMessage, RefusesWhatIsNotARegularFile) {
    TempDirectory dir;
    std::string name = dir.path + "/fifo.log";
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    // A reader is there, so a writer's open returns at once even where it
    // would otherwise wait: the refusal must not depend on the wait.
    int reader = open(name.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    LogRecord r(dir.path + "/fifo");
    StdoutCapture capture;
    LogMessage(r.g.get(), LOG_ERROR, "libravlyn", 3, "m");
    std::string out = capture.finish();
    EXPECT_EQ(r.g->logFileHandle, nullptr);
    EXPECT_EQ(out, "Log file " + name + " is not a regular file: remove it or choose another LogFile\n" +
                       "Cannot open logfile: " + name + "(libravlyn:3): m\n");
    char byte;
    // With nothing in the FIFO the non-blocking read gives 0 when no writer has it open, or -1
    // when one does. Only a positive count would mean that log text arrived.
    EXPECT_LE(read(reader, &byte, 1), 0) << "a line went into the FIFO";
    close(reader);
}

// A new log file is readable by the owner's group at most, whatever the
// umask allows; an existing one keeps its mode and its lines, and is written
// at its end only.
TEST(LogMessage, CreatesTheFileWithMode0640AndAppends) {
    const mode_t umasks[] = {0, 022, 077};
    for (mode_t mask : umasks) {
        // The trace prints the mask in decimal, so 022 appears as 18 and 077 as 63.
        SCOPED_TRACE("umask " + std::to_string(mask));
        TempDirectory dir;
        // The umask belongs to the whole process. It is put back as soon as the log has been
        // created, before anything else is.
        mode_t saved = umask(mask);
        {
            LogRecord r(dir.path + "/fresh");
            LogMessage(r.g.get(), LOG_ERROR, "u", 1, "m");
            ASSERT_NE(r.g->logFileHandle, nullptr);
            EXPECT_TRUE(fcntl(fileno(r.g->logFileHandle), F_GETFL) & O_APPEND);
        }
        umask(saved);
        struct stat st;
        ASSERT_EQ(stat((dir.path + "/fresh.log").c_str(), &st), 0);
        // 0640 & ~mask gives 0640 for 0 and for 022, which clears only bits that are not set, and
        // 0600 for 077.
        EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
    }

    TempDirectory dir;
    std::string name = dir.path + "/old.log";
    std::ofstream(name) << "kept\n";
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    LogRecord r(dir.path + "/old");
    LogMessage(r.g.get(), LOG_ERROR, "u", 1, "added");
    // Another stream adds a line while the log is open. Append mode makes the next log line go to
    // the end as it is then, after this text and not over it.
    std::ofstream(name, std::ios::app) << "by another writer\n";
    LogMessage(r.g.get(), LOG_ERROR, "u", 2, "added again");
    std::vector<std::string> got = lines(slurp(name));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "kept");
    EXPECT_EQ(afterStamp(got[1]), " Error(u:1): added");
    EXPECT_EQ(got[2], "by another writer");
    EXPECT_EQ(afterStamp(got[3]), " Error(u:2): added again");
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Log rotation: after the file was moved away, a reopen makes a new file at
// the configured name; the moved file keeps what was written before.
TEST(LogMessage, ReopenStartsANewFileAfterRotation) {
    TempDirectory dir;
    LogRecord r(dir.path + "/rot");
    LogMessage(r.g.get(), LOG_ERROR, "u", 1, "before");
    ASSERT_EQ(rename((dir.path + "/rot.log").c_str(), (dir.path + "/rot.log.1").c_str()), 0);
    EXPECT_EQ(reopenLogFile(r.g.get()), 1);
    LogMessage(r.g.get(), LOG_ERROR, "u", 2, "after");
    std::vector<std::string> old = lines(slurp(dir.path + "/rot.log.1"));
    std::vector<std::string> fresh = lines(slurp(dir.path + "/rot.log"));
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(afterStamp(old[0]), " Error(u:1): before");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(afterStamp(fresh[0]), " Error(u:2): after");
    // The moved file must have no descriptor left on it, or each rotation would leave one more
    // open.
    EXPECT_EQ(descriptorsOpenOn(dir.path + "/rot.log.1"), 0);

    // Nothing to reopen yet: the first line opens the file as before.
    LogRecord unopened(dir.path + "/later");
    // Reopening reports success even though no file was open, and it creates none.
    EXPECT_EQ(reopenLogFile(unopened.g.get()), 1);
    EXPECT_EQ(unopened.g->logFileHandle, nullptr);
}

TEST(LogMessage, DefaultNameIsCutAtItsBuffer) {
    // Copied into a string, since the pointer returned may be to the very buffer that the next
    // call overwrites. The default name is shared by the whole process and another test expects
    // "ravlyn.log", so it is put back at the end.
    std::string saved = getDefaultLogFileName();
    setDefaultLogFileName(std::string(3000, 'n').c_str());
    EXPECT_EQ(strlen(getDefaultLogFileName()), 1023u);
    setDefaultLogFileName(saved.c_str());
    EXPECT_EQ(saved, getDefaultLogFileName());
}

}  // namespace
