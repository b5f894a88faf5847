#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dispatch/command.h"
#include "lan/lan_http_server.h"
#include "platform/keyboard/keyboard_selection.h"
#include "shell/logic/receiver_settings.h"

namespace lecternix {

// What the command line and the environment ask of this run.
struct CommandLineOptions {
    bool headless = false;
    KeyboardSetting keyboard = KeyboardSetting::Auto;
    // First port tried; the listener takes the first free one of preferredPort..preferredPort+6.
    std::uint16_t preferredPort = LanHttpServer::kDefaultPort;
    // The relay's HTTPS origin, checked ("": no relay, cloud rooms are unavailable).
    std::string relayUrl;
    // A PEM file of CA certificates trusted for the relay ("" for the system's store).
    std::string relayCaFile;
    // The keys "next" and "prev" press.
    KeyProfile keys = KeyProfile::Arrows;
    // Whether the phones of a cloud room made here see the slide number (the settings file's
    // `cloud-slide-number`; no option sets it).
    bool cloudSlideNumber = false;
    // Headless only: create a cloud room once started, or join the room of this PIN as typed.
    bool cloudRoom = false;
    std::optional<std::string> joinPin;
};

// The run ends before anything starts: `out` goes to stdout and `err` to stderr, then the
// process exits with `status` (0 for --help and --version, 2 for a usage error).
struct CommandLineExit {
    int status = 0;
    std::string out;
    std::string err;
};

using CommandLineResult = std::variant<CommandLineOptions, CommandLineExit>;

// Looks up an environment variable; none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// "lecternix-receiver " and the project's version: what --version prints.
std::string versionText();

// Parses `arguments` (the program name first) and the variables LECTERNIX_KEYBOARD,
// LECTERNIX_RELAY_URL, LECTERNIX_RELAY_CA and LECTERNIX_KEYS over the settings file's `settings`
// (already checked): an option given on the command line beats its variable, a variable beats
// the file, and an empty variable counts as unset. Never throws: a bad option or value gives a
// CommandLineExit with status 2 whose message names the option or variable, then the usage.
CommandLineResult parseCommandLine(const std::vector<std::string>& arguments,
                                   const EnvironmentLookup& environment,
                                   const ReceiverSettings& settings = {});

// The real process environment, for `parseCommandLine`.
std::optional<std::string> processEnvironment(const char* name);

}  // namespace lecternix
