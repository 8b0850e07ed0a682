// TLS on the connected descriptors of the socket unit. OpenSSL reads and
// writes through a small BIO of our own that calls send/recv on the
// descriptor: sends never raise SIGPIPE, the socket's 10 s time-outs apply
// unchanged, and a shutdown(fd) from another thread wakes any wait, as it
// does for a plain connection.
#include "SocketTLS.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/clock.h"
#include "base/format.h"

namespace {

// What the BIO needs of the descriptor. dontWait is set for the handshake,
// which waits with poll against its deadline instead of in send/recv.
struct Channel {
    int fd = -1;
    bool dontWait = false;
    int lastErrno = 0;  // of the last failed send/recv, for the caller's errno
};

struct Session {
    Channel channel;
    SSL_CTX *context = nullptr;
    SSL *ssl = nullptr;
    std::mutex lock;  // one send or receive on the session at a time
    ~Session() {
        SSL_free(ssl);  // frees the BIO too
        SSL_CTX_free(context);
    }
};

// ---------------------------------------------------------------------------
// The BIO over send/recv

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int channelWrite(BIO *bio, const char *data, int length) {
    Channel *c = static_cast<Channel *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n = send(c->fd, data, (size_t)length, MSG_NOSIGNAL | (c->dontWait ? MSG_DONTWAIT : 0));
    if (n < 0) {
        c->lastErrno = errno;
        if (retryable(errno)) BIO_set_retry_write(bio);
    }
    return (int)n;
}

int channelRead(BIO *bio, char *data, int cap) {
    Channel *c = static_cast<Channel *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t n = recv(c->fd, data, (size_t)cap, c->dontWait ? MSG_DONTWAIT : 0);
    if (n < 0) {
        c->lastErrno = errno;
        if (retryable(errno)) BIO_set_retry_read(bio);
    }
    return (int)n;
}

long channelControl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD *channelMethod() {
    static BIO_METHOD *method = nullptr;
    static std::once_flag made;
    std::call_once(made, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ravlyn socket");
        if (!method) return;
        BIO_meth_set_write(method, channelWrite);
        BIO_meth_set_read(method, channelRead);
        BIO_meth_set_ctrl(method, channelControl);
    });
    return method;
}

// ---------------------------------------------------------------------------
// Sessions by descriptor. The map is never destroyed, so a thread still
// sending while the process exits never meets a destroyed map.

std::mutex registryLock;
std::map<int, std::shared_ptr<Session>> &registry() {
    static auto *sessions = new std::map<int, std::shared_ptr<Session>>();
    return *sessions;
}

std::shared_ptr<Session> sessionOf(int fd) {
    std::lock_guard<std::mutex> hold(registryLock);
    auto found = registry().find(fd);
    return found == registry().end() ? nullptr : found->second;
}

// ---------------------------------------------------------------------------
// Set-up and handshake

