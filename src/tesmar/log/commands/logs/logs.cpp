/*
 * Implements the `logs` command. `view` picks a target, which is the given path or else the first
 * one the archive catalog finds, and binds a listening socket. It then builds the URL to show and
 * gathers every host name the server should accept. After that it hands the socket to a blocking
 * ViewServer, optionally starting a browser first and, in liveview mode, posting this machine's
 * address and port to a callback URL. The anonymous-namespace helpers do host-name lookups, URL
 * host parsing and environment reads, and shlex_split and which choose the browser command. load()
 * sets up logging once per process and stores its console handler in a shared static slot that
 * handler() reads; `list` only logs a deprecation notice.
 */
#include "tesmar/log/commands/logs/logs.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/errors/errors.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/str.hpp"
#include "platform/web/web.hpp"
#include "tesmar/configuration/configuration.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/archive_catalog/archive_catalog.hpp"
#include "tesmar/log/commands/settings.hpp"
#include "tesmar/log/commands/view_server/view_server.hpp"

// Passed to posix_spawnp so the browser inherits this process's whole environment, DISPLAY
// included.
extern char** environ;

namespace tesmar::log::commands::logs {

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

// A function-local static, so the slot exists on first use whatever the static initialization
// order; load() writes it and handler() reads it.
std::shared_ptr<platform::logging::Handler>& handler_slot() {
    static std::shared_ptr<platform::logging::Handler> slot;
    return slot;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Keeps "unset" (nullopt) apart from "set but empty" (an empty string); callers test both cases.
std::optional<std::string> env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Absolute and lexically normal, without a trailing separator; links are not resolved.
fs::path absolute_normal(const std::string& text) {
    // A trailing separator survives lexically_normal as an empty filename: "/home/u/a/" becomes
    // "/home/u/a" on the next line, while "/" has no relative path and stays "/".
    fs::path path = fs::absolute(fs::path(text)).lexically_normal();
    if (path.filename().empty() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// curl_global_init is not thread-safe, so call_once runs it exactly once per process; it is never
// paired with a cleanup call.
void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Write callback that drops the response body; returning size * n reports every byte as handled,
// and anything smaller would make curl abort the transfer.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The address the local resolver gives for a name (IPv4), if any.
std::optional<in_addr> resolve_ipv4(const std::string& name) {
    addrinfo hints{};
    // Restricting the lookup to AF_INET makes ai_addr a sockaddr_in, which the cast below relies
    // on.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // Only the first result is used; `found` is freed only on the success path, where getaddrinfo
    // allocated it.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    in_addr address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

// The fully qualified name of a host: the first name with a dot among the canonical name and
// the aliases of its address's reverse lookup, else the canonical name; the name itself when
// the lookup fails. An empty or wildcard host stands for this machine.
std::string getfqdn(std::string name) {
    // Wildcard bind addresses name no host, so the machine's own name replaces them.
    if (name.empty() || name == "0.0.0.0" || name == "::") {
        char buffer[256] = {};
        // Passing one byte less than the zeroed buffer keeps a terminating NUL even if gethostname
        // truncates without writing one.
        if (::gethostname(buffer, sizeof buffer - 1) != 0) throw platform::OSError("gethostname failed");
        name = buffer;
    }
    std::optional<in_addr> address = resolve_ipv4(name);
    if (!address) return name;
    hostent entry{};
    hostent* result = nullptr;
    // Scratch space for the strings gethostbyaddr_r returns; if it is too small the call fails and
    // the unchanged name is returned.
    std::vector<char> buffer(16384);
    int err = 0;
    if (::gethostbyaddr_r(&*address, sizeof *address, AF_INET, &entry, buffer.data(), buffer.size(), &result, &err) != 0 ||
        result == nullptr || result->h_name == nullptr) {
        return name;
    }
    // The canonical name goes first so it wins when it already has a dot: h_name "box" with alias
    // "box.lan" gives "box.lan".
    std::vector<std::string> names{result->h_name};
    for (char** alias = result->h_aliases; alias != nullptr && *alias != nullptr; ++alias) names.emplace_back(*alias);
    for (const auto& candidate : names) {
        if (candidate.find('.') != std::string::npos) return candidate;
    }
    return names.front();
}

// Any routable address outside the local networks serves: connecting a UDP socket only picks
// the route, nothing is sent.
constexpr const char* OUTSIDE_ADDRESS = "198.51.100.1";

// The host part of a URL ("http://user@Name:8080/x" -> "name"), empty when there is none.
std::string host_of_url(const std::string& url) {
    std::string_view rest = url;
    const std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos) return {};
    rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return platform::web::host_name_of(rest);
}

// Every name this viewer answers to: the bound host and address, --hostname, the host of the
// URL it shows (--displayed-url or the guessed one), and the configured ones; loopback names
// and the address a connection came in on are accepted by the web layer itself.
std::vector<std::string> served_hosts(const cli::Args& args, const std::string& host,
                                      const platform::web::ListeningSocket& sock, const std::string& url) {
    // Entries may be empty or repeated; the list is not deduplicated or filtered here.
    std::vector<std::string> hosts = {host, sock.address(), host_of_url(url)};
    if (std::optional<std::string> hostname = args.text("hostname"); hostname && !hostname->empty()) {
        hosts.push_back(*hostname);
    }
    if (std::optional<std::string> shown = args.text("displayed_url"); shown && !shown->empty()) {
        hosts.push_back(host_of_url(*shown));
    }
    // A configuration read failure is only logged, so the hosts gathered so far still apply.
    try {
        const Value configured = configuration::cfg().get(server::CFG_ALLOWED_HOSTS);
        auto add_words = [&hosts](const std::string& text) {
            std::size_t i = 0;
            while (i < text.size()) {
                // Separators are commas, spaces and tabs, and empty pieces are skipped. For
                // "a.example, b": end 9 pushes "a.example", i=10 hits the space so nothing is
                // pushed, and i=11 pushes "b".
                const std::size_t j = text.find_first_of(", \t", i);
                const std::size_t end = j == std::string::npos ? text.size() : j;
                if (end > i) hosts.push_back(text.substr(i, end - i));
                i = end + 1;
            }
        };
        // A string is split into words and an array contributes its string elements; any other
        // type adds nothing.
        if (configured.is_string()) add_words(configured.get<std::string>());
        if (configured.is_array()) {
            for (const Value& one : configured) {
                if (one.is_string()) hosts.push_back(one.get<std::string>());
            }
        }
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Cannot read {}: {}", server::CFG_ALLOWED_HOSTS, e.what()));
    }
    return hosts;
}

}  // namespace

// Tried in this order, and the first found on PATH is used.
const std::vector<std::string> KNOWN_LINUX_BROWSER_OPENER = {"sensible-browser", "xdg-open", "x-www-browser",
                                                             "gnome-open"};
const std::vector<std::string> LOCALHOST_NAMES = {"localhost", "127.0.0.1"};
// Built at static initialization as {"cmd.exe", "/C", "start"}; finding its first word on PATH is
// what marks a WSL session.
const std::vector<std::string> WSL_BROWSER_DEFAULT = shlex_split("cmd.exe /C start");

// BROWSER_ENV_VAR fills the "${}" placeholder, so the help text names the variable as $BROWSER.
const std::string ViewSubcommand::description = fmt::format(
    "\nOpens Tesmar generated archive zip files and host them through HTTP server.\n\nBehavior:\n"
    "    - List all archives stored in standard known archive locations in reverse \n      order on webpage.\n"
    "    - Click to view detail results of an archive.\n"
    "    - set environment variable ${} to your browser executable to force using\n      your provided browser\n"
    "    - if liveview is enabled, opens the lastest running job.\n\nExamples:\n"
    "    # opens the archive list page\n    $ tesmar logs view\n\n"
    "    # opens the last generated archive file\n    $ tesmar logs view --latest\n\n"
    "    # open a specific archive file\n    $ tesmar logs view /path/to/archive.zip\n    ",
    BROWSER_ENV_VAR);

const std::vector<cli::SubcommandFactory> LogsCommand::SUBCOMMANDS = {cli::subcommand<ViewSubcommand>(),
                                                                      cli::subcommand<ListSubcommand>()};

platform::logging::Logger& logger() { return platform::logging::getLogger(LOGGER_NAME); }

void load() {
    static std::once_flag once;
    // call_once prevents repeat calls from adding duplicate handlers; if the lambda throws, the
    // flag stays unset and a later load() retries.
    std::call_once(once, [] {
        const Value& config = settings::LOGGING();
        platform::logging::dictConfig(config);
        bool propagate = false;
        try {
            // A missing "loggers" section or missing command entry throws out_of_range, which is
            // rethrown below as KeyError; a missing "propagate" key leaves propagate false, so the
            // console handler is added.
            const Value& entry = config.at("loggers").at("tesmar.log.commands");
            if (auto p = entry.find("propagate"); p != entry.end()) {
                // Non-boolean values count as true unless null, 0 or "": "yes" gives true and 0
                // gives false.
                propagate = p->is_boolean() ? p->get<bool>() : (!p->is_null() && *p != 0 && *p != "");
            }
        } catch (const nlohmann::json::out_of_range& e) {
            throw platform::KeyError(std::string("LOGGING has no loggers entry for tesmar.log.commands: ") + e.what());
        }
        if (!propagate) {
            auto console = std::make_shared<platform::logging::StreamHandler>();
            console->setLevel(platform::logging::INFO);
            logger().addHandler(console);
            // The archive search that view runs names the roots it searched in vain on its own
            // logger, a sibling of this one that reaches no handler either: the same console
            // shows it, so the user sees why no archive was found.
            platform::logging::getLogger(archive_catalog::LOGGER_NAME).addHandler(console);
            // Stored only when a handler was added; otherwise handler() returns an empty pointer.
            handler_slot() = console;
        }
    });
}

std::shared_ptr<platform::logging::Handler> handler() { return handler_slot(); }

// Example: a "b \"c" 'd e' splits into a, b "c and d e. Adjacent quoted and unquoted parts join
// into one word, so a'b'"c" gives abc, and '' alone yields an empty word because it sets in_word.
std::vector<std::string> shlex_split(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    enum class Quote { none, single, dbl } quote = Quote::none;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == Quote::single) {
            if (c == '\'') quote = Quote::none;
            else word += c;
            continue;
        }
        if (quote == Quote::dbl) {
            if (c == '"') {
                quote = Quote::none;
            } else if (c == '\\') {
                if (i + 1 >= line.size()) throw platform::ValueError("No escaped character");
                const char next = line[i + 1];
                if (next == '"' || next == '\\') {
                    word += next;
                    ++i;
                } else {
                    word += c;
                }
            } else {
                word += c;
            }
            continue;
        }
        // Only space, tab, newline and carriage return separate words.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            continue;
        }
        in_word = true;
        if (c == '\'') {
            quote = Quote::single;
        } else if (c == '"') {
            quote = Quote::dbl;
        } else if (c == '\\') {
            // Outside quotes a backslash takes the next character literally, whatever it is.
            if (i + 1 >= line.size()) throw platform::ValueError("No escaped character");
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (quote != Quote::none) throw platform::ValueError("No closing quotation");
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::optional<std::string> which(std::string_view name) {
    auto runnable = [](const fs::path& path) {
        // Needs an existing non-directory that access() reports as executable.
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    // A name containing '/' is checked as given and never searched on PATH.
    if (name.find('/') != std::string_view::npos) {
        return runnable(fs::path(name)) ? std::optional<std::string>(std::string(name)) : std::nullopt;
    }
    // With PATH unset the search falls back to "/bin:/usr/bin"; a PATH that is set but empty
    // searches only ".".
    const std::string search = env("PATH").value_or("/bin:/usr/bin");
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = search.find(':', start);
        std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty PATH entry means the current directory: "/usr/bin::/bin" searches "/usr/bin",
        // "." and "/bin" in that order.
        if (dir.empty()) dir = ".";
        const fs::path candidate = fs::path(dir) / name;
        if (runnable(candidate)) return candidate.string();
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

// ---- ViewSubcommand ----------------------------------------------------------------------

ViewSubcommand::ViewSubcommand(const cli::SubcommandContext& context) : cli::Subcommand(context) {
    auto& cfg = configuration::cfg();
    // Host and port defaults come from configuration at construction, so configured values replace
    // the built-in "localhost" and 0.
    const Value host_default = cfg.get(CFG_LOGS_SERVER_HOST, std::string(DEFAULT_LOGS_SERVER_HOST));
    const Value port_default = cfg.get(CFG_LOGS_SERVER_PORT, DEFAULT_LOGS_SERVER_PORT);
    using cli::Action;
    using cli::Argument;

    // nargs "?" makes the positional optional; when it is absent run() asks the archive catalog.
    parser.add_argument("archive", Argument{.metavar = "[archive/runinfo_dir]",
                                            .nargs = "?",
                                            .help = "Archive zip file or runinfo directory to open and view. "});
    parser.add_argument("--latest", Argument{.dest = "latest",
                                             .action = Action::store_true,
                                             .help = "If provided, open last archive file, else, open result list page."});
    parser.add_argument("--host", Argument{.metavar = "[host]",
                                           .dest = "host",
                                           .default_value = host_default,
                                           .help = fmt::format("Host interface to bind to.\nDefault to: {}",
                                                               DEFAULT_LOGS_SERVER_HOST)});
    parser.add_argument("--port", Argument{.metavar = "[port]",
                                           .type = cli::Type::integer,
                                           .dest = "port",
                                           .default_value = port_default,
                                           .help = fmt::format("Interface port to bind to.\n Default to: {}",
                                                               DEFAULT_LOGS_SERVER_PORT)});
    parser.add_argument("--hostname", Argument{.metavar = "[hostname]",
                                               .dest = "hostname",
                                               .help = "Displayed hostname for logviewer/liveview."});
    parser.add_argument("--displayed-url",
                        Argument{.dest = "displayed_url",
                                 .help = "Displayed url for logviewer/liveview, for example, http://<hostname>:<port>"});
    parser.add_argument("--reuse-port", Argument{.dest = "reuse_port",
                                                 .action = Action::store_true,
                                                 .help = "Flag when set, reuses a TCL port in TIME_WAIT state"});
    // store_false into open_browser: the default is true, and --no-browser turns it off.
    parser.add_argument("--no-browser",
                        Argument{.dest = "open_browser",
                                 .action = Action::store_false,
                                 .help = "Flag to turn off the default behavior of opening a new browser window."});
    parser.add_argument("--liveview",
                        Argument{.dest = "liveview", .action = Action::store_true, .help = "Flag to enable liveview."});
    parser.add_argument("--callback-url",
                        Argument{.dest = "callback_url", .help = "Specify zenquo callback url for jenkins run."});
    parser.add_argument("--callback-token",
                        Argument{.dest = "callback_token", .help = "Specify zenquo token for jenkins run."});
    parser.add_argument("--job-uid",
                        Argument{.dest = "job_uid", .default_value = Value(""), .help = "Specify job_uid for zenquo."});
    parser.add_argument("--keepalive", Argument{.dest = "keepalive",
                                                .action = Action::store_true,
                                                .help = "Keep log viewer server alive after the run finishes."});
}

// Blocks inside server.serve until the server stops; every error before that point propagates out
// as an exception.
void ViewSubcommand::run(const cli::Args& args) {
    const bool liveview = args.flag("liveview");

    bool latest = args.flag("latest");
    std::string target;
    // Naming a target explicitly forces latest to true, whatever --latest says.
    if (std::optional<std::string> given = args.text("archive"); given && !given->empty()) {
        target = *given;
        latest = true;
    } else {
        std::vector<fs::path> found = archive_catalog::find_all_archives(liveview);
        if (found.empty()) {
            throw platform::Error(fmt::format("No {} file was found.", liveview ? "runinfo" : "result archive"));
        }
        // Takes the first entry of the catalog's list; liveview searches for runinfo directories
        // rather than result archives.
        target = found.front().string();
    }
    const fs::path archive = absolute_normal(target);
    {
        // The error_code overload makes an unreadable path count as missing rather than throwing
        // filesystem_error.
        std::error_code ec;
        if (!fs::exists(archive, ec)) throw platform::NotFoundError(archive.string());
    }
    logger().info(fmt::format("Logfile: {}", archive.string()));
    archive::remove_stale_working_dirs();

    auto& web_logger = platform::logging::getLogger(platform::web::LOGGER_NAME);
    // Raises the web layer's threshold ten above the root logger's level, so it logs less than the
    // rest of the program.
    web_logger.setLevel(platform::logging::getLogger("").level() + 10);

    const std::string host = args.text("host").value_or("None");
    const long long port = args.integer("port");
    // Checked before the narrowing cast; 0 lets the system pick a free port.
    if (port < 0 || port > 65535) throw platform::ValueError(fmt::format("port must be 0-65535, not {}", port));
    // Address reuse is always on (a restart must not wait out TIME_WAIT), so --reuse-port
    // asks for nothing more.
    platform::web::ListeningSocket sock = platform::web::ListeningSocket::open(host, static_cast<int>(port));

    int displayed_port = static_cast<int>(port);
    // With port 0 the URL shows the port actually bound, read back from the socket (for example
    // 41233).
    if (port == 0) displayed_port = sock.port();

    std::string url;
    if (std::optional<std::string> shown = args.text("displayed_url"); shown && !shown->empty()) {
        url = *shown;
    } else {
        std::optional<std::string> hostname = args.text("hostname");
        // URL precedence: --displayed-url, then --hostname, then the name guessed from the bind
        // host.
        const std::string displayed_hostname = hostname && !hostname->empty() ? *hostname : _guess_hostname(host);
        url = fmt::format("http://{}:{}/", displayed_hostname, displayed_port);
    }
    logger().info(fmt::format("\nView at: \n    {}", url));
    logger().info("\nPress Ctrl-C to exit");
    logger().info("\n" + std::string(80, '-') + "\n");

    // Computed after the URL so that a guessed host name is accepted as well.
    const std::vector<std::string> hosts = served_hosts(args, host, sock, url);

    if (liveview) {
        server::ServerOptions options;
        options.runinfo_dir = archive;
        options.keep_alive = args.flag("keepalive");
        view_server::ViewServer server(std::move(options));
        server.allowed_hosts = hosts;
        // The browser is started before serve because serve blocks; it may load the page before
        // the server accepts, which the listening socket queues.
        if (args.flag("open_browser")) _open_browser(url);
        if (std::optional<std::string> callback = args.text("callback_url"); callback && !callback->empty()) {
            // Posts the outward IPv4 address, not the displayed name, together with the displayed
            // port.
            _post_host_port_to_zenquo(_guess_ip(), displayed_port, *callback, args.text("callback_token"),
                                      args.text("job_uid").value_or(""));
        }
        server.serve(sock);
        // Liveview returns without closing the socket or logging the farewell message.
        return;
    }

    server::ServerOptions options;
    // The archive object wraps the resolved path; `latest` tells the server to open it directly
    // instead of the list page.
    options.archive = std::make_shared<archive::Archive>(archive);
    options.latest = latest;
    view_server::ViewServer server(std::move(options));
    server.allowed_hosts = hosts;
    if (args.flag("open_browser")) _open_browser(url);
    server.serve(sock);
    sock.close();
    logger().info("Bye...");
}

std::string ViewSubcommand::system_name() const {
    utsname name{};
    // An empty name on failure matches no platform, so the WSL and Linux checks run next; "Darwin"
    // becomes "darwin".
    if (::uname(&name) != 0) return {};
    return platform::text::ascii_lower(name.sysname);
}

void ViewSubcommand::_open_browser(const std::string& url) {
    // A set but empty $BROWSER still counts as given, so configuration is skipped and the platform
    // defaults below apply.
    std::optional<std::string> line = env(BROWSER_ENV_VAR);
    if (!line) {
        const Value configured = configuration::cfg().get(CFG_LOGS_BROWSER);
        if (configured.is_string()) {
            line = configured.get<std::string>();
        } else if (!configured.is_null()) {
            // A configured value that is neither a string nor null throws instead of falling back.
            throw platform::TypeError(fmt::format("{} must be a command line, not {}", CFG_LOGS_BROWSER, configured.dump()));
        }
    }

    std::vector<std::string> command;
    if (line && !line->empty()) {
        command = shlex_split(*line);
    } else if (system_name() == "darwin") {
        command = {std::string(BROWSER_MACOS_DEFAULT)};
    } else if (which(WSL_BROWSER_DEFAULT.front())) {
        command = WSL_BROWSER_DEFAULT;
    } else {
        for (const auto& opener : KNOWN_LINUX_BROWSER_OPENER) {
            if (which(opener)) {
                command = shlex_split(opener);
                break;
            }
        }
        // The DISPLAY check applies only to the Linux openers; $BROWSER, configured, macOS and WSL
        // commands skip it.
        if (!command.empty()) {
            std::optional<std::string> display = env(DISPLAY_ENV_VAR);
            if (!display || display->empty()) {
                logger().warning(
                    "Cannot automatically start your browser: X-forwarding is not enabled for your session. \n"
                    "Navigate to the above url manually in your preferred browser.");
                return;
            }
        }
    }

    if (command.empty()) {
        logger().warning(
            "Could not find browser executable to open the above url automatically. Refer to documentation for "
            "proper settings and customizations.\nFor now, navigate to the url manually in your preferred browser.");
        return;
    }
    // The URL is passed as one argv word; no shell runs, so its characters need no quoting.
    command.push_back(url);
    logger().debug(fmt::format("Opening browser: {}", joined(command)));

    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawnp searches PATH for argv[0] and returns an errno value directly instead of
    // setting errno.
    const int rc = ::posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        logger().error(fmt::format("Failed to open your browser using command: {},\nCaught Exception: [Errno {}] {}: {}",
                                   joined(command), rc, std::strerror(rc), platform::text::repr(command.front())));
        return;
    }
    // Not waited for; only reaped when it ends, so it leaves no zombie behind.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::string ViewSubcommand::_guess_hostname(const std::string& host) {
    if (std::find(LOCALHOST_NAMES.begin(), LOCALHOST_NAMES.end(), host) != LOCALHOST_NAMES.end()) return host;
    try {
        std::string name = getfqdn(host);
        if (!resolve_ipv4(name)) return host;
        return name;
    } catch (const std::exception&) {
        return host;
    }
}

std::string ViewSubcommand::_guess_ip() {
    // SOCK_CLOEXEC keeps this socket from leaking into a spawned browser; failing to create it
    // throws.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw platform::OSError(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
    std::string address = "127.0.0.1";
    sockaddr_in outside{};
    outside.sin_family = AF_INET;
    // Any non-zero port serves, because connecting a UDP socket sends nothing and only fixes the
    // route.
    outside.sin_port = htons(1);
    ::inet_pton(AF_INET, OUTSIDE_ADDRESS, &outside.sin_addr);
    // When the system has no route outward, connect fails and the loopback default is kept.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&outside), sizeof outside) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
            address = text;
        }
    }
    ::close(fd);
    return address;
}

void ViewSubcommand::_post_host_port_to_zenquo(const std::string& host, int port, const std::string& callback_url,
                                               const std::optional<std::string>& callback_token,
                                               const std::string& job_uid) {
    const bool with_token = callback_token && !callback_token->empty();
    // The explicit length keeps the NUL in the set, since a plain literal would end at it.
    if (with_token && callback_token->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        // A line break would smuggle further header lines into the request.
        throw platform::ValueError("The callback token holds a line break or a NUL character");
    }
    Value body = Value::object();
    body["host"] = host;
    body["port"] = port;
    body["job_uid"] = job_uid;
    logger().info("Post data back to zenquo: " + platform::text::str(body));

    curl_global();
    // The unique_ptr wrappers free the handle and header list on every exit, throws included.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw platform::OSError("Cannot create an HTTP client");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // curl_slist_append copies the string, so the temporary may die after this line.
    if (with_token) headers = curl_slist_append(headers, ("authorization: " + *callback_token).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

    // CURLOPT_POSTFIELDS does not copy, so the payload must live until curl_easy_perform returns.
    const std::string payload = body.dump();
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, callback_url.c_str());
    // Restricts the callback to http and https URLs.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 15L);
    // Keeps curl's timeout handling from using signals, which matters in a multithreaded process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(c);
    // Only transport failures throw; a reply with any HTTP status counts as done.
    if (rc != CURLE_OK) {
        throw platform::OSError(
            fmt::format("Post to the callback url failed: {}", error[0] != '\0' ? error : curl_easy_strerror(rc)));
    }
}

// ---- ListSubcommand ----------------------------------------------------------------------

void ListSubcommand::run(const cli::Args& /*args*/) {
    // Ignores its arguments and only prints the deprecation notice.
    logger().info("'tesmar logs list' is deprecated. Please use 'tesmar logs view' instead to view results");
}

}  // namespace tesmar::log::commands::logs
