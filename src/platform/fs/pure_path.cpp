#include "platform/fs/fs.hpp"

namespace platform::fs {

std::string pure_path_text(std::string_view path) { return pure_path_join({}, path); }

std::string pure_path_join(std::string_view base, std::string_view name) {
    // An absolute name stands alone, as a join with it does.
    if (!name.empty() && name.front() == '/') base = {};
    const std::string_view first = base.empty() ? name : base;
    std::string out;
    out.reserve(base.size() + name.size() + 1);
    // POSIX leaves the meaning of exactly two leading slashes open, so they are kept.
    if (first.starts_with("//") && !first.starts_with("///")) out = "//";
    else if (first.starts_with("/")) out = "/";
    const std::size_t root = out.size();
    auto add = [&](std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t slash = text.find('/', i);
            const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
            const std::string_view part = text.substr(i, end - i);
            if (!part.empty() && part != ".") {
                if (out.size() > root) out.push_back('/');
                out.append(part);
            }
            i = end + 1;
        }
    };
    add(base);
    add(name);
    if (out.empty()) out = ".";
    return out;
}

}  // namespace platform::fs
