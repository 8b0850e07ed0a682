// A private Icecast2 on loopback for the end-to-end tests.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "harness.h"

namespace rtest {

// Runs a private icecast2 process on loopback and answers questions about its mounts. start()
// writes a configuration into the server's own temporary directory, launches icecast and polls the
// error log and status page until the sockets are known to be its own. After that the mount
// queries fetch the admin statistics afresh on each call, cut out one source element and read a
// tag from it by plain text search. Values are escaped on the way into the configuration and into
// that search, and unescaped on the way out. The queries need the ports that start() sets.
static std::string xmlEscape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Works in one pass from left to right and never rescans its own output, so "&amp;lt;" becomes
// "&lt;" and not "<".
static std::string xmlUnescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        size_t semi = s.find(';', i);
        if (semi == std::string::npos) {
            out += s[i];
            continue;
        }
        std::string name = s.substr(i + 1, semi - i - 1);
        // Stays -1 for an entity not handled below. Only its '&' is then copied here and the loop
        // copies the rest, so "&nbsp;" comes out unchanged.
        long code = -1;
        if (name == "amp") code = '&';
        else if (name == "lt") code = '<';
        else if (name == "gt") code = '>';
        else if (name == "quot") code = '"';
        else if (name == "apos") code = '\'';
        else if (name.size() > 1 && name[0] == '#')
            code = name[1] == 'x' ? strtol(name.c_str() + 2, nullptr, 16) : strtol(name.c_str() + 1, nullptr, 10);
        if (code < 0) {
            out += s[i];
            continue;
        }
        // UTF-8 for character references.
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            // Two-byte example: "&#233;" and "&#xE9;" both give 233, which is written as 0xC0 | 3
            // = 0xC3 and 0x80 | 41 = 0xA9.
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        // Leaves i on the semicolon; the loop's increment then steps past the whole entity.
        i = semi;
    }
    return out;
}

// `inside` goes in as it is, so it must be finished XML lines, each ending in a newline, or empty
// for a plain socket.
static std::string listenSocket(int port, const std::string &inside) {
    return "  <listen-socket>\n"
           "    <port>" + std::to_string(port) + "</port>\n"
           "    <bind-address>127.0.0.1</bind-address>\n" + inside +
           "  </listen-socket>\n";
}

// Plain: a shoutcast-mount inside the listen socket opens port + 1 for
// password-line sources as well. TLS: Icecast does not carry <ssl> over to
// that implied socket, so port + 1 is a listen socket of its own (taking the
// mount from the top level), and a plain socket serves the harness' queries.
static std::string listenSockets(const IcecastServer &s, const std::string &shoutcastMount) {
    std::string mount = "<shoutcast-mount>" + xmlEscape(shoutcastMount) + "</shoutcast-mount>\n";
    if (s.tlsCertificate.empty()) return listenSocket(s.port, "    " + mount);
    // With port 8000 and plainPort 9000 this gives TLS on 8000 and 8001 and plain HTTP on 9000.
    return "  " + mount + listenSocket(s.port, "    <ssl>1</ssl>\n") +
           listenSocket(s.port + 1, "    <shoutcast-compat>1</shoutcast-compat>\n    <ssl>1</ssl>\n") +
           listenSocket(s.plainPort, "");
}

