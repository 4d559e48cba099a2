// Private temporary working directories and the clean-up of those a viewer left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace tesmar::log::commands::archive {

// Name prefix of an archive's temporary working directory.
inline constexpr std::string_view TEMP_DIR_PREFIX = "tesmar.logviewer.";

// A private temporary directory, removed with everything in it when its owner goes (only in
// the process that made it: a forked child leaves its parent's directory alone).
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(std::string_view prefix);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }
    bool removed() const { return removed_; }
    // Removes the directory now; throws platform::OSError when it cannot.
    void remove();

private:
    std::filesystem::path path_;
    pid_t owner_;
    bool removed_ = false;
    int hold_fd_ = -1;
};

// A temporary working directory untouched for this long, that no viewer holds, was left by a
// viewer that ended without cleaning up.
inline constexpr long STALE_AFTER_SECONDS = 60;
// Removes such directories of this user (called when a viewer starts).
void remove_stale_working_dirs();

}  // namespace tesmar::log::commands::archive
