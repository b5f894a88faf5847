/*
 * Turns text into a grid of dark and light modules with the qrcodegen library.
 */
#include "shell/logic/qr_image.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

namespace lecternix {

std::optional<QrImage> generateQrImage(std::string_view text) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    try {
        const qrcodegen::QrSegment segment = qrcodegen::QrSegment::makeBytes(bytes);
        // With -1 the library chooses the mask itself; false keeps level M even where a higher
        // level would fit the same symbol size.
        const qrcodegen::QrCode code = qrcodegen::QrCode::encodeSegments(
            {segment}, qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
            qrcodegen::QrCode::MAX_VERSION, -1, false);
        QrImage image;
        image.size = code.getSize();
        const auto side = static_cast<std::size_t>(image.size);
        image.modules.reserve(side * side);
        // Rows go in the outer loop so that (x, y) lands at y * size + x, where dark() looks it
        // up.
        for (int y = 0; y < image.size; ++y) {
            for (int x = 0; x < image.size; ++x) image.modules.push_back(code.getModule(x, y));
        }
        return image;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

}  // namespace lecternix
