// The command line of the ravlyn program: every start-up failure, with its
// exact text, stream and exit status. The program runs as a child process
// against a JACK server name that nothing uses, so no case can reach a real
// server.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

const char kUsage[] =
    "usage: ravlyn -c configfile [ -n jack_client_name ] [ -p portmatch ] [ jackport1 [ jackport2 ... ]]\n"
    "Where:\n"
    "-c : config file that specified encoding settings\n"
    "-n : name used to register with jackd\n"
    "-p : if specified, ravlyn will connect to the first two output ports matching this name.\n"
    "jackportX : explicitly specify a jack port name\n";

const char kNoJack[] = "jack server not running?\n";

enum ErrMatch { kErrExact, kErrEndsWith };

struct Case {
    const char *what;
    // "@DIR" stands for a directory, "@MISSING" for a path that does not
    // exist, "@FIFO" for a FIFO nobody writes to.
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    ErrMatch errMatch;
};

std::string longText(size_t n) { return std::string(n, 'x'); }

struct Result {
    int status = -1;
    std::string out, err;
};

Result runRavlyn(const std::vector<std::string> &args, bool unprivileged = false) {
    std::vector<std::string> argv;
    if (unprivileged && geteuid() == 0) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.push_back(RAVLYN_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    // A server name of its own: libjack finds nothing and must not start one.
    std::string server = "ravlyn_cli_none_" + std::to_string(getpid());
    rtest::Process p;
    Result r;
    if (!p.start(argv, {"JACK_DEFAULT_SERVER=" + server, "JACK_NO_START_SERVER=1"})) return r;
    r.status = p.wait(20);
    if (r.status == -1) p.stop();
    r.out = p.out();
    r.err = p.err();
    return r;
}

bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mkfifo(fifo().c_str(), 0600), 0); }
    rtest::TempDir dir;
    std::string missing() const { return dir.file("missing.cfg"); }
    std::string fifo() const { return dir.file("fifo.cfg"); }
    std::vector<std::string> expand(const std::vector<std::string> &args) const {
        std::vector<std::string> out;
        for (const std::string &a : args) out.push_back(expandText(a));
        return out;
    }
    std::string expandText(std::string text) const {
        for (const auto &[token, value] :
             {std::pair<std::string, std::string>{"@DIR", dir.path}, {"@MISSING", missing()}, {"@FIFO", fifo()}}) {
            size_t at;
            while ((at = text.find(token)) != std::string::npos) text.replace(at, token.size(), value);
        }
        return text;
    }
    void check(const Case &c) {
        SCOPED_TRACE(c.what);
        Result r = runRavlyn(expand(c.args));
        EXPECT_EQ(r.status, c.status);
        if (c.errMatch == kErrExact) {
            EXPECT_EQ(r.out, expandText(c.out));
            EXPECT_EQ(r.err, expandText(c.err));
        } else {
            // Past the options: libjack adds its own lines, a configuration file its status lines.
            EXPECT_EQ(rtest::withoutStatusLines(r.out), expandText(c.out));
            EXPECT_TRUE(endsWith(r.err, c.err)) << "stderr was:\n" << r.err;
        }
    }
};

TEST_F(CommandLine, RefusesWhatCannotStartWithUsageOnStderr) {
    const std::string usage = kUsage;
    const std::string error = "error\n";
    const Case cases[] = {
        {"no arguments", {}, 1, "", usage, kErrExact},
        {"-h", {"-h"}, 1, "", usage, kErrExact},
        {"--help", {"--help"}, 1, "", usage, kErrExact},
        {"--he, a prefix of help", {"--he"}, 1, "", usage, kErrExact},
        {"-h with a port", {"-h", "a:b"}, 1, "", usage, kErrExact},
        {"options but no port", {"-n", "x"}, 1, "", usage, kErrExact},
        {"unknown letter", {"-x", "a:b"}, 1, "", error + usage, kErrExact},
        {"unknown long option", {"--bogus", "a:b"}, 1, "", error + usage, kErrExact},
        {"two unknown options", {"-x", "-y", "a:b"}, 1, "", error + error + usage, kErrExact},
        {"-c without its path", {"a:b", "-c"}, 1, "", error + usage, kErrExact},
        {"-n without its name", {"a:b", "-n"}, 1, "", error + usage, kErrExact},
        {"ambiguous prefix", {"--b", "1", "a:b"}, 1, "", error + usage, kErrExact},
        {"three port arguments", {"a:1", "a:2", "a:3"}, 1, "", usage, kErrExact},
        {"-p of 255 characters", {"-p", longText(255)}, 1, "", usage, kErrExact},
        {"-n of 1024 characters", {"-n", longText(1024), "a:b"}, 1, "", usage, kErrExact},
        // Without a configuration nothing could be streamed.
        {"no -c, one port", {"a:b"}, 1, "", usage, kErrExact},
        {"no -c, two ports", {"a:b", "a:c"}, 1, "", usage, kErrExact},
        {"no -c, -p", {"-p", "tone"}, 1, "", usage, kErrExact},
        {"no -c, other options", {"-n", "x", "-B", "65536", "a:b"}, 1, "", usage, kErrExact},
    };
    for (const Case &c : cases) check(c);
}

