/*
 * Serves the embedded phone page from one string, filled with the receiver's name on the first
 * call and kept until the program ends, so returned views stay valid.
 */
#include "relay/relay_page.h"

#include <string>

#include "product/platform_texts.h"

namespace lecternix::relay {

std::string_view relayPageHtml() {
    static const std::string page = [] {
        std::string filled(resources::kRelayPageHtml);
        constexpr std::string_view kMarker = "@PAGE_RECEIVER_NAME@";
        for (std::size_t at = filled.find(kMarker); at != std::string::npos;
             at = filled.find(kMarker, at)) {
            filled.replace(at, kMarker.size(), kPlatformTexts.pageReceiverName);
        }
        return filled;
    }();
    return page;
}

}  // namespace lecternix::relay
