#include "platform/portal/portal_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QVariantMap>

#include "platform/keyboard/key_table.h"
namespace lecternix {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRemoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

constexpr unsigned kKeyboardDevice = 1;
constexpr unsigned kPointerDevice = 2;
// Keep the permission until the user revokes it (portal version 2 and later).
constexpr unsigned kPersistUntilRevoked = 2;
constexpr unsigned kFirstRestoreTokenVersion = 2;
constexpr unsigned kResponseSuccess = 0;
constexpr unsigned kResponseCancelled = 1;
constexpr int kCloseTimeoutMs = 1000;
// Motion summed while a call is in flight stays within this many pixels a side: more than any
// screen, and far from overflow.
constexpr long long kMaxPendingMotion = 1 << 20;
// Restore tokens are short identifiers; anything longer in the file is not one.
constexpr std::size_t kMaxRestoreTokenLength = 512;

// Blocks the calling thread for up to `timeout`. An error, a timeout, an empty reply and a value
// that is not a number all give nullopt.
std::optional<unsigned> readUnsignedProperty(const QDBusConnection& bus, const QString& name,
                                             std::chrono::milliseconds timeout) {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, kProperties, "Get");
    get << kRemoteDesktop << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, static_cast<int>(timeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    // Properties.Get wraps its answer in a D-Bus variant, which has to be unpacked before the
    // number can be read.
    const QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    bool ok = false;
    const unsigned number = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return number;
}

// The sender part of request and session paths: the unique name without its ':' and with
// every '.' replaced by '_'.
QString senderPathPart(const QDBusConnection& bus) {
    // For example, ":1.42" becomes "1_42".
    QString name = bus.baseService();
    if (name.startsWith(':')) name.remove(0, 1);
    return name.replace('.', '_');
}

constexpr std::string_view kNewPointerNotice =
    "The desktop asks again for remote control: the phone can now move the pointer too, "
    "which the permission kept from before does not cover.";
constexpr std::string_view kPointerRefusedNotice =
    "The desktop allowed the keyboard but not the pointer: keys work, the phone's pointer pad "
    "does not.";

// A kept restore token and the devices its session asked for: a token file of one line comes
// from the keyboard-only sessions of earlier versions.
struct RestoreToken {
    std::string token;
    unsigned askedDevices = kKeyboardDevice;
};

RestoreToken readRestoreToken(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream file(path);
    RestoreToken kept;
    std::getline(file, kept.token);
    if (kept.token.size() > kMaxRestoreTokenLength) return {};
    for (const char c : kept.token) {
        if (c < '!' || c > '~') return {};
    }
    std::string devices;
    if (std::getline(file, devices) && !devices.empty() && devices.size() < 4 &&
        devices.find_first_not_of("0123456789") == std::string::npos) {
        kept.askedDevices = static_cast<unsigned>(std::stoul(devices));
    }
    return kept;
}

// Replaces the stored token as a whole (a new file renamed over the old), readable by the user
// only: it lets the next run skip the desktop's dialog. The devices asked for come on the
// second line.
void storeRestoreToken(const std::string& path, const std::string& token, unsigned askedDevices) {
    namespace fs = std::filesystem;
    if (path.empty()) return;
    std::error_code error;
    const fs::path target(path);
    fs::create_directories(target.parent_path(), error);
    if (error) return;
    fs::permissions(target.parent_path(), fs::perms::owner_all, error);
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = token + "\n" + std::to_string(askedDevices) + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool closed = close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
    }
}

}  // namespace

std::optional<RemoteDesktopPortalInfo> probeRemoteDesktopPortal(const QDBusConnection& bus,
                                                                std::chrono::milliseconds timeout) {
    // With no portal or no such interface, this first question already fails and the second wait
    // is spared.
    const std::optional<unsigned> types =
        readUnsignedProperty(bus, "AvailableDeviceTypes", timeout);
    if (!types) return std::nullopt;
    const std::optional<unsigned> version = readUnsignedProperty(bus, "version", timeout);
    if (!version) return std::nullopt;
    return RemoteDesktopPortalInfo{*version, *types};
}