bool isAddressLiteral(const char *host) {
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

const char *openSSLReason(unsigned long code, const char *fallback) {
    const char *reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? reason : fallback;
}

// OpenSSL says only "system lib" for a file it cannot open; the file's own
// reason (missing, no permission) tells the broadcaster what to mend.
const char *caFileReason(const char *path) {
    FILE *file = fopen(path, "r");
    if (!file) return strerror(errno);
    fclose(file);
    return openSSLReason(ERR_peek_last_error(), "no certificate found");
}

bool loadTrust(Session *s, const SocketTLSOptions *o, char *error, size_t cap) {
    if (!o->verify) {
        SSL_CTX_set_verify(s->context, SSL_VERIFY_NONE, nullptr);
        return true;
    }
    SSL_CTX_set_verify(s->context, SSL_VERIFY_PEER, nullptr);
    bool ownFile = o->caFile && o->caFile[0];
    int loaded = ownFile ? SSL_CTX_load_verify_locations(s->context, o->caFile, nullptr)
                         : SSL_CTX_set_default_verify_paths(s->context);
    if (loaded == 1) return true;
    if (ownFile)
        textFormat(error, cap, "TLS: cannot read the certificate authorities in ServerTLSCAFile %s (%s)", o->caFile,
                   caFileReason(o->caFile));
    else
        textFormat(error, cap, "TLS: cannot read the system's trust store (%s)",
                   openSSLReason(ERR_peek_last_error(), "unknown reason"));
    return false;
}

// The name check: an address literal against the certificate's IP entries,
// anything else against its DNS names. SNI carries names only.
bool expectHost(Session *s, const SocketTLSOptions *o) {
    bool literal = isAddressLiteral(o->host);
    if (!literal && SSL_set_tlsext_host_name(s->ssl, o->host) != 1) return false;
    if (!o->verify) return true;
    if (literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), o->host) == 1;
    SSL_set_hostflags(s->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(s->ssl, o->host) == 1;
}

bool setUp(Session *s, const SocketTLSOptions *o, char *error, size_t cap) {
    BIO_METHOD *method = channelMethod();
    s->context = method ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (!s->context || SSL_CTX_set_min_proto_version(s->context, TLS1_2_VERSION) != 1) {
        textFormat(error, cap, "TLS: cannot set up a session (%s)",
                   openSSLReason(ERR_peek_last_error(), "out of memory"));
        return false;
    }
    if (!loadTrust(s, o, error, cap)) return false;
    s->ssl = SSL_new(s->context);
    BIO *bio = s->ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        textFormat(error, cap, "TLS: cannot set up a session (out of memory)");
        return false;
    }
    BIO_set_data(bio, &s->channel);
    BIO_set_init(bio, 1);
    SSL_set_bio(s->ssl, bio, bio);
    if (!expectHost(s, o)) {
        textFormat(error, cap, "TLS: cannot use the server name %s for the certificate check", o->host);
        return false;
    }
    return true;
}

// Replies that are not TLS records, or no reply at all before the close: a
// plain server on that port.
bool notTLS(int sslError, unsigned long code) {
    if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) return true;
    if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
    switch (ERR_GET_REASON(code)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_HTTP_REQUEST:
        return true;
    default:
        return false;
    }
}

void describeFailure(Session *s, const SocketTLSOptions *o, int sslError, char *error, size_t cap) {
    long verified = SSL_get_verify_result(s->ssl);
    unsigned long code = ERR_peek_last_error();
    if (o->verify && verified != X509_V_OK) {
        textFormat(error, cap, "TLS: certificate verify failed for %s: %s", o->host,
                   X509_verify_cert_error_string(verified));
    } else if (notTLS(sslError, code)) {
        const char *closed = s->channel.lastErrno ? strerror(s->channel.lastErrno) : "connection closed";
        textFormat(error, cap, "TLS: %s does not speak TLS on port %u (%s)", o->host, (unsigned)o->port,
                   openSSLReason(code, closed));
    } else {
        textFormat(error, cap, "TLS: handshake with %s on port %u failed (%s)", o->host, (unsigned)o->port,
                   openSSLReason(code, "unknown reason"));
    }
}

// Drives the handshake on a non-blocking channel; poll waits for the
// direction OpenSSL asks for, never past the deadline.
bool handshake(Session *s, const SocketTLSOptions *o, int timeoutMillis, char *error, size_t cap) {
    long long deadline = monotonicMilliseconds() + timeoutMillis;
    s->channel.dontWait = true;
    for (;;) {
        ERR_clear_error();
        s->channel.lastErrno = 0;
        int result = SSL_connect(s->ssl);
        if (result == 1) break;
        int sslError = SSL_get_error(s->ssl, result);
        short events = sslError == SSL_ERROR_WANT_READ ? POLLIN : sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!events) {
            describeFailure(s, o, sslError, error, cap);
            return false;
        }
        int ready = 0;
        do {
            long long left = deadline - monotonicMilliseconds();
            if (left <= 0) break;
            struct pollfd p = {s->channel.fd, events, 0};
            ready = poll(&p, 1, (int)left);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) {
            textFormat(error, cap, "TLS: no TLS handshake from %s on port %u within %d s (%s)", o->host,
                       (unsigned)o->port, (timeoutMillis + 999) / 1000,
                       ready < 0 ? strerror(errno) : "does the server speak TLS on that port?");
            return false;
        }
    }
    s->channel.dontWait = false;
    // From here on an end without close_notify reads as the peer closing,
    // the way a plain connection ends.
    SSL_set_options(s->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return true;
}

// ---------------------------------------------------------------------------
// Sends and receives