// The queue is never smaller than the burst: a burstSize of 65535 leaves it at 524288, one of
// 1000000 raises it to 1000000. The log directory is the server's own directory, which is where
// errorLog() looks for error.log. Ports must be chosen before the call, as they are written into
// the text.
static std::string configXml(const IcecastServer &s, const std::string &shoutcastMount) {
    std::string d = xmlEscape(s.dir.path);
    return "<icecast>\n"
           "  <location>loopback</location>\n"
           "  <admin>test@localhost</admin>\n"
           "  <hostname>127.0.0.1</hostname>\n"
           "  <limits>\n"
           "    <clients>100</clients>\n"
           "    <sources>20</sources>\n"
           "    <queue-size>" + std::to_string(s.burstSize > 524288 ? s.burstSize : 524288) + "</queue-size>\n"
           "    <client-timeout>30</client-timeout>\n"
           "    <header-timeout>15</header-timeout>\n"
           "    <source-timeout>" + std::to_string(s.sourceTimeout) + "</source-timeout>\n"
           "    <burst-size>" + std::to_string(s.burstSize) + "</burst-size>\n"
           "  </limits>\n"
           "  <authentication>\n"
           "    <source-password>" + xmlEscape(s.sourcePassword) + "</source-password>\n"
           "    <relay-password>" + xmlEscape(s.sourcePassword) + "</relay-password>\n"
           "    <admin-user>" + xmlEscape(s.adminUser) + "</admin-user>\n"
           "    <admin-password>" + xmlEscape(s.adminPassword) + "</admin-password>\n"
           "  </authentication>\n"
           + listenSockets(s, shoutcastMount) +
           "  <mount type=\"normal\">\n"
           "    <mount-name>" + xmlEscape(shoutcastMount) + "</mount-name>\n"
           "    <charset>UTF-8</charset>\n"
           "  </mount>\n"
           "  <fileserve>1</fileserve>\n"
           "  <paths>\n"
           "    <basedir>" + d + "</basedir>\n"
           "    <logdir>" + d + "</logdir>\n"
           "    <webroot>/usr/share/icecast2/web</webroot>\n"
           "    <adminroot>/usr/share/icecast2/admin</adminroot>\n"
           + (s.tlsCertificate.empty() ? std::string()
                                       : "    <ssl-certificate>" + xmlEscape(s.tlsCertificate) + "</ssl-certificate>\n") +
           "  </paths>\n"
           "  <logging>\n"
           "    <accesslog>access.log</accesslog>\n"
           "    <errorlog>error.log</errorlog>\n"
           "    <loglevel>4</loglevel>\n"
           "    <logsize>100000</logsize>\n"
           "  </logging>\n"
           "  <security><chroot>0</chroot></security>\n"
           "</icecast>\n";
}

// On Linux the main thread's id equals the process id. It matters because a parent-death signal
// fires when the thread that started the child ends, so a server started from a short-lived helper
// thread would be killed along with that thread.
static bool startedOnMainThread() { return syscall(SYS_gettid) == getpid(); }

bool IcecastServer::start(int wantedPort, const std::string &shoutcastMount) {
    stop();
    // Icecast writes its logs here, so the directory has to belong to the user it runs as.
    if (dir.path.empty() || !chownToUnprivileged(dir.path)) return false;
    std::string config = dir.file("icecast.xml");
    // A port picked here may be taken by a parallel test before icecast binds
    // it; icecast then exits at once and another pair is tried.
    for (int attempt = 0; attempt < (wantedPort ? 1 : 4); ++attempt) {
        port = wantedPort ? wantedPort : freeTcpPort(true);
        plainPort = tlsCertificate.empty() ? port : freeTcpPort();
        if (port <= 0 || plainPort <= 0) return false;
        writeFile(config, configXml(*this, shoutcastMount));
        unlink(dir.file("error.log").c_str());  // judge this attempt's log only
        std::vector<std::string> argv;
        if (geteuid() == 0) {  // icecast refuses to run as root
            argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
            // Linux clears the parent-death signal when a process changes its user, so setpriv
            // must set it as part of the switch.
            if (startedOnMainThread()) argv.push_back("--pdeathsig=KILL");
        }
        // setpriv replaces itself with icecast, so proc's pid is the server's own and signals
        // reach it directly.
        argv.insert(argv.end(), {"icecast2", "-c", config});
        if (!proc.start(argv, {}, dir.path)) return false;
        double deadline = monotonicSeconds() + 15.0;
        bool socketTaken = false;
        while (monotonicSeconds() < deadline && proc.running()) {
            // A socket taken by someone else in the meantime is only logged,
            // not fatal, to icecast; the status page on that port may then
            // even be another server's.
            if (errorLog().find("Could not create listener socket") != std::string::npos) {
                socketTaken = true;
                break;
            }
            if (statusJson().find("icestats") != std::string::npos) {
                // The status page only shows that plainPort answers. Port + 1 must be in use too,
                // and the log is read again because a bind failure may have been logged since the
                // check above.
                if (!portFree(port + 1) &&
                    errorLog().find("Could not create listener socket") == std::string::npos)
                    return true;
                socketTaken = true;
                break;
            }
            sleepSeconds(0.05);
        }
        // Must be read before stop(), after which the process is no longer running in either case.
        bool exited = !proc.running();
        proc.stop();
        fprintf(stderr, "harness: icecast on port %d did not come up\n%s%s\n%s\n", port, proc.out().c_str(),
                proc.err().c_str(), errorLog().c_str());
        if (!exited && !socketTaken) break;  // hung rather than refused: no point retrying
    }
    // With port at 0, statusJson() and adminStats() return "" without sending a request.
    port = plainPort = 0;
    return false;
}

