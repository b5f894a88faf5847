#pragma once

#include <string>

#include <qrcodegen/qrcodegen.hpp>

#include "shell/logic/qr_image.h"

namespace lecternix::test {

// The symbol qrcodegen makes for `text` at level M, as the shell's QR type.
inline QrImage encodeQr(const std::string& text) {
    const auto code = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    QrImage image;
    image.size = code.getSize();
    for (int y = 0; y < image.size; ++y) {
        for (int x = 0; x < image.size; ++x) image.modules.push_back(code.getModule(x, y));
    }
    return image;
}

}  // namespace lecternix::test
