// The service unit as cmake --install leaves it: where it goes, what it runs,
// and that the service manager's own checker finds nothing to say about it;
// and the shared libraries the program needs, as the README lists them.
#include <string.h>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct Installed {
    rtest::TempDir prefix;
    std::string unitPath() const { return prefix.file("lib/systemd/system/ravlyn@.service"); }
    bool install() {
        std::string out, err;
        int status = rtest::runCommand({"cmake", "--install", RAVLYN_BUILD_DIR, "--prefix", prefix.path}, 120, &out, &err);
        EXPECT_EQ(status, 0) << out << err;
        return status == 0;
    }
};

TEST(ServiceUnit, InstalledBesideTheProgramItRuns) {
    Installed i;
    ASSERT_TRUE(i.install());
    ASSERT_TRUE(rtest::fileExists(i.unitPath()));
    std::string unit = rtest::readFile(i.unitPath());
    EXPECT_NE(unit.find("\nExecStart=" + i.prefix.path + "/bin/ravlyn -c /etc/ravlyn/%i.cfg "), std::string::npos)
        << unit;
    EXPECT_TRUE(rtest::fileExists(i.prefix.file("bin/ravlyn")));
    const char *const kLines[] = {
        "Type=notify",        "Restart=on-failure",        "WatchdogSec=60", "User=ravlyn",
        "ProtectSystem=strict", "ReadWritePaths=/var/lib/ravlyn /var/log/ravlyn", "NoNewPrivileges=yes",
        "After=network-online.target sound.target ravlyn-jackd.service",
    };
    for (const char *line : kLines) EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
}

// systemd-analyze verify exits 0 even for keys it ignores, so its output must
// be empty too. An instance name is needed for the template's %i.
TEST(ServiceUnit, SystemdAnalyzeVerifyFindsNothing) {
    Installed i;
    ASSERT_TRUE(i.install());
    std::string instance = i.prefix.file("lib/systemd/system/ravlyn@studio.service");
    rtest::writeFile(instance, rtest::readFile(i.unitPath()));
    std::string out, err;
    EXPECT_EQ(rtest::runCommand({"systemd-analyze", "verify", "--man=no", instance}, 60, &out, &err), 0);
    EXPECT_EQ(out + err, "");

    // The checker does catch a broken unit.
    std::string broken = i.prefix.file("lib/systemd/system/ravlyn@broken.service");
    std::string text = rtest::readFile(i.unitPath());
    text.replace(text.find("Type=notify"), 11, "Type=notfy");
    rtest::writeFile(broken, text);
    rtest::runCommand({"systemd-analyze", "verify", "--man=no", broken}, 60, &out, &err);
    EXPECT_NE(out + err, "");

    // The README's way on a prefix whose manual pages man does not search:
    // MANPATH names them, and the check of Documentation=man:ravlyn(1) passes.
    EXPECT_EQ(rtest::runCommand({"env", "MANPATH=" + i.prefix.path + "/share/man:", "systemd-analyze", "verify",
                                 instance},
                                60, &out, &err),
              0)
        << out << err;
    EXPECT_EQ(out + err, "");

    // The example JACK server unit that ravlyn@ starts after, checked with it.
    std::string jack = i.prefix.file("lib/systemd/system/ravlyn-jackd.service");
    rtest::writeFile(jack, rtest::readFile(std::string(RAVLYN_SOURCE_DIR) + "/packaging/systemd/ravlyn-jackd.service"));
    EXPECT_EQ(rtest::runCommand({"systemd-analyze", "verify", "--man=no", instance, jack}, 60, &out, &err), 0);
    EXPECT_EQ(out + err, "");

    std::string security;
    rtest::runCommand({"systemd-analyze", "security", "--offline=yes", instance}, 60, &security, &err);
    size_t at = security.find("Overall exposure level");
    if (at != std::string::npos) printf("FIGURES %s\n", security.substr(at, security.find('\n', at) - at).c_str());
}

// Every shared library the built program needs comes from a package the
// README's run-time list names (the C and C++ run-time aside).
TEST(RunTimeLibraries, TheReadmeNamesThePackageOfEachOne) {
    std::string needed, err;
    ASSERT_EQ(rtest::runCommand({"readelf", "-d", RAVLYN_BINARY}, 30, &needed, &err), 0) << err;
    const std::string readme = rtest::readFile(std::string(RAVLYN_SOURCE_DIR) + "/README.md");
    const size_t at = readme.find("needs only these shared libraries at run time");
    ASSERT_NE(at, std::string::npos);
    std::string list = readme.substr(at, readme.find("\n\n", at) - at);
    for (char &c : list)
        if (c == '`' || c == '(' || c == ')' || c == ',' || c == '\n') c = ' ';
    std::set<std::string> named;
    std::istringstream words(list);
    for (std::string w; words >> w;) named.insert(w);
    std::istringstream lines(needed);
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        size_t open = line.find("Shared library: [");
        if (open == std::string::npos) continue;
        std::string soname = line.substr(open + 17, line.find(']', open) - open - 17);
        SCOPED_TRACE(soname);
        bool runtime = false;
        // The C and C++ run-times, and the sanitizers' of a sanitizer build.
        for (const char *base : {"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "libpthread.so", "libdl.so",
                                 "libasan.so", "libubsan.so", "libtsan.so"})
            runtime = runtime || soname.compare(0, strlen(base), base) == 0;
        if (runtime) continue;
        std::string owner;
        if (rtest::runCommand({"dpkg", "-S", "*/" + soname}, 30, &owner, &err) != 0) continue;  // not from a package
        std::string package = owner.substr(0, owner.find_first_of(":"));
        EXPECT_EQ(named.count(package), 1u) << package << " is not in the README's list:" << list;
        checked++;
    }
    EXPECT_GT(checked, 5) << needed;
}

}  // namespace
