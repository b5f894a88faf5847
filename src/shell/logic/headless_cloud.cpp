/*
 * Creates or joins a cloud room by driving the delegate's own controls; `createRoom` wins when
 * both are given.
 */
#include "shell/logic/headless_cloud.h"

namespace lecternix {

void runHeadlessCloudOptions(AppDelegate& delegate, bool createRoom,
                             const std::optional<std::string>& joinPin) {
    if (createRoom) {
        delegate.modeChanged();
    } else if (joinPin) {
        delegate.cloudControlsRow->setHidden(false);
        // joinEnteredPin reads the PIN from this field, so it is filled first.
        delegate.pinInput->setText(*joinPin);
        delegate.joinEnteredPin();
    }
}

}  // namespace lecternix
