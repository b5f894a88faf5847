#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/command.h"

namespace lecternix {

// The settings a user keeps in the receiver's settings file, `receiver.conf`: one `name = value`
// per line, blank lines and lines starting with `#` ignored, spaces around name and value
// trimmed. Names: `relay` (the relay's origin, as `--relay`), `relay-ca` (a PEM file, as
// `--relay-ca`), `keys` (`arrows` or `pages`, as `--keys`) and `cloud-slide-number` (`on` or
// `off`: whether the phones of a cloud room see the slide number). Nothing else is stored.
struct ReceiverSettings {
    std::string relayUrl = {};                  // "" when the file sets none
    std::string relayCaFile = {};               // "" when the file sets none
    std::optional<KeyProfile> keys = {};        // none when the file sets none
    std::optional<bool> cloudSlideNumber = {};  // none when the file sets none
};

// A file's settings and one warning for every line that was not taken, each naming the file,
// the line's number and what is used instead.
struct SettingsReading {
    ReceiverSettings settings;
    std::vector<std::string> warnings;
};

// Whether `path` names a regular file this process can read.
using FileReadable = std::function<bool(const std::string& path)>;

// Parses the text of a settings file called `fileName` (named in warnings). A later line for the
// same name replaces an earlier one. Never throws; a bad line leaves the setting at its default.
SettingsReading parseReceiverSettings(std::string_view text, std::string_view fileName,
                                      const FileReadable& readable);

// The reason `relayUrl` (with the CA file `caFile`, "" for none) cannot be used as the relay, or
// none when it can. An empty `relayUrl` with no CA file is fine: no relay.
std::optional<std::string> relaySettingError(const std::string& relayUrl, const std::string& caFile,
                                             const FileReadable& readable);

// `text` with the setting `name` set to `value`: the first line of that name takes the value and
// later ones go; without one, the line is added at the end. An empty `value` removes every line
// of that name. Comments and the other lines stay as they were.
std::string withSetting(std::string_view text, std::string_view name, std::string_view value);

// Where the settings file is: $XDG_CONFIG_HOME/lecternix/receiver.conf when XDG_CONFIG_HOME is
// an absolute path, else $HOME/.config/lecternix/receiver.conf; "" when neither is set.
std::string receiverSettingsPath(
    const std::function<std::optional<std::string>(const char* name)>& environment);

// True when `path` names a regular file this process can read.
bool isReadableFile(const std::string& path);

// `path` as texts name it: "~" in place of `home` (an absolute path) when the file is in it,
// else `path` as it is.
std::string shownSettingsPath(const std::string& path, const std::optional<std::string>& home);

// The settings file on disk. Main thread only.
class SettingsFile {
public:
    // `path` "" stands for a machine without a home: nothing is read, and storing fails.
    // `shownName` names the file in warnings ("" names it by `path`).
    explicit SettingsFile(std::string path, std::string shownName = {});

    const std::string& path() const { return path_; }

    // The file's settings; a missing file is one without settings and without warnings. A
    // folder, another kind of file or one that cannot be read has no settings and one warning
    // that names it and says why.
    SettingsReading read() const;

    // Sets each name to its value in the file (see `withSetting`), making its folder when
    // needed. The file is replaced whole by a rename, so a reader never sees half of it. Returns
    // what went wrong, or none.
    std::optional<std::string> store(
        const std::vector<std::pair<std::string, std::string>>& values) const;

private:
    std::string path_;
    std::string shownName_;
};

}  // namespace lecternix
