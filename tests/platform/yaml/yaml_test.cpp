/*
 * Checks the YAML loader against the resolution rules of a reference safe loader: how plain
 * scalars turn into null, bool, int, float, date or timestamp nodes, how core tags construct their
 * kinds, how merge keys and repeated keys settle into one ordered map, and which inputs must fail
 * with platform::ParseError and a message naming the problem. value_of parses a scalar as the
 * value of key "k" so it resolves in a value position, and ts builds the expected Timestamp. The
 * alias and nesting tests drive the LoadOptions limits, and the file tests go through load_file in
 * a temporary directory.
 */
#include "platform/yaml/yaml.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"

namespace py = platform::yaml;
using py::Kind;
using py::Node;

namespace {

// The value of key "k" in a one-line mapping.
Node value_of(const std::string& scalar) { return py::load("k: " + scalar).at("k"); }

// us is in microseconds (".5" gives 500000) and off is the UTC offset in minutes ("+01:30" gives
// 90); nullopt means a time written without an offset.
py::Timestamp ts(int y, int mo, int d, int h, int mi, int s, int us = 0, std::optional<int> off = std::nullopt) {
    return py::Timestamp{py::Date{y, mo, d}, h, mi, s, us, off};
}

}  // namespace

namespace platform::yaml {
// Readable failures for node comparisons.
void PrintTo(const Node& n, std::ostream* os) {
    *os << kind_name(n.kind());
    // gtest finds PrintTo by argument-dependent lookup, which is why it lives in platform::yaml;
    // failed node comparisons print the kind name and, for bool, int, float and text, the value,
    // while other kinds print the kind name alone.
    switch (n.kind()) {
        case Kind::Bool: *os << " " << n.as_bool(); break;
        case Kind::Int: *os << " " << n.int_text(); break;
        case Kind::Float: *os << " " << n.as_float(); break;
        case Kind::Str: *os << " '" << n.as_str() << "'"; break;
        default: break;
    }
}
}  // namespace platform::yaml

