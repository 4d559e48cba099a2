// Marker files in an archive's working directory.
#pragma once

#include <exception>
#include <filesystem>
#include <string_view>

namespace tesmar::log::commands::archive {

// Present while a parse (PARSING_FLAG) or a whole-archive extraction (ARCHIVE_FILE) runs.
inline constexpr std::string_view PARSING_FLAG = ".parsing";
inline constexpr std::string_view ARCHIVE_FILE = ".archives";

// A marker file in a working directory that exists while an operation runs: made (or its time
// refreshed) on construction, removed on destruction however the operation ends.
class FileFlag {
public:
    FileFlag(const std::filesystem::path& dir, std::string_view name);
    ~FileFlag();
    FileFlag(const FileFlag&) = delete;
    FileFlag& operator=(const FileFlag&) = delete;
    // Removes the marker now; a failure other than its being gone already is thrown.
    void remove();
    // Ends the operation that ran under the marker: removes it, then rethrows the operation's
    // failure, if any. A failed removal is thrown in place of that failure.
    void finish(std::exception_ptr failure);

private:
    std::filesystem::path path_;
    bool present_ = false;
};

}  // namespace tesmar::log::commands::archive
