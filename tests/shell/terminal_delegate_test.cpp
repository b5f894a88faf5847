// The delegate with the headless terminal view: what a headless run prints for the LAN road.
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/http_client.h"
#include "shell/logic/app_delegate.h"
#include "shell/logic/headless_cloud.h"
#include "shell/logic/qr_image.h"
#include "shell/terminal/half_block_qr.h"
#include "shell/terminal/terminal_toolkit.h"
#include "support/fakes.h"
#include "support/shell_fakes.h"

namespace lecternix {
namespace {

using testing::FakeNetworkStack;
using testing::ManualExecutor;
using testing::ManualTimerScheduler;
using testing::RecordingKeyboard;

// A relay client for runs that join a room but never tick its poll timer: nothing is sent.
class UnusedHttpClient : public HttpClient {
public:
    // ADD_FAILURE marks the test failed but lets it run on; the reply handler is dropped, so a
    // request sent here would never be answered.
    void send(HttpRequest, ReplyHandler) override { ADD_FAILURE() << "no request expected"; }
};

// Each test runs twice, as a LAN run and as a cloud run, because the LAN link's line is expected
// in both and only its QR code depends on the mode.
class TerminalDelegateTest : public ::testing::TestWithParam<bool> {
protected:
    bool cloudMode() const { return GetParam(); }

    void SetUp() override {
        auto services =
            testing::fakeServices(executor, timers, keyboard, toolkit, TimeOfDay{14, 3, 27});
        services.network = &network;
        services.preferredPort = 40100;
        services.http = &http;
        services.cloudServerBase = "https://relay.example";
        // Reads the fixture's address at each call, so a test moves the computer to another
        // network by assigning to it.
        services.lanAddressLookup = [this] { return address; };
        delegate = std::make_shared<AppDelegate>(std::move(services));
        delegate->applicationDidFinishLaunching();
        if (cloudMode()) runHeadlessCloudOptions(*delegate, false, std::string("AB12CD"));
        // Drops what launching and joining the room printed, so that a test compares only what its
        // own steps cause.
        takeOutput();
    }

    std::string takeOutput() {
        std::string text = out.str();
        out.str({});
        return text;
    }

    std::string lanLink() const {
        // The port repeats the preferred port of SetUp, and the token comes from the running
        // server, so this needs a launched delegate.
        return "http://" + address + ":40100/?k=" + delegate->lanServer->token();
    }

    // What the terminal prints for a new LAN link: its line, and in a LAN run its QR code.
    std::string printedLink() const {
        const std::string line = "LAN pairing link: " + lanLink() + "\n";
        return cloudMode() ? line : line + renderHalfBlockQr(*generateQrImage(lanLink()));
    }

    std::string address = "192.168.1.20";
    std::ostringstream out;
    ManualExecutor executor;
    ManualTimerScheduler timers;
    RecordingKeyboard keyboard;
    FakeNetworkStack network;
    UnusedHttpClient http;
    // Declared after the stream it writes to. GoogleTest sets the parameter before it builds the
    // fixture, so GetParam() already works in this initializer.
    TerminalShellToolkit toolkit{out, false, "", GetParam()};
    // Last, so that it is released before the fakes whose addresses its services hold.
    std::shared_ptr<AppDelegate> delegate;
};

TEST_P(TerminalDelegateTest, PrintsTheLanLinkAndAgainWhenTheAddressMoves) {
    network.listeners.at(0)->report(ListenerState::Ready);
    executor.runAll();
    EXPECT_EQ(takeOutput(), printedLink());

    timers.tick(AppDelegate::kAccessCheckInterval);
    EXPECT_EQ(takeOutput(), "");  // the same address prints nothing

    address = "10.20.30.40";
    timers.tick(AppDelegate::kAccessCheckInterval);
    EXPECT_EQ(takeOutput(), printedLink());
}

TEST_P(TerminalDelegateTest, NoFreePortIsAnActivityLine) {
    // One failure for each port from 40100 to 40106. at(i) throws unless the listener for the next
    // port exists before the executor runs.
    for (std::size_t i = 0; i < 7; ++i) network.listeners.at(i)->report(ListenerState::Failed);
    executor.runAll();
    EXPECT_EQ(takeOutput(),
              "No free LAN port: tried 40100 to 40106, all in use; --port N tries N to N+6. "
              "Cloud rooms still work.\n");
}

INSTANTIATE_TEST_SUITE_P(LanAndCloudRuns, TerminalDelegateTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The suffix of the test's name, as in
                             // LanAndCloudRuns/TerminalDelegateTest.NoFreePortIsAnActivityLine/cloud.
                             return info.param ? "cloud" : "lan";
                         });

}  // namespace
}  // namespace lecternix
