/*
 * Renders a Markdown page in a text browser window. show creates the browser on the first call,
 * then reloads the file each time and brings the window forward; if the file cannot be opened, a
 * short replacement text names the path.
 */
#include "shell/desktop/help_window.h"

#include <utility>

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTextBrowser>

namespace lecternix {

HelpWindow::HelpWindow(std::string markdownPath) : markdownPath_(std::move(markdownPath)) {}

// Defined here because deleting through the unique_ptr needs the complete QTextBrowser, which the
// header only declares.
HelpWindow::~HelpWindow() = default;

void HelpWindow::show() {
    if (browser_ == nullptr) {
        browser_ = std::make_unique<QTextBrowser>();
        browser_->setObjectName("keyboardHelp");
        browser_->setWindowTitle(QStringLiteral("Keyboard Access Help \u2014 Lecternix Receiver"));
        // Web links go to the desktop's browser; links between pages of the folder stay here.
        browser_->setOpenExternalLinks(true);
        browser_->resize(680, 720);
    }
    const QString path = QString::fromStdString(markdownPath_);
    QFile page(path);
    if (page.open(QIODevice::ReadOnly)) {
        // setMarkdown gets text without a location, so relative images and links need the page's
        // folder as search path.
        browser_->setSearchPaths({QFileInfo(path).absolutePath()});
        browser_->setMarkdown(QString::fromUtf8(page.readAll()));
    } else {
        browser_->setMarkdown(QStringLiteral("# Keyboard access help\n\nThe help page was not "
                                             "found at `%1`; reinstalling the package puts it "
                                             "back.")
                                  .arg(path));
    }
    browser_->show();
    browser_->raise();
    browser_->activateWindow();
}

}  // namespace lecternix
