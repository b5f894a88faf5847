#include "shell/logic/receiver_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/logic/cloud_texts.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;

// Only the paths in the set count as readable files.
FileReadable readableAmong(std::set<std::string> files) {
    // The set is moved into the returned function, which therefore owns its paths and stays usable
    // after the argument is gone. An empty set makes every path count as unreadable.
    return [files = std::move(files)](const std::string& path) { return files.contains(path); };
}

// The text mixes the forms a hand-edited file may have: indented lines, no spaces around the
// equals sign, a Windows line end, an indented comment and a last line without a newline. The
// carriage return must be dropped, or the CA path would not match the one readable file and a
// warning would follow.
TEST(ReceiverSettings, ReadsTheFourNamesPastCommentsAndSpaces) {
    const SettingsReading reading = parseReceiverSettings(
        "# the relay of our venue\n"
        "\n"
        "  relay =   https://relay.example.org:8443  \n"
        "relay-ca=/etc/ssl/venue.pem\r\n"
        "   # keys = arrows\n"
        "keys = pages\n"
        "cloud-slide-number =  on ",
        "receiver.conf", readableAmong({"/etc/ssl/venue.pem"}));
    // The streamed front() is evaluated only when the expectation fails, that is when there is at
    // least one warning, so it never touches an empty list.
    EXPECT_TRUE(reading.warnings.empty()) << reading.warnings.front();
    EXPECT_EQ(reading.settings.relayUrl, "https://relay.example.org:8443");
    EXPECT_EQ(reading.settings.relayCaFile, "/etc/ssl/venue.pem");
    EXPECT_EQ(reading.settings.keys, KeyProfile::Pages);
    EXPECT_EQ(reading.settings.cloudSlideNumber, true);
    // An explicit off reads as false, while an empty text leaves the value unset, so a caller can
    // tell a choice from silence.
    EXPECT_EQ(parseReceiverSettings("cloud-slide-number = off", "r.conf", readableAmong({}))
                  .settings.cloudSlideNumber,
              false);
    EXPECT_EQ(parseReceiverSettings("", "r.conf", readableAmong({})).settings.cloudSlideNumber,
              std::nullopt);
}