namespace {

// Each case pairs the text after "k: " with the node the reference loader gives; "" becomes "k: ",
// an empty value, hence null.
TEST(YamlScalars, ResolveAsTheSafeLoaderDoes) {
    const double inf = std::numeric_limits<double>::infinity();
    // Expected values taken from the reference safe loader.
    const std::pair<const char*, Node> cases[] = {
        {"", Node()},
        {"~", Node()},
        {"null", Node()},
        {"Null", Node()},
        {"NULL", Node()},
        {"nUll", Node("nUll")},
        {"yes", Node(true)},
        {"Yes", Node(true)},
        {"YES", Node(true)},
        {"yEs", Node("yEs")},
        {"no", Node(false)},
        {"on", Node(true)},
        {"OFF", Node(false)},
        {"y", Node("y")},
        {"n", Node("n")},
        {"true", Node(true)},
        {"False", Node(false)},
        {"0", Node(0)},
        {"00", Node(0)},
        {"017", Node(15)},
        {"-017", Node(-15)},
        {"09", Node("09")},
        {"0b101", Node(5)},
        {"-0b101", Node(-5)},
        {"0b", Node("0b")},
        {"0x1F", Node(31)},
        {"0x_1f", Node(31)},
        {"+0x1F", Node(31)},
        {"0xg", Node("0xg")},
        {"1_000", Node(1000)},
        {"1__", Node(1)},
        {"-0", Node(0)},
        {"+12", Node(12)},
        {"1:30", Node(90)},
        {"-1:30:00", Node(-5400)},
        {"1:60", Node("1:60")},
        {"0:30", Node("0:30")},
        {"190:20:30", Node(685230)},
        {"-9223372036854775808", Node(std::numeric_limits<std::int64_t>::min())},
        {"1.5", Node(1.5)},
        {"1.", Node(1.0)},
        {"1.e+5", Node(100000.0)},
        {"1.0e3", Node("1.0e3")},
        {"1.0e+3", Node(1000.0)},
        {"1e3", Node("1e3")},
        {".5", Node(0.5)},
        {"-.5", Node("-.5")},
        {"+.5", Node("+.5")},
        {"._", Node("._")},
        {"1_0.5_0", Node(10.5)},
        {".inf", Node(inf)},
        {"-.inf", Node(-inf)},
        {"+.INF", Node(inf)},
        {".Inf", Node(inf)},
        {"-.nan", Node("-.nan")},
        {"1:30.5", Node(90.5)},
        {"1:30.", Node(90.0)},
        {"-1:30.5", Node(-90.5)},
        {"2024-01-05", Node(py::Date{2024, 1, 5})},
        {"2024-1-5", Node("2024-1-5")},
        {"2024-01-05 10:20:30", Node(ts(2024, 1, 5, 10, 20, 30))},
        {"2024-1-5 1:20:30", Node(ts(2024, 1, 5, 1, 20, 30))},
        {"2024-01-05T10:20:30.5Z", Node(ts(2024, 1, 5, 10, 20, 30, 500000, 0))},
        {"2024-01-05t10:20:30.123456789+01:30", Node(ts(2024, 1, 5, 10, 20, 30, 123456, 90))},
        {"2024-01-05 10:20:30 -5", Node(ts(2024, 1, 5, 10, 20, 30, 0, -300))},
        {"2024-01-05 10:20:30  Z", Node(ts(2024, 1, 5, 10, 20, 30, 0, 0))},
        {"2024-01-05T10:20", Node("2024-01-05T10:20")},
        {"2024-01-05 10:20:30.", Node(ts(2024, 1, 5, 10, 20, 30))},
        {"'2024-01-05'", Node("2024-01-05")},
        {"\"12\"", Node("12")},
        {"'yes'", Node("yes")},
        {"a b", Node("a b")},
        {".", Node(".")},
        {"0o17", Node("0o17")},
        {"1e", Node("1e")},
        {"0.1.2", Node("0.1.2")},
    };
    // Worked values: "017" is octal 15, "0b101" is 5, "1:30" is base 60, 1*60+30 = 90, and
    // "190:20:30" is 190*3600+20*60+30 = 685230; "1__" drops its underscores to 1. "09" stays text
    // because 9 is no octal digit, "1:60" because a base-60 part stops at 59, and "1.0e3" and
    // "1e3" because only "1.0e+3" and "1.e+5", with a dot and a signed exponent, resolve as
    // floats.
    for (const auto& [text, want] : cases) {
        Node got = value_of(text);
        // The kind is checked on its own because nodes of different kinds can compare equal, as
        // the int 1 and float 1.0 below show.
        EXPECT_EQ(got.kind(), want.kind()) << text;
        // Timestamps: ".123456789" keeps 123456 microseconds, an offset of "-5" is -300 minutes,
        // "Z" is 0, and a bare trailing "." adds nothing.
        EXPECT_EQ(got, want) << text;
    }
    // NaN never equals itself, so ".nan" is checked with isnan rather than in the table; "-.nan"
    // resolves to text.
    EXPECT_TRUE(std::isnan(value_of(".nan").as_float()));
    EXPECT_TRUE(std::isnan(value_of(".NaN").as_float()));
    // Kinds of equal numbers stay apart although they compare equal as keys do.
    EXPECT_TRUE(value_of("1").is_int());
    EXPECT_TRUE(value_of("1.0").is_float());
}

// Integers past int64 keep their exact value as decimal text: "0x10000000000000000" is 16^16 =
// 18446744073709551616, and "99999999999999999999:30" is 99999999999999999999*60+30 =
// 5999999999999999999970.
TEST(YamlScalars, IntegersBeyond64BitsStayExactAsText) {
    const std::pair<const char*, const char*> cases[] = {
        {"9223372036854775808", "9223372036854775808"},
        {"-9223372036854775809", "-9223372036854775809"},
        {"12345678901234567890123", "12345678901234567890123"},
        {"0x10000000000000000", "18446744073709551616"},
        {"99999999999999999999:30", "5999999999999999999970"},
    };
    for (const auto& [text, decimal] : cases) {
        Node n = value_of(text);
        ASSERT_TRUE(n.is_int()) << text;
        EXPECT_FALSE(n.fits_int64()) << text;
        EXPECT_EQ(n.int_text(), decimal);
        // as_int refuses a value it cannot hold and throws ValueError rather than truncating.
        EXPECT_THROW(n.as_int(), platform::ValueError);
    }
    // 9223372036854775807 is the int64 maximum, one below the first case above.
    EXPECT_TRUE(value_of("9223372036854775807").fits_int64());
}

// An explicit core tag overrides plain resolution: a quoted '12' becomes an int, '1' becomes the
// float 1.0, !!null drops its text, and the verbatim !<tag:yaml.org,2002:str> is the long form of
// !!str.
TEST(YamlTags, CoreTagsConstructTheirKinds) {
    EXPECT_EQ(py::load("!!str 12"), Node("12"));
    EXPECT_EQ(py::load("!!int '12'"), Node(12));
    EXPECT_EQ(py::load("!!float 1e3"), Node(1000.0));
    EXPECT_EQ(py::load("!!float '1'"), Node(1.0));
    EXPECT_EQ(py::load("!!bool 'TrUe'"), Node(true));
    EXPECT_EQ(py::load("!!null foo"), Node());
    EXPECT_EQ(py::load("! 12"), Node(12));  // the non-specific tag resolves as plain
    EXPECT_EQ(py::load("!!timestamp '2024-1-5'"), Node(py::Date{2024, 1, 5}));
    EXPECT_EQ(py::load("!<tag:yaml.org,2002:str> 1"), Node("1"));
    // !!binary decodes base64 and joins the two lines of the block scalar before decoding.
    EXPECT_EQ(py::load("!!binary |\n  aGVsbG8gd29y\n  bGQ=\n").as_binary(), "hello world");
    EXPECT_EQ(py::load("!!binary AAH/").as_binary(), std::string("\0\x01\xff", 3));

    // !!omap and !!pairs both build a sequence of two-item [key, value] sequences; !!pairs keeps a
    // repeated key, so the second pair's value 2 sits at at(1).at(1).
    Node omap = py::load("!!omap [b: 1, a: 2]");
    EXPECT_EQ(omap, Node(py::Seq{Node(py::Seq{Node("b"), Node(1)}), Node(py::Seq{Node("a"), Node(2)})}));
    Node pairs = py::load("!!pairs [a: 1, a: 2]");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs.at(1).at(1), Node(2));
    // !!set builds a map whose values are all null.
    Node set = py::load("!!set {a, b}");
    ASSERT_TRUE(set.is_map());
    EXPECT_TRUE(set.at("a").is_null());
    EXPECT_EQ(py::load("!!seq [1]"), Node(py::Seq{Node(1)}));
    EXPECT_EQ(py::load("!!map {a: 1}").at("a"), Node(1));
}

