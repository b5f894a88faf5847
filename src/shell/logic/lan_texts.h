#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lecternix {

// Texts of the LAN road, shared by the window and the terminal view.

// "No free LAN port: tried " + first + " to " + last + ", all in use; --port N tries N to N+6."
// and, when this run offers cloud rooms at a relay, " Cloud rooms still work."
inline std::string noFreePortText(std::uint16_t firstPort, std::uint16_t lastPort,
                                  bool cloudAvailable) {
    std::string text = "No free LAN port: tried " + std::to_string(firstPort) + " to " +
                       std::to_string(lastPort) + ", all in use; --port N tries N to N+6.";
    if (cloudAvailable) text += " Cloud rooms still work.";
    return text;
}

// The code line while no LAN port could be bound.
inline constexpr std::string_view kNoFreePortCodeText = "No free LAN port";

}  // namespace lecternix
