/*
 * Tests an argparse-style command-line layer. ArgumentParser turns a word list into Args, or
 * throws UsageError or HelpRequested. Args gives typed reads of the stored values. run_cli
 * dispatches the command and subcommand words to classes registered through the command<> and
 * subcommand<> factories. The dispatch tests share the global record: subcommand constructors and
 * run methods append to it, and run() clears it, so each call's events can be compared as a whole.
 * Parse failures are checked by their exact message text, and dispatch failures by exit code plus
 * the exact text written to each stream.
 */
#include "tesmar/cli/cli.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace {

using tesmar::cli::Action;
using tesmar::cli::Args;
using tesmar::cli::ArgumentParser;
using tesmar::cli::Type;
using tesmar::cli::UsageError;
using Value = tesmar::cli::Value;

// Copies the C-string literals into owned strings, so each case can build its argument vector
// inline.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// A parser shaped like a real subcommand's: a positional with nargs "?", text and integer
// options with metavars, flags of both kinds, an explicit destination.
ArgumentParser make_parser(Value port_default = 0) {
    // The {prog} in the usage template is replaced by the program name. The description loses its
    // leading newline and its trailing indentation in the help output, as the help test's expected
    // text shows. port_default lets the default-value tests swap in a text, null or unparsable
    // default while every other argument stays the same.
    ArgumentParser parser("tesmar logs view", "{prog} [archive] [options]", "\nOpens archives.\n\nExamples:\n    $ tesmar logs view\n    ");
    parser.add_argument("archive", {.metavar = "[archive/runinfo_dir]", .nargs = "?", .help = "Archive to open. "});
    parser.add_argument("--latest", {.action = Action::store_true, .help = "Open the last archive."});
    parser.add_argument("--host", {.metavar = "[host]", .default_value = "localhost", .help = "Host.\nDefault to: localhost"});
    // Type::integer applies to a text default as well as to a given value: a default of "8080"
    // comes back as the number 8080.
    parser.add_argument("--port", {.metavar = "[port]", .type = Type::integer, .default_value = port_default,
                                   .help = "Port.\n Default to: 0"});
    parser.add_argument("--displayed-url", {.help = "Displayed url"});
    // dest renames the stored key, so the value lands under open_browser rather than no_browser.
    // With store_false, the value when the flag is absent is true.
    parser.add_argument("--no-browser", {.dest = "open_browser", .action = Action::store_false, .help = "No browser."});
    // An empty-text default is stored as the empty text, not as null. Compare --displayed-url,
    // which has no default and reads back as null.
    parser.add_argument("--job-uid", {.default_value = ""});
    return parser;
}

TEST(CliParser, DefaultsWhenNothingIsGiven) {
    Args args = make_parser().parse_args({});
    EXPECT_TRUE(args.get("archive").is_null());
    EXPECT_EQ(args.get("latest"), false);
    EXPECT_EQ(args.get("host"), "localhost");
    EXPECT_EQ(args.get("port"), 0);
    // Keys are the option names with the leading dashes dropped and inner dashes turned to
    // underscores. The count of seven matches the seven add_argument calls, so the built-in help
    // option stores nothing.
    EXPECT_TRUE(args.get("displayed_url").is_null());
    EXPECT_EQ(args.get("open_browser"), true);
    EXPECT_EQ(args.get("job_uid"), "");
    EXPECT_EQ(args.values().size(), 7u);
}

TEST(CliParser, OptionFormsAndPositionals) {
    struct Case {
        std::vector<std::string> argv;
        std::string dest;
        Value expected;
    };
    // Some cases here are subtle. "--host=" gives empty text, and "--host=a=b" splits only at the
    // first equals sign. The integer reader accepts surrounding spaces and a single underscore
    // between digits. A repeated option keeps its last value. After "--" every word is positional,
    // even one shaped like an option, and a lone dash is positional too.
    std::vector<Case> cases = {
        {words({"a.zip"}), "archive", "a.zip"},
        {words({"--latest", "a.zip"}), "archive", "a.zip"},
        {words({"--latest"}), "latest", true},
        {words({"--no-browser"}), "open_browser", false},
        {words({"--host", "0.0.0.0"}), "host", "0.0.0.0"},
        {words({"--host=0.0.0.0"}), "host", "0.0.0.0"},
        {words({"--host="}), "host", ""},
        {words({"--host=a=b"}), "host", "a=b"},
        {words({"--port", "8080"}), "port", 8080},
        {words({"--port=8080"}), "port", 8080},
        {words({"--port", " 8_080 "}), "port", 8080},
        {words({"--port", "-1"}), "port", -1},  // a negative number is a value
        {words({"--port", "1", "--port", "2"}), "port", 2},
        {words({"--displayed-url", "http://h:1/"}), "displayed_url", "http://h:1/"},
        {words({"--", "--latest"}), "archive", "--latest"},
        {words({"-"}), "archive", "-"},
    };
    for (const auto& c : cases) {
        // Each case gets its own parser and checks only the one destination it names; the first
        // word of argv labels a failure.
        Args args = make_parser().parse_args(c.argv);
        EXPECT_EQ(args.get(c.dest), c.expected) << c.argv[0];
    }
}