// The random number keeps the handles of separate PortalSession objects on one connection apart:
// with 7, the tokens run "lecternix7_1", "lecternix7_2" and so on. The watcher is built from the
// member bus_, since the parameter has been moved from by then; bus_ must therefore stay declared
// before portalOwner_.
PortalSession::PortalSession(QDBusConnection bus, std::string restoreTokenPath,
                             FailureHandler onFailure)
    : bus_(std::move(bus)),
      restoreTokenPath_(std::move(restoreTokenPath)),
      onFailure_(std::move(onFailure)),
      tokenPrefix_(QStringLiteral("lecternix%1_").arg(std::random_device{}())),
      portalOwner_(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange) {
    // A portal that ends takes its sessions with it; watching its name finds that at once,
    // not at the next press.
    connect(&portalOwner_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &PortalSession::onPortalOwnerChanged);
}

void PortalSession::onPortalOwnerChanged(const QString&, const QString&, const QString& newOwner) {
    if (!newOwner.isEmpty()) {
        // A portal is back: ask it for the session that was lost. A request still out went to
        // the portal that went, and its failure may come only now: the new one is asked then.
        if (lost_ && requesting_) {
            portalBack_ = true;
        } else if (lost_) {
            begin();
        }
        return;
    }
    if (!requesting_ && !active_.load()) return;
    endSession();
    lost_ = true;
    if (onFailure_) onFailure_(Failure::Lost, "the desktop's portal went away");
    // An activatable portal starts again on this request; another one is asked once it is back.
    begin();
}

PortalSession::~PortalSession() {
    if (sessionHandle_.isEmpty()) return;
    QDBusMessage close =
        QDBusMessage::createMethodCall(kService, sessionHandle_, kSessionInterface, "Close");
    // Waits for the answer, unlike endSession(), but a portal that hangs holds up destruction for
    // no more than the timeout.
    bus_.call(close, QDBus::Block, kCloseTimeoutMs);
}

void PortalSession::begin() {
    if (requesting_ || active_.load()) return;
    requesting_ = true;
    // The version says whether restore tokens exist; the device types, whether to ask for the
    // pointer as well.
    QDBusMessage getAll = QDBusMessage::createMethodCall(kService, kPath, kProperties, "GetAll");
    getAll << kRemoteDesktop;
    watch(bus_.asyncCall(getAll), [this](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            fail(Failure::Error, "the desktop has no remote-control portal (" +
                                     reply.errorMessage().toStdString() + ")");
            return;
        }
        const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().first());
        version_ = properties.value("version").toUInt();
        availableDevices_ = properties.value("AvailableDeviceTypes").toUInt();
        createSession();
    });
}

// True means queued: a later rejection by the portal ends the session but does not reach this
// caller.
bool PortalSession::press(std::uint32_t keysym) {
    if (!active_.load()) return false;
    queuedKeys_.push_back({keysym, 1});
    queuedKeys_.push_back({keysym, 0});
    sendNextKey();
    return true;
}

bool PortalSession::movePointer(int dx, int dy) {
    if (!pointerActive()) return false;
    const auto sum = [](int pending, int more) {
        return static_cast<int>(std::clamp(static_cast<long long>(pending) + more,
                                           -kMaxPendingMotion, kMaxPendingMotion));
    };
    pendingDx_ = sum(pendingDx_, dx);
    pendingDy_ = sum(pendingDy_, dy);
    sendMotion();
    return true;
}

void PortalSession::onResponse(uint code, const QVariantMap& results, const QDBusMessage& message) {
    // Drops signals for any request but the current one, and a second Response once the step has
    // been taken.
    if (message.path() != requestPath_ || !pendingStep_) return;
    // Must come before the step, which sets requestPath_ to the next request's path.
    unsubscribeRequest();
    // The step is moved out before it runs, because it usually calls callRequest(), which assigns
    // pendingStep_; run in place, the function would be overwritten while executing.
    auto step = std::exchange(pendingStep_, nullptr);
    if (code == kResponseSuccess) {
        step(results);
    } else if (code == kResponseCancelled) {
        fail(Failure::Refused, "the request was declined on the desktop");
    } else {
        fail(Failure::Error, "the desktop's portal answered the request with an error");
    }
}

