// LogSection's reads of its slice and Robot messages, its device command executions, and
// LogExecute's read of its own lines. Compiled into the reader base's library.
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/str.hpp"
#include "platform/xml/xml.hpp"
#include "tesmar/log/commands/parser/reader_base_core.hpp"

namespace tesmar::log::commands::parser {

namespace {

namespace fs = std::filesystem;
using platform::async::run_blocking;

const Value* entry(const Value& mapping, std::string_view key) {
    auto it = mapping.find(key);
    return it == mapping.end() ? nullptr : &*it;
}

// A record value as a message shows it; a missing one as None.
std::string text_of(const Value* v) { return v == nullptr ? "None" : platform::text::str(*v); }

// `meta` of the tree of the archive's parsed reader, read anew at every call.
const Value& tree_meta(const ArchiveAccess& archive) {
    static const Value empty = Value::object();
    const BaseResultsParser* parsed = archive.parsed_reader();
    if (!parsed) throw platform::Error(fmt::format("The archive {} has not been parsed", archive.zip_path().string()));
    const Value& tree = parsed->results;
    const Value* meta = tree.is_object() ? entry(tree, "meta") : nullptr;
    if (meta == nullptr) return empty;
    if (!meta->is_object()) throw platform::TypeError("The result tree's meta is not a mapping");
    return *meta;
}

bool is_robot(const ArchiveAccess& archive) {
    const Value* format = entry(tree_meta(archive), "result_format");
    return format != nullptr && format->is_string() && format->get_ref<const std::string&>() == "robot";
}

// The section's log path as the archive's own reads check it: inside the working directory.
fs::path checked_log_path(const ArchiveAccess& archive, const std::string& logfile) {
    if (logfile.empty()) throw platform::NotFoundError("[Errno 2] No such file or directory: ''");
    return platform::fs::ensure_inside(archive.working_dir(), fs::path(logfile));
}

bool equal_text(const Value* v, const std::string& text) {
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

// seq[offset:] when limit is -1 or offset + limit reaches the end, else seq[offset:offset+limit],
// both with Python's rules for negative and out-of-range positions.
std::pair<std::int64_t, std::int64_t> page_bounds(std::int64_t n, std::int64_t offset, std::int64_t limit) {
    auto clamp = [n](std::int64_t i) {
        if (i < 0) i = std::max<std::int64_t>(i + n, 0);
        return std::min(i, n);
    };
    const std::int64_t start = clamp(offset);
    const std::int64_t end = (limit == -1 || offset + limit >= n) ? n : clamp(offset + limit);
    return {start, std::max(start, end)};
}

// The scan over a Robot section: each message's text cut at "\n", each piece a line ending in
// "\n"; a message without text counts as one empty line.
ExecutionMap scan_robot_messages(const Value& messages, ScanSection scan) {
    ExecutionScanner scanner(std::move(scan));
    std::string line;
    for (const Value& message : messages) {
        const Value& text = message.at(2);
        const std::string_view body = text.is_string() ? std::string_view(text.get_ref<const std::string&>()) : "";
        std::size_t from = 0;
        for (;;) {
            const std::size_t nl = body.find('\n', from);
            line.assign(body.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
            line += '\n';
            scanner.feed(line);
            if (nl == std::string_view::npos) break;
            from = nl + 1;
        }
    }
    return std::move(scanner).finish();
}

}  // namespace

bool LogSection::_has_line_prefix(std::string_view line) const {
    if (!host) throw platform::TypeError("the section has no host name to test its log lines with");
    return has_line_prefix(*host, line);
}

std::optional<std::string> LogSection::_get_time(std::string_view line) { return get_time(line); }

boost::asio::awaitable<Value> LogSection::get_robot_log_content(std::int64_t offset, std::int64_t limit) {
    // The parse took output.xml out on its own; the archive's extraction writes it again, so it
    // is read only once that has run.
    co_await archive.extract_archive();
    const fs::path path = archive.working_dir() / "output.xml";
    const platform::xml::Document doc =
        co_await run_blocking([&path] { return platform::xml::Document::load_file(path); });

    const Value* type = entry(data, "section_type");
    if (type == nullptr) throw platform::KeyError("'section_type'");
    const std::string section_type = type->is_string() ? type->get<std::string>() : std::string();

    Value messages = Value::array();
    auto take = [&messages](const platform::xml::Element& msg) {
        const std::optional<std::string> text = msg.text();
        messages.push_back(Value::array({msg.attribute("timestamp"), msg.attribute("level"),
                                         text ? Value(*text) : Value(nullptr)}));
    };

    if (section_type == "testscript" || section_type == "testcase" || section_type == "testsection") {
        // The Robot test whose messages are taken; a section_id that is no text names none.
        std::optional<std::string> test_id;
        if (section_type == "testcase") {
            if (const Value& id = at("section_id"); id.is_string()) test_id = id.get<std::string>();
        } else if (section_type == "testsection") {
            // The parent record is the Robot test case; its section_id is the test's id.
            const std::string parent_id = text_of(&at("parent_id"));
            BaseResultsParser* parsed = archive.parsed_reader();
            const LogSection* parent = parsed ? parsed->get_section(parent_id) : nullptr;
            if (parent == nullptr) {
                throw platform::KeyError(
                    fmt::format("Section {} has no parent section {}", text_of(entry(data, "id")), parent_id));
            }
            if (const Value& id = parent->at("section_id"); id.is_string()) test_id = id.get<std::string>();
        }
        for (const platform::xml::Element& msg : doc.root().find_all("suite/test/kw/msg")) {
            if (section_type != "testscript") {
                const platform::xml::Element kw = *msg.parent();
                if (kw.parent()->attribute("id") != test_id) continue;
                if (section_type == "testsection" && !equal_text(&at("section_name"), kw.attribute("name"))) continue;
            }
            take(msg);
        }
    }

    const auto n = static_cast<std::int64_t>(messages.size());
    const auto [start, end] = page_bounds(n, offset, limit);
    Value page = Value::array();
    for (std::int64_t i = start; i < end; ++i) page.push_back(std::move(messages[static_cast<std::size_t>(i)]));
    co_return Value{{"count", n}, {"file_content", std::move(page)}};
}

boost::asio::awaitable<ExecutionMap> LogSection::child_execute() {
    if (!position_error.empty()) throw platform::ValueError(position_error);
    ScanSection scan;
    scan.archive = &archive;
    scan.host = host;
    scan.logfile = logfile;
    scan.section_id = get("section_id");
    scan.log_start = log_start;
    scan.log_size = log_size;

    if (is_robot(archive)) {
        // Extracts the archive first, as the task-log scan below does.
        const Value page = co_await get_robot_log_content(0, -1);
        co_return scan_robot_messages(page.at("file_content"), std::move(scan));
    }

    co_await archive.extract_archive();

    // Reading and scanning go to a worker together: a slice can be hundreds of megabytes.
    const fs::path path = checked_log_path(archive, logfile);
    co_return co_await run_blocking([&path, &scan] { return scan_log_file(path, std::move(scan)); });
}

boost::asio::awaitable<Value> LogSection::all_executions() {
    const ExecutionMap found = co_await child_execute();
    co_return found.to_json();
}

boost::asio::awaitable<std::optional<LogExecute>> LogSection::get_execution(std::string execution_uuid) {
    const ExecutionMap found = co_await child_execute();
    co_return found.find(execution_uuid);
}

boost::asio::awaitable<Value> LogSection::read_logs(std::int64_t offset, std::int64_t limit) {
    if (is_robot(archive)) co_return co_await get_robot_log_content(offset, limit);
    if (!position_error.empty()) throw platform::ValueError(position_error);
    if (logfile.empty()) throw platform::Error(fmt::format("Section {} doesn't have a logfile.", text_of(entry(data, "id"))));
    co_return co_await archive.read_bytes(logfile, Slice(log_start, log_size), CharPage(offset, limit));
}

boost::asio::awaitable<Value> LogSection::read_log_lines(std::optional<std::int64_t> offset,
                                                         std::optional<std::int64_t> limit) {
    if (!position_error.empty()) throw platform::ValueError(position_error);
    if (logfile.empty()) throw platform::Error(fmt::format("Section {} doesn't have a logfile.", text_of(entry(data, "id"))));
    co_return co_await archive.read_lines(logfile, Slice(log_start, log_size), LinesPage(offset, limit));
}

boost::asio::awaitable<Value> LogExecute::read_logs() const {
    if (archive == nullptr) throw platform::ValueError("The execution has no archive to read from");
    if (!end_line) throw platform::ValueError(fmt::format("The execution {} has not ended", execute_id));
    // Copied before the first suspension: the caller's object need not outlive the read.
    ArchiveAccess& from = *archive;
    std::string file = logfile;
    const std::int64_t offset = start_line;
    const std::int64_t limit = *end_line - start_line;
    const std::int64_t log_start = section_log_start;
    const std::int64_t log_size = section_log_size;
    co_return co_await from.read_lines(std::move(file), Slice(log_start, log_size), LinesPage(offset, limit));
}

}  // namespace tesmar::log::commands::parser