TEST(CliParser, BadCommandLinesGiveArgparseLikeMessages) {
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    // Every unrecognized word is reported together, in order. An option followed by another option
    // counts as missing its value. A rejected integer, whether it has a doubled underscore or is
    // too large, is quoted as typed. A store_true flag refuses an attached "=value".
    std::vector<Case> cases = {
        {words({"--nope"}), "unrecognized arguments: --nope"},
        {words({"a.zip", "b.zip", "--x=1"}), "unrecognized arguments: b.zip --x=1"},
        {words({"--host"}), "argument --host: expected one argument"},
        {words({"--host", "--latest"}), "argument --host: expected one argument"},
        {words({"--port", "eighty"}), "argument --port: invalid int value: 'eighty'"},
        {words({"--port=1.5"}), "argument --port: invalid int value: '1.5'"},
        {words({"--port", "1__0"}), "argument --port: invalid int value: '1__0'"},
        {words({"--port", "99999999999999999999"}), "argument --port: invalid int value: '99999999999999999999'"},
        {words({"--latest=yes"}), "argument --latest: ignored explicit argument 'yes'"},
    };
    for (const auto& c : cases) {
        try {
            make_parser().parse_args(c.argv);
            // Reached only when parse_args returned normally, which is a failure for a line that
            // should be refused.
            ADD_FAILURE() << "accepted " << c.argv[0];
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A positional with no nargs is required, and its absence is reported by its destination name.
    ArgumentParser required("p");
    required.add_argument("name");
    EXPECT_EQ(required.parse_args(words({"x"})).get("name"), "x");
    try {
        required.parse_args({});
        ADD_FAILURE();
    } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "the following arguments are required: name");
    }
}

// A text default on an integer option is converted only when that default is actually used. A
// given value skips the conversion, so the unparsable default "x" fails only when nothing
// overrides it. A null default stays null.
TEST(CliParser, TextDefaultOfAnIntegerOptionIsReadAsAValue) {
    EXPECT_EQ(make_parser("8080").parse_args({}).get("port"), 8080);
    EXPECT_EQ(make_parser(8081).parse_args({}).get("port"), 8081);
    EXPECT_EQ(make_parser(Value()).parse_args({}).get("port"), Value());
    // A given value wins over a default that does not parse; an unusable default used is an error.
    EXPECT_EQ(make_parser("x").parse_args(words({"--port", "1"})).get("port"), 1);
    EXPECT_THROW(make_parser("x").parse_args({}), UsageError);
}

TEST(CliParser, HelpIsRequestedAnywhereBeforeDoubleDash) {
    // -h or --help raises HelpRequested wherever it appears, even after a positional or a complete
    // option. After "--", the same word is simply taken as the archive positional.
    for (auto argv : {words({"-h"}), words({"a.zip", "--help"}), words({"--port", "1", "-h"})}) {
        EXPECT_THROW(make_parser().parse_args(argv), tesmar::cli::HelpRequested);
    }
    EXPECT_EQ(make_parser().parse_args(words({"--", "-h"})).get("archive"), "-h");
}

