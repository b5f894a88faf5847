#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "shell/logic/views.h"

namespace lecternix {

// The headless receiver's "window": elements that print to a terminal instead of drawing.
// Once the LAN listener is ready the output has the line "LAN pairing link: " + link, then the
// link as a QR code in half blocks; after that one line for every activity text and for every
// change of the permission banner. A new link (the address moved) is printed the same way.
// Each line is flushed as soon as it is written.
// Main thread only; `out` must outlive the toolkit and every window it builds.
class TerminalShellToolkit : public ShellToolkit {
public:
    // `ansiColours`: frame the QR code in white on black, for terminals with a light theme.
    // `keyboardHelpPath`: the help page named by `openKeyboardHelp`.
    // `cloudMode`: the window shows the cloud room for the whole run instead of the LAN link:
    // "Cloud room PIN: " + PIN, then "Cloud room link: " + link and its QR code, each time the
    // room changes, and the progress texts of a room creation; the LAN link still gets its
    // "LAN pairing link: " line, without a QR code.
    // `settingsPath`: the settings file named where the relay is missing ("" names none).
    TerminalShellToolkit(std::ostream& out, bool ansiColours, std::string keyboardHelpPath,
                         bool cloudMode = false, std::string settingsPath = {});

    ReceiverWindowParts buildReceiverWindow(ReceiverActions& actions) override;
    // A terminal has no clipboard of ours: the text is printed for the user to copy.
    void copyToClipboard(const std::string& text) override;
    // Prints where the help page is; a browser may not exist on this machine.
    void openKeyboardHelp() override;
    // There is no dialog: the relay is set on the command line or in the settings file.
    void askCloudRelay(const CloudRelayChoice& current,
                       std::function<void(const CloudRelayChoice&)> apply) override;
    // "start it with --relay https://your-relay, or put relay = https://your-relay in " + file.
    std::string relaySetupHint() const override;
    // A terminal has no buttons.
    bool offersNewCloudRoom() const override { return false; }

private:
    std::ostream& out_;
    bool ansiColours_;
    std::string keyboardHelpPath_;
    bool cloudMode_;
    std::string settingsPath_;
};

}  // namespace lecternix
