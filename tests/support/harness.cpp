// Processes, temporary directories, files, ports and plain HTTP for the tests.
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

// Runs child programs for tests and talks to servers on the loopback address. Process::start forks
// and execs a program, and two threads copy its output pipes into strings guarded by lock_.
// Process::wait reaps the child and then joins those threads, so the collected output is complete
// once an exit status is known; running, stop and waitForOutput are built on it. The HTTP helpers
// stack up in the same way: connectLoopback opens a socket, sendAll and recvFor move bytes until a
// deadline, and httpGet and captureStream cut the header off the reply.
extern char **environ;

namespace rtest {

// Reads the steady clock, so a deadline made from it does not move when the system time is set.
// Only differences between two readings mean anything.
double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleepSeconds(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---------------------------------------------------------------- files

static int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    // The result of remove is ignored and 0 returned, because a nonzero value would end the nftw
    // walk and leave the remaining entries behind.
    remove(path);
    return 0;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array. If
    // it fails, path is not assigned.
    char tmpl[] = "/tmp/ravlyn-test-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
}

TempDir::~TempDir() {
    // Deletes recursively only below /tmp/, so an empty path from a failed mkdtemp, or the bare
    // "/tmp/" itself, is left alone. FTW_DEPTH visits a directory after its contents, which it
    // needs to be empty for removal; FTW_PHYS keeps the walk from following symbolic links out of
    // the tree.
    if (path.size() > 5 && path.compare(0, 5, "/tmp/") == 0)
        nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened gives the same empty string as an empty file; fileExists tells the
// two apart.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces earlier content. The stream is closed on return, so the file can be read right after
// the call.
void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as missing, while a
    // directory counts as existing.
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    // readdir gives no defined order; sorting lets a test compare the list directly. A directory
    // that cannot be opened yields an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

bool chownToUnprivileged(const std::string &path) {
    // Only root can give a file away, and without root the files already belong to an unprivileged
    // user, so there is nothing to do and that counts as success.
    if (geteuid() != 0) return true;
    struct passwd *pw = getpwnam("nobody");
    if (!pw) return false;
    return chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// ---------------------------------------------------------------- processes

long processRssKb(pid_t pid) {
    // Scans the status text for the resident size; strtol skips the blanks after the colon and
    // stops before the unit. A process that is gone, or has no such line, gives -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Counts the entries of the process's fd directory, or returns -1 if it cannot be opened. When a
// process counts itself, the descriptor opendir holds here is included, so compare two counts
// rather than rely on one.
int processFdCount(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int count = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
    return count;
}

// Changes this process's own environment, with the same entry format as mergedEnvironment: "A=b=c"
// sets A to "b=c", since only the first equals sign splits, and a bare "A" unsets it.
void setEnvironment(const std::vector<std::string> &env) {
    for (const std::string &entry : env) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos) unsetenv(entry.c_str());
        else setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
}

// Builds the child's environment before fork: the child may only make
// async-signal-safe calls until exec. "NAME=value" sets, a bare "NAME" unsets.
static std::vector<std::string> mergedEnvironment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) env.push_back(*e);
    for (const std::string &entry : extra) {
        size_t eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        // The old entry goes first, so the name appears once and the last of several entries for
        // it wins. Comparing with the "=" included keeps longer names: "PATH" removes "PATH=/bin"
        // but not "PATHX=1".
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &s) { return s.compare(0, name.size() + 1, name + "=") == 0; }),
                  env.end());
        if (eq != std::string::npos) env.push_back(entry);
    }
    return env;
}

// The pointers lead into the strings of items, so items must outlive the list and stay unchanged
// while it is used. exec requires the closing null pointer.
static std::vector<char *> pointerList(std::vector<std::string> &items) {
    std::vector<char *> list;
    for (std::string &s : items) list.push_back(&s[0]);
    list.push_back(nullptr);
    return list;
}

