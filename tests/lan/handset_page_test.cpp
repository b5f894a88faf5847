#include <cstddef>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lan/handset_page.h"
#include "lan/lan_http_server.h"
#include "lan/utf8.h"
#include "support/fakes.h"

namespace lecternix {
namespace {

const std::string kPage(mobileHandsetHtml());

std::size_t codePointCount(std::string_view text) {
    std::size_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points. The arrow U+2190 is E2 86 90: E2 is counted, 86 and 90 are not, giving 1 for 3
    // bytes. The result means something only for valid UTF-8.
    for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

std::size_t occurrences(std::string_view text, std::string_view piece) {
    std::size_t count = 0;
    // Steps past each match, so overlaps are not counted: "aa" occurs twice in "aaaa". The piece
    // must not be empty, because the step would then be zero and the loop would not end.
    for (std::size_t at = text.find(piece); at != std::string_view::npos;
         at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

TEST(HandsetPage, IsServedWholeWithItsLengthInBytes) {
    testing::ManualExecutor executor;
    testing::FakeTrust trust;
    const auto server = std::make_shared<LanHttpServer>(executor, trust);
    const std::string response =
        server->router().route("GET /?k=anything HTTP/1.1\r\n\r\n").response;

    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(kPage.size()) +
        "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: "
        "close\r\n\r\n";
    ASSERT_EQ(response.substr(0, head.size()), head);
    EXPECT_EQ(response.substr(head.size()), kPage);
    EXPECT_EQ(executor.pending(), 0u);
    EXPECT_EQ(trust.queries(), 0);
}

TEST(HandsetPage, HoldsItsNonAsciiCharactersAsUtf8) {
    ASSERT_TRUE(isValidUtf8(kPage));
    // Three middle dots (the top bar, the connected text, before a window's title) take 2 bytes
    // each, the two arrows and the em dash 3 each.
    EXPECT_EQ(kPage.size() - codePointCount(kPage), 9u);
    EXPECT_EQ(occurrences(kPage, "\u00B7"), 3u);
    EXPECT_EQ(occurrences(kPage, "\u2190"), 1u);
    EXPECT_EQ(occurrences(kPage, "\u2192"), 1u);
    EXPECT_EQ(occurrences(kPage, "\u2014"), 1u);
}

TEST(HandsetPage, ShowsItsElementsInDocumentOrder) {
    const char* inOrder[] = {
        "<!DOCTYPE html>",
        "<html lang=\"en\">",
        "<meta charset=\"utf-8\">",
        // Pinch zoom is allowed; double-tap zoom is off through touch-action.
        "content=\"width=device-width,initial-scale=1\"",
        "<link rel=\"icon\" href=\"data:image/svg+xml,",
        "<title>Lecternix Direct LAN Remote</title>",
        "class=\"top\"",
        ">LECTERNIX \u00B7 LINUX LAN<",
        "id=\"lat\">DIRECT Wi-Fi<",
        "class=\"timer\" id=\"tbox\"",
        "class=\"digits\" id=\"tdig\">05:00<",
        "class=\"presets\"",
        "onclick=\"setT(300)\">5m<",
        "onclick=\"setT(600)\">10m<",
        "onclick=\"setT(900)\">15m<",
        "id=\"tbtn\" onclick=\"togT()\">Start<",
        "onclick=\"rstT()\">Reset<",
        "class=\"pad\"",
        "class=\"clicker\" onclick=\"send('prev')\">Prev<small id=\"prevkey\">\u2190 LEFT</small>",
        ("class=\"clicker next\" onclick=\"send('next')\">Next<small id=\"nextkey\">RIGHT "
         "\u2192</small>"),
        "class=\"aux\"",
        "onclick=\"send('blackout')\">Blackout (B)<",
        "onclick=\"send('esc')\">Exit (Esc)<",
        "id=\"status\">Connected to Linux Receiver \u00B7 Zero Dongle<",
        "<script>",
    };
    std::size_t from = 0;
    for (const char* piece : inOrder) {
        SCOPED_TRACE(piece);
        const std::size_t at = kPage.find(piece, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order";
        from = at + std::string_view(piece).size();
    }
}

TEST(HandsetPage, DeclaresTheDesignTokensAndStyles) {
    const char* declarations[] = {
        "--bg:#12151B",
        "--card:#1A1F28",
        "--ink:#F3F5F8",
        "--muted:#98A2B3",
        "--blue:#1D4B7A",
        "box-sizing:border-box",
        "-webkit-tap-highlight-color:transparent",
        "font-family:-apple-system,BlinkMacSystemFont,sans-serif",
        "min-height:100dvh",
        ".timer.warn{border-color:#F59E0B;background:rgba(245,158,11,.12)}",
        "font-size:38px;font-weight:800;font-variant-numeric:tabular-nums",
        "grid-template-columns:.82fr 1.18fr",
        ".clicker.next{background:var(--blue);border-color:#3B82F6}",
        ".clicker:active{transform:scale(.98)}",
        "color:#CBD5E1;font-weight:500",
        "min-height:54px",
        ("#status{font-family:ui-monospace,monospace;font-size:12px;color:#6EE7B7;"
         "text-align:center;min-height:1.3em;"),
        // Phones: double-tap never zooms, every control can be hit, states have their colours.
        "html,body,button{touch-action:manipulation}",
        "button{min-height:44px}",
        "#status[data-tone=warn]{color:#FBBF24}",
        "#status[data-tone=bad]{color:#F87171}",
        "<style media=\"(orientation:landscape) and (max-height:540px)\">",
    };
    for (const char* declaration : declarations) {
        SCOPED_TRACE(declaration);
        EXPECT_NE(kPage.find(declaration), std::string::npos);
    }
}

TEST(HandsetPage, ScriptSendsTheCommandRequestAndShowsTheReplyTexts) {
    const char* pieces[] = {
        "new URLSearchParams(location.search).get('k') || ''",
        "let total = 300;",
        "let rem = 300;",
        "let run = false;",
        "fetch('/api/lan-cmd?k=' + encodeURIComponent(k) + '&cmd=' + cmd, { method: 'POST' })",
        "vibrate(cmd === 'blackout' ? 60 : 22)",
        "vibrate([60, 80, 60])",
        "vibrate([140, 80, 140])",
        "Math.round(performance.now() - t0)",
        "ms + ' ms'",
        "'Sent ' + cmd.toUpperCase() + ' to Linux (' + ms + 'ms)'",
        "'Invalid token \u2014 rescan QR'",
        "'Wi-Fi unreachable: same Wi-Fi as the computer? Receiver running?'",
        "'The receiver cannot press keys: grant keyboard access on the computer'",
        "fetchWithin(4000, '/api/lan-info?k=' + encodeURIComponent(k), { cache: 'no-store' })",
        "document.addEventListener('visibilitychange'",
        "watchWhileVisible(checkReceiver, 2000);",
        "run ? 'Pause' : 'Start'",
        "classList.toggle('warn', rem > 0 && rem <= 60)",
        "}, 1000);",
    };
    for (const char* piece : pieces) {
        SCOPED_TRACE(piece);
        EXPECT_NE(kPage.find(piece), std::string::npos);
    }
}

TEST(HandsetPage, EveryIdAndHandlerTheScriptNamesExists) {
    std::set<std::string> ids;
    const std::regex idPattern(R"re(\bid="([^"]+)")re");
    for (auto it = std::sregex_iterator(kPage.begin(), kPage.end(), idPattern);
         it != std::sregex_iterator(); ++it) {
        ids.insert((*it)[1]);
    }
    const std::regex lookupPattern(R"re(\bel\('([^']+)'\))re");
    std::size_t lookups = 0;
    for (auto it = std::sregex_iterator(kPage.begin(), kPage.end(), lookupPattern);
         it != std::sregex_iterator(); ++it, ++lookups) {
        SCOPED_TRACE((*it)[1]);
        EXPECT_TRUE(ids.count((*it)[1]));
    }
    EXPECT_GE(lookups, 5u);
    for (const char* id : {"lat", "tbox", "tdig", "tbtn", "status", "pointer-pad", "pointer-open",
                           "pointer-close", "slide-number", "slide-notes", "slide-notes-text"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(ids.count(id));
    }

    const std::regex handlerPattern(R"re(onclick="(\w+)\()re");
    std::size_t handlers = 0;
    for (auto it = std::sregex_iterator(kPage.begin(), kPage.end(), handlerPattern);
         it != std::sregex_iterator(); ++it, ++handlers) {
        SCOPED_TRACE((*it)[1]);
        EXPECT_NE(kPage.find("function " + (*it)[1].str() + "("), std::string::npos);
    }
    // The nine of the timer and the four commands, and the pointer pad's open and close.
    EXPECT_EQ(handlers, 11u);
}

TEST(HandsetPage, LoadsNothingFromElsewhere) {
    // The one reference is the icon, a data: URI, so the phone asks the receiver for no icon.
    const std::string icon = "<link rel=\"icon\" href=\"data:";
    const std::size_t at = kPage.find(icon);
    ASSERT_NE(at, std::string::npos);
    std::string page = kPage;
    page.erase(at, page.find('>', at) + 1 - at);
    for (const char* reference :
         {"src=", "href=", "url(", "@import", "http:", "https:", "<link", "<img", "<iframe"}) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(page.find(reference), std::string::npos);
    }
}

}  // namespace
}  // namespace lecternix
