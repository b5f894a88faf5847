#include "platform/xtest/xtest_keyboard.h"

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
// xkb.h names a field `explicit`, which C++ reserves.
#define explicit explicit_  // NOLINT
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/focus/x11_window_titles.h"
#include "platform/focus/xcb_reply.h"
#include "platform/keyboard/key_table.h"

namespace lecternix {
namespace {

// XKB has at most four groups.
constexpr int kMaxGroups = 4;
// The eight core modifiers (Shift, Lock, Control, Mod1..Mod5).
constexpr int kCoreModifiers = 8;

// Whether the server refused a checked request. Costs no round trip once a reply to a later
// request has come.
bool refused(xcb_connection_t* xcb, xcb_void_cookie_t request) {
    xcb_generic_error_t* error = xcb_request_check(xcb, request);
    std::free(error);  // NOLINT: allocated by XCB
    return error != nullptr;
}

// The part of the XKB keyboard state that decides what a plain key press means.
struct KeyboardState {
    unsigned baseMods = 0;
    unsigned latchedMods = 0;
    unsigned lockedMods = 0;
    int group = 0;  // the effective group: base, latched and locked together
    int baseGroup = 0;
    int latchedGroup = 0;
    int lockedGroup = 0;

    // A key pressed now arrives with no modifier, in `group`.
    bool plain() const {
        return baseMods == 0 && latchedMods == 0 && lockedMods == 0 && baseGroup == 0 &&
               latchedGroup == 0;
    }
};

template <typename Record>
KeyboardState stateOf(const Record& record) {
    return {record.baseMods,  record.latchedMods,  record.lockedMods, record.group,
            record.baseGroup, record.latchedGroup, record.lockedGroup};
}

// XKB's LatchLockState as the protocol has it. XCB's own request lacks the field of the latched
// modifiers' values (it sends a pad byte there), so latches could be cleared but never put back.
xcb_void_cookie_t latchLockState(xcb_connection_t* xcb, std::uint16_t device,
                                 std::uint8_t affectLocks, std::uint8_t locks, bool lockGroup,
                                 std::uint8_t group, std::uint8_t affectLatches,
                                 std::uint8_t latches) {
    struct Request {
        std::uint8_t majorOpcode;  // filled in by XCB
        std::uint8_t minorOpcode;
        std::uint16_t length;  // filled in by XCB
        std::uint16_t device;
        std::uint8_t affectModLocks;
        std::uint8_t modLocks;
        std::uint8_t lockGroup;
        std::uint8_t groupLock;
        std::uint8_t affectModLatches;
        std::uint8_t modLatches;
        std::uint8_t pad;
        std::uint8_t latchGroup;
        std::int16_t groupLatch;
    };
    static_assert(sizeof(Request) == 16);
    Request request{0,
                    XCB_XKB_LATCH_LOCK_STATE,
                    0,
                    device,
                    affectLocks,
                    locks,
                    lockGroup,
                    group,
                    affectLatches,
                    latches,
                    0,
                    0,
                    0};
    // XCB uses the two entries before the request's own.
    std::array<iovec, 3> parts{};
    parts[2] = {&request, sizeof request};
    xcb_protocol_request_t protocol{
        .count = 1, .ext = &xcb_xkb_id, .opcode = XCB_XKB_LATCH_LOCK_STATE, .isvoid = 1};
    return {xcb_send_request(xcb, XCB_REQUEST_CHECKED, &parts[2], &protocol)};
}

struct ContextUnref {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapUnref {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct StateUnref {
    void operator()(xkb_state* state) const { xkb_state_unref(state); }
};
using Context = std::unique_ptr<xkb_context, ContextUnref>;
using Keymap = std::unique_ptr<xkb_keymap, KeymapUnref>;
using State = std::unique_ptr<xkb_state, StateUnref>;

// The keycode that gives `keysym` with no modifier in `group`, or 0. A key with fewer groups
// falls back to one of its own as the keymap says, as the server does.
xcb_keycode_t keycodeInGroup(xkb_keymap* keymap, xkb_keysym_t keysym, int group) {
    const State inGroup(xkb_state_new(keymap));
    if (!inGroup) return 0;
    xkb_state_update_mask(inGroup.get(), 0, 0, 0, 0, 0, static_cast<xkb_layout_index_t>(group));
    const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= last; ++code) {
        if (xkb_keymap_num_layouts_for_key(keymap, code) > 0 &&
            xkb_state_key_get_one_sym(inGroup.get(), code) == keysym) {
            return static_cast<xcb_keycode_t>(code);
        }
    }
    return 0;
}

// A keycode no key of the keymap uses, from the top of the range down, or 0.
xcb_keycode_t spareKeycode(xkb_keymap* keymap) {
    const xkb_keycode_t first = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap), 8);
    for (xkb_keycode_t code = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
         code >= first; --code) {
        if (xkb_keymap_num_layouts_for_key(keymap, code) == 0) {
            return static_cast<xcb_keycode_t>(code);
        }
    }
    return 0;
}

int groupCount(xkb_keymap* keymap) {
    return std::clamp(static_cast<int>(xkb_keymap_num_layouts(keymap)), 1, kMaxGroups);
}

using KeyBits = std::array<std::uint8_t, 32>;

bool isDown(const KeyBits& down, xcb_keycode_t code) { return (down[code / 8] >> (code % 8)) & 1; }

// Every press CannotPress: none was confirmed.
KeyboardService::PressesAndWindow nothingPressed(std::size_t count) {
    return {.outcomes = std::vector(count, PressOutcome::CannotPress)};
}

}  // namespace

