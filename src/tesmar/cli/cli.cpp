/*
 * Parses command-line words against declared positionals and options, with messages worded like
 * Python's argparse and int(), and dispatches through two levels of commands. ArgumentParser
 * collects Declared arguments through add_argument; parse_args turns a token list into an Args map
 * from dest to Value and fills a default for every dest not given. format_usage and format_help
 * build their text from the same declarations. run_cli picks a command and then a subcommand with
 * pick, creates the subcommand through its factory, parses the remaining tokens with that
 * subcommand's parser and runs it. Help goes to the output stream with status 0, usage errors go
 * to the error stream with the relevant usage and status 2, and other failures go there with
 * status 1.
 */
#include "tesmar/cli/cli.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <sstream>
#include <utility>

#include "platform/text/str.hpp"

namespace tesmar::cli {

namespace {

// Usage lines wrap before this width; help texts themselves are not wrapped.
constexpr std::size_t HELP_WIDTH = 80;
// Cap on the help column, so one long invocation puts its own help on the next line instead of
// pushing every entry to the right.
constexpr std::size_t MAX_HELP_POSITION = 24;

// True for "-" followed by digits with at most one dot and at least one digit: "-5", "-.5" and
// "-1." qualify, while "-." and "-1.2.3" do not. Such tokens are taken as values, so "--offset -5"
// passes -5.
bool is_negative_number(std::string_view token) {
    if (token.size() < 2 || token[0] != '-') {
        return false;
    }
    bool digit = false;
    bool dot = false;
    for (char c : token.substr(1)) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            return false;
        }
    }
    return digit;
}

// A token that names an option rather than giving a value: "-" alone and negative numbers
// are values.
bool looks_like_option(std::string_view token) {
    // "-" alone fails the size test, so it is a value too.
    return token.size() > 1 && token[0] == '-' && !is_negative_number(token);
}

bool is_help(std::string_view token) { return token == "-h" || token == "--help"; }

// Quotes without escaping; used only in messages.
std::string single_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Decimal integer the way int() reads a command-line word: blanks around, a sign, single
// underscores between digits.
std::optional<long long> parse_int(std::string_view text) {
    // Empty or whitespace-only text is rejected; otherwise both ends are trimmed before the sign
    // is read.
    auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::string digits;
    // An underscore is skipped only between two digits: "1_000" gives 1000, while "_1", "1_",
    // "1__0" and "+_1" are rejected.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == '_' && i > 0 && i + 1 < text.size() && text[i - 1] != '_' && text[i + 1] >= '0' &&
                   text[i + 1] <= '9') {
            continue;
        } else {
            return std::nullopt;
        }
    }
    // A bare sign leaves no digits.
    if (digits.empty()) {
        return std::nullopt;
    }
    // The sign is put back so that from_chars range-checks the signed value; a value outside long
    // long makes from_chars fail, and the result is nullopt.
    if (negative) {
        digits.insert(digits.begin(), '-');
    }
    long long value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// The description as written, without the blank lines around it.
