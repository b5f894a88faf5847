#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace lecternix {

// A QR symbol as a square grid of modules, without quiet zone; rendering is the view's job
// (10 pixels per module and a 4-module quiet zone in the window, half blocks in a terminal).
struct QrImage {
    int size = 0;               // modules per side, 21 to 177
    std::vector<bool> modules;  // row-major, true for a dark module
    bool dark(int x, int y) const {
        return modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                       static_cast<std::size_t>(x)];
    }
    bool operator==(const QrImage&) const = default;
};

// Encodes the UTF-8 bytes of `text` at error-correction level M; none when the text is too long
// for any symbol at that level.
std::optional<QrImage> generateQrImage(std::string_view text);

}  // namespace lecternix