TEST(ReceiverSettings, ABadLineIsNamedByItsNumberAndTheDefaultIsUsed) {
    struct Case {
        const char* text;
        std::string warning;
        ReceiverSettings settings;
    };
    // Empty braces expect every setting at its default. Values are case-sensitive, so On and PAGES
    // are refused. The last case shows that a line without an equals sign costs only itself: the
    // keys before it and the relay after it both still apply.
    const Case cases[] = {
        {"relay = ftp://relay.example.org", "r.conf line 1: relay: ", {}},
        {"# first\nrelay = https://relay.example.org/path", "r.conf line 2: relay: ", {}},
        {"relay-ca = /missing.pem",
         "r.conf line 1: relay-ca names no readable file: '/missing.pem'; the system's CA "
         "certificates are used.",
         {}},
        {"keys = page-down",
         "r.conf line 1: keys must be arrows or pages, not 'page-down'; arrows is used.",
         {}},
        {"\n\nkeys pages",
         "r.conf line 3: expected 'name = value', not 'keys pages'; the line is ignored.",
         {}},
        {"port = 9000", "r.conf line 1: unknown setting 'port'; the line is ignored.", {}},
        {"cloud-slide-number = yes",
         "r.conf line 1: cloud-slide-number must be on or off, not 'yes'; off is used.",
         {}},
        {"cloud-slide-number = on\ncloud-slide-number = On",
         "r.conf line 2: cloud-slide-number must be on or off, not 'On'; off is used.",
         {}},
        // A bad later line takes back what an earlier one set.
        {"keys = pages\nkeys = PAGES",
         "r.conf line 2: keys must be arrows or pages, not 'PAGES'; arrows is used.",
         {}},
        {"keys = pages\nbogus\nrelay = https://r.example",
         "r.conf line 2: expected",
         {.relayUrl = "https://r.example", .keys = KeyProfile::Pages}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SettingsReading reading = parseReceiverSettings(c.text, "r.conf", readableAmong({}));
        // An assertion rather than an expectation, because the next line indexes the first warning
        // and must not run on an empty list.
        ASSERT_EQ(reading.warnings.size(), 1u);
        EXPECT_EQ(reading.warnings[0].substr(0, c.warning.size()), c.warning)
            << reading.warnings[0];
        EXPECT_EQ(reading.settings.relayUrl, c.settings.relayUrl);
        EXPECT_EQ(reading.settings.relayCaFile, c.settings.relayCaFile);
        EXPECT_EQ(reading.settings.keys, c.settings.keys);
        EXPECT_EQ(reading.settings.cloudSlideNumber, c.settings.cloudSlideNumber);
    }
    // The relay's own reason is kept, with what is used instead.
    const SettingsReading scheme =
        parseReceiverSettings("relay = ftp://relay.example.org", "r.conf", readableAmong({}));
    // Indexing is sound here because the first case above parsed the same text and would have
    // ended the test had there not been exactly one warning.
    EXPECT_NE(scheme.warnings[0].find("ftp://relay.example.org"), std::string::npos);
    EXPECT_NE(scheme.warnings[0].find("; no relay is used."), std::string::npos);
}

// Editing works on the text, so comments, other lines and their spacing come through unchanged.
TEST(ReceiverSettings, WithSettingReplacesAddsAndRemovesKeepingTheRest) {
    // The relay is set twice on purpose: a new value takes the place of the first line and the
    // duplicate goes, so no later line can override the value just written.
    const std::string file = "# mine\nrelay = https://old.example\nkeys=arrows\nrelay = dup\n";
    EXPECT_EQ(withSetting(file, "relay", "https://new.example"),
              "# mine\nrelay = https://new.example\nkeys=arrows\n");
    // The name must match whole: relay-ca is not found in the relay lines, so it is added at the
    // end.
    EXPECT_EQ(withSetting(file, "relay-ca", "/ca.pem"), file + "relay-ca = /ca.pem\n");
    // An empty value removes the setting, with all its duplicates.
    EXPECT_EQ(withSetting(file, "relay", ""), "# mine\nkeys=arrows\n");
    EXPECT_EQ(withSetting("", "keys", "pages"), "keys = pages\n");
    // The input has no final newline but the result does, so a line added later starts on its own
    // line.
    EXPECT_EQ(withSetting("keys = arrows", "keys", "pages"), "keys = pages\n");
    // A commented-out setting is a comment, not the setting.
    EXPECT_EQ(withSetting("# keys = arrows\n", "keys", "pages"), "# keys = arrows\nkeys = pages\n");
}

// XDG_CONFIG_HOME counts only when it is an absolute path; an empty or relative one falls back to
// .config under HOME. With neither variable there is no path, shown as an empty string.
TEST(ReceiverSettings, PathFollowsXdgConfigHomeElseHome) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string path;
    };
    const Case cases[] = {
        {{{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}}, "/x/conf/lecternix/receiver.conf"},
        {{{"HOME", "/home/u"}}, "/home/u/.config/lecternix/receiver.conf"},
        {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}},
         "/home/u/.config/lecternix/receiver.conf"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/lecternix/receiver.conf"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(receiverSettingsPath([&](const char* name) -> std::optional<std::string> {
                      const auto found = c.env.find(name);
                      if (found == c.env.end()) return std::nullopt;
                      return found->second;
                  }),
                  c.path);
    }
}

