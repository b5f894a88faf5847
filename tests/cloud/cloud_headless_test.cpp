#include "shell/logic/headless_cloud.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "counting_http_client.h"
#include "fake_relay.h"
#include "platform/curl/curl_http_client.h"
#include "shell/logic/cloud_texts.h"
#include "shell/logic/qr_image.h"
#include "shell/terminal/half_block_qr.h"
#include "shell/terminal/terminal_toolkit.h"
#include "support/fakes.h"
#include "support/shell_fakes.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;

// The headless receiver's cloud road: terminal view in cloud mode, real client, fake relay.
class HeadlessCloudTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.ok()) << relay.error(); }

    void start(bool withRelay = true) {
        CurlHttpClientOptions options;
        options.extraCaFile = relay.caFile();
        http = std::make_unique<testing::CountingHttpClient>(
            std::make_unique<CurlHttpClient>(options));
        auto services =
            testing::fakeServices(executor, timers, keyboard, toolkit, TimeOfDay{14, 3, 27});
        if (withRelay) {
            services.http = http.get();
            services.cloudServerBase = relay.base();
        }
        delegate = std::make_shared<AppDelegate>(std::move(services));
        delegate->setupWindow();
        out.str({});
    }

    void settle() {
        ASSERT_TRUE(http->waitForFinished(http->sent(), 20s));
        executor.runAll();
    }

    std::string takeOutput() {
        std::string text = out.str();
        out.str({});
        return text;
    }

    static std::string qrLines(const std::string& link) {
        return renderHalfBlockQr(*generateQrImage(link));
    }

    testing::FakeRelay relay;
    std::ostringstream out;
    TerminalShellToolkit toolkit{out, false, "", true};
    testing::ManualExecutor executor;
    testing::ManualTimerScheduler timers;
    testing::RecordingKeyboard keyboard;
    std::unique_ptr<testing::CountingHttpClient> http;
    std::shared_ptr<AppDelegate> delegate;
};

TEST_F(HeadlessCloudTest, CloudCreatesARoomAndPrintsItThenItsTaps) {
    start();
    const std::string link = "https://phone.example/r/K7Q2ZP";
    relay.setCreateReply(R"({"room":"K7Q2ZP","pairUrl":")" + link + "\"}");
    runHeadlessCloudOptions(*delegate, true, std::nullopt);
    EXPECT_EQ(takeOutput(), "Creating Cloud Room...\n");
    settle();
    EXPECT_EQ(takeOutput(),
              "Cloud room PIN: K7Q2ZP\nCloud room link: " + link + "\n" + qrLines(link) +
                  "Subscribed to Cloud Room K7Q2ZP \u00b7 Waiting for phone taps...\n");

    relay.setPollReplies({R"({"state":{"seq":1,"slide":0}})", R"({"state":{"seq":2,"slide":2}})"});
    timers.tick(AppDelegate::kCloudPollInterval);
    settle();
    timers.tick(AppDelegate::kCloudPollInterval);
    settle();
    EXPECT_EQ(takeOutput(),
              "[14:03:27] Sent NEXT via Cloud K7Q2ZP (#1)\n"
              "[14:03:27] Sent NEXT via Cloud K7Q2ZP (#2)\n");
}

TEST_F(HeadlessCloudTest, JoinAppliesThePinRuleAndPrintsTheRoom) {
    start();
    runHeadlessCloudOptions(*delegate, false, std::string("abc"));
    EXPECT_EQ(takeOutput(), "Enter a valid 6-character Room PIN.\n");

    runHeadlessCloudOptions(*delegate, false, std::string(" ab12cd\n"));
    // No QR code: the joined room's link (with its key) is on the receiver that made it.
    EXPECT_EQ(takeOutput(),
              "Cloud room PIN: AB12CD\n" + joinedRoomLinkText("AB12CD") +
                  "\nSubscribed to Cloud Room AB12CD \u00b7 Waiting for phone taps...\n");
    EXPECT_EQ(http->sent(), 0);
    timers.tick(AppDelegate::kCloudPollInterval);
    settle();
    const std::string request = relay.request(0);
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /api/room?room=AB12CD HTTP/1.1");
}

TEST_F(HeadlessCloudTest, WithoutARelayTheOptionsExplainHowToConfigureOne) {
    start(false);
    runHeadlessCloudOptions(*delegate, true, std::nullopt);
    runHeadlessCloudOptions(*delegate, false, std::string("AB12CD"));
    const std::string line = "No cloud relay set: start it with --relay https://your-relay.\n";
    EXPECT_EQ(takeOutput(), line + line);
}

}  // namespace
}  // namespace lecternix
