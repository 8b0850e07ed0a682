// A dummy JACK server per test and the tone client that feeds it.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>

#include "harness.h"

#ifndef RAVLYN_TONE_BINARY
#define RAVLYN_TONE_BINARY "ravlyn_test_tone"
#endif

namespace rtest {

// jack_lsp and jack_connect open clients under fixed names; see start().
static int runJackTool(const std::vector<std::string> &argv, std::string *out) {
    int status = -1;
    for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
        if (attempt) sleepSeconds(0.2);
        status = runCommand(argv, 10.0, out);
    }
    return status;
}

static std::string uniqueServerName() {
    static std::atomic<int> counter{0};
    return "ravlyn-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::vector<std::string> JackServer::env() const {
    return {"JACK_DEFAULT_SERVER=" + name, "JACK_NO_AUDIO_RESERVATION=1", "JACK_NO_START_SERVER=1"};
}

bool JackServer::start(int wantedRate, int period, const std::string &wantedName) {
    stop();
    name = wantedName.empty() ? uniqueServerName() : wantedName;
    rate = wantedRate;
    // A small port table keeps the server's shared memory small (a few tens
    // of MB instead of a hundred), which matters where /dev/shm is limited.
    std::vector<std::string> argv = {"jackd", "--no-realtime", "--port-max", "64", "-n", name,
                                     "-d",    "dummy",         "-r",         std::to_string(rate),
                                     "-p",    std::to_string(period)};
    std::vector<std::string> serverEnv = env();
    serverEnv.push_back("JACK_PROMISCUOUS_SERVER");  // a private server, shared with no other user
    if (!proc.start(argv, serverEnv)) return false;
    // jack_wait connects without starting a server and returns once one
    // answers. A client being opened under the same name elsewhere can make
    // one attempt fail, so it is tried again while jackd runs.
    std::string out, err;
    int status = -1;
    double deadline = monotonicSeconds() + 20.0;
    for (int attempt = 0; status != 0 && proc.running() && monotonicSeconds() < deadline; ++attempt) {
        std::string client = "wait-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
        status = runCommand({"jack_wait", "-s", name, "-n", client, "-w", "-t", "10"}, 15.0, &out, &err);
        if (status != 0) sleepSeconds(0.2);
    }
    if (status == 0 && proc.running()) return true;
    fprintf(stderr, "harness: jackd %s did not come up (jack_wait %d: %s%s)\n%s%s\n", name.c_str(), status,
            out.c_str(), err.c_str(), proc.out().c_str(), proc.err().c_str());
    stop();
    return false;
}

// jackd may take a few seconds to close its clients and driver.
void JackServer::stop() { proc.stop(8.0); }

JackServer::~JackServer() { stop(); }

std::vector<std::string> JackServer::ports() const {
    std::vector<std::string> list;
    std::string out;
    if (runJackTool({"jack_lsp", "-s", name}, &out) != 0) return list;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) list.push_back(line);
    return list;
}

std::vector<std::string> JackServer::connections(const std::string &port) const {
    std::vector<std::string> list;
    std::string out;
    if (runJackTool({"jack_lsp", "-s", name, "-c", port}, &out) != 0) return list;
    // "port\n   peer\n   peer\n": peers are the indented lines.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && first > 0) list.push_back(line.substr(first));
    }
    return list;
}

bool JackServer::connect(const std::string &from, const std::string &to) const {
    std::string out;
    return runJackTool({"jack_connect", "-s", name, from, to}, &out) == 0;
}

bool ToneClient::start(const JackServer &server, const std::string &clientName, double leftHz, double rightHz,
                       double amplitude) {
    stop();
    std::vector<std::string> argv = {RAVLYN_TONE_BINARY, clientName, std::to_string(leftHz), std::to_string(rightHz),
                                     std::to_string(amplitude)};
    // A failed open (see JackServer::start) ends the program at once; try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt) sleepSeconds(0.2);
        if (!proc.start(argv, server.env())) return false;
        if (proc.waitForOutput("tone ready", 15.0)) return true;
        if (proc.running()) break;
    }
    fprintf(stderr, "harness: tone client did not start\n%s%s\n", proc.out().c_str(), proc.err().c_str());
    stop();
    return false;
}

void ToneClient::stop() { proc.stop(5.0); }

}  // namespace rtest
