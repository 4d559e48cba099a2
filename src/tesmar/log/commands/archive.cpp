/*
 * Serves the files of a zipped result archive to a viewer. Archive unpacks the zip into a working
 * directory, either a TemporaryDirectory or a directory named after the archive's stem, and parses
 * it with the first reader that succeeds. FileHandler lists that directory and reads pages of
 * bytes or lines, confining requested paths to it. Line pages reuse a LineIndex cached per path,
 * start, size hint and leniency, so a page can seek to a checkpoint instead of recounting the
 * lines. Extraction, parsing and asynchronous closing take the _busy lock in turn, and a FileFlag
 * file marks an extraction or a parse while it runs.
 */
#include "tesmar/log/commands/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/statvfs.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/slice.hpp"
#include "platform/text/text.hpp"
#include "platform/zip/zip.hpp"
#include "tesmar/configuration/configuration.hpp"
#include "tesmar/log/commands/parser/table.hpp"
#include "tesmar/log/commands/settings.hpp"

namespace tesmar::log::commands::archive {

namespace fs = std::filesystem;
using platform::async::run_blocking;

namespace {

platform::logging::Logger& logger() { return platform::logging::getLogger("tesmar.log.commands.archive"); }

[[noreturn]] void throw_errno(int err, std::string_view what, const fs::path& path) {
    platform::fs::throw_errno(err, what, path);
}

// Path.exists(): false when nothing is there (or a component is no directory); any other
// failure of the status query is reported.
bool path_exists(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    // Any failure other than a missing component, EACCES for one, is raised rather than read as
    // absent.
    throw_errno(errno, "stat", path);
}

// Path components the way a pure path splits them: "." and empty parts dropped, ".." kept, a
// leading "/" a component of its own.
void split_into(std::string_view path, std::vector<std::string>& parts) {
    // The "/" part is added only to an empty list, so relative parts appended after a base path
    // add no second root. For example, "/a/./b//c" gives "/", "a", "b", "c".
    if (!path.empty() && path.front() == '/' && parts.empty()) parts.emplace_back("/");
    std::size_t i = 0;
    // The bound is <= so the text after the last slash is still taken. An empty path runs once and
    // adds nothing.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        i = j + 1;
    }
}

bool ignored(const std::vector<std::string>& parts) {
    for (std::string_view pattern : IGNORE_FILES) {
        std::vector<std::string> pat;
        split_into(pattern, pat);
        if (pat.size() > parts.size()) continue;
        bool match = true;
        for (std::size_t k = 0; k < pat.size() && match; ++k) {
            // A pattern is matched against the tail of the path, comparing the last components
            // first, each with fnmatch. So a one-part pattern tests only the entry's own name, and
            // "a/b" matches when the last two parts are a then b. FNM_NOESCAPE makes a backslash
            // an ordinary character.
            match = ::fnmatch(pat[pat.size() - 1 - k].c_str(), parts[parts.size() - 1 - k].c_str(), FNM_NOESCAPE) == 0;
        }
        if (match) return true;
    }
    return false;
}

std::vector<std::string> read_directory(const fs::path& path) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) throw_errno(errno, "listdir", path);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, so errno is cleared first and read
    // afterwards to tell the two apart. The directory is closed before any throw.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) throw_errno(err, "listdir", path);
    return names;
}

Value file_chunk(std::int64_t count, std::string content) {
    Value chunk = Value::object();
    chunk["count"] = count;
    chunk["file_content"] = std::move(content);
    return chunk;
}

// a + b, held at the int64 bounds instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // An overflow needs both operands of the same sign, so the sign of b tells which bound was
    // passed: INT64_MAX + 1 gives INT64_MAX.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// An index of a Python slice resolved against n items.
std::int64_t clamp_index(std::int64_t i, std::int64_t n) {
    // Python rules, for n=10: -1 becomes 9, -20 becomes 0, and 15 becomes 10.
    if (i < 0) i = saturating_add(i, n);
    return std::clamp<std::int64_t>(i, 0, n);
}

}  // namespace

// Where the lines of one slice start: every STRIDE-th line's byte position and the number of
// lines, for the file as it was when they were counted.
struct LineIndex {
    // A checkpoint every STRIDE lines bounds the lines skipped to reach a page at 1023.
    static constexpr std::int64_t STRIDE = 1024;
    std::int64_t count = 0;
    std::vector<std::int64_t> checkpoints;  // byte position of line k * STRIDE
    // dev, ino, size and mtime capture the file's state at counting time; same_file compares all
    // of them, so a replaced file (new inode) or an appended one (new size or mtime) is counted
    // again.
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t size = 0;
    struct timespec mtime {};

    bool same_file(const struct stat& st) const {
        return st.st_dev == dev && st.st_ino == ino && st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
               st.st_mtim.tv_nsec == mtime.tv_nsec;
    }
};

