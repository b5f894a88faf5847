/*
 * Checks how command line arguments, environment variables and a settings file combine into the
 * receiver's options, or into an early exit with a status and text. Each test passes its
 * arguments, and where needed a map of variables and a settings object, to `parse`, so the
 * process's own environment plays no part. The result is a variant: `options` unwraps the accepted
 * side, while the tests for errors, help and version take out the `CommandLineExit`. The fixture
 * supplies one real file on disk, because a CA path that cannot be read is itself an error.
 */
#include "shell/command_line/command_line.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lecternix {
namespace {

using Environment = std::map<std::string, std::string>;

CommandLineResult parse(std::vector<std::string> args, const Environment& env = {},
                        const ReceiverSettings& settings = {}) {
    // The parser takes the whole argument vector with the program name first, so the tests list
    // only what follows it.
    args.insert(args.begin(), "lecternix-receiver");
    return parseCommandLine(
        args,
        [env](const char* name) -> std::optional<std::string> {
            // An absent variable gives `nullopt` and one set to "" gives an empty string, so tests
            // can tell the parser about both cases separately.
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        settings);
}

// Unwraps a result that should have been accepted. On an exit it records a failure with the error
// text and returns default options, so the test goes on to its other checks instead of throwing
// from `std::get`.
CommandLineOptions options(const CommandLineResult& result) {
    const auto* exit = std::get_if<CommandLineExit>(&result);
    EXPECT_EQ(exit, nullptr) << (exit ? exit->err : "");
    return exit ? CommandLineOptions{} : std::get<CommandLineOptions>(result);
}

// A readable file for --relay-ca, removed with the fixture.
class CommandLineTest : public testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this fixture running in parallel
        // processes do not overwrite or delete each other's file.
        caFile_ = testing::TempDir() + "lecternix-ca-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name() + ".pem";
        std::FILE* f = std::fopen(caFile_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Only the opening line of a PEM file is written; the tests that pass this path expect it
        // to be accepted, so parsing must not demand a complete certificate.
        std::fputs("-----BEGIN CERTIFICATE-----\n", f);
        std::fclose(f);
    }
    void TearDown() override { std::remove(caFile_.c_str()); }
    std::string caFile_;
};

TEST_F(CommandLineTest, DefaultsWithoutArgumentsOrEnvironment) {
    const CommandLineOptions o = options(parse({}));
    EXPECT_FALSE(o.headless);
    EXPECT_EQ(o.keyboard, KeyboardSetting::Auto);
    EXPECT_EQ(o.preferredPort, 8788);
    EXPECT_EQ(o.relayUrl, "");
    EXPECT_EQ(o.relayCaFile, "");
}

TEST_F(CommandLineTest, EveryOptionIsCarried) {
    const CommandLineOptions o =
        options(parse({"--headless", "--keyboard", "xtest", "--port=9100", "--relay",
                       "https://relay.example.org", "--relay-ca", caFile_}));
    EXPECT_TRUE(o.headless);
    EXPECT_EQ(o.keyboard, KeyboardSetting::XTest);
    EXPECT_EQ(o.preferredPort, 9100);
    EXPECT_EQ(o.relayUrl, "https://relay.example.org");
    EXPECT_EQ(o.relayCaFile, caFile_);
}

TEST_F(CommandLineTest, EnvironmentFillsWhatTheCommandLineLeavesOpen) {
    const Environment env{{"LECTERNIX_KEYBOARD", "uinput"},
                          {"LECTERNIX_RELAY_URL", "https://env.example.org"},
                          {"LECTERNIX_RELAY_CA", caFile_}};
    const CommandLineOptions fromEnv = options(parse({}, env));
    EXPECT_EQ(fromEnv.keyboard, KeyboardSetting::UInput);
    EXPECT_EQ(fromEnv.relayUrl, "https://env.example.org");
    EXPECT_EQ(fromEnv.relayCaFile, caFile_);

    // Precedence is settled per option: keyboard and relay come from the command line, while the
    // CA file, not given there, still comes from the environment.
    const CommandLineOptions both =
        options(parse({"--keyboard", "xtest", "--relay", "https://cli.example.org"}, env));
    EXPECT_EQ(both.keyboard, KeyboardSetting::XTest);
    EXPECT_EQ(both.relayUrl, "https://cli.example.org");
    EXPECT_EQ(both.relayCaFile, caFile_);

    // An empty variable counts as unset. Taken as a value, "" would be neither a keyboard name nor
    // a readable file.
    const CommandLineOptions empty =
        options(parse({}, {{"LECTERNIX_KEYBOARD", ""}, {"LECTERNIX_RELAY_CA", ""}}));
    EXPECT_EQ(empty.keyboard, KeyboardSetting::Auto);
    EXPECT_EQ(empty.relayCaFile, "");
}

// The settings file is the last word: the environment beats it, the command line beats both.
TEST_F(CommandLineTest, SettingsFileFillsWhatTheCommandLineAndEnvironmentLeaveOpen) {
    // `Pages` differs from the default `Arrows`, so a row that expects `Pages` proves the value
    // came from the file.
    const ReceiverSettings file{
        .relayUrl = "https://file.example.org", .relayCaFile = caFile_, .keys = KeyProfile::Pages};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Environment env;
        std::string relay;
        std::string caFile;
        KeyProfile keys;
    };
    // No row sets the CA file elsewhere, so it comes from the file each time, even where the relay
    // beside it is overridden.
    const Case cases[] = {
        {"file alone", {}, {}, "https://file.example.org", caFile_, KeyProfile::Pages},
        {"environment over the file",
         {},
         {{"LECTERNIX_RELAY_URL", "https://env.example.org"}, {"LECTERNIX_KEYS", "arrows"}},
         "https://env.example.org",
         caFile_,
         KeyProfile::Arrows},
        {"command line over both",
         {"--keys", "arrows", "--relay", "https://cli.example.org"},
         {{"LECTERNIX_KEYS", "pages"}, {"LECTERNIX_RELAY_URL", "https://env.example.org"}},
         "https://cli.example.org",
         caFile_,
         KeyProfile::Arrows},
        {"an empty variable leaves the file's value",
         {},
         {{"LECTERNIX_KEYS", ""}, {"LECTERNIX_RELAY_URL", ""}},
         "https://file.example.org",
         caFile_,
         KeyProfile::Pages},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandLineOptions o = options(parse(c.args, c.env, file));
        EXPECT_EQ(o.relayUrl, c.relay);
        EXPECT_EQ(o.relayCaFile, c.caFile);
        EXPECT_EQ(o.keys, c.keys);
    }
    EXPECT_EQ(options(parse({})).keys, KeyProfile::Arrows);
    EXPECT_EQ(options(parse({"--keys=pages"})).keys, KeyProfile::Pages);
    // Only the file (the window's menu item) lets cloud phones see the slide number.
    EXPECT_FALSE(options(parse({})).cloudSlideNumber);
    // This file leaves the flag at its default, so passing a settings file alone does not turn it
    // on.
    EXPECT_FALSE(options(parse({}, {}, file)).cloudSlideNumber);
    EXPECT_TRUE(
        options(parse({}, {}, ReceiverSettings{.cloudSlideNumber = true})).cloudSlideNumber);
}

