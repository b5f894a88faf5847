/*
 * Turns the receiver's arguments, environment variables and stored settings into one set of start
 * options, or into an exit code with text to print. A parse ends at its first problem, so a caller
 * gets either complete options or a single message. For the values that several sources can give,
 * the command line wins over the environment, which wins over the settings where these hold the
 * value. Nothing is printed and the process is not ended here; the caller acts on the result.
 */
#include "shell/command_line/command_line.h"

#include <cstdlib>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QStringList>

#include "cloud/cloud_protocol.h"
#include "product/product_facts.h"

namespace lecternix {
namespace {

// Also stands in as the first argument when the caller passes an empty list.
constexpr char kProgramName[] = "lecternix-receiver";

// Each arg() call fills the lowest-numbered marker left, so the calls must stay in the order %1,
// %2, %3.
QString portHelp() {
    return QStringLiteral(
               "Preferred LAN port, 1 to %1; the receiver takes the first free port of "
               "N to N+%2 (default %3).")
        .arg(LanHttpServer::kHighestPreferredPort)
        .arg(LanHttpServer::kFurtherPortAttempts)
        .arg(LanHttpServer::kDefaultPort);
}

// The options are members because the same objects are registered with the parser and later used
// to query it. An option declared here but left out of the addOptions calls would be unknown to
// the parser.
struct Parser {
    QCommandLineParser parser;
    QCommandLineOption help{QStringList{"h", "help"}, "Show this help and exit."};
    QCommandLineOption version{QStringList{"v", "version"}, "Show the version and exit."};
    QCommandLineOption headless{"headless",
                                "Run without window or tray: print the pairing link, its QR code "
                                "and the activity on stdout."};
    QCommandLineOption keyboard{"keyboard",
                                "Keyboard backend: auto, xtest, uinput, virtual-keyboard or "
                                "portal (environment: LECTERNIX_KEYBOARD).",
                                "NAME"};
    QCommandLineOption port{"port", portHelp(), "N"};
    QCommandLineOption relay{"relay",
                             "Origin of the cloud relay: https://host[:port], or http:// for a "
                             "relay on this machine (127.0.0.0/8, [::1], localhost) "
                             "(environment: LECTERNIX_RELAY_URL).",
                             "URL"};
    QCommandLineOption relayCa{"relay-ca",
                               "PEM file of CA certificates to trust for the relay "
                               "(environment: LECTERNIX_RELAY_CA).",
                               "FILE"};

    QCommandLineOption keys{"keys",
                            "Keys for next and previous: arrows (Right, Left; the default) or "
                            "pages (Page Down, Page Up) (environment: LECTERNIX_KEYS).",
                            "PROFILE"};

    QCommandLineOption cloud{"cloud",
                             "With --headless: create a cloud room once started and show its "
                             "PIN, link and QR code."};
    QCommandLineOption join{"join", "With --headless: join the cloud room of this 6-character PIN.",
                            "PIN"};

    Parser() {
        parser.setApplicationDescription("Lecternix receiver: turns a phone into a slide clicker.");
        // Makes "-port 8080" mean "--port 8080"; by default Qt would read the single dash as the
        // short options p, o, r and t.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOptions({help, version, headless, keyboard, port, relay, relayCa, keys});
        parser.addOptions({cloud, join});
    }

    // Qt names the program only when an application object exists; the parser runs before one.
    std::string usage() const {
        QString text = parser.helpText();
        text.replace("<executable_name>", kProgramName);
        return text.toStdString();
    }