std::string trim_block(std::string_view text) {
    // Trailing spaces, tabs and carriage returns go from each line, and blank lines at both ends
    // are dropped; inner blank lines and leading indentation stay, each kept line ends in '\n',
    // and blank-only text gives "".
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in{std::string(text)};
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.pop_back();
        }
        lines.push_back(line);
    }
    while (!lines.empty() && lines.front().empty()) {
        lines.erase(lines.begin());
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Column where help texts start for a set of entries: two past the longest invocation, at
// most MAX_HELP_POSITION.
std::size_t help_column(const std::vector<const Entries*>& groups) {
    // Entries are indented by two, so longest + 4 starts help two past the longest invocation: for
    // "-o OUTPUT" (9 characters) at column 13, and never past column 24.
    std::size_t longest = 0;
    for (const Entries* group : groups) {
        for (const auto& entry : *group) {
            longest = std::max(longest, entry.first.size());
        }
    }
    return std::min(longest + 4, MAX_HELP_POSITION);
}

// Two-column entries: invocation, then its help lines from `column` on (a long invocation
// puts its help on the next line).
std::string format_entries(const Entries& entries, std::size_t column) {
    std::string out;
    for (const auto& [invocation, help] : entries) {
        // Help is split on newlines only, and each line is printed as written.
        out += "  " + invocation;
        std::vector<std::string> lines;
        std::istringstream in(help);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        // An entry without help text is just its invocation.
        if (lines.empty()) {
            out += '\n';
            continue;
        }
        // The invocation fits when it leaves at least two spaces before the column; padding then
        // brings the first help line to the column. With column 24, a 20-character invocation fits
        // exactly and a 21-character one moves its help to the next line.
        if (invocation.size() + 2 + 2 <= column) {
            out += std::string(column - invocation.size() - 2, ' ');
        } else {
            out += '\n' + std::string(column, ' ');
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Later help lines are indented to the same column.
            if (i > 0) {
                out += std::string(column, ' ');
            }
            out += lines[i] + '\n';
        }
    }
    return out;
}

// Titled sections of entries, all sharing one help column.
std::string format_sections(const std::vector<std::pair<std::string, const Entries*>>& sections) {
    // The column is computed over every section, empty ones included, so all sections line up.
    std::vector<const Entries*> groups;
    for (const auto& section : sections) {
        groups.push_back(section.second);
    }
    std::size_t column = help_column(groups);
    std::string out;
    for (const auto& [title, entries] : sections) {
        // An empty section prints nothing, not even its title; each shown section starts with a
        // blank line.
        if (!entries->empty()) {
            out += "\n" + title + ":\n" + format_entries(*entries, column);
        }
    }
    return out;
}

// Put first among the options in every help text, since the parser answers -h and --help itself
// and they cannot be declared.
const std::pair<std::string, std::string> HELP_ENTRY{"-h, --help", "show this help message and exit"};

// "usage: prog part part ..." wrapped below the program name when it grows long.
std::string wrap_usage(const std::string& prog, const std::vector<std::string>& parts) {
    // Continuation lines are indented to start under the first part, one past "usage: prog". The
    // first line starts shorter than that indent, so the width test keeps the first part there
    // however long; each later part moves to a new line when it would pass HELP_WIDTH.
    std::string head = "usage: " + prog;
    std::string out = head;
    std::size_t width = out.size();
    std::string indent(head.size() + 1, ' ');
    for (const auto& part : parts) {
        if (width + 1 + part.size() > HELP_WIDTH && width > indent.size()) {
            out += '\n' + indent + part;
            width = indent.size() + part.size();
        } else {
            out += ' ' + part;
            width += 1 + part.size();
        }
    }
    return out + '\n';
}

// Text after the last "/", or the whole path when there is none; a path ending in "/" gives "".
std::string basename_of(std::string_view path) {
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// ---- Args ------------------------------------------------------------------------------

const Value& Args::get(std::string_view dest) const {
    // Only an undeclared dest can be missing after parse_args, which sets every declared one.
    auto it = values_.find(dest);
    if (it == values_.end()) {
        throw platform::KeyError(std::string(dest));
    }
    return it->second;
}

bool Args::contains(std::string_view dest) const { return values_.find(dest) != values_.end(); }

std::optional<std::string> Args::text(std::string_view dest) const {
    const Value& v = get(dest);
    // Null, the value of an option with neither default nor value, gives nullopt.
    if (v.is_null()) {
        return std::nullopt;
    }
    return platform::text::str(v);
}

// Floats are truncated toward zero by the cast, booleans count as 1 and 0, and strings are parsed
// like command-line values; any other kind, null included, throws TypeError.
long long Args::integer(std::string_view dest) const {
    const Value& v = get(dest);
    if (v.is_number_integer()) {
        return v.get<long long>();
    }
    if (v.is_number_float()) {
        return static_cast<long long>(v.get<double>());
    }
    if (v.is_boolean()) {
        return v.get<bool>() ? 1 : 0;
    }
    if (v.is_string()) {
        if (auto parsed = parse_int(v.get<std::string>())) {
            return *parsed;
        }
        throw platform::ValueError("invalid literal for int() with base 10: " + single_quoted(v.get<std::string>()));
    }
    throw platform::TypeError("option " + std::string(dest) + " has no integer value");
}

// Truthiness of the stored value: null is false, a number only at zero, strings, arrays and
// objects only when empty, and anything else is true.
bool Args::flag(std::string_view dest) const {
    const Value& v = get(dest);
    if (v.is_null()) {
        return false;
    }
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    if (v.is_number()) {
        return v.get<double>() != 0.0;
    }
    if (v.is_string()) {
        return !v.get_ref<const std::string&>().empty();
    }
    if (v.is_array() || v.is_object()) {
        return !v.empty();
    }
    return true;
}

// Overwrites any earlier value, so a repeated option keeps its last value.
void Args::set(std::string dest, Value value) { values_.insert_or_assign(std::move(dest), std::move(value)); }

// ---- ArgumentParser --------------------------------------------------------------------

ArgumentParser::ArgumentParser(std::string prog, std::optional<std::string> usage, std::string description)
    : prog_(std::move(prog)), usage_(std::move(usage)), description_(std::move(description)) {}

// An explicit default wins, even for a flag; otherwise store_true defaults to false, store_false
// to true and store to null.
Value ArgumentParser::Declared::default_of() const {
    if (settings.default_value) {
        return *settings.default_value;
    }
    switch (settings.action) {
        case Action::store_true:
            return false;
        case Action::store_false:
            return true;
        case Action::store:
            break;
    }
    return nullptr;
}

// Used in usage, help and error messages: a positional shows its metavar or dest, a flag its name,
// and a value option its name and metavar, which defaults to the upper-cased dest, so "--out-dir"
// with dest out_dir shows "--out-dir OUT_DIR".
std::string ArgumentParser::Declared::invocation() const {
    if (positional) {
        return settings.metavar ? *settings.metavar : dest;
    }
    if (!takes_value()) {
        return name;
    }
    std::string metavar = dest;
    std::transform(metavar.begin(), metavar.end(), metavar.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name + " " + (settings.metavar ? *settings.metavar : metavar);
}

void ArgumentParser::add_argument(std::string name, Argument settings) {
    if (name.empty()) {
        throw platform::ValueError("an argument needs a name");
    }
    Declared decl;
    // A name starting with "-" declares an option; any other name declares a positional whose dest
    // is the name itself.
    decl.positional = name[0] != '-';
    if (decl.positional) {
        if (settings.dest) {
            throw platform::ValueError("dest supplied twice for positional argument " + name);
        }
        if (settings.action != Action::store) {
            throw platform::ValueError("positional argument " + name + " cannot be a flag");
        }
        decl.dest = name;
    } else {
        // The help names are reserved because parse_args answers them itself, and "=" would clash
        // with the "--name=value" split.
        if (name == "-" || name == "--" || is_help(name) || name.find('=') != std::string::npos) {
            throw platform::ValueError("invalid option name " + single_quoted(name));
        }
        // Options take exactly one value; nargs is for positionals only.
        if (settings.nargs) {
            throw platform::ValueError("option " + name + " takes exactly one value");
        }
        if (settings.dest) {
            decl.dest = *settings.dest;
        } else {
            // The dest is derived by stripping leading dashes and turning the other dashes into
            // underscores: "--dry-run" gives dry_run, while "---" gives nothing and is refused
            // below.
            std::string_view bare = name;
            while (!bare.empty() && bare.front() == '-') {
                bare.remove_prefix(1);
            }
            decl.dest = std::string(bare);
            std::replace(decl.dest.begin(), decl.dest.end(), '-', '_');
        }
        if (!settings.dest && decl.dest.empty()) {
            throw platform::ValueError("invalid option name " + single_quoted(name));
        }
    }
    // "?" makes a positional optional; any other nargs value is refused.
    if (settings.nargs && *settings.nargs != "?") {
        throw platform::ValueError("nargs " + single_quoted(*settings.nargs) + " is not supported");
    }
    // A flag stores a fixed boolean, so a metavar or type would have nothing to act on.
    if (settings.action != Action::store && (settings.metavar || settings.type != Type::text)) {
        throw platform::ValueError("flag " + name + " takes no metavar or type");
    }
    // Names and dests must be unique across all declarations, positionals included, because every
    // value lives in one dest map.
    for (const auto& other : declared_) {
        if (other.name == name) {
            throw platform::ValueError("conflicting option string: " + name);
        }
        if (other.dest == decl.dest) {
            throw platform::ValueError("destination " + decl.dest + " is already taken");
        }
    }
    decl.name = std::move(name);
    decl.settings = std::move(settings);
    declared_.push_back(std::move(decl));
}

// Matches exactly, so abbreviated long options are not recognised, and a positional is never
// returned even when its name matches.
const ArgumentParser::Declared* ArgumentParser::find_option(std::string_view name) const {
    for (const auto& decl : declared_) {
        if (!decl.positional && decl.name == name) {
            return &decl;
        }
    }
    return nullptr;
}

// Integer-typed values go through parse_int, and every other value stays the text as given; the
// error names a positional by its invocation and an option by its option name.
Value ArgumentParser::convert(const Declared& decl, const std::string& text) const {
    if (decl.settings.type == Type::integer) {
        if (auto value = parse_int(text)) {
            return *value;
        }
        std::string shown = decl.positional ? decl.invocation() : decl.name;
        throw UsageError("argument " + shown + ": invalid int value: " + single_quoted(text));
    }
    return text;
}

Args ArgumentParser::parse_args(std::span<const std::string> argv) const {
    Args args;
    // Positionals are filled in declaration order, one token each.
    std::vector<const Declared*> positionals;
    for (const auto& decl : declared_) {
        if (decl.positional) {
            positionals.push_back(&decl);
        }
    }
    std::size_t next_positional = 0;
    std::vector<std::string> unrecognized;
    bool options_done = false;

    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& token = argv[i];
        // After the first "--", every token, a later "--" included, is a positional value.
        if (!options_done && token == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && looks_like_option(token)) {
            // Help is answered at once, before any later token is checked, and it ends parsing
            // with an exception rather than a return.
            if (is_help(token)) {
                throw HelpRequested(format_help());
            }
            std::string name = token;
            std::optional<std::string> explicit_value;
            // Only long options split at "=": "--out=x" names "--out" with the value "x", while
            // "-o=x" is looked up whole and counts as unrecognized.
            if (token.starts_with("--")) {
                if (auto eq = token.find('='); eq != std::string::npos) {
                    name = token.substr(0, eq);
                    explicit_value = token.substr(eq + 1);
                }
            }
            const Declared* decl = find_option(name);
            // Unknown options are collected rather than thrown at once, so the message lists them
            // all; it comes only after the check for missing positionals.
            if (!decl) {
                unrecognized.push_back(token);
                continue;
            }
            if (!decl->takes_value()) {
                if (explicit_value) {
                    throw UsageError("argument " + decl->name + ": ignored explicit argument " +
                                     single_quoted(*explicit_value));
                }
                // store_true stores true and store_false stores false.
                args.set(decl->dest, decl->settings.action == Action::store_true);
                continue;
            }
            if (!explicit_value) {
                // The value comes from the next token unless there is none or it is an option or
                // "--"; negative numbers count as values, and "--out=" gives an empty value.
                if (i + 1 >= argv.size() || looks_like_option(argv[i + 1]) || argv[i + 1] == "--") {
                    throw UsageError("argument " + decl->name + ": expected one argument");
                }
                explicit_value = argv[++i];
            }
            args.set(decl->dest, convert(*decl, *explicit_value));
            continue;
        }
        if (next_positional < positionals.size()) {
            const Declared* decl = positionals[next_positional++];
            args.set(decl->dest, convert(*decl, token));
        } else {
            unrecognized.push_back(token);
        }
    }

    std::vector<std::string> missing;
    // Positionals with nargs "?" may be left out; the other unfilled ones are listed in
    // declaration order.
    for (std::size_t p = next_positional; p < positionals.size(); ++p) {
        if (!positionals[p]->settings.nargs) {
            missing.push_back(positionals[p]->invocation());
        }
    }
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) {
            list += (list.empty() ? "" : ", ") + m;
        }
        throw UsageError("the following arguments are required: " + list);
    }
    if (!unrecognized.empty()) {
        std::string list;
        for (const auto& u : unrecognized) {
            list += (list.empty() ? "" : " ") + u;
        }
        throw UsageError("unrecognized arguments: " + list);
    }

    // Every declared dest not set from argv gets its default here, so Args::get cannot fail for a
    // declared name.
    for (const auto& decl : declared_) {
        if (args.contains(decl.dest)) {
            continue;
        }
        Value value = decl.default_of();
        // A text default of an integer option is read like a command-line value, so a port
        // configured as "8080" becomes 8080.
        if (decl.settings.type == Type::integer && value.is_string()) {
            // A default that does not read as an integer raises the same UsageError as a bad
            // command-line value.
            value = convert(decl, value.get<std::string>());
        }
        args.set(decl.dest, std::move(value));
    }
    return args;
}

