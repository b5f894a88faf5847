#pragma once

#include <string_view>

namespace lecternix::relay::resources {

// The bytes of src/relay/relay_page.html (UTF-8), embedded at build time.
extern const std::string_view kRelayPageHtml;

}  // namespace lecternix::relay::resources
