// The console nobody reads: ravlyn's standard output is a small pipe that is
// left unread for 20 s while it streams and titles keep changing, as on a
// paused terminal or a stalled log pipe. JACK's real-time thread must never
// wait for it: no xrun caused by ravlyn, no "Process error" from jackd, and
// the stream goes on once the pipe is read again.
#include <atomic>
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
    ASSERT_TRUE(rig.startRavlyn({"tone:out_l", "tone:out_r"}));
    ASSERT_TRUE(rig.connected());
    ASSERT_TRUE(rig.ice.waitForMount(s.mount, 15));
    TitleWriter titles;
    titles.start(s.titleFile);
    rtest::sleepSeconds(2);

    size_t errorsBefore = jackCountOf(rig, "Process error"), xrunsBefore = jackCountOf(rig, "client = ravlyn");
    rig.ravlyn.holdOutput(true);
    rtest::sleepSeconds(kHeldSeconds);
    // Held this long, the feed thread waits on the full pipe and the ring
    // buffers overflow: the callback counted what it could not store.
    size_t errorsHeld = jackCountOf(rig, "Process error") - errorsBefore;
    size_t xrunsHeld = jackCountOf(rig, "client = ravlyn") - xrunsBefore;
    EXPECT_TRUE(rig.ravlyn.running());
    size_t outputBefore = rtest::countOf(rig.ravlyn.out(), "OUTPUT: ");
    rig.ravlyn.holdOutput(false);

    // Read again: the overflow is reported and the stream goes on.
    EXPECT_TRUE(live::waitUntil(10, [&] { return rtest::countOf(rig.ravlyn.out(), "ringbuffer full") > 0; }));
    EXPECT_TRUE(live::waitUntil(15, [&] { return rtest::countOf(rig.ravlyn.out(), "OUTPUT: ") >= outputBefore + 3; }));
    titles.stop = true;
    live::expectJackClientAlive(rig);
    // The feed thread prints its console lines itself, so it waited on the
    // pipe too and Icecast may have dropped the silent source meanwhile;
    // then the usual reconnect brings the stream back.
    live::expectToneOnMount(rig, s.mount, 3);
    // Icecast read all it was sent: the console, not the server, held the stream.
    EXPECT_EQ(rtest::countOf(rig.ravlyn.out(), "could not keep up"), 0u);
    EXPECT_EQ(errorsHeld, 0u) << rig.jack.proc.err();
    EXPECT_EQ(xrunsHeld, 0u) << rig.jack.proc.err();
    EXPECT_EQ(jackCountOf(rig, "Process error") - errorsBefore, 0u);
    EXPECT_EQ(jackCountOf(rig, "client = ravlyn") - xrunsBefore, 0u);

    printf("FIGURES console_stall: held_s=%.0f jack_process_errors=%zu ravlyn_xruns=%zu ringbuffer_full_lines=%zu\n",
           kHeldSeconds, jackCountOf(rig, "Process error"), jackCountOf(rig, "client = ravlyn"),
           rtest::countOf(rig.ravlyn.out(), "ringbuffer full"));
    for (const std::string &line : live::linesStartingWith(rig.ravlyn.out(), "ringbuffer full"))
        printf("  %s\n", line.c_str());
}

}  // namespace
