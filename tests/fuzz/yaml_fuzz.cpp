// The YAML loader: any text loads or fails with a platform error, within its alias and nesting
// budgets (an alias bomb must fail fast, not exhaust memory).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/yaml/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)platform::yaml::load(text);
    } catch (const platform::Error&) {
    }
    return 0;
}
