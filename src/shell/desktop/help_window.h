#pragma once

#include <memory>
#include <string>

class QTextBrowser;

namespace lecternix {

// The keyboard-access help page in a window of its own: the installed Markdown file rendered by
// a QTextBrowser, its web links opened by the desktop's browser. Main thread; needs a
// QApplication.
class HelpWindow {
public:
    // `markdownPath`: absolute path of the page; a missing file shows where it was looked for.
    explicit HelpWindow(std::string markdownPath);
    ~HelpWindow();
    HelpWindow(const HelpWindow&) = delete;
    HelpWindow& operator=(const HelpWindow&) = delete;

    // Reads the page again (it may have been installed meanwhile), shows the window and brings it
    // to the front. The window is made on the first call and kept.
    void show();

    // The browser once `show` has made it, else null.
    QTextBrowser* browser() const { return browser_.get(); }

private:
    std::string markdownPath_;
    std::unique_ptr<QTextBrowser> browser_;
};

}  // namespace lecternix
