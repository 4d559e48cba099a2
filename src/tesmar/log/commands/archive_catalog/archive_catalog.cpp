/*
 * Finds result archives (zip files), or live-view run directories holding a reporter.sock, under a
 * shared root, a per-user root and an optionally configured root, and keeps a catalog that gives
 * each archive a stable id. find_all_archives walks each root without following directory links
 * and orders what it finds by modification time. ArchiveCatalog hands out ids "LOG" plus a
 * zero-padded counter in order of addition and looks archives up by id and by path. get_archives
 * pages over them highest id first, reusing a stored overview while the file's device, inode, size
 * and mtime are unchanged, and parses the rest concurrently.
 */
#include "tesmar/log/commands/archive_catalog/archive_catalog.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/fs/fs.hpp"
#include "platform/logging/logging.hpp"
#include "platform/proc/proc.hpp"
#include "tesmar/configuration/configuration.hpp"
#include "tesmar/log/commands/settings.hpp"

namespace tesmar::log::commands::archive_catalog {

namespace {

namespace fs = std::filesystem;

platform::logging::Logger& logger() { return platform::logging::getLogger(LOGGER_NAME); }

// Names in a directory, sorted; nothing when it cannot be read.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened (missing, unreadable, not a directory) gives an empty
    // list, so walk treats it as a leaf instead of failing.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    // Sorting makes the match order deterministic, as readdir returns names in no set order.
    std::sort(names.begin(), names.end());
    return names;
}

bool is_real_directory(const fs::path& path) {
    struct stat st {};
    // lstat rather than stat: a symbolic link to a directory reports as a link, so walk never
    // descends through it and a link cycle cannot recurse forever.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "**/<last>" below `dir`: matches in `dir` itself, then in each directory beneath it in
// pre-order (hidden ones too; links to directories are not followed).
template <class Match>
void walk(const fs::path& dir, const Match& match, std::vector<fs::path>& out) {
    const std::vector<std::string> names = names_in(dir);
    for (const auto& name : names) {
        // All matches in one directory come before any in its subdirectories; for a/x.zip,
        // a/b/y.zip and a/c.zip the order is a/c.zip, a/x.zip, a/b/y.zip.
        if (match(name)) out.push_back(dir / name);
    }
    for (const auto& name : names) {
        const fs::path child = dir / name;
        if (is_real_directory(child)) walk(child, match, out);
    }
}

void search(const fs::path& root, bool liveview, std::vector<fs::path>& out) {
    if (liveview) {
        // Live-view mode collects the sockets; find_all_archives later swaps each for the
        // directory holding it.
        walk(root, [](std::string_view name) { return name == "reporter.sock"; }, out);
    } else {
        walk(root, [](std::string_view name) { return name.ends_with(".zip"); }, out);
    }
}

bool root_exists(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a root that is a link to a directory is searched; a root that cannot
    // be stat-ed is skipped.
    return ::stat(path.c_str(), &st) == 0;
}

// Seconds since the epoch, with fractions, of what the path names (links followed).
double mtime(const fs::path& path) {
    struct stat st {};
    // Unlike names_in, a failure here throws, so a file removed between the walk and this call
    // fails the whole search.
    if (::stat(path.c_str(), &st) != 0) platform::fs::throw_errno(errno, "stat", path);
    // For tv_sec 1000 and tv_nsec 500000000 this gives 1000.5.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The configured root of the mode, when it is set and not empty.
std::optional<fs::path> configured_root(std::string_view key) {
    auto& cfg = configuration::cfg();
    const configuration::Value value = cfg.section("dorsk", configuration::Section()).get(key);
    // Values that read as false count as unset: null, "", false, 0 and an empty array or object.
    // Any other non-string, such as true or 5, is rejected below.
    const bool set = !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty()) &&
                     !(value.is_boolean() && !value.get<bool>()) && !(value.is_number() && value == 0) &&
                     !(value.is_structured() && value.empty());
    if (!set) return std::nullopt;
    if (!value.is_string()) {
        throw platform::TypeError(fmt::format("dorsk.{} must be a path, not {}", key, value.dump()));
    }
    return fs::path(value.get<std::string>());
}

}  // namespace

std::vector<fs::path> find_all_archives(bool liveview, bool reverse) {
    const std::string_view word = liveview ? "runinfo" : "archive";
    const std::string_view key = liveview ? "runinfo.directory" : "runinfo.archive";

    // Roots are searched shared, then user, then configured; the stable sort keeps that order
    // among equal mtimes.
    const fs::path shared_root = settings::VENV_PATH() / "users" / platform::proc::login_name() / word;
    const fs::path user_root = settings::USER_ARCHIVES_DIRECTORY() / word;

    std::vector<fs::path> found;
    if (root_exists(shared_root)) search(shared_root, liveview, found);
    if (root_exists(user_root)) search(user_root, liveview, found);
    if (auto root = configured_root(key)) search(*root, liveview, found);

    if (found.empty()) {
        logger().info(fmt::format("No {} file was found under the following directories:\n{}\n{}", word,
                                  shared_root.string(), user_root.string()));
        return found;
    }
    if (liveview) {
        // In live-view mode the socket path becomes its directory, so the mtime below is the
        // directory's.
        for (auto& entry : found) entry = entry.parent_path();
    }
    std::vector<std::pair<double, fs::path>> keyed;
    keyed.reserve(found.size());
    for (auto& entry : found) {
        // Each path is stat-ed once, before sorting, rather than inside the comparator.
        const double t = mtime(entry);
        keyed.emplace_back(t, std::move(entry));
    }
    // reverse puts the newest first; otherwise the oldest comes first.
    if (reverse) {
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    } else {
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::vector<fs::path> out;
    out.reserve(keyed.size());
    for (auto& [t, path] : keyed) out.push_back(std::move(path));
    return out;
}

std::optional<ArchiveCatalog::FileIdentity> ArchiveCatalog::identity_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    // The nanosecond mtime folds seconds and fractions together: tv_sec 2 and tv_nsec 5 give
    // 2000000005.
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Index 42 gives "LOG0000042"; indexes past seven digits simply widen the id.
std::string result_id_for(std::int64_t index) { return fmt::format("LOG{:07d}", index); }

// ---- ArchiveCatalog ---------------------------------------------------------------------

ArchiveCatalog::ArchiveCatalog() { index_archives(); }

void ArchiveCatalog::index_archives() {
    // Archives are added oldest first, so older ones get lower ids and the highest-first pages
    // show the newest at the top.
    for (const auto& path : find_all_archives(false, false)) add_archive(path);
}

std::string ArchiveCatalog::add_archive(const fs::path& archive) {
    // A known path returns its id before an Archive is built, so no second working directory is
    // made for it.
    if (auto known = rev_archive_lookup.find(archive); known != rev_archive_lookup.end()) return known->second;
    return add_archive(std::make_shared<Archive>(archive));
}

std::string ArchiveCatalog::add_archive(std::shared_ptr<Archive> archive) {
    if (!archive) throw platform::ValueError("add_archive needs an archive");
    // Deduplicates by file path; an archive whose path is already indexed is not stored and the
    // existing id is returned.
    if (auto known = rev_archive_lookup.find(archive->file); known != rev_archive_lookup.end()) return known->second;
    // positions_ maps an id to its slot in archive_index, which only grows, so stored slots stay
    // valid.
    std::string id = result_id_for(cur_index);
    positions_.emplace(id, archive_index.size());
    rev_archive_lookup.emplace(archive->file, id);
    archive_index.emplace_back(id, std::move(archive));
    ++cur_index;
    return id;
}

std::shared_ptr<Archive> ArchiveCatalog::find(std::string_view archive_uuid) const {
    auto it = positions_.find(std::string(archive_uuid));
    return it == positions_.end() ? nullptr : archive_index[it->second].second;
}

boost::asio::awaitable<bool> ArchiveCatalog::archive_exists(std::string archive_uuid) {
    co_return positions_.contains(archive_uuid);
}

boost::asio::awaitable<std::shared_ptr<Archive>> ArchiveCatalog::get_archive(std::string archive_uuid) {
    std::shared_ptr<Archive> found = find(archive_uuid);
    // Thrown inside the coroutine, so the caller sees it when awaiting.
    if (!found) throw ArchiveNotFoundError(std::move(archive_uuid));
    co_return found;
}

boost::asio::awaitable<std::shared_ptr<BaseResultsParser>> ArchiveCatalog::get_results(std::string archive_uuid) {
    std::shared_ptr<Archive> archive = co_await get_archive(std::move(archive_uuid));
    // Parses on every call, then returns whatever reader the parse left in results.
    co_await archive->parse_archive();
    co_return archive->results;
}

boost::asio::awaitable<Value> ArchiveCatalog::get_archives(Value /*filters*/, std::int64_t offset, std::int64_t limit) {
    // Negative offset, or a limit that takes the end below zero, is rejected before any work.
    if (offset < 0) throw platform::ValueError(fmt::format("offset must not be negative: {}", offset));
    if (offset + limit < 0) throw platform::ValueError(fmt::format("offset + limit must not be negative: {}", offset + limit));

    // Highest id first; archives added while the page parses are not on it.
    std::vector<std::pair<std::string, std::shared_ptr<Archive>>> snapshot(archive_index.rbegin(), archive_index.rend());
    auto page_of = [&] {
        // For 10 archives, offset 8 and limit 5: bound is 10, so slots 8 and 9 are taken; the
        // snapshot size check also caps it if archives were added meanwhile.
        const auto bound = std::min<std::int64_t>(static_cast<std::int64_t>(archive_index.size()), offset + limit);
        std::vector<std::pair<std::string, std::shared_ptr<Archive>>> page;
        for (std::int64_t i = offset; i < bound && i < static_cast<std::int64_t>(snapshot.size()); ++i) {
            page.push_back(snapshot[static_cast<std::size_t>(i)]);
        }
        return page;
    };

    // Archives whose file still stands as when their overview was taken are not parsed again.
    std::vector<std::pair<std::string, std::shared_ptr<Archive>>> to_parse;
    std::unordered_map<std::string, std::optional<FileIdentity>> seen;
    for (const auto& entry : page_of()) {
        std::optional<FileIdentity> now = identity_of(entry.second->file);
        auto known = overviews_.find(entry.first);
        // A closed archive has no reader left and is parsed (and fails) as before.
        if (!now || known == overviews_.end() || !(known->second.identity == *now) || !entry.second->results)
            to_parse.push_back(entry);
        seen.emplace(entry.first, now);
    }
    // Shared so that each spawned parse can record its id whatever outlives whom.
    auto parsed = std::make_shared<std::unordered_set<std::string>>();  // ids whose parse succeeded now
    if (!to_parse.empty()) {
        // Every parse runs to its end whatever the others do; their outcomes are not looked at.
        auto executor = co_await boost::asio::this_coro::executor;
        platform::async::TaskGroup parses;
        for (const auto& entry : to_parse) {
            auto parse = [](std::shared_ptr<Archive> a, std::shared_ptr<std::unordered_set<std::string>> ok,
                            std::string id) -> boost::asio::awaitable<void> {
                co_await a->parse_archive();
                // Reached only when parse_archive returns without throwing, so the set holds this
                // round's successes alone.
                ok->insert(std::move(id));
            };
            parses.spawn(executor, parse(entry.second, parsed, entry.first), "parse of " + entry.first, LOGGER_NAME);
        }
        // Waits for every parse before building the page, so results reflect all of them.
        co_await parses.wait();
    }

    Value results = Value::array();
    // Same entries as the first pass, since the snapshot is fixed.
    for (const auto& [id, archive] : page_of()) {
        Value summary;
        const auto identity = seen.find(id);
        const auto known = overviews_.find(id);
        const bool parsed_now = std::any_of(to_parse.begin(), to_parse.end(), [&](const auto& e) { return e.first == id; });
        // An unchanged archive reuses its stored summary without calling get_overview.
        if (!parsed_now && known != overviews_.end()) {
            summary = known->second.summary;
        } else if (archive->results) {
            try {
                summary = archive->results->get_overview();
                summary["result_id"] = id;
                summary["status"] = "completed";
                // Taken before the parse, so a file replaced meanwhile is parsed again next time;
                // a failed parse is tried again, as it may not fail next time.
                if (parsed->contains(id) && identity != seen.end() && identity->second)
                    overviews_[id] = Overview{*identity->second, summary};
            } catch (const std::exception& e) {
                // One archive with an unusable tree must not take the whole page down.
                logger().debug(fmt::format("No overview of {} ({}): {}", id, archive->file.string(), e.what()));
                summary = nullptr;
            }
        }
        // No summary (no reader, or get_overview threw) yields a minimal "errored" entry so the
        // page keeps one item per archive.
        if (summary.is_null()) {
            summary = Value::object();
            summary["result_id"] = id;
            summary["archive_location"] = archive->file.string();
            summary["status"] = "errored";
        }
        results.push_back(std::move(summary));
    }
    Value out = Value::object();
    // The count is the size of the whole catalog, not of this page.
    out["count"] = static_cast<std::int64_t>(archive_index.size());
    out["results"] = std::move(results);
    co_return out;
}

}  // namespace tesmar::log::commands::archive_catalog
