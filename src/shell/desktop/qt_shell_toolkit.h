#pragma once

#include <string>

#include <QImage>
#include <QPointer>
#include <QWidget>

#include "shell/logic/qr_image.h"
#include "shell/logic/views.h"

namespace lecternix {

// The receiver window and desktop services in Qt Widgets. Needs a QApplication; main thread.
class QtShellToolkit : public ShellToolkit {
public:
    // `helpPagePath`: absolute path of the keyboard-access help page; empty opens nothing.
    explicit QtShellToolkit(std::string helpPagePath);

    // The 440×560 pairing window, not yet shown. Every element's objectName is its field name.
    ReceiverWindowParts buildReceiverWindow(ReceiverActions& actions) override;
    // Replaces the clipboard with `text` as text/plain.
    void copyToClipboard(const std::string& text) override;
    // Opens the help page with the desktop's viewer for its type.
    void openKeyboardHelp() override;

    // The top-level widget of the last window built; null before the first or once it is gone.
    QWidget* builtWindow() const;

private:
    std::string helpPagePath_;
    QPointer<QWidget> builtWindow_;
};

// `image` at 10 pixels per module with a light quiet zone of 4 modules on each side, dark
// modules black on white, 8-bit grey.
QImage renderQrImage(const QrImage& image);

}  // namespace lecternix
