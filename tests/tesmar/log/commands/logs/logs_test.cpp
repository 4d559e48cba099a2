// The logs command in-process: its classes, options and load step, the shell-style split, the
// browser start with fake browser programs on a private program path, the address guesses, and
// the orchestration callback against a local HTTP fixture.
#include "tesmar/log/commands/logs/logs.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "tesmar/log/commands/archive_catalog/archive_catalog.hpp"
#include "support/log_capture.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace logs = tesmar::log::commands::logs;
using logs::ViewSubcommand;
using test_support::LogCapture;
using viewer_test::EnvVar;
using viewer_test::Json;
using viewer_test::Roots;
using viewer_test::TempDir;
using viewer_test::write_file;

tesmar::cli::SubcommandContext context_of(std::string_view sub) {
    return tesmar::cli::SubcommandContext{"tesmar logs " + std::string(sub), std::nullopt, ""};
}

tesmar::cli::Args parse(const ViewSubcommand& view, std::vector<std::string> argv) {
    return view.parser.parse_args(argv);
}

// ---- the command's classes and options -------------------------------------------------------

TEST(LogsCommand, ClassesAndConstants) {
    const auto info = tesmar::cli::command<logs::LogsCommand>();
    EXPECT_EQ(info.name, "logs");
    EXPECT_EQ(info.help, "command enabling log archive viewing in local browser");
    ASSERT_EQ(info.subcommands.size(), 2u);  // no upload subcommand in this build
    EXPECT_FALSE(logs::INTERNAL);
    EXPECT_EQ(info.subcommands[0].name, "view");
    EXPECT_EQ(info.subcommands[0].usage, "{prog} [archive] [options]");
    EXPECT_EQ(info.subcommands[1].name, "list");
    EXPECT_EQ(info.subcommands[1].usage, std::nullopt);
    EXPECT_EQ(info.subcommands[1].description, "\nlist all archives stored in standard known archive locations.\n    ");
    EXPECT_EQ(info.subcmds_entrypoint, "");
    const std::string& description = info.subcommands[0].description;
    EXPECT_NE(description.find("    - set environment variable $BROWSER to your browser executable"), std::string::npos);
    EXPECT_TRUE(description.starts_with("\nOpens Tesmar generated archive zip files and host them through HTTP server.\n"));
    EXPECT_EQ(logs::WSL_BROWSER_DEFAULT, (std::vector<std::string>{"cmd.exe", "/C", "start"}));
    EXPECT_EQ(logs::KNOWN_LINUX_BROWSER_OPENER,
              (std::vector<std::string>{"sensible-browser", "xdg-open", "x-www-browser", "gnome-open"}));
}

// Calls load twice on purpose: the two count checks below pass only if the second call attaches no
// second handler to either logger.
TEST(LogsCommand, LoadAddsOneConsoleHandlerAtInfo) {
    logs::load();
    logs::load();
    auto handler = logs::handler();
    ASSERT_TRUE(handler);  // the settings do not let "tesmar.log.commands" propagate
    EXPECT_EQ(handler->level(), platform::logging::INFO);
    // A null formatter means no formatter of its own is set on the handler.
    EXPECT_EQ(handler->formatter(), nullptr);
    auto attached = logs::logger().handlers();
    EXPECT_EQ(std::count(attached.begin(), attached.end(), handler), 1);
    // The archive search's logger shares it.
    auto search = platform::logging::getLogger(tesmar::log::commands::archive_catalog::LOGGER_NAME).handlers();
    EXPECT_EQ(std::count(search.begin(), search.end(), handler), 1);
}

TEST(LogsCommand, ViewOptionDefaults) {
    // Roots built with no configuration leave only the built-in defaults, which are the values
    // checked here.
    Roots roots;
    ViewSubcommand view(context_of("view"));
    const auto args = parse(view, {});
    const Json expected = {{"archive", nullptr},      {"latest", false},       {"host", "localhost"},
                           {"port", 0},               {"hostname", nullptr},   {"displayed_url", nullptr},
                           {"reuse_port", false},     {"open_browser", true},  {"liveview", false},
                           {"callback_url", nullptr}, {"callback_token", nullptr}, {"job_uid", ""},
                           {"keepalive", false}};
    // Each destination is compared with its expected default. The size check on the next line then
    // rules out any extra destination the parser might add.
    for (const auto& [dest, value] : expected.items()) EXPECT_EQ(args.get(dest), value) << dest;
    EXPECT_EQ(args.values().size(), expected.size());

    // "--no-browser" stores false into open_browser, and "--port 8080" arrives as an integer
    // rather than a string, as the comparison with 8080 shows.
    const auto given = parse(view, {"a.zip", "--no-browser", "--latest", "--port", "8080", "--host", "0.0.0.0",
                                    "--callback-token", "t", "--job-uid", "J"});
    EXPECT_EQ(given.get("archive"), "a.zip");
    EXPECT_EQ(given.get("open_browser"), false);
    EXPECT_EQ(given.get("port"), 8080);
    EXPECT_EQ(given.get("host"), "0.0.0.0");
}