namespace {

// count is the total number of lines in the slice, cut is the number of shortened lines, and
// replaced records that invalid UTF-8 was replaced.
struct LinePage {
    std::int64_t count = 0;
    std::string content;
    std::int64_t cut = 0;
    std::int64_t lines = 0;  // lines in content
    bool full = false;  // max_content_bytes reached (at the end: and lines of the page left out)
    bool replaced = false;
    std::shared_ptr<const LineIndex> index;  // set when it was built by this read
};

// Adds one line read with a keep limit to the page, marking a cut line with the number of
// bytes left out.
void add_line(LinePage& page, const std::string& line, std::int64_t dropped, std::size_t max_content) {
    // A cut line still counts as one line of the page.
    ++page.lines;
    if (dropped == 0) {
        page.content += line;
        page.full = page.content.size() >= max_content;
        return;
    }
    // The marker, formatted with the number of dropped bytes, goes before the newline, so the cut
    // line stays one line in the content.
    const bool newline = !line.empty() && line.back() == '\n';
    page.content.append(line, 0, line.size() - (newline ? 1 : 0));
    page.content += fmt::format(fmt::runtime(LINE_CUT_MARKER), dropped);
    if (newline) page.content += '\n';
    ++page.cut;
    page.full = page.content.size() >= max_content;
}

// Reads lines [start, stop) of a slice into `page`, from the slice's current position, which
// is line `first`. Long lines are cut.
void read_window(platform::text::TextSlice& slice, std::int64_t first, std::int64_t start, std::int64_t stop,
                 const PageOptions& options, LinePage& page) {
    std::string line;
    // Lines before start are skipped without being kept. The loop ends at stop, at the end of the
    // slice, or once the content reaches max_content_bytes.
    for (std::int64_t i = first; i < stop && !page.full; ++i) {
        if (i < start) {
            if (!slice.skipline()) break;
            continue;
        }
        std::int64_t dropped = 0;
        slice.take_replaced();
        if (!slice.readline(line, nullptr, options.max_line_bytes, &dropped)) break;
        page.replaced |= slice.take_replaced();
        add_line(page, line, dropped, options.max_content_bytes);
    }
}

// One page of lines of a slice: `offset`/`limit` as a Python slice of the slice's lines (none:
// all of them), counted from byte `log_start` with the size-hint rule. Uses `known` when it
// still describes the file, else counts the lines (and keeps their positions).
LinePage line_page(const fs::path& path, std::int64_t log_start, std::int64_t hint, std::optional<std::int64_t> offset,
                   std::optional<std::int64_t> limit, const PageOptions& options,
                   std::shared_ptr<const LineIndex> known) {
    // The slice begins at byte log_start of the file.
    platform::text::TextSlice slice(path, log_start);
    slice.set_lenient(options.lenient);
    // The slice and the line after it, which ends the count, in one read as a rule.
    if (hint > 0) slice.expect_size(saturating_add(hint, 512));
    const struct stat& st = slice.status();
    LinePage page;
    // A small slice's page in one allocation: its text is about the slice's size.
    if (hint > 0) page.content.reserve(static_cast<std::size_t>(std::min<std::int64_t>(hint, 64 * 1024)) + 256);

    // Without an offset the window is every line: start 0, stop INT64_MAX. read_line_page ensures
    // that limit comes with offset, and stop saturates, so a huge limit cannot wrap.
    std::int64_t start = 0;
    std::int64_t stop = INT64_MAX;
    if (offset) {
        start = *offset;
        stop = saturating_add(*offset, *limit);
    }
    bool have_window = false;
    // The lines are counted again when nothing is cached or the file no longer matches the cached
    // index.
    if (!known || !known->same_file(st)) {
        // One pass counts every line and, when the window needs no count, keeps its lines.
        auto index = std::make_shared<LineIndex>();
        index->dev = st.st_dev;
        index->ino = st.st_ino;
        index->size = st.st_size;
        index->mtime = st.st_mtim;
        // A negative bound needs the total before it can be resolved, so offset=-10 keeps nothing
        // in this pass and reads its page from a checkpoint afterwards.
        const bool collect = start >= 0 && stop >= 0;
        std::string line;
        std::int64_t total = 0;
        std::int64_t chars = 0;
        for (std::int64_t i = 0;; ++i) {
            const std::int64_t at = slice.tell();
            // The position is taken before the line is read, so checkpoint k is the first byte of
            // line k * STRIDE.
            if (i % LineIndex::STRIDE == 0) index->checkpoints.push_back(at);
            bool got = false;
            if (collect && i >= start && i < stop && !page.full) {
                std::int64_t dropped = 0;
                slice.take_replaced();
                // chars receives the length of each line; only the lines inside the window are
                // kept, and the rest are skipped.
                got = slice.readline(line, &chars, options.max_line_bytes, &dropped);
                page.replaced |= slice.take_replaced();
                if (got) add_line(page, line, dropped, options.max_content_bytes);
            } else {
                got = slice.skipline(&chars);
            }
            if (!got) break;
            ++index->count;
            total += chars;
            // With a size hint, counting stops at the first line whose running total passes the
            // hint, and that line still counts. With hint=100 and 60-character lines, the count is
            // 2.
            if (hint > 0 && total > hint) break;
        }
        // The loop also records the position of line `count`, which does not exist. When count is
        // a multiple of STRIDE, that last checkpoint is dropped unless it is the only one: 2048
        // lines keep 0 and 1024, while 0 lines keep 0.
        if (index->checkpoints.size() > 1 && index->count % LineIndex::STRIDE == 0) index->checkpoints.pop_back();
        known = index;
        page.index = index;
        have_window = collect;
    }
    page.count = known->count;
    if (!have_window) {
        // The window is resolved against the count by slice rules. Because from < count,
        // checkpoint from / STRIDE exists.
        const std::int64_t from = clamp_index(start, page.count);
        const std::int64_t to = clamp_index(stop, page.count);
        if (from < to) {
            const std::size_t k = static_cast<std::size_t>(from / LineIndex::STRIDE);
            slice.seek(known->checkpoints.at(k));
            read_window(slice, static_cast<std::int64_t>(k) * LineIndex::STRIDE, from, to, options, page);
        }
    }
    // Reaching the byte limit counts as a cut only when fewer lines were kept than the window
    // holds: a 10-line window that fills at its tenth line is complete.
    if (page.full) page.full = page.lines < clamp_index(stop, page.count) - clamp_index(start, page.count);
    return page;
}

Value page_answer(LinePage page) {
    Value chunk = file_chunk(page.count, std::move(page.content));
    // The flags appear only when set, so an absent key means false.
    if (page.cut > 0) chunk["lines_cut"] = page.cut;
    if (page.full) chunk["page_cut"] = true;
    if (page.replaced) chunk["invalid_utf8"] = true;
    return chunk;
}

// A failure's message with the working directory's paths written relative to it.
std::string relative_to_archive(std::string message, const fs::path& dir) {
    const std::string root = dir.string();
    // An empty root would match at every position, so the message is returned unchanged.
    if (root.empty()) return message;
    // "root/" is replaced by nothing before the bare root becomes ".": with root /tmp/x,
    // "/tmp/x/a.log" gives "a.log" and "/tmp/x" gives ".".
    for (const std::string& prefix : {root + "/", root}) {
        for (std::size_t at = message.find(prefix); at != std::string::npos; at = message.find(prefix, at)) {
            message.replace(at, prefix.size(), prefix == root ? "." : "");
        }
    }
    return message;
}

std::string index_key(const fs::path& path, std::int64_t log_start, std::int64_t hint, bool lenient) {
    // Leniency is part of the key because it changes what is read from the same bytes.
    return fmt::format("{}\n{}\n{}\n{}", path.string(), log_start, hint, lenient);
}

// Enough slices for a session of browsing; past it the oldest knowledge is simply dropped.
constexpr std::size_t MAX_LINE_INDEXES = 256;
// Enough remembered path checks for every log of a job.
constexpr std::size_t MAX_CHECKED_PATHS = 4096;
// Slices of at most this many characters are read on the loop (see read_line_page).
constexpr std::int64_t SMALL_SLICE_CHARS = 16 * 1024;

}  // namespace

