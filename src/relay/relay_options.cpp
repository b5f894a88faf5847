/*
 * Turns the relay's command-line arguments into either filled RelayOptions or a RelayExit that
 * says what to print and which code to end with. parseRelayCommandLine walks the arguments as
 * pairs of option and value, has numbers, sizes and addresses read by the small parsers below, and
 * stops at the first problem through usageError. The parsers answer bad text with none and leave
 * the wording of the message to their caller. A rule that joins several options is checked after
 * the walk, so their order does not matter. listenOrigin stands apart and writes a listen address
 * as an http origin.
 */
#include "relay/relay_options.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "cloud/cloud_protocol.h"
#include "relay/request_rules.h"

namespace lecternix::relay {

namespace {

// Shown for --help and after every usage error, so it has to stay in step with
// parseRelayCommandLine. The defaults are plain text here, while the working values are the
// initial ones of RelayOptions and its limits: changing a default means changing both.
constexpr char kUsage[] =
    "Usage: lecternix-relay [options]\n"
    "Cloud relay for Lecternix receivers: keeps rooms that phones change and receivers poll.\n"
    "Plain HTTP; put a TLS reverse proxy (Caddy, nginx) in front of it for the internet.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR:PORT       Address to listen on (default 127.0.0.1:8800; [::1]:8800 for\n"
    "                           IPv6; port 0 takes any free port).\n"
    "  --public-origin URL      The origin receivers are configured with, e.g.\n"
    "                           https://relay.example.org: base of pairing links and an accepted\n"
    "                           Origin header (default: the listen address as http origin).\n"
    "  --trusted-proxy CIDR     A reverse proxy whose X-Forwarded-For is believed for the rate\n"
    "                           limits (repeatable), e.g. 127.0.0.1/32.\n"
    "  --store memory           Rooms in this process's memory (default): for one instance.\n"
    "  --store redis://HOST:PORT  Rooms in Redis, shared by every relay that names it.\n"
    "  --store redis://HOST:PORT,HOST:PORT,...  Rooms in a Redis Cluster: nodes to start from.\n"
    "  --threads N              I/O threads (default: one per core this process may run on);\n"
    "                           with Redis, each has its own connection to it.\n"
    "  --room-idle SECONDS      A room ends this long after its last use (default 1800).\n"
    "  --room-lifetime SECONDS  and this long after its creation at most (default 43200).\n"
    "  --max-rooms N            Live rooms at most, memory store (default 100000, ~50 MB);\n"
    "                           creates beyond them get 503 until rooms end.\n"
    "  --max-rooms-per-address N  Live rooms one client address may have created, memory\n"
    "                           store (default 32); an IPv6 client counts by its /64.\n"
    "  --max-connections-per-address N  Open connections per peer address (default 64);\n"
    "                           trusted proxies are exempt.\n"
    "  --command-deadline SECONDS  A phone's command is pressed only this long after the\n"
    "                           relay took it (default 3; decimals allowed).\n"
    "  --key-secret-file PATH   The secret room keys are derived from (made, mode 0600, when\n"
    "                           missing), so a receiver can open its room again after a\n"
    "                           restart; relays sharing one Redis share the file (default: a\n"
    "                           random secret per run).\n"
    "  --max-memory SIZE        Memory ceiling, e.g. 512M or 2G (default: the cgroup's\n"
    "                           memory.max or RLIMIT_AS, if set): the memory store takes rooms\n"
    "                           in half of it, 32 KiB each, and creates beyond get 503.\n"
    "  -h, --help               Show this help and exit.\n"
    "  -v, --version            Show the version and exit.\n";

// Exit code 2 with the text in `error`, where --help uses code 0 and `out`. The message follows
// "lecternix-relay: ", then come a blank line and the whole usage.
RelayExit usageError(const std::string& message) {
    return {2, {}, std::string(kRelayProgramName) + ": " + message + "\n\n" + kUsage};
}

// Reads the whole of `text` as a decimal number from `lowest` to `highest`, both included.
// std::from_chars takes no leading space or plus sign, and a minus only for signed types, so "+5"
// always fails and "-5" fails for unsigned ones.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text, Number lowest, Number highest) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The comparison of `end` refuses trailing characters: from "12x" from_chars alone would read
    // 12. A number too large for the type comes back as an error, not wrapped, so 70000 is no
    // port.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

// Decimal seconds ("3", "2.5", at most three decimals) as milliseconds.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // A point needs one to three digits after it: "3." and "3.1234" give none.
    if (point != std::string_view::npos && (fraction.empty() || fraction.size() > 3)) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> seconds = parseNumber<std::int64_t>(whole, 0, 1'000'000);
    std::int64_t thousandths = 0;
    if (!fraction.empty()) {
        const std::optional<std::int64_t> digits = parseNumber<std::int64_t>(fraction, 0, 999);
        // from_chars reads "-0" as 0, which is within the range, so a sign has to be looked for in
        // the text itself.
        if (!digits || fraction.front() == '+' || fraction.front() == '-') return std::nullopt;
        thousandths = *digits;
        // Scales the digits by how many were written: "2.5" reads 5 and becomes 500, in all 2500
        // ms, while "2.05" also reads 5 but becomes 50, in all 2050 ms.
        for (std::size_t i = fraction.size(); i < 3; ++i) thousandths *= 10;
    }
    // Without the sign test "-0.5" would pass as 500 ms, its whole part being read as 0. `seconds`
    // is tested first because a value there means `whole` is not empty, which front() requires;
    // ".5" ends here.
    if (!seconds || whole.front() == '+' || whole.front() == '-') return std::nullopt;
    return std::chrono::milliseconds(*seconds * 1000 + thousandths);
}

// "1048576", "64K", "512M", "2G" (binary units) as bytes, 1 MiB to 1 TiB; none otherwise.
std::optional<std::uint64_t> parseSize(std::string_view text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        const char last = text.back();
        const std::uint64_t units[] = {1ULL << 10, 1ULL << 20, 1ULL << 30};
        const std::string_view letters = "KMG";
        // The letter's place in "KMG" is the index into `units`, so both must keep the same order.
        // Only capitals match: "512m" keeps its letter and then fails as a number.
        if (const std::size_t at = letters.find(last); at != std::string_view::npos) {
            unit = units[at];
            text.remove_suffix(1);
        }
    }
    constexpr std::uint64_t kLeast = 1ULL << 20;
    constexpr std::uint64_t kMost = 1ULL << 40;
    const std::optional<std::uint64_t> count = parseNumber<std::uint64_t>(text, 1, kMost);
    // Dividing first keeps the product from overflowing: "1024G" passes, as 1024 is just the
    // quotient, and "1025G" is refused before any multiplication. The lower bound applies to the
    // product, so "1024K" is the least that K can give.
    if (!count || *count > kMost / unit || *count * unit < kLeast) return std::nullopt;
    return *count * unit;
}

