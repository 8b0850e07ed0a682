// The reconnect schedule on a clock the test moves: when the countdown lines
// are said, when the attempts are made, and how refusals back off.
#include <limits.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlyn.h"

namespace {

// One attempt's result as the driver hands it to the schedule.
struct Attempt {
    int outcome;
    // Refusal text; the cases expect the wait to double only while it repeats, and to start again
    // from the delay when it changes.
    const char *answer;
    // Added to the test clock before the result is reported, so the next wait counts from the
    // attempt's end.
    long long takesMillis;
};

// What the reconnect thread did, in the order it did it: "L<n>@<t>" for a
// countdown line saying n seconds, "A@<t>" for an attempt.
std::vector<std::string> drive(ravlynReconnectSchedule *s, const std::vector<Attempt> &attempts,
                               long long lateMillis = 0) {
    std::vector<std::string> done;
    // Starts at the countdown's own origin, so the first line carries the start time, as in
    // "L2@10000".
    long long now = s->countdownFrom;
    size_t next = 0;
    // The pass limit ends the test even if the schedule stays active without moving forward.
    for (int pass = 0; pass < 1000 && s->active; pass++) {
        int seconds = 0;
        long long wakeAt = 0;
        int step = ravlynReconnectStep(s, now, &seconds, &wakeAt);
        if (step == RAVLYN_RECONNECT_COUNTDOWN) {
            // The clock stays put after a line; the next pass asks again at the same time and gets
            // the wait or the attempt.
            done.push_back("L" + std::to_string(seconds) + "@" + std::to_string(now));
        } else if (step == RAVLYN_RECONNECT_CONNECT) {
            done.push_back("A@" + std::to_string(now));
            // An attempt beyond the script is already recorded here, so it shows up as a mismatch
            // and the schedule stays active.
            if (next == attempts.size()) break;
            const Attempt &a = attempts[next++];
            now += a.takesMillis;
            // Delay 2 and cap 20 are fixed here, whatever the case passed to the start, so a case
            // with refusals needs delay 2 for its waits to double evenly.
            ravlynScheduleAfterAttempt(s, now, a.outcome, a.answer, 2, 20);
        } else if (step == RAVLYN_RECONNECT_WAIT) {
            // A wait that is not in the future would leave the clock standing still.
            EXPECT_GT(wakeAt, now);
            now = wakeAt + lateMillis;
        }
    }
    return done;
}

ravlynReconnectSchedule started(long long at, int outcome, const char *answer, int delay, int maxSecs = 20) {
    ravlynReconnectSchedule s{};
    ravlynScheduleStart(&s, at, outcome, answer, delay, maxSecs);
    return s;
}

const Attempt kOnAir = {RAVLYN_OUTCOME_CONNECTED, "", 40};
const Attempt kAway = {RAVLYN_OUTCOME_UNREACHABLE, "", 5};
// Refusals take no time, which keeps the expected times on whole seconds. The text equals the one
// the refused starts use, so it counts as a repeat.
const Attempt kWrongPassword = {RAVLYN_OUTCOME_REFUSED, "Password Failed", 0};
const Attempt kMountInUse = {RAVLYN_OUTCOME_REFUSED, "Server refused the source: 403 Mountpoint in use", 0};
const Attempt kCertificate = {RAVLYN_OUTCOME_TLS_REFUSED, "TLS: certificate verify failed", 0};

TEST(ReconnectSchedule, TimelinesFromTheDropOrTheFailedStart) {
    struct Case {
        const char *label;
        int outcome;  // of the start
        const char *answer;
        int delay;
        std::vector<Attempt> attempts;
        long long lateMillis;  // every wait ends this much later than asked
        std::vector<std::string> expected;
    };
    // Refusal waits run 2, 4, 8, 16, then 20 instead of 32, giving attempts at 12000, 16000,
    // 24000, 40000 and 60000. An unreachable attempt at 16000 takes 5 ms and is followed a second
    // later, at 17005. Lateness does not add up: with 60 ms the line comes at 11060 and the
    // attempt at 12060, not 12120.
    const Case cases[] = {
        {"drop, server back at once: the attempt exactly when the delay has passed", RAVLYN_OUTCOME_CONNECTED, "", 2,
         {kOnAir}, 0, {"L2@10000", "L1@11000", "A@12000"}},
        {"drop, server away: then an attempt a second after each failed one", RAVLYN_OUTCOME_CONNECTED, "", 3,
         {kAway, kAway, kOnAir}, 0, {"L3@10000", "L2@11000", "L1@12000", "A@13000", "A@14005", "A@15010"}},
        {"no server at start-up: the countdown as after a drop", RAVLYN_OUTCOME_UNREACHABLE, "", 2, {kOnAir}, 0,
         {"L2@10000", "L1@11000", "A@12000"}},
        {"late wake-ups: lines and the attempt within the lateness", RAVLYN_OUTCOME_CONNECTED, "", 2, {kOnAir}, 60,
         {"L2@10000", "L1@11060", "A@12060"}},
        {"delay 0: at once", RAVLYN_OUTCOME_CONNECTED, "", 0, {kOnAir}, 0, {"A@10000"}},
        {"refused at start-up: one line per wait, the wait doubling to the cap", RAVLYN_OUTCOME_REFUSED,
         "Password Failed", 2, {kWrongPassword, kWrongPassword, kWrongPassword, kWrongPassword, kOnAir}, 0,
         {"L2@10000", "A@12000", "L4@12000", "A@16000", "L8@16000", "A@24000", "L16@24000", "A@40000", "L20@40000",
          "A@60000"}},
        {"a different answer starts again from the delay", RAVLYN_OUTCOME_REFUSED, "Password Failed", 2,
         {kWrongPassword, kMountInUse, kMountInUse, kOnAir}, 0,
         {"L2@10000", "A@12000", "L4@12000", "A@16000", "L2@16000", "A@18000", "L4@18000", "A@22000"}},
        {"a certificate refusal after a password one is a different answer", RAVLYN_OUTCOME_REFUSED,
         "Password Failed", 2, {kCertificate, kCertificate, kOnAir}, 0,
         {"L2@10000", "A@12000", "L2@12000", "A@14000", "L4@14000", "A@18000"}},
        {"an unreachable server between refusals resets the back-off", RAVLYN_OUTCOME_REFUSED, "Password Failed", 2,
         {kWrongPassword, kAway, kWrongPassword, kOnAir}, 0,
         {"L2@10000", "A@12000", "L4@12000", "A@16000", "A@17005", "L2@17005", "A@19005"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        ravlynReconnectSchedule s = started(10000, k.outcome, k.answer, k.delay);
        EXPECT_EQ(drive(&s, k.attempts, k.lateMillis), k.expected);
        // Holds because each case's script ends with kOnAir.
        EXPECT_EQ(s.active, 0) << "connected ends the schedule";
    }
}

TEST(ReconnectSchedule, ALookAfterSeveralLinesFellDueSaysOnlyTheLatest) {
    ravlynReconnectSchedule s = started(0, RAVLYN_OUTCOME_CONNECTED, "", 5);
    int seconds = 0;
    long long wakeAt = 0;
    // With 5 s from 0, the lines for 5, 4 and 3 fell due at 0, 1000 and 2000; at 2500 only 3 is
    // said.
    EXPECT_EQ(ravlynReconnectStep(&s, 2500, &seconds, &wakeAt), RAVLYN_RECONNECT_COUNTDOWN);
    EXPECT_EQ(seconds, 3);
    EXPECT_EQ(ravlynReconnectStep(&s, 2500, &seconds, &wakeAt), RAVLYN_RECONNECT_WAIT);
    EXPECT_EQ(wakeAt, 3000);
    // The lines for 2 and 1 were never asked for, and the attempt takes precedence over them.
    EXPECT_EQ(ravlynReconnectStep(&s, 5000, &seconds, &wakeAt), RAVLYN_RECONNECT_CONNECT) << "no line once due";
}

TEST(ReconnectSchedule, NothingScheduledIsIdle) {
    ravlynReconnectSchedule s{};
    int seconds = 0;
    long long wakeAt = 0;
    EXPECT_EQ(ravlynReconnectStep(&s, 123, &seconds, &wakeAt), RAVLYN_RECONNECT_IDLE);
    s = started(0, RAVLYN_OUTCOME_CONNECTED, "", 2);
    ravlynScheduleAfterAttempt(&s, 2000, RAVLYN_OUTCOME_NO_RETRY, "", 2, 20);
    // 5000 is well past the time a further attempt would be due, so idle means the schedule has
    // ended, not that it is waiting.
    EXPECT_EQ(ravlynReconnectStep(&s, 5000, &seconds, &wakeAt), RAVLYN_RECONNECT_IDLE) << "encoder failure";
}

TEST(ReconnectSchedule, RefusalWaitDoublesFromTheDelayToTheCap) {
    struct Case {
        int delay, maxSecs, refusals, expected;
    };
    // The wait is the delay doubled once per refusal after the first: 2 s at the 8th is 2 * 128 =
    // 256, and the 9th's 512 is cut to 300. A delay of 0 counts as 1, and a cap below the delay
    // gives the delay. Counts of 500 and 40 check that doubling stops at the cap rather than
    // overflowing an int.
    const Case cases[] = {
        {2, 300, 1, 2},   {2, 300, 2, 4},     {2, 300, 8, 256},   {2, 300, 9, 300},
        {2, 300, 500, 300}, {10, 300, 6, 300}, {0, 300, 1, 1},     {0, 300, 3, 4},
        {10, 5, 3, 10},   {2, 0, 4, 2},       {1, INT_MAX, 40, INT_MAX},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.delay) + " " + std::to_string(k.maxSecs) + " " + std::to_string(k.refusals));
        EXPECT_EQ(ravlynRefusalWaitSeconds(k.delay, k.maxSecs, k.refusals), k.expected);
    }
}

}  // namespace
