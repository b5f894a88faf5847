#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QImage>
#include <QPointer>
#include <QWidget>

#include "shell/desktop/desktop_notifications.h"
#include "shell/desktop/help_window.h"
#include "shell/logic/qr_image.h"
#include "shell/logic/views.h"

namespace lecternix {

// The receiver window and desktop services in Qt Widgets. Needs a QApplication; main thread.
class QtShellToolkit : public ShellToolkit {
public:
    // `helpPagePath`: absolute path of the keyboard-access help page (Markdown).
    // `settingsPath`: the settings file the relay dialog names ("" names none).
    explicit QtShellToolkit(std::string helpPagePath, std::string settingsPath = {});
    ~QtShellToolkit() override;

    // The 440×560 pairing window, not yet shown. Every element's objectName is its field name.
    ReceiverWindowParts buildReceiverWindow(ReceiverActions& actions) override;
    // Replaces the clipboard with `text` as text/plain.
    void copyToClipboard(const std::string& text) override;
    // Shows the help page in the receiver's help window.
    void openKeyboardHelp() override;
    // A desktop notification from "Lecternix Receiver"; sent without waiting.
    void notify(const std::string& summary, const std::string& body) override;
    // Opens the "Cloud Relay" dialog (not modal); `apply` runs when OK finds the values usable.
    void askCloudRelay(const CloudRelayChoice& current,
                       std::function<void(const CloudRelayChoice&)> apply) override;
    // "choose Receiver ▸ Cloud Relay... in the menu bar".
    std::string relaySetupHint() const override;

    // The top-level widget of the last window built; null before the first or once it is gone.
    QWidget* builtWindow() const;
    // The help window; its browser exists once the help was first opened.
    const HelpWindow& helpWindow() const { return helpWindow_; }
    // The relay dialog last opened while it is open, else null.
    QWidget* relayDialog() const { return relayDialog_.data(); }

private:
    HelpWindow helpWindow_;
    DesktopNotifications notifications_;
    std::string settingsPath_;
    QPointer<QWidget> builtWindow_;
    QPointer<QWidget> relayDialog_;
};

// `image` at 10 pixels per module with a light quiet zone of 4 modules on each side, dark
// modules black on white, 8-bit grey.
QImage renderQrImage(const QrImage& image);

}  // namespace lecternix
