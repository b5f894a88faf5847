// Any bytes as the text of /proc/net/route: never a crash, and a chosen interface is a whole
// field of a row whose Destination and Mask are 00000000, whose Flags are hexadecimal with the
// up bit 0x1, and whose Metric is a decimal number no larger than that of any other such row.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "lan/lan_address.h"

namespace {

// Splits on runs of blanks, so "a\t\tb " gives "a" and "b" and no empty fields. The views point
// into the fuzz input itself, so nothing is copied and they hold only as long as that buffer.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Blanks at the end of the line leave `begin` at the line's size with nothing after it;
        // the test drops that empty field.
        if (i > begin) result.push_back(line.substr(begin, i - begin));
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using lecternix::fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> chosen = lecternix::defaultRouteInterface(text);
    // Both sides are optionals, so this also holds for a text that gives no interface, before the
    // early return below.
    require(chosen == lecternix::defaultRouteInterface(text), "deterministic");
    if (!chosen) return 0;
    require(!chosen->empty() && chosen->find_first_of(" \t\n") == std::string::npos,
            "an interface name is one non-empty field");

    // Columns as the header names them.
    std::vector<std::vector<std::string_view>> rows;
    // A blank line still becomes an empty row and keeps its place, so the first line is the header
    // even when it is blank. A final line feed adds no row, since `start` then equals the size.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        rows.push_back(words(text.substr(start, end - start)));
        start = end + 1;
    }
    require(!rows.empty(), "a route needs a header line and a row");
    // Gives the index of the first header field with that name, or the header's size when there is
    // none, which the check below reads as absent. It reads rows[0], so `rows` must not be empty.
    const auto column = [&rows](std::string_view name) {
        for (std::size_t i = 0; i < rows[0].size(); ++i) {
            if (rows[0][i] == name) return i;
        }
        return rows[0].size();
    };
    const std::size_t iface = column("Iface");
    const std::size_t destination = column("Destination");
    const std::size_t metricColumn = column("Metric");
    const std::size_t maskColumn = column("Mask");
    const std::size_t flagsColumn = column("Flags");
    require(iface < rows[0].size() && destination < rows[0].size() &&
                metricColumn < rows[0].size() && maskColumn < rows[0].size() &&
                flagsColumn < rows[0].size(),
            "the header names the five columns");

    std::optional<std::uint64_t> chosenMetric;
    std::optional<std::uint64_t> lowest;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const auto& row = rows[r];
        // A row must reach past the largest of the five indexes before any is used; a shorter one
        // is skipped and not read out of bounds.
        if (row.size() <= std::max({iface, destination, metricColumn, maskColumn, flagsColumn}) ||
            row[destination] != "00000000" || row[maskColumn] != "00000000") {
            continue;
        }
        std::uint64_t flags = 0;
        const std::string_view f = row[flagsColumn];
        const auto [flagsEnd, flagsError] =
            std::from_chars(f.data(), f.data() + f.size(), flags, 16);
        // The whole field must be consumed: "0003" gives 3 and has the up bit, while "0x3" stops
        // at the "x" and the row is skipped.
        if (flagsError != std::errc() || flagsEnd != f.data() + f.size() || (flags & 1) == 0) {
            continue;
        }
        std::uint64_t metric = 0;
        const std::string_view m = row[metricColumn];
        const auto [last, error] = std::from_chars(m.data(), m.data() + m.size(), metric);
        // A sign, a trailing letter or a value past 64 bits drops the row from both minimums.
        if (error != std::errc() || last != m.data() + m.size()) continue;
        if (!lowest || metric < *lowest) lowest = metric;
        // An interface may have several default rows, so its smallest metric counts. With eth0 at
        // 100, wlan0 at 50 and eth0 at 20, both minimums are 20 and eth0 passes; wlan0 would fail
        // with 50 against 20.
        if (row[iface] == *chosen && (!chosenMetric || metric < *chosenMetric)) {
            chosenMetric = metric;
        }
    }
    require(chosenMetric.has_value(), "the interface has a default route row");
    require(chosenMetric == lowest, "no default route has a lower metric");
    return 0;
}
