// The XTest backend's module entry (platform/keyboard/keyboard_modules.h).
#include "platform/keyboard/keyboard_modules.h"
#include "platform/xtest/xtest_keyboard.h"

// The caller owns the returned backend and must delete it on the main thread, because its
// destructor closes the display connection.
extern "C" lecternix::KeyboardService* lecternixMakeXTestKeyboard(
    const std::string& limitation, bool namesFocusedWindow, std::optional<lecternix::MainLoop> loop,
    bool movesPointer) {
    return new lecternix::XTestKeyboard({}, limitation, namesFocusedWindow, loop, movesPointer);
}