// ---- FileFlag ---------------------------------------------------------------------------

FileFlag::FileFlag(const fs::path& dir, std::string_view name) : path_(dir / name) {
    // O_NOFOLLOW refuses a symbolic link at the flag's name. Without O_TRUNC an existing file is
    // kept, and futimens sets its times to now.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw_errno(errno, "touch", path_);
    int rc = ::futimens(fd, nullptr);
    int err = errno;
    ::close(fd);
    // present_ is set before the time check, so remove() also unlinks a file this call created
    // when futimens fails.
    present_ = true;
    if (rc != 0) {
        remove();
        throw_errno(err, "touch", path_);
    }
}

FileFlag::~FileFlag() {
    try {
        remove();
    } catch (...) {
        // Clean-up on the way out of a failure: the failure itself is what the caller sees.
    }
}

void FileFlag::remove() {
    if (!present_) return;
    // present_ is cleared before unlinking, so the destructor does not try again after a failed
    // unlink. A file that is already gone counts as removed.
    present_ = false;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw_errno(errno, "unlink", path_);
}

void FileFlag::finish(std::exception_ptr failure) {
    // The flag goes first, then any failure from the guarded work continues to the caller.
    remove();
    if (failure) std::rethrow_exception(failure);
}

// ---- TemporaryDirectory -----------------------------------------------------------------

TemporaryDirectory::TemporaryDirectory(std::string_view prefix)
    : path_(platform::fs::make_temp_dir(prefix)), owner_(::getpid()) {
    // Held while this object lives, so a later viewer's sweep of stale directories leaves it.
    hold_fd_ = platform::fs::hold_directory(path_);
    platform::fs::register_for_emergency_removal(path_);
}

TemporaryDirectory::~TemporaryDirectory() {
    // Only the creating process removes the directory, so a forked child that destroys its copy
    // leaves it in place.
    if (::getpid() != owner_) return;
    if (!removed_) {
        std::error_code ec;
        // Errors are ignored here, since a destructor has no caller to report them to.
        fs::remove_all(path_, ec);
        platform::fs::unregister_for_emergency_removal(path_);
    }
    if (hold_fd_ >= 0) ::close(hold_fd_);
}