TEST(LogsCommand, ConfiguredHostAndPortAreDefaultsWhileTheHelpNamesTheBuiltInOnes) {
    // Values under logs.server in the configuration become the parser's defaults, while the help
    // text below still names localhost and 0.
    Roots roots(Json{{"logs", {{"server", {{"host", "0.0.0.0"}, {"port", 8123}}}}}});
    ViewSubcommand view(context_of("view"));
    const auto args = parse(view, {});
    EXPECT_EQ(args.get("host"), "0.0.0.0");
    EXPECT_EQ(args.integer("port"), 8123);
    const std::string help = view.parser.format_help();
    EXPECT_NE(help.find("Default to: localhost"), std::string::npos) << help;
    EXPECT_NE(help.find(" Default to: 0"), std::string::npos) << help;
}

TEST(LogsCommand, ListOnlyLogsItsDeprecation) {
    // LogCapture collects the records sent to the logs logger for as long as cap lives.
    LogCapture cap(logs::LOGGER_NAME);
    logs::ListSubcommand list(context_of("list"));
    // Run with an empty argument list, list produces exactly one INFO record and nothing else.
    list.run(list.parser.parse_args(std::vector<std::string>{}));
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].levelno, platform::logging::INFO);
    EXPECT_EQ(cap.records()[0].message,
              "'tesmar logs list' is deprecated. Please use 'tesmar logs view' instead to view results");
}

TEST(LogsCommand, RunFailsEarlyWithClearErrors) {
    Roots roots;
    ViewSubcommand view(context_of("view"));
    // message_of runs the view and turns a platform::Error into its message. "(no error)" marks a
    // run that returned, so a missing throw shows up as a readable mismatch.
    auto message_of = [&](std::vector<std::string> argv) -> std::string {
        try {
            view.run(parse(view, argv));
        } catch (const platform::Error& e) {
            return e.what();
        }
        return "(no error)";
    };
    // With empty Roots and no archive named, the archive search finds nothing. With --liveview,
    // the runinfo file is reported missing instead.
    EXPECT_EQ(message_of({"--no-browser"}), "No result archive file was found.");
    EXPECT_EQ(message_of({"--liveview", "--no-browser"}), "No runinfo file was found.");
    // A path that does not exist: the absolute path, folded lexically, is the message.
    EXPECT_THROW(view.run(parse(view, {"no/such/../archive.zip"})), platform::NotFoundError);
    // Worked example: from working directory W, "no/such/../archive.zip" becomes W/no/archive.zip.
    // The ".." removes "such" by text alone, without the disk being consulted.
    EXPECT_EQ(message_of({"no/such/../archive.zip", "--no-browser"}), (fs::current_path() / "no" / "archive.zip").string());
}

// ---- shell-style split and program search ---------------------------------------------------

TEST(ShlexSplit, SplitsLikeAPosixShell) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    // The cases follow POSIX-shell rules. Single quotes group literally, and backslash escapes
    // outside quotes. Inside double quotes, \" becomes a quote while \x stays as two characters.
    // '' alone is one empty word, and x''y joins to xy. $HOME is not expanded, and # does not
    // start a comment.
    const std::vector<Case> cases = {
        {"", {}},
        {"   \t ", {}},
        {"firefox", {"firefox"}},
        {"  firefox   --new-window ", {"firefox", "--new-window"}},
        {"'my browser' --flag", {"my browser", "--flag"}},
        {"\"a \\\"quoted\\\" \\x word\"", {"a \"quoted\" \\x word"}},
        {"a\\ b c", {"a b", "c"}},
        {"''", {""}},
        {"x''y \"\"", {"xy", ""}},
        {"cmd.exe /C start", {"cmd.exe", "/C", "start"}},
        {"$HOME/bin/b #not-a-comment", {"$HOME/bin/b", "#not-a-comment"}},
    };
    for (const auto& c : cases) EXPECT_EQ(logs::shlex_split(c.line), c.words) << c.line;
    // An unclosed quote, a trailing backslash, or a backslash that swallows the closing double
    // quote each throw ValueError rather than returning partial words.
    for (const std::string bad : {"'open", "\"open", "trailing\\", "\"inside\\"}) {
        EXPECT_THROW(logs::shlex_split(bad), platform::ValueError) << bad;
    }
}

