#include "shell/app_delegate.h"

namespace lecternix {

// The cloud road is not wired yet: these slots do nothing.
void AppDelegate::createCloudRoom() {}
void AppDelegate::joinEnteredPin() {}
void AppDelegate::startCloudPolling(const std::string& /*pin*/) {}
void AppDelegate::pollCloudRoomOnce(const std::string& /*pin*/) {}

}  // namespace lecternix
