// Uses the desktop binding so the probe links it and everything it brings.
#include "shell/desktop/qt_shell_toolkit.h"

int main() {
    const lecternix::QtShellToolkit toolkit("");
    static_cast<void>(toolkit);
    return 0;
}