TEST(Which, FindsExecutablesOnTheProgramPath) {
    // which accepts only executable regular files: tool has mode 0755, plain has no execute bit,
    // and dir is a directory.
    TempDir bin;
    write_file(bin.path / "tool", "#!/bin/sh\n");
    ::chmod((bin.path / "tool").c_str(), 0755);
    write_file(bin.path / "plain", "not executable");
    fs::create_directory(bin.path / "dir");
    // The first PATH entry does not exist, so the lookup has to skip it and go on to the temporary
    // bin.
    EnvVar path("PATH", "/nonexistent:" + bin.path.string());
    EXPECT_EQ(logs::which("tool"), (bin.path / "tool").string());
    EXPECT_EQ(logs::which("plain"), std::nullopt);
    EXPECT_EQ(logs::which("dir"), std::nullopt);
    EXPECT_EQ(logs::which("missing"), std::nullopt);
    // An absolute path to an executable comes back unchanged.
    EXPECT_EQ(logs::which((bin.path / "tool").string()), (bin.path / "tool").string());
}

// ---- browser start ----------------------------------------------------------------------------

// A ViewSubcommand that believes it runs on another system.
class ViewOn : public ViewSubcommand {
public:
    // Overriding system_name makes the browser logic take the branch for the given name, such as
    // "darwin" or "linux", whatever system runs the test.
    explicit ViewOn(std::string system) : ViewSubcommand(context_of("view")), system_(std::move(system)) {}

protected:
    std::string system_name() const override { return system_; }

private:
    std::string system_;
};

// Fake browser programs on a private program path; each start writes its name and arguments,
// one per line, into a file of its own.
class BrowserTest : public ::testing::Test {
protected:
    void fake(const std::string& name) {
        const fs::path program = bin.path / name;
        // The script prints its own base name and each argument on separate lines into
        // FAKE_BROWSER_OUT/<pid>.tmp, then renames that file to <pid>. Because of the rename,
        // launches never reads a half-written record.
        write_file(program, "#!/bin/sh\nprintf '%s\\n' \"${0##*/}\" \"$@\" > \"$FAKE_BROWSER_OUT/$$.tmp\"\n"
                            "/bin/mv \"$FAKE_BROWSER_OUT/$$.tmp\" \"$FAKE_BROWSER_OUT/$$\"\n");
        ::chmod(program.c_str(), 0755);
    }

    // The starts recorded once `expected` of them are there (or the wait gives up).
    std::vector<std::vector<std::string>> launches(std::size_t expected) {
        std::vector<std::vector<std::string>> out;
        // Starts happen in the background, so the directory is polled every 20 ms for up to 20
        // seconds. On timeout, whatever was found is returned and the caller's size assertion
        // reports the shortfall.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            out.clear();
            for (const auto& entry : fs::directory_iterator(out_dir.path)) {
                // A .tmp file is a start still being written, so only renamed files count.
                if (entry.path().extension() == ".tmp") continue;
                std::ifstream in(entry.path());
                std::vector<std::string> words;
                for (std::string line; std::getline(in, line);) words.push_back(line);
                out.push_back(words);
            }
            // With expected 0, the first scan returns at once.
            if (out.size() >= expected || std::chrono::steady_clock::now() > deadline) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Whether no start is recorded after a short while.
    bool nothing_started() {
        // The 300 ms wait gives a pending start time to show up before a single scan. A start
        // slower than that would go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return launches(0).empty();
    }

    Roots roots;
    TempDir bin;
    TempDir out_dir;
    // PATH holds only the fake programs, so no real browser or opener can be found. BROWSER and
    // DISPLAY are unset unless a test sets them.
    EnvVar path{"PATH", bin.path.string()};
    EnvVar out{"FAKE_BROWSER_OUT", out_dir.path.string()};
    EnvVar browser{"BROWSER", std::nullopt};
    EnvVar display{"DISPLAY", std::nullopt};
    // The '&' and the space show that the URL reaches the program as one argument, with no shell
    // splitting it.
    const std::string url = "http://viewer.test:8080/?a=1&b=two words";
};

constexpr const char* NO_BROWSER_WARNING =
    "Could not find browser executable to open the above url automatically. Refer to documentation for proper "
    "settings and customizations.\nFor now, navigate to the url manually in your preferred browser.";
constexpr const char* NO_DISPLAY_WARNING =
    "Cannot automatically start your browser: X-forwarding is not enabled for your session. \nNavigate to the above "
    "url manually in your preferred browser.";

// Worked case: BROWSER "mybrowser --new-window" splits into two words and the URL is appended as
// the third. The configured xdg-open and the darwin branch are both passed over, and no DISPLAY is
// needed.
TEST_F(BrowserTest, BrowserVariableWinsOnEverySystemWithoutTheDisplayTest) {
    fake("mybrowser");
    fake("xdg-open");
    EnvVar b("BROWSER", "mybrowser --new-window");
    roots.configure(Json{{"logs", {{"browser", "xdg-open"}}}});
    LogCapture cap(logs::LOGGER_NAME);
    ViewOn("darwin")._open_browser(url);
    auto started = launches(1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"mybrowser", "--new-window", url}));
    // The debug line joins the words with single spaces.
    EXPECT_TRUE(cap.contains("Opening browser: mybrowser --new-window " + url, platform::logging::DEBUG));
}

