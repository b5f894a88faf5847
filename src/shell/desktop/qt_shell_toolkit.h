#pragma once

#include <string>

#include <QImage>

#include "shell/logic/qr_image.h"
#include "shell/logic/views.h"

class QWidget;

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

    // The top-level widget of a window this toolkit built; null for any other window.
    static QWidget* widgetOf(WindowView& window);

private:
    std::string helpPagePath_;
};

// `image` at 10 pixels per module with a light quiet zone of 4 modules on each side, dark
// modules black on white, 8-bit grey.
QImage renderQrImage(const QrImage& image);

}  // namespace lecternix
