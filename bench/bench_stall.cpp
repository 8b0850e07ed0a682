// The "stall" run: ravlyn streaming a tone from a dummy JACK server while the
// world outside stalls, one minute each: its standard output not read, a
// server reading 2 kB/s of a 40 kB/s stream, and a Shoutcast admin port that
// never accepts (title requests every 2 s). For each it prints the xruns
// jackd blamed on ravlyn, the "Process error" lines of jackd, the
// "ringbuffer full" lines and the audio they dropped, and the reconnects.
// Not a test: it asserts nothing. Everything runs on loopback and is stopped
// by PID.
//
// usage: bench_stall [seconds per run, default 60]
//   RAVLYN_STALL_BINARY  another ravlyn program to measure (e.g. an older build)
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

const int kPeriod = 1024;
const int kRate = 44100;

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// Periods the "ringbuffer full" lines stand for: one each, or the count of
// a line ending in "(N times)".
long periodsLost(const std::string &out) {
    long periods = 0;
    for (size_t at = out.find("ringbuffer full"); at != std::string::npos; at = out.find("ringbuffer full", at + 1)) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t open = line.rfind(" (");
        periods += open != std::string::npos && line.find(" times)", open) != std::string::npos ? atol(line.c_str() + open + 2) : 1;
    }
    return periods;
}

std::string config(int port, const std::string &type, const std::string &encode, const std::string &dir,
                   const std::string &titleFile) {
    return "ServerType=" + type + "\nServer=127.0.0.1\nPort=" + std::to_string(port) +
           "\nServerPassword=sourcepass\nServerMountpoint=/stall\nServerPublic=0\nServerName=stall\n"
           "ServerDescription=stall\nEncode=" + encode + "\nOggQuality=4\nBitrateNominal=320\nLameCBRFlag=1\n"
           "LameQuality=2\nNumberChannels=2\nSamplerate=44100\nAutomaticReconnectSecs=1\nSaveDirectoryFlag=0\n"
           "ExternalFile=" + titleFile + "\nLogFile=" + dir + "/ravlyn\nLogLevel=2\n";
}

// Writes a new title every `every` seconds while it lives.
struct Titles {
    std::atomic<bool> stop{false};
    std::thread thread;
    Titles(const std::string &path, double every, size_t padding) {
        thread = std::thread([=] {
            for (int n = 0; !stop.load(); n++) {
                rtest::writeFile(path, "Artist " + std::to_string(n) + " - " + std::string(padding, 'x') + "\n");
                rtest::sleepSeconds(every);
            }
        });
    }
    ~Titles() {
        stop = true;
        thread.join();
    }
};

struct Run {
    rtest::TempDir dir;
    rtest::JackServer jack;
    rtest::ToneClient tone;
    rtest::Process ravlyn;
    bool start(const std::string &cfg) {
        if (!jack.start(kRate, kPeriod) || !tone.start(jack, "tone", 440, 660, 0.5)) return false;
        rtest::writeFile(dir.file("ravlyn.cfg"), cfg);
        const char *other = getenv("RAVLYN_STALL_BINARY");
        return ravlyn.start({other ? other : RAVLYN_BINARY, "-c", dir.file("ravlyn.cfg"), "tone:out_l", "tone:out_r"}, jack.env(),
                            dir.path);
    }
    void report(const char *name, double seconds) {
        ravlyn.stop();
        std::string jackText = jack.proc.out() + jack.proc.err(), out = ravlyn.out();
        long periods = periodsLost(out);
        size_t connects = countOf(out, "SERVER: Connected\n");
        printf("stall %-16s seconds=%.0f ravlyn_xruns=%zu process_errors=%zu ringbuffer_full_lines=%zu "
               "periods_lost=%ld audio_lost_s=%.1f reconnects=%zu given_up=%zu\n",
               name, seconds, countOf(jackText, "client = ravlyn"), countOf(jackText, "Process error"),
               countOf(out, "ringbuffer full"), periods, (double)periods * kPeriod / kRate,
               connects > 0 ? connects - 1 : 0, countOf(out, "could not keep up"));
        fflush(stdout);
    }
};

void stdoutUnread(double seconds) {
    Run run;
    rtest::IcecastServer ice;
    if (!ice.start()) return (void)fprintf(stderr, "icecast did not start\n");
    run.ravlyn.outPipeBytes = 4096;
    std::string titleFile = run.dir.file("title.txt");
    if (!run.start(config(ice.port, "Icecast2", "OggVorbis", run.dir.path, titleFile)) ||
        !run.ravlyn.waitForOutput("SERVER: Connected", 20))
        return (void)fprintf(stderr, "ravlyn did not connect\n");
    Titles titles(titleFile, 0.5, 880);
    run.ravlyn.holdOutput(true);
    rtest::sleepSeconds(seconds);
    run.ravlyn.holdOutput(false);
    rtest::sleepSeconds(3);
    run.report("stdout_unread", seconds);
}

void slowServer(double seconds) {
    Run run;
    rtest::FakeServer peer;
    peer.receiveBuffer = 4096;
    peer.maxSegment = 536;
    peer.start([](rtest::FakeServer::Connection &c) {
        if (rtest::FakeServer::readUntil(c, "\n\n", 10).empty()) return;
        rtest::FakeServer::sendText(c, "HTTP/1.0 200 OK\r\n\r\n");
        char buf[512];
        for (;;) {  // 2 kB/s until the source goes
            ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
            rtest::sleepSeconds(0.25);
        }
    });
    if (!run.start(config(peer.port, "Icecast2", "MP3", run.dir.path, ""))) return;
    rtest::sleepSeconds(seconds);
    run.report("slow_server", seconds);
    peer.stop();
}

// Shoutcast: the source on Port + 1 reads freely; titles go to Port, where a
// listener with a full backlog never accepts, so their connects hang.
void silentAdminPort(double seconds) {
    Run run;
    int base = rtest::freeTcpPort(true);
    rtest::FakeServer source;
    source.start(
        [](rtest::FakeServer::Connection &c) {
            if (rtest::FakeServer::readUntil(c, "\r\n", 10).empty()) return;
            rtest::FakeServer::sendText(c, "OK2\r\nicy-caps:11\r\n\r\n");
            rtest::FakeServer::readUntilClosed(c, 600);
        },
        false, base + 1);
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)base);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(silent, (struct sockaddr *)&at, sizeof at) != 0 || listen(silent, 0) != 0) return;
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) fillers.push_back(rtest::connectLoopback(base, false, 0.5));
    std::string titleFile = run.dir.file("title.txt");
    if (!run.start(config(base, "Shoutcast", "MP3", run.dir.path, titleFile))) return;
    Titles titles(titleFile, 2.0, 10);
    rtest::sleepSeconds(seconds);
    run.report("silent_admin_port", seconds);
    source.stop();
    for (int fd : fillers)
        if (fd >= 0) close(fd);
    close(silent);
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 60;
    stdoutUnread(seconds);
    slowServer(seconds);
    silentAdminPort(seconds);
    return 0;
}