    // Exit code 2 marks wrong usage, against 0 for help and version. The text goes in the third
    // field, for errors, while help and version fill the second.
    CommandLineExit usageError(const std::string& message) const {
        return {2, {}, std::string(kProgramName) + ": " + message + "\n\n" + usage()};
    }
};

// The option's value when given on the command line, else the environment variable's.
std::optional<std::string> valueOf(const Parser& p, const QCommandLineOption& option,
                                   const EnvironmentLookup& environment, const char* variable) {
    // An option that was given counts even with an empty value, so "--relay=" goes on to the
    // caller's check. An empty environment variable counts as unset and lets the settings or the
    // default stand.
    if (p.parser.isSet(option)) return p.parser.value(option).toStdString();
    std::optional<std::string> value = environment ? environment(variable) : std::nullopt;
    if (value && value->empty()) return std::nullopt;
    return value;
}

// Accepts digits only: "8080" and "08080" both give 8080, while "+80", " 80" and "80a" give none.
std::optional<std::uint16_t> parsePort(const std::string& text) {
    // Five digits reach 99999 at most, so the sum below cannot overflow.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Checked on the wide value before the cast: narrowing first would turn 65537 into 1.
    if (value < 1 || value > LanHttpServer::kHighestPreferredPort) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Names where the value came from: "--relay-ca" or "LECTERNIX_RELAY_CA".
std::string origin(const Parser& p, const QCommandLineOption& option, const char* variable) {
    // Uses the same test as valueOf, so an error blames the source whose value was really used.
    // The last name is the long one where an option has two.
    if (p.parser.isSet(option)) return "--" + option.names().constLast().toStdString();
    return variable;
}

}  // namespace

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments,
                                   const EnvironmentLookup& environment,
                                   const ReceiverSettings& settings) {
    Parser p;
    QStringList args;
    for (const std::string& argument : arguments) args.append(QString::fromStdString(argument));
    // Qt takes the first entry as the program's name and skips it, so the caller's list must start
    // with that name too.
    if (args.isEmpty()) args.append(kProgramName);

    // parse() only reports failure, where process() would print and end the program itself. Since
    // it comes first, an unknown option beside --help gives the error, not the help.
    if (!p.parser.parse(args)) return p.usageError(p.parser.errorText().toStdString());
    if (p.parser.isSet(p.help)) return CommandLineExit{0, p.usage(), {}};
    if (p.parser.isSet(p.version)) return CommandLineExit{0, versionText() + "\n", {}};
    if (!p.parser.positionalArguments().isEmpty()) {
        return p.usageError("Unexpected argument '" +
                            p.parser.positionalArguments().constFirst().toStdString() + "'.");
    }

    CommandLineOptions options;
    options.headless = p.parser.isSet(p.headless);
    options.cloudRoom = p.parser.isSet(p.cloud);
    if (p.parser.isSet(p.join)) options.joinPin = p.parser.value(p.join).toStdString();
    // Tested before the --headless rule, so at most one of the two is set when the message below
    // names it.
    if (options.cloudRoom && options.joinPin) {
        return p.usageError("--cloud and --join exclude each other: create a room or join one.");
    }
    if ((options.cloudRoom || options.joinPin) && !options.headless) {
        return p.usageError(std::string(options.cloudRoom ? "--cloud" : "--join") +
                            " needs --headless; the window has its own cloud controls.");
    }

    // The port has no environment variable and no stored setting; without the option the default
    // in CommandLineOptions stays.
    if (p.parser.isSet(p.port)) {
        const std::string text = p.parser.value(p.port).toStdString();
        const std::optional<std::uint16_t> port = parsePort(text);
        if (!port) {
            return p.usageError("--port needs a whole number from 1 to " +
                                std::to_string(LanHttpServer::kHighestPreferredPort) + ", not '" +
                                text + "'.");
        }
        options.preferredPort = *port;
    }

    if (auto keyboard = valueOf(p, p.keyboard, environment, "LECTERNIX_KEYBOARD")) {
        const std::optional<KeyboardSetting> setting = parseKeyboardSetting(*keyboard);
        if (!setting) {
            return p.usageError(
                keyboardSettingError(origin(p, p.keyboard, "LECTERNIX_KEYBOARD"), *keyboard));
        }
        options.keyboard = *setting;
    }

    // A bad value from the command line or environment is an error even when the settings hold a
    // good profile; it never falls through to them.
    if (auto keys = valueOf(p, p.keys, environment, "LECTERNIX_KEYS")) {
        const std::optional<KeyProfile> profile = parseKeyProfile(*keys);
        if (!profile) {
            return p.usageError(origin(p, p.keys, "LECTERNIX_KEYS") + ": unknown key profile \"" +
                                *keys + "\"; use arrows or pages");
        }
        options.keys = *profile;
    } else if (settings.keys) {
        options.keys = *settings.keys;
    }

    // The stored relay values go in first and are overwritten below when the command line or
    // environment gives one. The slide number switch comes from the settings alone and is off when
    // they don't mention it.
    options.cloudSlideNumber = settings.cloudSlideNumber.value_or(false);
    options.relayUrl = settings.relayUrl;
    options.relayCaFile = settings.relayCaFile;
    if (auto relay = valueOf(p, p.relay, environment, "LECTERNIX_RELAY_URL")) {
        // The optional holds the error text, so an empty one means the address was accepted.
        if (const std::optional<std::string> error = cloudServerBaseError(*relay)) {
            return p.usageError(origin(p, p.relay, "LECTERNIX_RELAY_URL") + ": " + *error);
        }
        options.relayUrl = *relay;
    }

    if (auto caFile = valueOf(p, p.relayCa, environment, "LECTERNIX_RELAY_CA")) {
        const QFileInfo info(QString::fromStdString(*caFile));
        // A directory or an empty name fails here too. Only the file's presence and readability
        // are tested, not whether it holds certificates.
        if (!info.isFile() || !info.isReadable()) {
            return p.usageError(origin(p, p.relayCa, "LECTERNIX_RELAY_CA") +
                                " names no readable file: '" + *caFile + "'.");
        }
        options.relayCaFile = *caFile;
    }
    return options;
}

// Has no line end; parseCommandLine adds one for --version.
std::string versionText() { return std::string(kProgramName) + " " + std::string(kProductVersion); }

// Keeps unset (none) apart from set but empty (""); valueOf then treats both as not given. The
// text is copied because a later change to the environment may overwrite what getenv points to.
std::optional<std::string> processEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace lecternix
