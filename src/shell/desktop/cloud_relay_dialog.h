#pragma once

#include <functional>
#include <string>

#include <QDialog>

#include "shell/logic/views.h"

class QLabel;
class QLineEdit;

namespace lecternix {

// "Cloud Relay...": the relay's URL and an optional CA file, checked when the user presses OK
// (the reason stays in the dialog until the values are usable), then handed to `apply`. Empty
// URL and CA file remove the relay. The dialog grows to show the reason below the fields. Main
// thread.
class CloudRelayDialog : public QDialog {
public:
    // `settingsPath`: where the choice is kept, shown under the fields ("" shows nothing).
    CloudRelayDialog(const CloudRelayChoice& current, const std::string& settingsPath,
                     std::function<void(const CloudRelayChoice&)> apply, QWidget* parent = nullptr);

    // The fields as typed, spaces at either end removed.
    CloudRelayChoice choice() const;

    void accept() override;

private:
    // Makes the dialog as tall as its content needs at its width, never smaller.
    void growToFit();

    QLineEdit* url_;
    QLineEdit* caFile_;
    QLabel* error_;
    std::function<void(const CloudRelayChoice&)> apply_;
};

}  // namespace lecternix
