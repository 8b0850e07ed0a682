// The console nobody reads: ravlyn's standard output is a small pipe that is
// left unread for 20 s while it streams and titles keep changing, as on a
// paused terminal or a stalled log pipe. Nothing but the console writer may
// wait for it: no xrun caused by ravlyn, no "Process error" from jackd, no
// period of audio lost, the same connection all along; the lines that did not
// fit the console's queue are counted in one line once the pipe is read again.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <thread>

#include "live_common.h"

namespace {

using live::Rig;
using live::StreamSettings;

// jackd's own reports of a client that did not finish its cycle in time.
size_t jackCountOf(Rig &rig, const std::string &what) {
    return rtest::countOf(rig.jack.proc.out() + rig.jack.proc.err(), what);
}

// Writes a new, long title into the file every half second until stopped:
// each becomes a console line of about 900 bytes, so a 4 KiB pipe fills in
// a few seconds.
struct TitleWriter {
    std::atomic<bool> stop{false};
    std::thread thread;
    void start(const std::string &path) {
        thread = std::thread([this, path] {
            for (int n = 0; !stop.load(); n++) {
                rtest::writeFile(path, "Artist " + std::to_string(n) + " - " + std::string(880, 'x') + "\n");
                rtest::sleepSeconds(0.5);
            }
        });
    }
    ~TitleWriter() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

TEST(ConsoleStall, UnreadStdoutNeverHoldsTheJackThread) {
    const double kHeldSeconds = 20;
    Rig rig;
    ASSERT_TRUE(rig.startJack());
    ASSERT_TRUE(rig.ice.start());
    StreamSettings s;
    s.titleFile = rig.dir.file("title.txt");
    rtest::writeFile(s.titleFile, "First - Title\n");
    rig.writeConfig(s, rig.ice.port);
    rig.ravlyn.outPipeBytes = 4096;
    // A queue of 8 lines (a test seam; the program's holds 256) fills
    // within the hold, so lines are dropped and counted.
    rig.extraEnv.push_back("RAVLYN_TEST_CONSOLE_LINES=8");
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 15));
    TitleWriter titles;
    titles.start(s.titleFile);
    rtest::sleepSeconds(2);

    size_t errorsBefore = jackCountOf(rig, "Process error"), xrunsBefore = jackCountOf(rig, "client = ravlyn");
    rig.ravlyn.holdOutput(true);
    rtest::sleepSeconds(kHeldSeconds);
    size_t errorsHeld = jackCountOf(rig, "Process error") - errorsBefore;
    size_t xrunsHeld = jackCountOf(rig, "client = ravlyn") - xrunsBefore;
    EXPECT_TRUE(rig.ravlyn.running());
    size_t outputBefore = rtest::countOf(rig.ravlyn.out(), "OUTPUT: ");
    rig.ravlyn.holdOutput(false);

    // Read again: the drop is told, and the lines go on after it.
    EXPECT_TRUE(live::waitUntil(10, [&] { return rtest::countOf(rig.ravlyn.out(), "CONSOLE: ") > 0; }));
    EXPECT_TRUE(live::waitUntil(15, [&] { return rtest::countOf(rig.ravlyn.out(), "OUTPUT: ") >= outputBefore + 3; }));
    titles.stop = true;
    std::vector<std::string> notes = live::linesStartingWith(rig.ravlyn.out(), "CONSOLE: ");
    ASSERT_FALSE(notes.empty());
    EXPECT_GT(atol(notes[0].c_str() + strlen("CONSOLE: ")), 0) << notes[0];
    EXPECT_NE(notes[0].find(" lines dropped (standard output was not read)"), std::string::npos) << notes[0];
    live::expectJackClientAlive(rig);
    // The feed thread never waited: JACK's periods all went into the ring
    // buffers, and the stream stayed on its first connection.
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "ringbuffer full"), 0u);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n"), 1u);
    live::expectToneOnMount(rig, s.mount, 3);
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "could not keep up"), 0u);
    EXPECT_EQ(errorsHeld, 0u) << rig.jack.proc.err();
    EXPECT_EQ(xrunsHeld, 0u) << rig.jack.proc.err();
    EXPECT_EQ(jackCountOf(rig, "Process error") - errorsBefore, 0u);
    EXPECT_EQ(jackCountOf(rig, "client = ravlyn") - xrunsBefore, 0u);

    // Audio a listener missed: the periods the callback could not store.
    long periods = 0;
    for (const std::string &line : live::linesStartingWith(rig.ravlyn.out(), "ringbuffer full")) {
        size_t open = line.rfind(" (");
        periods += open != std::string::npos && line.find(" times)", open) != std::string::npos ? atol(line.c_str() + open + 2) : 1;
    }
    printf("FIGURES console_stall: held_s=%.0f heard_s=%.1f jack_process_errors=%zu ravlyn_xruns=%zu "
           "connections=%zu console_note=\"%s\"\n",
           kHeldSeconds, kHeldSeconds - (double)periods * 1024 / 44100, jackCountOf(rig, "Process error"),
           jackCountOf(rig, "client = ravlyn"), rtest::countOf(rig.ravlyn.out(), "SERVER: Connected\n"),
           notes.empty() ? "" : notes[0].c_str());
}

}  // namespace