void TemporaryDirectory::remove() {
    if (removed_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    // removed_ stays false on an error, so a later remove() or the destructor tries again.
    if (ec) throw platform::OSError(fmt::format("Cannot remove {}: {}", path_.string(), ec.message()));
    removed_ = true;
    platform::fs::unregister_for_emergency_removal(path_);
}

void remove_stale_working_dirs() {
    // The prefix and age select the directories; each one removed is logged at debug level.
    for (const fs::path& dir : platform::fs::remove_unheld_temp_dirs(TEMP_DIR_PREFIX, STALE_AFTER_SECONDS)) {
        logger().debug(fmt::format("Removed the working directory {} that an earlier viewer left", dir.string()));
    }
}

// ---- FileHandler ------------------------------------------------------------------------

FileHandler::FileHandler(fs::path _dir) : dir(std::move(_dir)) {}

FileHandler::~FileHandler() = default;

void FileHandler::require_dir() const {
    // close_now clears dir, so an empty dir means the archive was closed.
    if (dir.empty()) throw platform::NotFoundError("No working directory: the archive is closed");
}

fs::path FileHandler::checked_log_path(const std::string& logfile) const {
    if (logfile.empty()) throw platform::NotFoundError("[Errno 2] No such file or directory: ''");
    require_dir();
    // The ensure_inside results are cached only once settled_tree() holds. The cache is keyed by
    // the request's text and is dropped whole at MAX_CHECKED_PATHS.
    if (!settled_tree()) return platform::fs::ensure_inside(dir, fs::path(logfile));
    if (auto known = checked_paths_.find(logfile); known != checked_paths_.end()) return known->second;
    fs::path checked = platform::fs::ensure_inside(dir, fs::path(logfile));
    if (checked_paths_.size() >= MAX_CHECKED_PATHS) checked_paths_.clear();
    checked_paths_.emplace(logfile, checked);
    return checked;
}

Awaitable<Value> FileHandler::listdir(std::optional<std::string> folder, std::int64_t _depth, Value _parent_id) {
    require_dir();
    const bool at_root = !folder || folder->empty();
    fs::path scan;
    if (at_root) {
        scan = dir;
    } else if (_depth == 0) {
        // The caller's folder comes from a request; deeper levels are built from entries.
        scan = platform::fs::confine(dir, *folder);
    } else {
        scan = dir / *folder;
    }

    std::vector<std::string> names = read_directory(scan);
    std::vector<std::pair<std::u32string, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names) keyed.emplace_back(platform::text::lower_code_points(name), std::move(name));
    // The sort is by lower-cased code points, and it is stable, so names that differ only in case
    // keep the order readdir gave them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::string> base_parts;
    split_into(dir.native(), base_parts);
    std::vector<std::string> rel_parts;
    if (!at_root) split_into(*folder, rel_parts);
    // tested holds the absolute parts of dir and the folder, so an ignore pattern can match
    // directory names above the listed entry as well.
    std::vector<std::string> tested = base_parts;
    tested.insert(tested.end(), rel_parts.begin(), rel_parts.end());

    Value result = Value::array();
    for (std::size_t index = 0; index < keyed.size(); ++index) {
        const std::string& name = keyed[index].second;
        tested.push_back(name);
        bool skip = ignored(tested);
        tested.pop_back();
        if (skip) continue;

        std::optional<ListedEntry> listed = list_entry(scan / name, at_root ? std::string() : *folder);
        // An override of list_entry can drop an entry by returning nothing; the one here keeps
        // every entry.
        if (!listed) continue;

        std::string item_path;
        for (const auto& part : rel_parts) item_path += part + "/";
        item_path += name;
        // The index counts every sorted name, so skipped names leave gaps in the ids: "1-0",
        // "1-2".
        std::string id = fmt::format("{}-{}", _depth, index);

        Value item = Value::object();
        item["file_name"] = name;
        item["file_size"] = listed->size;
        item["is_dir"] = listed->is_dir;
        item["id"] = id;
        item["parent_id"] = _parent_id;
        item["item_path"] = item_path;
        result.push_back(std::move(item));

        if (listed->descend) {
            std::string child = at_root ? name : *folder + "/" + name;
            // Children follow their directory at once, so the result is a depth-first pre-order
            // list, linked through parent_id.
            Value below = co_await this->listdir(std::move(child), _depth + 1, Value(id));
            for (auto& e : below) result.push_back(std::move(e));
        }
    }
    co_return result;
}

std::optional<FileHandler::ListedEntry> FileHandler::list_entry(const fs::path& path, const std::string&) const {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is listed and descended as a
    // directory.
    if (::stat(path.c_str(), &st) != 0) throw_errno(errno, "stat", path);
    const bool is_dir = S_ISDIR(st.st_mode);
    return ListedEntry{static_cast<std::int64_t>(st.st_size), is_dir, is_dir};
}

Awaitable<Value> FileHandler::read_file(std::string filename, bool /*read_lines*/) {
    co_return co_await read_text_file(std::move(filename), PageOptions());
}

Awaitable<Value> FileHandler::read_text_file(std::string filename, PageOptions options) {
    require_dir();
    fs::path path = platform::fs::confine(dir, filename);
    std::optional<std::string> type = platform::fs::guess_mime_type(filename);
    Value text = Value::object();
    text["file_name"] = filename;
    // A name with no guessed type is read as text; otherwise the type must contain "text" or
    // "xml".
    if (!type || type->find("text") != std::string::npos || type->find("xml") != std::string::npos) {
        Value chunk = co_await this->read_line_page(path.string(), Slice(), LinesPage(), options);
        text["file_content"] = std::move(chunk.at("file_content"));
        text["content_type"] = type.value_or("text/plain");
        // Only these marks are copied from the page; its count and page_cut are not.
        for (const char* mark : {"lines_cut", "invalid_utf8"}) {
            if (auto it = chunk.find(mark); it != chunk.end()) text[mark] = *it;
        }
    } else {
        // Other files get this fixed text and no content_type.
        text["file_content"] = "Could not read file.";
    }
    co_return text;
}

Awaitable<Value> FileHandler::read_bytes(std::string logfile, Slice slice, CharPage page) {
    co_return co_await this->read_byte_page(std::move(logfile), slice, page, PageOptions());
}