void PortalSession::onClosed(const QVariantMap&, const QDBusMessage& message) {
    if (message.path() == sessionHandle_) endSession();
}

void PortalSession::createSession() {
    // This token names the session, while the one callRequest() adds names the request. With the
    // prefix "lecternix7_", a first run uses 1 for the session, then 2, 3 and 4 for the
    // CreateSession, SelectDevices and Start requests.
    const QString sessionToken = nextToken();
    QVariantMap options{{"session_handle_token", sessionToken}};
    callRequest("CreateSession", {}, options, [this](const QVariantMap& results) {
        // xdg-desktop-portal 1.16 sends the handle as a string, later ones as an object path.
        const QVariant handle = results.value("session_handle");
        sessionHandle_ = handle.canConvert<QDBusObjectPath>()
                             ? handle.value<QDBusObjectPath>().path()
                             : handle.toString();
        if (sessionHandle_.isEmpty()) {
            fail(Failure::Error, "the desktop's portal made no session");
            return;
        }
        bus_.connect(kService, sessionHandle_, kSessionInterface, "Closed", this,
                     SLOT(onClosed(QVariantMap, QDBusMessage)));
        selectDevices();
    });
}

void PortalSession::selectDevices() {
    askedDevices_ = kKeyboardDevice | (availableDevices_ & kPointerDevice);
    QVariantMap options{{"types", askedDevices_}};
    if (version_ >= kFirstRestoreTokenVersion) {
        options.insert("persist_mode", kPersistUntilRevoked);
        const RestoreToken kept = readRestoreToken(restoreTokenPath_);
        // A token restores the devices of its own session: one that never asked for the pointer
        // would keep it out, so it goes unused and the desktop asks anew. The token that comes
        // back says the pointer was asked for, so this happens once.
        const bool lacksPointer = (askedDevices_ & ~kept.askedDevices) != 0;
        if (!kept.token.empty() && lacksPointer) {
            tell(std::string(kNewPointerNotice));
        } else if (!kept.token.empty()) {
            options.insert("restore_token", QString::fromStdString(kept.token));
        }
    }
    callRequest("SelectDevices", {QVariant::fromValue(QDBusObjectPath(sessionHandle_))}, options,
                [this](const QVariantMap&) { start(); });
}

void PortalSession::start() {
    callRequest(
        "Start", {QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QString()}, {},
        [this](const QVariantMap& results) {
            // A portal that leaves the devices out granted what was asked.
            const unsigned granted =
                results.contains("devices") ? results.value("devices").toUInt() : askedDevices_;
            if ((granted & kKeyboardDevice) == 0) {
                fail(Failure::Refused, "the keyboard was not allowed on the desktop");
                return;
            }
            if (version_ >= kFirstRestoreTokenVersion && results.contains("restore_token")) {
                storeRestoreToken(restoreTokenPath_,
                                  results.value("restore_token").toString().toStdString(),
                                  askedDevices_);
            }
            requesting_ = false;
            lost_ = false;
            portalBack_ = false;
            pointerGranted_.store((granted & kPointerDevice) != 0);
            active_.store(true);
            if ((askedDevices_ & kPointerDevice) != 0 && (granted & kPointerDevice) == 0) {
                tell(std::string(kPointerRefusedNotice));
            }
        });
}

void PortalSession::callRequest(const QString& method, QList<QVariant> arguments,
                                QVariantMap options, Step next) {
    const QString token = nextToken();
    options.insert("handle_token", token);
    // For the unique name ":1.42" and token "lecternix7_2" the path ends in
    // "request/1_42/lecternix7_2".
    requestPath_ = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                       .arg(senderPathPart(bus_), token);
    subscribeRequest();
    pendingStep_ = std::move(next);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop, method);
    arguments.append(options);
    call.setArguments(arguments);
    // The reply may come after the Response, when the next request is already under way.
    watch(bus_.asyncCall(call), [this, expected = requestPath_](const QDBusMessage& reply) {
        // If the Response was handled first, either no step is pending or the path is already that
        // of the following request; this late reply must not disturb it.
        if (!pendingStep_ || requestPath_ != expected) return;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            unsubscribeRequest();
            pendingStep_ = nullptr;
            fail(Failure::Error, "the desktop's portal refused the call (" +
                                     reply.errorMessage().toStdString() + ")");
            return;
        }
        // Portals older than the handle_token option answer on a path of their own.
        const QString actual = reply.arguments().first().value<QDBusObjectPath>().path();
        if (!actual.isEmpty() && actual != requestPath_) {
            unsubscribeRequest();
            requestPath_ = actual;
            subscribeRequest();
        }
    });
}

