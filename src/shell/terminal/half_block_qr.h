#pragma once

#include <string>

#include "shell/logic/qr_image.h"

namespace lecternix {

// Draws `image` for a terminal with dark text background: light modules (and the quiet zone of
// `quietZone` modules on every side, 0 or more) are drawn, dark modules are blank. Each text
// line covers two module rows with the half blocks "▀", "▄" and "█"; the last line's lower half
// lies below the symbol when the row count is odd. Every line ends in "\n" (UTF-8 text).
std::string renderHalfBlockQr(const QrImage& image, int quietZone = 4);

}  // namespace lecternix
