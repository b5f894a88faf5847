#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/command.h"
#include "platform/keyboard.h"
#include "platform/main_thread.h"
#include "platform/network.h"
#include "shell/logic/app_delegate.h"
#include "shell/logic/views.h"

namespace lecternix::testing {

// A timer scheduler whose timers tick only when the test says so. Main thread (the test's).
class ManualTimerScheduler : public TimerScheduler {
public:
    struct Entry {
        std::chrono::milliseconds interval{0};
        std::function<void()> tick;
        bool active = true;
    };

    std::unique_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                      std::function<void()> tick) override {
        auto entry = std::make_shared<Entry>(Entry{interval, std::move(tick), true});
        entries_.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    // Every timer ever scheduled, in scheduling order, stopped ones included.
    const std::vector<std::shared_ptr<Entry>>& entries() const { return entries_; }

    // Runs one tick of every active timer with `interval`; returns how many ticked.
    int tick(std::chrono::milliseconds interval) {
        int ticked = 0;
        const auto snapshot = entries_;
        for (const auto& entry : snapshot) {
            if (!entry->active || entry->interval != interval) continue;
            entry->tick();
            ++ticked;
        }
        return ticked;
    }

private:
    class Handle : public RepeatingTimer {
    public:
        explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        ~Handle() override { invalidate(); }
        void invalidate() override { entry_->active = false; }

    private:
        std::shared_ptr<Entry> entry_;
    };

    std::vector<std::shared_ptr<Entry>> entries_;
};

// A listener that never touches the network: the test decides when it is ready or failed.
class FakeListener : public NetworkListener {
public:
    explicit FakeListener(std::uint16_t port) : port_(port) {}

    void setStateHandler(std::function<void(ListenerState)> handler) override {
        stateHandler_ = std::move(handler);
    }
    void setNewConnectionHandler(
        std::function<void(std::shared_ptr<NetworkConnection>)> handler) override {
        connectionHandler_ = std::move(handler);
    }
    void start() override { started = true; }
    void cancel() override {
        cancelled = true;
        stateHandler_ = nullptr;
        connectionHandler_ = nullptr;
    }
    std::optional<std::uint16_t> boundPort() const override {
        return ready_ ? std::optional<std::uint16_t>(port_) : std::nullopt;
    }

    // Reports `state` as the platform would (on the calling thread).
    void report(ListenerState state) {
        ready_ = state == ListenerState::Ready;
        if (auto handler = stateHandler_) handler(state);
    }

    std::uint16_t port() const { return port_; }
    bool started = false;
    bool cancelled = false;

private:
    std::uint16_t port_;
    bool ready_ = false;
    std::function<void(ListenerState)> stateHandler_;
    std::function<void(std::shared_ptr<NetworkConnection>)> connectionHandler_;
};

// A network stack that hands out fake listeners and keeps them for the test. Like a platform
// stack that shuts down, it cancels every listener when destroyed, which drops their handlers.
class FakeNetworkStack : public NetworkStack {
public:
    FakeNetworkStack() = default;
    FakeNetworkStack(const FakeNetworkStack&) = delete;
    FakeNetworkStack& operator=(const FakeNetworkStack&) = delete;
    ~FakeNetworkStack() override {
        for (const auto& listener : listeners) listener->cancel();
    }

    std::shared_ptr<NetworkListener> createListener(std::uint16_t port) override {
        if (onCreateListener) onCreateListener(port);
        auto listener = std::make_shared<FakeListener>(port);
        listeners.push_back(listener);
        return listener;
    }

    std::vector<std::shared_ptr<FakeListener>> listeners;
    // Called first in every `createListener`, to see what state the caller is in.
    std::function<void(std::uint16_t port)> onCreateListener;
};

class FakeLabel : public LabelView {
public:
    void setText(const std::string& value) override {
        text_ = value;
        texts.push_back(value);
        ++setTextCalls;
    }
    std::string text() const override { return text_; }
    void setTextColor(LabelColor value) override { color = value; }
    void setToolTip(const std::string& value) override { toolTip = value; }