TEST(CliParser, HelpTextIsReadable) {
    // Help text starts in a shared column. An invocation too long for that column, such as
    // "--displayed-url DISPLAYED_URL" or the positional's metavar, puts its help on the next line
    // at that column. Continuation lines keep their own leading spaces, which is why Port's second
    // line sits one column further right. An option without a metavar shows its destination in
    // upper case, and an option with no help gets none.
    std::string expected =
        "usage: tesmar logs view [archive] [options]\n"
        "\n"
        "Opens archives.\n"
        "\n"
        "Examples:\n"
        "    $ tesmar logs view\n"
        "\n"
        "positional arguments:\n"
        "  [archive/runinfo_dir]\n"
        "                        Archive to open. \n"
        "\n"
        "options:\n"
        "  -h, --help            show this help message and exit\n"
        "  --latest              Open the last archive.\n"
        "  --host [host]         Host.\n"
        "                        Default to: localhost\n"
        "  --port [port]         Port.\n"
        "                         Default to: 0\n"
        "  --displayed-url DISPLAYED_URL\n"
        "                        Displayed url\n"
        "  --no-browser          No browser.\n"
        "  --job-uid JOB_UID\n";
    EXPECT_EQ(make_parser().format_help(), expected);

    // With no usage template, the usage line is built from the arguments: "[-h]", then the flag in
    // brackets, then the positional, which nargs "?" also brackets. The help column here is
    // narrower, because every invocation is short.
    ArgumentParser plain("tesmar logs list", std::nullopt, "\nlist all archives.\n    ");
    plain.add_argument("--flag", {.action = Action::store_true, .help = "a flag"});
    plain.add_argument("item", {.nargs = "?"});
    EXPECT_EQ(plain.format_help(),
              "usage: tesmar logs list [-h] [--flag] [item]\n"
              "\n"
              "list all archives.\n"
              "\n"
              "positional arguments:\n"
              "  item\n"
              "\n"
              "options:\n"
              "  -h, --help  show this help message and exit\n"
              "  --flag      a flag\n");
}

TEST(CliParser, MisusedAddArgumentIsRefused) {
    ArgumentParser parser("p");
    parser.add_argument("--a");
    // Each refused call throws ValueError. The refused cases are: a repeated option string, a dest
    // already used by another argument, the built-in --help, an empty name, a bare "--", nargs "?"
    // on an option, nargs "*" on a positional, dest on a positional, a flag action on a
    // positional, and a type combined with a flag action.
    EXPECT_THROW(parser.add_argument("--a"), platform::ValueError);
    EXPECT_THROW(parser.add_argument("--b", {.dest = "a"}), platform::ValueError);
    EXPECT_THROW(parser.add_argument("--help"), platform::ValueError);
    EXPECT_THROW(parser.add_argument(""), platform::ValueError);
    EXPECT_THROW(parser.add_argument("--"), platform::ValueError);
    EXPECT_THROW(parser.add_argument("--c", {.nargs = "?"}), platform::ValueError);
    EXPECT_THROW(parser.add_argument("pos", {.nargs = "*"}), platform::ValueError);
    EXPECT_THROW(parser.add_argument("pos", {.dest = "x"}), platform::ValueError);
    EXPECT_THROW(parser.add_argument("pos", {.action = Action::store_true}), platform::ValueError);
    EXPECT_THROW(parser.add_argument("--d", {.type = Type::integer, .action = Action::store_true}), platform::ValueError);
}

TEST(CliArgs, TypedAccessors) {
    Args args;
    args.set("none", nullptr);
    args.set("text", "8080");
    args.set("bad", "80a");
    args.set("int", 7);
    args.set("float", 7.9);
    args.set("yes", true);
    args.set("empty", "");

    // text renders non-text values as text, writing true as "True", and gives nullopt for null.
    EXPECT_EQ(args.text("none"), std::nullopt);
    EXPECT_EQ(args.text("text"), "8080");
    EXPECT_EQ(args.text("int"), "7");
    EXPECT_EQ(args.text("yes"), "True");
    // integer parses text, truncates a float (7.9 gives 7) and counts true as 1. Unparsable text
    // raises ValueError, and null raises TypeError.
    EXPECT_EQ(args.integer("text"), 8080);
    EXPECT_EQ(args.integer("int"), 7);
    EXPECT_EQ(args.integer("float"), 7);
    EXPECT_EQ(args.integer("yes"), 1);
    EXPECT_THROW(args.integer("bad"), platform::ValueError);
    EXPECT_THROW(args.integer("none"), platform::TypeError);
    // flag is false for null and for empty text; it is true for any other text and for true.
    EXPECT_FALSE(args.flag("none"));
    EXPECT_FALSE(args.flag("empty"));
    EXPECT_TRUE(args.flag("text"));
    EXPECT_TRUE(args.flag("yes"));
    // get on an absent key throws KeyError, whereas contains simply answers false.
    EXPECT_THROW(args.get("missing"), platform::KeyError);
    EXPECT_FALSE(args.contains("missing"));
}

