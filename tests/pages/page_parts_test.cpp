/*
 * Holds the text of the two served pages against the part files on disk and against a few literal
 * strings. Each part is read at run time from LECTERNIX_PAGE_PARTS_DIR and must occur byte for
 * byte in both pages, so a page with an older copy of a part fails.
 */
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lan/handset_page.h"
#include "lan/lan_http_server.h"
#include "relay/relay_page.h"

namespace lecternix {
namespace {

// A shared part as it stands in src/pages, without its last newline (as the pages take it).
std::string part(std::string_view name) {
    // A file that cannot be opened yields an empty string here, not an error; the caller's size
    // check catches it.
    std::ifstream file(std::string(LECTERNIX_PAGE_PARTS_DIR) + "/" + std::string(name));
    std::ostringstream text;
    text << file.rdbuf();
    std::string content = text.str();
    // Drops one newline at most: "a\n\n" becomes "a\n". back() on an empty string is undefined,
    // hence the first test.
    if (!content.empty() && content.back() == '\n') content.pop_back();
    return content;
}

struct ServedPage {
    const char* name;
    std::string_view text;
};

TEST(PageParts, BothPagesCarryEverySharedPartWhole) {
    const ServedPage pages[] = {
        {"handset page", mobileHandsetHtml()},
        {"relay page", relay::relayPageHtml()},
    };
    for (const auto& [name, text] : pages) {
        SCOPED_TRACE(name);
        for (const char* shared : {"handset_head.html", "handset.css", "handset_landscape.html",
                                   "timer.html", "handset.js"}) {
            SCOPED_TRACE(shared);
            const std::string content = part(shared);
            // Needed before the search, since find() of an empty string succeeds at 0.
            ASSERT_GT(content.size(), 100u) << "the part could not be read";
            EXPECT_NE(text.find(content), std::string_view::npos);
        }
        EXPECT_EQ(text.find("<!--#include"), std::string_view::npos);
        EXPECT_EQ(text.find("@PAGE_"), std::string_view::npos) << "a marker was left unfilled";
        EXPECT_EQ(text.find("<script>"), text.rfind("<script>")) << "one script block";
    }
}

TEST(PageParts, TheRelayPageNamesTheReceiverOnlyForAPressedKey) {
    const std::string_view page = relay::relayPageHtml();
    // Matches the script's source text, so even a change of spacing there fails.
    EXPECT_NE(page.find("'Sent ' + name + ' to Linux (' + ms + 'ms)'"), std::string_view::npos);
    // Exit reaches only a receiver that follows the relay's log: hidden until the relay says so.
    constexpr std::string_view kExit =
        R"html(<button type="button" id="exit" onclick="send('esc')" hidden>Exit (Esc))html";
    EXPECT_NE(page.find(kExit), std::string_view::npos);
}

}  // namespace
}  // namespace lecternix