TEST_F(CommandLineTest, PortRangeLeavesRoomForSixFurtherPorts) {
    EXPECT_EQ(options(parse({"--port", "1"})).preferredPort, 1);
    // 65529 is the highest port accepted: six further ports end at 65535, the last valid one,
    // whereas 65530 would need 65536.
    EXPECT_EQ(options(parse({"--port", "65529"})).preferredPort, 65529);
}

TEST_F(CommandLineTest, BadInputExitsWithStatusTwoNamingTheCulprit) {
    struct Case {
        std::vector<std::string> args;
        Environment env;
        std::string named;
    };
    // Each row breaks one rule and gives the text the error must contain: the option, or the
    // variable when the value came from the environment. 99999999 guards against truncation, since
    // cut to 16 bits it would be 57599, a port in range. Keyboard and key profile names are
    // case-sensitive, and "/" exists but is a directory, not a CA file.
    const std::vector<Case> cases = {
        {{"--port", "0"}, {}, "--port"},
        {{"--port", "65530"}, {}, "--port"},
        {{"--port", "99999999"}, {}, "--port"},
        {{"--port", "abc"}, {}, "--port"},
        {{"--port", "-5"}, {}, "--port"},
        {{"--port", "+80"}, {}, "--port"},
        {{"--port", "80x"}, {}, "--port"},
        {{"--port="}, {}, "--port"},
        {{"--port"}, {}, "--port"},
        {{"--keyboard"}, {}, "--keyboard"},
        {{"--keyboard", "XTest"}, {}, "--keyboard"},
        {{"--keyboard", "wayland"}, {}, "--keyboard"},
        {{}, {{"LECTERNIX_KEYBOARD", "evdev"}}, "LECTERNIX_KEYBOARD"},
        {{"--relay"}, {}, "--relay"},
        {{"--relay", "http://relay.example.org"}, {}, "--relay"},
        {{"--relay", "https://relay.example.org/path/"}, {}, "--relay"},
        {{}, {{"LECTERNIX_RELAY_URL", "ftp://relay.example.org"}}, "LECTERNIX_RELAY_URL"},
        {{"--relay-ca", "/nonexistent/ca.pem"}, {}, "--relay-ca"},
        {{"--relay-ca", "/"}, {}, "--relay-ca"},
        {{}, {{"LECTERNIX_RELAY_CA", "/nonexistent/ca.pem"}}, "LECTERNIX_RELAY_CA"},
        {{"--keys", "page"}, {}, "--keys"},
        {{"--keys"}, {}, "--keys"},
        {{}, {{"LECTERNIX_KEYS", "Arrows"}}, "LECTERNIX_KEYS"},
        {{"--frobnicate"}, {}, "frobnicate"},
        {{"-x"}, {}, "x"},
        {{"slides.pdf"}, {}, "slides.pdf"},
        {{"--cloud"}, {}, "--cloud needs --headless"},
        {{"--join", "ab12cd"}, {}, "--join needs --headless"},
        {{"--headless", "--join"}, {}, "--join"},
        {{"--headless", "--cloud", "--join", "ab12cd"}, {}, "--cloud and --join"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const CommandLineResult result = parse(c.args, c.env);
        const auto* exit = std::get_if<CommandLineExit>(&result);
        // Fatal, because the lines below dereference `exit`; the first row that is wrongly
        // accepted ends the test.
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 2);
        EXPECT_EQ(exit->out, "");
        // Only the first line is searched. The usage text printed with the error names the options
        // too, so a search of the whole output could pass without the error naming the culprit.
        const std::string firstLine = exit->err.substr(0, exit->err.find('\n'));
        EXPECT_NE(firstLine.find(c.named), std::string::npos) << firstLine;
        EXPECT_NE(exit->err.find("Usage: lecternix-receiver [options]"), std::string::npos);
    }
}