// Each case names a substring the ParseError message must hold: tags outside the core set fail, a
// %TAG handle is shown expanded to its full tag, bad scalars for !!int, !!float, !!bool and
// !!timestamp fail, base64 fails on one character, missing padding or non-ASCII bytes, and a core
// tag on the wrong node kind names the kind it found.
TEST(YamlTags, UnknownOrMisusedTagsFail) {
    const std::pair<const char*, const char*> cases[] = {
        {"!foo 12", "'!foo'"},
        {"!!python/tuple [1, 2]", "'tag:yaml.org,2002:python/tuple'"},
        {"a: !!python/object:os.system {}", "python/object:os.system"},
        {"%TAG !e! tag:example.com,2000:\n---\n!e!x 1", "'tag:example.com,2000:x'"},
        {"!!int abc", "invalid integer"},
        {"!!int '0x_'", "invalid integer"},
        {"!!int 1.5", "invalid integer"},
        {"!!float abc", "invalid float"},
        {"!!bool y", "invalid boolean"},
        {"!!timestamp 'soon'", "invalid timestamp"},
        {"!!binary 'a'", "base64"},
        {"!!binary 'YQ'", "base64"},
        {"!!binary '\xc3\xa9'", "base64"},
        {"!!str [1]", "expected a scalar node, but found sequence"},
        {"!!map [1]", "expected a mapping node, but found sequence"},
        {"!!seq {a: 1}", "expected a sequence node, but found mapping"},
        {"!!seq a", "expected a sequence node, but found scalar"},
        {"!!omap [a, b]", "ordered map"},
        {"!!omap [{a: 1, b: 2}]", "ordered map"},
    };
    for (const auto& [text, part] : cases) {
        try {
            py::load(text);
            // ADD_FAILURE, unlike FAIL, does not return, so the remaining cases are still checked.
            ADD_FAILURE() << "loaded: " << text;
        } catch (const platform::ParseError& e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << text << " -> " << e.what();
        }
    }
}

// Each text is out of range: February 30, February 29 of the non-leap 2023, month 13, year 0, hour
// 24, minute 60, second 60 and a 24-hour offset.
TEST(YamlScalars, InvalidTimestampsFail) {
    for (const char* text : {"2024-02-30", "2023-02-29", "2024-13-01", "0000-01-01", "2024-01-05 24:00:00",
                             "2024-01-05 10:60:00", "2024-01-05 10:00:60", "2024-01-05 10:00:00+24"}) {
        EXPECT_THROW(value_of(text), platform::ParseError) << text;
    }
    EXPECT_EQ(value_of("2024-02-29"), Node(py::Date{2024, 2, 29}));
    // 2024 is a leap year, and +23:59 is the largest offset, 23*60+59 = 1439 minutes.
    EXPECT_EQ(value_of("2024-01-05 10:00:00+23:59"), Node(ts(2024, 1, 5, 10, 0, 0, 0, 23 * 60 + 59)));
}

