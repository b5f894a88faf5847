#include "shell/logic/receiver_settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "cloud/cloud_protocol.h"

namespace lecternix {
namespace {

// The carriage return is included because linesOf cuts at '\n' only, so a file with CRLF line ends
// leaves one on each line.
constexpr std::string_view kSpaces = " \t\r";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kSpaces);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpaces);
    // For "  keys " first is 2 and last is 5, which leaves 5 - 2 + 1 = 4 characters. The result is
    // a view into the caller's text.
    return text.substr(first, last - first + 1);
}

bool isComment(std::string_view line) {
    const std::string_view content = trimmed(line);
    return content.empty() || content.front() == '#';
}

// The name of a `name = value` line, or none for comments and lines without '='.
std::optional<std::string_view> nameOf(std::string_view line) {
    if (isComment(line)) return std::nullopt;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return trimmed(line.substr(0, equals));
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // Without this stop a last line lacking '\n' would loop forever: npos + 1 wraps to 0, so
        // nothing would be removed.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string caFileError(const std::string& caFile) {
    return "names no readable file: '" + caFile + "'";
}

}  // namespace

SettingsReading parseReceiverSettings(std::string_view text, std::string_view fileName,
                                      const FileReadable& readable) {
    SettingsReading reading;
    int number = 0;
    for (std::string_view line : linesOf(text)) {
        ++number;
        if (isComment(line)) continue;
        const std::string where = std::string(fileName) + " line " + std::to_string(number) + ": ";
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            reading.warnings.push_back(where + "expected 'name = value', not '" +
                                       std::string(trimmed(line)) + "'; the line is ignored.");
            continue;
        }
        const std::string_view name = trimmed(line.substr(0, equals));
        const std::string value(trimmed(line.substr(equals + 1)));
        if (name == "relay") {
            if (value.empty()) {
                reading.settings.relayUrl.clear();
            } else if (const std::optional<std::string> error = cloudServerBaseError(value)) {
                reading.warnings.push_back(where + "relay: " + *error + "; no relay is used.");
                reading.settings.relayUrl.clear();
            } else {
                reading.settings.relayUrl = value;
            }
        } else if (name == "relay-ca") {
            if (!value.empty() && !(readable && readable(value))) {
                reading.warnings.push_back(where + "relay-ca " + caFileError(value) +
                                           "; the system's CA certificates are used.");
                reading.settings.relayCaFile.clear();
            } else {
                reading.settings.relayCaFile = value;
            }
        } else if (name == "keys") {
            if (const std::optional<KeyProfile> keys = parseKeyProfile(value)) {
                reading.settings.keys = keys;
            } else {
                reading.warnings.push_back(where + "keys must be arrows or pages, not '" + value +
                                           "'; arrows is used.");
                reading.settings.keys.reset();
            }
        } else if (name == "cloud-slide-number") {
            if (value == "on" || value == "off") {
                reading.settings.cloudSlideNumber = value == "on";
            } else {
                reading.warnings.push_back(where + "cloud-slide-number must be on or off, not '" +
                                           value + "'; off is used.");
                reading.settings.cloudSlideNumber.reset();
            }
        } else {
            reading.warnings.push_back(where + "unknown setting '" + std::string(name) +
                                       "'; the line is ignored.");
        }
    }
    return reading;
}

std::optional<std::string> relaySettingError(const std::string& relayUrl, const std::string& caFile,
                                             const FileReadable& readable) {
    if (!relayUrl.empty()) {
        if (std::optional<std::string> error = cloudServerBaseError(relayUrl)) return error;
    }
    if (!caFile.empty() && !(readable && readable(caFile))) {
        return "The CA file " + caFileError(caFile) + ".";
    }
    return std::nullopt;
}

