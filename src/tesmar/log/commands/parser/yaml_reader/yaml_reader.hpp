// The reader of the framework's own results file, "results.json" (preferred) or "results.yaml":
// turns the job report into the common result tree, numbering every plugin, script, section
// and processor record of the job in one sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tesmar/log/commands/parser/reader_base_core.hpp"

namespace platform::yaml {
class Node;
}

namespace tesmar::log::commands::parser::yaml_reader {

using parser::Value;

// Subtypes of the binary values that stand for YAML date-times and dates inside a loaded
// report (JSON has no such values). They never reach the result tree: the parse turns every
// one that is copied into the tree into its text, as str() of the value gives it.
inline constexpr std::uint64_t DATETIME_SUBTYPE = 0x7464;  // bytes: "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]"
inline constexpr std::uint64_t DATE_SUBTYPE = 0x6461;      // bytes: "YYYY-MM-DD"
inline constexpr std::uint64_t BYTES_SUBTYPE = 0x6279;     // bytes of a !!binary scalar

// The loaded YAML report as a Value: mappings, lists, text, numbers, booleans, null, and the
// binary values above. Keys that are not text become their text. Counts the binary values made.
Value yaml_to_value(const platform::yaml::Node& node, std::size_t* temporal_count = nullptr);

// Replaces every binary value inside `value` by its text.
void binary_to_text(Value& value);

class YamlResultParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Loads the report ("results.json" when it exists, else "results.yaml") on a worker, fills
    // `results` with `meta`, `summary` and `scripts`, then runs the base parse. Throws
    // platform::NotFoundError "Cannot find results.json or reuslts.yaml" when neither exists.
    boost::asio::awaitable<void> async_parse() override;

    // Blocking loads: the document's `report` entry, or an empty mapping when it has none.
    Value get_yaml_data();
    Value get_json_data();

    // Fill-in steps, each with the report mapping.
    void _parse_job_info(const Value& root_element);
    void _parse_job_summary(const Value& element);
    void _parse_job(Value& root_element);

    // One job plugin as a script entry.
    Value _parse_job_plugins(Value& element);
    // One plugin as its own section record followed by its inner records (a new list).
    Value _parse_top_level_plugin(Value& element, const Value* parent_dict = nullptr);
    // ScriptMeta of a task, and the task's section list.
    Value _parse_script_info(const Value& script_element);
    Value _parse_script(Value& element);
    // Pre-order walks inside a plugin and inside a task (new lists).
    Value _flat_plugin_sections(Value& element, const Value* parent_dict = nullptr);
    Value _flat_sections(Value& element, const Value* parent_dict = nullptr);
    // One section record (`element` is not changed).
    Value _parse_section(const Value& element, const Value* parent_dict = nullptr);
    // A `pre` or `post` list turned in place into processor records; returns that list, or an
    // empty list when `element` is null or empty.
    Value _parse_processor(Value* element, const Value* parent_dict = nullptr);

    static Value _parse_summary(const Value& element);
    static std::string _parse_result_id(const Value& str_);
    static Value _process_runtime(const Value& runtime);
    static Value _process_datetime(const Value& dt);

    struct Parent;  // what a child record takes from the record it hangs under

private:
    void top_level_plugin_into(Value& element, const Parent* parent, Value& out);
    void flat_plugin_sections_into(Value& element, const Parent* parent, Value& out);
    void flat_sections_into(Value& element, const Parent* parent, Value& out);
    Value section_record(Value& element, const Parent* parent);
    void processors_into(Value* element, const Parent* parent, Value& out);
    Value script_record(const Value& element);
    void script_sections_into(Value& element, Value& out);
    // Frees what is left of a report entry once the walk is done with it, when the walk
    // consumes the report: the report then shrinks as the records grow, not all at the end.
    void release(Value& element) const {
        if (consume_) element = nullptr;
    }

    // Binary values made from the YAML report (date-times, dates, bytes) that may sit in the tree.
    std::size_t tagged_values_ = 0;
    // Set while async_parse walks its own report, which it drops afterwards: the records
    // take the report's values instead of copies.
    bool consume_ = false;
};

}  // namespace tesmar::log::commands::parser::yaml_reader
