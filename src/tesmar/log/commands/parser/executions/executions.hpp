// Device command executions in a section's task-log lines: the banner patterns, the line
// tests, the execution record and the scan that finds executions in a list of lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tesmar::log::commands::parser {

class ArchiveAccess;

// Named groups of one match, in the order in which they stand in the expression.
using Groups = std::vector<std::pair<std::string, std::string>>;

// One of the three banner expressions. `expression` is the expression as written; `match`
// gives the same groups as an anchored match of it (Unicode \s and \d, "$" also before a
// final "\n", "." not matching "\n"), written out by hand so a scan stays fast.
class BannerPattern {
public:
    using Matcher = std::optional<Groups> (*)(std::string_view);
    constexpr BannerPattern(std::string_view expression, Matcher matcher) : expression(expression), matcher_(matcher) {}
    std::optional<Groups> match(std::string_view text) const { return matcher_(text); }
    std::string_view expression;

private:
    Matcher matcher_;
};

struct Pattern {
    static const BannerPattern pattern_command;
    static const BannerPattern pattern_config_ping;
    static const BannerPattern pattern_ping_ip;
};

// One execution found by one scan. Optional fields may be absent; `start_time` and
// `stop_time` are present on every reported execution but may hold none.
class LogExecute {
public:
    LogExecute() = default;
    // The values a scan passes, then the banner's named groups; normalises execute_type.
    LogExecute(ArchiveAccess* archive, std::int64_t start_line,
               std::optional<std::string> start_time, std::string logfile, nlohmann::ordered_json parent_id,
               std::string execute_id, std::int64_t section_log_start, std::int64_t section_log_size,
               const Groups& groups);

    void _format_type();
    // Keys execute_id, title, execute_type, device, start_time, logs in this order; absent
    // fields are left out, a start_time of none is written as null.
    nlohmann::ordered_json to_json() const;
    // FileChunk of the execution's own lines (banner up to the closing line, not included)
    // through the archive's read_lines; its count is the number of lines of the whole slice.
    // Defined with the section reads.
    boost::asio::awaitable<nlohmann::ordered_json> read_logs() const;

    ArchiveAccess* archive = nullptr;  // the section's archive, which outlives its views
    std::int64_t start_line = 0;
    std::optional<std::string> start_time;
    std::string logfile;
    nlohmann::ordered_json parent_id;  // the section record's section_id, null when absent
    std::string execute_id;
    std::int64_t section_log_start = 0;
    std::int64_t section_log_size = -1;
    std::optional<std::string> device;
    std::optional<std::string> execute_type;
    std::optional<std::string> title;
    std::optional<std::int64_t> end_line;
    std::optional<std::string> stop_time;
    std::optional<std::string> logs;
};

// What a scan needs of its section.
struct ScanSection {
    ArchiveAccess* archive = nullptr;
    std::optional<std::string> host;  // none: the first line holding "+++" fails the scan
    std::string logfile;
    nlohmann::ordered_json section_id;  // null when the record has none
    std::int64_t log_start = 0;
    std::int64_t log_size = -1;
};

// Executions of one scan in the order in which they ended (which is also the order in
// which they began). A slice can hold hundreds of thousands, so each is kept as a small
// record whose texts sit in a few large blocks; the LogExecute of one is made when asked for.
// A scan gives each execution the id of its own line index, so ids are unique.
class ExecutionMap {
public:
    ExecutionMap() = default;
    ExecutionMap(ExecutionMap&&) noexcept = default;
    ExecutionMap& operator=(ExecutionMap&&) noexcept = default;
    ExecutionMap(const ExecutionMap&) = delete;
    ExecutionMap& operator=(const ExecutionMap&) = delete;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // A new LogExecute for the i-th execution (platform::KeyError when out of range).
    LogExecute at(std::size_t i) const;
    // The execution with this id, or none.
    std::optional<LogExecute> find(std::string_view execute_id) const;
    // to_json() of every execution, in order.
    nlohmann::ordered_json to_json() const;

private:
    friend class ExecutionScanner;
    struct Text {  // a text in the blocks; `present` tells none from empty
        std::string_view value;
        bool present = false;
    };
    struct Record {
        std::int64_t start_line = 0;
        std::int64_t end_line = 0;
        Text start_time, stop_time, device, execute_type, title, logs;
        char execute_id[36] = {};
    };
    static constexpr std::size_t kChunk = 4096;  // records per chunk; chunks never move
    // Chunks and blocks after the first come straight from the kernel with their pages
    // mapped at once (a scan that needs a second one fills it); the first is an ordinary one.
    struct Release {
        std::size_t mapped_bytes = 0;  // none: from operator new[]
        void operator()(void* p) const noexcept;
    };
    template <class T>
    using Storage = std::unique_ptr<T[], Release>;
    template <class T>
    static Storage<T> allocate(std::size_t n, bool mapped);
    Text keep(std::string_view text);
    Text keep(const std::optional<std::string_view>& text) { return text ? keep(*text) : Text{}; }
    void add(const Record& record);
    const Record& record(std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }

