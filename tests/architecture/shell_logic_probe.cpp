// Uses the receiver logic so the probe links it and everything it brings.
#include "shell/logic/mode_display.h"

int main() { return lecternix::modeDisplay({}).primaryText.empty() ? 1 : 0; }