// No error is reported as nullopt. An empty relay with an empty CA file is valid and means no
// relay, while a trailing slash or plain http is refused. A CA file that cannot be read is named
// in the error.
TEST(ReceiverSettings, RelayChoiceIsCheckedWithItsCaFile) {
    const FileReadable readable = readableAmong({"/ca.pem"});
    EXPECT_EQ(relaySettingError("https://relay.example.org", "/ca.pem", readable), std::nullopt);
    EXPECT_EQ(relaySettingError("", "", readable), std::nullopt);
    EXPECT_NE(relaySettingError("https://relay.example.org/", "", readable), std::nullopt);
    EXPECT_NE(relaySettingError("http://relay.example.org", "", readable), std::nullopt);
    const std::optional<std::string> ca =
        relaySettingError("https://r.example", "/no.pem", readable);
    ASSERT_TRUE(ca.has_value());
    EXPECT_NE(ca->find("/no.pem"), std::string::npos);
}

TEST(SettingsFileOnDisk, StoreMakesTheFolderKeepsCommentsAndReadsBack) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("settings-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    const SettingsFile file((dir / "lecternix" / "receiver.conf").string());
    // A file that does not exist yet is no fault: it reads as defaults without a warning.
    EXPECT_TRUE(file.read().warnings.empty());
    EXPECT_EQ(file.read().settings.keys, std::nullopt);

    ASSERT_EQ(file.store({{"keys", "pages"}}), std::nullopt);
    {
        // The inner scope closes the stream, so the note is on disk before the next store reads
        // the file.
        std::ofstream edit(file.path(), std::ios::app);
        edit << "# my note\n";
    }
    // Removing relay-ca, which was never set, must succeed and leave no line behind.
    ASSERT_EQ(file.store({{"relay", "https://relay.example.org"}, {"relay-ca", ""}}), std::nullopt);
    std::ifstream in(file.path());
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "keys = pages\n# my note\nrelay = https://relay.example.org\n");
    const SettingsReading back = file.read();
    EXPECT_TRUE(back.warnings.empty());
    EXPECT_EQ(back.settings.keys, KeyProfile::Pages);
    EXPECT_EQ(back.settings.relayUrl, "https://relay.example.org");
    // No file with the .new suffix may remain beside the settings once a store has succeeded.
    EXPECT_FALSE(std::filesystem::exists(file.path() + ".new"));

    // An empty path, as results when no home is known, makes storing fail with a reason.
    EXPECT_NE(SettingsFile("").store({{"keys", "pages"}}), std::nullopt);
    std::filesystem::remove_all(dir);
}

// A settings path that is no readable file gives no settings and one warning that names the
// file (by its shown name) and says why; storing over a folder fails with a reason.
TEST(SettingsFileOnDisk, AFolderAPipeOrAnUnreadableFileIsNamedOnceAndKeepsTheDefaults) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::path(::testing::TempDir()) / ("settings-bad-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder.conf");
    // Opening a pipe for reading normally waits for a writer, so a read that did not recognise the
    // pipe could hang here instead of failing.
    ASSERT_EQ(mkfifo((dir / "pipe.conf").c_str(), 0600), 0);
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the permissions are taken away.
    std::ofstream(dir / "locked.conf") << "keys = pages\n";
    fs::permissions(dir / "locked.conf", fs::perms::none);
    // Root reads whatever the permissions say.
    const bool lockedIsUnreadable = access((dir / "locked.conf").c_str(), R_OK) != 0;
    const struct {
        const char* file;
        const char* said;
        bool applies;
    } cases[] = {
        {"folder.conf",
         "~/folder.conf is a folder, not a settings file; the settings keep their "
         "defaults.",
         true},
        {"pipe.conf", "~/pipe.conf is not a regular file; the settings keep their defaults.", true},
        {"locked.conf",
         "~/locked.conf cannot be read (Permission denied); the settings keep their "
         "defaults.",
         lockedIsUnreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (!c.applies) continue;
        const std::string path = (dir / c.file).string();
        // The test folder is passed as the home, which turns the shown name into ~/folder.conf and
        // keeps the expected texts free of the temp path.
        const SettingsFile file(path, shownSettingsPath(path, dir.string()));
        const SettingsReading reading = file.read();
        // Comparing the whole list also proves that there is just one warning.
        EXPECT_EQ(reading.warnings, std::vector<std::string>{c.said});
        EXPECT_EQ(reading.settings.keys, std::nullopt);
    }
    EXPECT_NE(SettingsFile((dir / "folder.conf").string()).store({{"keys", "pages"}}),
              std::nullopt);
    fs::permissions(dir / "locked.conf", fs::perms::owner_all);
    fs::remove_all(dir);
}

