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

// Each test starts the ravlyn binary through runRavlyn, which hands back the exit status and both
// streams, and compares them with literal texts. CommandLine gives every test a new directory with
// a FIFO and fills the @ tokens of a Case with real paths. ConfigMistakes builds on it: it writes
// a configuration file for each ConfigCase and also holds the log against stderr. Accepted and
// refused runs both end with status 1, so the closing kNoJack line tells them apart. The cases of
// one table share a directory, so the log is removed before each run.
const char kUsage[] =
    "usage: ravlyn -c configfile [ -n jack_client_name ] [ -p portmatch ] [ jackport1 [ jackport2 ... ]]\n"
    "Where:\n"
    "-c : config file that specified encoding settings\n"
    "-n : name used to register with jackd\n"
    "-p : if specified, ravlyn will connect to the first two output ports matching this name.\n"
    "jackportX : explicitly specify a jack port name\n";

// Last line on stderr once all checks have passed. The exit status is 1 for a refusal as well, so
// this text, not the status, shows that a command line was accepted.
const char kNoJack[] = "jack server not running?\n";

// kErrExact holds both streams byte for byte. kErrEndsWith drops the status lines from stdout and
// looks only at the tail of stderr, for runs that get past the option checks.
enum ErrMatch { kErrExact, kErrEndsWith };

// Rows of the tables fill this by position, so a field added anywhere but at the end shifts every
// row. Tokens may stand in args and out; in err they are replaced only with kErrExact.
struct Case {
    const char *what;
    // "@DIR" stands for a directory, "@MISSING" for a path that does not
    // exist, "@FIFO" for a FIFO nobody writes to.
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    // A row that left this out would get kErrExact, the enumerator with value zero, which is the
    // stricter comparison.
    ErrMatch errMatch;
};

// Gives an option value of an exact length, so a row can sit right at a limit: -p is tried with
// 254 and 255 characters, -n with 1023 and 1024.
std::string longText(size_t n) { return std::string(n, 'x'); }

// A status of -1 stays in place when the program could not be started or did not end in time. No
// case expects -1, so either shows up as a failed comparison.
struct Result {
    int status = -1;
    std::string out, err;
};

// Runs one child to its end and collects what it left behind. With unprivileged set, the child
// changes user only if the test itself is root; otherwise it already runs as an ordinary user and
// needs no wrapper.
Result runRavlyn(const std::vector<std::string> &args, bool unprivileged = false,
                 const std::vector<std::string> &extraEnv = {}) {
    std::vector<std::string> argv;
    // setpriv comes first in argv and takes the binary as its argument. It replaces itself with
    // that program, so the status and the streams are still those of ravlyn. Clearing the
    // supplementary groups matters because root's groups could otherwise still grant access to a
    // file.
    if (unprivileged && geteuid() == 0) argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.push_back(RAVLYN_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    // A server name of its own: libjack finds nothing and must not start one.
    std::string server = "ravlyn_cli_none_" + std::to_string(getpid());
    rtest::Process p;
    Result r;
    // The process id within the server name keeps test programs that run at the same time apart.
    // Variables from the caller come after the two for JACK.
    std::vector<std::string> env = {"JACK_DEFAULT_SERVER=" + server, "JACK_NO_START_SERVER=1"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The early return leaves status -1 and both texts empty, so the caller's comparison of the
    // status reports the failed start.
    if (!p.start(argv, env)) return r;
    r.status = p.wait(20);
    // -1 is taken to mean that the wait gave up, so the child is stopped here rather than left
    // running. The streams are read afterwards, so whatever it printed up to then still reaches
    // the failure message.
    if (r.status == -1) p.stop();
    r.out = p.out();
    r.err = p.err();
    return r;
}

// The size test has to come first: for a text shorter than the tail the unsigned subtraction would
// wrap, and compare would throw std::out_of_range. An empty tail matches any text.
bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// GoogleTest builds a new fixture object for each TEST_F, so no file passes from one test to the
// next. Within a test, all rows of its table work in the same directory.
class CommandLine : public ::testing::Test {
protected:
    // dir is a member and therefore exists before SetUp runs. If the FIFO cannot be made, the
    // fatal assertion keeps the test body from running, so no row is judged without it.
    void SetUp() override { ASSERT_EQ(mkfifo(fifo().c_str(), 0600), 0); }
    rtest::TempDir dir;
    // No test creates a file of this name, which is what the @MISSING rows rely on.
    std::string missing() const { return dir.file("missing.cfg"); }
    std::string fifo() const { return dir.file("fifo.cfg"); }
    // Handles each argument separately and keeps their number and order. A token may be only part
    // of an argument: --config=@MISSING becomes --config= followed by the path.
    std::vector<std::string> expand(const std::vector<std::string> &args) const {
        std::vector<std::string> out;
        for (const std::string &a : args) out.push_back(expandText(a));
        return out;
    }
    // Works on its own copy of the text, so the tables stay unchanged. The same replacement runs
    // over arguments and expected output, which is how a row can name a path that is known only at
    // run time.
    std::string expandText(std::string text) const {
        // The first entry spells out the pair type because the element type of the list is deduced
        // from it; the other two are bare braces and are converted to that type.
        for (const auto &[token, value] :
             {std::pair<std::string, std::string>{"@DIR", dir.path}, {"@MISSING", missing()}, {"@FIFO", fifo()}}) {
            // The search starts from the front again after each replacement. The loop therefore
            // ends only as long as no value contains its own token.
            size_t at;
            while ((at = text.find(token)) != std::string::npos) text.replace(at, token.size(), value);
        }
        return text;
    }
    // Uses EXPECT throughout, so one failing row does not keep the rest of the table from running,
    // and the trace adds the row's name to each failure.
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
            // The expected text is used as it stands here, without token replacement; the rows
            // that take this branch pass kNoJack, which holds no token.
            EXPECT_TRUE(endsWith(r.err, c.err)) << "stderr was:\n" << r.err;
        }
    }
};

