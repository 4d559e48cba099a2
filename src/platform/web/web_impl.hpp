// Internals of the web application shared by its two translation units.
#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/ascii.hpp"
#include "platform/web/web.hpp"

namespace platform::web {

// A lookup table of the ASCII letters and digits and `others`, for character-class checks.
constexpr std::array<bool, 256> alnum_and(std::string_view others) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (char c : others) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}

inline bool all_in(std::string_view text, const std::array<bool, 256>& table) {
    return std::all_of(text.begin(), text.end(), [&table](char c) { return table[static_cast<unsigned char>(c)]; });
}

// Header names compare without regard to ASCII case (and to nothing else: no locale).
using platform::text::ascii_iequals;

struct Route {
    std::string method;
    std::vector<std::string> segments;  // literal text, or a name when is_param
    std::vector<bool> is_param;
    Handler handler;
};

struct StaticMount {
    std::vector<std::string> prefix;  // decoded segments
    std::filesystem::path directory;
};

struct PrefixMount {
    std::string prefix;  // raw (encoded) path prefix
    PrefixHandler handler;
};

struct Application::Impl {
    std::vector<Route> routes;
    std::vector<StaticMount> statics;
    std::vector<PrefixMount> prefixes;

    const PrefixMount* prefix_for(std::string_view raw_path) const {
        for (const auto& mount : prefixes) {
            if (raw_path.starts_with(mount.prefix)) {
                return &mount;
            }
        }
        return nullptr;
    }
};

// The raw (still encoded) path of a request target; "/" when it has none.
std::string raw_path_of(std::string_view target);

}  // namespace platform::web