TEST_F(BrowserTest, ConfiguredBrowserIsUsedWhenTheVariableIsUnset) {
    fake("cfgbrowser");
    roots.configure(Json{{"logs", {{"browser", "cfgbrowser"}}}});
    ViewSubcommand(context_of("view"))._open_browser(url);
    auto started = launches(1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"cfgbrowser", url}));
}

// An empty BROWSER differs from an unset one. It skips the configured browser and goes to the
// Linux opener list, where xdg-open is the only fake present.
TEST_F(BrowserTest, EmptyVariableMeansThePlatformOpenerEvenWithAConfiguredBrowser) {
    fake("cfgbrowser");
    fake("xdg-open");
    roots.configure(Json{{"logs", {{"browser", "cfgbrowser"}}}});
    EnvVar b("BROWSER", "");
    EnvVar d("DISPLAY", ":0");
    ViewOn("linux")._open_browser(url);
    auto started = launches(1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", url}));
}

// A command line of blanks splits into no words, so nothing is started and the no-browser warning
// is logged.
TEST_F(BrowserTest, BlankCommandLineStartsNothing) {
    fake("xdg-open");
    EnvVar b("BROWSER", "   ");
    EnvVar d("DISPLAY", ":0");
    LogCapture cap(logs::LOGGER_NAME);
    ViewOn("linux")._open_browser(url);
    EXPECT_TRUE(cap.contains(NO_BROWSER_WARNING, platform::logging::WARNING));
    EXPECT_TRUE(nothing_started());
}

// The ValueError from splitting is not caught inside _open_browser.
TEST_F(BrowserTest, UnsplittableCommandLineReachesTheCaller) {
    EnvVar b("BROWSER", "'unclosed");
    EXPECT_THROW(ViewOn("linux")._open_browser(url), platform::ValueError);
    EXPECT_TRUE(nothing_started());
}

// On darwin "open" is chosen even though xdg-open is also on PATH.
TEST_F(BrowserTest, MacOsOpensWithOpen) {
    fake("open");
    fake("xdg-open");
    ViewOn("darwin")._open_browser(url);
    auto started = launches(1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"open", url}));
}

// On linux, with cmd.exe on PATH, the WSL default is used ahead of xdg-open. Each call starts one
// process with the URL appended as the fourth word.
TEST_F(BrowserTest, WindowsSubsystemStartsEachUrlOnce) {
    fake("cmd.exe");
    fake("xdg-open");
    ViewOn view("linux");
    view._open_browser(url);
    view._open_browser("http://second/");
    auto started = launches(2);
    ASSERT_EQ(started.size(), 2u);
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started[0], (std::vector<std::string>{"cmd.exe", "/C", "start", "http://second/"}));
    EXPECT_EQ(started[1], (std::vector<std::string>{"cmd.exe", "/C", "start", url}));
    EXPECT_EQ(logs::WSL_BROWSER_DEFAULT.size(), 3u);
}

