/*
 * Turns a QImage into the byte strings of its QR symbols: it repacks the pixels as tight 8-bit
 * grey rows, lets a QR-only zbar scanner read them and copies the results out before the zbar
 * objects are destroyed.
 */
#include "qr_decode.h"

#include <cstring>
#include <memory>

#include <zbar.h>

namespace lecternix::testing {

std::vector<std::string> decodeQrSymbols(const QImage& image) {
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    const auto width = static_cast<unsigned>(grey.width());
    const auto height = static_cast<unsigned>(grey.height());
    // zbar wants rows without padding; QImage pads them to 4 bytes.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height);
    // A 290-pixel row takes 292 bytes in the QImage, so copying the buffer in one go would skew
    // the picture by two bytes a row.
    for (unsigned y = 0; y < height; ++y) {
        std::memcpy(pixels.data() + static_cast<std::size_t>(y) * width,
                    grey.constScanLine(static_cast<int>(y)), width);
    }

    std::unique_ptr<zbar::zbar_image_scanner_t, void (*)(zbar::zbar_image_scanner_t*)> scanner(
        zbar::zbar_image_scanner_create(), zbar::zbar_image_scanner_destroy);
    // ZBAR_NONE addresses every symbology, so this has to come before QR codes are switched back
    // on.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    std::unique_ptr<zbar::zbar_image_t, void (*)(zbar::zbar_image_t*)> zimage(
        zbar::zbar_image_create(), zbar::zbar_image_destroy);
    zbar::zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(zimage.get(), width, height);
    // With no cleanup handler the vector keeps ownership; declared earlier, it outlives zimage.
    zbar::zbar_image_set_data(zimage.get(), pixels.data(), pixels.size(), nullptr);

    std::vector<std::string> found;
    // Failure (-1) and no symbols (0) both give an empty vector.
    if (zbar::zbar_scan_image(scanner.get(), zimage.get()) <= 0) return found;
    for (const zbar::zbar_symbol_t* symbol = zbar::zbar_image_first_symbol(zimage.get()); symbol;
         symbol = zbar::zbar_symbol_next(symbol)) {
        // The explicit length keeps NUL bytes in the data.
        found.emplace_back(zbar::zbar_symbol_get_data(symbol),
                           zbar::zbar_symbol_get_data_length(symbol));
    }
    return found;
}

}  // namespace lecternix::testing
