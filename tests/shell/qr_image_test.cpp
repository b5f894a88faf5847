#include "shell/logic/qr_image.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>

#include "qr_decode.h"
#include "shell/desktop/qt_shell_toolkit.h"

namespace lecternix {
namespace {

using testing::decodeQrSymbols;

// The two error-correction bits of the format information next to the top-left finder, at
// (x 0, y 8) and (x 1, y 8), after the fixed mask 101010000010010: M reads dark, light.
bool encodedAtLevelM(const QrImage& image) { return image.dark(0, 8) && !image.dark(1, 8); }

TEST(QrImageTest, DecodesBackToTheExactBytesAtLevelM) {
    const std::string texts[] = {
        "http://192.168.1.20:8788/?k=abcdefgh",
        "https://relay.example/?room=K7Q2ZP",
        "Pr\xC3\xA4sentation \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC",  // UTF-8, no ASCII-only
        "x",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::optional<QrImage> image = generateQrImage(text);
        ASSERT_TRUE(image.has_value());
        const auto side = static_cast<std::size_t>(image->size);
        EXPECT_EQ(image->modules.size(), side * side);
        // Short texts would be raised to a higher level if the level were boosted.
        EXPECT_TRUE(encodedAtLevelM(*image));
        EXPECT_EQ(decodeQrSymbols(renderQrImage(*image)), std::vector<std::string>{text});
    }
}

TEST(QrImageTest, RendersTenPixelsPerModuleWithAFourModuleQuietZone) {
    const std::optional<QrImage> image = generateQrImage("http://10.0.0.7:8790/?k=zz23zz45");
    ASSERT_TRUE(image.has_value());
    const QImage rendered = renderQrImage(*image);
    const int side = (image->size + 8) * 10;
    ASSERT_EQ(rendered.size(), QSize(side, side));
    // The quiet zone is light all round; the finder's corner module starts right after it.
    for (int p = 0; p < 40; ++p) {
        EXPECT_EQ(qGray(rendered.pixel(p, 45)), 255);
        EXPECT_EQ(qGray(rendered.pixel(45, p)), 255);
        EXPECT_EQ(qGray(rendered.pixel(side - 1 - p, side - 45)), 255);
    }
    EXPECT_EQ(qGray(rendered.pixel(40, 40)), 0);
    EXPECT_EQ(qGray(rendered.pixel(49, 49)), 0);
    EXPECT_EQ(qGray(rendered.pixel(50, 50)), 255);  // the finder's light ring
}

TEST(QrImageTest, NoImageWhenTooLongForLevelM) {
    // Version 40 at level M holds at most 2331 bytes (level L would hold 2953).
    const std::optional<QrImage> largest = generateQrImage(std::string(2331, 'a'));
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->size, 177);
    EXPECT_FALSE(generateQrImage(std::string(2332, 'a')).has_value());
    // Bytes count, not characters: 1166 two-byte characters are 2332 bytes.
    std::string twoByte;
    for (int i = 0; i < 1166; ++i) twoByte += "\xC3\xA4";
    EXPECT_FALSE(generateQrImage(twoByte).has_value());
}

}  // namespace
}  // namespace lecternix