// ---- dispatch --------------------------------------------------------------------------

struct Record {
    std::vector<std::string> events;
};
// Events appended in call order by the subcommand classes below; run() clears it before each
// dispatch.
Record record;

class GreetSubcommand : public tesmar::cli::Subcommand {
public:
    // These static members are what the help and error texts show. name is the word that selects
    // the subcommand, help is its line in the command's listing, and usage and description head
    // its own help.
    static constexpr std::string_view name = "greet";
    static constexpr std::string_view help = "say hello";
    static constexpr std::string_view usage = "{prog} [who] [options]";
    static inline const std::string description = "\nGreets someone.\n    ";

    // By the time the body runs, the base constructor has already given parser a prog made of the
    // program, command and subcommand names, which the first event records.
    explicit GreetSubcommand(const tesmar::cli::SubcommandContext& context) : Subcommand(context) {
        record.events.push_back("construct greet as " + parser.prog());
        parser.add_argument("who", {.nargs = "?", .default_value = "world"});
        parser.add_argument("--times", {.type = Type::integer, .default_value = 1});
    }
    void run(const Args& args) override {
        // who has the text default "world", so text never gives nullopt here. times defaults to 1,
        // which gives the "x1" when the option is absent.
        record.events.push_back("hello " + *args.text("who") + " x" + std::to_string(args.integer("times")));
    }
};

class FailSubcommand : public tesmar::cli::Subcommand {
public:
    static constexpr std::string_view name = "fail";
    static constexpr std::string_view help = "always fails";
    static constexpr std::string_view description = "";

    using Subcommand::Subcommand;
    // The error's text becomes the error line, under the subcommand's prog, and the exit code is
    // 1, with no usage line.
    void run(const Args&) override { throw platform::NotFoundError("/no/such/archive.zip"); }
};

class DemoCommand : public tesmar::cli::CommandWithSubcommands {
public:
    static constexpr std::string_view name = "demo";
    static constexpr std::string_view help = "a demonstration command";
    // This order is the order used in both the invalid-choice message and the help listing.
    static inline const std::vector<tesmar::cli::SubcommandFactory> SUBCOMMANDS = {
        tesmar::cli::subcommand<GreetSubcommand>(), tesmar::cli::subcommand<FailSubcommand>()};
    static constexpr std::string_view SUBCMDS_ENTRYPOINT = "";
};

struct Outcome {
    int code;
    std::string out, err;
};

// Puts a full program path first, which prog shortens to "tesmar". Clears record, then captures
// both streams, so a test sees the exit code, the output and the errors of a single call.
Outcome run(std::initializer_list<const char*> argv) {
    std::vector<const char*> full{"/usr/bin/tesmar"};
    full.insert(full.end(), argv);
    std::ostringstream out, err;
    record.events.clear();
    int code = tesmar::cli::run_cli(static_cast<int>(full.size()), full.data(),
                                    {tesmar::cli::command<DemoCommand>()}, out, err);
    return {code, out.str(), err.str()};
}

TEST(CliDispatch, RunsTheChosenSubcommandWithItsOptions) {
    Outcome o = run({"demo", "greet", "you", "--times=3"});
    EXPECT_EQ(o.code, 0);
    // The subcommand is constructed before its words are parsed, and only then run with the parsed
    // values.
    EXPECT_EQ(record.events, (std::vector<std::string>{"construct greet as tesmar demo greet", "hello you x3"}));
    EXPECT_EQ(o.err, "");

    o = run({"demo", "greet"});
    EXPECT_EQ(record.events.back(), "hello world x1");
    // Each "--" ends option parsing only at the level that reads it: the first at the top, the
    // second for demo, the third for greet. greet then takes "--times" as its positional.
    o = run({"--", "demo", "--", "greet", "--", "--times"});
    EXPECT_EQ(record.events.back(), "hello --times x1");

    // Only the chosen subcommand is built.
    o = run({"demo", "fail"});
    // FailSubcommand records nothing itself, so any event here could only come from building
    // greet.
    EXPECT_EQ(record.events, std::vector<std::string>{});
}

