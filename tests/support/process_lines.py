"""The stdout lines of a test's child process, read as they come, and bounded waits for them;
and ending a child by PID."""

import queue
import subprocess
import threading
import time

# Characters of the QR codes the receiver prints; left out of failure messages.
QR_BLOCKS = "█▀▄"


class Lines:
    """The stdout lines of a child as they come, each with the time it was read. Every line a wait
    has taken stays in `seen`, in order."""

    def __init__(self, process, timeout):
        self.queue = queue.Queue()
        self.seen = []
        self.timeout = timeout

        def pump():
            for raw in process.stdout:
                self.queue.put((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

        threading.Thread(target=pump, daemon=True).start()

    def wait(self, predicate, what, timeout=None):
        """The (time, line) of the next line that satisfies `predicate`; fails after `timeout`
        seconds (the one given at construction unless set)."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while time.monotonic() < deadline:
            try:
                stamp, line = self.queue.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if predicate(line):
                return stamp, line
        text = [line for line in self.seen if not any(c in line for c in QR_BLOCKS)]
        raise AssertionError(f"never saw {what}; last lines: {text[-15:]!r}")

    def drain(self, settle):
        """Every line that arrives until none has come for `settle` seconds."""
        found = []
        while True:
            try:
                found.append(self.queue.get(timeout=settle)[1])
            except queue.Empty:
                return found


def stop_process(process, grace):
    """Ends `process` by PID if it still runs: SIGTERM, then SIGKILL if it has not ended within
    `grace` seconds; returns once it has been reaped."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
