#include "shell/services/platform_services.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QString>

#include "platform/curl/curl_module.h"
#include "platform/focus/focused_window_factory.h"
#include "platform/keyboard/keyboard_factory.h"
#include "platform/module/module_loader.h"
#include "platform/slides/slide_show_factory.h"
#include "product/product_facts.h"

namespace lecternix {

namespace {

TimeOfDay now() { return localTimeOfDay(std::time(nullptr)); }

}  // namespace

void setApplicationNames() {
    QCoreApplication::setApplicationName(QStringLiteral("lecternix-receiver"));
    QCoreApplication::setApplicationVersion(
        QString::fromUtf8(kProductVersion.data(), static_cast<qsizetype>(kProductVersion.size())));
}

std::unique_ptr<HttpClient> makeRelayClient(const std::filesystem::path& modules,
                                            const std::string& caFile) {
    const ModuleSymbol found =
        loadModuleSymbol(modules, kCurlHttpModule, "lecternixMakeCurlHttpClient");
    auto* make = moduleFunction<decltype(lecternixMakeCurlHttpClient)>(found);
    if (make == nullptr) {
        std::fputs(
            ("lecternix-receiver: no HTTPS client for the relay (" + found.error + ")\n").c_str(),
            stderr);
        return nullptr;
    }
    return std::unique_ptr<HttpClient>(make(CurlHttpClientOptions{
        .extraCaFile = caFile, .deadPathAfter = AppDelegate::kCloudDeadPathAfter}));
}

PlatformServices::PlatformServices(const CommandLineOptions& options)
    : modules(receiverModuleFolder()),
      keyboard(createKeyboardService(options.keyboard, modules, MainLoop{descriptors, timers})),
      focusedWindow(createFocusedWindow(modules)) {
    if (!options.relayUrl.empty()) relay = makeRelayClient(modules, options.relayCaFile);
}

AppServices PlatformServices::forDelegate(ShellToolkit& toolkit, MenuToolkit* menus,
                                          const CommandLineOptions& options,
                                          const SettingsFile& settings) {
    return AppServices{
        .mainThread = mainThread,
        .timers = timers,
        .keyboard = *keyboard,
        .network = &network,
        .toolkit = toolkit,
        .menus = menus,
        .clock = now,
        .preferredPort = options.preferredPort,
        .http = relay.get(),
        .cloudServerBase = relay != nullptr ? options.relayUrl : std::string(),
        .relayCaFile = options.relayCaFile,
        .makeRelayClient = [this](const std::string& caFile) { return addRelay(caFile); },
        .settingsFile = &settings,
        .keyProfile = options.keys,
        .cloudSlideNumber = options.cloudSlideNumber,
        .refreshSlide = [this] { refreshSlideShow(); },
        .focusedWindow = focusedWindow.get(),
        .pathWatch = &pathWatch,
    };
}

void PlatformServices::serveLan(AppDelegate& delegate) {
    LanHttpServer& server = *delegate.lanServer;
    KeyboardService& keys = *keyboard;
    server.setPointer({
        .refusal = [&keys]() -> std::optional<std::string> {
            if (keys.canMovePointer()) return std::nullopt;
            return keys.cannotPressReason().value_or(std::string(PointerChannel::kNoPointerReason));
        },
        .move = [&keys](int dx, int dy) { return keys.movePointer(dx, dy); },
    });
    // The slide show programs are asked from a phone's first status read or command on (or
    // from when the cloud phones may see the number): their D-Bus bindings and a bus
    // connection, loaded at start, would add some 2 MB to every idle receiver, headless ones
    // included, that no phone uses. The server and the delegate go before these services; the
    // slide show, made and dropped here on the main thread, tells them only while they are there.
    slideServer = server.weak_from_this();
    slideDelegate = delegate.weak_from_this();
    // A status read asks the focus again, so the phone's next check follows the presenter to
    // another window; a dispatch also has the programs asked again.
    server.setAfterStatusRead([this] {
        if (FocusedSlideShow* shows = slideShowMadeOnce()) shows->update();
    });
    server.setAfterDispatch([this] { refreshSlideShow(); });
}

void PlatformServices::refreshSlideShow() {
    if (FocusedSlideShow* shows = slideShowMadeOnce()) shows->refresh();
}

FocusedSlideShow* PlatformServices::slideShowMadeOnce() {
    if (!slideShowMade) {
        slideShowMade = true;
        slideShow = createFocusedSlideShow(modules, [this] {
            const std::optional<Slide> slide = slideShow ? slideShow->current() : std::nullopt;
            if (const std::shared_ptr<LanHttpServer> server = slideServer.lock()) {
                server->setSlide(slide);
                // While no slide show program runs, a press asks nothing again: its binding's
                // program appearing on the bus turns this back on.
                server->setAfterDispatchWanted(slideShow && slideShow->running());
            }
            if (const std::shared_ptr<AppDelegate> delegate = slideDelegate.lock()) {
                delegate->focusedSlideChanged(slide);
            }
        });
        if (const std::shared_ptr<LanHttpServer> server = slideServer.lock()) {
            server->setAfterDispatchWanted(slideShow && slideShow->running());
        }
    }
    return slideShow.get();
}

HttpClient* PlatformServices::addRelay(const std::string& caFile) {
    std::unique_ptr<HttpClient> client = makeRelayClient(modules, caFile);
    if (client == nullptr) return nullptr;
    laterRelays.push_back(std::move(client));
    return laterRelays.back().get();
}

}  // namespace lecternix