TEST(CliDispatch, FailuresAndBadCommandLinesGiveExitCodes) {
    struct Case {
        std::vector<const char*> argv;
        int code;
        std::string err;
    };
    // Usage errors exit with 2, printing the failing level's usage line and a "prog: error:" line.
    // A failing run exits with 1 and prints no usage line. Nothing goes to the output stream in
    // either case. An unknown option placed before the command word is rejected at the top level.
    std::vector<Case> cases = {
        {{}, 2, "usage: tesmar [-h] <command> ...\ntesmar: error: the following arguments are required: command\n"},
        {{"nope"}, 2, "usage: tesmar [-h] <command> ...\ntesmar: error: argument command: invalid choice: 'nope' (choose from 'demo')\n"},
        {{"--verbose", "demo"}, 2, "usage: tesmar [-h] <command> ...\ntesmar: error: unrecognized arguments: --verbose\n"},
        {{"demo"}, 2, "usage: tesmar demo [-h] <subcommand> ...\ntesmar demo: error: the following arguments are required: subcommand\n"},
        {{"demo", "x"}, 2,
         "usage: tesmar demo [-h] <subcommand> ...\ntesmar demo: error: argument subcommand: invalid choice: 'x' (choose from 'greet', 'fail')\n"},
        {{"demo", "greet", "--times", "many"}, 2,
         "usage: tesmar demo greet [who] [options]\ntesmar demo greet: error: argument --times: invalid int value: 'many'\n"},
        {{"demo", "greet", "--bogus"}, 2,
         "usage: tesmar demo greet [who] [options]\ntesmar demo greet: error: unrecognized arguments: --bogus\n"},
        {{"demo", "fail"}, 1, "tesmar demo fail: error: /no/such/archive.zip\n"},
        {{"--", "nope"}, 2, "usage: tesmar [-h] <command> ...\ntesmar: error: argument command: invalid choice: 'nope' (choose from 'demo')\n"},
        {{"demo", "--"}, 2, "usage: tesmar demo [-h] <subcommand> ...\ntesmar demo: error: the following arguments are required: subcommand\n"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> full{"tesmar"};
        full.insert(full.end(), c.argv.begin(), c.argv.end());
        std::ostringstream out, err;
        int code = tesmar::cli::run_cli(static_cast<int>(full.size()), full.data(),
                                        {tesmar::cli::command<DemoCommand>()}, out, err);
        EXPECT_EQ(code, c.code) << c.err;
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(out.str(), "");
    }
    std::ostringstream out, err;
    // Zero words with a null argv still gives the usage exit code 2.
    EXPECT_EQ(tesmar::cli::run_cli(0, nullptr, {tesmar::cli::command<DemoCommand>()}, out, err), 2);
}

TEST(CliDispatch, HelpAtEveryLevel) {
    // Help at any level is written to the output stream and exits with 0.
    Outcome top = run({"--help"});
    EXPECT_EQ(top.code, 0);
    EXPECT_EQ(top.out,
              "usage: tesmar [-h] <command> ...\n"
              "\n"
              "commands:\n"
              "  demo        a demonstration command\n"
              "\n"
              "options:\n"
              "  -h, --help  show this help message and exit\n");

    Outcome command = run({"demo", "-h"});
    EXPECT_EQ(command.code, 0);
    // The command's help line doubles as the description in its own help.
    EXPECT_EQ(command.out,
              "usage: tesmar demo [-h] <subcommand> ...\n"
              "\n"
              "a demonstration command\n"
              "\n"
              "subcommands:\n"
              "  greet       say hello\n"
              "  fail        always fails\n"
              "\n"
              "options:\n"
              "  -h, --help  show this help message and exit\n");

    Outcome sub = run({"demo", "greet", "--help"});
    EXPECT_EQ(sub.code, 0);
    EXPECT_EQ(sub.out,
              "usage: tesmar demo greet [who] [options]\n"
              "\n"
              "Greets someone.\n"
              "\n"
              "positional arguments:\n"
              "  who\n"
              "\n"
              "options:\n"
              "  -h, --help     show this help message and exit\n"
              "  --times TIMES\n");
    EXPECT_EQ(record.events.size(), 1u);  // built for its help, never run
}

}  // namespace