// The backend's display connection and what it knows of the keyboard from the server's events.
struct XTestKeyboard::Connection {
    Connection(xcb_connection_t* opened, int screen) : xcb(opened), screenNumber(screen) {}
    ~Connection() {
        unbindSpare();
        xcb_disconnect(xcb);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool broken() const { return xcb_connection_has_error(xcb) != 0; }

    // Where a keysym is pressed: its keycode and the group it has that keysym in.
    struct KeyPlace {
        xcb_keycode_t code = 0;
        int group = 0;
    };

    // The requests of one press: their outcome once the server has answered for them.
    struct PressRequests {
        std::vector<xcb_void_cookie_t> checked;
        bool refused = false;  // a request with a reply was refused already

        void add(xcb_void_cookie_t request) { checked.push_back(request); }
        PressOutcome outcome(xcb_connection_t* xcb) const {
            bool any = refused;
            // Every error is taken off the connection, whatever the first ones tell.
            for (const xcb_void_cookie_t request : checked)
                any = lecternix::refused(xcb, request) || any;
            return any ? PressOutcome::KeyUnavailable : PressOutcome::Sent;
        }
    };

    // XTEST and XKB are there; the XKB state and keymap events are selected and the state read
    // once, so that from then on the events keep it current. False when either is missing.
    bool setUp() {
        xcb_prefetch_extension_data(xcb, &xcb_test_id);
        std::uint16_t major = 0;
        std::uint16_t minor = 0;
        std::uint8_t errorBase = 0;
        if (xkb_x11_setup_xkb_extension(xcb, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                        XKB_X11_MIN_MINOR_XKB_VERSION,
                                        XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor,
                                        &xkbEventBase, &errorBase) == 0) {
            return false;
        }
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(xcb, &xcb_test_id);
        if (xtest == nullptr || xtest->present == 0) return false;
        device = xkb_x11_get_core_keyboard_device_id(xcb);
        context.reset(xkb_context_new(static_cast<xkb_context_flags>(
            XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
        if (device < 0 || !context) return false;

        constexpr std::uint16_t kEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                          XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                                          XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
        constexpr std::uint16_t kMapParts =
            XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
        constexpr std::uint16_t kStateParts =
            XCB_XKB_STATE_PART_MODIFIER_STATE | XCB_XKB_STATE_PART_MODIFIER_BASE |
            XCB_XKB_STATE_PART_MODIFIER_LATCH | XCB_XKB_STATE_PART_MODIFIER_LOCK |
            XCB_XKB_STATE_PART_GROUP_STATE | XCB_XKB_STATE_PART_GROUP_BASE |
            XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
        xcb_xkb_select_events_details_t details{};
        details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
        details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
        details.affectState = kStateParts;
        details.stateDetails = kStateParts;
        const xcb_void_cookie_t selected = xcb_xkb_select_events_aux_checked(
            xcb, keyboardDevice(), kEvents, 0, 0, kMapParts, kMapParts, &details);
        const auto now =
            replyOf(xcb, xcb_xkb_get_state(xcb, keyboardDevice()), &xcb_xkb_get_state_reply);
        if (refused(xcb, selected) || !now) return false;
        state = stateOf(*now);
        return !broken();
    }

    xcb_xkb_device_spec_t keyboardDevice() const {
        return static_cast<xcb_xkb_device_spec_t>(device);
    }

    // Reads what the server has sent, without waiting, and handles it: keyboard state and
    // keymap changes, and what the focus question follows. Whether there was any event.
    bool readEvents() {
        bool any = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(xcb)) {
            takeEvent(event);
            any = true;
        }
        return any;
    }

    // Handles the events XCB has read already (with a reply), without reading more.
    void takeQueuedEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(xcb)) takeEvent(event);
    }

    void takeEvent(xcb_generic_event_t* event) {
        const ReplyPtr<xcb_generic_event_t> owned(event);
        // The top bit marks an event another client sent; it means the same.
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == XCB_MAPPING_NOTIFY) {
            forgetKeymap();
        } else if (type == xkbEventBase) {
            // Every XKB event has its own kind in the second byte.
            switch (reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event)->xkbType) {
                case XCB_XKB_STATE_NOTIFY:
                    state = stateOf(*reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event));
                    break;
                case XCB_XKB_MAP_NOTIFY:
                case XCB_XKB_NEW_KEYBOARD_NOTIFY:
                    forgetKeymap();
                    break;
                default:
                    break;
            }
        } else if (titles) {
            titles->takeEvent(*event);
        }
    }

    // The keycodes of `keys` when every one of them can be pressed as it is: no modifier, latch
    // or lock in effect and each keysym in the current group. None otherwise.
    std::optional<std::vector<xcb_keycode_t>> plainCodes(std::span<const Key> keys) {
        readEvents();
        if (!state.plain()) return std::nullopt;
        std::vector<xcb_keycode_t> codes;
        codes.reserve(keys.size());
        for (const Key key : keys) {
            const std::optional<KeyPlace> place = findKey(key, state.group);
            if (!place.has_value() || place->group != state.group) return std::nullopt;
            codes.push_back(place->code);
        }
        return codes;
    }

    void forgetKeymap() {
        keymap.reset();
        places = {};
    }

    // The keymap, fetched again only after the server said it changed.
    xkb_keymap* currentKeymap() {
        if (!keymap && !broken()) {
            keymap.reset(xkb_x11_keymap_new_from_device(context.get(), xcb, device,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS));
        }
        return keymap.get();
    }

    // `keysym` in `preferredGroup` when that group has it, else in the first group that does.
    std::optional<KeyPlace> findKey(Key key, int preferredGroup) {
        xkb_keymap* map = currentKeymap();
        if (map == nullptr) return std::nullopt;
        const auto keysym = static_cast<xkb_keysym_t>(keyCodes(key).x11Keysym);
        const int groups = groupCount(map);
        std::array<int, kMaxGroups + 1> order{std::clamp(preferredGroup, 0, kMaxGroups - 1)};
        for (int group = 0; group < groups; ++group) order[group + 1] = group;
        for (int i = 0; i <= groups; ++i) {
            const int group = order[i];
            std::optional<xcb_keycode_t>& known = places[static_cast<size_t>(key)][group];
            if (!known.has_value()) known = keycodeInGroup(map, keysym, group);
            if (*known != 0) return KeyPlace{*known, group};
        }
        return std::nullopt;
    }

    // No group has the keysym of `key`: binds it to a spare keycode, as the one keysym of the
    // key's one group, so that it comes out whatever group is in effect. The binding stays
    // until another keysym needs the keycode or the backend goes: an application that reads
    // the keymap only when it looks a key event up (Xlib does) would find the keycode unbound
    // if it went right after the press.
    std::optional<KeyPlace> bindSpare(Key key, PressRequests& requests) {
        xkb_keymap* map = currentKeymap();
        if (map == nullptr) return std::nullopt;
        const xcb_keycode_t code = ownsSpare(map) ? spare->code : spareKeycode(map);
        if (code == 0) return std::nullopt;
        const auto keysym = static_cast<xcb_keysym_t>(keyCodes(key).x11Keysym);
        requests.add(xcb_change_keyboard_mapping_checked(xcb, 1, code, 1, &keysym));
        spare = SpareBinding{code, keysym};
        return KeyPlace{code, state.group};
    }

    // Whether the spare keycode still carries only what the backend bound to it; a keymap
    // loaded since may have given it to a key of its own.
    bool ownsSpare(xkb_keymap* map) const {
        if (!spare.has_value() || spare->code < xkb_keymap_min_keycode(map) ||
            spare->code > xkb_keymap_max_keycode(map) ||
            xkb_keymap_num_layouts_for_key(map, spare->code) != 1) {
            return false;
        }
        const xkb_keysym_t* syms = nullptr;
        return xkb_keymap_key_get_syms_by_level(map, spare->code, 0, 0, &syms) == 1 &&
               syms[0] == spare->keysym;
    }

    void unbindSpare() {
        if (!spare.has_value() || broken()) return;
        readEvents();
        xkb_keymap* map = currentKeymap();
        if (map != nullptr && ownsSpare(map)) {
            const xcb_keysym_t unbound = XCB_NO_SYMBOL;
            xcb_change_keyboard_mapping(xcb, 1, spare->code, 1, &unbound);
            std::free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));  // NOLINT
        }
        spare.reset();
    }

    void fakeKey(PressRequests& requests, xcb_keycode_t code, bool down) {
        requests.add(xcb_test_fake_input_checked(xcb, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code,
                                                 XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
    }

    // Relative motion of the pointer (detail 1), as a mouse moves it. The protocol carries each
    // axis in 16 bits: a larger move is cut to that, which still crosses any screen.
    void fakeMotion(PressRequests& requests, int dx, int dy) {
        constexpr std::uint8_t kRelative = 1;
        const auto axis = [](int delta) {
            return static_cast<std::int16_t>(
                std::clamp<int>(delta, std::numeric_limits<std::int16_t>::min(),
                                std::numeric_limits<std::int16_t>::max()));
        };
        requests.add(xcb_test_fake_input_checked(
            xcb, XCB_MOTION_NOTIFY, kRelative, XCB_CURRENT_TIME, XCB_NONE, axis(dx), axis(dy), 0));
    }

    // The keys down now, from a query sent earlier.
    KeyBits keysDown(xcb_query_keymap_cookie_t asked, PressRequests& requests) {
        KeyBits down{};
        const auto reply = replyOf(xcb, asked, &xcb_query_keymap_reply);
        if (!reply) {
            requests.refused = true;
            return down;
        }
        std::copy(std::begin(reply->keys), std::end(reply->keys), down.begin());
        return down;
    }

    // Keycodes that carry a modifier (Shift, Lock, Control, Mod1..Mod5) and are down right now:
    // one round trip.
    std::vector<xcb_keycode_t> heldModifierKeys(PressRequests& requests) {
        const xcb_get_modifier_mapping_cookie_t mapAsked = xcb_get_modifier_mapping(xcb);
        const KeyBits down = keysDown(xcb_query_keymap(xcb), requests);
        const auto map = replyOf(xcb, mapAsked, &xcb_get_modifier_mapping_reply);
        if (!map) {
            requests.refused = true;
            return {};
        }
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
        const int count = xcb_get_modifier_mapping_keycodes_length(map.get());
        std::vector<xcb_keycode_t> held;
        for (int i = 0; i < std::min(count, kCoreModifiers * map->keycodes_per_modifier); ++i) {
            const xcb_keycode_t code = codes[i];
            if (code != 0 && isDown(down, code) &&
                std::find(held.begin(), held.end(), code) == held.end()) {
                held.push_back(code);
            }
        }
        return held;
    }

    // Presses `key` at `place` with every modifier, latch and lock the backend can clear out of
    // the way and the group of `place` locked, then puts the user's state back.
    void pressWithStateCleared(Key key, KeyPlace place, PressRequests& requests) {
        // The server takes a release through XTest only for a key that XTest pressed; one held on a
        // real keyboard stays down and stays in effect. Only the keys that did go up are pressed
        // again afterwards: pressing the others would leave them stuck once the user lets go.
        std::vector<xcb_keycode_t> released = heldModifierKeys(requests);
        for (const xcb_keycode_t modifier : released) fakeKey(requests, modifier, false);
        // Read after the releases, which can change what is latched and the group in effect.
        const xcb_xkb_get_state_cookie_t stateAsked = xcb_xkb_get_state(xcb, keyboardDevice());
        if (!released.empty()) {
            const KeyBits down = keysDown(xcb_query_keymap(xcb), requests);
            std::erase_if(released, [&](xcb_keycode_t modifier) { return isDown(down, modifier); });
        }
        const auto now = replyOf(xcb, stateAsked, &xcb_xkb_get_state_reply);
        if (!now) requests.refused = true;
        if (now) {
            if (auto found = findKey(key, now->group)) place = *found;
        }
        const bool moveGroup = now && place.group != now->group;
        if (now && (now->lockedMods != 0 || now->latchedMods != 0 || moveGroup)) {
            requests.add(latchLockState(xcb, keyboardDevice(), now->lockedMods, 0, moveGroup,
                                        static_cast<std::uint8_t>(place.group), now->latchedMods,
                                        0));
        }

        fakeKey(requests, place.code, true);
        fakeKey(requests, place.code, false);

        if (now && (now->lockedMods != 0 || now->latchedMods != 0 || moveGroup)) {
            requests.add(latchLockState(xcb, keyboardDevice(), now->lockedMods, now->lockedMods,
                                        moveGroup, now->lockedGroup, now->latchedMods,
                                        now->latchedMods));
        }
        for (const xcb_keycode_t modifier : released) fakeKey(requests, modifier, true);
    }

    // Sends the requests of one press without waiting for the server's verdict: the outcome when
    // it sent nothing, none when the press awaits the server's answer.
    std::optional<PressOutcome> queuePress(Key key, PressRequests& requests) {
        readEvents();
        std::optional<KeyPlace> place = findKey(key, state.group);
        if (!place.has_value()) place = bindSpare(key, requests);
        if (broken()) return PressOutcome::CannotPress;
        if (!place.has_value()) return PressOutcome::KeyUnavailable;
        if (state.plain() && place->group == state.group) {
            fakeKey(requests, place->code, true);
            fakeKey(requests, place->code, false);
        } else {
            pressWithStateCleared(key, *place, requests);
        }
        return std::nullopt;
    }

    // The focus question's answer, handing it the events that came with its replies.
    std::optional<std::string> answer(const X11WindowTitles::Question& question) {
        return titles->answer(question, [this] { takeQueuedEvents(); });
    }

    xcb_connection_t* xcb;
    int screenNumber;
    std::uint8_t xkbEventBase = 0;
    std::int32_t device = -1;
    // The focused window's title, asked on this connection; none unless the backend names it.
    std::optional<X11WindowTitles> titles;
    KeyboardState state;
    Context context;
    Keymap keymap;
    // Per key and group, the keycode found in `keymap` (0: none), until the keymap changes.
    std::array<std::array<std::optional<xcb_keycode_t>, kMaxGroups>, kKeyTable.size()> places{};
    struct SpareBinding {
        xcb_keycode_t code;
        xcb_keysym_t keysym;
    };
    std::optional<SpareBinding> spare;  // a keycode the backend bound to a missing keysym
};

XTestKeyboard::XTestKeyboard(std::string displayName, std::string limitation,
                             bool namesFocusedWindow, std::optional<MainLoop> loop,
                             bool movesPointer)
    : displayName_(std::move(displayName)),
      limitation_(std::move(limitation)),
      namesFocusedWindow_(namesFocusedWindow),
      movesPointer_(movesPointer),
      loop_(loop) {
    const char* environment = std::getenv("DISPLAY");
    const std::string shown =
        !displayName_.empty() ? displayName_ : (environment != nullptr ? environment : "");
    lostText_ = "The X display " + shown + " went away; keys wait until it answers again.";
    backText_ = "The X display " + shown + " answers again; keys go through XTest again.";
    reopen();
}

XTestKeyboard::~XTestKeyboard() {
    reconnect_.reset();
    quiet_.reset();
    watch_.reset();
    const std::lock_guard lock(connectionMutex_);
    connection_.reset();
}

bool XTestKeyboard::isTrusted() { return trusted_.load(); }

std::optional<std::string> XTestKeyboard::cannotPressReason() const {
    if (lost_.load()) return lostText_;
    return std::nullopt;
}

std::string XTestKeyboard::limitation() const { return limitation_; }

void XTestKeyboard::setNoticeHandler(std::function<void(const std::string&)> handler) {
    noticeHandler_ = std::move(handler);
}

void XTestKeyboard::tell(const std::string& notice) {
    if (noticeHandler_) noticeHandler_(notice);
}

void XTestKeyboard::requestPermission() {
    {
        const std::lock_guard lock(connectionMutex_);
        if (connection_ != nullptr && trusted_.load()) {
            connection_->readEvents();
            if (!connection_->broken()) return;
            markLostLocked();
        }
    }
    reopen();
}

void XTestKeyboard::reopen() {
    quiet_.reset();
    watch_.reset();
    watchedFd_ = -1;
    {
        const std::lock_guard lock(connectionMutex_);
        connection_.reset();
        openLocked();
        if (connection_ != nullptr) watchedFd_ = xcb_get_file_descriptor(connection_->xcb);
    }
    watch();
    // Last: it may end the retry timer whose tick called this.
    followLoss();
}

void XTestKeyboard::watch() {
    if (watchedFd_ >= 0 && loop_) {
        watch_ = loop_->descriptors.watchReadable(watchedFd_, [this] { handleReadable(); });
    }
}

void XTestKeyboard::quietWhilePressing() {
    watch_.reset();
    pressesSeen_ = presses_.load();
    quiet_ = loop_->timers.scheduleRepeating(kQuietLook, [this] {
        const std::uint64_t presses = presses_.load();
        if (presses != pressesSeen_) {
            pressesSeen_ = presses;
            return;
        }
        watch();
        // Last: destroying the timer from its own tick ends it, and this lambda with it.
        quiet_.reset();
    });
}

void XTestKeyboard::openLocked() {
    trusted_.store(false);
    int screen = 0;
    xcb_connection_t* xcb =
        xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screen);
    auto connection = std::make_unique<Connection>(xcb, screen);
    if (connection->broken() || !connection->setUp()) return;
    if (namesFocusedWindow_) {
        connection->titles = X11WindowTitles::on(xcb, screen);
        if (connection->broken()) return;
    }
    connection_ = std::move(connection);
    lost_.store(false);
    trusted_.store(true);
}