std::string ArgumentParser::format_usage() const {
    // A custom usage has "{prog}" replaced and is printed as given, without wrapping or the
    // generated parts.
    if (usage_) {
        std::string usage = *usage_;
        replace_all(usage, "{prog}", prog_);
        return "usage: " + usage + "\n";
    }
    // The generated usage lists "[-h]", then every option in brackets, then the positionals with
    // the optional ones bracketed, each group in declaration order.
    std::vector<std::string> parts{"[-h]"};
    for (const auto& decl : declared_) {
        if (!decl.positional) {
            parts.push_back("[" + decl.invocation() + "]");
        }
    }
    for (const auto& decl : declared_) {
        if (decl.positional) {
            parts.push_back(decl.settings.nargs ? "[" + decl.invocation() + "]" : decl.invocation());
        }
    }
    return wrap_usage(prog_, parts);
}

// Help is the usage, the trimmed description after a blank line when there is one, then the
// positional and option sections sharing one column; an argument without help text gets an
// invocation-only line.
std::string ArgumentParser::format_help() const {
    std::string out = format_usage();
    if (std::string description = trim_block(description_); !description.empty()) {
        out += "\n" + description;
    }
    Entries positional;
    Entries options{HELP_ENTRY};
    for (const auto& decl : declared_) {
        auto& list = decl.positional ? positional : options;
        list.emplace_back(decl.invocation(), decl.settings.help.value_or(""));
    }
    out += format_sections({{"positional arguments", &positional}, {"options", &options}});
    return out;
}