// On Linux the main thread's id equals the process id. Process::start asks because the
// parent-death signal follows the thread that forked: set from a worker thread, it would kill the
// child as soon as that worker ended.
static bool onMainThread() { return syscall(SYS_gettid) == getpid(); }

// Runs between fork and exec: async-signal-safe calls only.
[[noreturn]] static void execChild(char *const argv[], char *const envp[], const char *workDir, bool newGroup,
                                   bool dieWithParent, int outFd, int errFd, int reportFd) {
    if (dieWithParent) prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Done before exec, so the group exists by the time start has seen the exec succeed, and
    // signal can then address it by -pid.
    if (newGroup) setpgid(0, 0);
    int devNull = open("/dev/null", O_RDONLY);
    // Standard input reads as empty, so a program that reads it gets end of file instead of
    // waiting on the terminal.
    if (devNull >= 0) dup2(devNull, 0);
    // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive exec while the
    // original pipe ends close.
    dup2(outFd, 1);
    dup2(errFd, 2);
    // A test may ignore SIGPIPE or block signals; the child starts clean.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across exec, hence the reset of every number; the calls for
    // SIGKILL and SIGSTOP fail, which does no harm. The signal mask is inherited as well and is
    // emptied below.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (workDir[0] && chdir(workDir) != 0) {
        int e = errno;
        ssize_t ignored = write(reportFd, &e, sizeof e);
        (void)ignored;
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        _exit(127);
    }
    // Returns only on failure. The program is looked up in the PATH of the calling process, not in
    // the one envp carries.
    execvpe(argv[0], argv, envp);
    int e = errno;
    ssize_t ignored = write(reportFd, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

bool Process::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &workDir, bool newProcessGroup) {
    // Ends an earlier child first. That also joins its reader threads; assigning to a std::thread
    // that is still joinable would terminate the test program.
    if (pid > 0) stop();
    if (argv.empty()) return false;
    // These copies live until start returns, so the pointers made from them are valid in the
    // forked child up to its exec.
    std::vector<std::string> args = argv;
    std::vector<std::string> envItems = mergedEnvironment(env);
    std::vector<char *> argPtrs = pointerList(args);
    std::vector<char *> envPtrs = pointerList(envItems);
    std::string dir = workDir;

    int outPipe[2], errPipe[2], reportPipe[2];
    // Close-on-exec keeps these pipes out of other programs started at the same time, which would
    // otherwise hold a write end open and delay end of file.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    if (pipe2(reportPipe, O_CLOEXEC) != 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        return false;
    }
    // With outPipeBytes set, the kernel buffer for standard output is resized before the child can
    // write, which controls how much fits while the reader holds back. A refused size fails the
    // start.
    if (outPipeBytes > 0 && fcntl(outPipe[0], F_SETPIPE_SZ, outPipeBytes) < 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], reportPipe[0], reportPipe[1]}) close(fd);
        return false;
    }
    bool dieWithParent = onMainThread();
    pid_t child = fork();
    if (child == 0)
        execChild(argPtrs.data(), envPtrs.data(), dir.c_str(), newProcessGroup, dieWithParent, outPipe[1],
                  errPipe[1], reportPipe[1]);
    // The parent must drop its write ends, or the readers and the report read below would never
    // see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    close(reportPipe[1]);
    if (child < 0) {
        for (int fd : {outPipe[0], errPipe[0], reportPipe[0]}) close(fd);
        return false;
    }

    {
        // Output of an earlier run is dropped before the new readers start, so waitForOutput
        // cannot match old text.
        std::lock_guard<std::mutex> l(lock_);
        out_.clear();
        err_.clear();
    }
    pid = child;
    exitStatus = -1;
    reaped_ = false;
    ownGroup_ = newProcessGroup;
    // A time that is never reached: the readers run until end of file unless finishReaders sets a
    // real limit.
    readersStopAt_ = 1e300;
    outThread_ = std::thread(&Process::reader, this, outPipe[0], &out_);
    errThread_ = std::thread(&Process::reader, this, errPipe[0], &err_);

    // The report pipe closes on a successful exec and carries errno otherwise.
    int execErrno = 0;
    ssize_t n;
    do {
        // Blocks until the child has either replaced itself or failed, so a true result means the
        // program is really running. Zero bytes is the success case, an error number the failure.
        n = read(reportPipe[0], &execErrno, sizeof execErrno);
    } while (n < 0 && errno == EINTR);
    close(reportPipe[0]);
    if (n > 0) {
        // The child has already written its error and is exiting with 127; this reaps it and joins
        // the readers, so a failed start leaves no zombie.
        wait(5.0);
        fprintf(stderr, "harness: cannot run %s: %s\n", argv[0].c_str(), strerror(execErrno));
        return false;
    }
    return true;
}

