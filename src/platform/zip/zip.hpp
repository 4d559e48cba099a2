// Read-only access to zip archives (libzip), with safe extraction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::zip {

// Member name rewritten for extraction below a root: split at "/" (the only separator in zip
// names; a backslash is an ordinary character on Linux), empty, "." and ".." components
// dropped, so a leading "/" goes too. Empty when nothing is left.
std::string sanitize_member_name(std::string_view name);

// A member that could not be extracted, and why.
struct MemberFailure {
    std::string name;    // as stored
    std::string reason;
};

// What extract_each did.
struct ExtractReport {
    std::uint64_t bytes_written = 0;
    std::vector<MemberFailure> failures;
};

class ZipFile {
public:
    // Opens the archive. Throws platform::NotFoundError when the file is missing,
    // platform::ParseError when it is not a readable zip. A member marked as AES-encrypted
    // without the extra field that describes it does not keep the others from being read:
    // it is listed, and extracting it fails with the reason.
    explicit ZipFile(const std::filesystem::path& path);
    ~ZipFile();
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;
    ZipFile(ZipFile&&) noexcept;
    ZipFile& operator=(ZipFile&&) noexcept;

    // Member names exactly as stored, in the archive's order (directories included).
    const std::vector<std::string>& names() const;
    bool contains(std::string_view name) const;

    // Extracts one member below `root` at its sanitised name, creating `root` and parent
    // directories (mode 0755). Files are created with mode 0644 without following an existing
    // link (an existing file or link there is replaced); a symlink member is written as a
    // plain file holding its target text; a member whose name ends in "/" makes a directory;
    // nothing is ever written outside `root` (an existing directory link that leads out gives
    // platform::RefusedPathError). Data is streamed in chunks. Returns the path written
    // (empty when the sanitised name is empty). Throws platform::NotFoundError for a name
    // not in the archive, platform::ParseError for member data that does not decompress or
    // fails its check, platform::OSError when writing fails.
    std::filesystem::path extract(std::string_view name, const std::filesystem::path& root) const;

    // Extracts every member below `root` in the archive's order, as extract() does for each
    // (a later member of the same name overwrites an earlier one). Stops at the first failure;
    // what was written stays.
    void extract_all(const std::filesystem::path& root) const;

    // Extracts every member that can be: a member that fails (encrypted, unreadable, in the
    // way of a directory, a name the file system refuses, a path through a link that leaves
    // `root`) is recorded with its reason and the others go on. `refuse` may name a reason
    // not to extract a member (given its sanitised name). Throws only when `root` itself
    // cannot be made.
    ExtractReport extract_each(const std::filesystem::path& root,
                               const std::function<std::optional<std::string>(std::string_view)>& refuse = {}) const;

    // Sum of the members' uncompressed sizes as the archive declares them. Writing a member
    // never goes past its declared size: a member whose data runs longer fails
    // (platform::ParseError) and its partial file is removed.
    std::uint64_t declared_size() const;
    // Declared uncompressed size of one member; 0 for an unknown name.
    std::uint64_t declared_size(std::string_view name) const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace platform::zip