Awaitable<Value> FileHandler::read_byte_page(std::string logfile, Slice asked, CharPage page, PageOptions options) {
    const std::int64_t log_start = asked.start;
    std::int64_t log_size = asked.size;
    const std::int64_t offset = page.offset;
    std::int64_t limit = page.limit;
    fs::path path = checked_log_path(logfile);
    // A size of zero or less means the file's full size, from stat.
    if (log_size <= 0) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw_errno(errno, "stat", path);
        log_size = static_cast<std::int64_t>(st.st_size);
    }
    // An offset at or past the end answers empty content with the size.
    if (offset >= log_size) co_return file_chunk(log_size, {});
    std::int64_t amount = log_size;
    if (offset != 0 || limit != 0) {
        // With offset 0 and limit 0 the whole slice is read. Otherwise the limit is clipped to the
        // end: for log_size 100, offset 90 and limit 20, it becomes 10.
        if (saturating_add(offset, limit) > log_size) limit = log_size - offset;
        amount = limit;
    }
    const std::int64_t start = saturating_add(log_start, offset);
    bool replaced = false;
    // The lambda captures by reference and runs either inline or on a worker. In the worker case
    // the coroutine frame waits at co_await until it has finished.
    auto read = [&] {
        platform::text::TextSlice slice(path, start);
        slice.set_lenient(options.lenient);
        slice.expect_size(amount);
        std::string text = slice.read(amount);
        replaced = slice.replaced();
        return text;
    };
    // As for line pages: a small read is quicker here than handed to a worker and back.
    std::string content;
    if (amount <= SMALL_SLICE_CHARS) {
        content = read();
    } else {
        content = co_await run_blocking(read);
    }
    Value chunk = file_chunk(log_size, std::move(content));
    if (replaced) chunk["invalid_utf8"] = true;
    co_return chunk;
}

Awaitable<Value> FileHandler::read_lines(std::string logfile, Slice slice, LinesPage page) {
    co_return co_await this->read_line_page(std::move(logfile), slice, page, PageOptions());
}

Awaitable<Value> FileHandler::read_line_page(std::string logfile, Slice slice, LinesPage page_asked,
                                             PageOptions options) {
    const std::optional<std::int64_t> offset = page_asked.offset;
    const std::optional<std::int64_t> limit = page_asked.limit;
    const std::int64_t log_start = slice.start;
    fs::path path = checked_log_path(logfile);
    // Exactly one of offset and limit is rejected; both or neither are accepted.
    if (offset.has_value() != limit.has_value()) {
        throw platform::TypeError("read_lines takes offset and limit together or not at all");
    }
    const std::int64_t hint = slice.size;
    const std::string key = index_key(path, log_start, hint, options.lenient);
    auto lookup = [this, &key]() -> std::shared_ptr<const LineIndex> {
        auto it = line_indexes_.find(key);
        return it != line_indexes_.end() ? it->second : nullptr;
    };
    // The first lookup takes no lock. When it misses, the request waits on a mutex for this key
    // and looks again, because an earlier holder may have stored the index meanwhile.
    std::shared_ptr<const LineIndex> known = lookup();
    // Requests that arrive together for a slice not counted yet wait for one count.
    std::shared_ptr<platform::async::LoopMutex> counting;
    platform::async::LoopMutex::Guard counting_guard;
    if (!known) {
        auto& slot = line_index_counts_[key];
        if (!slot) slot = std::make_shared<platform::async::LoopMutex>();
        counting = slot;
        counting_guard = co_await counting->lock();
        known = lookup();
    }
    // A small slice is read here: a few kilobytes from the page cache take less time than the
    // hand-over to a worker and back. Anything larger, or a slice of unknown size, goes there.
    LinePage page;
    // A hint of zero or less means the size is unknown, and the read goes to a worker.
    if (hint > 0 && hint <= SMALL_SLICE_CHARS) {
        page = line_page(path, log_start, hint, offset, limit, options, std::move(known));
    } else {
        page = co_await run_blocking(
            [&] { return line_page(path, log_start, hint, offset, limit, options, std::move(known)); });
    }
    // page.index is set only when this call counted the lines; the whole cache is dropped at
    // MAX_LINE_INDEXES.
    if (page.index) {
        if (line_indexes_.size() >= MAX_LINE_INDEXES) line_indexes_.clear();
        line_indexes_[key] = page.index;
    }
    if (counting) {
        counting_guard.release();
        // The lock is released first. The key's mutex is forgotten only when no other request took
        // it, and waiters keep their own shared_ptr to it.
        if (!counting->locked()) line_index_counts_.erase(key);
    }
    co_return page_answer(std::move(page));
}

// ---- Archive ----------------------------------------------------------------------------