// Background thread: drains one pipe of the child until EOF.
void Process::reader(int fd, std::string *sink) {
    char buf[16384];
    for (;;) {
        // While holdOut_ is set, standard output is left in the pipe, so a child that writes
        // enough blocks as it would behind a stalled consumer. Standard error is still drained.
        // The hold lapses at readersStopAt_, so a held reader can still be joined.
        if (sink == &out_ && holdOut_.load() && monotonicSeconds() < readersStopAt_) {
            sleepSeconds(0.02);
            continue;
        }
        struct pollfd p = {fd, POLLIN, 0};
        // The 100 ms limit lets an idle reader notice that readersStopAt_ has been set; without
        // it, a pipe kept open by a grandchild would block the join.
        int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) {
            if (monotonicSeconds() >= readersStopAt_) break;
            continue;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A closed pipe also makes poll report readiness, and read then returns 0: this is the
        // normal way out.
        if (n <= 0) break;
        // The lock is taken only for the append, not for the waiting, so out() and err() stay
        // responsive.
        std::lock_guard<std::mutex> l(lock_);
        sink->append(buf, static_cast<size_t>(n));
    }
    close(fd);
}

// The pipes reach EOF when the child exits unless a grandchild still holds
// them; the readers then drain for a moment more and stop.
void Process::finishReaders() {
    readersStopAt_ = monotonicSeconds() + 2.0;
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
}

static int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child killed by SIGKILL, number 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int Process::wait(double timeoutSeconds) {
    // Later calls return the stored status. waitpid must not be repeated after a reap, because the
    // number may by then belong to another process.
    if (pid <= 0) return exitStatus;
    if (reaped_) return exitStatus;
    double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            exitStatus = decodeStatus(status);
            reaped_ = true;
            // Joined before returning, so a caller that gets a status can read the final output at
            // once. This can take about two seconds beyond the timeout when a grandchild holds the
            // pipes.
            finishReaders();
            return exitStatus;
        }
        if (r < 0 && errno != EINTR) {  // not our child any more: nothing to wait for
            reaped_ = true;
            finishReaders();
            return exitStatus;
        }
        // Checked after waitpid, so a timeout of 0 still polls once. Here -1 means still running
        // and reaped_ stays false.
        if (monotonicSeconds() >= deadline) return -1;
        sleepSeconds(0.005);
    }
}

bool Process::running() {
    if (pid <= 0 || reaped_) return false;
    // Not a pure query: it reaps a child that has ended and joins its readers. Since -1 can also
    // be the stored status of a child that could not be waited for, reaped_ is needed to tell that
    // from still running.
    return wait(0) == -1 && !reaped_;
}

void Process::signal(int sig) {
    if (pid <= 0 || reaped_) return;
    // The group is only signalled when this object created it.
    kill(ownGroup_ ? -pid : pid, sig);
}

