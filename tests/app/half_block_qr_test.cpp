/*
 * Checks the text drawing of QR codes from two sides: tiny hand-made grids against the exact
 * characters, and real codes by scanning the drawing back to its link. The first pins down how
 * halves and quiet zone are drawn, the second that a reader accepts the result.
 */
#include "shell/terminal/half_block_qr.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "half_block_decode.h"
#include "qr_test_support.h"

namespace lecternix {
namespace {

// Modules run row by row, size times size of them, with true for dark.
QrImage grid(int size, std::vector<bool> modules) { return QrImage{size, std::move(modules)}; }

TEST(HalfBlockQr, EachLineCoversTwoModuleRowsWithQuietZoneDrawnLight) {
    struct Case {
        const char* name;
        QrImage image;
        int quietZone;
        std::string expected;
    };
    // The diagonal grid grows from 2 by 2 to 4 by 4, hence two lines. Its first dark module lands
    // in row 1, column 1, a lower half, so only the upper block is drawn there.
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

TEST(HalfBlockQr, TerminalDrawingScansAsTheLink) {
    for (const std::string link :
         {"http://192.168.1.20:8788/?k=abcdefgh",
          "https://relay.example.org/?room=Q7K2MP&with=a-much-longer-query-so-the-symbol-grows"}) {
        SCOPED_TRACE(link);
        const QrImage image = test::encodeQr(link);
        const std::string text = renderHalfBlockQr(image);
        int width = 0, height = 0;
        test::pixelsFromHalfBlocks(text, 4, width, height);
        // The default quiet zone is four modules on each side, hence the 8: a 21-module code gives
        // (21 + 8) * 4 = 116 pixels.
        EXPECT_EQ(width, (image.size + 8) * 4);
        EXPECT_EQ(test::decodeHalfBlockQr(text), std::vector<std::string>{link});
    }
}

}  // namespace
}  // namespace lecternix