Archive::Archive(fs::path archive, std::optional<fs::path> unzip_dir) : file(std::move(archive)) {
    // Without unzip_dir, a temporary directory is used and removed on close. A named directory is
    // kept.
    if (!unzip_dir || unzip_dir->empty()) {
        _tmpdir = std::make_unique<TemporaryDirectory>(TEMP_DIR_PREFIX);
        dir = _tmpdir->path();
        return;
    }
    fs::path stem = file.stem();
    // The stem of "results.zip" is "results". An empty stem, "." or ".." would name unzip_dir
    // itself or its parent.
    if (stem.empty() || stem == "." || stem == "..") {
        throw platform::ValueError(fmt::format("The archive name {} names no working directory", file.string()));
    }
    fs::path named = *unzip_dir / stem;
    if (::mkdir(named.c_str(), 0777) != 0) {
        int err = errno;
        struct stat st {};
        // An existing directory is reused. An existing non-directory, or any other mkdir error, is
        // raised with the mkdir errno.
        if (err != EEXIST || ::stat(named.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw_errno(err, "mkdir", named);
    }
    dir = std::move(named);
}

Archive::~Archive() = default;

void Archive::require_open() const {
    if (dir.empty()) {
        throw platform::NotFoundError(fmt::format("The archive {} is closed: it has no working directory", file.string()));
    }
}

namespace {

std::uint64_t max_extract_bytes() {
    // The setting is read on every call. Unsigned values, non-negative integers and non-negative
    // floats (truncated) are used. Any other non-null value logs a warning, and a null or
    // unreadable setting falls back to the default.
    try {
        const Value configured = configuration::cfg().get(CFG_MAX_EXTRACT_BYTES);
        if (configured.is_number_unsigned()) return configured.get<std::uint64_t>();
        if (configured.is_number_integer() && configured.get<std::int64_t>() >= 0) {
            return static_cast<std::uint64_t>(configured.get<std::int64_t>());
        }
        if (configured.is_number_float() && configured.get<double>() >= 0) {
            return static_cast<std::uint64_t>(configured.get<double>());
        }
        if (!configured.is_null()) {
            logger().warning(fmt::format("{} must be a number of bytes, not {}; using {}", CFG_MAX_EXTRACT_BYTES,
                                         configured.dump(), DEFAULT_MAX_EXTRACT_BYTES));
        }
    } catch (const std::exception& e) {
        logger().debug(fmt::format("Cannot read {}: {}", CFG_MAX_EXTRACT_BYTES, e.what()));
    }
    return DEFAULT_MAX_EXTRACT_BYTES;
}

// Names of the viewer's own files in a working directory, which no member may take.
bool reserved_name(std::string_view rel) {
    // rel is a member's relative name, so only an exact top-level match is reserved.
    return rel == settings::CACHED_RESULT_FILE || rel == PARSING_FLAG || rel == ARCHIVE_FILE;
}

}  // namespace

std::optional<std::string> Archive::space_refusal(std::uint64_t declared) const {
    // The archive's declared total must fit under the configured cap, then under free space minus
    // FREE_SPACE_MARGIN. With 5000 bytes free and a margin of 1000, 4000 bytes may be declared.
    const std::uint64_t cap = max_extract_bytes();
    if (declared > cap) {
        return fmt::format("{} declares {} bytes uncompressed, more than the {} bytes allowed ({})", file.string(),
                           declared, cap, CFG_MAX_EXTRACT_BYTES);
    }
    struct statvfs vfs {};
    // f_bavail counts the blocks available to an unprivileged process. When statvfs fails, only
    // the cap is checked.
    if (::statvfs(dir.c_str(), &vfs) == 0) {
        const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        const std::uint64_t usable = free_bytes > FREE_SPACE_MARGIN ? free_bytes - FREE_SPACE_MARGIN : 0;
        if (declared > usable) {
            return fmt::format("{} declares {} bytes uncompressed, more than the {} bytes free for it in {}",
                               file.string(), declared, usable, dir.string());
        }
    }
    return std::nullopt;
}

std::optional<std::string> Archive::extraction_failure(const fs::path& path) const {
    // A refusal of the whole archive answers for every path; otherwise the reason is looked up by
    // the same sanitized name under which the failure was stored.
    if (extract_refused_) return extract_refused_;
    const std::string rel = platform::zip::sanitize_member_name(path.lexically_relative(dir).generic_string());
    if (auto it = extract_failures_.find(rel); it != extract_failures_.end()) return it->second;
    return std::nullopt;
}

void Archive::rethrow_with_reason(const platform::Error& e, const fs::path& path) const {
    if (std::optional<std::string> reason = extraction_failure(path)) {
        throw platform::NotFoundError(fmt::format("{} (not extracted: {})", e.what(), *reason));
    }
    // The only callers are catch handlers, so a bare throw rethrows the caught exception when no
    // reason is known.
    throw;
}

Awaitable<void> Archive::extract_archive() {
    auto busy = co_await _busy.lock();
    // The check comes after the lock, because a close may have run while this call waited.
    require_open();
    FileFlag flag(dir, ARCHIVE_FILE);
    std::exception_ptr failure;
    try {
        // Checking inside the lock means concurrent callers extract only once; later ones find
        // _uncompressed already set.
        if (!_uncompressed) {
            platform::zip::ZipFile zip(file);
            logger().debug(fmt::format("extract all {}", file.filename().string()));
            const fs::path root = dir;
            if (std::optional<std::string> refusal = space_refusal(zip.declared_size())) {
                logger().warning(fmt::format("Not extracting {}: {}", file.string(), *refusal));
                // A refused archive extracts nothing; the reason is kept and added to later
                // not-found errors.
                extract_refused_ = std::move(refusal);
            } else {
                const std::string zip_name = file.string();
                auto refuse = [](std::string_view rel) -> std::optional<std::string> {
                    if (reserved_name(rel)) return std::string("the name is reserved for the viewer's own files");
                    return std::nullopt;
                };
                platform::zip::ExtractReport report = co_await run_blocking([&] { return zip.extract_each(root, refuse); });
                for (const auto& failure : report.failures) {
                    logger().warning(fmt::format("Cannot extract {} from {}: {}", failure.name, zip_name, failure.reason));
                    // Failures are stored by sanitized name so that extraction_failure finds them
                    // from a request's path.
                    extract_failures_[platform::zip::sanitize_member_name(failure.name)] = failure.reason;
                }
            }
            // Ran: what could not be extracted will not be tried again for every request.
            _uncompressed = true;
        }
    } catch (...) {
        // An exception, a zip that cannot be opened for one, leaves _uncompressed false, so the
        // next request tries the extraction again.
        failure = std::current_exception();
    }
    // This runs after the catch, so the flag is removed before any failure reaches the caller.
    flag.finish(failure);
}

Awaitable<Value> Archive::listdir(std::optional<std::string> folder, std::int64_t _depth, Value _parent_id) {
    if (!_uncompressed) co_await extract_archive();
    co_return co_await FileHandler::listdir(std::move(folder), _depth, std::move(_parent_id));
}

Awaitable<Value> Archive::read_file(std::string filename, bool read_lines) {
    if (!_uncompressed) co_await extract_archive();
    co_return co_await FileHandler::read_file(std::move(filename), read_lines);
}

Awaitable<Value> Archive::read_bytes(std::string logfile, Slice slice, CharPage page) {
    // The call goes to Archive's own read_byte_page, so lazy extraction and the failure reasons
    // apply here too.
    co_return co_await read_byte_page(std::move(logfile), slice, page, PageOptions());
}

Awaitable<Value> Archive::read_lines(std::string logfile, Slice slice, LinesPage page) {
    co_return co_await read_line_page(std::move(logfile), slice, page, PageOptions());
}

Awaitable<Value> Archive::read_line_page(std::string logfile, Slice slice, LinesPage page, PageOptions options) {
    if (!_uncompressed) co_await extract_archive();
    // The path is copied before logfile is moved into the call.
    const fs::path path = logfile;
    try {
        co_return co_await FileHandler::read_line_page(std::move(logfile), slice, page, options);
    } catch (const platform::NotFoundError& e) {
        rethrow_with_reason(e, path);
    } catch (const platform::OSError& e) {
        // A member left out under a path the archive also uses as a file.
        rethrow_with_reason(e, path);
    }
}

Awaitable<Value> Archive::read_byte_page(std::string logfile, Slice slice, CharPage page, PageOptions options) {
    if (!_uncompressed) co_await extract_archive();
    const fs::path path = logfile;
    try {
        co_return co_await FileHandler::read_byte_page(std::move(logfile), slice, page, options);
    } catch (const platform::NotFoundError& e) {
        rethrow_with_reason(e, path);
    } catch (const platform::OSError& e) {
        // A member left out under a path the archive also uses as a file.
        rethrow_with_reason(e, path);
    }
}

Value Archive::_read_parsed_result(const fs::path& cached_result_file) {
    // A missing file and an unreadable or invalid one both give null; the latter is logged at
    // debug level.
    if (!path_exists(cached_result_file)) return nullptr;
    logger().debug(fmt::format("Load cached json results from: {}", cached_result_file.string()));
    try {
        return platform::json::parse_file(cached_result_file);
    } catch (const std::exception& e) {
        logger().debug(fmt::format("Exception encountered when read json cache file: {}", e.what()));
        return nullptr;
    }
}

void Archive::_write_parsed_result(const fs::path& cached_result_file, const Value& parsed_result) {
    platform::fs::write_file_atomic(cached_result_file, platform::json::dump_cache(parsed_result));
}

Awaitable<void> Archive::parse_archive(bool result_store, parser::ReaderOptions options) {
    auto busy = co_await _busy.lock();
    require_open();
    // PARSING_FLAG exists in the working directory only while this parse runs under the lock.
    FileFlag flag(dir, PARSING_FLAG);
    std::exception_ptr failure;
    try {
        co_await parse_locked(result_store, std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    flag.finish(failure);
}

Awaitable<void> Archive::parse_locked(bool result_store, parser::ReaderOptions options) {
    const fs::path cache_path = dir / settings::CACHED_RESULT_FILE;
    const fs::path health_path = dir / settings::TESMAR_HEALTH_FILE;

    // The health file is read again on every parse, and is null when it is absent.
    health = _read_parsed_result(health_path);

    // A parse that ends without a reader leaves the one an earlier parse kept (or none), so an
    // unusable cache never stands in for a parsed result.
    std::shared_ptr<parser::BaseResultsParser> previous = results;
    struct Restore {
        Archive& self;
        std::shared_ptr<parser::BaseResultsParser>& previous;
        bool armed = true;
        // Unless disarmed, this restores the earlier reader on every way out, including exceptions
        // and a cache that failed to index.
        ~Restore() {
            if (armed) self.results = std::move(previous);
        }
    } restore{*this, previous};

    parse_failures.clear();
    if (path_exists(cache_path)) {
        _result_parser = "BaseResultsParser";
        auto cached = std::make_shared<parser::BaseResultsParser>(*this);
        results = cached;
        cached->results = _read_parsed_result(cache_path);
        // An empty or null cache is not used, and the parse goes on to read the archive itself.
        if (platform::text::truthy(cached->results)) {
            try {
                // The cached reader is kept only when parse() indexes its results; a failure here
                // falls through to the readers.
                cached->parse();
                earlier_failures.clear();
                restore.armed = false;
                co_return;
            } catch (const std::exception&) {
                // A cache that does not index is no parsed result: read the archive instead.
                logger().exception(platform::logging::DEBUG,
                                   fmt::format("Exception encountered when indexing cached results: {}",
                                               cache_path.string()));
            }
        }
    }

    std::optional<platform::zip::ZipFile> opened;
    try {
        opened.emplace(file);
    } catch (const std::exception& e) {
        // Said on the result's errors, not only in the answer of the route that asked.
        parse_failures = {{file.filename().string(), e.what()}};
        throw;
    }
    platform::zip::ZipFile& zip = *opened;
    const auto& members = zip.names();

    bool extracted = false;
    {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::size_t visible = 0;
            for (const auto& name : read_directory(dir)) visible += name.front() != '.';
            // The directory counts as extracted when its top-level names that do not start with
            // '.' number at least as many as the zip's members.
            extracted = visible >= members.size();
        }
    }
    if (!extracted) logger().debug(fmt::format("unzip to cached_directory: {}", dir.string()));

    bool parsed = false;
    std::vector<std::pair<std::string, std::string>> failures;
    // The FILE2PARSER order sets the priority: the first reader whose file parses is kept.
    for (const auto& reader_entry : parser::FILE2PARSER()) {
        const fs::path candidate = dir / reader_entry.file_name;
        if (extracted) {
            // After extraction only files present on disk are tried. Otherwise only members in the
            // zip are tried, and each is extracted when first needed.
            if (!path_exists(candidate)) continue;
        } else {
            if (!zip.contains(reader_entry.file_name)) continue;
            if (!path_exists(candidate)) {
                // A result file that cannot be extracted ends the parse; its errors say why.
                std::exception_ptr not_extracted;
                try {
                    // A single member must pass the same space checks as the whole archive.
                    if (std::optional<std::string> refusal = space_refusal(zip.declared_size(reader_entry.file_name))) {
                        throw platform::ValueError(
                            fmt::format("Not extracting {}: {}", reader_entry.file_name, *refusal));
                    }
                    const fs::path root = dir;
                    co_await run_blocking([&] { zip.extract(reader_entry.file_name, root); });
                } catch (const std::exception& e) {
                    failures.emplace_back(reader_entry.file_name, relative_to_archive(e.what(), dir));
                    not_extracted = std::current_exception();
                }
                if (not_extracted) {
                    // The failures recorded so far, from earlier readers as well, become the parse
                    // failures before the exception continues.
                    parse_failures = std::move(failures);
                    std::rethrow_exception(not_extracted);
                }
            }
        }
        // The name is set before the attempt, so it names the reader being tried.
        _result_parser = reader_entry.reader_name;
        std::string failure;
        try {
            std::shared_ptr<parser::BaseResultsParser> reader = reader_entry.make(*this, options);
            co_await reader->async_parse();
            results = std::move(reader);
            parsed = true;
        } catch (const std::exception& e) {
            failure = e.what();
            logger().exception(platform::logging::DEBUG,
                               fmt::format("Exception encountered when parsing file: {}", reader_entry.file_name));
        } catch (...) {
            failure = "unknown failure";
            logger().exception(platform::logging::DEBUG,
                               fmt::format("Exception encountered when parsing file: {}", reader_entry.file_name));
        }
        if (parsed) break;
        // A failed reader is recorded, and the next one is tried.
        failures.emplace_back(reader_entry.file_name, relative_to_archive(failure, dir));
    }
    if (!parsed) {
        parse_failures = std::move(failures);
        // Restore puts back the earlier reader, and parse_failures lists each reader's reason.
        throw platform::ParseError(fmt::format("Result {} could not be parsed", file.string()));
    }
    // Readers that failed before the one that succeeded stay reported in earlier_failures.
    earlier_failures = std::move(failures);
    restore.armed = false;

    // The cache is written only after a parse succeeds; the next parse reads it first.
    if (result_store) _write_parsed_result(cache_path, results->results);
}

Awaitable<Archive*> Archive::async_open() {
    // Extraction must come first: the parse looks for the reader files in the working directory.
    co_await extract_archive();
    co_await parse_archive();
    co_return this;
}

Awaitable<void> Archive::async_close(std::exception_ptr /*failure*/) {
    // Only a temporary directory is removed; a named one stays for the next opening.
    if (!_tmpdir) co_return;
    auto busy = co_await _busy.lock();
    close_now();
}

void Archive::close() {
    if (!_tmpdir) return;
    // A close during an extraction or parse is deferred until the lock is free. Errors from that
    // deferred close are only logged, since no caller is left to receive them.
    if (!_busy.locked()) {
        close_now();
        return;
    }
    // An extraction or parse is writing the directory: remove it once that has ended.
    _busy.when_free([this] {
        try {
            close_now();
        } catch (const std::exception& e) {
            logger().debug(fmt::format("Cannot close archive {}: {}", file.string(), e.what()));
        }
    });
}

void Archive::close_now() {
    if (!_tmpdir || dir.empty()) return;
    // If removal throws, dir stays set, so a later close tries again.
    _tmpdir->remove();
    // Clearing dir makes require_dir and require_open refuse all later requests.
    dir.clear();
    results.reset();
}

}  // namespace tesmar::log::commands::archive
