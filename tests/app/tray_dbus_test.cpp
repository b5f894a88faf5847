// The windowed receiver's tray item over D-Bus, inside the test's own session bus
// (dbus-run-session) and Xvfb, against a fake StatusNotifierWatcher of the test's own.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "fake_status_notifier_watcher.h"
#include "process_support.h"
#include "support/free_ports.h"
#include "x11_windows.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;

// Windows are looked up by this title together with the receiver's process id, so it has to match
// the real window title exactly.
constexpr char kTitle[] = "Lecternix Receiver \u2014 by Tovrik";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

// One entry of the exported menu. The id is what a click event must name, and the children keep
// the order in which the menu lists them.
struct MenuNode {
    int id = 0;
    QVariantMap properties;
    std::vector<MenuNode> children;
};

// Rebuilds the tree from the dbusmenu wire form (ia{sv}av). Reads must follow that order, since
// each one advances the argument's cursor. An entry without children has an empty array, which
// ends the recursion.
MenuNode readNode(const QDBusArgument& argument) {
    MenuNode node;
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        // Children arrive as variants, each wrapping another structure of the same form, so each
        // is unwrapped before the recursive call.
        QDBusVariant child;
        argument >> child;
        node.children.push_back(readNode(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return node;
}

// A menu entry's label, or "-" for a separator.
std::string entryText(const MenuNode& node) {
    // Ordinary entries may leave out "type"; a missing property reads as an empty string and falls
    // through to the label.
    if (node.properties.value("type").toString() == "separator") return "-";
    return node.properties.value("label").toString().toStdString();
}

// Keeps this thread's event loop running while it waits, because the fake watcher answers the
// receiver's calls from that loop. A plain sleep would leave them unanswered.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Asks once more, so a condition met during the last pass still counts as success.
    return done();
}

class TrayOverDBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.isConnected()) << "run under dbus-run-session";
        ASSERT_TRUE(x11_.connected()) << "run under tests/support/with-xvfb.sh";
        ASSERT_TRUE(bus_.registerObject("/StatusNotifierWatcher", &watcher_,
                                        QDBusConnection::ExportAllContents));
        ASSERT_TRUE(bus_.registerService("org.kde.StatusNotifierWatcher"));

        const QString receiverPath = test::programFromEnvironment("LECTERNIX_RECEIVER");
        ASSERT_FALSE(receiverPath.isEmpty());
        const std::uint16_t port = testing::freeReceiverPort();
        ASSERT_NE(port, 0);
        receiver_.setProcessEnvironment(test::privateSession(session_));
        receiver_.start(
            receiverPath,
            QStringList{"--keyboard", "xtest", "--port", QString::number(port)} + moreArguments());
        ASSERT_TRUE(receiver_.waitForStarted(5000));
        ASSERT_TRUE(pumpUntil([this] { return !watcher_.items().isEmpty(); }, 15s))
            << receiver_.readAllStandardError().toStdString();
        item_ = watcher_.items().front();
    }

    // Runs even when an ASSERT ended SetUp or the test early, so the receiver is not left running.
    void TearDown() override { test::stop(receiver_); }

    // Further options of the receiver the fixture starts.
    virtual QStringList moreArguments() const { return {}; }

    QVariant itemProperty(const char* name) {
        QDBusMessage get = QDBusMessage::createMethodCall(item_, "/StatusNotifierItem",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QString(kItemInterface) << QString(name);
        const QDBusMessage reply = bus_.call(get, QDBus::Block, 5000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // An error reply is recorded as a failure above and gives an invalid QVariant, not an
        // out-of-range read.
        if (reply.arguments().isEmpty()) return {};
        return reply.arguments().front().value<QDBusVariant>().variant();
    }

    MenuNode menuLayout(const QString& menuPath) {
        QDBusMessage getLayout =
            QDBusMessage::createMethodCall(item_, menuPath, kMenuInterface, "GetLayout");
        // Starts at the root entry 0, with -1 for unlimited depth and an empty list for all
        // properties.
        getLayout << 0 << -1 << QStringList();
        const QDBusMessage reply = bus_.call(getLayout, QDBus::Block, 5000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // A good reply holds the layout's revision and then the layout, hence index 1 below.
        if (reply.arguments().size() < 2) return {};
        return readNode(reply.arguments().at(1).value<QDBusArgument>());
    }

    void click(const QString& menuPath, int id) {
        QDBusMessage event =
            QDBusMessage::createMethodCall(item_, menuPath, kMenuInterface, "Event");
        // The arguments are the entry id, the event name, its data and a timestamp. The data must
        // travel as a variant even though it is empty. Callers judge the click by its effect.
        event << id << QString("clicked") << QVariant::fromValue(QDBusVariant(QString()))
              << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
        bus_.call(event, QDBus::Block, 5000);
    }

    QDBusConnection bus_ = QDBusConnection::sessionBus();
    test::FakeStatusNotifierWatcher watcher_;
    test::X11Windows x11_;
    // Declared before receiver_, so the directory outlives the process object that uses it.
    QTemporaryDir session_;
    QProcess receiver_;
    QString item_;
};

TEST_F(TrayOverDBusTest, ItemExportsTheStatusMenuWhoseEntriesAct) {
    EXPECT_FALSE(itemProperty("IconPixmap").value<QDBusArgument>().atEnd())
        << "the tray icon has no image";
    const QString menuPath = itemProperty("Menu").value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());

    const MenuNode root = menuLayout(menuPath);
    std::vector<std::string> entries;
    for (const MenuNode& child : root.children) entries.push_back(entryText(child));
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "Open QR Pairing Window...", "-", "Test Next Slide (\u2192)",
                           "Test Previous Slide (\u2190)", "Test Blackout (B)", "-",
                           "Show Slide Number on Cloud Phones", "-", "Set Up Keyboard Access...",
                           "-", "Quit Lecternix Receiver"}));
    ASSERT_EQ(root.children.size(), 11u);

    // The slide number for cloud phones is a check mark, off at first; a click turns it on and
    // keeps the choice in the settings file.
    const MenuNode& slideNumber = root.children[6];
    EXPECT_EQ(slideNumber.properties.value("toggle-type").toString(), "checkmark");
    EXPECT_EQ(slideNumber.properties.value("toggle-state").toInt(), 0);
    click(menuPath, slideNumber.id);
    const QString settings = session_.path() + "/config/lecternix/receiver.conf";
    const auto fileSays = [&settings] {
        QFile file(settings);
        return file.open(QIODevice::ReadOnly) && file.readAll().contains("cloud-slide-number = on");
    };
    EXPECT_TRUE(pumpUntil(fileSays, 10s)) << "the choice was not kept";
    EXPECT_TRUE(pumpUntil(
        [&] { return menuLayout(menuPath).children[6].properties.value("toggle-state") == 1; },
        10s))
        << "the tray does not show it checked";

    // A click on the icon brings the closed window back.
    ASSERT_TRUE(x11_.waitUntilShows(receiver_.processId(), kTitle, true, 10s));
    const auto window = x11_.find(receiver_.processId(), kTitle);
    ASSERT_TRUE(window.has_value());
    x11_.requestClose(*window);
    ASSERT_TRUE(x11_.waitUntilShows(receiver_.processId(), kTitle, false, 10s));
    QDBusMessage activate =
        QDBusMessage::createMethodCall(item_, "/StatusNotifierItem", kItemInterface, "Activate");
    activate << 0 << 0;
    bus_.call(activate, QDBus::Block, 5000);
    EXPECT_TRUE(x11_.waitUntilShows(receiver_.processId(), kTitle, true, 10s));

    // So does "Open QR Pairing Window...".
    const auto reopened = x11_.find(receiver_.processId(), kTitle);
    ASSERT_TRUE(reopened.has_value());
    x11_.requestClose(*reopened);
    ASSERT_TRUE(x11_.waitUntilShows(receiver_.processId(), kTitle, false, 10s));
    click(menuPath, root.children.front().id);
    EXPECT_TRUE(x11_.waitUntilShows(receiver_.processId(), kTitle, true, 10s));

    // "Quit Lecternix Receiver" ends the receiver with status 0.
    click(menuPath, root.children.back().id);
    ASSERT_TRUE(pumpUntil([this] { return receiver_.state() == QProcess::NotRunning; }, 10s));
    EXPECT_EQ(receiver_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(receiver_.exitCode(), 0) << receiver_.readAllStandardError().toStdString();
}

