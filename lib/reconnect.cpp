// When the next connect attempt is due and which countdown lines come before
// it. Pure arithmetic on the caller's monotonic milliseconds, so the times can
// be checked without waiting for them.
#include <string.h>

#include "ravlyn.h"

int ravlynOutcomeIsRefusal(int outcome) {
    return outcome == RAVLYN_OUTCOME_REFUSED || outcome == RAVLYN_OUTCOME_TLS_REFUSED;
}

int ravlynRefusalWaitSeconds(int delaySecs, int maxSecs, int refusals) {
    long long wait = delaySecs > 0 ? delaySecs : 1;
    long long cap = maxSecs > wait ? maxSecs : wait;
    for (int i = 1; i < refusals && wait < cap; i++) wait *= 2;
    return (int)(wait < cap ? wait : cap);
}

// Countdown lines once a second from `from`, the first saying `seconds`.
static void countDown(ravlynReconnectSchedule *s, long long from, int seconds) {
    s->active = 1;
    s->countdownFrom = from;
    s->dueMillis = from + (long long)seconds * 1000;
    s->countdownLines = seconds;
    s->linesShown = 0;
}

static void forgetRefusals(ravlynReconnectSchedule *s) {
    s->refusals = 0;
    s->refusalOutcome = RAVLYN_OUTCOME_NONE;
    s->refusal[0] = '\0';
}

// A refusal like the one before doubles the wait; any other starts again from
// the delay. One countdown line says the wait.
static void backOff(ravlynReconnectSchedule *s, long long endMillis, int outcome, const char *answer, int delaySecs,
                    int maxSecs) {
    const char *said = answer ? answer : "";
    if (s->refusals > 0 && s->refusalOutcome == outcome && strcmp(s->refusal, said) == 0)
        s->refusals++;
    else
        s->refusals = 1;
    s->refusalOutcome = outcome;
    textCopy(s->refusal, sizeof s->refusal, said);
    int wait = ravlynRefusalWaitSeconds(delaySecs, maxSecs, s->refusals);
    countDown(s, endMillis, wait);
    s->countdownLines = 1;
}

void ravlynScheduleStart(ravlynReconnectSchedule *s, long long atMillis, int outcome, const char *answer,
                         int delaySecs, int maxSecs) {
    if (ravlynOutcomeIsRefusal(outcome)) {
        backOff(s, atMillis, outcome, answer, delaySecs, maxSecs);
        return;
    }
    forgetRefusals(s);
    countDown(s, atMillis, delaySecs > 0 ? delaySecs : 0);
}

void ravlynScheduleAfterAttempt(ravlynReconnectSchedule *s, long long endMillis, int outcome, const char *answer,
                                int delaySecs, int maxSecs) {
    if (outcome == RAVLYN_OUTCOME_CONNECTED || outcome == RAVLYN_OUTCOME_NO_RETRY) {
        s->active = 0;
        forgetRefusals(s);
        return;
    }
    if (ravlynOutcomeIsRefusal(outcome)) {
        backOff(s, endMillis, outcome, answer, delaySecs, maxSecs);
        return;
    }
    // Unreachable: about once a second, no countdown.
    forgetRefusals(s);
    countDown(s, endMillis, 0);
    s->dueMillis = endMillis + 1000;
}

int ravlynReconnectStep(ravlynReconnectSchedule *s, long long nowMillis, int *secondsLeft, long long *wakeAt) {
    *secondsLeft = 0;
    *wakeAt = nowMillis;
    if (!s->active) return RAVLYN_RECONNECT_IDLE;
    if (nowMillis >= s->dueMillis) return RAVLYN_RECONNECT_CONNECT;
    if (s->linesShown < s->countdownLines) {
        long long lineAt = s->countdownFrom + (long long)s->linesShown * 1000;
        if (nowMillis >= lineAt) {
            // A late look says only the latest line that is due.
            long long latest = (nowMillis - s->countdownFrom) / 1000;
            if (latest >= s->countdownLines) latest = s->countdownLines - 1;
            if (latest > s->linesShown) s->linesShown = (int)latest;
            lineAt = s->countdownFrom + (long long)s->linesShown * 1000;
            *secondsLeft = (int)((s->dueMillis - lineAt + 999) / 1000);
            s->linesShown++;
            return RAVLYN_RECONNECT_COUNTDOWN;
        }
        *wakeAt = lineAt;
        return RAVLYN_RECONNECT_WAIT;
    }
    *wakeAt = s->dueMillis;
    return RAVLYN_RECONNECT_WAIT;
}