// Trace of the expected order: laid out as b's pairs, then a's, then c's own, the pairs are y:3,
// z:4, x:1, y:2, w:0, x:9; keeping each key's first place and last value gives y:2, z:4, x:9, w:0.
TEST(YamlMappings, MergeKeysFollowTheSafeLoaderOrder) {
    Node list_form = py::load("a: &a {x: 1, y: 2}\nb: &b {y: 3, z: 4}\nc:\n  <<: [*a, *b]\n  w: 0\n  x: 9\n");
    // Reference: {'y': 2, 'z': 4, 'x': 9, 'w': 0}
    const py::Map& c = list_form.at("c").as_map();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].first, Node("y"));
    EXPECT_EQ(c[0].second, Node(2));
    EXPECT_EQ(c[1].first, Node("z"));
    EXPECT_EQ(c[2].first, Node("x"));
    EXPECT_EQ(c[2].second, Node(9));
    EXPECT_EQ(c[3].first, Node("w"));

    // Two merge keys: {'x': 1, 'y': 3, 'z': 4}
    Node two = py::load("a: &a {x: 1, y: 2}\nb: &b {y: 3, z: 4}\nc:\n  <<: *a\n  <<: *b\n");
    // With two separate merge keys, b's later merge replaces y with 3 while x from a stays first.
    EXPECT_EQ(two.at("c").at("y"), Node(3));
    EXPECT_EQ(two.at("c").as_map().front().first, Node("x"));

    // A merge of a mapping that merges itself.
    Node chain = py::load("a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nc: {<<: *b, z: 3}\n");
    // b merges a and c merges b, so c equals a plain mapping of x, y and z in that order.
    EXPECT_EQ(chain.at("c"), py::load("{x: 1, y: 2, z: 3}"));

    // A quoted "<<" is an ordinary key; "=" is text.
    EXPECT_EQ(py::load("'<<': {a: 1}").at("<<").at("a"), Node(1));
    EXPECT_EQ(py::load("=: 1").at("="), Node(1));
    EXPECT_EQ(py::load("a: =").at("a"), Node("="));

    // A merge value must be a mapping or a sequence of mappings; a scalar, or a sequence holding
    // one, fails.
    EXPECT_THROW(py::load("<<: 5\n"), platform::ParseError);
    EXPECT_THROW(py::load("<<: [{a: 1}, 2]\n"), platform::ParseError);
}

// Trace: 1, 1.0 and true are one key that keeps its first place and int kind but takes the last
// value "c"; 0 and false give "e"; ~ and null give "g"; three entries remain.
TEST(YamlMappings, KeysNeedNotBeTextAndRepeatAsPythonKeysDo) {
    // Reference: {1: 'c', 0: 'e', None: 'g'}
    Node dup = py::load("1: a\n1.0: b\ntrue: c\n0: d\nfalse: e\n~: f\nnull: g\n");
    const py::Map& m = dup.as_map();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_TRUE(m[0].first.is_int());
    EXPECT_EQ(m[0].second, Node("c"));
    EXPECT_EQ(m[1].first, Node(0));
    EXPECT_EQ(m[1].second, Node("e"));
    EXPECT_TRUE(m[2].first.is_null());

    // A date key written with "?", a timestamp key and a hex key are found by node; the key 0x10
    // is the int 16, so the text "16" finds nothing.
    Node keys = py::load("? 2024-01-05\n: d\n2024-01-05 10:00:00: t\n0x10: h\n");
    EXPECT_EQ(*keys.find(Node(py::Date{2024, 1, 5})), Node("d"));
    EXPECT_EQ(*keys.find(Node(ts(2024, 1, 5, 10, 0, 0))), Node("t"));
    EXPECT_EQ(*keys.find(Node(16)), Node("h"));
    EXPECT_EQ(keys.find("16"), nullptr);

    // Aware times are one key when they name the same instant.
    Node tz = py::load("2024-01-05 10:00:00Z: a\n2024-01-05 11:00:00+01:00: b\n");
    // 10:00Z and 11:00+01:00 name the same instant, so the second keeps the first's place and its
    // value "b" replaces "a".
    ASSERT_EQ(tz.size(), 1u);
    EXPECT_EQ(tz.as_map()[0].second, Node("b"));
    // The two NaN keys count as one key, although NaN compares unequal as a float.
    EXPECT_EQ(py::load(".nan: 1\n.NaN: 2\n").size(), 1u);

    // The same rule holds for large mappings (indexed lookup).
    std::string text;
    // Keys 0 to 49 are followed by 7.0, which equals the int key 7, so the size stays 50 and entry
    // 7 holds "late".
    for (int i = 0; i < 50; ++i) text += std::to_string(i) + ": v" + std::to_string(i) + "\n";
    text += "7.0: late\n";
    Node big = py::load(text);
    EXPECT_EQ(big.size(), 50u);
    EXPECT_EQ(big.as_map()[7].second, Node("late"));

    // A sequence or mapping used as a key fails.
    EXPECT_THROW(py::load("? [1, 2]\n: x\n"), platform::ParseError);
    EXPECT_THROW(py::load("? {a: 1}\n: x\n"), platform::ParseError);
}

