// The viewer's file access: FileHandler over a plain directory, Archive over a result archive
// (a zip extracted into a working directory of its own, parsed by the first reader of the
// reader table that succeeds, with its parsed-result cache and the job's health record).
//
// Every asynchronous operation runs on the one event loop; blocking work (extraction, file
// reads) goes to the shared worker pool.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "tesmar/log/commands/parser/reader_base_core.hpp"

namespace tesmar::log::commands::archive {

using Value = nlohmann::ordered_json;
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

inline constexpr std::string_view TEMP_DIR_PREFIX = "tesmar.logviewer.";
inline constexpr std::string_view PARSING_FLAG = ".parsing";
inline constexpr std::string_view ARCHIVE_FILE = ".archives";
// Entries whose path matches one of these (from the right, shell wildcards per component) are
// left out of listings.
// Replacement pairs applied in order to each chunk of tailed text (the one pair changes nothing).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> ESCAPE_STD = {{{"\n", "\n"}}};
inline constexpr std::array<std::string_view, 5> IGNORE_FILES = {"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults",
                                                                 "*/cleanresults"};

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

// Options of the viewer's own reads of a slice (its routes), beyond what the plain reads do.
struct PageOptions {
    PageOptions() {}  // not an aggregate: see the co_await notes in platform/async
    // Invalid UTF-8 reads as U+FFFD instead of failing; the answer then carries
    // "invalid_utf8": true.
    bool lenient = false;
    // A line longer than this many bytes is cut there, LINE_CUT_MARKER added; the answer then
    // carries "lines_cut": the number of lines cut.
    std::size_t max_line_bytes = std::string::npos;
    // Once the page's text reaches this many bytes no further line is added; the answer then
    // carries "page_cut": true (its count still counts every line).
    std::size_t max_content_bytes = std::string::npos;
};

// Appended to a line cut by max_line_bytes, with the number of bytes left out.
// Configuration key: the most bytes an archive may expand to (a number of bytes).
inline constexpr std::string_view CFG_MAX_EXTRACT_BYTES = "logs.max_extract_bytes";
inline constexpr std::uint64_t DEFAULT_MAX_EXTRACT_BYTES = 16ULL * 1024 * 1024 * 1024;
// Space left free on the working directory's file system whatever an archive declares.
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 256ULL * 1024 * 1024;

inline constexpr std::string_view LINE_CUT_MARKER = " [... line cut here: {} more bytes in the file]";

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
    // FileChunk {count, file_content}: characters of the slice from byte log_start + offset.
    virtual Awaitable<Value> read_bytes(std::string logfile, std::int64_t log_start = 0, std::int64_t log_size = -1,
                                        std::int64_t offset = 0, std::int64_t limit = 0);
    // FileChunk {count, file_content}: whole lines of the slice, then a page of them.
    virtual Awaitable<Value> read_lines(std::string logfile, std::optional<std::int64_t> offset = std::nullopt,
                                        std::optional<std::int64_t> limit = std::nullopt, std::int64_t log_start = 0,
                                        std::optional<std::int64_t> log_size = -1);

    // read_lines and read_bytes with the viewer's options. Pages are read by streaming: only
    // the requested lines are kept, and each slice's line positions are remembered so that
    // later pages of it seek instead of reading from its start.
    virtual Awaitable<Value> read_line_page(std::string logfile, std::optional<std::int64_t> offset,
                                            std::optional<std::int64_t> limit, std::int64_t log_start,
                                            std::optional<std::int64_t> log_size, PageOptions options);
    virtual Awaitable<Value> read_byte_page(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                            std::int64_t offset, std::int64_t limit, PageOptions options);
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

// One result archive and its working directory.
class Archive : public FileHandler {
public:
    // Temporary mode (no unzip_dir): a fresh private directory named "tesmar.logviewer.*".
    // Named mode: unzip_dir / the archive's stem, made when missing (unzip_dir must exist).
    // The zip itself is not touched here.
    explicit Archive(std::filesystem::path archive, std::optional<std::filesystem::path> unzip_dir = std::nullopt);
    ~Archive() override;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    std::filesystem::path file;
    // The reader that the latest successful parse kept (its `results` is the ResultTree).
    std::shared_ptr<parser::BaseResultsParser> results;
    // Name of the reader the latest parse attempt built ("BaseResultsParser" for the cache).
    std::optional<std::string> _result_parser;
    // The job's health record: an empty mapping before the first parse, then the record read
    // from the health file, or null when it is absent or unreadable.
    Value health = Value::object();
    bool _uncompressed = false;
    std::unique_ptr<TemporaryDirectory> _tmpdir;
    // Why the latest parse failed, when it did: pairs of the result file and the failure's
    // message (paths in it relative to the archive), one for each reader tried, and one for
    // the step that ended the parse when that was no reader (the zip could not be opened,
    // with the archive's file name; a result file could not be extracted). Empty after a
    // success, and when no result file was found.
    std::vector<std::pair<std::string, std::string>> parse_failures;
    // Why the readers tried before the one in `results` failed, in the parse that kept it:
    // their files are present but could not be read (the raw reader, say, then stands for a
    // result that is unread). Same pairs as parse_failures.
    std::vector<std::pair<std::string, std::string>> earlier_failures;

