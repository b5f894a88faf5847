/*
 * Walks the padded square two module rows at a time and picks, for each column, the block
 * character whose drawn halves match the light modules.
 */
#include "shell/terminal/half_block_qr.h"

namespace lecternix {

std::string renderHalfBlockQr(const QrImage& image, int quietZone) {
    const int side = image.size + 2 * quietZone;
    // Outside the symbol counts as light (quiet zone) up to `side`, and as nothing beyond it.
    auto light = [&](int x, int y) {
        // A 21-module symbol with quiet zone 4 gives side 29, so the last pass at y = 28 asks for
        // row 29, which must stay blank.
        if (y >= side) return false;
        const int mx = x - quietZone;
        const int my = y - quietZone;
        if (mx < 0 || my < 0 || mx >= image.size || my >= image.size) return true;
        return !image.dark(mx, my);
    };
    std::string text;
    for (int y = 0; y < side; y += 2) {
        for (int x = 0; x < side; ++x) {
            const bool top = light(x, y);
            const bool bottom = light(x, y + 1);
            if (top && bottom) {
                text += "\u2588";
            } else if (top) {
                text += "\u2580";
            } else if (bottom) {
                text += "\u2584";
            } else {
                text += ' ';
            }
        }
        text += '\n';
    }
    return text;
}

}  // namespace lecternix
