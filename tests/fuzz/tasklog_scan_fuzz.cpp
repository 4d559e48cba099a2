// The scan of a task log's lines for device command executions: any lines give executions or
// a platform error, and every execution found can be written as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "tesmar/log/commands/parser/executions/executions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> lines;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = text.find('\n', i);
        j = j == std::string_view::npos ? text.size() : j + 1;
        lines.push_back(text.substr(i, j - i));
        i = j;
    }
    tesmar::log::commands::parser::ScanSection section;
    section.host = "harbor";
    section.logfile = "TaskLog.Task-1";
    section.section_id = "1";
    try {
        const auto found = tesmar::log::commands::parser::scan_executions(lines, section);
        (void)found.to_json();
    } catch (const platform::Error&) {
    }
    return 0;
}
