#pragma once

#include <string>
#include <vector>

#include <QImage>

namespace lecternix::testing {

// Every QR symbol zbar finds in `image`, as the exact bytes it carries (no charset guessing).
std::vector<std::string> decodeQrSymbols(const QImage& image);

}  // namespace lecternix::testing
