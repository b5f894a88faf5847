#include "platform/slides_uno/impress_office.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <utility>

#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/connection/Connector.hpp>
#include <com/sun/star/connection/XConnection.hpp>
#include <com/sun/star/drawing/XDrawPage.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/lang/XServiceInfo.hpp>
#include <com/sun/star/presentation/XPresentation2.hpp>
#include <com/sun/star/presentation/XPresentationPage.hpp>
#include <com/sun/star/presentation/XPresentationSupplier.hpp>
#include <com/sun/star/presentation/XSlideShowController.hpp>
#include <com/sun/star/text/XTextRange.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>
#include <rtl/string.hxx>
#include <rtl/ustring.hxx>

#include "platform/slides/slide_notes.h"

namespace lecternix {

namespace css = com::sun::star;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

struct ImpressOffice::Connection {
    std::int64_t pid = 0;
    // Set before the connection is published, so `abandon` can end it while it is made.
    Reference<css::lang::XComponent> bridge;
    // The asking thread's alone: set once the office's desktop has answered.
    Reference<css::frame::XDesktop2> desktop;
};

namespace {

// Where LibreOffice's pipes live (sal's osl_createPipe, for a pipe of the user's own).
std::string pipeSocketPath(const std::string& name) {
    return "/tmp/OSL_PIPE_" + std::to_string(getuid()) + "_" + name;
}

bool isSocket(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The process listening on the Unix socket at `path` (the kernel's SO_PEERCRED of a connection
// to it), found with a connection of its own that is closed at once; the office drops it.
std::optional<std::int64_t> listenerOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::int64_t> pid;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0) {
        pid = peer.pid;
    }
    close(fd);
    return pid;
}

std::string textOf(const Reference<css::lang::XServiceInfo>& shape) {
    const Reference<css::text::XTextRange> text(shape, UNO_QUERY);
    if (!text.is()) return {};
    const rtl::OString bytes = rtl::OUStringToOString(text->getString(), RTL_TEXTENCODING_UTF8);
    return cleanSlideNotes(std::string_view(bytes.getStr(), bytes.getLength()));
}

// The text of the notes placeholder on the slide's notes page; where it has none (notes that
// came in as a plain text box, as from some imported decks), of the first text shape there.
std::optional<std::string> notesOf(const Reference<css::drawing::XDrawPage>& slide) {
    const Reference<css::presentation::XPresentationPage> page(slide, UNO_QUERY);
    if (!page.is()) return std::nullopt;
    const Reference<css::drawing::XDrawPage> notesPage = page->getNotesPage();
    if (!notesPage.is()) return std::nullopt;
    // The notes page holds the slide's image and the notes.
    std::string notes;
    std::string textBox;
    const sal_Int32 shapes = notesPage->getCount();
    for (sal_Int32 i = 0; i < shapes; ++i) {
        const Reference<css::lang::XServiceInfo> shape(notesPage->getByIndex(i), UNO_QUERY);
        if (!shape.is()) continue;
        if (shape->supportsService("com.sun.star.presentation.NotesShape")) {
            notes = textOf(shape);
            break;
        }
        if (textBox.empty() && shape->supportsService("com.sun.star.drawing.Text") &&
            !shape->supportsService("com.sun.star.drawing.PageShape")) {
            textBox = textOf(shape);
        }
    }
    if (notes.empty()) notes = std::move(textBox);
    if (notes.empty()) return std::nullopt;
    return notes;
}

// The current slide of the show that runs for the office's current document; none while no
// show runs there.
std::optional<Slide> runningSlide(const Reference<css::frame::XDesktop2>& desktop) {
    const Reference<css::presentation::XPresentationSupplier> document(
        desktop->getCurrentComponent(), UNO_QUERY);
    if (!document.is()) return std::nullopt;
    const Reference<css::presentation::XPresentation2> presentation(document->getPresentation(),
                                                                    UNO_QUERY);
    if (!presentation.is() || !presentation->isRunning()) return std::nullopt;
    const Reference<css::presentation::XSlideShowController> controller =
        presentation->getController();
    if (!controller.is() || !controller->isRunning()) return std::nullopt;
    const sal_Int32 index = controller->getCurrentSlideIndex();  // 0-based
    const sal_Int32 count = controller->getSlideCount();
    if (count < 1 || index < 0 || index >= count) return std::nullopt;
    return Slide{static_cast<int>(index) + 1, static_cast<int>(count),
                 notesOf(controller->getCurrentSlide())};
}

}  // namespace

struct ImpressOffice::Runtime {
    bool booted = false;
    Reference<css::uno::XComponentContext> context;  // none when the runtime would not boot
};

ImpressOffice::ImpressOffice(std::string pipeName)
    : pipeName_(std::move(pipeName)), runtime_(std::make_unique<Runtime>()) {}

ImpressOffice::~ImpressOffice() {
    abandon();
    const Reference<css::lang::XComponent> context(runtime_->context, UNO_QUERY);
    if (context.is()) {
        try {
            context->dispose();
        } catch (...) {  // nothing of it is used any more
        }
    }
}

std::optional<OfficeSlide> ImpressOffice::ask() {
    const std::shared_ptr<Connection> link = connection();
    if (!link) return std::nullopt;
    try {
        return OfficeSlide{link->pid, runningSlide(link->desktop)};
    } catch (const css::uno::Exception&) {  // the office went, or the bridge was abandoned
    } catch (const std::exception&) {
    }
    drop(link);
    return std::nullopt;
}

void ImpressOffice::abandon() {
    std::shared_ptr<Connection> link;
    {
        const std::lock_guard lock(mutex_);
        abandoned_ = true;
        link = std::move(connection_);
    }
    if (link) end(*link);
}

std::shared_ptr<ImpressOffice::Connection> ImpressOffice::connection() {
    {
        const std::lock_guard lock(mutex_);
        if (abandoned_) return nullptr;
        if (connection_) return connection_;
    }
    // No office accepts on the pipe: nothing is booted or connected.
    const std::string path = pipeSocketPath(pipeName_);
    if (!isSocket(path)) return nullptr;
    const std::optional<std::int64_t> pid = listenerOf(path);
    if (!pid) return nullptr;
    if (!runtime_->booted) {
        runtime_->booted = true;
        try {
            // The office's types beside the runtime's: the bridge reads replies that name them.
            rtl::Bootstrap::set("URE_MORE_TYPES", LECTERNIX_UNO_OFFICE_TYPES);
            runtime_->context = cppu::defaultBootstrap_InitialComponentContext(
                rtl::OUString::createFromAscii(LECTERNIX_UNO_BOOTSTRAP));
        } catch (const css::uno::Exception&) {
        } catch (const cppu::BootstrapException&) {
        }
    }
    if (!runtime_->context.is()) return nullptr;

    auto link = std::make_shared<Connection>();
    link->pid = *pid;
    Reference<css::bridge::XBridge> bridge;
    try {
        const Reference<css::connection::XConnection> pipe =
            css::connection::Connector::create(runtime_->context)
                ->connect(rtl::OUString::fromUtf8(("pipe,name=" + pipeName_).c_str()));
        bridge = css::bridge::BridgeFactory::create(runtime_->context)
                     ->createBridge(rtl::OUString(), "urp", pipe, nullptr);
        link->bridge.set(bridge, UNO_QUERY_THROW);
    } catch (const css::uno::Exception&) {  // nobody accepted on the pipe after all
        return nullptr;
    }
    bool published = false;
    {
        const std::lock_guard lock(mutex_);
        if (!abandoned_) {
            connection_ = link;
            published = true;
        }
    }
    if (!published) {
        end(*link);
        return nullptr;
    }
    try {
        const Reference<css::uno::XComponentContext> office(
            bridge->getInstance("StarOffice.ComponentContext"), UNO_QUERY_THROW);
        link->desktop = css::frame::Desktop::create(office);
        return link;
    } catch (const css::uno::Exception&) {  // the office went, or the bridge was abandoned
    }
    drop(link);
    return nullptr;
}

void ImpressOffice::end(const Connection& link) {
    try {
        link.bridge->dispose();
    } catch (...) {  // a bridge already gone: nothing more to end
    }
}

void ImpressOffice::drop(const std::shared_ptr<Connection>& link) {
    {
        const std::lock_guard lock(mutex_);
        if (connection_ == link) connection_.reset();
    }
    end(*link);
}

}  // namespace lecternix
