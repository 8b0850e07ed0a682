// A repeated line said once: the lines said in the last minute are kept with
// a count of the times they came again unsaid, and a summary line stands for
// them once a minute, or when something new is said. The caller's clock.
#include <string.h>

#include "ravlyn.h"

static const long long kRepeatWindowMillis = 60000;

static long long windowOf(const ravlynRepeatFilter *f) { return f->windowMillis > 0 ? f->windowMillis : kRepeatWindowMillis; }

static void saySummary(ravlynRepeatLine *r, long long nowMillis, ravlynRepeatSay say, void *context) {
    if (r->count == 0) return;
    char line[RAVLYN_REPEAT_TEXT_SIZE + 64];
    long long seconds = (nowMillis - r->shownMillis + 500) / 1000;
    textFormat(line, sizeof line, "%s (repeated %d time%s in the last %lld s)", r->text, r->count,
               r->count == 1 ? "" : "s", seconds);
    say(context, line);
    r->count = 0;
    r->shownMillis = nowMillis;
}

static ravlynRepeatLine *findLine(ravlynRepeatFilter *f, const char *text) {
    for (ravlynRepeatLine &r : f->lines)
        if (r.used && strcmp(r.text, text) == 0) return &r;
    return nullptr;
}

// The slot a new line takes: a free one, else the one said longest ago
// (whose count is said first).
static ravlynRepeatLine *freeLine(ravlynRepeatFilter *f, long long nowMillis, ravlynRepeatSay say, void *context) {
    ravlynRepeatLine *oldest = &f->lines[0];
    for (ravlynRepeatLine &r : f->lines) {
        if (!r.used) return &r;
        if (r.shownMillis < oldest->shownMillis) oldest = &r;
    }
    saySummary(oldest, nowMillis, say, context);
    return oldest;
}

int ravlynRepeatOffer(ravlynRepeatFilter *f, const char *text, long long nowMillis, ravlynRepeatSay say,
                      void *context) {
    if (strlen(text) >= sizeof f->lines[0].text) {
        say(context, text);  // too long to keep: never counted
        return 1;
    }
    ravlynRepeatLine *r = findLine(f, text);
    if (r && nowMillis - r->shownMillis < windowOf(f)) {
        r->count++;
        return 0;
    }
    if (r) {
        if (r->count == 0) {
            say(context, text);
            r->shownMillis = nowMillis;
            return 1;
        }
        r->count++;  // this one too: the summary stands for it
        saySummary(r, nowMillis, say, context);
        return 0;
    }
    // Something new: what was counted is said first, in the order it came.
    for (ravlynRepeatLine &other : f->lines)
        if (other.used) saySummary(&other, nowMillis, say, context);
    r = freeLine(f, nowMillis, say, context);
    r->used = 1;
    textCopy(r->text, sizeof r->text, text);
    r->count = 0;
    r->shownMillis = nowMillis;
    say(context, text);
    return 1;
}

void ravlynRepeatReset(ravlynRepeatFilter *f, long long nowMillis, ravlynRepeatSay say, void *context) {
    for (ravlynRepeatLine &r : f->lines) {
        if (r.used) saySummary(&r, nowMillis, say, context);
        r.used = 0;
        r.count = 0;
    }
}
