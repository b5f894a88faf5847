#pragma once

#include <string_view>

namespace lecternix::resources {

// The bytes of src/lan/handset_page.html (UTF-8), embedded at build time.
extern const std::string_view kHandsetPageHtml;

}  // namespace lecternix::resources
