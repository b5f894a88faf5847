#pragma once

#include <string>
#include <string_view>

#include "product/platform_texts.h"

namespace lecternix::resources {

// The bytes of src/lan/handset_page.html with the shared page parts of src/pages put in (UTF-8),
// embedded at build time. The platform's texts go where it reads @PAGE_TOP_BAR@,
// @PAGE_CONNECTED@ and @PAGE_RECEIVER_NAME@.
extern const std::string_view kHandsetPageHtml;

}  // namespace lecternix::resources

namespace lecternix {

// The handset page served for GET of "/", with this platform's texts.
std::string_view mobileHandsetHtml();

// The handset page with the top bar and status line of `texts`.
std::string handsetPageFor(const PlatformTexts& texts);

}  // namespace lecternix
