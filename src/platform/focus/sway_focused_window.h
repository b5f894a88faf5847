#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/focused_process.h"
#include "platform/focused_window.h"

namespace lecternix {

// The focused window of sway, asked over its IPC socket ($SWAYSOCK): one GET_TREE per question,
// on a connection of its own that waits at most `kReplyTimeout` for the compositor.
class SwayFocusedWindow final : public FocusedWindow {
public:
    static constexpr std::chrono::milliseconds kReplyTimeout{250};
    // Larger trees are not read.
    static constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

    // `socketPath`: the IPC socket, e.g. the value of $SWAYSOCK.
    explicit SwayFocusedWindow(std::string socketPath);

    std::optional<std::string> focusedWindowTitle() override;

private:
    std::string socketPath_;
};

// The process of sway's focused window, from the same GET_TREE: the focused node's "pid",
// which sway gives native Wayland windows and Xwayland ones alike. Main thread.
class SwayFocusedProcess final : public FocusedProcess {
public:
    // `socketPath`: the IPC socket, e.g. the value of $SWAYSOCK.
    explicit SwayFocusedProcess(std::string socketPath);

    std::optional<std::int64_t> focusedProcess() override;

private:
    std::string socketPath_;
};

// The "name" of the node that sway's GET_TREE reply `tree` marks "focused" (searched through
// "nodes" and "floating_nodes"); none when the reply does not parse, no node is focused or the
// focused node has no name (a workspace or output may be focused instead of a window: its name
// is what sway reports).
std::optional<std::string> focusedNodeName(std::string_view tree);

// The "pid" (above 0) of the node that `tree` marks "focused"; none when the reply does not
// parse, no node is focused or the focused node has no process (a workspace, an output).
std::optional<std::int64_t> focusedNodeProcess(std::string_view tree);

// The GET_TREE reply of the sway at `socketPath` (a connection of its own, each wait at most
// SwayFocusedWindow::kReplyTimeout, at most kMaxReplyBytes); none when sway cannot be asked.
std::optional<std::string> askSwayTree(const std::string& socketPath);

}  // namespace lecternix
