// AttrDict: a mapping with text keys, kept in insertion order, whose entries can also be
// read by name as attributes (attr("tasklog") is the entry "tasklog").
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesmar::datastructures {

[[noreturn]] void throw_missing_key(std::string_view key);
[[noreturn]] void throw_missing_attribute(std::string_view name);

// Lookups scan the entries in order, so each one takes time linear in the size. Keys stay distinct
// because operator[] only appends a key that find did not see.
template <class V>
class AttrDict {
public:
    using value_type = std::pair<std::string, V>;

    AttrDict() = default;
    AttrDict(std::initializer_list<value_type> entries) {
        // A key repeated in the list keeps its first position and takes its last value:
        // {{"a",1},{"b",2},{"a",3}} yields a=3 and b=2, in the order a, b.
        for (const auto& e : entries) (*this)[e.first] = e.second;
    }

    // Inserts a default value at the end when the key is new; an existing key keeps its place.
    V& operator[](std::string_view key) {
        if (auto* v = find(key)) return *v;
        entries_.emplace_back(std::string(key), V{});
        // The reference points into the vector, so a later insertion or erase can invalidate it;
        // the same holds for the references that at and attr return.
        return entries_.back().second;
    }
    V& at(std::string_view key) {
        if (auto* v = find(key)) return *v;
        // throw_missing_key is [[noreturn]], so control never reaches the end of the function
        // without a value.
        throw_missing_key(key);
    }
    const V& at(std::string_view key) const {
        if (auto* v = find(key)) return *v;
        throw_missing_key(key);
    }
    const V& attr(std::string_view name) const {
        if (auto* v = find(name)) return *v;
        // This is the same lookup as at; only the error raised for an absent name differs.
        throw_missing_attribute(name);
    }
    V& attr(std::string_view name) {
        if (auto* v = find(name)) return *v;
        throw_missing_attribute(name);
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    bool erase(std::string_view key) {
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const value_type& e) { return e.first == key; });
        // An absent key leaves the entries untouched and returns false. Otherwise the later
        // entries shift down and keep their relative order.
        if (it == entries_.end()) return false;
        entries_.erase(it);
        return true;
    }
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& e : entries_) out.push_back(e.first);
        return out;
    }
    std::vector<V> values() const {
        std::vector<V> out;
        for (const auto& e : entries_) out.push_back(e.second);
        return out;
    }
    // Iteration yields the stored pairs in insertion order. A key changed through these iterators
    // must stay distinct from the others, since find returns the first match.
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    V* find(std::string_view key) {
        for (auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    const V* find(std::string_view key) const {
        for (const auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    std::vector<value_type> entries_;
};

}  // namespace tesmar::datastructures