// Empty input, a lone comment and a bare "---" each load as null; a document closed by "..." loads
// as usual.
TEST(YamlDocuments, ExactlyOneDocument) {
    EXPECT_TRUE(py::load("").is_null());
    EXPECT_TRUE(py::load("# only a comment\n").is_null());
    EXPECT_TRUE(py::load("---\n").is_null());
    EXPECT_EQ(py::load("--- 5\n...\n"), Node(5));
    try {
        py::load("a: 1\n---\nb: 2\n");
        FAIL();
    } catch (const platform::ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("expected a single document"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}

// Each case names the substring its ParseError message must hold: a line for syntax errors, or the
// anchor name for alias errors.
TEST(YamlDocuments, SyntaxErrorsNameLineAndColumn) {
    const std::pair<const char*, const char*> cases[] = {
        {"a: 1\n  b: 2\n", "line 2"},
        {"a: [1, 2\n", "line 2"},
        {"key: 'unterminated\n", "line"},
        {"- a\nb: c\n", "line 2"},
        {"a: *nope\n", "undefined alias 'nope'"},
        {"a: &x 1\nb: &x 2\n", "duplicate anchor 'x'"},
        {"a: &x [1, *x]\n", "recursive alias 'x'"},
        {"a: \"\\xff\x01\"\n", "line"},
    };
    for (const auto& [text, part] : cases) {
        try {
            py::load(text);
            ADD_FAILURE() << "loaded: " << text;
        } catch (const platform::ParseError& e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << text << " -> " << e.what();
        }
    }
    // A raw 0xFF byte is not UTF-8.
    EXPECT_THROW(py::load("a: \xff\n"), platform::ParseError);              // invalid UTF-8
    EXPECT_THROW(py::load(std::string("a: b\0c\n", 7)), platform::ParseError);  // control character
}

TEST(YamlAliases, SharedValuesLoad) {
    Node doc = py::load("base: &b {host: h1, ports: [1, 2]}\nx: *b\ny: *b\nname: &n text\nz: *n\n");
    EXPECT_EQ(doc.at("x"), doc.at("base"));
    // Both aliases of b give the very same map object, as its address shows.
    EXPECT_EQ(&doc.at("x").as_map(), &doc.at("y").as_map());  // shared, not copied
    EXPECT_EQ(doc.at("z"), Node("text"));
}

// a holds nine scalars and each of b to j holds nine aliases of the one before, so j alone would
// expand to 9^10 = 3486784401 scalars; the load must stop on its alias budget instead.
TEST(YamlAliases, AliasBombFailsFast) {
    std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c) {
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 9; ++i) bomb += std::string(i ? ", *" : "*") + prev;
        bomb += "]\n";
        prev = c;
    }
    try {
        py::load(bomb);
        FAIL() << "the alias bomb loaded";
    } catch (const platform::ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("aliases expand"), std::string::npos) << e.what();
    }

    // The same shape within the budget loads.
    py::LoadOptions small;
    // With a budget of 100, three copies of a two-item list load, while eleven copies of a
    // nine-item list do not.
    small.max_alias_nodes = 100;
    EXPECT_NO_THROW(py::load("a: &a [1, 2]\nb: [*a, *a, *a]\n", small));
    EXPECT_THROW(py::load("a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9]\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n", small),
                 platform::ParseError);

    // Merges count too.
    std::string merges = "a0: &a0 {k: v}\n";
    // Each a(i) merges two copies of a(i-1) and lists two more, so the expansion grows about
    // fourfold per level over 29 levels; merged copies count against the same budget.
    for (int i = 1; i < 30; ++i)
        merges += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: [*a" + std::to_string(i - 1) +
                  ", *a" + std::to_string(i - 1) + "], k" + std::to_string(i) + ": [*a" + std::to_string(i - 1) +
                  ", *a" + std::to_string(i - 1) + "]}\n";
    EXPECT_THROW(py::load(merges), platform::ParseError);
}

