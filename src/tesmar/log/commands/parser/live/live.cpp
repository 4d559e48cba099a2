/*
 * Turns reporter events into flat section records. The anonymous helpers read nested entries
 * without failing on absent or non-mapping parts, so parse_section can chain lookups such as the
 * log's file under a section that has no logs. parse_testsuite maps every event the explorer holds
 * through parse_section.
 */
#include "tesmar/log/commands/parser/live/live.hpp"

#include <string>

#include "platform/errors/errors.hpp"

namespace tesmar::log::commands::parser::live {

namespace {

// Returns a shared null for a missing key or a non-mapping object, so a lookup on an absent
// sub-mapping yields null instead of throwing.
const Value& field(const Value& object, std::string_view key) {
    static const Value none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// Text ids stay as they are and integers become their decimal text (7 gives "7"); any other value,
// null included, gives null.
Value id_text(const Value& id) {
    if (id.is_string()) return id;
    if (id.is_number_integer() || id.is_number_unsigned()) return Value(id.dump());
    return Value();
}

// Only null is replaced: false, 0 and empty text are kept.
Value or_default(const Value& v, Value fallback) { return v.is_null() ? fallback : v; }

}  // namespace

Value SectionHandler::parse_section(const Value& event) const {
    if (!event.is_object()) throw platform::TypeError("A reporter event must be a mapping");
    const Value& name = field(event, "event");
    if (!name.is_string()) throw platform::TypeError("A reporter event must name its event as text");

    Value record = Value::object();
    record["event"] = name;
    // A test-suite event takes this branch whenever its testsuite entry is a mapping, even when a
    // section entry is present too.
    if (const Value& suite = field(event, "testsuite"); suite.is_object()) {
        record["id"] = TESTSUITE_ID;
        record["section_name"] = field(suite, "name");
        record["section_type"] = "TestSuite";
        record["result"] = or_default(field(suite, "result"), Value("running"));
        record["start_time"] = field(suite, "starttime");
        record["stop_time"] = field(suite, "stoptime");
        return record;
    }

    const Value& s = field(event, "section");
    const Value& sequence = field(s, "id");
    const Value& stop_time = field(s, "stoptime");
    const Value& result = field(s, "result");
    const Value& logs = field(s, "logs");
    const Value& xref = field(s, "xref");
    const Value& parent = field(s, "parent");

    // The section's sequence number is the id; an event without one falls back to the event's own
    // id.
    record["id"] = id_text(sequence.is_null() ? field(event, "id") : sequence);
    record["sequence_number"] = sequence;
    record["section_id"] = field(s, "section_id");
    record["section_name"] = field(s, "name");
    record["section_type"] = field(s, "type");
    record["parent_id"] = id_text(parent);
    record["parents"] = or_default(field(s, "parents"), Value::array());
    // Running only while both are null, so a stopped section without a result keeps null.
    record["result"] = result.is_null() && stop_time.is_null() ? Value("running") : result;
    record["start_time"] = field(s, "starttime");
    record["stop_time"] = stop_time;
    record["run_time"] = field(s, "runtime");
    record["log_file"] = or_default(field(logs, "file"), Value(""));
    record["log_start"] = or_default(field(logs, "begin"), Value(0));
    record["log_size"] = or_default(field(logs, "size"), Value(-1));
    record["description"] = or_default(field(s, "description"), Value(""));
    record["source_file"] = or_default(field(xref, "file"), Value(""));
    record["source_line"] = field(xref, "line");
    return record;
}

Value SectionHandler::parse_testsuite(const reporter::Explorer& explorer) const {
    Value out = Value::array();
    // The first event parse_section rejects ends the whole list with its error.
    for (const Value& event : explorer.sections) out.push_back(parse_section(event));
    return out;
}

}  // namespace tesmar::log::commands::parser::live
