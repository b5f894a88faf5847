/*
 * Checks the fixed vocabulary around a command: its name, the key it presses in each profile, and
 * the activity lines that report it. Most tests walk a table of inputs and expected results, then
 * the lists of all commands or profiles are run from value to name and back, so the two directions
 * must agree.
 */
#include "dispatch/command.h"

#include <gtest/gtest.h>

namespace lecternix {
namespace {

// Matching is exact: other case, a trailing space, a cut name such as "blackou" and a longer word
// such as "escape" all give nullopt.
TEST(CommandVocabulary, AcceptsExactlyTheFourNames) {
    struct Case {
        std::string_view name;
        std::optional<Command> expected;
    };
    const Case cases[] = {
        {"next", Command::Next},   {"prev", Command::Prev}, {"blackout", Command::Blackout},
        {"esc", Command::Esc},     {"NEXT", std::nullopt},  {"Next", std::nullopt},
        {"next ", std::nullopt},   {"", std::nullopt},      {"escape", std::nullopt},
        {"blackou", std::nullopt}, {"b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(parseCommand(c.name), c.expected);
    }
}

TEST(CommandVocabulary, MapsEachCommandToItsKeyInEachProfileAndItsNames) {
    struct Case {
        Command command;
        Key arrows;
        Key pages;
    };
    // The profile changes only the keys for Next and Prev; Blackout and Esc press the same key in
    // both.
    const Case cases[] = {
        {Command::Next, Key::RightArrow, Key::PageDown},
        {Command::Prev, Key::LeftArrow, Key::PageUp},
        {Command::Blackout, Key::LetterB, Key::LetterB},
        {Command::Esc, Key::Escape, Key::Escape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(commandName(c.command)));
        EXPECT_EQ(keyFor(c.command, KeyProfile::Arrows), c.arrows);
        EXPECT_EQ(keyFor(c.command, KeyProfile::Pages), c.pages);
    }
    // Walks the shared list rather than the table above, so a command added to that list is
    // checked here too.
    for (Command command : kAllCommands) {
        EXPECT_EQ(parseCommand(commandName(command)), command);
    }
    EXPECT_EQ(commandDisplayName(Command::Blackout), "BLACKOUT");
}

TEST(KeyProfileSetting, AcceptsExactlyTheTwoNamesAndNamesEachBack) {
    struct Case {
        std::string_view name;
        std::optional<KeyProfile> expected;
    };
    // As with commands, a capital letter, a leading space or a missing last letter is refused.
    const Case cases[] = {
        {"arrows", KeyProfile::Arrows}, {"pages", KeyProfile::Pages}, {"Arrows", std::nullopt},
        {"page", std::nullopt},         {" pages", std::nullopt},     {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(parseKeyProfile(c.name), c.expected);
    }
    for (KeyProfile profile : kAllKeyProfiles) {
        EXPECT_EQ(parseKeyProfile(keyProfileName(profile)), profile);
    }
}

// Clock fields are padded to two digits, so {21, 5, 3} reads 21:05:03. The last argument follows
// the # without grouping, and 1234567890123 shows that it must hold more than 32 bits.
TEST(ActivityLine, UsesTwentyFourHourClockAndTheSourceAsGiven) {
    EXPECT_EQ(activityLine({14, 3, 27}, Command::Next, kLanSource, 3),
              "[14:03:27] Sent NEXT via LAN Wi-Fi (#3)");
    EXPECT_EQ(activityLine({21, 5, 3}, Command::Esc, kMenuTestSource, 1),
              "[21:05:03] Sent ESC via Menu Test (#1)");
    EXPECT_EQ(activityLine({0, 0, 0}, Command::Prev, cloudSource("AB12CD"), 1234567890123),
              "[00:00:00] Sent PREV via Cloud AB12CD (#1234567890123)");
}

TEST(ActivityLine, NamesTheMissingKeyAndNeverSaysSent) {
    struct Case {
        Command command;
        KeyProfile profile;
        std::string reason;
    };
    // The reason depends on the profile as well as the command: Next lacks Right Arrow under
    // Arrows but Page Down under Pages.
    const Case cases[] = {
        {Command::Next, KeyProfile::Arrows, "The keyboard layout has no Right Arrow key"},
        {Command::Prev, KeyProfile::Arrows, "The keyboard layout has no Left Arrow key"},
        {Command::Blackout, KeyProfile::Arrows, "The keyboard layout has no B key"},
        {Command::Esc, KeyProfile::Arrows, "The keyboard layout has no Escape key"},
        {Command::Next, KeyProfile::Pages, "The keyboard layout has no Page Down key"},
        {Command::Prev, KeyProfile::Pages, "The keyboard layout has no Page Up key"},
        {Command::Blackout, KeyProfile::Pages, "The keyboard layout has no B key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(missingKeyReason(c.command, c.profile), c.reason);
        // The reason takes the place of the counter: "[09:05:03] NEXT not sent via LAN Wi-Fi (The
        // keyboard layout has no Right Arrow key)".
        const std::string line = notSentLine({9, 5, 3}, c.command, kLanSource, c.reason);
        EXPECT_EQ(line, "[09:05:03] " + std::string(commandDisplayName(c.command)) +
                            " not sent via LAN Wi-Fi (" + c.reason + ")");
    }
}

}  // namespace
}  // namespace lecternix
