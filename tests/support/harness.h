// Test harness shared by the unit and end-to-end tests: real peers (Icecast2,
// a dummy JACK server) started on loopback and stopped by PID, a scripted fake
// TCP peer, and child processes with captured output. Every object stops what
// it started in its destructor, so a failing test still cleans up.
#ifndef RAVLYN_TEST_HARNESS_H
#define RAVLYN_TEST_HARNESS_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket_internal.h"

namespace rtest {

// A free TCP port on 127.0.0.1 (and port + 1 free too when pairFree is set).
// Never the same port twice within one test program; -1 when none is found.
int freeTcpPort(bool pairFree = false);
// True when 127.0.0.1:port can be bound, i.e. nothing listens there.
bool portFree(int port);

// Seconds on a monotonic clock, and a plain sleep.
double monotonicSeconds();
void sleepSeconds(double seconds);

// A fresh directory under /tmp, removed with its contents by the destructor.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// How often part occurs in text, counting occurrences that do not overlap.
inline size_t countOf(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

// Shortens the connect deadline and the send and receive time-outs of
// sockets connected while it lives (the program's are 10 s), so a unit test
// sees a time-out without waiting for the real one.
struct ShortSocketTimeouts {
    explicit ShortSocketTimeouts(int milliseconds) { setSocketTimeoutForTests(milliseconds); }
    ~ShortSocketTimeouts() { setSocketTimeoutForTests(0); }
    ShortSocketTimeouts(const ShortSocketTimeouts &) = delete;
    ShortSocketTimeouts &operator=(const ShortSocketTimeouts &) = delete;
};

// Holds one of the library's test hooks (a setter that takes 0 for the
// program's value) at `value` while it lives, e.g. the connect-attempt limit
// (setConnectAttemptLimitForTests), the answer wait or the split minute.
struct SeamScope {
    SeamScope(long (*hook)(long), long value) : hook_(hook) { hook_(value); }
    ~SeamScope() { hook_(0); }
    SeamScope(const SeamScope &) = delete;
    SeamScope &operator=(const SeamScope &) = delete;

private:
    long (*hook_)(long);
};

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
bool fileExists(const std::string &path);
std::vector<std::string> listDir(const std::string &path);  // names, sorted
// Hands a path to the unprivileged user the servers run as when the tests run
// as root (no-op otherwise). False when chown failed.
bool chownToUnprivileged(const std::string &path);

// Child process with stdout and stderr captured into strings (read by
// background threads). The destructor sends SIGTERM, waits up to 5 s, then SIGKILL.
struct Process {
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // argv[0] is the program path (or a name looked up in PATH). env entries
    // "NAME=value" are added to the current environment; a bare "NAME" removes
    // it. stdin is /dev/null. Returns false when the fork/exec failed.
    // Started from the main thread, the child is killed if the test dies.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               const std::string &workDir = "", bool newProcessGroup = false);
    // Waits for the exit; returns the exit status (128 + signal for a signal,
    // -1 on time-out, in which case the process is still running).
    int wait(double timeoutSeconds);
    bool running();
    void signal(int sig);
    // SIGTERM, wait, SIGKILL. Safe to call twice.
    void stop(double graceSeconds = 5.0);

    // While held, stdout is not read: the child's writes fill the pipe and
    // then wait, as on a paused terminal or a stalled log reader.
    void holdOutput(bool hold) { holdOut_ = hold; }
    // Bytes the stdout pipe holds (F_SETPIPE_SZ; a page at least); 0 keeps
    // the system's size. Set before start().
    int outPipeBytes = 0;

    std::string out();  // stdout so far
    std::string err();  // stderr so far
    // Waits until stdout (or stderr when fromErr) contains text; false on time-out.
    bool waitForOutput(const std::string &text, double timeoutSeconds, bool fromErr = false);

    pid_t pid = -1;
    int exitStatus = -1;

private:
    void reader(int fd, std::string *sink);
    void finishReaders();
    std::mutex lock_;
    std::string out_, err_;
    std::thread outThread_, errThread_;
    bool reaped_ = false;
    bool ownGroup_ = false;
    std::atomic<double> readersStopAt_{0};
    std::atomic<bool> holdOut_{false};
};

// Resident memory (VmRSS, kB) and number of open descriptors of a running
// process, read from /proc; -1 when the process or the figure is not there.
long processRssKb(pid_t pid);
int processFdCount(pid_t pid);

// Applies env entries ("NAME=value" sets, a bare "NAME" unsets) to this
// process, for clients running inside the test program. Not thread-safe.
void setEnvironment(const std::vector<std::string> &env);

// Runs a command to completion (bounded by timeoutSeconds); returns its exit
// status and fills out/err when given. -1 when it could not start or timed
// out (it runs in its own process group, which is then killed whole).
int runCommand(const std::vector<std::string> &argv, double timeoutSeconds, std::string *out = nullptr,
               std::string *err = nullptr);

// One HTTP/1.0 GET on 127.0.0.1:port; returns the body ("" on failure).
// With user/password given, sends Basic credentials.
std::string httpGet(int port, const std::string &path, const std::string &user = "",
                    const std::string &password = "", double timeoutSeconds = 5.0);

// Listens to a stream (e.g. an Icecast mount) for `seconds` or until maxBytes
// arrived; returns the body received, "" when the reply was not 200.
std::string captureStream(int port, const std::string &path, double seconds, size_t maxBytes = 64u << 20);

// Sends raw request bytes to 127.0.0.1:port and returns the whole response
// (status line and headers included) read until the peer closes or time-out.
std::string httpRequest(int port, const std::string &request, double timeoutSeconds = 5.0);

// Plain socket helpers for tests that play a client by hand.
// connectLoopback: a blocking socket connected to 127.0.0.1 or ::1, -1 on failure.
int connectLoopback(int port, bool ipv6 = false, double timeoutSeconds = 5.0);
bool sendAll(int fd, const std::string &data, double timeoutSeconds = 5.0);
std::string recvUntilClosed(int fd, double timeoutSeconds);
// Reads until the peer closes, the deadline passes or maxBytes have arrived.
std::string recvFor(int fd, double timeoutSeconds, size_t maxBytes);

// Program output without the status lines ("SERVER: ", "GENERAL: ") that
// reading a configuration file already prints.
std::string withoutStatusLines(const std::string &text);
std::string base64(const std::string &in);

// Icecast2 on 127.0.0.1, run as an unprivileged user when started as root
// (icecast refuses root), with its own config, log and web directories.
// The listen socket is `port`; a shoutcast-compat socket listens on port + 1
// for the mount `shoutcastMount`. With tlsCertificate set, both speak TLS only
// and a plain socket on plainPort serves the status, admin and listen queries.
struct IcecastServer {
    ~IcecastServer();
    // port 0 picks a free pair. False (with icecast's output on stderr) when it
    // did not answer within 15 s.
    bool start(int port = 0, const std::string &shoutcastMount = "/shout.mp3");
    void stop();
    bool running();
    // Waits until the source mount is listed (or gone, when present is false).
    bool waitForMount(const std::string &mount, double timeoutSeconds, bool present = true);
    std::string statusJson();                      // /status-json.xsl
    std::string mountTitle(const std::string &mount);  // "title" of that mount's source, "" if none
    std::string mountContentType(const std::string &mount);  // its "server_type", "" if none
    // total_bytes_read of the source, -1 if none. Icecast refreshes this figure
    // only about every 5 s while the source is connected and drops it when the
    // source leaves: wait for it to settle rather than reading it once.
    long mountBytesRead(const std::string &mount);
    std::string listenUrl(const std::string &mount) const;     // plain http://, on plainPort
    std::string tlsListenUrl(const std::string &mount) const;  // https://localhost:port/...
    std::string errorLog();
    std::string adminStats();                  // /admin/stats XML (admin credentials), "" on failure
    bool hasMount(const std::string &mount);   // a source is connected on that mount now

    int port = 0;
    int plainPort = 0;           // == port without TLS
    std::string tlsCertificate;  // PEM file with certificate and key; set before start()
    std::string sourcePassword = "sourcepass";
    std::string adminUser = "admin";
    std::string adminPassword = "adminpass";
    int sourceTimeout = 10;
    // What a new listener gets at once of the source's recent stream; large
    // enough, it is the whole stream from the source's first byte.
    int burstSize = 65535;
    Process proc;
    TempDir dir;
};

// A dummy JACK server ("jackd -d dummy") under a unique server name; tests
// pass env() to every JACK client they start (and setenv it for in-process clients).
// JACK names a client's socket in /dev/shm after the client alone, so CTest
// runs each end-to-end program with a private /dev/shm (or one at a time).
struct JackServer {
    ~JackServer();
    bool start(int rate = 44100, int period = 1024, const std::string &name = "");
    void stop();
    // {"JACK_DEFAULT_SERVER=<name>", "JACK_NO_AUDIO_RESERVATION=1",
    //  "JACK_NO_START_SERVER=1", ...}: a client never starts a server of its own.
    std::vector<std::string> env() const;
    std::vector<std::string> ports() const;  // full port names (jack_lsp), empty on failure
    std::vector<std::string> connections(const std::string &port) const;  // ports connected to it
    bool connect(const std::string &from, const std::string &to) const;   // jack_connect
    std::string name;
    int rate = 0;
    Process proc;
};

// The test tone client (ravlyn_test_tone): two output ports out_l and out_r
// with sine tones of the given frequencies at `amplitude`. start() returns
// once the ports are registered and the client is active.
struct ToneClient {
    bool start(const JackServer &server, const std::string &clientName = "tone", double leftHz = 440.0,
               double rightHz = 660.0, double amplitude = 0.5);
    void stop();
    Process proc;
};

// A scripted TCP peer on 127.0.0.1 (or ::1) for exact bytes and misbehaving servers.
// Each accepted connection is served by `script` on a background thread; the
// bytes each connection received are kept in order of acceptance.
struct FakeServer {
    struct Connection {
        int fd = -1;
        std::string received;  // everything read so far (appended by readSome / readUntilClosed)
        bool closed = false;   // the peer closed (set by the read helpers)
    };
    using Script = std::function<void(Connection &)>;

    ~FakeServer();
    bool start(Script script, bool ipv6 = false);
    // On a given port (0: any free one), e.g. to come back where a peer was.
    bool start(Script script, bool ipv6, int port);
    // Closes the listener, shuts down connections still open (their scripts'
    // reads return at once) and joins every thread.
    void stop();
    // Blocks until n connections have finished their script (false on time-out).
    bool waitForConnections(size_t n, double timeoutSeconds);
    std::vector<std::string> received();  // per connection, in order of acceptance
                                          // (filled when a connection's script ends)
    size_t accepted();                    // connections accepted so far

    // Helpers for scripts. readSome: one read, appended; "" on time-out or close.
    // readUntil: reads until the marker arrives after what was already read;
    // returns received up to and including it, "" on time-out or close.
    static std::string readSome(Connection &c, double timeoutSeconds);
    static std::string readUntil(Connection &c, const std::string &marker, double timeoutSeconds);
    static void readUntilClosed(Connection &c, double timeoutSeconds);
    static void sendText(Connection &c, const std::string &text);

    int port = 0;
    // SO_RCVBUF (bytes) set on the listener before listen(), inherited by the
    // accepted connections; 0 keeps the system default. Set before start().
    int receiveBuffer = 0;
    // TCP_MAXSEG (bytes) set on the listener, so clients send small segments
    // and keep small send buffers (loopback otherwise sizes them in megabytes);
    // 0 keeps the default. Set before start().
    int maxSegment = 0;

private:
    void acceptLoop(Script script);
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<std::string> received_;
    std::vector<int> openFds_;
    size_t finished_ = 0;
};

// Decodes a stream or file with ffmpeg to 16-bit little-endian PCM.
struct DecodedAudio {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved, full scale 1.0
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};
// Decodes `seconds` (0 = all) of a file or URL at the stream's own rate and
// channel count. False when ffmpeg failed or timed out (out then holds what
// was decoded before).
// inputOptions go before "-i" (e.g. {"-ca_file", path} for an https:// URL).
bool decodeWithFfmpeg(const std::string &input, double seconds, DecodedAudio *out, double timeoutSeconds = 60,
                      const std::vector<std::string> &inputOptions = {});

// Writes a sine of `hz` at `amplitude` (peak, full scale 1.0) lasting `seconds`
// with ffmpeg, the same tone in every channel; the codec follows the extension:
// ".mp3" (LAME, 128 kbit/s), ".ogg" (Vorbis), otherwise 16-bit WAV.
bool makeToneFile(const std::string &path, double hz, double seconds, int rate = 44100, int channels = 2,
                  double amplitude = 0.5);

// Frequency of the strongest component of one channel (Goertzel scan, 1 Hz
// resolution between lowHz and highHz) and its RMS level.
double dominantFrequency(const DecodedAudio &a, int channel, double lowHz = 50, double highHz = 5000);
double rmsLevel(const DecodedAudio &a, int channel, size_t firstFrame = 0, size_t count = 0);

// Certificates made for the TLS tests with the openssl command, in a
// directory of their own: a private authority and a server certificate it
// signed for localhost, 127.0.0.1 and ::1; a second authority with a
// certificate for the same names; and one of the first authority for another
// host only. Each server PEM holds the certificate and its key (Icecast's form).
struct TestCertificates {
    bool make();  // false (openssl's output on stderr) when a step failed
    std::string caFile;           // the private authority's certificate
    std::string serverPem;        // signed by it, for the loopback names
    std::string otherCaFile;      // a second authority
    std::string otherCaServerPem; // signed by the second authority, loopback names
    std::string wrongHostPem;     // signed by the first, for "elsewhere.example" only
    TempDir dir;
};
// One set per test program, made on the first call (from the main thread);
// null when they could not be made. Removed when the program ends.
const TestCertificates *sharedTestCertificates();

// The server side of TLS on an accepted descriptor (e.g. in a FakeServer
// script), with the certificate and key of a PEM file; plaintext in and out.
// accept() makes the test program ignore SIGPIPE.
struct TlsServerSide {
    TlsServerSide() = default;
    ~TlsServerSide();
    TlsServerSide(const TlsServerSide &) = delete;
    TlsServerSide &operator=(const TlsServerSide &) = delete;
    // Handshake within timeoutSeconds; false when the client gave up or failed.
    bool accept(int fd, const std::string &pem, double timeoutSeconds);
    // Appends what arrives to `received` until marker is in it; false on time-out or close.
    bool readUntil(const std::string &marker, double timeoutSeconds);
    void readUntilClosed(double timeoutSeconds);
    bool send(const std::string &text);
    std::string received;

private:
    bool readSome(double timeoutSeconds);
    int fd_ = -1;
    void *context_ = nullptr;  // SSL_CTX
    void *ssl_ = nullptr;      // SSL
};

}  // namespace rtest

#endif