void IcecastServer::stop() { proc.stop(5.0); }

// Members are destroyed in reverse order, dir before proc, so without this call the directory
// would be removed while icecast still runs in it.
IcecastServer::~IcecastServer() { stop(); }

bool IcecastServer::running() { return proc.running(); }

// Asks plainPort, since `port` speaks only TLS when a certificate is set.
std::string IcecastServer::statusJson() { return port > 0 ? httpGet(plainPort, "/status-json.xsl") : ""; }

std::string IcecastServer::adminStats() {
    return port > 0 ? httpGet(plainPort, "/admin/stats", adminUser, adminPassword) : "";
}

// The <source mount="..."> element of the admin statistics, "" when absent.
static std::string sourceElement(const std::string &stats, const std::string &mount) {
    // The name is escaped to match the raw XML, and the closing quote keeps "/live" from matching
    // "/live2".
    size_t start = stats.find("<source mount=\"" + xmlEscape(mount) + "\">");
    if (start == std::string::npos) return "";
    size_t end = stats.find("</source>", start);
    // Ending at this source's closing tag keeps elementText() from picking up a value of the next
    // mount.
    return end == std::string::npos ? "" : stats.substr(start, end - start);
}

// Finds the first such tag written without attributes. When it is missing, *text is left
// untouched, which is why callers that ignore the result still return "".
static bool elementText(const std::string &xml, const std::string &tag, std::string *text) {
    size_t open = xml.find("<" + tag + ">");
    if (open == std::string::npos) return false;
    // Skips the tag name and its two brackets, 7 characters for "<title>".
    open += tag.size() + 2;
    size_t close = xml.find("</" + tag + ">", open);
    if (close == std::string::npos) return false;
    *text = xmlUnescape(xml.substr(open, close - open));
    return true;
}

bool IcecastServer::hasMount(const std::string &mount) {
    std::string stats = adminStats();
    if (stats.empty()) return false;
    std::string source = sourceElement(stats, mount);
    // Configured mounts without a source are listed without a connection time.
    std::string connected;
    // Only the presence of source_ip counts; its text is not used.
    return !source.empty() && elementText(source, "source_ip", &connected);
}

// Checks before looking at the clock, so even a zero time-out gets one check. A slow statistics
// request can carry the wait past the deadline.
bool IcecastServer::waitForMount(const std::string &mount, double timeoutSeconds, bool present) {
    double deadline = monotonicSeconds() + timeoutSeconds;
    for (;;) {
        if (hasMount(mount) == present) return true;
        if (monotonicSeconds() >= deadline) return false;
        sleepSeconds(0.1);
    }
}

std::string IcecastServer::mountTitle(const std::string &mount) {
    std::string title;
    elementText(sourceElement(adminStats(), mount), "title", &title);
    return title;
}

std::string IcecastServer::mountContentType(const std::string &mount) {
    std::string type;
    elementText(sourceElement(adminStats(), mount), "server_type", &type);
    return type;
}

long IcecastServer::mountBytesRead(const std::string &mount) {
    std::string bytes;
    // -1 keeps a missing figure apart from a source that has sent 0 bytes.
    if (!elementText(sourceElement(adminStats(), mount), "total_bytes_read", &bytes)) return -1;
    return strtol(bytes.c_str(), nullptr, 10);
}

std::string IcecastServer::listenUrl(const std::string &mount) const {
    return "http://127.0.0.1:" + std::to_string(plainPort) + mount;
}

// `mount` must bring its own leading slash.
std::string IcecastServer::tlsListenUrl(const std::string &mount) const {
    return "https://localhost:" + std::to_string(port) + mount;
}

std::string IcecastServer::errorLog() { return readFile(dir.file("error.log")); }

}  // namespace rtest