TEST_F(CommandLineTest, HeadlessCloudRoadIsCarried) {
    const CommandLineOptions created = options(parse({"--headless", "--cloud"}));
    EXPECT_TRUE(created.cloudRoom);
    EXPECT_EQ(created.joinPin, std::nullopt);
    // The PIN is passed on as typed; joining applies the PIN rule and its message.
    const CommandLineOptions joined = options(parse({"--headless", "--join", " ab12cd "}));
    EXPECT_FALSE(joined.cloudRoom);
    EXPECT_EQ(joined.joinPin, " ab12cd ");
    // An empty PIN after "=" is carried as "", distinct from `nullopt`, which means no join was
    // asked for. A bare "--join" with no value is an error instead.
    EXPECT_EQ(options(parse({"--headless", "--join="})).joinPin, "");
    EXPECT_FALSE(options(parse({"--headless"})).cloudRoom);
    EXPECT_EQ(options(parse({"--headless"})).joinPin, std::nullopt);
}

TEST_F(CommandLineTest, HelpAndVersionPrintAndEndTheRun) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        // `std::get` throws if the flag was taken as an ordinary run, which fails the test.
        const auto exit = std::get<CommandLineExit>(parse({flag}));
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.err, "");
        EXPECT_EQ(exit.out.rfind("Usage: lecternix-receiver [options]", 0), 0u) << exit.out;
        for (const char* option :
             {"--headless", "--keyboard <NAME>", "--port <N>", "--relay <URL>", "--relay-ca <FILE>",
              "--keys <PROFILE>", "--version", "--cloud", "--join <PIN>"}) {
            EXPECT_NE(exit.out.find(option), std::string::npos) << option;
        }
        // Read as one line: the help wraps its descriptions.
        std::string flat;
        for (const char c : exit.out) {
            const bool blank = c == ' ' || c == '\n';
            // A blank is dropped when the text so far already ends in one, so a line break plus
            // indentation shrinks to a single space: "a\n   b" becomes "a b".
            if (!(blank && !flat.empty() && flat.back() == ' ')) flat += blank ? ' ' : c;
        }
        EXPECT_NE(flat.find("https://host[:port], or http:// for a relay on this machine "
                            "(127.0.0.0/8, [::1], localhost)"),
                  std::string::npos)
            << exit.out;
    }
    for (const char* flag : {"--version", "-v"}) {
        SCOPED_TRACE(flag);
        // A valid option after the flag must not turn the call into a normal run.
        const auto exit = std::get<CommandLineExit>(parse({flag, "--port", "1"}));
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.out, "lecternix-receiver 1.0.0\n");
    }
}

}  // namespace
}  // namespace lecternix