void PortalSession::subscribeRequest() {
    bus_.connect(kService, requestPath_, kRequest, "Response", this,
                 SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
}

void PortalSession::unsubscribeRequest() {
    bus_.disconnect(kService, requestPath_, kRequest, "Response", this,
                    SLOT(onResponse(uint, QVariantMap, QDBusMessage)));
}

void PortalSession::watch(const QDBusPendingCall& call,
                          std::function<void(const QDBusMessage&)> done) {
    // As a child of this object, and with `this` as the connection's context, the watcher dies
    // with the session, so `done` never runs on a destroyed one. It deletes itself through
    // deleteLater because it is still emitting its signal.
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         done(finished->reply());
                     });
}

void PortalSession::fail(Failure failure, const std::string& reason) {
    endSession();
    // The user's no stands: a portal coming back does not ask again by itself.
    if (failure == Failure::Refused) lost_ = false;
    if (onFailure_) onFailure_(failure, reason);
    if (std::exchange(portalBack_, false) && lost_) begin();
}

void PortalSession::endSession() {
    active_.store(false);
    requesting_ = false;
    pointerGranted_.store(false);
    queuedKeys_.clear();
    keyInFlight_ = false;
    pendingDx_ = 0;
    pendingDy_ = 0;
    motionInFlight_ = false;
    if (sessionHandle_.isEmpty()) return;
    bus_.disconnect(kService, sessionHandle_, kSessionInterface, "Closed", this,
                    SLOT(onClosed(QVariantMap, QDBusMessage)));
    QDBusMessage close =
        QDBusMessage::createMethodCall(kService, sessionHandle_, kSessionInterface, "Close");
    close.setAutoStartService(false);
    bus_.send(close);
    sessionHandle_.clear();
}

// Called by press() and again by each accepted event's reply. Two quick presses of A and B thus go
// out as A down, A up, B down, B up, each waiting for the reply before it.
void PortalSession::sendNextKey() {
    if (keyInFlight_ || queuedKeys_.empty()) return;
    const QueuedKey next = queuedKeys_.front();
    queuedKeys_.pop_front();
    QDBusMessage notify =
        QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop, "NotifyKeyboardKeysym");
    notify << QVariant::fromValue(QDBusObjectPath(sessionHandle_)) << QVariantMap()
           << static_cast<int>(next.keysym) << next.state;
    keyInFlight_ = true;
    watch(bus_.asyncCall(notify), [this, handle = sessionHandle_](const QDBusMessage& reply) {
        // The reply belongs to a session that has since ended. Acting on it would clear
        // keyInFlight_ or end the session for its successor.
        if (handle != sessionHandle_) return;
        keyInFlight_ = false;
        if (reply.type() == QDBusMessage::ErrorMessage) {
            endSession();
            return;
        }
        sendNextKey();
    });
}

void PortalSession::sendMotion() {
    if (motionInFlight_ || (pendingDx_ == 0 && pendingDy_ == 0)) return;
    QDBusMessage notify =
        QDBusMessage::createMethodCall(kService, kPath, kRemoteDesktop, "NotifyPointerMotion");
    notify << QVariant::fromValue(QDBusObjectPath(sessionHandle_)) << QVariantMap()
           << static_cast<double>(std::exchange(pendingDx_, 0))
           << static_cast<double>(std::exchange(pendingDy_, 0));
    motionInFlight_ = true;
    watch(bus_.asyncCall(notify), [this, handle = sessionHandle_](const QDBusMessage& reply) {
        if (handle != sessionHandle_) return;
        motionInFlight_ = false;
        if (reply.type() == QDBusMessage::ErrorMessage) {
            endSession();
            return;
        }
        sendMotion();
    });
}

}  // namespace lecternix
