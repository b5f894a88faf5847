/*
 * Builds the relay form in code and keeps it open until its two values pass the settings check. OK
 * leads to the overridden `accept`, which reads both fields through `choice` and runs
 * `relaySettingError` on them. A failure goes into a label that stays hidden until then, and
 * `growToFit` makes room for it. A success closes the dialog first and then passes the same values
 * to the stored callback, while Cancel ends in `reject` and never reaches the callback.
 */
#include "shell/desktop/cloud_relay_dialog.h"

#include <optional>
#include <utility>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "shell/logic/receiver_settings.h"

namespace lecternix {

// The widgets start without a parent; the layout installed on the dialog further down adopts them,
// so the dialog deletes them.
CloudRelayDialog::CloudRelayDialog(const CloudRelayChoice& current, const std::string& settingsPath,
                                   std::function<void(const CloudRelayChoice&)> apply,
                                   QWidget* parent)
    : QDialog(parent),
      url_(new QLineEdit(QString::fromStdString(current.url))),
      caFile_(new QLineEdit(QString::fromStdString(current.caFile))),
      error_(new QLabel),
      apply_(std::move(apply)) {
    setObjectName("cloudRelayDialog");
    setWindowTitle(QStringLiteral("Cloud Relay"));
    url_->setObjectName("relayUrlInput");
    url_->setPlaceholderText(QStringLiteral("https://relay.example.org"));
    url_->setMinimumWidth(320);
    caFile_->setObjectName("relayCaInput");
    caFile_->setPlaceholderText(QStringLiteral("none: the system's certificates"));
    auto* browse = new QPushButton(QStringLiteral("Browse..."));
    browse->setObjectName("relayCaBrowse");
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter in a field could
    // then open the file chooser instead of pressing OK.
    browse->setAutoDefault(false);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getOpenFileName(
            this, QStringLiteral("CA certificates of the relay"), caFile_->text(),
            QStringLiteral("PEM files (*.pem *.crt);;All files (*)"));
        // A cancelled chooser returns an empty string, which must not wipe the path already in the
        // field.
        if (!file.isEmpty()) caFile_->setText(file);
    });
    auto* caRow = new QHBoxLayout;
    caRow->addWidget(caFile_, 1);
    caRow->addWidget(browse);

    auto* intro = new QLabel(QStringLiteral(
        "Cloud rooms go through this relay, for networks where the phone cannot reach this "
        "computer. The next New Cloud Room or Join PIN uses it."));
    intro->setWordWrap(true);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Relay URL:"), url_);
    form->addRow(QStringLiteral("CA file (optional):"), caRow);

    error_->setObjectName("relayError");
    error_->setWordWrap(true);
    QPalette palette = error_->palette();
    palette.setColor(QPalette::WindowText, QColor(0xc9, 0x34, 0x00));
    error_->setPalette(palette);
    // A hidden widget takes no space in the layout, so the form shows no gap until `accept` has a
    // reason to display.
    error_->hide();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName("relayButtons");
    connect(buttons, &QDialogButtonBox::accepted, this, &CloudRelayDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CloudRelayDialog::reject);

    auto* column = new QVBoxLayout(this);
    column->addWidget(intro);
    column->addLayout(form);
    column->addWidget(error_);
    if (!settingsPath.empty()) {
        auto* where =
            new QLabel(QStringLiteral("Kept in %1").arg(QString::fromStdString(settingsPath)));
        where->setObjectName("relaySettingsPath");
        where->setWordWrap(true);
        where->setForegroundRole(QPalette::PlaceholderText);
        column->addWidget(where);
    }
    column->addWidget(buttons);
}

void CloudRelayDialog::growToFit() {
    // The layout's minimum takes no account of the error's wrapped lines, so without this the
    // dialog keeps its height and squeezes the fields to make room for them.
    layout()->activate();
    // Word-wrapped labels make the height depend on the width, so the height is asked for at the
    // present width; the plain size hint is the fallback for a layout without that dependency.
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                     : layout()->totalSizeHint().height();
    if (needed > height()) resize(width(), needed);
}

CloudRelayChoice CloudRelayDialog::choice() const {
    return {url_->text().trimmed().toStdString(), caFile_->text().trimmed().toStdString()};
}

void CloudRelayDialog::accept() {
    // Read once, so the values checked are exactly the values applied.
    const CloudRelayChoice chosen = choice();
    if (const std::optional<std::string> error =
            relaySettingError(chosen.url, chosen.caFile, isReadableFile)) {
        error_->setText(QString::fromStdString(*error));
        error_->show();
        growToFit();
        return;
    }
    error_->hide();
    // The base class closes the dialog. Under delete-on-close Qt defers the deletion to the event
    // loop, so `apply_` still exists on the next line.
    QDialog::accept();
    if (apply_) apply_(chosen);
}

}  // namespace lecternix
