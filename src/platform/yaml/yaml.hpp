// YAML 1.1 safe loading on libyaml, with the value resolution a Python job runner's safe
// loader applies: yes/no/on/off booleans, octal, binary, hexadecimal and base-60 integers,
// floats with .inf/.nan, timestamps, merge keys (<<), anchors and aliases, and mappings whose
// keys need not be text. Only the core tags are accepted; any other tag fails the load.
//
// Values load into Node, a small immutable tree. Copying a Node is cheap: collections are
// shared, as an alias shares the anchored value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::yaml {

enum class Kind { Null, Bool, Int, Float, Str, Timestamp, Date, Binary, Seq, Map };

// Name of a kind for messages: "null", "bool", "int", "float", "str", "timestamp", "date",
// "binary", "seq", "map".
std::string_view kind_name(Kind kind);

struct Date {
    int year = 1;
    int month = 1;
    int day = 1;
    friend bool operator==(const Date&, const Date&) = default;
};

// A date-time with microseconds; `utc_offset_minutes` is set when the text carried a zone
// ("Z" gives 0), and unset for a naive time.
struct Timestamp {
    Date date;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<int> utc_offset_minutes;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

class Node;
using Seq = std::vector<Node>;
using Map = std::vector<std::pair<Node, Node>>;  // in document order, keys unique

class Node {
public:
    Node() = default;  // null
    explicit Node(bool b) : v_(b) {}
    explicit Node(std::int64_t i) : v_(i) {}
    explicit Node(int i) : v_(static_cast<std::int64_t>(i)) {}
    explicit Node(double d) : v_(d) {}
    explicit Node(std::string s) : v_(std::move(s)) {}
    explicit Node(const char* s) : v_(std::string(s)) {}
    explicit Node(Date d) : v_(d) {}
    explicit Node(Timestamp t) : v_(t) {}
    explicit Node(Seq s) : v_(std::make_shared<const Seq>(std::move(s))) {}
    explicit Node(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
    static Node binary(std::string bytes);
    // An integer beyond 64 bits, from its decimal text ("-123..."): it stays exact as text.
    static Node big_int(std::string decimal);

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_float() const { return kind() == Kind::Float; }
    bool is_str() const { return kind() == Kind::Str; }
    bool is_timestamp() const { return kind() == Kind::Timestamp; }
    bool is_date() const { return kind() == Kind::Date; }
    bool is_binary() const { return kind() == Kind::Binary; }
    bool is_seq() const { return kind() == Kind::Seq; }
    bool is_map() const { return kind() == Kind::Map; }
    bool is_scalar() const { return !is_seq() && !is_map(); }

    // Accessors of one kind; a node of another kind gives platform::TypeError.
    bool as_bool() const;
    // platform::ValueError for an integer beyond 64 bits (see fits_int64, int_text).
    std::int64_t as_int() const;
    bool fits_int64() const;            // an Int that as_int() can return
    std::string int_text() const;       // decimal text of any Int
    double as_float() const;
    const std::string& as_str() const;
    const Timestamp& as_timestamp() const;
    const Date& as_date() const;
    const std::string& as_binary() const;  // the decoded bytes
    const Seq& as_seq() const;
    const Map& as_map() const;

    // Number of items of a Seq or pairs of a Map (platform::TypeError otherwise).
    std::size_t size() const;

    // Map lookup by text key: nullptr when absent; platform::TypeError when not a Map.
    const Node* find(std::string_view key) const;
    // Map lookup by any key, with the loader's key equality (1, 1.0 and true are one key).
    const Node* find(const Node& key) const;
    // As find, but a missing key gives platform::KeyError.
    const Node& at(std::string_view key) const;
    // Seq item; platform::KeyError when out of range.
    const Node& at(std::size_t index) const;

    // Value equality as the loader compares keys, extended to lists and mappings (mappings
    // compare as sets of pairs). Integers, floats and booleans compare by number value.
    friend bool operator==(const Node& a, const Node& b);

private:
    struct BigInt {
        std::string text;
    };
    struct Binary {
        std::string bytes;
    };
    std::variant<std::monostate, bool, std::int64_t, BigInt, double, std::string, Timestamp, Date,
                 Binary, std::shared_ptr<const Seq>, std::shared_ptr<const Map>>
        v_;
};

struct LoadOptions {
    // Deepest nesting of sequences and mappings, aliases counted at their expanded depth.
    std::size_t max_depth = 512;
    // Nodes that aliases may add to the document, counted as if every alias were expanded
    // in place; this stops an alias bomb before anything walks it.
    std::size_t max_alias_nodes = 1'000'000;
};

// Loads the single document of `text`: an empty stream gives a null Node. Throws
// platform::ParseError (with line and column) for malformed YAML, a second document, an
// unknown tag, a value its tag cannot take, an undefined, recursive or duplicate anchor use,
// a list or mapping used as a key, or a budget of `options` exceeded.
Node load(std::string_view text, const LoadOptions& options = {});

// Takes a document as the loader composes it, event by event, for a caller that builds a
// tree of its own without a Node tree in between.
class Sink {
public:
    virtual void start_map() = 0;
    virtual void start_seq() = 0;
    virtual void end() = 0;                        // of the innermost open map or seq
    virtual void key(std::string_view text) = 0;   // the next key of the open map
    virtual void text(std::string_view text) = 0;  // a str scalar
    virtual void scalar(Node value) = 0;           // any other scalar (never a Seq or Map)

protected:
    ~Sink() = default;
};

// Loads the single document of `text` into `sink`, with load()'s checks and errors, when the
// document needs nothing that only a Node tree can hold: no anchors or aliases, no merge
// keys, no !!set, !!omap or !!pairs, and only text keys. Returns false as soon as it meets
// one of those, having fed part of the document: the caller then uses load(). A key that
// repeats in a mapping is passed on each time; the sink keeps its first place and its last
// value, as load() does. An empty stream feeds nothing.
bool load_into(std::string_view text, Sink& sink, const LoadOptions& options = {});

// As load_into() on a file, read through a small buffer rather than whole. Also returns false
// when the file cannot be read or does not load: load_file() then gives the error.
bool load_file_into(const std::filesystem::path& path, Sink& sink, const LoadOptions& options = {});

// Reads and loads a whole file. Throws platform::NotFoundError / platform::OSError when the
// file cannot be read, platform::ParseError as load() does (the message names the file).
Node load_file(const std::filesystem::path& path, const LoadOptions& options = {});

}  // namespace platform::yaml
