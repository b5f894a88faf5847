#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/command.h"
#include "shell/logic/mode_display.h"
#include "shell/logic/qr_image.h"

namespace lecternix {

// The window elements the receiver state record updates. The Qt window and the headless
// terminal view each implement them, so the delegate's rules exist once. Elements are owned by
// their window; the delegate keeps plain non-owning pointers to them.

enum class LabelColor { Primary, Secondary, Green, Orange };

class LabelView {
public:
    virtual ~LabelView() = default;
    virtual void setText(const std::string& text) = 0;
    virtual std::string text() const = 0;
    virtual void setTextColor(LabelColor color) = 0;
    // A longer note shown on demand (hover); empty removes it. Views without tooltips ignore it.
    virtual void setToolTip(const std::string& text) { static_cast<void>(text); }
};

class ButtonView {
public:
    virtual ~ButtonView() = default;
    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
    virtual std::string title() const = 0;
    // A disabled button shows that it has nothing to do and sends no action.
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
};

// The two-segment mode control: 0 direct LAN, 1 cloud room; any other index counts as LAN.
class SegmentView {
public:
    virtual ~SegmentView() = default;
    virtual int selectedIndex() const = 0;
};

class ImageView {
public:
    virtual ~ImageView() = default;
    // None empties the view.
    virtual void setQrImage(const std::optional<QrImage>& image) = 0;
    virtual const std::optional<QrImage>& qrImage() const = 0;
    // Shows `text` in the code's place, for a state without a link to scan; the image goes.
    // Views that print their texts elsewhere (the terminal) ignore it.
    virtual void setPlaceholderText(const std::string& text) { static_cast<void>(text); }
};

class TextInputView {
public:
    virtual ~TextInputView() = default;
    virtual void setText(const std::string& text) = 0;
    virtual std::string text() const = 0;
};

class RowView {
public:
    virtual ~RowView() = default;
    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
};

// The mode display as values, for a view that shows it its own way rather than through the code
// and link labels (the terminal prints lines).
class ModeDisplayView {
public:
    virtual ~ModeDisplayView() = default;
    // Every display the delegate derives: after the labels took its texts, before the QR image.
    virtual void showModeDisplay(const ModeDisplay& display) = 0;
    // The code line while a cloud room is being created.
    virtual void showRoomProgress(const std::string& text) = 0;
    // The LAN pairing link each time it is formed (listener ready, address moved), whichever
    // mode is shown: the LAN road keeps working beside a cloud room.
    virtual void showLanLink(const std::string& link) = 0;
};

class WindowView {
public:
    virtual ~WindowView() = default;
    // Activates the application and brings the window to the front with keyboard focus.
    virtual void bringToFront() = 0;
};

// The relay a user picked: its origin ("" for none) and a CA file ("" for the system's).
struct CloudRelayChoice {
    std::string url;
    std::string caFile;
    bool operator==(const CloudRelayChoice&) const = default;
};

// The actions that controls and menu items send to the delegate.
class ReceiverActions {
public:
    virtual ~ReceiverActions() = default;
    // Shows the keyboard-access help page.
    virtual void showKeyboardHelp() = 0;
    // Lets the user set the cloud relay (the window's dialog).
    virtual void editCloudRelay() = 0;
    // Presses `profile`'s keys from now on, and keeps the choice in the settings file.
    virtual void selectKeyProfile(KeyProfile profile) = 0;
    virtual KeyProfile activeKeyProfile() const = 0;
    // Lets the phones of a cloud room made here see the slide number (never the notes), or
    // not, and keeps the choice in the settings file.
    virtual void showSlideNumberOnCloudPhones(bool shown) = 0;
    virtual bool slideNumberShownOnCloudPhones() const = 0;
    virtual void promptAccessibility() = 0;
    virtual void modeChanged() = 0;
    virtual void copyPairingLink() = 0;
    virtual void createCloudRoom() = 0;
    virtual void joinEnteredPin() = 0;
    virtual void showPairingWindow() = 0;
    virtual void testNextSlide() = 0;
    virtual void testPrevSlide() = 0;
    virtual void testBlackout() = 0;
};

// What `setupWindow` builds: the window, which owns every element, and the elements the state
// record keeps.
struct ReceiverWindowParts {
    std::unique_ptr<WindowView> window;
    LabelView* accessLabel = nullptr;
    ButtonView* accessButton = nullptr;
    SegmentView* modeSegment = nullptr;
    ImageView* qrImageView = nullptr;
    LabelView* primaryCodeLabel = nullptr;
    LabelView* urlDetailLabel = nullptr;
    LabelView* logLabel = nullptr;
    TextInputView* pinInput = nullptr;
    RowView* cloudControlsRow = nullptr;
    ButtonView* copyButton = nullptr;            // "Copy Pairing Link"; null where there is none
    ModeDisplayView* modeDisplayView = nullptr;  // null: the labels show the mode display
};

// The tray's status item; it lives as long as the delegate keeps it.
class StatusItemView {
public:
    virtual ~StatusItemView() = default;
    // The banner's text, which the item shows on demand (its tooltip).
    virtual void showAccess(const std::string& bannerText) { static_cast<void>(bannerText); }
    // The keys the test items press from now on, named in their titles.
    virtual void showKeyProfile(KeyProfile profile) { static_cast<void>(profile); }
};

// Menus of the desktop shell. The headless receiver has none.
class MenuToolkit {
public:
    virtual ~MenuToolkit() = default;
    // The application menu and the Edit menu.
    virtual void buildMainMenu(ReceiverActions& actions) = 0;
    // The tray item with its menu, or none where the desktop has no tray host.
    virtual std::unique_ptr<StatusItemView> buildStatusItem(ReceiverActions& actions) = 0;
};

// The desktop services the delegate reaches: one binding for Qt Widgets, one for the terminal.
class ShellToolkit {
public:
    virtual ~ShellToolkit() = default;
    // Builds the pairing window (not shown yet) whose controls send their actions to `actions`.
    virtual ReceiverWindowParts buildReceiverWindow(ReceiverActions& actions) = 0;
    // Replaces the clipboard content with `text` as plain text.
    virtual void copyToClipboard(const std::string& text) = 0;
    // Opens the page that tells the user how to grant keyboard access, in front with the focus:
    // only for the user's own request.
    virtual void openKeyboardHelp() = 0;
    // Tells the user `body` under `summary` in a desktop notification, which covers no window
    // and takes no focus; never waits for the desktop. Views without notifications ignore it.
    virtual void notify(const std::string& summary, const std::string& body) {
        static_cast<void>(summary);
        static_cast<void>(body);
    }
    // Asks the user for the cloud relay, starting from `current`; `apply` gets the checked
    // choice, on the main thread, once the user confirms it. Views without a dialog never call it.
    virtual void askCloudRelay(const CloudRelayChoice& current,
                               std::function<void(const CloudRelayChoice&)> apply) = 0;
    // How a user of this view sets a relay, completing "No cloud relay set: ".
    virtual std::string relaySetupHint() const = 0;
    // Whether the window has the "New Cloud Room" button, so texts may point to it.
    virtual bool offersNewCloudRoom() const { return true; }
};

}  // namespace lecternix
