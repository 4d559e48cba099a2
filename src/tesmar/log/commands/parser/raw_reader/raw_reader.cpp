/*
 * Fills the result tree without reading any file: _parse_job_info writes the job facts, _parse_job
 * an empty script list and _parse_job_summary zero counters, after which parse() indexes the tree
 * and finds no sections.
 */
#include "tesmar/log/commands/parser/raw_reader/raw_reader.hpp"

#include <string>

#include "platform/proc/proc.hpp"
#include "tesmar/log/commands/parser/archive_access.hpp"

namespace tesmar::log::commands::parser::raw_reader {

boost::asio::awaitable<void> RawReader::async_parse() {
    _parse_job_info("raw");
    _parse_job();
    _parse_job_summary();
    // With no scripts the index built here is empty, yet it marks the reader as indexed.
    parse();
    co_return;
}

void RawReader::_parse_job_info(std::string_view _format) {
    Value meta = Value::object();
    meta["suite_name"] = BLANK;
    meta["result_id"] = result_id;
    meta["result_format"] = std::string(_format);
    meta["submitter"] = BLANK;
    meta["user"] = platform::proc::login_name();
    meta["testbed"] = BLANK;
    meta["run_time"] = BLANK;
    meta["start_time"] = nullptr;
    meta["stop_time"] = nullptr;
    meta["kav_tree"] = BLANK;
    meta["exec_host"] = BLANK;
    meta["archive_location"] = archive.zip_path().string();
    meta["related_id"] = related_id;
    meta["component"] = component;
    meta["branch"] = branch;
    meta["created_by"] = created_by;
    // The job name is a copy of suite_name, so it is blank as well.
    meta["job"] = meta.at("suite_name");
    meta["meta_info"] = meta_info;
    results["meta"] = std::move(meta);
}

void RawReader::_parse_job() { results["scripts"] = Value::array(); }

void RawReader::_parse_job_summary() {
    Value summary = Value::object();
    // Nine counters, every one zero, since no task is read.
    for (const char* key : {"pass", "passx", "fail", "abort", "block", "skip", "error", "total_tasks", "applicable_tasks"}) {
        summary[key] = 0;
    }
    results["summary"] = std::move(summary);
}

}  // namespace tesmar::log::commands::parser::raw_reader