    std::optional<LabelColor> color;
    std::string toolTip;
    int setTextCalls = 0;
    std::vector<std::string> texts;  // every text set, oldest first

private:
    std::string text_;
};

class FakeButton : public ButtonView {
public:
    explicit FakeButton(std::string title) : title_(std::move(title)) {}
    void setHidden(bool value) override { hidden = value; }
    bool isHidden() const override { return hidden; }
    std::string title() const override { return title_; }
    void setEnabled(bool value) override { enabled = value; }
    bool isEnabled() const override { return enabled; }
    bool hidden = false;
    bool enabled = true;

private:
    std::string title_;
};

class FakeSegment : public SegmentView {
public:
    int selectedIndex() const override { return index; }
    int index = 0;
};

class FakeImage : public ImageView {
public:
    void setQrImage(const std::optional<QrImage>& value) override {
        image = value;
        ++setCalls;
    }
    const std::optional<QrImage>& qrImage() const override { return image; }
    void setPlaceholderText(const std::string& text) override {
        image.reset();
        placeholder = text;
    }
    std::optional<QrImage> image;
    std::string placeholder;  // the last text shown in the code's place
    int setCalls = 0;
};

class FakeTextInput : public TextInputView {
public:
    void setText(const std::string& value) override { text_ = value; }
    std::string text() const override { return text_; }

private:
    std::string text_;
};

class FakeRow : public RowView {
public:
    void setHidden(bool value) override { hidden = value; }
    bool isHidden() const override { return hidden; }
    bool hidden = true;
};

// A window of fake elements; it owns them, as a real window owns its widgets.
class FakeWindow : public WindowView {
public:
    void bringToFront() override { ++broughtToFront; }

    int broughtToFront = 0;
    FakeLabel accessLabel;
    FakeButton accessButton{"Grant Permission"};
    FakeSegment modeSegment;
    FakeImage qrImageView;
    FakeLabel primaryCodeLabel;
    FakeLabel urlDetailLabel;
    FakeLabel logLabel;
    FakeTextInput pinInput;
    FakeRow cloudControlsRow;
    FakeButton copyButton{"Copy Pairing Link"};
};

// A shell toolkit that builds a FakeWindow and records clipboard writes, help openings and
// notifications.
// `window` points into the last window built; it lives as long as whoever owns that window.
class RecordingToolkit : public ShellToolkit {
public:
    ReceiverWindowParts buildReceiverWindow(ReceiverActions& actions) override {
        actionsSeen = &actions;
        auto built = std::make_unique<FakeWindow>();
        window = built.get();
        ReceiverWindowParts parts;
        parts.accessLabel = &built->accessLabel;
        parts.accessButton = &built->accessButton;
        parts.modeSegment = &built->modeSegment;
        parts.qrImageView = &built->qrImageView;
        parts.primaryCodeLabel = &built->primaryCodeLabel;
        parts.urlDetailLabel = &built->urlDetailLabel;
        parts.logLabel = &built->logLabel;
        parts.pinInput = &built->pinInput;
        parts.cloudControlsRow = &built->cloudControlsRow;
        parts.copyButton = &built->copyButton;
        parts.window = std::move(built);
        return parts;
    }
    void copyToClipboard(const std::string& text) override { clipboardWrites.push_back(text); }
    void openKeyboardHelp() override { ++helpOpened; }
    void notify(const std::string& summary, const std::string& body) override {
        notifications.push_back(summary + ": " + body);
    }
    // Answers at once with `relayAnswer` when one is set, as a user confirming the dialog.
    void askCloudRelay(const CloudRelayChoice& current,
                       std::function<void(const CloudRelayChoice&)> apply) override {
        relayAsked.push_back(current);
        if (relayAnswer) apply(*relayAnswer);
    }
    std::string relaySetupHint() const override { return "set one in the test"; }

    FakeWindow* window = nullptr;
    std::vector<CloudRelayChoice> relayAsked;
    std::optional<CloudRelayChoice> relayAnswer;
    ReceiverActions* actionsSeen = nullptr;
    std::vector<std::string> clipboardWrites;
    int helpOpened = 0;
    std::vector<std::string> notifications;  // "summary: body" of each, oldest first
};

// The services of a delegate under test over parts the caller owns, each of which must outlive
// the delegate: no LAN network, no menus, no relay, and a clock that always reads `timeOfDay`.
// A test sets any other field on the result before it makes the delegate.
inline AppServices fakeServices(MainThreadExecutor& mainThread, TimerScheduler& timers,
                                KeyboardService& keyboard, ShellToolkit& toolkit,
                                TimeOfDay timeOfDay = {}) {
    return AppServices{.mainThread = mainThread,
                       .timers = timers,
                       .keyboard = keyboard,
                       .network = nullptr,
                       .toolkit = toolkit,
                       .menus = nullptr,
                       .clock = [timeOfDay] { return timeOfDay; },
                       .cloudServerBase = {}};
}

}  // namespace lecternix::testing
