// Test-made certificates (the openssl command) and the server side of TLS
// for scripted peers (the OpenSSL API).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "harness.h"

namespace rtest {

// Creates certificates with the openssl command and plays the server end of a TLS connection under
// deadlines. make() builds two authorities, then server certificates signed by them, so that a
// client trusting one authority can meet a matching certificate, one from the other authority and
// one for another host. For a connection, accept() has to succeed first: it keeps the descriptor,
// context and session that readSome() and send() work on. readUntil() and readUntilClosed() repeat
// readSome(), which collects the decrypted bytes in received.
static const char kLoopbackNames[] = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1";

// args must not be empty, since args[0] names the command in the failure message.
static bool openssl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    int status = runCommand(argv, 30, &out, &err);
    if (status != 0) fprintf(stderr, "harness: openssl %s failed (%d)\n%s%s\n", args[0].c_str(), status, out.c_str(), err.c_str());
    return status == 0;
}

// A self-signed authority: <name>.pem and <name>.key.
static bool makeAuthority(const TempDir &dir, const std::string &name, const std::string &subject) {
    // With -nodes the key is stored unencrypted, so the signing commands that read it later do not
    // stop for a passphrase.
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    dir.file(name + ".key"), "-out", dir.file(name + ".pem"), "-days", "2", "-subj", subject,
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// A server certificate for `names` signed by the authority, written with its
// key into <name>.pem.
static bool makeServer(const TempDir &dir, const std::string &authority, const std::string &name,
                       const std::string &names) {
    std::string key = dir.file(name + ".key"), request = dir.file(name + ".csr"), cert = dir.file(name + ".crt");
    std::string extensions = dir.file(name + ".ext");
    // The names go in through an extension file because x509 -req does not take extensions over
    // from the request by default.
    writeFile(extensions, names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    if (!openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                  request, "-subj", "/CN=" + name}))
        return false;
    if (!openssl({"x509", "-req", "-in", request, "-CA", dir.file(authority + ".pem"), "-CAkey",
                  dir.file(authority + ".key"), "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions}))
        return false;
    // Certificate and key share one file because accept() loads both from the same path.
    writeFile(dir.file(name + ".pem"), readFile(cert) + readFile(key));
    return chownToUnprivileged(dir.file(name + ".pem"));  // Icecast reads it as the unprivileged user
}

bool TestCertificates::make() {
    // The directory is handed over as well as the PEM files, since opening a file also needs
    // search permission on its directory.
    if (dir.path.empty() || !chownToUnprivileged(dir.path)) return false;
    if (!makeAuthority(dir, "authority", "/CN=ravlyn test authority") ||
        !makeAuthority(dir, "other-authority", "/CN=another test authority") ||
        !makeServer(dir, "authority", "server", kLoopbackNames) ||
        !makeServer(dir, "other-authority", "other-server", kLoopbackNames) ||
        !makeServer(dir, "authority", "wrong-host", "subjectAltName=DNS:elsewhere.example"))
        return false;
    caFile = dir.file("authority.pem");
    otherCaFile = dir.file("other-authority.pem");
    serverPem = dir.file("server.pem");
    otherCaServerPem = dir.file("other-server.pem");
    wrongHostPem = dir.file("wrong-host.pem");
    return true;
}

const TestCertificates *sharedTestCertificates() {
    // Both statics are initialised on the first call, so a failure is remembered too: later calls
    // return null without running openssl again.
    static TestCertificates certificates;
    static const bool made = certificates.make();
    return made ? &certificates : nullptr;
}

// ---------------------------------------------------------------- server side

TlsServerSide::~TlsServerSide() {
    // Both calls accept null, which covers an accept() that was not made or failed halfway. The
    // descriptor stays open, because SSL_set_fd does not pass on its ownership.
    SSL_free(static_cast<SSL *>(ssl_));
    SSL_CTX_free(static_cast<SSL_CTX *>(context_));
}

// Waits until fd is ready for what OpenSSL asked; false at the deadline.
static bool waitFor(int fd, int sslError, double deadline) {
    short events = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    for (;;) {
        // Recomputed on each pass, so a poll interrupted by a signal does not extend the deadline.
        int left = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        if (left <= 0) return false;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, left);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

bool TlsServerSide::accept(int fd, const std::string &pem, double timeoutSeconds) {
    fd_ = fd;
    signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(): a client that left must not end the test program
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // every wait below has a deadline
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    context_ = context;
    if (!context || SSL_CTX_use_certificate_chain_file(context, pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, pem.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    SSL *ssl = SSL_new(context);
    ssl_ = ssl;
    if (!ssl || SSL_set_fd(ssl, fd) != 1) return false;
    double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        int r = SSL_accept(ssl);
        if (r == 1) return true;
        int e = SSL_get_error(ssl, r);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !waitFor(fd, e, deadline)) return false;
    }
}

bool TlsServerSide::readSome(double timeoutSeconds) {
    SSL *ssl = static_cast<SSL *>(ssl_);
    if (!ssl) return false;
    double deadline = monotonicSeconds() + timeoutSeconds;
    char buf[16384];
    for (;;) {
        // OpenSSL may already hold decrypted bytes while the socket is empty; polling then would
        // wait for data that has already arrived.
        if (SSL_pending(ssl) == 0 && !waitFor(fd_, SSL_ERROR_WANT_READ, deadline)) return false;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
            received.append(buf, static_cast<size_t>(n));
            return true;
        }
        int e = SSL_get_error(ssl, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    }
}

bool TlsServerSide::readUntil(const std::string &marker, double timeoutSeconds) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    // received keeps earlier data, so a marker that came in before this call succeeds without
    // reading.
    while (received.find(marker) == std::string::npos) {
        if (!readSome(deadline - monotonicSeconds())) return false;
    }
    return true;
}

void TlsServerSide::readUntilClosed(double timeoutSeconds) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    // A close, an error and the deadline all end the loop alike.
    while (readSome(deadline - monotonicSeconds())) {
    }
}

bool TlsServerSide::send(const std::string &text) {
    SSL *ssl = static_cast<SSL *>(ssl_);
    // One attempt without waiting: true means that the whole text was taken.
    return ssl && !text.empty() && SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

}  // namespace rtest