void XTestKeyboard::markLostLocked() {
    trusted_.store(false);
    lost_.store(true);
}

void XTestKeyboard::handleReadable() {
    {
        // A press under way reads what came (its reply woke this watch too) and sees a loss
        // itself; waiting for it would only add a wake-up to its path.
        const std::unique_lock lock(connectionMutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            quietWhilePressing();
            return;
        }
        if (connection_ == nullptr) return;
        const bool events = connection_->readEvents();
        if (!connection_->broken()) {
            // Nothing but a press's reply woke the watch: presses are under way.
            if (!events) quietWhilePressing();
            return;
        }
        markLostLocked();
    }
    reopen();
}

void XTestKeyboard::followLoss() {
    if (trusted_.load()) {
        reconnect_.reset();
        if (toldLost_) tell(backText_);
        toldLost_ = false;
        return;
    }
    if (!lost_.load()) return;
    if (!toldLost_) tell(lostText_);
    toldLost_ = true;
    if (loop_ && reconnect_ == nullptr) {
        reconnect_ = loop_->timers.scheduleRepeating(kReconnectInterval, [this] { reopen(); });
    }
}

PressOutcome XTestKeyboard::pressKey(Key key) { return pressKeys({&key, 1}).front(); }

std::vector<PressOutcome> XTestKeyboard::pressKeys(std::span<const Key> keys) {
    const std::lock_guard lock(connectionMutex_);
    return pressLocked(keys, false).outcomes;
}

