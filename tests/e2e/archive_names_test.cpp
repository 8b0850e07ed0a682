// Archives an engineer can use, from a real stream (dummy JACK, tone client,
// a private Icecast2): names from ArchiveNameTemplate.
#include <signal.h>
#include <string.h>
#include <time.h>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

// The file is named by the template at the local time of the connection,
// and holds the stream.
TEST(ArchiveNames, TemplateNamesTheFileByTheConnectionTime) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    rig.makeArchiveDir();
    StreamSettings s;
    s.archive = true;
    s.extra = "ArchiveNameTemplate=%Y-%m-%d_%H-%M-%S_{name}\n";
    time_t before = time(nullptr);
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    time_t after = time(nullptr);
    rtest::sleepSeconds(3);
    rig.ravlyn.signal(SIGINT);
    EXPECT_EQ(rig.ravlyn.wait(30), 0);

    std::vector<std::string> files = rtest::listDir(rig.archiveDir());
    ASSERT_EQ(files.size(), 1u);
    struct tm stamp = {};
    const char *rest = strptime(files[0].c_str(), "%Y-%m-%d_%H-%M-%S", &stamp);
    ASSERT_NE(rest, nullptr) << files[0];
    EXPECT_EQ(files[0].size(), 19 + strlen("_live test.ogg")) << files[0];
    EXPECT_STREQ(rest, "_live test.ogg");
    stamp.tm_isdst = -1;
    time_t named = mktime(&stamp);
    EXPECT_GE(named, before);
    EXPECT_LE(named, after);
    EXPECT_EQ(rtest::runCommand({"oggz-validate", rig.archiveDir() + "/" + files[0]}, 30), 0);
}

}  // namespace
