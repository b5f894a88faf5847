#pragma once

#include <string_view>

namespace lecternix::resources {

// The bytes of src/lan/handset_page.html with the shared page parts of src/pages put in (UTF-8),
// embedded at build time. The platform's texts go where it reads @PAGE_TOP_BAR@,
// @PAGE_CONNECTED@ and @PAGE_RECEIVER_NAME@.
extern const std::string_view kHandsetPageHtml;

}  // namespace lecternix::resources
