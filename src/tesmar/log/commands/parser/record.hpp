// Building the readers' records: mappings filled key by key from empty, in the order the
// tree shows them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tesmar::log::commands::parser {

// An empty mapping with room for `entries` keys.
inline nlohmann::ordered_json new_record(std::size_t entries) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r.get_ref<nlohmann::ordered_json::object_t&>().reserve(entries);
    return r;
}

// Appends an entry known not to be in the mapping yet: no search, and so no check.
inline void put(nlohmann::ordered_json& obj, std::string_view key, nlohmann::ordered_json v) {
    obj.get_ref<nlohmann::ordered_json::object_t&>().emplace_back(std::string(key), std::move(v));
}

template <std::size_t N>
void put(nlohmann::ordered_json& obj, const char (&key)[N], nlohmann::ordered_json v) {
    put(obj, std::string_view(key, N - 1), std::move(v));
}

}  // namespace tesmar::log::commands::parser