KeyboardService::PressesAndWindow XTestKeyboard::pressKeysOnAnyThread(std::span<const Key> keys,
                                                                      bool askWindow) {
    const std::lock_guard lock(connectionMutex_);
    return pressLocked(keys, askWindow);
}

KeyboardService::PressesAndWindow XTestKeyboard::pressLocked(std::span<const Key> keys,
                                                             bool askWindow) {
    if (connection_ == nullptr || !trusted_.load()) return nothingPressed(keys.size());
    presses_.fetch_add(1, std::memory_order_relaxed);
    PressesAndWindow result;
    if (std::optional<std::vector<xcb_keycode_t>> codes = connection_->plainCodes(keys)) {
        result = pressPlainLocked(*codes, askWindow);
    } else if (!connection_->broken()) {
        result = pressPreparedLocked(keys, askWindow);
    }
    if (connection_->broken()) {
        markLostLocked();
        return nothingPressed(keys.size());
    }
    return result;
}

KeyboardService::PressesAndWindow XTestKeyboard::pressPlainLocked(
    std::span<const xcb_keycode_t> codes, bool askWindow) {
    PressesAndWindow result = nothingPressed(codes.size());
    Connection& connection = *connection_;
    // Key down and key up of every key, then the focus question or a request whose reply shows
    // the server has taken them: one write, one round trip. Errors of the keys come before that
    // reply, so checking them afterwards costs nothing more.
    std::vector<Connection::PressRequests> presses(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        connection.fakeKey(presses[i], codes[i], true);
        connection.fakeKey(presses[i], codes[i], false);
    }
    if (askWindow && connection.titles) {
        result.window = connection.answer(connection.titles->ask());
        result.windowAsked = true;
    } else {
        std::free(xcb_get_input_focus_reply(connection.xcb, xcb_get_input_focus(connection.xcb),
                                            nullptr));  // NOLINT: allocated by XCB
    }
    if (connection.broken()) return nothingPressed(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        result.outcomes[i] = presses[i].outcome(connection.xcb);
    }
    return result;
}

