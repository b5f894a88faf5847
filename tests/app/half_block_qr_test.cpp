#include "shell/terminal/half_block_qr.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zbar.h>

#include "qr_test_support.h"

namespace lecternix {
namespace {

QrImage grid(int size, std::vector<bool> modules) { return QrImage{size, std::move(modules)}; }

TEST(HalfBlockQr, EachLineCoversTwoModuleRowsWithQuietZoneDrawnLight) {
    struct Case {
        const char* name;
        QrImage image;
        int quietZone;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // dark light / light dark, inside a one-module quiet zone
        {"diagonal", grid(2, {true, false, false, true}), 1,
         "\u2588\u2580\u2588\u2588\n"
         "\u2588\u2588\u2584\u2588\n"},
        {"no quiet zone", grid(2, {true, false, false, true}), 0, "\u2584\u2580\n"},
        {"all dark", grid(2, {true, true, true, true}), 0, "  \n"},
        // an odd row count leaves the last line's lower half empty
        {"odd rows", grid(1, {true}), 1,
         "\u2588\u2580\u2588\n"
         "\u2580\u2580\u2580\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renderHalfBlockQr(c.image, c.quietZone), c.expected);
    }
}

// Reads the half blocks back into a grey image (light 255, dark 0), `scale` pixels per module.
std::vector<unsigned char> pixelsFromHalfBlocks(const std::string& text, int scale, int& width,
                                                int& height) {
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
            const std::string glyph = line.substr(i, 3);
            top.push_back(glyph == "\u2588" || glyph == "\u2580");
            bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
            i += 3;
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    width = static_cast<int>(rows.front().size()) * scale;
    height = static_cast<int>(rows.size()) * scale;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool light =
                rows[static_cast<std::size_t>(y / scale)][static_cast<std::size_t>(x / scale)];
            pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(x)] = light ? 255 : 0;
        }
    }
    return pixels;
}

std::vector<std::string> decodeQr(std::vector<unsigned char>& pixels, int width, int height) {
    using namespace zbar;
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, static_cast<unsigned>(width), static_cast<unsigned>(height));
    zbar_image_set_data(image, pixels.data(), pixels.size(), nullptr);
    zbar_scan_image(scanner, image);
    std::vector<std::string> found;
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s != nullptr;
         s = zbar_symbol_next(s)) {
        found.emplace_back(zbar_symbol_get_data(s));
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return found;
}

TEST(HalfBlockQr, TerminalDrawingScansAsTheLink) {
    for (const std::string link :
         {"http://192.168.1.20:8788/?k=abcdefgh",
          "https://relay.example.org/?room=Q7K2MP&with=a-much-longer-query-so-the-symbol-grows"}) {
        SCOPED_TRACE(link);
        const QrImage image = test::encodeQr(link);
        const std::string text = renderHalfBlockQr(image);
        int width = 0, height = 0;
        std::vector<unsigned char> pixels = pixelsFromHalfBlocks(text, 4, width, height);
        EXPECT_EQ(width, (image.size + 8) * 4);
        EXPECT_EQ(decodeQr(pixels, width, height), std::vector<std::string>{link});
    }
}

}  // namespace
}  // namespace lecternix
