// The reader of device-clean reports, "CleanResultsDetails.yaml": one script per task, whose
// sections are the task itself, each of its devices and each device's steps, numbered in one
// sequence over the whole report. Values are copied as the YAML load gives them.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/yaml/yaml.hpp"
#include "tesmar/log/commands/parser/reader_base_core.hpp"

namespace tesmar::log::commands::parser::florrin_reader {

using parser::Value;
using platform::yaml::Node;

inline constexpr std::string_view RESULT_FILE = "CleanResultsDetails.yaml";

class FlorrinReader : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Blocking: the report, loaded safely (core tags only, with the loader's budgets).
    Node get_yaml_data();

    // Loads the report on a worker, fills `results` with `meta`, `scripts` and `summary` on
    // the loop, then runs the base parse.
    boost::asio::awaitable<void> async_parse() override;

    void _parse_job_summary(const Node& element);
    Value _parse_summary(const Node& summary_element);
    void _parse_job_info(const Node& dataMap, std::string_view _format);

    // Tasks, devices and steps.
    void _parse_job(const Node& dataMap);
    Value _parse_script_info(const Node& script);
    Value _parse_script(const Node& task_id, const Node& task);
    Value _parse_testcase(const Node& device_id, const Node& device, Value parent = "script",
                          Value parents = nullptr);
    Value _parse_section(const Node& device_id, const Node& element, bool with_initinfo = false,
                         Value parent = nullptr, std::string_view section_type = "testsection",
                         Value parents = nullptr);
    // Never fails: a step that cannot be read gives the record as far as it was filled.
    Value _parse_step_info(const Node& step_id, const Node& element, const Value& parent_dict);
    Value _parse_init_info(const Node& device_id, const Node& element,
                           std::string_view section_type = "testsection");

    // A task's counters; its total is pass + fail, which must both be numbers.
    Value _parse_script_summary(const Node& element);
};

}  // namespace tesmar::log::commands::parser::florrin_reader
