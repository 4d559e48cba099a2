// The framework's command-line layer: commands made of subcommands, each subcommand with its
// own option parser, and the dispatch that the `tesmar` executable runs.
//
// A command is a class derived from CommandWithSubcommands that declares, as static members,
// `name`, `help`, `SUBCOMMANDS` (a list of subcommand factories, see subcommand<T>()) and
// `SUBCMDS_ENTRYPOINT`. A subcommand is a class derived from Subcommand that declares the
// static members `name`, `help`, `description` and optionally `usage` ("{prog}" in it is
// replaced by the full program name, e.g. "tesmar logs view"), whose constructor takes a
// SubcommandContext, hands it to the base and adds its options to `parser`, and whose
// `run(args)` does the work.
#pragma once

#include <concepts>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors/errors.hpp"

namespace tesmar::cli {

// A parsed option value: null (none), text, integer or boolean; a default may be any value
// (a configured one, for instance).
using Value = nlohmann::ordered_json;

// A command line that does not fit the parser. Its text is the message shown after
// "<prog>: error: ".
class UsageError : public platform::ValueError {
public:
    using platform::ValueError::ValueError;
};

// Thrown by parse_args for -h/--help; carries the help text to print.
class HelpRequested : public platform::Error {
public:
    explicit HelpRequested(std::string text) : platform::Error("help requested"), text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

enum class Type { text, integer };
enum class Action { store, store_true, store_false };

// The settings of one add_argument call. Unset members take the parser's defaults: the
// destination derived from the name, none (or false/true for the flag actions) as default.
struct Argument {
    std::optional<std::string> metavar = {};
    // "?" (zero or one value) for a positional; unset means exactly one.
    std::optional<std::string> nargs = {};
    Type type = Type::text;
    std::optional<std::string> dest = {};
    Action action = Action::store;
    std::optional<Value> default_value = {};
    std::optional<std::string> help = {};
};

// The parsed options, looked up by destination.
class Args {
public:
    // Throws platform::KeyError for a destination the parser does not have.
    const Value& get(std::string_view dest) const;
    bool contains(std::string_view dest) const;

    // Text form of the value; nullopt for none. Numbers and booleans give their usual text.
    std::optional<std::string> text(std::string_view dest) const;
    // Integer value of a number, of a boolean or of a text holding a decimal integer.
    // Throws platform::ValueError for a text that is not one, platform::TypeError for none.
    long long integer(std::string_view dest) const;
    // Truth value (none, false, 0 and the empty text are false).
    bool flag(std::string_view dest) const;

    void set(std::string dest, Value value);
    const std::map<std::string, Value, std::less<>>& values() const { return values_; }

private:
    std::map<std::string, Value, std::less<>> values_;
};

// An argparse-like parser: options in the "--name value" and "--name=value" forms, flags,
// positionals, "--" ending the options, -h/--help. "{prog}" in `usage` is replaced by `prog`.
class ArgumentParser {
public:
    explicit ArgumentParser(std::string prog = "", std::optional<std::string> usage = std::nullopt,
                            std::string description = "");

    // `name` is a positional name ("archive") or an option ("--host", "-x"). Throws
    // platform::ValueError for a name or destination that is already taken or settings that
    // do not fit together.
    void add_argument(std::string name, Argument settings = {});

    // Parses `argv` (without the program name). Throws UsageError or HelpRequested.
    Args parse_args(std::span<const std::string> argv) const;

    std::string format_usage() const;  // "usage: ...\n"
    std::string format_help() const;

    const std::string& prog() const { return prog_; }

private:
    // One argument as add_argument declared it.
    struct Declared {
        std::string name;
        bool positional = false;
        std::string dest;
        Argument settings;
        bool takes_value() const { return settings.action == Action::store; }
        Value default_of() const;
        std::string invocation() const;
    };

    const Declared* find_option(std::string_view name) const;
    Value convert(const Declared& decl, const std::string& text) const;

    std::string prog_;
    std::optional<std::string> usage_;
    std::string description_;
    std::vector<Declared> declared_;
};

// What the framework hands to a subcommand's constructor (and on to the Subcommand base).
struct SubcommandContext {
    std::string prog;  // full program name, e.g. "tesmar logs view"
    std::optional<std::string> usage;
    std::string description;
};

class Subcommand {
public:
    explicit Subcommand(const SubcommandContext& context);
    virtual ~Subcommand() = default;
    Subcommand(const Subcommand&) = delete;
    Subcommand& operator=(const Subcommand&) = delete;

    virtual void run(const Args& args) = 0;

    ArgumentParser parser;
};

// One entry of a command's SUBCOMMANDS: the subcommand's class attributes and its maker.
struct SubcommandFactory {
    std::string name;
    std::string help;
    std::optional<std::string> usage;
    std::string description;
    std::function<std::unique_ptr<Subcommand>(const SubcommandContext&)> create;
};

template <class T>
    requires std::derived_from<T, Subcommand> && std::constructible_from<T, const SubcommandContext&>
SubcommandFactory subcommand() {
    SubcommandFactory f;
    f.name = std::string(T::name);
    f.help = std::string(T::help);
    if constexpr (requires { T::usage; }) {
        f.usage = std::string(T::usage);
    }
    if constexpr (requires { T::description; }) {
        f.description = std::string(T::description);
    }
    f.create = [](const SubcommandContext& context) -> std::unique_ptr<Subcommand> {
        return std::make_unique<T>(context);
    };
    return f;
}

// Base of a command whose work is done by its subcommands; the framework reads the derived
// class's static attributes (see command<T>()).
class CommandWithSubcommands {
public:
    virtual ~CommandWithSubcommands() = default;
};

// A command as the dispatch sees it. `subcmds_entrypoint` names a group of further
// subcommands to be found as plug-ins; every subcommand of this build is linked in and
// listed in `subcommands`, so it is carried along and not used.
struct CommandInfo {
    std::string name;
    std::string help;
    std::vector<SubcommandFactory> subcommands;
    std::string subcmds_entrypoint;
};

template <class T>
    requires std::derived_from<T, CommandWithSubcommands>
CommandInfo command() {
    return CommandInfo{std::string(T::name), std::string(T::help), T::SUBCOMMANDS, std::string(T::SUBCMDS_ENTRYPOINT)};
}

// Parses the command line, builds the chosen subcommand and runs it.
// Exit codes: 0 done (or help shown), 2 a command line that does not fit (message and usage
// on `err`), 1 the subcommand failed (its error text on `err`).
int run_cli(int argc, const char* const* argv, const std::vector<CommandInfo>& commands);
int run_cli(int argc, const char* const* argv, const std::vector<CommandInfo>& commands, std::ostream& out,
            std::ostream& err);

}  // namespace tesmar::cli