// After a failed SSL call: true when it was only interrupted and is to be
// repeated; otherwise errno says what happened, the way send/recv would.
bool interruptedOnly(Session *s, int sslError) {
    int err = s->channel.lastErrno;
    if ((sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) && err == EINTR) return true;
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE)
        errno = EAGAIN;  // the socket's time-out passed
    else if (sslError == SSL_ERROR_SYSCALL)
        errno = err ? err : ECONNRESET;
    else
        errno = EPROTO;
    return false;
}

// A TLS server sends records of its own (session tickets) that a client
// which only sends never reads; closing with them unread would make the close
// a reset, which can cost the server the request it has not read yet.
void discardUnread(int fd) {
    char unread[4096];
    for (int i = 0; i < 16 && recv(fd, unread, sizeof unread, MSG_DONTWAIT) > 0; i++) {
    }
}

int clampLength(size_t length) { return length > (size_t)INT_MAX ? INT_MAX : (int)length; }

// One SSL_write or SSL_read (transfer) on the session, repeated while it
// was only interrupted. A clean end of the session reads as 0.
template <typename Transfer> ssize_t throughSession(Session *s, Transfer transfer) {
    std::lock_guard<std::mutex> hold(s->lock);
    for (;;) {
        ERR_clear_error();
        s->channel.lastErrno = 0;
        int moved = transfer(s->ssl);
        if (moved > 0) return moved;
        int sslError = SSL_get_error(s->ssl, moved);
        if (sslError == SSL_ERROR_ZERO_RETURN) return 0;
        if (!interruptedOnly(s, sslError)) return -1;
    }
}

}  // namespace

int socketStartTLS(int fd, const SocketTLSOptions *options, int timeoutMillis, char *error, size_t cap) {
    textFormat(error, cap, "%s", "");
    if (fd < 0 || !options || !options->host) {
        textFormat(error, cap, "TLS: no connection to start a session on");
        return 0;
    }
    socketEndTLS(fd);  // one left by an earlier descriptor of the same number
    auto session = std::make_shared<Session>();
    session->channel.fd = fd;
    if (!setUp(session.get(), options, error, cap) || !handshake(session.get(), options, timeoutMillis, error, cap))
        return 0;
    std::lock_guard<std::mutex> hold(registryLock);
    registry()[fd] = session;
    return 1;
}

int socketHasTLS(int fd) { return sessionOf(fd) ? 1 : 0; }


int socketTLSSend(int fd, const void *data, size_t length, ssize_t *result) {
    std::shared_ptr<Session> s = sessionOf(fd);
    if (!s) return 0;
    *result = length == 0 ? 0 : throughSession(s.get(), [&](SSL *ssl) { return SSL_write(ssl, data, clampLength(length)); });
    return 1;
}

int socketTLSReceive(int fd, void *buffer, size_t cap, ssize_t *result) {
    std::shared_ptr<Session> s = sessionOf(fd);
    if (!s) return 0;
    *result = cap == 0 ? 0 : throughSession(s.get(), [&](SSL *ssl) { return SSL_read(ssl, buffer, clampLength(cap)); });
    return 1;
}

int socketTLSReadable(int fd) {
    std::shared_ptr<Session> s = sessionOf(fd);
    if (!s) return -1;
    std::lock_guard<std::mutex> hold(s->lock);
    if (SSL_pending(s->ssl) > 0) return 1;
    s->channel.dontWait = true;
    ERR_clear_error();
    char peek;
    int got = SSL_peek(s->ssl, &peek, 1);
    int sslError = got > 0 ? SSL_ERROR_NONE : SSL_get_error(s->ssl, got);
    s->channel.dontWait = false;
    // Only "nothing yet" waits; data, the end or a failure are for the receive to report.
    return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE ? 0 : 1;
}

void socketEndTLS(int fd) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> hold(registryLock);
        auto found = registry().find(fd);
        if (found == registry().end()) return;
        s = found->second;
        registry().erase(found);
    }
    // No close_notify: Icecast 2.4 ends a TLS source only when a read fails,
    // and after a close_notify its read returns 0 for good, so the source would
    // stay on its mount. A bare close ends the session as it ends a plain
    // connection. A send blocked on another thread keeps the session; it is
    // released when that send returns.
    discardUnread(fd);
}
