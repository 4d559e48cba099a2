// The streaming load must give the tree that load() gives, and step aside (return false) for
// whatever only a node tree can hold.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "platform/json/json.hpp"
#include "platform/yaml/yaml.hpp"

namespace {

using platform::json::Value;
namespace yaml = platform::yaml;

// Scalars the way a test can compare them: the kinds JSON holds as themselves, any other
// kind as its kind name.
Value scalar_value(const yaml::Node& n) {
    switch (n.kind()) {
        case yaml::Kind::Null: return nullptr;
        case yaml::Kind::Bool: return n.as_bool();
        // Int nodes beyond int64 compare as their decimal text, so the 30-digit value in the
        // streamed documents still matches.
        case yaml::Kind::Int: return n.fits_int64() ? Value(n.as_int()) : Value(n.int_text());
        case yaml::Kind::Float: return n.as_float();
        case yaml::Kind::Str: return n.as_str();
        // Any other kind becomes its kind name in angle brackets, such as "<timestamp>", so both
        // loads only need to agree on the kind.
        default: return std::string("<") + std::string(yaml::kind_name(n.kind())) + ">";
    }
}

// Converts a node tree the way the sink builds its tree; keys are read with as_str, so it suits
// only trees whose keys are text, which the streamed documents have.
Value from_node(const yaml::Node& n) {
    if (n.is_seq()) {
        Value out = Value::array();
        for (const auto& item : n.as_seq()) out.push_back(from_node(item));
        return out;
    }
    if (n.is_map()) {
        Value out = Value::object();
        for (const auto& [k, v] : n.as_map()) out[k.as_str()] = from_node(v);
        return out;
    }
    return scalar_value(n);
}

// Forwards each streamed event to a JSON TreeBuilder; end() closes an object or an array by the
// top flag of `open`, which this class reads but never pushes, so each start must push one.
class BuildingSink : public yaml::Sink {
public:
    void start_map() override { tree.start_object(); }
    void start_seq() override { tree.start_array(); }
    void end() override {
        if (open.back()) tree.end_object(); else tree.end_array();
        open.pop_back();
    }
    void key(std::string_view text) override { tree.key(text); }
    // text() takes a string as given, while scalar() gets a resolved node and maps it through
    // scalar_value.
    void text(std::string_view text) override { tree.value(Value(std::string(text))); }
    void scalar(yaml::Node value) override { tree.value(scalar_value(value)); }

    // The value under construction, taken out once the document ends.
    platform::json::TreeBuilder tree;
    // One flag per open container, true for a map.
    std::vector<bool> open;
};

// Records which kind each open container is, so end() closes the right one.
class Sink : public BuildingSink {
public:
    void start_map() override { open.push_back(true); BuildingSink::start_map(); }
    void start_seq() override { open.push_back(false); BuildingSink::start_seq(); }
};

// Each document must stream successfully and give the same value as converting load()'s node tree;
// the cases cover empty input, a lone scalar, flow and block collections, resolved scalars, a
// repeated key and an integer past int64.
TEST(YamlSink, StreamedTreeEqualsTheNodeTree) {
    const std::vector<std::string> docs = {
        "",
        "plain text",
        "a: 1\nb: [x, 2.5, true, null, ~]\nc: {d: e}\n",
        "report:\n  tasks:\n    - name: t1\n      sections: []\n    - name: t2\n      result: passed\n",
        "n: 0x1F\no: 017\ns: 1:30\nf: .inf\ny: yes\nd: 2024-03-05\nt: 2024-03-05 10:15:00.25+01:00\n",
        "dup: 1\nother: 2\ndup: 3\n",  // first place, last value
        "- - - deep\n- '': empty key\n- \"quoted: text\"\n",
        "big: 123456789012345678901234567890\nneg: -42\n",
    };
    for (const auto& doc : docs) {
        Sink sink;
        // ASSERT stops at the first document the stream declines; the document text is printed
        // with the failure.
        ASSERT_TRUE(yaml::load_into(doc, sink)) << doc;
        EXPECT_EQ(sink.tree.take(), from_node(yaml::load(doc))) << doc;
    }
}

// Anchors and aliases, a merge key, an int key, a date key, !!set and !!omap need the node tree,
// so load_into must return false, and load() must still accept each one.
TEST(YamlSink, StepsAsideForWhatOnlyANodeTreeHolds) {
    const std::vector<std::string> docs = {
        "a: &x 1\nb: *x\n",
        "base: &b {k: 1}\nderived:\n  <<: *b\n  j: 2\n",
        "1: one\n",
        "2024-03-05: dated key\n",
        "s: !!set {a, b}\n",
        "o: !!omap [{a: 1}]\n",
    };
    for (const auto& doc : docs) {
        Sink sink;
        EXPECT_FALSE(yaml::load_into(doc, sink)) << doc;
        EXPECT_NO_THROW(yaml::load(doc)) << doc;
    }
}

TEST(YamlSink, BadDocumentsNeverLoadQuietly) {
    // An unterminated flow sequence, two documents and an unknown tag; load_into may throw
    // ParseError or return false, but it must never report success, and load() must throw.
    for (const std::string doc : {"a: [1, 2\n", "one\n---\ntwo\n", "x: !python/object {}\n"}) {
        Sink sink;
        bool streamed = false;
        try {
            streamed = yaml::load_into(doc, sink);
        } catch (const platform::ParseError&) {
        }
        EXPECT_FALSE(streamed) << doc;
        EXPECT_THROW(yaml::load(doc), platform::ParseError) << doc;
    }
}

TEST(JsonTreeBuilder, RepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
    platform::json::TreeBuilder b;
    // Trace: "a" is set to 1, "b" to ["x"], then "a" again to {"n": null}; the dump shows "a"
    // still first, holding the object.
    b.start_object();
    b.key("a"); b.value(Value(1));
    b.key("b"); b.start_array(); b.value(Value("x")); b.end_array();
    b.key("a"); b.start_object(); b.key("n"); b.value(Value(nullptr)); b.end_object();
    b.end_object();
    // depth() is 0 once every start has its matching end.
    EXPECT_EQ(b.depth(), 0u);
    EXPECT_EQ(platform::json::dump_cache(b.take()), R"({"a": {"n": null}, "b": ["x"]})");

    // A large object takes the indexed path: the same rule.
    platform::json::TreeBuilder big;
    big.start_object();
    // Keys k0 to k199 are all distinct; k7 is then repeated, so the size stays 200, k7 stays at
    // position 7 and holds "last".
    for (int i = 0; i < 200; ++i) { big.key("k" + std::to_string(i)); big.value(Value(i)); }
    big.key("k7"); big.value(Value("last"));
    big.end_object();
    Value v = big.take();
    ASSERT_EQ(v.size(), 200u);
    EXPECT_EQ(v.begin().key(), "k0");
    EXPECT_EQ(std::next(v.begin(), 7).key(), "k7");
    EXPECT_EQ(v.at("k7"), "last");
}

}  // namespace
