#pragma once

#include <string_view>

namespace lecternix::resources {

// The bytes of src/lan/handset_page.html (UTF-8), embedded at build time. The platform's top
// bar and status line go where it reads @PAGE_TOP_BAR@ and @PAGE_CONNECTED@.
extern const std::string_view kHandsetPageHtml;

}  // namespace lecternix::resources
