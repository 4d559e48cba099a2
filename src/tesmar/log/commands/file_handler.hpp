// Read-only file access below one root directory: listings, whole files and slices of logs.
//
// Every asynchronous operation runs on the one event loop; blocking work (file reads) goes to
// the shared worker pool.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/async.hpp"
#include "tesmar/log/commands/log_slice.hpp"
#include "tesmar/log/commands/page_options.hpp"

namespace tesmar::log::commands::archive {

using Value = nlohmann::ordered_json;
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

// Entries whose path matches one of these (from the right, shell wildcards per component) are
// left out of listings.
inline constexpr std::array<std::string_view, 5> IGNORE_FILES = {"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults",
                                                                 "*/cleanresults"};

struct LineIndex;

// Read-only access below one root directory. Names given to listdir and read_file are relative
// to the root and confined to it; read_bytes and read_lines take the full path the caller built,
// which must also lie inside the root (a section's log_file comes from outside input).
class FileHandler {
public:
    explicit FileHandler(std::filesystem::path _dir);
    virtual ~FileHandler();

    // The root directory, as given.
    std::filesystem::path dir;

    // DirEntry list of the tree below `folder` (none or empty: the root), depth first.
    virtual Awaitable<Value> listdir(std::optional<std::string> folder = std::nullopt, std::int64_t _depth = 0,
                                     Value _parent_id = 0);
    // FileText: {file_name, file_content, content_type} or the "Could not read file." record.
    virtual Awaitable<Value> read_file(std::string filename, bool read_lines = false);
    // FileChunk {count, file_content}: characters of the slice from byte slice.start + page.offset.
    virtual Awaitable<Value> read_bytes(std::string logfile, Slice slice = Slice(), CharPage page = CharPage());
    // FileChunk {count, file_content}: whole lines of the slice, then a page of them.
    virtual Awaitable<Value> read_lines(std::string logfile, Slice slice = Slice(), LinesPage page = LinesPage());

    // read_lines and read_bytes with the viewer's options. Pages are read by streaming: only
    // the requested lines are kept, and each slice's line positions are remembered so that
    // later pages of it seek instead of reading from its start.
    virtual Awaitable<Value> read_line_page(std::string logfile, Slice slice, LinesPage page, PageOptions options);
    virtual Awaitable<Value> read_byte_page(std::string logfile, Slice slice, CharPage page, PageOptions options);
    // read_file with the viewer's options.
    Awaitable<Value> read_text_file(std::string filename, PageOptions options);

protected:
    FileHandler() = default;
    // What a listing shows of the entry at `path` in `folder` (relative to the root, empty for
    // the root itself): its size, whether it is a directory and whether the walk goes into it;
    // nullopt leaves it out. Here a status query that follows links; its failure fails the
    // listing.
    struct ListedEntry {
        std::int64_t size = 0;
        bool is_dir = false;
        bool descend = false;
    };
    virtual std::optional<ListedEntry> list_entry(const std::filesystem::path& path, const std::string& folder) const;
    // The full path of a slice read, checked to lie inside the root.
    std::filesystem::path checked_log_path(const std::string& logfile) const;
    void require_dir() const;
    // Whether what is in the root stays as it is once there: then a path that passed the
    // check passes it again, and the check is remembered.
    virtual bool settled_tree() const { return false; }

private:
    // Paths that passed the check, by the name asked for (settled trees only).
    mutable std::map<std::string, std::filesystem::path, std::less<>> checked_paths_;
    // Line positions of the slices read so far, by file, start, size hint and decoding.
    std::map<std::string, std::shared_ptr<const LineIndex>> line_indexes_;
    // Counts under way, by the same key.
    std::map<std::string, std::shared_ptr<platform::async::LoopMutex>> line_index_counts_;
};

}  // namespace tesmar::log::commands::archive