// Nothing may appear on stdout in these rows. Asking for help is treated like a mistake: same
// text, same stream, status 1. A prefix is accepted only if it fits one long option, so --b is
// refused here while --bufs passes in AcceptedLinesReachJack.
TEST_F(CommandLine, RefusesWhatCannotStartWithUsageOnStderr) {
    const std::string usage = kUsage;
    // Printed once for each option that cannot be parsed, ahead of a single usage text: -x and -y
    // together give two of these lines, then the usage once.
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

// The file is tried at the moment -c is parsed, and a failure ends the run there. That is why
// three port arguments, or none, which would otherwise bring up the usage text, change nothing,
// and why stderr must stay empty.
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
    // Shared by the two threads. Both loops of the writer look at it, so the thread ends even if
    // the program never opens the FIFO.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // When the program closes its end, the next write would raise SIGPIPE and kill the whole
        // test program. Ignored, the write returns -1 with EPIPE instead and the loop below ends.
        // The setting applies to the process, not just to this thread.
        signal(SIGPIPE, SIG_IGN);
        int fd = -1;
        while (!done && fd < 0) {
            // O_NONBLOCK is what makes the attempt return at once. A blocking open would wait for
            // a reader, and if none came, done would never be looked at and join would hang.
            fd = open(fifo().c_str(), O_WRONLY | O_NONBLOCK);  // fails until a reader opened it
            if (fd < 0) rtest::sleepSeconds(0.005);
        }
        const char line[] = "a=b\n";
        while (!done && fd >= 0) {
            // One less than sizeof leaves out the terminating zero: the array has 5 bytes, the
            // line a=b with its newline has 4.
            ssize_t n = write(fd, line, sizeof line - 1);
            // EAGAIN only means that the pipe is full, so the writer tries again after a short
            // sleep. Any other error, such as EPIPE after the reader has gone, ends the loop.
            if (n < 0 && errno != EAGAIN) break;
            if (n < 0) rtest::sleepSeconds(0.001);  // full: the reader is slower
        }
        // fd is still -1 when the program ended without ever opening the FIFO for reading.
        if (fd >= 0) close(fd);
    });
    Result r = runRavlyn({"-c", fifo(), "a:b"});
    // Set only after the program has ended, so data keeps coming for as long as it reads, and
    // before join, which could otherwise wait for ever on a writer still looking for a reader.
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
    // The two directories add 121 characters each and the file name with its slash 11, together
    // 253, so any test directory whose path has at least 2 characters reaches 255. The assertion
    // guards against a run that would no longer touch the limit.
    ASSERT_GE(path.size(), 255u);
    // The file exists and holds a valid setting, which leaves the length of its path as the reason
    // for the refusal.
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
    // The program's user has to be able to walk through the directory; otherwise the refusal would
    // come from the directory and say nothing about the mode of the file.
    ASSERT_TRUE(rtest::chownToUnprivileged(dir.path));
    // Mode 0 takes read permission even from the owner, so it does not matter who owns the file
    // once the program runs without root's rights. It is set last because the file has to be
    // written first.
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
    // A single valid setting is enough to pass the configuration checks, so the first thing that
    // can fail afterwards is the connection to JACK.
    rtest::writeFile(cfg, "Port=8000\n");
    // These rows are the counterparts of the refusals above: 254 characters for -p, 1023 for -n,
    // and port arguments beyond two once -p is there. Options are also found behind the port
    // arguments, so -c may come last.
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

// --version is acted on while the options are being read, ahead of the check that demands -c. The
// same a:b that brings up the usage text on its own therefore ends with status 0 here. The text
// goes to stdout and stderr stays empty.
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

// ---------------------------------------------------------------------------
// Configuration mistakes, found at start-up before anything connects

// Every case ends with status 1: refused, or past the checks and then
// without a JACK server.
struct ConfigCase {
    const char *what;
    std::string file;  // the configuration file; a LogFile line into the test directory follows it
    std::string err;   // the exact start of stderr: every line the checks print
    bool reachesJack;  // the program goes on, and stderr ends with kNoJack
};

