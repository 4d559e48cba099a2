// The result tree's reader base: `BaseResultsParser`, from which every result reader derives,
// indexes the tree's sections as `LogSection` views and answers the viewer's queries.
//
// The tree (`results`) is a nlohmann::ordered_json: key order is part of the contract, and the
// section views point into it, so a view's writes land in the tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tesmar/log/commands/parser/archive_access.hpp"
#include "tesmar/log/commands/parser/executions/executions.hpp"

namespace tesmar::log::commands::parser {

using Value = nlohmann::ordered_json;

// Base address of the results service, for each section's `light_logviewer_url`. Taken once,
// at start-up, from the environment variable TESMAR_ADVERTISED_URL (the results service's
// advertised address, ending with "/"); empty text when unset. Assignable, like any module
// setting.
extern std::string ADVERTISED_URL;

// The named options every reader is built with.
struct ReaderOptions {
    // Not an aggregate on purpose: g++ 12 miscompiles an aggregate temporary handed to a
    // coroutine inside a co_await expression (as `parse_archive()` does with its default).
    ReaderOptions() {}

    std::string result_id;
    std::string uuid;  // empty: the result_id
    bool store_results = false;
    std::string related_id = "N/A";
    std::string component = "N/A";
    std::string branch = "N/A";
    std::string created_by;
    Value meta_info = Value::object();
};

// A mapping view over one section record of the tree: the record itself, not a copy. Two views
// are the same view only when they are the same object (its address is its identity, so a memo
// may key on it); == compares the records.
class LogSection {
public:
    // Reads `log_start`, `log_size` and `log_file` of the record (the first two as integers,
    // 0 and -1 when absent), joins `log_file` below the archive's working directory, and adds
    // `light_logviewer_url` to the record when ADVERTISED_URL and `result_id` are both set.
    // A position that is no integer does not fail the view (one bad record must not make the
    // whole result unreadable): the section's own reads fail with it instead.
    LogSection(ArchiveAccess& archive, Value& section, std::optional<std::string> host, std::string result_id = {});
    LogSection(const LogSection&) = delete;
    LogSection& operator=(const LogSection&) = delete;

    Value& data;  // the section record inside the tree
    ArchiveAccess& archive;
    std::int64_t log_start = 0;
    std::int64_t log_size = -1;  // 0 or less: up to the end of the file
    std::string logfile;         // full path of the section's log; empty: no log
    std::string position_error;  // why log_start or log_size is unusable; empty: both are fine
    std::optional<std::string> host;

    // Mapping operations over `data`.
    bool contains(std::string_view key) const;
    const Value& at(std::string_view key) const;  // platform::KeyError when absent
    Value get(std::string_view key, Value fallback = nullptr) const;
    void set(std::string_view key, Value value);
    bool erase(std::string_view key);
    std::size_t size() const;
    bool operator==(const LogSection& other) const { return data == other.data; }

    // The section's reads and its device command executions (executions/section_reads.cpp).

    // The scan's line tests: the host occurs in the line and it holds four ": " separators
    // (platform::TypeError when the section has no host); the time of day of a task-log line.
    bool _has_line_prefix(std::string_view line) const;
    static std::optional<std::string> _get_time(std::string_view line);

    // RobotLogPage {count, file_content}: the section's messages from the working directory's
    // "output.xml", a page of them cut by Python slice rules.
    boost::asio::awaitable<Value> get_robot_log_content(std::int64_t offset, std::int64_t limit);
    // Scans the section's slice (or its Robot messages) anew at every call.
    boost::asio::awaitable<ExecutionMap> child_execute();
    boost::asio::awaitable<Value> all_executions();
    boost::asio::awaitable<std::optional<LogExecute>> get_execution(std::string execution_uuid);
    // FileChunk of the slice by characters, or the RobotLogPage of a Robot result.
    boost::asio::awaitable<Value> read_logs(std::int64_t offset = 0, std::int64_t limit = 0);
    // FileChunk of the slice's whole lines.
    boost::asio::awaitable<Value> read_log_lines(std::optional<std::int64_t> offset = std::nullopt,
                                                 std::optional<std::int64_t> limit = std::nullopt);
};

// The section index of a reader: id -> view, in the order of indexing; a later record with an
// id already present replaces the view in its place.
class SectionIndex {
public:
    LogSection* find(std::string_view id) const;
    void put(std::string id, std::unique_ptr<LogSection> section);
    // Room for `count` entries, so that indexing a large job does not grow the index.
    void reserve(std::size_t count);
    std::size_t size() const { return entries_.size(); }
    const std::vector<std::pair<std::string, std::unique_ptr<LogSection>>>& entries() const { return entries_; }

private:
    // The slot that holds `id`, or the empty slot where it would go.
    std::size_t slot_of(std::string_view id, std::uint32_t hash) const;
    void rehash(std::size_t slots);

    std::vector<std::pair<std::string, std::unique_ptr<LogSection>>> entries_;
    // Open addressing over entries_: a slot holds the id's hash in its high half and the
    // entry's position + 1 in its low half (0: empty). At most half the slots are used.
    std::vector<std::uint64_t> slots_;
};

// Base of every result reader. A reader derives from it with no constructor of its own
// (`using BaseResultsParser::BaseResultsParser;`), overrides async_parse() to load its source
// (on a worker, platform::async::run_blocking), fills `results` with `meta`, `scripts` and
// `summary` on the loop thread (numbering sections with ++_sequence_number), and ends with
// parse(). The archive keeps the reader once async_parse() completes.
class BaseResultsParser {
public:
    explicit BaseResultsParser(ArchiveAccess& archive, ReaderOptions options = {});
    virtual ~BaseResultsParser();
    BaseResultsParser(const BaseResultsParser&) = delete;
    BaseResultsParser& operator=(const BaseResultsParser&) = delete;

    // The reader's own parse. The base reads no source: it indexes whatever `results` holds.
    virtual boost::asio::awaitable<void> async_parse();

    // Takes `meta`, `scripts` and `summary` out of `results`, indexes every section, and
    // returns the reader. Replacing `results` afterwards needs another parse().
    BaseResultsParser& parse();
    void prepare_sections();

    // The three queries index the tree first when it has not been indexed yet.
    LogSection* get_section(std::string_view section_uuid);  // nullptr: no such section
    Value get_task_names();                                  // list of {task_id, sequence_number}
    Value get_overview();                                    // JobMeta entries, then summary

    bool indexed() const { return sections_dict.has_value(); }

    ArchiveAccess& archive;
    Value results = Value::object();
    std::int64_t _sequence_number = 0;
    std::string uuid;
    std::string result_id;
    std::string related_id;
    std::string component;
    std::string branch;
    bool store_results = false;
    std::string created_by;
    Value meta_info;
    inline static const std::string BLANK{};

    // Set by parse(): the entries of `results` (nullptr: none).
    const Value* meta = nullptr;
    Value* scripts = nullptr;
    const Value* summary = nullptr;
    std::optional<SectionIndex> sections_dict;
};

}  // namespace tesmar::log::commands::parser