void Process::stop(double graceSeconds) {
    if (pid <= 0) return;
    if (!reaped_) {
        // SIGTERM gives the program graceSeconds to shut down by itself; SIGKILL, which cannot be
        // caught, follows only if it is still there.
        signal(SIGTERM);
        if (wait(graceSeconds) == -1) {
            signal(SIGKILL);
            wait(10.0);
        }
    }
    // Catches readers left running when no wait reaped the child: destroying a joinable
    // std::thread would end the test program.
    if (outThread_.joinable() || errThread_.joinable()) finishReaders();
}

Process::~Process() { stop(); }

std::string Process::out() {
    std::lock_guard<std::mutex> l(lock_);
    return out_;
}

std::string Process::err() {
    std::lock_guard<std::mutex> l(lock_);
    return err_;
}

bool Process::waitForOutput(const std::string &text, double timeoutSeconds, bool fromErr) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(lock_);
            // Looks before testing the deadline, so a timeout of 0 still checks the text collected
            // so far.
            if ((fromErr ? err_ : out_).find(text) != std::string::npos) return true;
        }
        if (monotonicSeconds() >= deadline) return false;
        // running() joins the readers when it finds the child gone, so this last search also sees
        // text written just before the exit.
        if (!running()) {  // exited: the output is complete now
            std::lock_guard<std::mutex> l(lock_);
            return (fromErr ? err_ : out_).find(text) != std::string::npos;
        }
        sleepSeconds(0.01);
    }
}

int runCommand(const std::vector<std::string> &argv, double timeoutSeconds, std::string *out, std::string *err) {
    Process p;
    // A program that cannot start gives -1 with out and err untouched; after a time-out the result
    // is also -1, but both receive what was printed until then.
    if (!p.start(argv, {}, "", true)) return -1;  // its own group: a time-out ends grandchildren too
    int status = p.wait(timeoutSeconds);
    if (status == -1) {
        fprintf(stderr, "harness: %s timed out after %.1f s\n", argv[0].c_str(), timeoutSeconds);
        p.stop(2.0);
        status = -1;
    }
    if (out) *out = p.out();
    if (err) *err = p.err();
    return status;
}

// ---------------------------------------------------------------- ports

bool portFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    // Without SO_REUSEADDR, connections of an earlier server in TIME_WAIT would make the port look
    // taken. A listening socket still makes bind fail. The answer holds only for the moment of the
    // call.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Ports come from 20000-31999, below the kernel's ephemeral range, so that an
// outgoing connection's local port never takes a port a test picked; the
// random start spreads tests that run in parallel.
int freeTcpPort(bool pairFree) {
    static std::mutex m;
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                            static_cast<unsigned>(monotonicSeconds() * 1000003.0));
    // Remembers what this process gave out, because a port looks free until the test binds it and
    // could otherwise be returned twice. The mutex guards this list and the generator.
    static std::vector<int> handedOut;
    std::lock_guard<std::mutex> l(m);
    for (int attempt = 0; attempt < 2000; ++attempt) {
        // The remainder is 0 to 11999, so the port is 20000 to 31999; with pairFree its neighbour
        // can be 32000. After 2000 failed draws the result is -1.
        int port = 20000 + static_cast<int>(rng() % 12000);
        if (std::find(handedOut.begin(), handedOut.end(), port) != handedOut.end()) continue;
        if (pairFree && std::find(handedOut.begin(), handedOut.end(), port + 1) != handedOut.end()) continue;
        if (!portFree(port)) continue;
        if (pairFree && !portFree(port + 1)) continue;
        handedOut.push_back(port);
        if (pairFree) handedOut.push_back(port + 1);
        return port;
    }
    return -1;
}

// ---------------------------------------------------------------- HTTP

