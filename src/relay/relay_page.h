#pragma once

#include <string_view>

namespace lecternix::relay {

namespace resources {

// The bytes of src/relay/relay_page.html with the shared page parts of src/pages put in (UTF-8),
// embedded at build time. The receiver's name goes where it reads @PAGE_RECEIVER_NAME@.
extern const std::string_view kRelayPageHtml;

}  // namespace resources

// The relay's phone page as served: the embedded page with the receiver's platform name filled
// in. Built once; safe to call from any thread.
std::string_view relayPageHtml();

}  // namespace lecternix::relay