TEST_F(BrowserTest, LinuxOpenersNeedADisplay) {
    fake("xdg-open");
    fake("x-www-browser");
    // An unset DISPLAY and an empty one both count as no display. Openers are present, so the
    // display warning appears and the no-browser warning does not.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvVar d("DISPLAY", value);
        LogCapture cap(logs::LOGGER_NAME);
        ViewOn("linux")._open_browser(url);
        EXPECT_TRUE(cap.contains(NO_DISPLAY_WARNING, platform::logging::WARNING));
        EXPECT_FALSE(cap.contains(NO_BROWSER_WARNING));
        EXPECT_TRUE(nothing_started());
    }
    // With a display set, xdg-open wins over x-www-browser because it comes earlier in the known
    // opener list.
    EnvVar d("DISPLAY", ":1");
    ViewOn("linux")._open_browser(url);
    auto started = launches(1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", url}));
}

// The order of the known opener list decides, not the order the fakes were made: sensible-browser
// comes first in that list.
TEST_F(BrowserTest, FirstKnownOpenerWins) {
    fake("gnome-open");
    fake("sensible-browser");
    fake("xdg-open");
    EnvVar d("DISPLAY", ":0");
    ViewOn("linux")._open_browser(url);
    auto started = launches(1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].front(), "sensible-browser");
}

// With no fakes at all, the no-browser warning appears with or without DISPLAY. Together with the
// test above, this shows the opener search happens before the display check.
TEST_F(BrowserTest, NoOpenerAtAllWarnsWhateverTheDisplay) {
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(":0")}) {
        EnvVar d("DISPLAY", value);
        LogCapture cap(logs::LOGGER_NAME);
        ViewOn("linux")._open_browser(url);
        EXPECT_TRUE(cap.contains(NO_BROWSER_WARNING, platform::logging::WARNING));
    }
}

// The program is not on PATH. The failure is logged at ERROR with the full command line and an
// errno-style reason, and _open_browser returns instead of throwing.
TEST_F(BrowserTest, ProgramThatCannotStartIsLoggedAndTheCallReturns) {
    EnvVar b("BROWSER", "no-such-browser --flag");
    LogCapture cap(logs::LOGGER_NAME);
    ViewOn("linux")._open_browser(url);
    EXPECT_TRUE(cap.contains("Opening browser: no-such-browser --flag " + url, platform::logging::DEBUG));
    const std::string expected = "Failed to open your browser using command: no-such-browser --flag " + url +
                                 ",\nCaught Exception: [Errno 2] No such file or directory: 'no-such-browser'";
    EXPECT_TRUE(cap.contains(expected, platform::logging::ERROR)) << (cap.messages().empty() ? "" : cap.messages().back());
}

// ---- address guesses ----------------------------------------------------------------------

