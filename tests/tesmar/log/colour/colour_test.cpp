/*
 * Tests colour palettes and two log formatters. Style, FgColour and BgColour are tables of named
 * members, each holding an escape sequence as its value. apply, mix and paint build coloured text
 * from those members, ending with a full reset. ColouredLogLevelFormatter and ColourizingFormatter
 * fill a record's coloured_message field from its colour, bg_colour and style extras. Only the
 * level formatter falls back to a per-level colour when no field names a known member.
 */
#include "tesmar/log/colour/colour.hpp"

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"

namespace lg = platform::logging;
using namespace tesmar::log::colour;

namespace {

const std::string ESC = "\x1b";
// The ending of every painted text: reset all attributes, then restore the default foreground.
const std::string RESET = ESC + "[0m" + ESC + "[39m";

TEST(Palette, ApplyWrapsInValueAndFullReset) {
    EXPECT_EQ(FgColour::RED.apply("abc"), ESC + "[31mabc" + RESET);
    // RESET's own value is that same reset, so applying it gives the reset twice around the text.
    EXPECT_EQ(Style::RESET.apply("abc"), RESET + "abc" + RESET);
    EXPECT_EQ(Style::BOLD.apply(""), ESC + "[1m" + RESET);
    EXPECT_EQ(BgColour::BRIGHT_WHITE.apply(""), ESC + "[107m" + RESET);
}

TEST(Palette, MixAndPaintKeepCallerOrderAndSkipAbsentEntries) {
    EXPECT_EQ(Palette::mix({}), "");
    EXPECT_EQ(Palette::mix({nullptr, nullptr}), "");
    // mix on any palette accepts members of the other palettes. It concatenates their values in
    // argument order, skipping null entries and keeping duplicates.
    EXPECT_EQ(FgColour::mix({FgColour::RED, nullptr, BgColour::WHITE}), ESC + "[31m" + ESC + "[47m");
    EXPECT_EQ(Palette::mix({FgColour::RED, FgColour::RED}), ESC + "[31m" + ESC + "[31m");

    // With nothing to apply, paint returns the text unchanged, without even a reset.
    EXPECT_EQ(Palette::paint("abc", {}), "abc");
    EXPECT_EQ(Palette::paint("abc", {nullptr, nullptr, nullptr}), "abc");
    EXPECT_EQ(Style::paint("abc", {nullptr, nullptr, Style::BOLD}), ESC + "[1mabc" + RESET);
    EXPECT_EQ(Palette::paint("abc", {Style::BOLD, FgColour::RED}), ESC + "[1m" + ESC + "[31mabc" + RESET);
    EXPECT_EQ(Palette::paint("abc", {FgColour::RED, Style::BOLD}), ESC + "[31m" + ESC + "[1mabc" + RESET);
    // Neither looks into the text: one prefix, one reset for all its lines.
    EXPECT_EQ(Palette::paint("a\n" + ESC + "[32mb", {FgColour::RED}), ESC + "[31ma\n" + ESC + "[32mb" + RESET);
}

TEST(Palette, EnumerationsInTableOrderWithExactNameLookup) {
    std::vector<std::string> styles;
    for (const Member* m : Style::members()) styles.emplace_back(m->name);
    EXPECT_EQ(styles, (std::vector<std::string>{"BOLD", "LIGHT", "RESET"}));
    EXPECT_EQ(Style::LIGHT.value, ESC + "[2m");

    const std::vector<std::string> names = {"BLACK", "RED", "GREEN", "YELLOW", "BLUE", "MAGENTA", "CYAN", "WHITE",
                                            "BRIGHT_BLACK", "BRIGHT_RED", "BRIGHT_GREEN", "BRIGHT_YELLOW",
                                            "BRIGHT_BLUE", "BRIGHT_MAGENTA", "BRIGHT_CYAN", "BRIGHT_WHITE"};
    ASSERT_EQ(FgColour::members().size(), 16u);
    ASSERT_EQ(BgColour::members().size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        // Indices 0 to 7 give 30 to 37, and 8 to 15 give 90 to 97; i = 9 (BRIGHT_RED) gives 91.
        // The background value adds 10, so BRIGHT_RED's background is 101.
        const int fg = (i < 8 ? 30 : 90) + static_cast<int>(i % 8);
        EXPECT_EQ(FgColour::members()[i]->name, names[i]);
        EXPECT_EQ(FgColour::members()[i]->value, ESC + "[" + std::to_string(fg) + "m") << names[i];
        EXPECT_EQ(BgColour::members()[i]->name, names[i]);
        EXPECT_EQ(BgColour::members()[i]->value, ESC + "[" + std::to_string(fg + 10) + "m") << names[i];
        EXPECT_EQ(FgColour::lookup(names[i]), FgColour::members()[i]);
    }
    EXPECT_EQ(FgColour::lookup("LIGHT"), nullptr);
    EXPECT_EQ(Style::lookup("RED"), nullptr);
    EXPECT_EQ(FgColour::lookup("red"), nullptr) << "lookup is by exact name";
    // lookup returns the address of the static member, so it equals &FgColour::RED, while the same
    // name in another palette is a different object.
    EXPECT_EQ(&FgColour::RED, FgColour::lookup("RED"));
    EXPECT_NE(FgColour::lookup("RED"), BgColour::lookup("RED"));
}

// message is set beside msg because the formatter reads message; a record without it makes the
// formatter throw KeyError. Each extra becomes a record field.
lg::LogRecord record(int level, std::string message, lg::Extra extra = {}) {
    lg::RecordArgs a;
    a.name = "colour.test";
    a.level = level;
    a.msg = message;
    lg::LogRecord r(a);
    r.message = message;
    for (auto& [k, v] : extra) r.set(k, v);
    return r;
}

// Expects the formatter to have stored text in coloured_message.
std::string coloured(const lg::LogRecord& r) { return std::get<std::string>(*r.get("coloured_message")); }

TEST(ColouredLogLevelFormatter, ColoursByExplicitFieldsElseByLevel) {
    struct Case {
        const char* label;
        int level;
        lg::Extra extra;
        std::string expected;
        bool applied_level;
    };
    const std::string m = "msg";
    // _apply_colour returns true only when the level colour was used. A field naming a known
    // member turns the level colour off, whereas an unknown name is ignored. INFO and an own level
    // have no level colour. Fields apply in the order colour, bg_colour, style, whatever order the
    // record holds them in. Names are upper-cased before lookup, and "null" names nothing.
    const std::vector<Case> cases = {
        {"INFO without fields", lg::INFO, {}, "msg", false},
        {"DEBUG cyan", lg::DEBUG, {}, ESC + "[36mmsg" + RESET, true},
        {"WARNING yellow", lg::WARNING, {}, ESC + "[33mmsg" + RESET, true},
        {"ERROR red", lg::ERROR, {}, ESC + "[31mmsg" + RESET, true},
        {"CRITICAL bold then red", lg::CRITICAL, {}, ESC + "[1m" + ESC + "[31mmsg" + RESET, true},
        {"ERROR with colour green", lg::ERROR, {{"colour", std::string("green")}}, ESC + "[32mmsg" + RESET, false},
        {"ERROR with only style bold", lg::ERROR, {{"style", std::string("bold")}}, ESC + "[1mmsg" + RESET, false},
        {"ERROR with an unknown colour", lg::ERROR, {{"colour", std::string("mauve")}}, ESC + "[31mmsg" + RESET, true},
        {"colour naming a style", lg::INFO, {{"colour", std::string("bold")}}, "msg", false},
        {"null means none", lg::INFO, {{"colour", std::string("null")}}, "msg", false},
        {"fields in fixed order", lg::INFO,
         {{"style", std::string("Bold")}, {"bg_colour", std::string("white")}, {"colour", std::string("RED")}},
         ESC + "[31m" + ESC + "[47m" + ESC + "[1mmsg" + RESET, false},
        {"bright_red", lg::INFO, {{"colour", std::string("bright_red")}}, ESC + "[91mmsg" + RESET, false},
        // Names upper-cased as Unicode has it: a dotless i upper-cases to I, a dotted capital
        // I stays itself and names nothing.
        {"dotless i", lg::INFO, {{"colour", std::string("wh\u0131te")}}, ESC + "[37mmsg" + RESET, false},
        {"dotless i in a style", lg::ERROR, {{"style", std::string("l\u0131ght")}}, ESC + "[2mmsg" + RESET, false},
        {"dotted capital I", lg::ERROR, {{"colour", std::string("wh\u0130te")}}, ESC + "[31mmsg" + RESET, true},
        {"own level between WARNING and ERROR", 35, {}, "msg", false},
    };
    ColouredLogLevelFormatter f("%(coloured_message)s");
    for (const auto& c : cases) {
        lg::LogRecord r = record(c.level, m, c.extra);
        // The same record goes through both calls; they give the same coloured text, and message
        // is left as it was.
        EXPECT_EQ(f._apply_colour(r), c.applied_level) << c.label;
        EXPECT_EQ(coloured(r), c.expected) << c.label;
        EXPECT_EQ(f.formatMessage(r), c.expected) << c.label;
        EXPECT_EQ(*r.message, m) << c.label;
    }
    lg::LogRecord empty = record(lg::WARNING, "");
    // An empty message still gets its prefix and the reset, and a multi-line one gets a single
    // prefix and a single reset.
    EXPECT_EQ(f.formatMessage(empty), ESC + "[33m" + RESET);
    lg::LogRecord lines = record(lg::ERROR, "a\nb");
    EXPECT_EQ(f.formatMessage(lines), ESC + "[31ma\nb" + RESET);
}

TEST(ColourizingFormatter, HasNoLevelColoursAndKeepsOtherFieldsPlain) {
    ColourizingFormatter f("%(levelname)s %(coloured_message)s %(message)s");
    lg::LogRecord crit = record(lg::CRITICAL, "m");
    // ColourizingFormatter never uses a level colour, even for CRITICAL. Only coloured_message is
    // painted; levelname and message stay plain.
    EXPECT_FALSE(f._apply_colour(crit));
    EXPECT_EQ(f.formatMessage(crit), "CRITICAL m m");
    lg::LogRecord blue = record(lg::INFO, "m", {{"colour", std::string("blue")}});
    EXPECT_TRUE(f._apply_colour(blue));
    EXPECT_EQ(f.formatMessage(blue), "INFO " + ESC + "[34mm" + RESET + " m");
    // The four levels with colours are DEBUG, WARNING, ERROR and CRITICAL, going by the cases
    // above.
    EXPECT_EQ(ColouredLogLevelFormatter::LEVEL_MAP().size(), 4u);
    EXPECT_EQ(ColouredLogLevelFormatter::LEVEL_MAP().count(lg::INFO), 0u);
}

TEST(ColourizingFormatter, BadFieldsFailWithoutWritingTheColouredMessage) {
    ColouredLogLevelFormatter f("%(coloured_message)s");
    // A non-text colour field is a TypeError, and coloured_message is left unset rather than
    // partly written.
    lg::LogRecord r = record(lg::ERROR, "m", {{"colour", std::int64_t{3}}});
    EXPECT_THROW(f.formatMessage(r), platform::TypeError);
    EXPECT_EQ(r.get("coloured_message"), nullptr);

    lg::RecordArgs a;
    a.level = lg::ERROR;
    // A record built with no message gives KeyError.
    lg::LogRecord no_message(a);
    EXPECT_THROW(f.formatMessage(no_message), platform::KeyError);
}

}  // namespace
