// Repeated lines said once, on a clock the test sets: what is written for a
// run of lines, and when the counts are told.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlyn.h"

namespace {

struct Offer {
    long long at;  // milliseconds
    const char *text;
};

void collect(void *context, const char *line) { static_cast<std::vector<std::string> *>(context)->push_back(line); }

std::vector<std::string> run(const std::vector<Offer> &offers, long long resetAt = -1) {
    ravlynRepeatFilter f{};
    std::vector<std::string> said;
    for (const Offer &o : offers) ravlynRepeatOffer(&f, o.text, o.at, collect, &said);
    if (resetAt >= 0) ravlynRepeatReset(&f, resetAt, collect, &said);
    return said;
}

const char *kTry = "SERVER: Connnecting to 127.0.0.1:8000";
const char *kFail = "SERVER: Unable to connect to socket";

TEST(Repeat, WhatIsWrittenForARunOfLines) {
    struct Case {
        const char *label;
        std::vector<Offer> offers;
        long long resetAt;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"different lines are all said", {{0, "a"}, {10, "b"}, {20, "c"}}, -1, {"a", "b", "c"}},
        {"a line again within the minute is counted, not said", {{0, "a"}, {1000, "a"}, {59999, "a"}}, -1, {"a"}},
        {"once the minute is over its next coming says the count, itself included",
         {{0, "a"}, {1000, "a"}, {2000, "a"}, {60000, "a"}},
         -1,
         {"a", "a (repeated 3 times in the last 60 s)"}},
        {"then a summary at most once a minute",
         {{0, "a"}, {30000, "a"}, {60000, "a"}, {90000, "a"}, {119000, "a"}, {120000, "a"}},
         -1,
         {"a", "a (repeated 2 times in the last 60 s)", "a (repeated 3 times in the last 60 s)"}},
        {"a line that did not come again within the minute is said again as itself",
         {{0, "a"}, {60000, "a"}, {200000, "a"}},
         -1,
         {"a", "a", "a"}},
        {"an attempt cycle of two lines: each counted, each summary once a minute",
         {{0, kTry}, {1, kFail}, {1000, kTry}, {1001, kFail}, {2000, kTry}, {2001, kFail}, {60000, kTry},
          {60001, kFail}},
         -1,
         {kTry, kFail, std::string(kTry) + " (repeated 3 times in the last 60 s)",
          std::string(kFail) + " (repeated 3 times in the last 60 s)"}},
        {"a new line says the counts first, in the order the lines came",
         {{0, kTry}, {1, kFail}, {1000, kTry}, {1001, kFail}, {12400, "SERVER: Socket connected"}},
         -1,
         {kTry, kFail, std::string(kTry) + " (repeated 1 time in the last 12 s)",
          std::string(kFail) + " (repeated 1 time in the last 12 s)", "SERVER: Socket connected"}},
        {"after a new line the counted lines stay counted for their minute",
         {{0, "a"}, {1000, "a"}, {2000, "b"}, {3000, "a"}, {62000, "a"}},
         -1,
         {"a", "a (repeated 1 time in the last 2 s)", "b", "a (repeated 2 times in the last 60 s)"}},
        {"a reset after the counts were said says nothing more",
         {{0, "a"}, {1000, "a"}, {2000, "b"}},
         5000,
         {"a", "a (repeated 1 time in the last 2 s)", "b"}},
        {"a reset with counts pending says them", {{0, "a"}, {1000, "a"}, {4000, "a"}}, 5000,
         {"a", "a (repeated 2 times in the last 5 s)"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        EXPECT_EQ(run(k.offers, k.resetAt), k.expected);
    }
}

TEST(Repeat, AfterAResetTheSameLineIsNews) {
    ravlynRepeatFilter f{};
    std::vector<std::string> said;
    EXPECT_EQ(ravlynRepeatOffer(&f, "SERVER: Connected", 0, collect, &said), 1);
    EXPECT_EQ(ravlynRepeatOffer(&f, "SERVER: Connected", 100, collect, &said), 0);
    ravlynRepeatReset(&f, 200, collect, &said);
    EXPECT_EQ(ravlynRepeatOffer(&f, "SERVER: Connected", 300, collect, &said), 1);
    EXPECT_EQ(said, (std::vector<std::string>{"SERVER: Connected", "SERVER: Connected (repeated 1 time in the last 0 s)",
                                              "SERVER: Connected"}));
}

TEST(Repeat, MoreLinesThanItKeepsAndLinesTooLongToKeep) {
    ravlynRepeatFilter f{};
    std::vector<std::string> said;
    // One line counted, then as many new lines as the filter keeps: the oldest
    // slot's count was said when the first new line came, and it is replaced.
    ravlynRepeatOffer(&f, "first", 0, collect, &said);
    ravlynRepeatOffer(&f, "first", 1, collect, &said);
    for (int i = 0; i < RAVLYN_REPEAT_LINES; i++)
        ravlynRepeatOffer(&f, ("line " + std::to_string(i)).c_str(), 10 + i, collect, &said);
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[1], "first (repeated 1 time in the last 0 s)");
    EXPECT_EQ(said.size(), 2u + RAVLYN_REPEAT_LINES);
    EXPECT_EQ(ravlynRepeatOffer(&f, "first", 100, collect, &said), 1) << "forgotten: said again";

    std::string longLine(RAVLYN_REPEAT_TEXT_SIZE + 10, 'x');
    EXPECT_EQ(ravlynRepeatOffer(&f, longLine.c_str(), 200, collect, &said), 1);
    EXPECT_EQ(ravlynRepeatOffer(&f, longLine.c_str(), 300, collect, &said), 1) << "never counted";
}

}  // namespace
