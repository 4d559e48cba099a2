// Internals of the web application shared by its two translation units.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/web/web.hpp"

namespace platform::web {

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