int open_descriptors() {
    // Counts the entries of /proc/self/fd, the descriptors this process holds. The iterator's own
    // descriptor is counted alike on every call.
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(AddressGuesses, HostnameGuesses) {
    ViewSubcommand view(context_of("view"));
    // Anything but the wildcard address comes back unchanged, even a name under .invalid that
    // cannot resolve.
    EXPECT_EQ(view._guess_hostname("localhost"), "localhost");
    EXPECT_EQ(view._guess_hostname("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(view._guess_hostname("no-such-host.invalid"), "no-such-host.invalid");
    // The wildcard address names this machine when that name resolves.
    const std::string any = view._guess_hostname("0.0.0.0");
    if (any != "0.0.0.0") {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        EXPECT_EQ(::getaddrinfo(any.c_str(), nullptr, &hints, &found), 0) << any;
        if (found != nullptr) ::freeaddrinfo(found);
    }
}

TEST(AddressGuesses, LocalAddressIsDottedIpv4AndTheSocketIsClosed) {
    ViewSubcommand view(context_of("view"));
    const int before = open_descriptors();
    // Equal descriptor counts before and after show that _guess_ip closes whatever socket it
    // opens.
    const std::string ip = view._guess_ip();
    EXPECT_EQ(open_descriptors(), before);
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
}

// ---- orchestration callback -------------------------------------------------------------------

struct Received {
    std::string body;
    platform::web::Headers headers;
};

class CallbackTest : public ::testing::Test {
protected:
    CallbackTest() {
        // Records every POST and answers with the status given in the "status" query parameter, or
        // 200 when there is none.
        app.add_post("/callback", [this](platform::web::Request& request) -> boost::asio::awaitable<platform::web::Response> {
            received.push_back(Received{request.body, request.headers});
            const unsigned status = request.query_param("status") ? std::stoul(*request.query_param("status")) : 200;
            co_return platform::web::text_response("ignored", status);
        });
        // The server runs on its own thread and fills received from there, so the tests stop it
        // before reading received.
        server = std::make_unique<viewer_test::ServerThread>(app);
    }
    // The destructor calls stop even after a test has already stopped the server itself.
    ~CallbackTest() override { server->stop(); }

    Roots roots;
    platform::web::Application app;
    std::vector<Received> received;
    std::unique_ptr<viewer_test::ServerThread> server;
};

TEST_F(CallbackTest, PostsHostPortAndJobWithTheTokenOnlyWhenGiven) {
    ViewSubcommand view(context_of("view"));
    LogCapture cap(logs::LOGGER_NAME);
    // Three posts: with a token, with an empty token, and with none. Only the non-empty token
    // becomes an authorization header, sent as the bare value with no scheme word.
    view._post_host_port_to_zenquo("10.1.2.3", 8080, server->url("/callback"), std::string("s3cr3t-token"), "J-1");
    view._post_host_port_to_zenquo("10.1.2.3", 8080, server->url("/callback"), std::string(""), "J-2");
    view._post_host_port_to_zenquo("10.1.2.3", 8080, server->url("/callback"), std::nullopt, "");
    server->stop();
    ASSERT_EQ(received.size(), 3u);
    // The body is compact JSON with keys in the order host, port, job_uid, and the port as a
    // number.
    EXPECT_EQ(received[0].body, R"({"host":"10.1.2.3","port":8080,"job_uid":"J-1"})");
    EXPECT_EQ(received[0].headers.get("Content-Type"), "application/json");
    EXPECT_EQ(received[0].headers.get("authorization"), "s3cr3t-token");
    EXPECT_FALSE(received[1].headers.contains("authorization"));
    EXPECT_FALSE(received[2].headers.contains("authorization"));
    EXPECT_EQ(received[2].body, R"({"host":"10.1.2.3","port":8080,"job_uid":""})");

    // The INFO line shows the payload in a dict-like form without the token, and the loop below
    // checks that no captured message contains it.
    EXPECT_TRUE(cap.contains("Post data back to zenquo: {'host': '10.1.2.3', 'port': 8080, 'job_uid': 'J-1'}",
                             platform::logging::INFO));
    for (const auto& message : cap.messages()) EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
}

TEST_F(CallbackTest, AnErrorStatusIsNoFailureButNoConnectionIs) {
    ViewSubcommand view(context_of("view"));
    // Error statuses from the server do not throw, and both posts still reach the handler.
    EXPECT_NO_THROW(view._post_host_port_to_zenquo("h", 1, server->url("/callback?status=500"), std::string("tok"), ""));
    EXPECT_NO_THROW(view._post_host_port_to_zenquo("h", 1, server->url("/callback?status=404"), std::nullopt, ""));

    int closed_port = 0;
    {
        // Binding port 0 gets a free port; leaving the block closes the socket, so a later
        // connection to that port should be refused.
        auto sock = platform::web::ListeningSocket::open("127.0.0.1", 0);
        closed_port = sock.port();
    }
    const std::string token = "s3cr3t-token";
    // A refused connection, a non-HTTP scheme and text that is no URL must each throw
    // platform::Error. The message must not contain the token.
    const std::vector<std::string> unreachable = {"http://127.0.0.1:" + std::to_string(closed_port) + "/callback",
                                                  "file:///etc/passwd", "not a url"};
    for (const std::string& target : unreachable) {
        try {
            view._post_host_port_to_zenquo("h", 1, target, token, "");
            ADD_FAILURE() << "no error for " << target;
        } catch (const platform::Error& e) {
            EXPECT_EQ(std::string(e.what()).find(token), std::string::npos);
        }
    }
    // A token with a line break would add header lines of its own: refused, and not shown.
    try {
        view._post_host_port_to_zenquo("h", 1, server->url("/callback"), std::string("abc\r\nX-Evil: 1"), "");
        ADD_FAILURE() << "no error";
    } catch (const platform::ValueError& e) {
        // The start of the token must not appear in the error text.
        EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos);
    }
    server->stop();
    // Only the two status posts reached the handler; the token with a line break was refused
    // before anything was sent.
    EXPECT_EQ(received.size(), 2u);
}

}  // namespace
