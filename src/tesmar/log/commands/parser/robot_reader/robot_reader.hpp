// The reader of Robot Framework output ("output.xml"): each top-level suite becomes a script
// whose records are the suite, its tests and the tests' documented keywords, numbered in one
// sequence; the pass and fail counts come from the output's own statistics. Outputs up to
// schema 4 (Robot Framework 3.2 to 6.x) are read; later schemas keep their times under other
// attribute names, and their parse fails.
#pragma once

#include <string>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/text/datetime.hpp"
#include "platform/xml/xml.hpp"
#include "tesmar/log/commands/parser/reader_base_core.hpp"

namespace tesmar::log::commands::parser::robot_reader {

using parser::Value;
using platform::xml::Element;

// A Robot time, "%Y%m%d %H:%M:%S.%f" ("20230315 10:20:30.123": one to six digits of fraction,
// read as the leading digits of the microseconds). platform::ValueError when the text has
// another form or names no real date and time.
platform::text::DateTime parse_robot_time(std::string_view text);

// Every path below is an XPath 1.0 path relative to the element given; "the document" is its
// root element, the context of the document-level paths ("suite", "statistics").
class RobotReader : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Blocking: the parsed "output.xml" of the archive's working directory, through the one
    // safe XML loader (no network, no DTD, no entities).
    platform::xml::Document get_root();

    // Loads the document, fills `results` with `meta`, `scripts` and `summary` and runs the
    // base parse, all on a worker: each grows with the document, and the loop serves others
    // meanwhile.
    boost::asio::awaitable<void> async_parse() override;

    void _parse_job_summary(const Element& element);
    void _parse_job_info(const Element& root_element, const std::string& _format);
    void _parse_job(const Element& root_element);
    Value _parse_script_info(const Element& script_element);
    Value _parse_script(const Element& element);
    Value _parse_testcase(const Element& element, Value parent = "script", Value parents = nullptr);
    Value _parse_testsections(const Element& element, Value parent = "testcase", Value parents = nullptr);
    // `with_initinfo` has no effect in this reader.
    Value _parse_section(const Element& element, bool with_initinfo = false, Value parent = nullptr,
                         const std::string& section_type = "testsection", Value parents = nullptr);
    Value _parse_init_info(const Element& element, const std::string& section_type = "testsection");
    static Value _parse_summary(const Element& element);
    static Value _parse_script_summary(const Element& element, const std::string& id);

    // The text of the first element `path` selects (character data before its first child
    // node of another kind), or `default_` when nothing is selected or that text is empty.
    static std::string _get_text(const Element& element, std::string_view path, const std::string& default_ = {});
    // The attribute `attrib` of the first element `path` selects, or `default_` when nothing
    // is selected or the value is empty. platform::KeyError when that element lacks it.
    static std::string _get_attrib(const Element& element, std::string_view path, std::string_view attrib,
                                   const std::string& default_ = {});

private:
    // The suite statistics ("suite/stat" of a statistics element) by id, in one walk: a walk per
    // script would grow with the square of the number of suites.
    struct SuiteStats {
        explicit SuiteStats(const Element& statistics);
        // The first statistic with this id; platform::KeyError when one without an id comes
        // before it (or, with no match, at all), as a walk in document order would meet it.
        std::optional<Element> find(const std::string& id) const;

        std::unordered_map<std::string, std::pair<std::size_t, Element>> first_by_id;
        std::optional<std::pair<std::size_t, Element>> first_without_id;
    };
    static Value script_summary(const SuiteStats& stats, const std::string& id);

    // The keys of _parse_init_info, added to `info` in their order.
    void init_info_into(Value& info, const Element& element, const std::string& section_type);
};

}  // namespace tesmar::log::commands::parser::robot_reader