    ScanSection section_;  // host unused
    std::vector<Storage<Record>> chunks_;
    std::size_t size_ = 0;
    std::vector<Storage<char>> blocks_;
    std::size_t block_used_ = 0, block_size_ = 0;
};

// True when `host` occurs in `line` and the line holds at least four ": " separators.
bool has_line_prefix(std::string_view host, std::string_view line);

// The time of day of a task-log line (the part after "T" of its third ": " piece), or none.
std::optional<std::string> get_time(std::string_view line);

// Name-based UUID (version 3, X.500 name space) of `logfile` followed by `start_line`.
std::string execution_id(std::string_view logfile, std::int64_t start_line);

namespace detail {
struct Banner;
}

// A line longer than this is examined piece by piece and never held whole: it can close an
// execution as any prefixed line does, but it opens none and is no ping target (the texts of
// such a banner would be as long).
constexpr std::size_t LONG_LINE_BYTES = 1024 * 1024;
// The most bytes of lines a preview holds, as much as a page of a log.
constexpr std::size_t PREVIEW_BYTES = 16 * 1024 * 1024;

// The scan over a section's lines, fed one raw line (with its line end) at a time. It keeps
// only what a preview needs of the open execution, so a slice of any size streams through.
// feed() throws platform::TypeError when the section has no host and the line holds "+++".
class ExecutionScanner {
public:
    explicit ExecutionScanner(ScanSection section);
    void feed(std::string_view raw_line) { feed(raw_line, false); }
    // Every line of `text` (whole lines, the last perhaps without "\n"); lines that cannot
    // open an execution are skipped by a search for the banner marker.
    void feed_lines(std::string_view text);
    // A piece of the slice as platform::text::for_each_slice_piece hands it over: a line may
    // come in several, and one longer than LONG_LINE_BYTES is never held whole.
    void feed_piece(std::string_view piece, bool continues);
    // The executions found; one still open is not reported.
    ExecutionMap finish() &&;

private:
    // A line that comes in pieces: its parts (without "\n"), then its end.
    void line_part(std::string_view part);
    void line_end(bool newline);
    // What the tests of a line need of one part of a line too long to keep.
    void examine(std::string_view part);
    void close_at(std::optional<std::string_view> stop_time);
    void add_to_preview(std::string_view text);

    // `searched`: the line is known to hold what the state looks for (the host name while an
    // execution is open, "+++" otherwise), as the block search found it there.
    void feed(std::string_view raw_line, bool searched);
    bool prefixed(std::string_view s);
    std::optional<std::string_view> time_of_prefixed(std::string_view s) const;
    void close(std::string_view s);
    void open(std::string_view s, const detail::Banner& banner);

    // The ": " separators of the line prefixed() has just accepted, which open() and close()
    // then act on: its time is read off them.
    std::size_t separators_[4] = {};

    std::optional<std::string> host_;
    ExecutionMap found_;
    bool open_ = false;
    bool ping_ = false;                 // the open execution is a ping
    ExecutionMap::Record current_;      // the open execution
    std::string preview_;               // its first lines, at most ten
    std::int64_t preview_lines_ = 0;
    std::int64_t index_ = 0;

    // The line that comes in pieces.
    bool line_open_ = false;
    std::string line_;          // its first bytes (all of it unless it is long), or what a preview shows
    bool line_long_ = false;    // longer than LONG_LINE_BYTES: examined piece by piece
    std::int64_t line_bytes_ = 0;  // bytes of it examined
    bool host_seen_ = false;    // the host name occurs in it
    bool banner_mark_seen_ = false;  // "+++" occurs in it
    std::string host_tail_, mark_tail_;  // its last bytes, for an occurrence across pieces
    std::int64_t line_separators_[5] = {};  // positions of its first ": " separators
    int line_separator_count_ = 0;
    bool ends_with_colon_ = false;
    std::int64_t text_end_ = 0;  // just after its last character that is no white space
};

// The whole scan over a list of raw lines.
ExecutionMap scan_executions(std::span<const std::string_view> lines, const ScanSection& section);

// The scan over the slice of a task log at `path` from byte `section.log_start`, read with the
// line rule of read_lines (size hint `section.log_size`), so that its line indexes address the
// lines read_lines gives. Blocking; failures to open, read or decode propagate.
ExecutionMap scan_log_file(const std::filesystem::path& path, ScanSection section);

// Python's str.strip()/rstrip() over UTF-8 text: Unicode white space at both ends / the end.
std::string_view py_strip(std::string_view text);
std::string_view py_rstrip(std::string_view text);

}  // namespace tesmar::log::commands::parser