std::string base64(const std::string &in) {
    static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes. One or two bytes left
    // over are padded with zero bits: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

int connectLoopback(int port, bool ipv6, double timeoutSeconds) {
    // Opened non-blocking so that connect returns at once and poll can limit the wait.
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (ipv6) {
        auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<struct sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int soErr = 0;
        socklen_t sl = sizeof soErr;
        // A writable socket only means the attempt is over; SO_ERROR tells whether it succeeded,
        // for example 0 or ECONNREFUSED.
        if (poll(&p, 1, static_cast<int>(timeoutSeconds * 1000)) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0 || soErr != 0) {
            close(fd);
            return -1;
        }
    }
    // The caller gets an ordinary blocking socket and has to close it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool sendAll(int fd, const std::string &data, double timeoutSeconds) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    size_t done = 0;
    while (done < data.size()) {
        int left = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // The socket may be blocking, so MSG_DONTWAIT keeps a large send from waiting past the
        // deadline; it may take only part of the data, and the loop sends the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of SIGPIPE.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string recvFor(int fd, double timeoutSeconds, size_t maxBytes) {
    std::string got;
    double deadline = monotonicSeconds() + timeoutSeconds;
    char buf[16384];
    // Tested before a read, not applied to it, so the result can exceed maxBytes by up to 16383
    // bytes: with a limit of 20000, two full reads give 32768. A time-out, a close and an error
    // all return what has arrived.
    while (got.size() < maxBytes) {
        int left = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string recvUntilClosed(int fd, double timeoutSeconds) { return recvFor(fd, timeoutSeconds, SIZE_MAX); }

std::string withoutStatusLines(const std::string &text) {
    std::string kept;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The line keeps its newline, so kept lines join up unchanged, and a last line without one
        // is handled too: "TITLE: a\nxy" gives "xy".
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        if (line.compare(0, 8, "SERVER: ") != 0 && line.compare(0, 9, "GENERAL: ") != 0 &&
            line.compare(0, 7, "TITLE: ") != 0)
            kept += line;
        at = end;
    }
    return kept;
}

std::string httpRequest(int port, const std::string &request, double timeoutSeconds) {
    int fd = connectLoopback(port, false, timeoutSeconds);
    if (fd < 0) return "";
    std::string response;
    // The timeout applies separately to connecting, sending and receiving, so a call can last
    // about three times as long. The reply counts as finished when the server closes, or when time
    // runs out.
    if (sendAll(fd, request, timeoutSeconds)) response = recvUntilClosed(fd, timeoutSeconds);
    close(fd);
    return response;
}

std::string httpGet(int port, const std::string &path, const std::string &user, const std::string &password,
                    double timeoutSeconds) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUser-Agent: ravlyn-tests\r\n";
    if (!user.empty() || !password.empty()) req += "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
    req += "\r\n";
    std::string response = httpRequest(port, req, timeoutSeconds);
    size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos || response.compare(0, 5, "HTTP/") != 0) return "";
    size_t sp = response.find(' ');
    // Accepts any 2xx status by its first digit after the first space. Failures and an empty body
    // both give an empty string.
    if (sp == std::string::npos || response.compare(sp + 1, 1, "2") != 0) return "";
    return response.substr(end + 4);
}

std::string captureStream(int port, const std::string &path, double seconds, size_t maxBytes) {
    int fd = connectLoopback(port, false, 5.0);
    if (fd < 0) return "";
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUser-Agent: ravlyn-tests\r\n\r\n";
    std::string got;
    if (sendAll(fd, request, 5.0)) got = recvFor(fd, seconds, maxBytes);
    close(fd);
    size_t end = got.find("\r\n\r\n");
    // The " 200" must lie before the end of the header, so the same characters in the audio data
    // do not count; a search without a hit gives npos, which is greater than end.
    if (end == std::string::npos || got.compare(0, 5, "HTTP/") != 0 || got.find(" 200") > end) return "";
    got.erase(0, end + 4);
    // recvFor may overshoot, hence the cut. Its limit counted the header too, so the body can also
    // come out shorter than maxBytes.
    if (got.size() > maxBytes) got.resize(maxBytes);
    return got;
}

}  // namespace rtest