KeyboardService::PressesAndWindow XTestKeyboard::pressPreparedLocked(std::span<const Key> keys,
                                                                     bool askWindow) {
    PressesAndWindow result = nothingPressed(keys.size());
    Connection& connection = *connection_;
    std::vector<Connection::PressRequests> presses(keys.size());
    std::vector<bool> queued(keys.size(), false);
    for (std::size_t i = 0; i < keys.size() && !connection.broken(); ++i) {
        if (const std::optional<PressOutcome> outcome =
                connection.queuePress(keys[i], presses[i])) {
            result.outcomes[i] = *outcome;
        } else {
            queued[i] = true;
        }
    }
    // The focus question goes out right after the keys; its reply, or a sync's, shows that the
    // server has taken them all and brings their errors first.
    if (askWindow && connection.titles) {
        result.window = connection.answer(connection.titles->ask());
        result.windowAsked = true;
    } else {
        std::free(xcb_get_input_focus_reply(connection.xcb, xcb_get_input_focus(connection.xcb),
                                            nullptr));  // NOLINT: allocated by XCB
    }
    // A connection lost before the server answered leaves every queued press unconfirmed.
    if (connection.broken()) return nothingPressed(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (queued[i]) result.outcomes[i] = presses[i].outcome(connection.xcb);
    }
    return result;
}

PressOutcome XTestKeyboard::movePointer(int dx, int dy) {
    if (!movesPointer_) return PressOutcome::CannotPress;
    const std::lock_guard lock(connectionMutex_);
    if (connection_ == nullptr || !trusted_.load()) return PressOutcome::CannotPress;
    if (dx == 0 && dy == 0) return PressOutcome::Sent;
    // Counted with the presses, so that the watch rests while the pointer moves.
    presses_.fetch_add(1, std::memory_order_relaxed);
    Connection& connection = *connection_;
    Connection::PressRequests motion;
    connection.fakeMotion(motion, dx, dy);
    // As a key press: the reply of a sync shows the server has taken the motion and brings its
    // error first.
    std::free(xcb_get_input_focus_reply(connection.xcb, xcb_get_input_focus(connection.xcb),
                                        nullptr));  // NOLINT: allocated by XCB
    if (connection.broken()) {
        markLostLocked();
        return PressOutcome::CannotPress;
    }
    return motion.outcome(connection.xcb) == PressOutcome::Sent ? PressOutcome::Sent
                                                                : PressOutcome::CannotPress;
}

bool XTestKeyboard::canMovePointer() { return movesPointer_ && trusted_.load(); }

}  // namespace lecternix
