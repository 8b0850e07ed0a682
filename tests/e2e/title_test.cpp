// The title file: its first line reaches listeners within about two seconds,
// for Ogg Vorbis as the TITLE comment of a new logical stream, for MP3 as the
// mount's title on Icecast.
#include <unistd.h>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

const double kTitleDeadline = 3.0;

bool changed(Rig &rig, const std::string &title) {
    return rig.ravlyn.waitForOutput("SERVER: Changing metadata to " + title + "\n", kTitleDeadline);
}

bool mountTitleBecomes(Rig &rig, const std::string &mount, const std::string &title) {
    return live::waitUntil(kTitleDeadline, [&] { return rig.ice.mountTitle(mount) == title; });
}

TEST(TitleFile, OggTitleArrivesAsTheCommentOfANewLogicalStream) {
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.titleFile = rig.dir.file("title.txt");
    ASSERT_TRUE(rig.startToneStream(s));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));

    // A listener keeps the raw bytes it receives.
    std::string heard = rig.dir.file("heard.ogg");
    rtest::Process listener;
    ASSERT_TRUE(listener.start({"curl", "-s", "-m", "8", "-o", heard, rig.ice.listenUrl(s.mount)}));
    rtest::sleepSeconds(1.5);

    // The file appears only now; only its first line counts, without CR LF.
    rtest::writeFile(s.titleFile, "First Song\r\nnot this line\n");
    EXPECT_TRUE(changed(rig, "First Song"));
    EXPECT_TRUE(mountTitleBecomes(rig, s.mount, "First Song"));
    listener.wait(15);

    std::string info;
    rtest::runCommand({"ogginfo", heard}, 30, &info);
    EXPECT_NE(info.find("TITLE=First Song"), std::string::npos) << info;
    EXPECT_EQ(info.find("not this line"), std::string::npos);
}

// An MP3 stream on the air whose title file starts with `first`.
StreamSettings mp3WithTitleFile(Rig &rig, const std::string &first) {
    StreamSettings s;
    s.encode = "MP3";
    s.mount = "/live.mp3";
    s.titleFile = rig.dir.file("title.txt");
    rtest::writeFile(s.titleFile, first);
    EXPECT_TRUE(rig.startJack());
    EXPECT_TRUE(rig.ice.start());
    EXPECT_TRUE(rig.startToneStream(s));
    EXPECT_TRUE(rig.connected());
    return s;
}

TEST(TitleFile, Mp3TitleBecomesTheMountTitle) {
    Rig rig;
    StreamSettings s = mp3WithTitleFile(rig, "Artist - Second Song\n");
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 10));
    EXPECT_TRUE(changed(rig, "Artist - Second Song"));
    EXPECT_TRUE(mountTitleBecomes(rig, s.mount, "Artist - Second Song"));

    // The same first line again hands nothing over.
    rtest::writeFile(s.titleFile, "Artist - Second Song\nanother second line\n");
    rtest::sleepSeconds(2.5);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "Changing metadata to"), 1u);

    rtest::writeFile(s.titleFile, "Third Song");  // no line end at all
    EXPECT_TRUE(changed(rig, "Third Song"));
    EXPECT_TRUE(mountTitleBecomes(rig, s.mount, "Third Song"));

    // A first line of 2000 characters: the title is its first 1022; the
    // console line is cut to its 1023-character buffer.
    rtest::writeFile(s.titleFile, std::string(2000, 'x') + "\n");
    EXPECT_TRUE(rig.ravlyn.waitForOutput("SERVER: Changing metadata to " + std::string(1002, 'x') + "\n", kTitleDeadline));
}

// A title file that goes is told once, and once more when it is back; the
// title on air stays meanwhile, and the file's title follows again after.
TEST(TitleFile, AFileThatGoesAndComesBackIsToldOnceEach) {
    Rig rig;
    StreamSettings s = mp3WithTitleFile(rig, "Before\n");
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_TRUE(changed(rig, "Before"));

    const std::string gone = "TITLE: " + s.titleFile +
                             " is gone (No such file or directory); the last title stays on air until it is back\n";
    const std::string back = "TITLE: " + s.titleFile + " can be read; titles follow it\n";
    ASSERT_EQ(unlink(s.titleFile.c_str()), 0);
    EXPECT_TRUE(rig.ravlyn.waitForOutput(gone, 5));
    rtest::sleepSeconds(2.5);  // two polls more: nothing new to tell
    EXPECT_TRUE(mountTitleBecomes(rig, s.mount, "Before"));
    rtest::writeFile(s.titleFile, "After\n");
    EXPECT_TRUE(rig.ravlyn.waitForOutput(back, 5));
    EXPECT_TRUE(changed(rig, "After"));
    rtest::sleepSeconds(1.5);
    const std::string out = rig.ravlyn.out();
    EXPECT_EQ(live::countOf(out, gone), 1u) << out;
    EXPECT_EQ(live::countOf(out, back), 1u) << out;
    std::string log = rtest::readFile(rig.dir.file("ravlyn.log"));
    EXPECT_EQ(live::countOf(log, gone.substr(0, gone.size() - 1)), 1u) << log;
    EXPECT_EQ(live::countOf(log, back.substr(0, back.size() - 1)), 1u) << log;
    rig.report();
}

}  // namespace
