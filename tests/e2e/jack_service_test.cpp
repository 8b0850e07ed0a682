// The service set-up of packaging/systemd as a JACK machine runs it: the
// example JACK server unit's command, user group and environment, and a
// ravlyn of another user with the example environment file. The two units'
// users are played by "daemon" (JACK) and "nobody" (ravlyn), switched to with
// setpriv, so the test needs root; the server gets a name of its own.
#include <unistd.h>

#include <map>
#include <sstream>

#include "live_common.h"

namespace {

const std::string kPackaging = std::string(RAVLYN_SOURCE_DIR) + "/packaging/systemd/";

// Values of "Key=value" lines (the last one of a key wins); "Environment="
// lines of a unit add their NAME=value to environment.
struct SettingLines {
    std::map<std::string, std::string> values;
    std::vector<std::string> environment;
};

SettingLines readSettingLines(const std::string &path) {
    SettingLines s;
    std::istringstream in(rtest::readFile(path));
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "Environment")
            s.environment.push_back(value);
        else
            s.values[key] = value;
    }
    return s;
}

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// setpriv in front of a command: the user, its group and, for the client, the
// shared group as a supplementary one, as User=, Group= and useradd --groups give.
std::vector<std::string> asUser(const std::string &user, const std::string &group, const std::string &extraGroup,
                                const std::vector<std::string> &env, const std::vector<std::string> &command) {
    std::vector<std::string> argv{"setpriv", "--reuid=" + user, "--regid=" + group};
    if (extraGroup.empty())
        argv.push_back("--clear-groups");
    else
        argv.push_back("--groups=" + extraGroup);
    argv.push_back("env");
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

TEST(JackService, TheExampleFilesShareOneGroupAndTheVariablesJACKNeeds) {
    SettingLines jack = readSettingLines(kPackaging + "ravlyn-jackd.service");
    SettingLines ravlyn = readSettingLines(kPackaging + "ravlyn@.service");
    SettingLines env = readSettingLines(kPackaging + "studio.env");
    for (const char *name : {"RAVLYN_ARGS", "JACK_DEFAULT_SERVER", "JACK_PROMISCUOUS_SERVER"})
        EXPECT_FALSE(env.values[name].empty()) << name;
    const std::string group = env.values["JACK_PROMISCUOUS_SERVER"];
    EXPECT_EQ(jack.values["Group"], group);
    EXPECT_EQ(ravlyn.values["Group"], group);
    EXPECT_TRUE(live::contains(jack.environment, "JACK_PROMISCUOUS_SERVER=" + group));
    EXPECT_NE(jack.values["ExecStart"].find(" -d dummy "), std::string::npos) << "runs without a sound card";
    EXPECT_NE(ravlyn.values["After"].find("ravlyn-jackd.service"), std::string::npos) << ravlyn.values["After"];
    EXPECT_EQ(ravlyn.values["After"].find("jackd.service "), std::string::npos) << "no unit Debian does not ship";
    EXPECT_EQ(ravlyn.values["EnvironmentFile"], "/etc/ravlyn/%i.env");
}

// A JACK server started as the example unit starts it, as its own user, and
// ravlyn as another user in the shared group: with the environment file's
// variables it joins and connects its ports; without JACK_PROMISCUOUS_SERVER
// it finds no server and exits with status 1.
TEST(JackService, RavlynOfAnotherUserJoinsTheExampleJackServer) {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    SettingLines jack = readSettingLines(kPackaging + "ravlyn-jackd.service");
    SettingLines env = readSettingLines(kPackaging + "studio.env");
    const std::string group = jack.values["Group"];
    const std::string server = "svc" + std::to_string(getpid());

    rtest::TempDir home;
    ASSERT_TRUE(rtest::chownToUnprivileged(home.path));
    std::vector<std::string> serverEnv = jack.environment;
    serverEnv.push_back("HOME=" + home.path);
    serverEnv.push_back("JACK_DEFAULT_SERVER=" + server);  // for jack_wait; jackd takes -n
    std::vector<std::string> command = words(jack.values["ExecStart"]);
    ASSERT_GE(command.size(), 2u);
    command.insert(command.begin() + 1, {"-n", server});
    rtest::Process jackd;
    ASSERT_TRUE(jackd.start(asUser("daemon", group, "", serverEnv, command)));
    std::vector<std::string> wait = words(jack.values["ExecStartPost"]);
    ASSERT_EQ(rtest::runCommand(asUser("daemon", group, "", serverEnv, wait), 30), 0) << jackd.err();

    rtest::writeFile(home.file("studio.cfg"), "ServerType=Icecast2\nServer=127.0.0.1\nPort=9\nLogFile=" +
                                                  home.file("studio") + "\nAutomaticReconnectSecs=60\n");
    std::vector<std::string> ravlynEnv{"HOME=" + home.path, "JACK_NO_START_SERVER=1",
                                       "JACK_DEFAULT_SERVER=" + server};
    for (const auto &v : env.values)
        if (v.first != "JACK_DEFAULT_SERVER" && v.first != "RAVLYN_ARGS") ravlynEnv.push_back(v.first + "=" + v.second);
    std::vector<std::string> run{RAVLYN_BINARY, "-c", home.file("studio.cfg"), "-n", "ravlyn-studio"};
    for (const std::string &w : words(env.values["RAVLYN_ARGS"])) run.push_back(w);

    rtest::Process joined;
    ASSERT_TRUE(joined.start(asUser("nobody", "nogroup", group, ravlynEnv, run)));
    EXPECT_TRUE(joined.waitForOutput("Server: Icecast2 127.0.0.1:9", 20)) << joined.out() << joined.err();
    std::string listed;
    rtest::runCommand(asUser("daemon", group, "", serverEnv, {"jack_lsp", "-c"}), 20, &listed);
    EXPECT_NE(listed.find("ravlyn-studio:in_1\n   system:capture_1"), std::string::npos) << listed;
    joined.stop();

    std::vector<std::string> without;
    for (const std::string &v : ravlynEnv)
        if (v.compare(0, 24, "JACK_PROMISCUOUS_SERVER=") != 0) without.push_back(v);
    rtest::Process refused;
    ASSERT_TRUE(refused.start(asUser("nobody", "nogroup", group, without, run)));
    EXPECT_EQ(refused.wait(30), 1) << refused.out() << refused.err();
    EXPECT_NE((refused.out() + refused.err()).find("jack server not running?"), std::string::npos)
        << refused.out() << refused.err();
    jackd.stop();
}

}  // namespace