// Inherits the directory, the FIFO and the token helpers. Its own check hides the one of
// CommandLine, so inside these tests check takes a ConfigCase and nothing else.
class ConfigMistakes : public CommandLine {
protected:
    // Returns the message part of each log line, without what the program puts in front of it, so
    // the log can be compared directly with stderr. Lines without the "): " separator are left
    // out.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::string text = rtest::readFile(dir.file("ravlyn.log"));
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // Covers a last line without a newline. Left as npos, end + 1 would wrap to 0 and the
            // loop would start again from the top of the file.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            size_t message = line.find("): ");
            if (message != std::string::npos) lines.push_back(line.substr(message + 3));
            at = end + 1;
        }
        return lines;
    }
    // Runs one configuration and checks it in two places: on stderr, and in the log the program
    // writes under the LogFile given here.
    void check(const ConfigCase &c) {
        SCOPED_TRACE(c.what);
        // Removes the log of the previous row, whose lines could otherwise be counted for this
        // one. The result is ignored because there is no log yet before the first row.
        unlink(dir.file("ravlyn.log").c_str());
        std::string cfg = dir.file("mistake.cfg");
        // LogFile goes last so that the line numbers in the expected messages stay those of the
        // row's own text. That text has to end with a newline, or LogFile would become part of its
        // last value.
        rtest::writeFile(cfg, c.file + "LogFile=" + dir.file("ravlyn") + "\n");
        Result r = runRavlyn({"-c", cfg, "a:b"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(rtest::withoutStatusLines(r.out), "");
        if (c.reachesJack) {
            // Only the start is compared because libjack may print its own lines between the
            // checks and kNoJack. For an empty err this comparison holds trivially; the log
            // comparison below is then what shows that the checks printed nothing.
            EXPECT_EQ(r.err.compare(0, c.err.size(), c.err), 0) << "stderr was:\n" << r.err;
            EXPECT_TRUE(endsWith(r.err, kNoJack)) << "stderr was:\n" << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        // Each text once in the log as well, in the same order.
        std::vector<std::string> expected;
        // Cuts the expected text into lines without their newline, the form logLines returns. Each
        // err has to end with a newline: a last line without one would give npos, and at would
        // wrap back to 0.
        for (size_t at = 0; at < c.err.size();) {
            size_t end = c.err.find('\n', at);
            expected.push_back(c.err.substr(at, end - at));
            at = end + 1;
        }
        // Compares the whole list, so an additional, missing, repeated or reordered message fails.
        // An empty err demands a log without any message.
        EXPECT_EQ(logLines(), expected);
    }
};

// Used by two rows that set no Samplerate and are still answered for 44100 Hz, the default. The
// refused 130 lies between the neighbours 128 and 160.
const char kMp3Bitrates44100[] = "32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320";

// Shows how names are matched: letter case counts, but text after a known name is accepted, as in
// "MP3 (LAME)". When both keys are wrong, both lines appear in one run. The escape byte must come
// out as a question mark, so a value from the file cannot control the terminal.
TEST_F(ConfigMistakes, ValuesThatSelectNothingOrCannotStreamStopTheProgram) {
    // Common tail of the codec refusals in this test. The last row of
    // UnknownAndRepeatedKeysAreReportedOnce spells out the same list, so a new codec has to be
    // added there too.
    const std::string codecs = "write one of MP3, OggVorbis, Ogg FLAC, AAC, Opus, Ogg Opus";
    const ConfigCase cases[] = {
        {"codec in other letters", "Encode=mp3\n",
         "Encode=mp3 selects no codec: " + codecs + " (letter case counts)\n", false},
        {"codec spelt together", "Encode=OggFLAC\n",
         "Encode=OggFLAC selects no codec: " + codecs + " (letter case counts)\n", false},
        {"empty codec", "Encode=\n", "Encode= selects no codec: " + codecs + " (letter case counts)\n", false},
        {"server type in other letters", "ServerType=icecast2\n",
         "ServerType=icecast2 selects no server type: write one of Icecast2, Icecast, Shoutcast, KasterBlaster "
         "(letter case counts)\n",
         false},
        {"both, and a control byte shown as ?", "ServerType=Ice\x1b[2Jcast\nEncode=Vorbis\n",
         "ServerType=Ice?[2Jcast selects no server type: write one of Icecast2, Icecast, Shoutcast, KasterBlaster "
         "(letter case counts)\n"
         "Encode=Vorbis selects no codec: " + codecs + " (letter case counts)\n",
         false},
        // No HE-AAC encoder: refused before any connection, not at the first one.
        {"AAC Plus", "Encode=AAC Plus\n",
         "Encode=AAC Plus needs an HE-AAC encoder this build does not have; use AAC, Opus or MP3\n", false},
        // The accepted spellings stay as they were.
        {"MP3 is a prefix", "Encode=MP3 (LAME)\n", "", true},
        {"Ogg FLAC streams", "Encode=Ogg FLAC\n", "", true},
        {"AAC streams", "Encode=AAC\n", "", true},
        {"Opus by either name", "Encode=Ogg Opus\n", "", true},
        {"old server type name", "ServerType=KasterBlaster\n", "", true},
    };
    for (const ConfigCase &c : cases) check(c);
}

TEST_F(ConfigMistakes, NumbersOutOfRangeStopTheProgram) {
    // Rows that begin with this are checked against the MP3 encoder. Rows without any Encode are
    // checked as Vorbis, which is why their messages speak of Vorbis.
    const std::string mp3 = "Encode=MP3\n";
    // The limits depend on other settings of the same file: BitrateMax=320 is refused at 22050 Hz,
    // where 160 is the most, and Shoutcast loses port 65535 because its source port is the next
    // one up, 65536. With several faults the order is the program's own: the file has
    // NumberChannels, Samplerate, Port, but Port is reported first. Blanks do not spoil a number,
    // not even between its digits, as in 80 00.
    const ConfigCase cases[] = {
        {"Opus bitrate", "Encode=Opus\nBitrateNominal=600\n",
         "BitrateNominal=600 is out of range for Opus: write a whole number from 6 to 510\n", false},
        {"Opus complexity", "Encode=Opus\nOpusComplexity=11\n",
         "OpusComplexity=11 is out of range for Opus: write a whole number from 0 to 10\n", false},
        {"FLAC sample size", "Encode=Ogg FLAC\nFLACBitsPerSample=20\n",
         "FLACBitsPerSample=20 is not a sample size Ogg FLAC streams: write 16 or 24\n", false},
        {"FLAC level", "Encode=Ogg FLAC\nFLACCompression=9\n",
         "FLACCompression=9 is out of range for Ogg FLAC: write a whole number from 0 to 8\n", false},
        {"AAC rate", "Encode=AAC\nSamplerate=44000\n",
         "Samplerate=44000 is not a rate the AAC encoder takes: write one of 96000, 88200, 64000, 48000, 44100, "
         "32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350\n",
         false},
        {"bitrate not a number", mp3 + "BitrateNominal=abc\n",
         std::string("BitrateNominal=abc is not a bitrate the MP3 encoder takes at 44100 Hz: write one of ") +
             kMp3Bitrates44100 + "\n",
         false},
        {"bitrate between two of the table", mp3 + "BitrateNominal=130\n",
         std::string("BitrateNominal=130 is not a bitrate the MP3 encoder takes at 44100 Hz: write one of ") +
             kMp3Bitrates44100 + "\n",
         false},
        {"variable bitrate beyond MPEG-2's", mp3 + "LameCBRFlag=0\nSamplerate=22050\nBitrateMax=320\n",
         "BitrateMax=320 is out of range for MP3 at 22050 Hz: write a whole number from 8 to 160\n", false},
        {"sample rate far too high", "Samplerate=4000037\n",
         "Samplerate=4000037 is out of range: write a whole number from 8000 to 192000\n", false},
        {"sample rate too low", "Samplerate=4000\n",
         "Samplerate=4000 is out of range: write a whole number from 8000 to 192000\n", false},
        {"sample rate MP3 has not", mp3 + "Samplerate=96000\n",
         "Samplerate=96000 is not a rate the MP3 encoder takes: write one of 8000, 11025, 12000, 16000, 22050, "
         "24000, 32000, 44100, 48000\n",
         false},
        {"three channels", "NumberChannels=3\n",
         "NumberChannels=3 is out of range: write a whole number from 1 to 2\n", false},
        {"channels with a unit", "NumberChannels=2ch\n",
         "NumberChannels=2ch is not a number: write a whole number from 1 to 2\n", false},
        {"Vorbis quality too high", "OggQuality=15\n",
         "OggQuality=15 is out of range: write a number from -1 to 10\n", false},
        {"Vorbis quality a word", "OggQuality=high\n",
         "OggQuality=high is not a number: write a number from -1 to 10\n", false},
        {"Vorbis bitrate beyond 8000 Hz mono",
         "OggBitrateQualityFlag=Bitrate Management\nSamplerate=8000\nNumberChannels=1\nBitrateNominal=128\n",
         "BitrateNominal=128 is out of range for Vorbis at 8000 Hz with 1 channel(s): write a whole number from 8 to "
         "42\n",
         false},
        {"Vorbis bitrate management at 96000 Hz", "OggBitrateQualityFlag=Bitrate Management\nSamplerate=96000\n",
         "Samplerate=96000 has no Vorbis bitrate management: write OggBitrateQualityFlag=Quality or a Samplerate "
         "from 8000 to 48000\n",
         false},
        {"Vorbis quality bitrate not a number", "BitrateNominal=fast\n",
         "BitrateNominal=fast is not a number: write a whole number from 8 to 500 for Vorbis\n", false},
        {"LAME quality", mp3 + "LameQuality=12\n",
         "LameQuality=12 is out of range: write a whole number from 0 to 9\n", false},
        {"port not a number", "Port=http\n", "Port=http is not a number: write a whole number from 1 to 65535\n",
         false},
        {"Shoutcast port without a source port", "ServerType=Shoutcast\nPort=65535\n",
         "Port=65535 is out of range: write a whole number from 1 to 65534\n", false},
        {"every fault at once", "NumberChannels=0\nSamplerate=abc\nPort=0\n",
         "Port=0 is out of range: write a whole number from 1 to 65535\n"
         "NumberChannels=0 is out of range: write a whole number from 1 to 2\n"
         "Samplerate=abc is not a number: write a whole number from 8000 to 192000\n",
         false},
        // Values within range go on, blanks around them as before.
        {"edges of the ranges", mp3 + "Samplerate=8000\nBitrateNominal=64\nLameQuality=9\nNumberChannels=1\n",
         "", true},
        {"Vorbis at 192000 Hz", "Samplerate=192000\nOggQuality=-1\n", "", true},
        {"blanks around numbers", "Samplerate= 48000 \nOggQuality=2.5\nPort= 80 00\n", "", true},
    };
    for (const ConfigCase &c : cases) check(c);
}

// Each key's own range or list, from its row of the key table: refused with
// the key, the value and what is accepted; a key of another codec is left
// alone, as it does nothing.
TEST_F(ConfigMistakes, EveryKeyOutsideItsRangeOrListStopsTheProgram) {
    // The values are the 36 divisors of 1440, the minutes in a day. 7 is missing because 205
    // splits of 7 minutes make 1435 and leave 5 over. The rows supply the front, which says
    // whether the number is out of range or does not divide a day.
    const std::string days =
        "write 0 or a number of minutes that divides a day: 1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 15, 16, 18, 20, 24, 30, "
        "32, 36, 40, 45, 48, 60, 72, 80, 90, 96, 120, 144, 160, 180, 240, 288, 360, 480, 720, 1440\n";
    // Starts at the colon because the words before it differ: the value 2 is "out of range", while
    // "yes" is "not a number".
    const std::string onOff = ": write 0 (off) or 1 (on)\n";
    // The row with three faults lists SaveAsWAV before LockMetadataFlag in the file, but expects
    // them the other way round, in the order of the key table. The row of MP3 keys with Vorbis
    // holds values that would be refused under Encode=MP3.
    const ConfigCase cases[] = {
        {"dead air above full scale", "SilenceThreshold=10\n",
         "SilenceThreshold=10 is out of range: write a whole number from -100 to -1\n", false},
        {"dead air seconds below 0", "SilenceSeconds=-5\n",
         "SilenceSeconds=-5 is out of range: write a whole number from 0 to 86400\n", false},
        {"level seconds a word", "LevelReportSeconds=abc\n",
         "LevelReportSeconds=abc is not a number: write a whole number from 0 to 86400\n", false},
        {"output seconds below 0", "OutputReportSeconds=-1\n",
         "OutputReportSeconds=-1 is out of range: write a whole number from 0 to 86400\n", false},
        {"reconnect seconds below 0", "AutomaticReconnectSecs=-5\n",
         "AutomaticReconnectSecs=-5 is out of range: write a whole number from 0 to 86400\n", false},
        {"Vorbis mode in other letters", "OggBitrateQualityFlag=bitrate\n",
         "OggBitrateQualityFlag=bitrate is not one of its values: write one of Quality, Bitrate Management, Bitrate "
         "(letter case counts)\n",
         false},
        {"split below 0", "ArchiveSplitMinutes=-1\n", "ArchiveSplitMinutes=-1 is out of range: " + days, false},
        {"split that does not divide a day", "ArchiveSplitMinutes=7\n",
         "ArchiveSplitMinutes=7 does not divide a day: " + days, false},
        {"split beyond a day", "ArchiveSplitMinutes=100000\n",
         "ArchiveSplitMinutes=100000 is out of range: " + days, false},
        {"TLS switch", "ServerTLS=2\n", "ServerTLS=2 is out of range" + onOff, false},
        {"TLS check switch", "ServerTLSVerify=2\n", "ServerTLSVerify=2 is out of range" + onOff, false},
        {"public a word", "ServerPublic=yes\n", "ServerPublic=yes is not a number" + onOff, false},
        {"strict switch", "StrictSettings=2\n", "StrictSettings=2 is out of range" + onOff, false},
        {"log level", "LogLevel=99\n", "LogLevel=99 is out of range: write a whole number from 1 to 3\n", false},
        {"MP3 mode", "Encode=MP3\nLameVBRMode=vbr_new\n",
         "LameVBRMode=vbr_new is not one of its values: write one of vbr_abr, vbr_rh, vbr_mtrh (letter case "
         "counts)\n",
         false},
        {"MP3 lowpass", "Encode=MP3\nLameLowpassfreq=-2\n",
         "LameLowpassfreq=-2 is out of range: write a whole number from -1 to 24000\n", false},
        {"Opus switch", "Encode=Opus\nOpusCBR=2\n", "OpusCBR=2 is out of range" + onOff, false},
        {"AAC cut-off a word", "Encode=AAC\nAACCutoff=high\n",
         "AACCutoff=high is not a number: write a whole number from 0 to 96000 (or leave it empty)\n", false},
        {"every fault in table order", "SaveAsWAV=2\nLockMetadataFlag=-1\nOggTitleUpdates=on\n",
         "LockMetadataFlag=-1 is out of range" + onOff + "SaveAsWAV=2 is out of range" + onOff +
             "OggTitleUpdates=on is not a number" + onOff,
         false},
        // Accepted: the edges, what the program itself writes, another codec's keys.
        {"edges", "SilenceThreshold=-1\nSilenceSeconds=86400\nArchiveSplitMinutes=1440\nLogLevel=3\nServerTLS=1\n",
         "", true},
        {"no split", "ArchiveSplitMinutes=0\nAutomaticReconnectSecs=0\n", "", true},
        {"bitrate management as written back", "OggBitrateQualityFlag=Bitrate\n", "", true},
        {"MP3 keys with Vorbis", "LameVBRMode=vbr_new\nLameCBRFlag=7\nAACCutoff=x\n", "", true},
        {"AAC cut-off empty", "Encode=AAC\nAACCutoff=\n", "", true},
    };
    for (const ConfigCase &c : cases) check(c);
}

// AAC: the span is what libavcodec's encoder delivers at the rate and
// channel count (measured at start-up, so these edges are this build's).
TEST_F(ConfigMistakes, AnAacBitrateTheEncoderCannotDeliverStopsTheProgram) {
    std::string cfg = dir.file("aac.cfg");
    // Written by hand instead of through check, because the upper and lower limits in the message
    // come from the encoder and cannot be spelled out in a table. 320 is far above anything 8000
    // Hz mono can carry.
    rtest::writeFile(cfg, "Encode=AAC\nSamplerate=8000\nNumberChannels=1\nBitrateNominal=320\nLogFile=" +
                              dir.file("ravlyn") + "\n");
    Result r = runRavlyn({"-c", cfg, "a:b"});
    EXPECT_EQ(r.status, 1);
    const std::string head = "BitrateNominal=320 is out of range for AAC at 8000 Hz with 1 channel(s): write a whole "
                             "number from ";
    // Fatal, because the two limits are read from right behind this text; with a different start
    // the offset would point into something else.
    ASSERT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
    int least = 0, most = 0;
    ASSERT_EQ(sscanf(r.err.c_str() + head.size(), "%d to %d\n", &least, &most), 2) << r.err;
    EXPECT_GE(least, 1);
    // An AAC frame covers 1024 samples, so 8000 Hz gives 7.8125 frames a second. At 6144 bits each
    // that makes 48000 bits a second, or 48 in the unit of BitrateNominal.
    EXPECT_LE(most, 48) << "6144 bits a frame at 8000 Hz";
    // The log has to hold this one message and nothing more; the newline at the end of stderr is
    // taken off, as log messages come back without it.
    EXPECT_EQ(logLines(), std::vector<std::string>{r.err.substr(0, r.err.size() - 1)});

    // Feeds the upper limit just read from the message back in, so the number the program advises
    // has to be one it accepts.
    const ConfigCase accepted[] = {
        {"AAC within its span", "Encode=AAC\nSamplerate=8000\nNumberChannels=1\nBitrateNominal=" +
                                    std::to_string(most) + "\n",
         "", true},
        {"AAC at 44100 Hz stereo", "Encode=AAC\nBitrateNominal=256\n", "", true},
    };
    for (const ConfigCase &c : accepted) check(c);
}

// libavcodec is loaded only for AAC, so a system without it still starts the
// program: AAC is then refused at start-up, with the library and the reason,
// not at the first connection.
TEST_F(ConfigMistakes, AacWithoutItsLibraryStopsTheProgramAtStartUp) {
    std::string cfg = dir.file("aac.cfg");
    rtest::writeFile(cfg, "Encode=AAC\nLogFile=" + dir.file("ravlyn") + "\n");
    // The variable puts another library name in place of the usual one. Since that library is not
    // there, the load fails even on a system where libavcodec is installed.
    Result r = runRavlyn({"-c", cfg, "a:b"}, false, {"RAVLYN_TEST_AAC_LIBRARY=libavcodec.so.0"});
    EXPECT_EQ(r.status, 1);
    // The part in brackets is the dynamic loader's own wording, so this text also depends on the C
    // library and its language.
    const std::string line = "Encode=AAC needs libavcodec.so.0, which cannot be loaded (libavcodec.so.0: cannot open "
                             "shared object file: No such file or directory): install it, or choose another Encode\n";
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(logLines(), std::vector<std::string>{line.substr(0, line.size() - 1)});
}

// The store holds a bounded number of entries: keys that find it full read
// their defaults, and the checks take those defaults too, not an empty text.
TEST_F(ConfigMistakes, KeysBeyondAFullStoreAreCheckedWithTheirDefaults) {
    std::string text;
    // The unknown keys come first and take up the room in the store, so the keys the program asks
    // for later find it full.
    for (int i = 0; i < 150; i++) text += "Unknown" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    std::string cfg = dir.file("full.cfg");
    rtest::writeFile(cfg, text);
    Result r = runRavlyn({"-c", cfg, "a:b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.err, kNoJack)) << "stderr was:\n" << r.err;
    // These two phrases are what an empty text would cause, the first for a number, the second for
    // a key with a fixed list. Their absence shows that the checks were given the defaults.
    EXPECT_EQ(r.err.find(" is not a number"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" is not one of its values"), std::string::npos) << r.err;
}

// The archive directory, the archive names, the Icecast 1.x login and the
// title file, as the program will use them.
TEST_F(ConfigMistakes, PathsAndTextsThatCannotWorkAreNamedWithTheirReason) {
    std::string plainFile = dir.file("plain");
    rtest::writeFile(plainFile, "x\n");
    // Left open on purpose: each row adds its path and the newline. The flag is needed because the
    // directory is not checked while it is 0, as one of the rows shows.
    const std::string archive = "SaveDirectoryFlag=1\nSaveDirectory=";
    // Never created. It serves as the missing archive directory, which is a fault, and as the
    // missing title file, which is accepted without a word.
    const std::string missingDir = dir.file("none");
    // A path below a plain file is told apart from one that does not exist, with the system's
    // reason in brackets. Password messages show "..." in place of the value. The title file rows
    // expect a message and still reach JACK, since these are warnings and not faults.
    const ConfigCase cases[] = {
        {"archive directory missing", archive + missingDir + "\n",
         "SaveDirectory=" + missingDir + " does not exist: create it, or write an existing directory\n", false},
        {"archive directory a file", archive + plainFile + "\n",
         "SaveDirectory=" + plainFile + " is not a directory: write the directory for the archive files\n", false},
        {"archive directory empty", archive + "\n",
         "SaveDirectory is empty: write the directory for the archive files, or SaveDirectoryFlag=0\n", false},
        {"archive directory below a file", archive + plainFile + "/sub\n",
         "SaveDirectory=" + plainFile + "/sub cannot be reached (Not a directory): write a directory ravlyn can "
         "reach\n",
         false},
        {"no archive, no check", "SaveDirectoryFlag=0\nSaveDirectory=" + missingDir + "\n", "", true},
        {"archive directory there", archive + dir.path + "\n", "", true},
        {"Icecast 1.x password with a blank", "ServerType=Icecast\nServerPassword=two words\n",
         "ServerPassword=... holds a blank, which the SOURCE line of ServerType=Icecast cannot carry: write a "
         "password without blanks or control bytes\n",
         false},
        {"Icecast 1.x password with a tab", "ServerType=Icecast\nServerPassword=tab\there\n",
         "ServerPassword=... holds a control byte, which the SOURCE line of ServerType=Icecast cannot carry: write a "
         "password without blanks or control bytes\n",
         false},
        {"Icecast2 password with a blank", "ServerPassword=two words\n", "", true},
        // Titles stay off; the stream goes on.
        {"title file a directory", "ExternalFile=" + dir.path + "\n",
         "ExternalFile=" + dir.path + " is a directory, not a title file: titles stay off\n", true},
        {"title file a FIFO", "ExternalFile=" + fifo() + "\n",
         "ExternalFile=" + fifo() + " is a FIFO, not a title file: titles stay off\n", true},
        {"title file a device", "ExternalFile=/dev/null\n",
         "ExternalFile=/dev/null is a device, not a title file: titles stay off\n", true},
        {"title file missing: the poller waits for it", "ExternalFile=" + missingDir + "\n", "", true},
    };
    for (const ConfigCase &c : cases) check(c);

    std::string percentC;
    // In the C locale each %c expands to a date and time of 24 characters, so 45 of them make 1080
    // bytes from a template of only 90, far beyond the 255 a file name can hold.
    for (int i = 0; i < 45; i++) percentC += "%c";
    check({"archive names that cannot fit a file name", "ArchiveNameTemplate=" + percentC + "\n",
           "ArchiveNameTemplate=" + percentC +
               " makes no file name: it expands to nothing, or to far more than the 255 bytes a name holds; write a "
               "shorter template\n",
           false});
    // The date and time with their separators make 20 characters and the x another 200, so this
    // comes to 220 plus the name, nowhere near the 1080 above, and is accepted.
    check({"archive names that are cut to fit", "ArchiveNameTemplate=%Y-%m-%d_%H-%M-%S_{name}" + std::string(200, 'x') + "\n",
           "", true});
}

// Root may write anywhere, so the program runs as an unprivileged user here.
TEST_F(ConfigMistakes, AnArchiveDirectoryThatCannotBeWrittenIsRefused) {
    std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    std::string cfg = dir.file("locked.cfg");
    rtest::writeFile(cfg, "SaveDirectoryFlag=1\nSaveDirectory=" + locked + "\nLogFile=" + dir.file("ravlyn") + "\n");
    // The program writes its log into the test directory and so needs write access there, leaving
    // the locked directory as the one place that refuses it.
    ASSERT_TRUE(rtest::chownToUnprivileged(dir.path));
    // The directory has to be readable and enterable but not writable when the program starts.
    // Should it now belong to the program's user, the owner bits decide, and 0555 gives them no
    // write permission.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    Result r = runRavlyn({"-c", cfg, "a:b"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "SaveDirectory=" + locked +
                         " cannot be written (Permission denied): let ravlyn write there, or write another directory\n");
}

// StrictSettings=1: the same warnings, then a fault.
TEST_F(ConfigMistakes, StrictSettingsMakesUnknownAndRepeatedKeysAFault) {
    // The warnings come first and a single fault line follows, worded for one setting or for
    // several. The switch works wherever it stands: in the second row it comes after the first
    // Port and still covers it. A file without warnings passes.
    const ConfigCase cases[] = {
        {"unknown", "StrictSettings=1\nServerMountPoint=/a.ogg\n",
         "unknown setting 'ServerMountPoint' (line 2) \u2014 did you mean 'ServerMountpoint'?\n"
         "StrictSettings=1 makes this setting a fault: correct the file, or write StrictSettings=0\n",
         false},
        {"unknown and repeated", "Port=1\nStrictSettings=1\nVolume=3\nPort=2\n",
         "setting 'Port' given 2 times (lines 1, 4): line 1 is used ('1'), the others are ignored\n"
         "unknown setting 'Volume' (line 3) \u2014 ignored; check its spelling (keys are case-sensitive)\n"
         "StrictSettings=1 makes these settings a fault: correct the file, or write StrictSettings=0\n",
         false},
        {"a clean file", "StrictSettings=1\nPort=8000\n", "", true},
        {"not strict: warned only", "StrictSettings=0\nVolume=3\n",
         "unknown setting 'Volume' (line 2) \u2014 ignored; check its spelling (keys are case-sensitive)\n", true},
    };
    for (const ConfigCase &c : cases) check(c);
}

// The service's example configuration sets StrictSettings=1 and passes every
// check once its paths are the service's own (here the test directory).
TEST_F(ConfigMistakes, TheServiceExampleIsStrictAndPassesEveryCheck) {
    std::string text = rtest::readFile(std::string(RAVLYN_SOURCE_DIR) + "/packaging/systemd/studio.cfg");
    // The newlines on both sides make this match a whole line, so a commented-out switch does not
    // count. Without the switch, the run below would pass even with warnings and prove little.
    ASSERT_NE(text.find("\nStrictSettings=1\n"), std::string::npos);
    ASSERT_NE(text.find("\nArchiveContinuous=1\n"), std::string::npos);
    // The log path becomes the name that logLines reads, with .log added by the program. The other
    // two paths become the test directory, which exists and can be written.
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"/var/lib/ravlyn/studio", dir.path},
                                   {"/var/log/ravlyn/studio", dir.file("ravlyn")},
                                   {"/run/ravlyn/studio", dir.path}}) {
        // If the example moves to other paths, the test stops here instead of running the program
        // with the service's real directories.
        ASSERT_NE(text.find(from), std::string::npos) << from;
        for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    std::string cfg = dir.file("studio.cfg");
    rtest::writeFile(cfg, text);
    Result r = runRavlyn({"-c", cfg, "a:b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endsWith(r.err, kNoJack)) << "stderr was:\n" << r.err;
    // The word occurs in the warnings for unknown and repeated keys and in the StrictSettings
    // fault, so its absence rules out all three.
    EXPECT_EQ(r.err.find("setting"), std::string::npos) << r.err;
    EXPECT_EQ(logLines(), std::vector<std::string>{});
}

TEST_F(ConfigMistakes, UnknownAndRepeatedKeysAreReportedOnce) {
    const ConfigCase cases[] = {
        {"letter case", "Server=127.0.0.1\nServerMountPoint=/live.ogg\n",
         "unknown setting 'ServerMountPoint' (line 2) \u2014 did you mean 'ServerMountpoint'?\n", true},
        {"a letter missing, value never shown", "ServerPasword=hackme\n",
         "unknown setting 'ServerPasword' (line 1) \u2014 did you mean 'ServerPassword'?\n", true},
        {"blanks around =", "Port = 8000\n",
         "unknown setting 'Port ' (line 1) \u2014 blanks around \"=\" belong to the key and value: write "
         "'Port=8000'\n",
         true},
        {"blanks and a typing error, password hidden", "  ServerPasword\t=  hackme\n",
         "unknown setting '  ServerPasword?' (line 1) \u2014 blanks around \"=\" belong to the key and value: write "
         "'ServerPassword=...'\n",
         true},
        {"nothing like it", "# comment\n\nVolume=11\n",
         "unknown setting 'Volume' (line 3) \u2014 ignored; check its spelling (keys are case-sensitive)\n", true},
        {"unknown twice is told once", "Volume=11\nVolume=12\n",
         "unknown setting 'Volume' (line 1) \u2014 ignored; check its spelling (keys are case-sensitive)\n", true},
        {"given twice", "Port=8000\nServer=a\nPort=9000\n",
         "setting 'Port' given 2 times (lines 1, 3): line 1 is used ('8000'), the others are ignored\n", true},
        {"three times, the password never shown", "ServerPassword=a\nServerPassword=b\nServerPassword=c\n",
         "setting 'ServerPassword' given 3 times (lines 1, 2, 3): line 1 is used, the others are ignored\n", true},
        // A long line read in pieces keeps one line number.
        {"line numbers past a long line", "ServerName=" + std::string(3000, 'n') + "\nPort=1\nPort=2\n",
         "setting 'Port' given 2 times (lines 2, 3): line 2 is used ('1'), the others are ignored\n", true},
        {"unknown first, then repeats, in file order", "Port=1\nBogus=1\nPort=2\n",
         "setting 'Port' given 2 times (lines 1, 3): line 1 is used ('1'), the others are ignored\n"
         "unknown setting 'Bogus' (line 2) \u2014 ignored; check its spelling (keys are case-sensitive)\n",
         true},
        // Warnings come before the faults, which still stop the program.
        {"with a fault", "Encdoe=MP3\nEncode=MP 3\n",
         "unknown setting 'Encdoe' (line 1) \u2014 did you mean 'Encode'?\n"
         "Encode=MP 3 selects no codec: write one of MP3, OggVorbis, Ogg FLAC, AAC, Opus, Ogg Opus (letter case "
         "counts)\n",
         false},
    };
    for (const ConfigCase &c : cases) check(c);
}

}  // namespace
