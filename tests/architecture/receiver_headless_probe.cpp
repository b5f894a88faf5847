// Uses the command line so the probe links the headless receiver's libraries and everything
// they bring (see CMakeLists.txt).
#include "shell/command_line/command_line.h"

int main() { return lecternix::versionText().empty() ? 1 : 0; }
