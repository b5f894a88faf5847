/*
 * Keeps the commands, their keys and their texts in constant tables and answers lookups from them.
 * A Command or KeyProfile value serves as the index into its table, while parsing goes the other
 * way and compares names until one matches exactly. The builders of activity lines share one clock
 * prefix and take the display name from the same row that decides the key, so text and key press
 * cannot drift apart.
 */
#include "dispatch/command.h"

#include <cstdio>

namespace lecternix {

namespace {

struct CommandEntry {
    Command command;
    std::string_view name;
    std::string_view displayName;
    Key arrowsKey;  // the key in KeyProfile::Arrows
    Key pagesKey;   // the key in KeyProfile::Pages
};

// Rows must stand in the order of the Command enumerators, because entryFor uses the value as the
// index: Prev is 1 and finds the second row.
constexpr std::array<CommandEntry, 4> kVocabulary = {{
    {Command::Next, "next", "NEXT", Key::RightArrow, Key::PageDown},
    {Command::Prev, "prev", "PREV", Key::LeftArrow, Key::PageUp},
    {Command::Blackout, "blackout", "BLACKOUT", Key::LetterB, Key::LetterB},
    {Command::Esc, "esc", "ESC", Key::Escape, Key::Escape},
}};

// Indexed by the value of KeyProfile, so "arrows" must stay first.
constexpr std::array<std::string_view, 2> kKeyProfileNames = {"arrows", "pages"};

// Each Key as a user calls it, in the order of Key.
constexpr std::array<std::string_view, 6> kKeyNames = {"Right Arrow", "Left Arrow", "B",
                                                       "Escape",      "Page Down",  "Page Up"};

const CommandEntry& entryFor(Command command) {
    return kVocabulary[static_cast<std::size_t>(command)];
}

// "[HH:mm:ss] ", the start of every activity line about a command.
std::string clockPrefix(TimeOfDay time) {
    // "09:05:07" needs 8 characters and a terminator; snprintf cuts longer output at 15 characters
    // instead of overrunning the array.
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", time.hours, time.minutes, time.seconds);
    std::string line = "[";
    line += clock;
    line += "] ";
    return line;
}

}  // namespace

std::optional<Command> parseCommand(std::string_view name) {
    for (const CommandEntry& entry : kVocabulary) {
        if (entry.name == name) return entry.command;
    }
    return std::nullopt;
}

std::string_view commandName(Command command) { return entryFor(command).name; }

std::string_view commandDisplayName(Command command) { return entryFor(command).displayName; }

std::optional<KeyProfile> parseKeyProfile(std::string_view name) {
    // A new profile must also be listed in kAllKeyProfiles, or its name is not recognised here.
    for (KeyProfile profile : kAllKeyProfiles) {
        if (keyProfileName(profile) == name) return profile;
    }
    return std::nullopt;
}

std::string_view keyProfileName(KeyProfile profile) {
    return kKeyProfileNames[static_cast<std::size_t>(profile)];
}

Key keyFor(Command command, KeyProfile profile) {
    const CommandEntry& entry = entryFor(command);
    return profile == KeyProfile::Pages ? entry.pagesKey : entry.arrowsKey;
}

std::string activityLine(TimeOfDay time, Command command, std::string_view source,
                         std::int64_t count) {
    std::string line = clockPrefix(time);
    line += "Sent ";
    line += commandDisplayName(command);
    line += " via ";
    line += source;
    line += " (#";
    line += std::to_string(count);
    line += ")";
    return line;
}

std::string missingKeyReason(Command command, KeyProfile profile) {
    std::string reason = "The keyboard layout has no ";
    // Going through keyFor names the key of this profile: Next gives "Right Arrow" for Arrows but
    // "Page Down" for Pages.
    reason += kKeyNames[static_cast<std::size_t>(keyFor(command, profile))];
    reason += " key";
    return reason;
}

std::string notSentLine(TimeOfDay time, Command command, std::string_view source,
                        std::string_view reason) {
    std::string line = clockPrefix(time);
    line += commandDisplayName(command);
    line += " not sent via ";
    line += source;
    line += " (";
    line += reason;
    line += ")";
    return line;
}

std::string cloudSource(std::string_view pin) {
    std::string source = "Cloud ";
    source += pin;
    return source;
}

}  // namespace lecternix
