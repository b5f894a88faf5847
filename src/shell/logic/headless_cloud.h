#pragma once

#include <optional>
#include <string>

#include "shell/logic/app_delegate.h"

namespace lecternix {

// The headless receiver's cloud options, run on the main thread once launching has finished.
// `createRoom` acts as the first switch to the cloud segment (a room is created); `joinPin` as
// typing that text into the PIN field and pressing "Join PIN" (same rule, same message). The
// window must show the cloud segment (a terminal toolkit in cloud mode). Does nothing when
// neither is given.
void runHeadlessCloudOptions(AppDelegate& delegate, bool createRoom,
                             const std::optional<std::string>& joinPin);

}  // namespace lecternix
