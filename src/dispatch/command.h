#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keyboard.h"

namespace lecternix {

// The command vocabulary: the only four commands in the system.
enum class Command { Next, Prev, Blackout, Esc };

inline constexpr std::array<Command, 4> kAllCommands = {Command::Next, Command::Prev,
                                                        Command::Blackout, Command::Esc};

// Exact, case-sensitive lookup of "next", "prev", "blackout" or "esc"; none for anything else.
std::optional<Command> parseCommand(std::string_view name);

// The wire name: "next", "prev", "blackout", "esc".
std::string_view commandName(Command command);

// The form shown in the activity line: "NEXT", "PREV", "BLACKOUT", "ESC".
std::string_view commandDisplayName(Command command);

// Which keys "next" and "prev" press: the arrow keys (the default), or Page Down and Page Up, as
// hardware clickers send them for decks that ignore arrows. "blackout" and "esc" press B and
// Escape in both.
enum class KeyProfile { Arrows, Pages };

inline constexpr std::array<KeyProfile, 2> kAllKeyProfiles = {KeyProfile::Arrows,
                                                              KeyProfile::Pages};

// "arrows" or "pages", exactly; none for anything else.
std::optional<KeyProfile> parseKeyProfile(std::string_view name);

// The setting's name: "arrows" or "pages".
std::string_view keyProfileName(KeyProfile profile);

// The one key `command` presses in `profile`, with no modifier: Right, Left, B, Escape for
// Arrows; Page Down, Page Up, B, Escape for Pages.
Key keyFor(Command command, KeyProfile profile);

// A local time of day, hours 0 to 23.
struct TimeOfDay {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
};

// "[HH:mm:ss] Sent NEXT via <source> (#<count>)".
std::string activityLine(TimeOfDay time, Command command, std::string_view source,
                         std::int64_t count);

// What became of one command handed to the dispatcher: pressed, or not pressed and why.
struct DispatchOutcome {
    bool pressed = false;
    // Why the key was not pressed, in the words of the activity line; empty when pressed.
    std::string reason;

    friend bool operator==(const DispatchOutcome&, const DispatchOutcome&) = default;
};

// The reason for a text outside the vocabulary, in the router's words.
inline constexpr std::string_view kUnknownCommandReason = "Unknown cmd";

// "The keyboard layout has no Right Arrow key": why the key `command` presses in `profile` was
// not pressed when the keymap lacks it.
std::string missingKeyReason(Command command, KeyProfile profile);

// "[HH:mm:ss] NEXT not sent via <source> (<reason>)": the line for a command whose key did not
// go out for a reason other than missing access.
std::string notSentLine(TimeOfDay time, Command command, std::string_view source,
                        std::string_view reason);

// Source texts that callers pass to the dispatcher.
inline constexpr std::string_view kLanSource = "LAN Wi-Fi";
inline constexpr std::string_view kMenuTestSource = "Menu Test";
// "Cloud " followed by the PIN of the room being polled.
std::string cloudSource(std::string_view pin);

}  // namespace lecternix
