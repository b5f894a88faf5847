#pragma once

#include <cstdint>
#include <string>

namespace lecternix {

// Texts of the LAN road, shared by the window and the terminal view.

// "No free port for the local receiver: tried " + first + " to " + last + ", all in use. Cloud
// rooms still work."
inline std::string noFreePortText(std::uint16_t firstPort, std::uint16_t lastPort) {
    return "No free port for the local receiver: tried " + std::to_string(firstPort) + " to " +
           std::to_string(lastPort) + ", all in use. Cloud rooms still work.";
}

}  // namespace lecternix