TEST_F(CommandLine, RefusesAConfigFileThatCannotBeReadOnStdout) {
    const Case cases[] = {
        {"missing file", {"-c", "@MISSING", "a:b"}, 1, "Cannot open config file (@MISSING)\n", "", kErrExact},
        {"directory", {"-c", "@DIR", "a:b"}, 1, "Cannot open config file (@DIR)\n", "", kErrExact},
        {"long form with =", {"--config=@MISSING", "a:b"}, 1, "Cannot open config file (@MISSING)\n", "", kErrExact},
        {"unique prefix", {"--conf", "@DIR", "a:b"}, 1, "Cannot open config file (@DIR)\n", "", kErrExact},
        // Options after the file are never looked at, and no usage follows.
        {"bad options after it", {"-c", "@MISSING", "-x", "a:1", "a:2", "a:3"}, 1,
         "Cannot open config file (@MISSING)\n", "", kErrExact},
        {"no port arguments at all", {"-c", "@DIR"}, 1, "Cannot open config file (@DIR)\n", "", kErrExact},
        // Neither waits for a writer nor reads for ever.
        {"FIFO nobody writes to", {"-c", "@FIFO", "a:b"}, 1, "Cannot open config file (@FIFO)\n", "", kErrExact},
        {"endless device", {"-c", "/dev/zero", "a:b"}, 1, "Cannot open config file (/dev/zero)\n", "", kErrExact},
    };
    for (const Case &c : cases) check(c);
}

// A FIFO whose writer never stops would be read for ever.
TEST_F(CommandLine, RefusesAFifoWithAnEndlessWriter) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        signal(SIGPIPE, SIG_IGN);
        int fd = -1;
        while (!done && fd < 0) {
            fd = open(fifo().c_str(), O_WRONLY | O_NONBLOCK);  // fails until a reader opened it
            if (fd < 0) rtest::sleepSeconds(0.005);
        }
        const char line[] = "a=b\n";
        while (!done && fd >= 0) {
            ssize_t n = write(fd, line, sizeof line - 1);
            if (n < 0 && errno != EAGAIN) break;
            if (n < 0) rtest::sleepSeconds(0.001);  // full: the reader is slower
        }
        if (fd >= 0) close(fd);
    });
    Result r = runRavlyn({"-c", fifo(), "a:b"});
    done = true;
    writer.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot open config file (" + fifo() + ")\n");
    EXPECT_EQ(r.err, "");
}

// The record keeps at most 254 characters of the path; a longer one would be
// read cut short, that is from another file or none, and start with empty settings.
TEST_F(CommandLine, RefusesAConfigPathTooLongToKeep) {
    std::string deep = dir.path + "/" + std::string(120, 'd');
    std::string deeper = deep + "/" + std::string(120, 'e');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(deeper.c_str(), 0700), 0);
    std::string path = deeper + "/ravlyn.cfg";
    ASSERT_GE(path.size(), 255u);
    rtest::writeFile(path, "Port=8000\n");
    Result r = runRavlyn({"-c", path, "a:b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot open config file (" + path + ")\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, UnreadableConfigFileIsRefused) {
    // Root reads every file, so the program then runs as an unprivileged user.
    std::string path = dir.file("locked.cfg");
    rtest::writeFile(path, "Port=8000\n");
    ASSERT_TRUE(rtest::chownToUnprivileged(dir.path));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    Result r = runRavlyn({"-c", path, "a:b"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot open config file (" + path + ")\n");
    EXPECT_EQ(r.err, "");
}

// Accepted command lines get as far as JACK, which is not there. Every one
// names a configuration file, which a command line needs (see above).
TEST_F(CommandLine, AcceptedLinesReachJack) {
    std::string cfg = dir.file("a.cfg");
    rtest::writeFile(cfg, "Port=8000\n");
    const Case cases[] = {
        {"one port", {"-c", cfg, "a:b"}, 1, "", kNoJack, kErrEndsWith},
        {"two ports", {"-c", cfg, "a:b", "a:c"}, 1, "", kNoJack, kErrEndsWith},
        {"config file read", {"-c", cfg, "a:b"}, 1, "", kNoJack, kErrEndsWith},
        {"two config files", {"-c", cfg, "--config", cfg, "a:b"}, 1, "", kNoJack, kErrEndsWith},
        {"-p alone", {"-c", cfg, "-p", "tone"}, 1, "", kNoJack, kErrEndsWith},
        {"-p of 254 characters", {"-c", cfg, "-p", longText(254)}, 1, "", kNoJack, kErrEndsWith},
        // With -p the port arguments are ignored, however many.
        {"-p with three ports", {"-c", cfg, "-p", "tone", "a:1", "a:2", "a:3"}, 1, "", kNoJack, kErrEndsWith},
        {"ignored options", {"-c", cfg, "-d", "10", "-f", "out.wav", "-b", "16", "a:b"}, 1, "", kNoJack,
         kErrEndsWith},
        {"bufsize prefix, joined value", {"-c", cfg, "--bufs=65536", "-B65536", "a:b"}, 1, "", kNoJack,
         kErrEndsWith},
        {"options after the ports", {"a:b", "-n", "other", "-c", cfg}, 1, "", kNoJack, kErrEndsWith},
        {"-n of 1023 characters", {"-c", cfg, "-n", longText(1023), "a:b"}, 1, "", kNoJack, kErrEndsWith},
    };
    for (const Case &c : cases) check(c);
}

TEST_F(CommandLine, VersionIsPrintedAndEndsTheProgram) {
    const std::string version = std::string("ravlyn ") + RAVLYN_VERSION + "\n";
    const Case cases[] = {
        {"--version", {"--version"}, 0, version, "", kErrExact},
        {"unique prefix", {"--vers"}, 0, version, "", kErrExact},
        {"with ports, no -c", {"--version", "a:b"}, 0, version, "", kErrExact},
        // Options are taken in order: what comes before it still counts.
        {"after a missing file", {"-c", "@MISSING", "--version"}, 1, "Cannot open config file (@MISSING)\n", "",
         kErrExact},
    };
    for (const Case &c : cases) check(c);
}

}  // namespace
