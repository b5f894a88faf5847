#include "dispatch/command.h"

#include <gtest/gtest.h>

namespace lecternix {
namespace {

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

TEST(CommandVocabulary, MapsEachCommandToItsKeyAndNames) {
    EXPECT_EQ(keyFor(Command::Next), Key::RightArrow);
    EXPECT_EQ(keyFor(Command::Prev), Key::LeftArrow);
    EXPECT_EQ(keyFor(Command::Blackout), Key::LetterB);
    EXPECT_EQ(keyFor(Command::Esc), Key::Escape);
    for (Command command : kAllCommands) {
        EXPECT_EQ(parseCommand(commandName(command)), command);
    }
    EXPECT_EQ(commandDisplayName(Command::Blackout), "BLACKOUT");
}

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
        std::string reason;
    };
    const Case cases[] = {
        {Command::Next, "The keyboard layout has no Right Arrow key"},
        {Command::Prev, "The keyboard layout has no Left Arrow key"},
        {Command::Blackout, "The keyboard layout has no B key"},
        {Command::Esc, "The keyboard layout has no Escape key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(missingKeyReason(keyFor(c.command)), c.reason);
        const std::string line = notSentLine({9, 5, 3}, c.command, kLanSource, c.reason);
        EXPECT_EQ(line, "[09:05:03] " + std::string(commandDisplayName(c.command)) +
                            " not sent via LAN Wi-Fi (" + c.reason + ")");
    }
}

}  // namespace
}  // namespace lecternix
