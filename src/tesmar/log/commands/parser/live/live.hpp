// The section handler of live mode: turns the running job's reporter events, and the
// test-suite so far, into section records with the result tree's key names.
//
// A reporter section event is {"event": "start_section" | "stop_section", "section": {"id",
// "section_id", "name", "type", "parent", "parents", "result", "starttime", "stoptime",
// "runtime", "logs": {"file", "begin", "size"}, "description", "xref": {"file", "line"}}};
// a test-suite event is {"event": "start_testsuite" | "stop_testsuite", "testsuite": {...}}.
#pragma once

#include <nlohmann/json.hpp>

#include "tesmar/reporter/reporter.hpp"

namespace tesmar::log::commands::parser::live {

using Value = nlohmann::ordered_json;

// The `id` of the records made of test-suite events (section ids are sequence numbers).
inline constexpr std::string_view TESTSUITE_ID = "testsuite";

class SectionHandler {
public:
    SectionHandler() = default;

    // One record: "event" first, then "id" (text), "sequence_number", "section_id",
    // "section_name", "section_type", "parent_id", "parents", "result" ("running" until the
    // section stops), "start_time", "stop_time", "run_time", "log_file", "log_start",
    // "log_size" (-1 while running), "description", "source_file", "source_line".
    // Throws platform::TypeError for an event that is no mapping or whose "event" is no text.
    Value parse_section(const Value& event) const;

    // The records of every section so far, in start order. Stateless: safe on any thread.
    Value parse_testsuite(const reporter::Explorer& explorer) const;
};

}  // namespace tesmar::log::commands::parser::live