std::string withSetting(std::string_view text, std::string_view name, std::string_view value) {
    std::string result;
    // An empty value counts as already written, so each line of that name is skipped and nothing
    // is appended. Setting keys to pages in "keys = arrows\n# x\nkeys = arrows" gives "keys =
    // pages\n# x\n".
    bool written = value.empty();
    for (std::string_view line : linesOf(text)) {
        // An optional without a value equals no name, so comments and lines without '=' fall
        // through and are copied.
        if (nameOf(line) == name) {
            if (written) continue;
            written = true;
            result += std::string(name) + " = " + std::string(value) + "\n";
            continue;
        }
        result += line;
        // A last line that had no '\n' gains one here, which puts an appended setting on a line of
        // its own.
        result += '\n';
    }
    if (!written) result += std::string(name) + " = " + std::string(value) + "\n";
    return result;
}

std::string receiverSettingsPath(
    const std::function<std::optional<std::string>(const char* name)>& environment) {
    const std::optional<std::string> configHome = environment("XDG_CONFIG_HOME");
    // The empty check must come before front(). A relative path is passed over and HOME is tried.
    if (configHome && !configHome->empty() && configHome->front() == '/') {
        return *configHome + "/lecternix/receiver.conf";
    }
    const std::optional<std::string> home = environment("HOME");
    if (home && !home->empty()) return *home + "/.config/lecternix/receiver.conf";
    return {};
}

bool isReadableFile(const std::string& path) {
    std::error_code error;
    // Passing the error code makes a failed lookup return false instead of throwing.
    return std::filesystem::is_regular_file(path, error) && access(path.c_str(), R_OK) == 0;
}

std::string shownSettingsPath(const std::string& path, const std::optional<std::string>& home) {
    if (!home || home->empty() || home->front() != '/') return path;
    std::string prefix = *home;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/') {
        return "~" + path.substr(prefix.size());
    }
    return path;
}

SettingsFile::SettingsFile(std::string path, std::string shownName)
    : path_(std::move(path)), shownName_(shownName.empty() ? path_ : std::move(shownName)) {}

SettingsReading SettingsFile::read() const {
    if (path_.empty()) return {};
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path_, error);
    if (status.type() == fs::file_type::not_found) return {};
    const std::string keepDefaults = "; the settings keep their defaults.";
    if (error)
        return {{}, {shownName_ + " cannot be read (" + error.message() + ")" + keepDefaults}};
    if (status.type() == fs::file_type::directory) {
        return {{}, {shownName_ + " is a folder, not a settings file" + keepDefaults}};
    }
    if (status.type() != fs::file_type::regular) {
        return {{}, {shownName_ + " is not a regular file" + keepDefaults}};
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        const int cause = errno;
        return {{}, {shownName_ + " cannot be read (" + std::strerror(cause) + ")" + keepDefaults}};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseReceiverSettings(text.str(), shownName_, isReadableFile);
}

std::optional<std::string> SettingsFile::store(
    const std::vector<std::pair<std::string, std::string>>& values) const {
    namespace fs = std::filesystem;
    if (path_.empty()) return "No settings file: neither XDG_CONFIG_HOME nor HOME is set.";
    std::string text;
    if (std::ifstream in(path_, std::ios::binary); in) {
        std::ostringstream old;
        old << in.rdbuf();
        text = old.str();
    }
    // Each pass edits the result of the one before, so a relay with a value and a relay-ca with ""
    // set the first and remove the second in a single write.
    for (const auto& [name, value] : values) text = withSetting(text, name, value);

    const fs::path target(path_);
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return "Cannot make " + target.parent_path().string() + ": " + error.message();
    // Kept beside the target because a rename cannot cross file systems.
    const fs::path temporary = target.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing brings out errors from buffered data before the check; the end of the block
        // then closes the file ahead of the rename.
        out.flush();
        if (!out) return "Cannot write " + temporary.string() + ".";
    }
    fs::rename(temporary, target, error);
    if (error) return "Cannot replace " + path_ + ": " + error.message();
    return std::nullopt;
}

}  // namespace lecternix