TEST(YamlAliases, NestingIsBounded) {
    // flow(n) is n opening brackets then n closing ones, n levels deep.
    auto flow = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 512 levels load and 513 fail, so the default limit is 512; 200000 levels must likewise end
    // in ParseError.
    EXPECT_NO_THROW(py::load(flow(512)));
    EXPECT_THROW(py::load(flow(513)), platform::ParseError);
    EXPECT_THROW(py::load(flow(200000)), platform::ParseError);

    std::string block;
    // Each line nests a mapping one space deeper than the last, giving 600 levels of block
    // mappings.
    for (int i = 0; i < 600; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
    EXPECT_THROW(py::load(block), platform::ParseError);

    // Depth reached through an alias counts at its expanded depth.
    py::LoadOptions opts;
    opts.max_depth = 10;
    // The root mapping counts as a level: b's value is 1 + 2 + 8 = 11 levels deep, past 10, while
    // "b: *a" reaches only 1 + 8 = 9.
    std::string deep = "a: &a " + flow(8) + "\nb: [[*a]]\n";
    EXPECT_THROW(py::load(deep, opts), platform::ParseError);
    EXPECT_NO_THROW(py::load("a: &a " + flow(8) + "\nb: *a\n", opts));
}

// A missing key and an out-of-range index both throw KeyError; the wrong kind for as_int, as_str,
// find or size throws TypeError, and an empty mapping has size 0.
TEST(YamlNode, Accessors) {
    Node doc = py::load("name: job\ncount: 3\nlist: [a, 1]\nempty: {}\n");
    EXPECT_EQ(doc.at("name").as_str(), "job");
    EXPECT_EQ(doc.at("count").as_int(), 3);
    EXPECT_EQ(doc.at("list").at(1).as_int(), 1);
    EXPECT_EQ(doc.find("missing"), nullptr);
    EXPECT_THROW(doc.at("missing"), platform::KeyError);
    EXPECT_THROW(doc.at("list").at(2), platform::KeyError);
    EXPECT_THROW(doc.at("name").as_int(), platform::TypeError);
    EXPECT_THROW(doc.at("count").as_str(), platform::TypeError);
    EXPECT_THROW(doc.at("list").find("a"), platform::TypeError);
    EXPECT_THROW(doc.at("count").size(), platform::TypeError);
    EXPECT_EQ(doc.at("empty").size(), 0u);
    EXPECT_TRUE(doc.at("list").is_seq());
    EXPECT_FALSE(doc.at("list").is_scalar());
    EXPECT_EQ(py::kind_name(Kind::Timestamp), "timestamp");
}

class YamlFile : public ::testing::Test {
protected:
    // SetUp creates a temporary directory and TearDown removes it with everything inside.
    void SetUp() override { dir_ = platform::fs::make_temp_dir("tesmar-yaml-test."); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(YamlFile, LoadFile) {
    auto good = dir_ / "results.yaml";
    // The file starts with a UTF-8 byte order mark, which load_file must skip; ".5" gives 500000
    // microseconds and no offset.
    platform::fs::write_file_atomic(good, "\xEF\xBB\xBFreport:\n  starttime: 2024-03-05 10:20:30.5\n");
    EXPECT_EQ(py::load_file(good).at("report").at("starttime"), Node(ts(2024, 3, 5, 10, 20, 30, 500000)));
    // A missing file throws NotFoundError, and a directory given as the file throws OSError.
    EXPECT_THROW(py::load_file(dir_ / "missing.yaml"), platform::NotFoundError);
    EXPECT_THROW(py::load_file(dir_), platform::OSError);
    auto bad = dir_ / "bad.yaml";
    platform::fs::write_file_atomic(bad, "a: !custom 1\n");
    try {
        py::load_file(bad);
        FAIL();
    } catch (const platform::ParseError& e) {
        // A ParseError from a file names the file and the rejected tag.
        EXPECT_NE(std::string(e.what()).find("bad.yaml"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("!custom"), std::string::npos) << e.what();
    }
}

}  // namespace
