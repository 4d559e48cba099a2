// The reader of the results service's XML job report, "ResultsDetails.xml": turns the report
// into the common result tree, numbering the record of every script, common section,
// subsection, testcase, subtest and testsection of the job in one sequence.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/xml/xml.hpp"
#include "tesmar/log/commands/parser/reader_base_core.hpp"

namespace tesmar::log::commands::parser::xml_reader {

using parser::Value;
using platform::xml::Document;
using platform::xml::Element;

// The namespace of every element of the report.
inline constexpr std::string_view REPORT_NAMESPACE = "urn:tesmar:movrel:results-details:1";

// The report's file name in the archive's working directory.
inline constexpr std::string_view RESULTS_FILE = "ResultsDetails.xml";

// Steps nest at most this deep: a deeper nesting fails the parse (platform::ParseError)
// instead of exhausting the stack. The loader already refuses documents deeper than libxml2's
// own bound of the same value; the walk does not lean on that.
inline constexpr std::size_t MAX_STEP_DEPTH = 256;

class MovrelXMLResultParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // The prefix map of every path: "x" stands for REPORT_NAMESPACE.
    static const std::map<std::string, std::string, std::less<>> NS;

    // Loads the report (blocking). Throws platform::NotFoundError when it is missing and
    // platform::ParseError when it is not well-formed or declares entities.
    Document get_root();
    // Loads the report on a worker, fills `results` with `meta`, `summary` and `scripts`,
    // then runs the base parse.
    boost::asio::awaitable<void> async_parse() override;

    void _parse_job_summary(const Document& element);
    void _parse_job_info(const Document& root_element);
    void _parse_job(const Document& root_element);

    Value _parse_script_info(const Element& script_element);
    Value _parse_script(const Element& element);
    Value _parse_common_section(const Element& element, std::string_view section_type, Value parent = "script",
                                Value parents = nullptr);
    Value _parse_testcase(const Element& element, Value parent = "script", Value parents = nullptr);
    Value _parse_subtest(const Element& element, Value parent = "testcase", Value parents = nullptr);
    Value _parse_testsections(const Element& element, Value parent = "testcase", Value parents = nullptr);

    Value _parse_section(const Element& element, bool with_initinfo = false, Value parent = nullptr,
                         std::string_view section_type = "testsection", Value parents = nullptr);
    // The step's record, then those of its nested steps, depth first.
    Value _parse_step_info(const Element& element);
    Value _parse_init_info(const Element& element, std::string_view section_type = "testsection");

    static Value _parse_summary(const Element& element);

    // The text of the first element at `path`, or `default_` when there is none or its text
    // is empty (white space counts as text).
    static Value _get_text(const Element& element, std::string_view path, Value default_ = "");
    static std::string _remove_ns(std::string_view text);
    static std::string _parse_result_id(std::string_view str_);
    // "h:m:s" as seconds (a float); any other value unchanged.
    static Value _process_runtime(const Value& runtime);

    // Every element at a path of "x:name" steps ("." for the context), in document order.
    static std::vector<Element> find_all(const Element& element, std::string_view path);

private:
    void step_info_into(const Element& element, std::size_t depth, Value& out);
};

}  // namespace tesmar::log::commands::parser::xml_reader
