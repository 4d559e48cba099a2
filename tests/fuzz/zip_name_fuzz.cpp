// The zip member-name sanitiser: whatever a member is called, the name it is written under
// never climbs, is never absolute, and sanitising it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/zip/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string safe = platform::zip::sanitize_member_name(name);
    if (safe.starts_with('/') || safe.ends_with('/')) __builtin_trap();
    std::size_t i = 0;
    while (i <= safe.size() && !safe.empty()) {
        std::size_t j = safe.find('/', i);
        if (j == std::string::npos) j = safe.size();
        const std::string_view part = std::string_view(safe).substr(i, j - i);
        if (part.empty() || part == "." || part == "..") __builtin_trap();
        i = j + 1;
    }
    if (platform::zip::sanitize_member_name(safe) != safe) __builtin_trap();
    return 0;
}