// Under the pages profile the test items name Page Down and Page Up; the tooltip says the
// banner's text under the receiver's name.
class TrayWithPagesTest : public TrayOverDBusTest {
protected:
    QStringList moreArguments() const override { return {"--keys", "pages"}; }
};

TEST_F(TrayWithPagesTest, TestItemsNameThePageKeysAndTheTooltipSaysTheBanner) {
    const QString menuPath = itemProperty("Menu").value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());
    const MenuNode root = menuLayout(menuPath);
    ASSERT_GE(root.children.size(), 4u);
    EXPECT_EQ(entryText(root.children[2]), "Test Next Slide (Page Down)");
    EXPECT_EQ(entryText(root.children[3]), "Test Previous Slide (Page Up)");

    // (sa(iiay)ss): icon name, pixmaps, title, text.
    const auto toolTipTitle = [this] {
        const QDBusArgument toolTip = itemProperty("ToolTip").value<QDBusArgument>();
        QString icon, title, text;
        toolTip.beginStructure();
        toolTip >> icon;
        toolTip.beginArray();
        while (!toolTip.atEnd()) {
            int width = 0, height = 0;
            QByteArray pixels;
            toolTip.beginStructure();
            toolTip >> width >> height >> pixels;
            toolTip.endStructure();
        }
        toolTip.endArray();
        toolTip >> title >> text;
        toolTip.endStructure();
        return (title + "|" + text).toStdString();
    };
    const std::string granted = "\U0001F7E2 Keyboard Access Active \u2014 Keystrokes enabled";
    ASSERT_TRUE(pumpUntil([&] { return toolTipTitle().find(granted) != std::string::npos; }, 10s))
        << toolTipTitle();
    EXPECT_NE(toolTipTitle().find("Lecternix Receiver"), std::string::npos) << toolTipTitle();
}

}  // namespace
}  // namespace lecternix

int main(int argc, char** argv) {
    // Created before the tests run, because the fixture's D-Bus connection and QProcess rely on
    // the application's event loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
