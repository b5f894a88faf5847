#pragma once

#include <memory>

class QSocketNotifier;

namespace lecternix {

// Ends the Qt event loop (QCoreApplication::quit) when SIGINT or SIGTERM arrives, so that a
// logout or Ctrl+C leaves through the same path as Quit: status 0, every service closed in
// order (the portal session among them). The signals stay unblocked, so programs the window
// starts (the browser for a help link) get the ordinary signal mask. Main thread; one at a time.
class QuitOnStopSignals {
public:
    QuitOnStopSignals();
    // Gives both signals back their default action.
    ~QuitOnStopSignals();
    QuitOnStopSignals(const QuitOnStopSignals&) = delete;
    QuitOnStopSignals& operator=(const QuitOnStopSignals&) = delete;

private:
    int fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace lecternix
