// File-system helpers shared by the viewer: private temporary directories, confinement of
// paths that come from outside input, MIME guesses, atomic writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

// Makes a fresh directory under the system's temporary directory whose name starts with
// `prefix`, readable by the user only (mode 0700). Throws platform::OSError, and
// platform::ValueError for a prefix holding a "/" or a NUL byte.
std::filesystem::path make_temp_dir(std::string_view prefix);

// Marks a directory as held by this process for as long as the returned descriptor is open
// (an advisory lock on the directory itself, so nothing is added to its listing). Returns the
// descriptor (close-on-exec), or -1 when the directory cannot be opened.
int hold_directory(const std::filesystem::path& dir);

// Removes the directories under the system's temporary directory whose names start with
// `prefix`, that belong to this user, that no process holds (hold_directory) and that have not
// changed for `min_age_seconds`. Returns the paths removed. Never throws.
std::vector<std::filesystem::path> remove_unheld_temp_dirs(std::string_view prefix, long min_age_seconds);

// Directories to remove when the process must end at once (a second Ctrl-C): registered while
// they exist. Thread-safe.
void register_for_emergency_removal(const std::filesystem::path& dir);
void unregister_for_emergency_removal(const std::filesystem::path& dir);
// Removes every registered directory now (repeating while another thread still writes in one).
void remove_registered_now() noexcept;

// Joins `relative` below `root` and returns the joined path when it stays inside `root`:
// refuses (platform::RefusedPathError) an absolute `relative`, one whose ".." steps climb
// above `root` lexically, and one that, once existing symlinks are resolved, lands outside
// the resolved `root`. Does not require the path to exist. An empty `relative` gives `root`.
// The result is `root / relative` as joined, not normalised: the path that was checked.
std::filesystem::path confine(const std::filesystem::path& root, std::string_view relative);

// The same test for a path that is already joined (a section's log path): it must lie
// inside `root` lexically and after resolving symlinks. Returns it unchanged or throws.
// A relative `path` is taken relative to the current directory, as the kernel would.
std::filesystem::path ensure_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// A path's text as the platform's pure path type gives it: "." components and repeated or
// trailing slashes dropped ("u/./x.zip" and "u//x.zip/" give "u/x.zip"), ".." kept as it
// stands (nothing is resolved), exactly two leading slashes kept; the empty path gives ".".
// Two paths are the same path when these texts are equal.
std::string pure_path_text(std::string_view path);
// The text of `base` joined with `name` in the same way; an absolute `name` stands alone.
std::string pure_path_join(std::string_view base, std::string_view name);

// MIME type guessed from the file name's extension (case-insensitive), from the system's
// table (/etc/mime.types) over a few built-in entries for types it may lack. nullopt when
// unknown (".log", ".yaml" and extension-less names among them, so those read as text).
std::optional<std::string> guess_mime_type(std::string_view filename);

// Writes `content` to a temporary file beside `path`, then renames it over `path`; the file
// ends with mode 0644. An existing symlink at `path` is replaced, never followed. Throws
// platform::NotFoundError when the directory is missing, platform::OSError otherwise.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// Reads a whole file into memory. Throws platform::NotFoundError when it is missing,
// platform::OSError when it cannot be read (a directory, no permission).
std::string read_file(const std::filesystem::path& path);

// Throws the error matching `err` (an errno value): platform::NotFoundError for ENOENT,
// platform::OSError otherwise, with "<what>: <path>: <strerror>" as message.
[[noreturn]] void throw_errno(int err, std::string_view what, const std::filesystem::path& path);

}  // namespace platform::fs
