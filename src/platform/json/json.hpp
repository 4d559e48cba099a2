// JSON as the job runner writes it, the parsed-result cache layout, and standard JSON for
// the browser. Values are nlohmann::ordered_json: key order is part of every contract.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::json {

using Value = nlohmann::ordered_json;

// Parses one JSON document the way a Python job runner writes and reads it: NaN, Infinity
// and -Infinity are accepted as numbers; a duplicate key keeps its first place and takes the
// last value. Integers stay integers while they fit 64 bits (negative ones as int64, others
// as uint64, as nlohmann's own parser stores them); a larger integer becomes the nearest
// float. A lone surrogate escape ("\udc80", "\ud800": a job runner's undecodable byte) is
// kept as the three bytes UTF-8 would give that code point; an escaped pair is one character.
// Throws platform::ParseError with a short message and the line and column on malformed
// input, invalid UTF-8 in a string, nesting deeper than 1000 levels, and the spellings
// Python's reader refuses ("Inf", "-NaN", ...).
Value parse(std::string_view text);

// Builds a Value from a stream of events, as parse() does: a repeated key keeps its first
// place and takes the last value. Each container is made once, at its end, with its final
// size. Another intake (a YAML document, say) can build its values with it too.
class TreeBuilder {
public:
    TreeBuilder() = default;
    TreeBuilder(const TreeBuilder&) = delete;
    TreeBuilder& operator=(const TreeBuilder&) = delete;

    // A scalar, or a finished container made elsewhere.
    void value(Value&& v);
    void start_object();
    void start_array();
    // The key of the next value of the open object.
    void key(std::string_view k);
    // Ends the innermost open object or array.
    void end_object();
    void end_array();

    // Containers open now.
    std::size_t depth() const { return frames_.size(); }
    // The document once every container has ended (null when nothing came).
    Value take() { return std::move(root_); }

private:
    struct Frame {
        std::size_t values;  // its first member on values_
        std::size_t keys;    // its first key on keys_ (objects)
        std::size_t slot;    // member the next value replaces (a repeated key), or kAppend
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // large objects
    };
    static constexpr std::size_t kAppend = static_cast<std::size_t>(-1);

    void close(Value&& v);

    std::vector<Frame> frames_;
    std::vector<Value> values_;     // members of the open containers, in order
    std::vector<std::string> keys_;  // keys of the open objects
    Value root_;
};

// Reads and parses a whole file. Throws platform::NotFoundError / platform::OSError when the
// file cannot be read, platform::ParseError when it does not parse.
Value parse_file(const std::filesystem::path& path);

// The parsed-result cache layout: ", " and ": " separators, no indentation, ASCII only with
// \uXXXX escapes (lower-case hex, surrogate pairs above U+FFFF), floats as Python's repr
// writes them (shortest round-trip digits; positional with ".0" when the decimal exponent is
// in [-4, 16), else d.ddde+XX), bare NaN / Infinity / -Infinity; a binary value as the text
// Python's str() gives bytes; a lone surrogate kept by parse() as its "\udXXX" escape.
// Throws platform::ValueError for a string that is not UTF-8 otherwise.
std::string dump_cache(const Value& value);

// Standard compact JSON for the browser: UTF-8, non-finite numbers become null; bytes that
// are not UTF-8 are replaced by U+FFFD rather than failing the answer, and so is each lone
// surrogate kept by parse().
std::string dump_browser(const Value& value);

}  // namespace platform::json
