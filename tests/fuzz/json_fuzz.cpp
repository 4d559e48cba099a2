// JSON intake as the job runner writes it (NaN, Infinity, duplicate keys): any text either
// parses or fails with the parse error, and a parsed value can be written both ways.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto value = platform::json::parse(text);
        (void)platform::json::dump_browser(value);
        (void)platform::json::dump_cache(value);
    } catch (const platform::Error&) {
    }
    return 0;
}
