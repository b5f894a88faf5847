/*
 * Fills the three text markers of the embedded handset page and keeps the copy made from
 * kPlatformTexts.
 */
#include "lan/handset_page.h"

#include <cassert>
#include <utility>

namespace lecternix {

std::string_view mobileHandsetHtml() {
    // Built on the first call and kept until exit, so the returned view stays valid.
    static const std::string page = handsetPageFor(kPlatformTexts);
    return page;
}

std::string handsetPageFor(const PlatformTexts& texts) {
    std::string page(resources::kHandsetPageHtml);
    const std::pair<std::string_view, std::string_view> fills[] = {
        {"@PAGE_TOP_BAR@", texts.pageTopBar},
        {"@PAGE_CONNECTED@", texts.pageConnected},
        {"@PAGE_RECEIVER_NAME@", texts.pageReceiverName},
    };
    for (const auto& [marker, text] : fills) {
        // Only a marker's first occurrence is replaced.
        const std::size_t at = page.find(marker);
        assert(at != std::string::npos);
        if (at != std::string::npos) page.replace(at, marker.size(), text);
    }
    return page;
}

}  // namespace lecternix