// ---- Subcommand ------------------------------------------------------------------------

Subcommand::Subcommand(const SubcommandContext& context) : parser(context.prog, context.usage, context.description) {}

// ---- dispatch --------------------------------------------------------------------------

namespace {

// One step of the dispatch: the program name to show, the choices with their help, and the word
// used for them in messages.
struct Level {
    std::string prog;
    std::string description;
    std::string title;  // "command" / "subcommand"
    Entries choices;

    // A fixed usage form; the choices themselves appear only in the help.
    std::string usage() const { return "usage: " + prog + " [-h] <" + title + "> ...\n"; }

    // The section title is the level's title plus "s", so "commands" or "subcommands".
    std::string help() const {
        std::string out = usage();
        if (!description.empty()) {
            out += "\n" + trim_block(description);
        }
        Entries options{HELP_ENTRY};
        out += format_sections({{title + "s", &choices}, {"options", &options}});
        return out;
    }

    // The choices quoted and comma-separated in declaration order, for the invalid-choice message.
    std::string choice_list() const {
        std::string list;
        for (const auto& [name, help] : choices) {
            list += (list.empty() ? "" : ", ") + single_quoted(name);
        }
        return list;
    }
};

// Walks the options before the level's choice; returns the index of the choice, or throws.
std::size_t pick(const Level& level, const std::vector<std::string>& tokens, std::size_t from) {
    // Before "--", a help token answers with this level's help and any other option-like token is
    // an error, since a level has no options of its own; the first remaining token must then be a
    // choice. After "--", even "-x" is tried as a choice, and with no tokens left the choice is
    // reported as required.
    bool options_done = false;
    for (std::size_t i = from; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (!options_done) {
            if (is_help(token)) {
                throw HelpRequested(level.help());
            }
            if (token == "--") {
                options_done = true;
                continue;
            }
            if (looks_like_option(token)) {
                throw UsageError("unrecognized arguments: " + token);
            }
        }
        for (const auto& [name, help] : level.choices) {
            if (name == token) {
                return i;
            }
        }
        throw UsageError("argument " + level.title + ": invalid choice: " + single_quoted(token) + " (choose from " +
                         level.choice_list() + ")");
    }
    throw UsageError("the following arguments are required: " + level.title);
}

}  // namespace