    // Health record, then the parsed-result cache when usable, else the first reader of the
    // reader table whose file the archive holds and whose parse succeeds. Writes the cache
    // after a successful walk when result_store is set. Throws platform::ParseError
    // "Result {} could not be parsed" when no reader succeeds.
    Awaitable<void> parse_archive(bool result_store, parser::ReaderOptions options);
    // Without reader options. Not a coroutine itself: the default options are made here, in a
    // plain call, because g++ 12 destroys a temporary made inside a co_await expression twice
    // (`co_await archive.parse_archive()` in a coroutine would otherwise crash).
    Awaitable<void> parse_archive(bool result_store = false) {
        return parse_archive(result_store, parser::ReaderOptions());
    }
    // Extracts the whole zip into the working directory once: every member that can be.
    // An archive that declares more than the free space (less FREE_SPACE_MARGIN) or the
    // configured cap is not extracted at all; members named like the viewer's own files
    // (the parsed-result cache, the marker files) never are. Each member left out is logged
    // with its reason, which reads of it then report; the extraction is not tried again.
    Awaitable<void> extract_archive();

    // Why the file at `path` (below `dir`) was not extracted, if it was left out.
    std::optional<std::string> extraction_failure(const std::filesystem::path& path) const;
    // Why an archive (or one member) declaring `declared` bytes may not be extracted.
    std::optional<std::string> space_refusal(std::uint64_t declared) const;

    Awaitable<Value> listdir(std::optional<std::string> folder = std::nullopt, std::int64_t _depth = 0,
                             Value _parent_id = 0) override;
    Awaitable<Value> read_file(std::string filename, bool read_lines = false) override;
    Awaitable<Value> read_bytes(std::string logfile, std::int64_t log_start = 0, std::int64_t log_size = -1,
                                std::int64_t offset = 0, std::int64_t limit = 0) override;
    Awaitable<Value> read_lines(std::string logfile, std::optional<std::int64_t> offset = std::nullopt,
                                std::optional<std::int64_t> limit = std::nullopt, std::int64_t log_start = 0,
                                std::optional<std::int64_t> log_size = -1) override;
    Awaitable<Value> read_line_page(std::string logfile, std::optional<std::int64_t> offset,
                                    std::optional<std::int64_t> limit, std::int64_t log_start,
                                    std::optional<std::int64_t> log_size, PageOptions options) override;
    Awaitable<Value> read_byte_page(std::string logfile, std::int64_t log_start, std::int64_t log_size,
                                    std::int64_t offset, std::int64_t limit, PageOptions options) override;

    // The JSON value of a file; null when the file is absent or cannot be read as JSON.
    Value _read_parsed_result(const std::filesystem::path& cached_result_file);
    // Writes the cache layout atomically (a temporary file renamed over the target).
    void _write_parsed_result(const std::filesystem::path& cached_result_file, const Value& parsed_result);

    // Extracts, parses and yields the archive.
    Awaitable<Archive*> async_open();
    // Removes a temporary working directory (after any extraction or parse under way) and
    // drops the parsed reader; a named working directory stays. A second close does nothing.
    Awaitable<void> async_close(std::exception_ptr failure = nullptr);
    // The same, synchronously; when an extraction or parse is under way it takes effect as
    // soon as that ends.
    void close();

private:
    Awaitable<void> parse_locked(bool result_store, parser::ReaderOptions options);
    void close_now();
    void require_open() const;

    // Members the extraction left out (by sanitised name) and the reason; a refusal of the
    // whole archive.
    std::map<std::string, std::string> extract_failures_;
    std::optional<std::string> extract_refused_;
    // Called in a handler of a failed read of `path`: a not-found failure with the reason
    // when extraction left the file out, else the failure itself again.
    [[noreturn]] void rethrow_with_reason(const platform::Error& e, const std::filesystem::path& path) const;

    // One extraction or parse at a time; a file operation that needs the extraction waits.
    platform::async::LoopMutex _busy;

    // Extraction writes plain files and folders only (never a link), so a checked path stays
    // inside.
    bool settled_tree() const override { return true; }
};

// One live tail of a run-directory file: an external `tail -f` child whose output is handed on
// in chunks (whole lines, about 1 KiB per poll, polled every 0.25 s). Nothing starts until the
// first next(); the child is stopped (SIGTERM, then SIGKILL) and reaped when the tail ends in
// any way: its child exits, a read fails, stop() is called, or the object goes.
class LiveTail {
public:
    LiveTail(std::filesystem::path path, std::int64_t start_bytes);
    ~LiveTail();
    LiveTail(const LiveTail&) = delete;
    LiveTail& operator=(const LiveTail&) = delete;

    // The next chunk (never empty), or nullopt once the tail has ended. A failure to start the
    // child reaches the caller of the first next(); later failures end the tail quietly (their
    // text goes to standard output).
    Awaitable<std::optional<std::string>> next();
    // Ends the tail now: stops the child and wakes a next() that waits (it then yields nullopt).
    void stop();
    bool ended() const { return ended_; }
    // The child's process id while it runs (0 otherwise).
    pid_t child() const { return pid_; }
    // The argument vector the child is started with.
    std::vector<std::string> argv() const;

    // Makes the first next() fail with `failure` (a name that was refused).
    void refuse(std::exception_ptr failure) { refused_ = std::move(failure); }

    struct Impl;

private:
    void start();
    std::string _escape_chunk(std::string text);
    void stop_child();
    // Step a of a poll: lines up to just past 1024 characters, or what is there now.
    std::string read_chunk();
    // Fills pending_ from the pipe; false when nothing more is there now.
    bool fill();

    std::filesystem::path path_;
    std::int64_t start_bytes_;
    pid_t pid_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool started_ = false;
    bool ended_ = false;
    bool delivered_ = false;
    bool eof_ = false;
    std::string pending_;  // bytes read from the pipe, not handed on yet
    std::exception_ptr refused_;
    std::unique_ptr<Impl> impl_;
};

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
