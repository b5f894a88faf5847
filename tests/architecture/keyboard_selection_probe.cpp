// Uses the keyboard selection so the probe links it and everything it brings.
#include "platform/keyboard/keyboard_selection.h"

int main() { return lecternix::parseKeyboardSetting("auto") ? 0 : 1; }