// The home must match whole path components: /home/u is no prefix of /home/user2. A slash at its
// end makes no difference, and a missing, relative or root home leaves the path as it is.
TEST(ReceiverSettings, ShownPathPutsATildeForTheHomeOnly) {
    const struct {
        const char* path;
        std::optional<std::string> home;
        const char* shown;
    } cases[] = {
        {"/home/u/.config/lecternix/receiver.conf", "/home/u", "~/.config/lecternix/receiver.conf"},
        {"/home/u/.config/lecternix/receiver.conf", "/home/u/",
         "~/.config/lecternix/receiver.conf"},
        {"/home/user2/receiver.conf", "/home/u", "/home/user2/receiver.conf"},
        {"/x/conf/lecternix/receiver.conf", "/home/u", "/x/conf/lecternix/receiver.conf"},
        {"/home/u/r.conf", std::nullopt, "/home/u/r.conf"},
        {"/home/u/r.conf", "relative", "/home/u/r.conf"},
        {"/r.conf", "/", "/r.conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.home.value_or("(none)"));
        EXPECT_EQ(shownSettingsPath(c.path, c.home), c.shown);
    }
}

HttpReply failed(HttpFailure failure) {
    HttpReply reply;
    reply.failure = failure;
    return reply;
}

// The body is no room description, so even status 200 leads to a failure text.
HttpReply answered(int status, std::optional<std::chrono::seconds> retryAfter = std::nullopt) {
    HttpReply reply;
    reply.status = status;
    reply.body = "<html>";
    reply.retryAfter = retryAfter;
    return reply;
}

// Each way a room creation fails names its cause.
TEST(CloudCreationFailure, NamesTheCause) {
    const std::string base = "https://relay.example.org";
    struct Case {
        const char* what;
        HttpReply reply;
        std::string text;
    };
    // Waits are worded in seconds or in minutes, and minutes are rounded up so that nobody is told
    // to return too early: 42 s stays 42 s, while 61 s becomes 2 min. Without Retry-After the text
    // only says later.
    const Case cases[] = {
        {"nothing listens", failed(HttpFailure::ConnectionRefused),
         "Cloud relay not running: nothing answers at https://relay.example.org. LAN works "
         "without it."},
        {"no network", failed(HttpFailure::NoNetwork), std::string(kCloudOfflineText)},
        {"TLS", failed(HttpFailure::Tls),
         "Untrusted certificate at https://relay.example.org (a private relay needs its CA "
         "file). LAN works without it."},
        {"time-out", failed(HttpFailure::TimedOut),
         "The cloud relay https://relay.example.org did not answer in time; try again. LAN "
         "works without it."},
        {"429 with Retry-After in seconds", answered(429, 42s),
         "The cloud relay refused: too many rooms asked for from this address; try again in "
         "42 s."},
        {"429 with Retry-After in minutes", answered(429, 61s),
         "The cloud relay refused: too many rooms asked for from this address; try again in "
         "2 min."},
        {"429 without Retry-After", answered(429),
         "The cloud relay refused: too many rooms asked for from this address; try again "
         "later."},
        {"503", answered(503),
         "The cloud relay https://relay.example.org refused with HTTP 503; try later. LAN works "
         "without it."},
        {"200 that is no room", answered(200),
         "The answer of https://relay.example.org is not a cloud room: is it a Lecternix "
         "relay?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cloudCreationFailureText(c.reply, base), c.text);
    }
}

}  // namespace
}  // namespace lecternix
