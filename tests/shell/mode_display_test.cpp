/*
 * Feeds hand-built states to modeDisplay and compares the whole result: the main line, the detail
 * line, the link, the text for the QR box and the flag that empties the image. A table covers
 * which condition wins when several hold at once, and smaller tests pin the mode flag, the PIN
 * value and the index rule. The last test turns relay replies into the line for a failed room
 * creation and into its longer form for a room that stays current. No window is built, so each
 * check is a plain function call on values.
 */
#include "shell/logic/mode_display.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/logic/cloud_texts.h"

namespace lecternix {
namespace {

// Most LAN rows pass the same address, port and key again as separate fields. One row gives
// different fields, which shows that the main line is made from the fields while the link is
// passed through and not rebuilt.
constexpr const char* kLink = "http://192.168.1.20:8788/?k=abcdefgh";
constexpr const char* kRoomLink = "https://relay.example/?room=K7Q2ZP";
// " · KEY " spelled out byte by byte: blank, U+00B7 MIDDLE DOT, blank, KEY, blank.
const std::string kKeySeparator = " \xC2\xB7 KEY ";

struct DisplayCase {
    const char* name;
    // Rows fill this by position: selected index, LAN link, room PIN, room link, LAN address,
    // port, key, joined flag, then the reasons for no port, no relay, a gone room and a failed
    // creation. Trailing reasons left out of a row stay empty, so a new member in the middle would
    // shift the rows.
    ModeDisplayState state;
    struct {
        std::string primaryText;
        std::string detailText;
        // nullopt means there is nothing to copy or encode. Whether the old QR image then stays or
        // goes is a separate matter, checked through clearsImage.
        std::optional<std::string> link;
        // The default lets rows that expect no text in the QR box leave this member out.
        std::optional<std::string> qrText = std::nullopt;
    } expected;
};

// These reasons enter through the state and must come out word for word where they apply. All four
// differ, so a row that picked the wrong reason fails.
constexpr const char* kNoPort = "No free LAN port: tried 8788 to 8794";
constexpr const char* kNoRelay = "No cloud relay set: choose it";
constexpr const char* kRefused = "Cloud relay refused: HTTP 503";
constexpr const char* kGone = "Cloud room PIN K7Q2ZP is not at the relay (ended or mistyped)";

TEST(ModeDisplayTest, FollowsTheDisplayTable) {
    const std::string lanPrimary = "LAN 192.168.1.20:8788" + kKeySeparator + "abcdefgh";
    // Read together, the rows fix an order of precedence. On LAN, a link beats the no-port reason.
    // On the cloud tab, a gone room beats a joined one, joined beats the room's link, and a known
    // PIN beats both a missing relay and a failed creation.
    const DisplayCase cases[] = {
        {"LAN with a link",
         {0, kLink, "", "", "192.168.1.20", 8788, "abcdefgh", false},
         {lanPrimary, kLink, kLink}},
        {"LAN before the server started: empty detail, QR kept",
         {0, "", "", "", "192.168.1.20", 8788, "abcdefgh", false},
         {lanPrimary, "", std::nullopt}},
        {"LAN ignores a known room",
         {0, kLink, "K7Q2ZP", kRoomLink, "192.168.1.20", 8788, "abcdefgh", false},
         {lanPrimary, kLink, kLink}},
        {"an index other than 0 or 1 is LAN",
         {5, kLink, "K7Q2ZP", kRoomLink, "192.168.1.20", 8788, "abcdefgh", false},
         {lanPrimary, kLink, kLink}},
        {"no selection is LAN",
         {-1, kLink, "", "", "192.168.1.20", 8788, "abcdefgh", false},
         {lanPrimary, kLink, kLink}},
        {"LAN shows the address and port of refresh time, the link as built",
         {0, kLink, "", "", "10.0.0.7", 8794, "zz23zz45", false},
         {"LAN 10.0.0.7:8794" + kKeySeparator + "zz23zz45", kLink, kLink}},
        {"cloud without a room, whatever the link",
         {1, kLink, "", kRoomLink, "", 8788, "abcdefgh", false},
         {"Connecting Cloud Room...", "Creating 4-hour pairing session...", std::nullopt}},
        {"cloud room with a link",
         {1, kLink, "K7Q2ZP", kRoomLink, "", 8788, "abcdefgh", false},
         {"CLOUD ROOM PIN: K7Q2ZP", kRoomLink, kRoomLink}},
        {"cloud room without a link: QR kept",
         {1, kLink, "K7Q2ZP", "", "", 8788, "abcdefgh", false},
         {"CLOUD ROOM PIN: K7Q2ZP", "Enter PIN K7Q2ZP on the relay's page in your phone's browser",
          std::nullopt}},
        {"joined room: no link known here, the QR image emptied",
         {1, kLink, "K7Q2ZP", kRoomLink, "", 8788, "abcdefgh", true},
         {"CLOUD ROOM PIN: K7Q2ZP",
          "Joined room K7Q2ZP: its phone link and QR code are on the receiver that made the room",
          std::nullopt}},
        {"a PIN of blanks is not empty",
         {1, "", " ", "", "", 8788, "abcdefgh", false},
         {"CLOUD ROOM PIN:  ", "Enter PIN   on the relay's page in your phone's browser",
          std::nullopt}},
        {"LAN without a free port: the reason in the QR view, no address",
         {0, "", "", "", "192.168.1.20", 8788, "abcdefgh", false, kNoPort},
         {"No free LAN port", "", std::nullopt, kNoPort}},
        {"a link formed after a failure wins",
         {0, kLink, "", "", "192.168.1.20", 8788, "abcdefgh", false, kNoPort},
         {lanPrimary, kLink, kLink}},
        {"cloud without a port still makes rooms",
         {1, "", "", "", "", 8788, "abcdefgh", false, kNoPort},
         {"Connecting Cloud Room...", "Creating 4-hour pairing session...", std::nullopt}},
        {"cloud without a relay: how to set one instead of a code",
         {1, kLink, "", "", "", 8788, "abcdefgh", false, "", kNoRelay},
         {"Cloud relay not set", kNoRelay, std::nullopt, kNoRelay}},
        {"a room known before the relay went keeps its display",
         {1, kLink, "K7Q2ZP", kRoomLink, "", 8788, "abcdefgh", false, "", kNoRelay},
         {"CLOUD ROOM PIN: K7Q2ZP", kRoomLink, kRoomLink}},
        {"LAN ignores a missing relay",
         {0, kLink, "", "", "192.168.1.20", 8788, "abcdefgh", false, "", kNoRelay},
         {lanPrimary, kLink, kLink}},
        {"room the relay does not know: why instead of its link and code",
         {1, kLink, "K7Q2ZP", kRoomLink, "", 8788, "abcdefgh", false, "", "", kGone},
         {"CLOUD ROOM PIN: K7Q2ZP", kGone, std::nullopt, kGone}},
        {"a joined room that is gone says so too",
         {1, kLink, "K7Q2ZP", "", "", 8788, "abcdefgh", true, "", "", kGone},
         {"CLOUD ROOM PIN: K7Q2ZP", kGone, std::nullopt, kGone}},
        {"cloud after a failed creation: why, and no code",
         {1, kLink, "", "", "", 8788, "abcdefgh", false, "", "", "", kRefused},
         {"Connecting Cloud Room...", "Creating 4-hour pairing session...", std::nullopt,
          kRefused}},
        {"a failed creation beside a room leaves the room's display",
         {1, kLink, "K7Q2ZP", kRoomLink, "", 8788, "abcdefgh", false, "", "", "", kRefused},
         {"CLOUD ROOM PIN: K7Q2ZP", kRoomLink, kRoomLink}},
        {"LAN ignores a failed creation",
         {0, kLink, "", "", "192.168.1.20", 8788, "abcdefgh", false, "", "", "", kRefused},
         {lanPrimary, kLink, kLink}},
        {"LAN ignores a gone room",
         {0, kLink, "K7Q2ZP", kRoomLink, "192.168.1.20", 8788, "abcdefgh", false, "", "", kGone},
         {lanPrimary, kLink, kLink}},
    };
    for (const DisplayCase& c : cases) {
        // All rows fail at the same source lines, so the trace is what tells which row it was.
        SCOPED_TRACE(c.name);
        const ModeDisplay display = modeDisplay(c.state);
        EXPECT_EQ(display.primaryText, c.expected.primaryText);
        EXPECT_EQ(display.detailText, c.expected.detailText);
        // An empty optional and one holding an empty string compare unequal. The row without a
        // started server therefore needs an empty link in the state to come out as nullopt,
        // although its detail text is "".
        EXPECT_EQ(display.link, c.expected.link);
        EXPECT_EQ(display.qrText, c.expected.qrText);
        // The cloud tab never keeps a code that cannot lead to its room: none while there is
        // no room (the LAN link's would stay otherwise), nor for a joined or gone one.
        const bool noRoom = c.state.cloudRoomPin.empty() && c.state.relayMissing.empty();
        // With index 1, no PIN and no relay reason, noRoom is true and the image must go. With a
        // relay reason noRoom is false, so the flag stays false and qrText does the replacing. A
        // gone room sets both. With index 0 the result is false, whatever the room fields say.
        EXPECT_EQ(display.clearsImage,
                  (c.state.cloudRoomJoined || !c.state.cloudRoomGone.empty() || noRoom) &&
                      c.state.selectedIndex == 1);
    }
}

// The terminal prints from these values, never from the texts.
TEST(ModeDisplayTest, CarriesTheModeAndTheRoomPinAsValues) {
    // The state holds a PIN although LAN is selected; the result must still carry an empty
    // roomPin, so a reader of the values cannot take the room for the current mode.
    const ModeDisplay lan =
        modeDisplay({0, kLink, "K7Q2ZP", kRoomLink, "10.0.0.7", 8788, "k", false});
    EXPECT_FALSE(lan.cloud);
    EXPECT_EQ(lan.roomPin, "");
    const ModeDisplay waiting = modeDisplay({1, kLink, "", kRoomLink, "", 8788, "k", false});
    EXPECT_TRUE(waiting.cloud);
    EXPECT_EQ(waiting.roomPin, "");
    // No room link is given here: the PIN has to be carried even when there is nothing to encode.
    const ModeDisplay room = modeDisplay({1, kLink, "K7Q2ZP", "", "", 8788, "k", false});
    EXPECT_TRUE(room.cloud);
    EXPECT_EQ(room.roomPin, "K7Q2ZP");
}

TEST(ModeDisplayTest, OnlyIndexOneIsCloudMode) {
    // -1 stands for no selection and 2 and 7 lie past the two tabs; all of them fall back to LAN.
    for (int index : {-1, 0, 2, 7}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(isCloudMode(index));
    }
    EXPECT_TRUE(isCloudMode(1));
}

// The one line the QR box shows for a room that could not be made, and what the activity line
// says when a room stays current after a failed New Cloud Room.
TEST(CloudCreationFailureLine, SaysWhyInOneShortLine) {
    const std::string base = "https://relay.example.org";
    // Sets just the failure and leaves the status at its default, as for a request that got no
    // HTTP answer.
    const auto failed = [](HttpFailure failure) {
        HttpReply reply;
        reply.failure = failure;
        return reply;
    };
    // The body is not a room description, so even status 200 counts as a failed creation: 429
    // gives "refused: HTTP 429", while 200 gives "is not a cloud room".
    const auto answered = [](int status) {
        HttpReply reply;
        reply.status = status;
        reply.body = "<html>";
        return reply;
    };
    struct Case {
        const char* name;
        HttpReply reply;
        std::string line;
        // Normally this is `line`, a middle dot and the note that the room goes on. NoNetwork is
        // the exception: there the offline advice replaces `line`, and the note follows as a
        // sentence of its own.
        std::string kept;
    };
    const Case cases[] = {
        {"relay not running", failed(HttpFailure::ConnectionRefused),
         "Cloud relay not running at https://relay.example.org",
         "Cloud relay not running at https://relay.example.org \u00b7 Cloud Room K7Q2ZP goes on"},
        {"certificate", failed(HttpFailure::Tls),
         "Certificate of https://relay.example.org not trusted: set its CA file as relay-ca",
         "Certificate of https://relay.example.org not trusted: set its CA file as relay-ca "
         "\u00b7 Cloud Room K7Q2ZP goes on"},
        {"no network: the offline text stays", failed(HttpFailure::NoNetwork),
         "No network: https://relay.example.org cannot be reached",
         "Offline: use Direct Wi-Fi LAN tab (works without internet). Cloud Room K7Q2ZP goes on"},
        {"time-out", failed(HttpFailure::TimedOut),
         "Cloud relay https://relay.example.org did not answer in time",
         "Cloud relay https://relay.example.org did not answer in time \u00b7 Cloud Room K7Q2ZP "
         "goes on"},
        {"refused", answered(429), "Cloud relay refused: HTTP 429",
         "Cloud relay refused: HTTP 429 \u00b7 Cloud Room K7Q2ZP goes on"},
        {"no room in the answer", answered(200),
         "The answer of https://relay.example.org is not a cloud room",
         "The answer of https://relay.example.org is not a cloud room \u00b7 Cloud Room K7Q2ZP "
         "goes on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cloudCreationFailureLine(c.reply, base), c.line);
        EXPECT_EQ(cloudRoomKeptText(c.reply, base, "K7Q2ZP"), c.kept);
    }
}

}  // namespace
}  // namespace lecternix
