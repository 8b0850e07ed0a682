// The configuration store: lookups and stores only for registered keys, the
// first entry of a key wins, descriptions, bounded fields and capacities.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "config_record.h"

namespace {

// Runs one lookup and returns the text it left in the buffer. With 1024 bytes the buffer is larger
// than the 255 characters a stored value is cut to, so nothing gets shortened here. Without a
// description the call passes null, which leaves a stored description as it is.
std::string lookup(ConfigRecord &r, const char *key, const char *fallback, const char *description = nullptr) {
    char value[1024];
    GetConfigVariable(r.get(), "ravlyn", key, fallback, value, sizeof value, description);
    return value;
}

TEST(ConfigStore, UnregisteredLookupGivesTheDefaultAndAddsNothing) {
    ConfigRecord r;
    // The entry is appended without registering its name, so the store holds 9000 and the lookup
    // must still answer with the caller's 8000.
    appendConfigValue(r.get(), "Port", "9000", "");
    EXPECT_EQ(lookup(r, "Port", "8000", "a comment"), "8000");
    EXPECT_EQ(numConfigValues, 1);
    EXPECT_STREQ(configFileValues[0].description, "");
    EXPECT_EQ(lookup(r, "Other", "x"), "x");
    EXPECT_EQ(numConfigValues, 1);
}

TEST(ConfigStore, RegisteredLookupOfAMissingKeyAddsItWithDefaultAndDescription) {
    ConfigRecord r;
    addConfigVariable(r.get(), "Port");
    EXPECT_EQ(lookup(r, "Port", "8000", "Where to"), "8000");
    ASSERT_EQ(numConfigValues, 1);
    EXPECT_STREQ(configFileValues[0].key, "Port");
    EXPECT_STREQ(configFileValues[0].value, "8000");
    EXPECT_STREQ(configFileValues[0].description, "Where to");
}

TEST(ConfigStore, DescriptionIsReplacedByANewOneAndKeptWithoutOne) {
    ConfigRecord r;
    addConfigVariable(r.get(), "Port");
    // An empty description lets the first lookup show that one is filled in even when the value is
    // already there.
    appendConfigValue(r.get(), "Port", "9000", "");
    EXPECT_EQ(lookup(r, "Port", "8000", "first"), "9000");
    EXPECT_STREQ(configFileValues[0].description, "first");
    lookup(r, "Port", "8000", "second");
    EXPECT_STREQ(configFileValues[0].description, "second");
    lookup(r, "Port", "8000", nullptr);
    EXPECT_STREQ(configFileValues[0].description, "second");
    EXPECT_EQ(numConfigValues, 1);
}

TEST(ConfigStore, StoresChangeOnlyRegisteredKeys) {
    ConfigRecord r;
    addConfigVariable(r.get(), "Port");
    PutConfigVariable(r.get(), "ravlyn", "Server", "host");
    EXPECT_EQ(numConfigValues, 0);

    PutConfigVariable(r.get(), "ravlyn", "Port", "8001");
    ASSERT_EQ(numConfigValues, 1);
    EXPECT_STREQ(configFileValues[0].value, "8001");
    EXPECT_STREQ(configFileValues[0].description, "");

    // A description is planted by hand, so that the next store shows it replaces the value and
    // leaves the rest of the entry.
    textCopy(configFileValues[0].description, "kept");
    PutConfigVariableLong(r.get(), "ravlyn", "Port", -42);
    EXPECT_STREQ(configFileValues[0].value, "-42");
    EXPECT_STREQ(configFileValues[0].description, "kept");
    EXPECT_EQ(numConfigValues, 1);
}

TEST(ConfigStore, TheFirstOfTwoEntriesWins) {
    ConfigRecord r;
    addConfigVariable(r.get(), "Port");
    // Appending does not look for an existing key, which is how one key comes to have two entries
    // here. Lookup and store must agree on the first: 1 is read, 3 replaces it, and the 2 behind
    // it stays.
    appendConfigValue(r.get(), "Port", "1", "");
    appendConfigValue(r.get(), "Port", "2", "");
    EXPECT_EQ(lookup(r, "Port", "8000"), "1");
    PutConfigVariable(r.get(), "ravlyn", "Port", "3");
    EXPECT_STREQ(configFileValues[0].value, "3");
    EXPECT_STREQ(configFileValues[1].value, "2");
}

TEST(ConfigStore, NumbersAreReadLikeAtoi) {
    struct Case {
        const char *text;
        long number;
    };
    // Reading stops at the first character that is no digit, so 12abc gives 12 and 1 2 gives 1,
    // and numbers outside 32 bits stop at the limits. The smallest one is written as a subtraction
    // because 2147483648 does not fit a 32-bit integer before the minus is applied.
    const Case cases[] = {
        {"12abc", 12}, {"abc", 0}, {"", 0}, {"  7", 7}, {"-5", -5}, {"+9", 9}, {"1 2", 1}, {"99999999999", 2147483647},
        {"-99999999999", -2147483647L - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ConfigRecord r;
        addConfigVariable(r.get(), "N");
        appendConfigValue(r.get(), "N", c.text, "");
        // The default 5 is not among the expected numbers, so it would show if it were returned;
        // an entry with empty text counts as present and gives 0.
        EXPECT_EQ(GetConfigVariableLong(r.get(), "ravlyn", "N", 5, nullptr), c.number);
    }
    ConfigRecord r;
    addConfigVariable(r.get(), "Missing");
    EXPECT_EQ(GetConfigVariableLong(r.get(), "ravlyn", "Missing", -17, "d"), -17);
    EXPECT_STREQ(configFileValues[0].value, "-17");
}

TEST(ConfigStore, TrimVariable) {
    struct Case {
        const char *in, *out;
    };
    // Blanks and tabs go from both ends, but a text made of nothing else keeps its first
    // character: three blanks become one, and a blank followed by a tab becomes the blank.
    const Case cases[] = {
        {"  a b  ", "a b"}, {"   ", " "}, {"\t", "\t"}, {"", ""}, {"x", "x"}, {"\t x\t ", "x"}, {" \t", " "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char text[32];
        textCopy(text, c.in);
        EXPECT_EQ(trimVariable(text), 1);
        EXPECT_STREQ(text, c.out);
    }
}

TEST(ConfigStore, LookupHonoursTheDestinationSize) {
    ConfigRecord r;
    addConfigVariable(r.get(), "Name");
    appendConfigValue(r.get(), "Name", std::string(255, 'v').c_str(), "");
    char buffer[16];
    // The marks show writes past the given size. Size 10 counts the terminator, so nine characters
    // arrive, the terminator takes index 9 and the six marks from index 10 on must survive.
    memset(buffer, '#', sizeof buffer);
    GetConfigVariable(r.get(), "ravlyn", "Name", "d", buffer, 10, nullptr);
    EXPECT_EQ(std::string(buffer), std::string(9, 'v'));
    EXPECT_EQ(std::string(buffer + 10, 6), std::string(6, '#'));

    memset(buffer, '#', sizeof buffer);
    GetConfigVariable(r.get(), "ravlyn", "Unregistered", std::string(100, 'd').c_str(), buffer, 10, nullptr);
    EXPECT_EQ(std::string(buffer), std::string(9, 'd'));
    EXPECT_EQ(buffer[10], '#');
}

TEST(ConfigStore, OverlongTextsAreCutAtTheirFieldWidth) {
    ConfigRecord r;
    std::string key(400, 'k');
    addConfigVariable(r.get(), key.c_str());
    std::string value(2000, 'v'), description(3000, 'd');
    char out[1024];
    GetConfigVariable(r.get(), "ravlyn", key.c_str(), value.c_str(), out, sizeof out, description.c_str());
    ASSERT_EQ(numConfigValues, 1);
    EXPECT_EQ(strlen(configFileValues[0].key), 255u);
    EXPECT_EQ(strlen(configFileValues[0].value), 255u);
    EXPECT_EQ(strlen(configFileValues[0].description), 1023u);
    // The caller gets the cut value, though its buffer had room for 1023 characters of the
    // default.
    EXPECT_EQ(strlen(out), 255u);
    // The long key finds its cut entry again instead of piling up copies.
    PutConfigVariable(r.get(), "ravlyn", key.c_str(), "short");
    EXPECT_EQ(numConfigValues, 1);
    EXPECT_STREQ(configFileValues[0].value, "short");
}

TEST(ConfigStore, TheHundredAndFirstEntryIsRefused) {
    ConfigRecord r;
    for (int i = 0; i < RAVLYN_MAX_CONFIG_VALUES; i++) {
        std::string key = "K" + std::to_string(i);
        ASSERT_EQ(appendConfigValue(r.get(), key.c_str(), "v", ""), i);
    }
    EXPECT_EQ(appendConfigValue(r.get(), "Overflow", "v", ""), -1);

    // The name registers, since names and values are counted apart, but its value finds no room:
    // the lookup still answers with the default and the store is dropped.
    addConfigVariable(r.get(), "Late");
    EXPECT_EQ(lookup(r, "Late", "fallback", "desc"), "fallback");
    PutConfigVariable(r.get(), "ravlyn", "Late", "x");

    EXPECT_EQ(numConfigValues, RAVLYN_MAX_CONFIG_VALUES);
    EXPECT_STREQ(configFileValues[RAVLYN_MAX_CONFIG_VALUES - 1].key, "K99");
    EXPECT_STREQ(configFileValues[RAVLYN_MAX_CONFIG_VALUES - 1].value, "v");
    std::string log = r.log();
    EXPECT_NE(log.find("Error"), std::string::npos) << log;
    EXPECT_NE(log.find("Overflow"), std::string::npos) << log;
    EXPECT_NE(log.find("Late"), std::string::npos) << log;
}

TEST(ConfigStore, TheTwoHundredAndFiftySixthNameIsRefused) {
    ConfigRecord r;
    for (int i = 0; i < RAVLYN_MAX_CONFIG_VARIABLES; i++) addConfigVariable(r.get(), ("N" + std::to_string(i)).c_str());
    ASSERT_EQ(r->numConfigVariables, RAVLYN_MAX_CONFIG_VARIABLES);
    addConfigVariable(r.get(), "OneTooMany");
    EXPECT_EQ(r->numConfigVariables, RAVLYN_MAX_CONFIG_VARIABLES);
    // Names start at N0, so N254 is the 255th and last one that fits.
    EXPECT_STREQ(r->configVariables[RAVLYN_MAX_CONFIG_VARIABLES - 1], "N254");
    EXPECT_FALSE(isConfigVariableRegistered(r.get(), "OneTooMany"));
    EXPECT_TRUE(isConfigVariableRegistered(r.get(), "N254"));
    std::string log = r.log();
    EXPECT_NE(log.find("OneTooMany"), std::string::npos) << log;
}

TEST(ConfigStore, RegistrationIsByteForByte) {
    ConfigRecord r;
    addConfigVariable(r.get(), "Port");
    // A repeated name is not detected and takes a second slot.
    addConfigVariable(r.get(), "Port");
    EXPECT_EQ(r->numConfigVariables, 2);
    EXPECT_TRUE(isConfigVariableRegistered(r.get(), "Port"));
    EXPECT_FALSE(isConfigVariableRegistered(r.get(), "port"));
    EXPECT_FALSE(isConfigVariableRegistered(r.get(), "Port "));
    EXPECT_FALSE(isConfigVariableRegistered(r.get(), "Por"));
}

}  // namespace