// "HOST:PORT" or "[V6]:PORT" into host and port.
std::optional<std::pair<std::string, std::uint16_t>> parseHostPort(std::string_view text,
                                                                   std::uint16_t lowestPort) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8800"
    // splits into "[::1]" and "8800".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        // Without brackets "::1:8800" could as well be an address with no port, so it is refused
        // rather than guessed at.
        return std::nullopt;
    }
    // `lowestPort` is 0 for listening, where 0 asks for any free port, and 1 for a Redis node,
    // which must be a port to connect to.
    const std::optional<std::uint16_t> port =
        parseNumber<std::uint16_t>(text.substr(colon + 1), lowestPort, 65535);
    if (host.empty() || !port) return std::nullopt;
    return std::pair{std::string(host), *port};
}

}  // namespace

// A colon in `host` marks IPv6, which needs its brackets back because parseHostPort took them off.
// If normalizedOrigin gives none, the origin is returned as it was put together.
std::string listenOrigin(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    const std::string origin =
        "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    return normalizedOrigin(origin).value_or(origin);
}

// An option given again replaces its earlier value, except --trusted-proxy, which adds to the
// list. The word after an option is taken as its value whatever it looks like, so --help shows the
// help only where an option name is expected.
RelayCommandLine parseRelayCommandLine(const std::vector<std::string>& arguments) {
    RelayOptions options;
    // Remembers that a room cap was given, whichever store is named before or after it; the check
    // follows the loop.
    bool roomCaps = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "-h" || name == "--help") return RelayExit{0, kUsage, {}};
        if (name == "-v" || name == "--version") {
            return RelayExit{
                0, std::string(kRelayProgramName) + " " + LECTERNIX_VERSION + "\n", {}};
        }
        if (name.rfind("--", 0) != 0) return usageError("Unexpected argument '" + name + "'.");
        // Help and version were answered above because they take no value; from here on each
        // option uses up two arguments.
        if (i + 1 == arguments.size()) return usageError(name + " needs a value.");
        const std::string& value = arguments[++i];
        if (name == "--listen") {
            const auto hostPort = parseHostPort(value, 0);
            if (!hostPort || !AddressRange::parse(hostPort->first)) {
                return usageError("--listen needs ADDRESS:PORT with an IP address, not '" + value +
                                  "'.");
            }
            options.listenHost = hostPort->first;
            options.listenPort = hostPort->second;
        } else if (name == "--public-origin") {
            if (const std::optional<std::string> problem = cloudServerBaseError(value)) {
                return usageError("--public-origin: " + *problem);
            }
            // Checked above to be an origin; compared and linked in its one normalised form.
            options.publicOrigin = normalizedOrigin(value).value_or(value);
        } else if (name == "--trusted-proxy") {
            const std::optional<AddressRange> range = AddressRange::parse(value);
            if (!range)
                return usageError("--trusted-proxy needs an address or CIDR, not '" + value + "'.");
            options.trustedProxies.push_back(*range);
        } else if (name == "--store") {
            constexpr std::string_view kRedis = "redis://";
            if (value == "memory") {
                options.store = MemoryStoreChoice{};
            } else if (value.rfind(kRedis, 0) == 0) {
                // HOST:PORT, or a cluster's nodes as HOST:PORT,HOST:PORT,...
                std::vector<std::pair<std::string, std::uint16_t>> nodes;
                std::string_view rest = std::string_view(value).substr(kRedis.size());
                // Takes one node per round up to the next comma. "a:1,b:2" gives a:1, then b:2,
                // and ends as no comma is left; a trailing comma leaves an empty node, which is
                // refused.
                while (true) {
                    const std::size_t comma = rest.find(',');
                    const auto hostPort = parseHostPort(rest.substr(0, comma), 1);
                    if (!hostPort) {
                        return usageError("--store redis:// needs HOST:PORT[,HOST:PORT...], not '" +
                                          value + "'.");
                    }
                    nodes.push_back(*hostPort);
                    if (comma == std::string_view::npos) break;
                    rest.remove_prefix(comma + 1);
                }
                // `nodes` holds at least one entry here, because the loop either adds one or
                // returns. The first becomes the main address and the rest go to `further`.
                RedisAddress address{nodes.front().first, nodes.front().second, {}};
                address.further.assign(nodes.begin() + 1, nodes.end());
                options.store = std::move(address);
            } else {
                return usageError("--store is memory or redis://HOST:PORT, not '" + value + "'.");
            }
        } else if (name == "--threads") {
            // An explicit 0 is refused, though RelayOptions uses 0 for one thread per core:
            // leaving the option out is the way to ask for that.
            const std::optional<unsigned> threads = parseNumber<unsigned>(value, 1, 256);
            if (!threads) return usageError("--threads needs a number from 1 to 256.");
            options.threads = *threads;
        } else if (name == "--room-idle" || name == "--room-lifetime") {
            const std::optional<unsigned> seconds = parseNumber<unsigned>(value, 1, 7 * 24 * 3600);
            if (!seconds) return usageError(name + " needs seconds from 1 to 604800.");
            (name == "--room-idle" ? options.limits.roomIdle : options.limits.roomLifetime) =
                std::chrono::seconds(*seconds);
        } else if (name == "--max-rooms" || name == "--max-rooms-per-address") {
            const std::optional<std::int64_t> rooms =
                parseNumber<std::int64_t>(value, 1, 10'000'000);
            if (!rooms) return usageError(name + " needs a number from 1 to 10000000.");
            (name == "--max-rooms" ? options.limits.maxRooms : options.limits.liveRoomsPerAddress) =
                *rooms;
            roomCaps = true;
        } else if (name == "--max-connections-per-address") {
            const std::optional<unsigned> connections = parseNumber<unsigned>(value, 1, 1'000'000);
            if (!connections) {
                return usageError(name + " needs a number from 1 to 1000000.");
            }
            options.maxConnectionsPerAddress = *connections;
        } else if (name == "--command-deadline") {
            const std::optional<std::chrono::milliseconds> deadline = parseSeconds(value);
            // parseSeconds accepts a wider range, so the limits are applied here in milliseconds:
            // "0.1" is 100 and passes, "0.05" is 50 and does not.
            if (!deadline || deadline->count() < 100 || deadline->count() > 60'000) {
                return usageError(name + " needs seconds from 0.1 to 60.");
            }
            options.limits.commandDeadline = *deadline;
        } else if (name == "--key-secret-file") {
            if (value.empty()) return usageError(name + " needs a path.");
            options.keySecretFile = value;
        } else if (name == "--max-memory") {
            const std::optional<std::uint64_t> bytes = parseSize(value);
            if (!bytes) return usageError("--max-memory needs a size from 1M to 1024G, e.g. 512M.");
            options.maxMemoryBytes = *bytes;
        } else {
            return usageError("Unknown option '" + name + "'.");
        }
    }
    // Looks at the store finally chosen: a later "--store memory" makes the caps valid again after
    // an earlier redis one.
    if (roomCaps && std::holds_alternative<RedisAddress>(options.store)) {
        return usageError("--max-rooms and --max-rooms-per-address apply to the memory store.");
    }
    return options;
}

}  // namespace lecternix::relay