// Uses the process's standard output and error streams.
int run_cli(int argc, const char* const* argv, const std::vector<CommandInfo>& commands) {
    return run_cli(argc, argv, commands, std::cout, std::cerr);
}

int run_cli(int argc, const char* const* argv, const std::vector<CommandInfo>& commands, std::ostream& out,
            std::ostream& err) {
    // A missing or null argv[0], or one ending in "/", leaves prog empty, so it falls back to
    // "tesmar"; null entries of argv become empty tokens.
    std::string prog = argc > 0 && argv && argv[0] ? basename_of(argv[0]) : "";
    if (prog.empty()) {
        prog = "tesmar";
    }
    std::vector<std::string> tokens;
    for (int i = 1; argv && i < argc; ++i) {
        tokens.emplace_back(argv[i] ? argv[i] : "");
    }

    // The top level offers the commands under the bare program name.
    Level top{prog, "", "command", {}};
    for (const auto& c : commands) {
        top.choices.emplace_back(c.name, c.help);
    }
    // current tells the UsageError handler which level's usage to print; it moves to the second
    // level before that level is picked.
    const Level* current = &top;
    Level second;
    try {
        std::size_t at = pick(top, tokens, 0);
        // pick returned the index of a token equal to a choice built from these commands, so
        // find_if finds one here; with repeated names the first is used.
        const CommandInfo& command = *std::find_if(commands.begin(), commands.end(),
                                                   [&](const CommandInfo& c) { return c.name == tokens[at]; });
        // The second level's prog is "prog command" and its description is the command's help.
        second = Level{prog + " " + command.name, command.help, "subcommand", {}};
        for (const auto& s : command.subcommands) {
            second.choices.emplace_back(s.name, s.help);
        }
        current = &second;
        at = pick(second, tokens, at + 1);
        const SubcommandFactory& factory =
            *std::find_if(command.subcommands.begin(), command.subcommands.end(),
                          [&](const SubcommandFactory& s) { return s.name == tokens[at]; });

        // The subcommand's parser gets "prog command subcommand" as its prog and sees only the
        // tokens after the subcommand's name.
        SubcommandContext context{second.prog + " " + factory.name, factory.usage, factory.description};
        std::unique_ptr<Subcommand> sub;
        Args args;
        try {
            sub = factory.create(context);
            args = sub->parser.parse_args(std::span<const std::string>(tokens).subspan(at + 1));
        } catch (const UsageError& e) {
            err << (sub ? sub->parser.format_usage() : "") << context.prog << ": error: " << e.what() << '\n';
            return 2;
        } catch (const HelpRequested&) {
            throw;
        } catch (const std::exception& e) {
            err << context.prog << ": error: " << e.what() << '\n';
            return 1;
        }
        try {
            // A failure while running returns 1, with the subcommand's prog in the message.
            sub->run(args);
        } catch (const std::exception& e) {
            err << context.prog << ": error: " << e.what() << '\n';
            return 1;
        }
        return 0;
    } catch (const HelpRequested& help) {
        out << help.text();
        return 0;
    } catch (const UsageError& e) {
        // A usage error from pick prints the usage of the level that was being picked when it
        // failed.
        err << current->usage() << current->prog << ": error: " << e.what() << '\n';
        return 2;
    }
}

}  // namespace tesmar::cli
