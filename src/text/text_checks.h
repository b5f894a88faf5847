#pragma once

#include <string_view>

namespace lecternix {

// `text` without the spaces and horizontal tabs at either end; a view into `text`.
std::string_view trimmed(std::string_view text);

// Whether `guess` and `secret` hold the same bytes. A guess of the secret's length is compared
// in full, so the time taken does not tell how many of its leading bytes match; a length that
// differs returns at once (the length is not the secret).
bool equalsInConstantTime(std::string_view guess, std::string_view secret);

}  // namespace lecternix
