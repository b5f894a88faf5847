#include "dispatch/command.h"

#include <cstdio>

namespace lecternix {

namespace {

struct CommandEntry {
    Command command;
    std::string_view name;
    std::string_view displayName;
    Key key;
};

constexpr std::array<CommandEntry, 4> kVocabulary = {{
    {Command::Next, "next", "NEXT", Key::RightArrow},
    {Command::Prev, "prev", "PREV", Key::LeftArrow},
    {Command::Blackout, "blackout", "BLACKOUT", Key::LetterB},
    {Command::Esc, "esc", "ESC", Key::Escape},
}};

const CommandEntry& entryFor(Command command) {
    return kVocabulary[static_cast<std::size_t>(command)];
}

// "[HH:mm:ss] ", the start of every activity line about a command.
std::string clockPrefix(TimeOfDay time) {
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

Key keyFor(Command command) { return entryFor(command).key; }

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

std::string_view keyDisplayName(Key key) {
    switch (key) {
        case Key::RightArrow:
            return "Right Arrow";
        case Key::LeftArrow:
            return "Left Arrow";
        case Key::LetterB:
            return "B";
        case Key::Escape:
            return "Escape";
    }
    return {};
}

std::string missingKeyReason(Key key) {
    std::string reason = "The keyboard layout has no ";
    reason += keyDisplayName(key);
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
