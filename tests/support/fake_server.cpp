// A scripted TCP peer on loopback: one thread per accepted connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "harness.h"

namespace rtest {

// Returns the listening socket, or -1 with nothing left open. *port is both input and output: 0
// lets the kernel choose, and the number actually bound is written back on success.
static int listenLoopback(bool ipv6, int *port, int receiveBuffer, int maxSegment) {
    int wanted = *port;
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Allows a fixed port to be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Both sizes are set before listen because they shape the TCP handshake, and accepted sockets
    // inherit them.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (maxSegment > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (ipv6) {
        auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(wanted));
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<struct sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(wanted));
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ipv6 ? ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port)
                 : ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    return fd;
}

bool FakeServer::start(Script script, bool ipv6) { return start(std::move(script), ipv6, 0); }

// Stops any earlier run first, so a server can be restarted. receiveBuffer and maxSegment are read
// here and must be set beforehand. Texts and counts from an earlier run are kept, so later
// connections add to them.
bool FakeServer::start(Script script, bool ipv6, int wantedPort) {
    stop();
    int p = wantedPort;
    listenFd_ = listenLoopback(ipv6, &p, receiveBuffer, maxSegment);
    if (listenFd_ < 0) return false;
    port = p;
    // Must be cleared after stop() and before the thread starts, or the accept loop would end at
    // once.
    stopping_ = false;
    acceptThread_ = std::thread(&FakeServer::acceptLoop, this, std::move(script));
    return true;
}

// Accept thread: hands every connection to its own worker running the script.
void FakeServer::acceptLoop(Script script) {
    while (!stopping_) {
        struct pollfd p = {listenFd_, POLLIN, 0};
        // The short timeout lets the loop notice stopping_ within about 50 ms when nobody
        // connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held until the worker is registered, so stop() sees the descriptor and its thread
        // together. The slot is an index, which stays valid when the vector grows.
        std::lock_guard<std::mutex> l(lock_);
        size_t slot = received_.size();
        received_.emplace_back();
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd, slot, script]() {
            Connection c;
            c.fd = fd;
            // Runs without the lock, so a slow script does not hold up other connections.
            script(c);
            std::lock_guard<std::mutex> wl(lock_);
            received_[slot] = c.received;
            // The descriptor leaves the list before it is closed, all under the lock; otherwise
            // stop() could shut down an unrelated socket that had been given the same number.
            openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
            close(fd);
            ++finished_;
        });
    }
}

// May be called repeatedly. The accept thread is joined first, so no new worker can appear and
// nobody polls the listening socket when it is closed.
void FakeServer::stop() {
    stopping_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    std::vector<std::thread> workers;
    {
        // Wake scripts still waiting on their peer; they finish at once.
        std::lock_guard<std::mutex> l(lock_);
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined without the lock, since each worker needs it to record its result; holding it here
    // would deadlock.
    for (std::thread &t : workers) t.join();
}

FakeServer::~FakeServer() { stop(); }

// Counts scripts that have finished, not connections accepted, so the texts of those n are already
// stored. The total is checked before the deadline, so a zero timeout still tests once.
bool FakeServer::waitForConnections(size_t n, double timeoutSeconds) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(lock_);
            if (finished_ >= n) return true;
        }
        if (monotonicSeconds() >= deadline) return false;
        sleepSeconds(0.01);
    }
}

size_t FakeServer::accepted() {
    std::lock_guard<std::mutex> l(lock_);
    return received_.size();
}

// Returns a copy in order of acceptance; a connection whose script is still running has an empty
// entry.
std::vector<std::string> FakeServer::received() {
    std::lock_guard<std::mutex> l(lock_);
    return received_;
}

// An empty result means timeout, error or end of stream; c.closed is set when recv reports the end
// or a lasting error.
std::string FakeServer::readSome(Connection &c, double timeoutSeconds) {
    if (c.closed) return "";
    double deadline = monotonicSeconds() + timeoutSeconds;
    char buf[16384];
    for (;;) {
        int left = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        // A negative timeout would make poll wait forever.
        if (left < 0) left = 0;
        struct pollfd p = {c.fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return "";
        // If poll reported data that is no longer there, this returns EAGAIN and the loop waits
        // again instead of blocking past the deadline.
        ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            c.closed = true;
            return "";
        }
        std::string chunk(buf, static_cast<size_t>(n));
        c.received += chunk;
        return chunk;
    }
}

std::string FakeServer::readUntil(Connection &c, const std::string &marker, double timeoutSeconds) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    // Backs up by the marker's length, so a marker split between an earlier read and the next is
    // still found.
    size_t from = c.received.size() > marker.size() ? c.received.size() - marker.size() : 0;
    for (;;) {
        size_t pos = c.received.find(marker, from);
        // The text runs from the start of the connection, not from the previous call; bytes after
        // the marker stay in c.received.
        if (pos != std::string::npos) return c.received.substr(0, pos + marker.size());
        double left = deadline - monotonicSeconds();
        if (left <= 0 || c.closed) return "";
        readSome(c, left);
    }
}

// Returns nothing on timeout either; c.closed tells the two endings apart, and the bytes collect
// in c.received.
void FakeServer::readUntilClosed(Connection &c, double timeoutSeconds) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    while (!c.closed) {
        double left = deadline - monotonicSeconds();
        if (left <= 0) return;
        readSome(c, left);
    }
}

void FakeServer::sendText(Connection &c, const std::string &text) { sendAll(c.fd, text, 5.0); }

}  // namespace rtest
