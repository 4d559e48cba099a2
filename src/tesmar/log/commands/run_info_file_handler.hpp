// File access over the run directory of a running job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tesmar/log/commands/file_handler.hpp"
#include "tesmar/log/commands/live_tail.hpp"

namespace tesmar::log::commands::archive {

// File access over the run directory of a running job, with the position a live tail starts
// from and the live tail itself.
class RunInfoFileHandler : public FileHandler {
public:
    explicit RunInfoFileHandler(std::filesystem::path runinfo_dir);

    // The job's reporter socket: dir / "reporter.sock" (not checked).
    std::string socketpath;

    // stdinput with the pairs of ESCAPE_STD applied in order.
    static std::string _escape(std::string stdinput);

    // TailStart {start_line, start_bytes, section_start_bytes}: where a tail showing the last
    // line_offset + 1 lines from byte start_bytes on begins. The file is read on the workers.
    Awaitable<Value> get_tail_start(std::string filename, std::int64_t start_bytes = 0, std::int64_t line_offset = 20);
    // The live tail of `filename` from byte start_bytes. The name is checked on the first next().
    std::unique_ptr<LiveTail> tailing_file(std::string filename, std::int64_t start_bytes = 0);

    // The checked path of a name relative to the run directory: inside it component by
    // component, also after resolving symbolic links; refused when absolute or leaving it.
    std::filesystem::path confined(const std::string& filename) const;

    // The run directory's tree as FileHandler lists it, with what the job may leave in it kept
    // in bounds: a symbolic link that leads out of the directory (or nowhere) is left out, a
    // link back to a directory the walk is in is listed but not walked again, and a directory
    // that cannot be read is listed without its contents.
    Awaitable<Value> listdir(std::optional<std::string> folder = std::nullopt, std::int64_t _depth = 0,
                             Value _parent_id = 0) override;

protected:
    std::optional<ListedEntry> list_entry(const std::filesystem::path& path, const std::string& folder) const override;
};

}  // namespace tesmar::log::commands::archive
