// The archive search and the viewer's catalog of result archives: every archive found gets a
// result id ("LOG" and seven digits) for the life of the catalog, and the result list is served
// from it page by page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"
#include "tesmar/log/commands/archive.hpp"

namespace tesmar::log::commands::archive_catalog {

using Value = nlohmann::ordered_json;
using archive::Archive;
using parser::BaseResultsParser;

inline constexpr std::string_view LOGGER_NAME = "tesmar.log.commands.archive_catalog";

// Zip files below the archive roots ("**/*.zip"), or in live mode the run directories that hold
// a "reporter.sock", sorted by modification time (newest first when `reverse`). The roots:
// VENV_PATH/users/<login>/<word>, USER_ARCHIVES_DIRECTORY/<word>, and the configured
// "dorsk" key "runinfo.archive" / "runinfo.directory"; <word> is "archive" or "runinfo".
// Paths are the roots joined with what was found, neither made absolute nor resolved.
std::vector<std::filesystem::path> find_all_archives(bool liveview = false, bool reverse = true);

// A result id that the catalog does not hold.
class ArchiveNotFoundError : public platform::NotFoundError {
public:
    explicit ArchiveNotFoundError(std::string archive_uuid)
        : platform::NotFoundError("Result " + archive_uuid + " not found"), archive_uuid_(std::move(archive_uuid)) {}
    const std::string& archive_uuid() const { return archive_uuid_; }

private:
    std::string archive_uuid_;
};

// The id the catalog gives its `index`-th archive: "LOG" and the number, at least seven digits.
std::string result_id_for(std::int64_t index);

class ArchiveCatalog {
public:
    // Searches the archive roots and adds every archive found, oldest first.
    ArchiveCatalog();
    ArchiveCatalog(const ArchiveCatalog&) = delete;
    ArchiveCatalog& operator=(const ArchiveCatalog&) = delete;

    // Adds the archives found now whose paths are not catalogued yet, oldest first.
    void index_archives();

    // The id of `archive`: its first id when the path is known, else a new one
    // with a new Archive (a working directory of its own, nothing read yet).
    std::string add_archive(const std::filesystem::path& archive);
    // The same for an Archive object made elsewhere (the one the viewer was opened on), which
    // the catalog then shares.
    std::string add_archive(std::shared_ptr<Archive> archive);

    boost::asio::awaitable<bool> archive_exists(std::string archive_uuid);
    // Throws ArchiveNotFoundError for an unknown id.
    boost::asio::awaitable<std::shared_ptr<Archive>> get_archive(std::string archive_uuid);
    // Parses the archive anew and returns its reader; parse errors reach the caller.
    boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> get_results(std::string archive_uuid);
    // ArchivePage {count, results}: summaries newest id first, from position `offset`; the
    // page's archives are parsed anew, concurrently. `filters` is accepted and not used.
    // Throws platform::ValueError for a negative offset or offset + limit.
    boost::asio::awaitable<Value> get_archives(Value filters = nullptr, std::int64_t offset = 0,
                                               std::int64_t limit = 10);

    // The catalog's Archive of an id, without waiting (nullptr when unknown).
    std::shared_ptr<Archive> find(std::string_view archive_uuid) const;
    std::size_t size() const { return archive_index.size(); }

    // Every archive in the order of adding (the order of the ids).
    std::vector<std::pair<std::string, std::shared_ptr<Archive>>> archive_index;
    // Paths compared as paths, never made absolute or resolved: "u/./x.zip" and "u/x.zip" are
    // one archive, "u/../x.zip" and "x.zip" are two.
    struct SamePath {
        bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
            return platform::fs::pure_path_text(a.native()) < platform::fs::pure_path_text(b.native());
        }
    };
    // Path as add_archive received it -> id.
    std::map<std::filesystem::path, std::string, SamePath> rev_archive_lookup;
    std::int64_t cur_index = 1;

private:
    // The archive file as it stood when its overview was taken: while it stands so, the list
    // shows that overview without parsing again.
    struct FileIdentity {
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0, mtime_ns = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    struct Overview {
        FileIdentity identity;
        Value summary;
    };
    static std::optional<FileIdentity> identity_of(const std::filesystem::path& file);

    std::unordered_map<std::string, std::size_t> positions_;
    std::unordered_map<std::string, Overview> overviews_;  // by result id
};

}  // namespace tesmar::log::commands::archive_catalog
