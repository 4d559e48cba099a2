// The `logs` command of the `tesmar` tool: `logs view` opens a result archive in a local web
// server and a browser; `logs list` only says that it is deprecated.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logging/logging.hpp"
#include "tesmar/cli/cli.hpp"

namespace tesmar::log::commands::logs {

inline constexpr std::string_view LOGGER_NAME = "tesmar.log.commands.logs";

// True when the maker's upload subcommand is part of the build (it is not).
inline constexpr bool INTERNAL = false;

inline constexpr std::string_view CFG_LOGS_SERVER_HOST = "logs.server.host";
inline constexpr std::string_view CFG_LOGS_SERVER_PORT = "logs.server.port";
inline constexpr std::string_view CFG_LOGS_BROWSER = "logs.browser";
inline constexpr std::string_view DEFAULT_LOGS_SERVER_HOST = "localhost";
inline constexpr int DEFAULT_LOGS_SERVER_PORT = 0;
extern const std::vector<std::string> KNOWN_LINUX_BROWSER_OPENER;
extern const std::vector<std::string> LOCALHOST_NAMES;
inline constexpr std::string_view DISPLAY_ENV_VAR = "DISPLAY";
inline constexpr std::string_view BROWSER_ENV_VAR = "BROWSER";
inline constexpr std::string_view BROWSER_MACOS_DEFAULT = "open";
extern const std::vector<std::string> WSL_BROWSER_DEFAULT;

platform::logging::Logger& logger();

// What loading the command does, once per process: applies the settings' LOGGING and, when
// that does not let "tesmar.log.commands" propagate, gives this command's logger a console
// handler (standard error, INFO, message text only).
void load();
// The console handler load() added; nullptr when it added none.
std::shared_ptr<platform::logging::Handler> handler();

// Splits a command line into words as a POSIX shell does (quotes and backslashes; nothing
// expanded, no comments). Throws platform::ValueError for an unclosed quote or a trailing
// backslash.
std::vector<std::string> shlex_split(std::string_view line);

// The path of an executable of that name on the program path, if any.
std::optional<std::string> which(std::string_view name);

class ViewSubcommand : public cli::Subcommand {
public:
    static constexpr std::string_view name = "view";
    static constexpr std::string_view help = "open and view log archives in browser";
    static constexpr std::string_view usage = "{prog} [archive] [options]";
    static const std::string description;

    explicit ViewSubcommand(const cli::SubcommandContext& context);

    // Chooses the archive, binds the socket, shows the URL, starts a browser and serves until
    // Ctrl-C.
    void run(const cli::Args& args) override;

    // Starts the user's browser on `url` without waiting for it; failures are logged.
    void _open_browser(const std::string& url);
    // Tells the orchestration service where the viewer listens (one JSON POST, 15 s time-out).
    void _post_host_port_to_zenquo(const std::string& host, int port, const std::string& callback_url,
                                   const std::optional<std::string>& callback_token, const std::string& job_uid);
    // The local IPv4 address towards the outside, "127.0.0.1" when there is no route.
    std::string _guess_ip();
    // The name to show for the bind host.
    std::string _guess_hostname(const std::string& host);

protected:
    // The operating system's name in lower case ("linux", "darwin").
    virtual std::string system_name() const;
};

class ListSubcommand : public cli::Subcommand {
public:
    static constexpr std::string_view name = "list";
    static constexpr std::string_view help = "list all log archives";
    static constexpr std::string_view description =
        "\nlist all archives stored in standard known archive locations.\n    ";

    explicit ListSubcommand(const cli::SubcommandContext& context) : cli::Subcommand(context) {}
    void run(const cli::Args& args) override;
};

class LogsCommand : public cli::CommandWithSubcommands {
public:
    static constexpr std::string_view name = "logs";
    static constexpr std::string_view help = "command enabling log archive viewing in local browser";
    static const std::vector<cli::SubcommandFactory> SUBCOMMANDS;
    static constexpr std::string_view SUBCMDS_ENTRYPOINT = "";
};

}  // namespace tesmar::log::commands::logs
