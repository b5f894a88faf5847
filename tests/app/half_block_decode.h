/*
 * Turns QR codes drawn as text back into grey pixels and has zbar decode them, so that tests can
 * compare a drawing with the text it should carry. Each text line becomes two rows of modules and
 * each module a square of pixels; the scanner then looks for QR codes alone. decodeHalfBlockQr
 * runs both steps, handing the size that the first one reports through its references on to the
 * second.
 */
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <zbar.h>

namespace lecternix::test {

// Reads the half blocks back into a grey image (light 255, dark 0), `scale` pixels per module.
inline std::vector<unsigned char> pixelsFromHalfBlocks(const std::string& text, int scale,
                                                       int& width, int& height) {
    std::vector<std::vector<bool>> rows;  // true for light
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                top.push_back(false);
                bottom.push_back(false);
                ++i;
                continue;
            }
            // The block characters take three bytes each in UTF-8 and a space takes one, so the
            // index counts bytes, not columns.
            const std::string glyph = line.substr(i, 3);
            top.push_back(glyph == "\u2588" || glyph == "\u2580");
            bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
            i += 3;
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    // The text must hold at least one line, since front() needs a row, and the other lines must be
    // as wide as the first.
    width = static_cast<int>(rows.front().size()) * scale;
    height = static_cast<int>(rows.size()) * scale;
    const auto columns = static_cast<std::size_t>(width);
    std::vector<unsigned char> pixels(columns * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool light =
                rows[static_cast<std::size_t>(y / scale)][static_cast<std::size_t>(x / scale)];
            pixels[static_cast<std::size_t>(y) * columns + static_cast<std::size_t>(x)] =
                light ? 255 : 0;
        }
    }
    return pixels;
}

inline std::vector<std::string> decodeQr(std::vector<unsigned char>& pixels, int width,
                                         int height) {
    using namespace zbar;
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    // Switching every symbology off and then QR on keeps other barcode kinds out of the result;
    // the reverse order would leave nothing enabled.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // Without a cleanup handler zbar only borrows the buffer, so pixels must outlive the image.
    zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
    zbar_scan_image(scanner, image);
    std::vector<std::string> found;
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s != nullptr;
         s = zbar_symbol_next(s)) {
        // The symbol's data belongs to the image, so it is copied before the image is destroyed.
        found.emplace_back(zbar_symbol_get_data(s));
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return found;
}

// What zbar reads from a QR code drawn in half blocks, at 4 pixels per module.
inline std::vector<std::string> decodeHalfBlockQr(const std::string& text) {
    if (text.empty()) return {};
    int width = 0, height = 0;
    std::vector<unsigned char> pixels = pixelsFromHalfBlocks(text, 4, width, height);
    return decodeQr(pixels, width, height);
}

}  // namespace lecternix::test
