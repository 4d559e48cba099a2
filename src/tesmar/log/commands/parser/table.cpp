#include "tesmar/log/commands/parser/table.hpp"

#include "tesmar/log/commands/parser/florrin_reader/florrin_reader.hpp"
#include "tesmar/log/commands/parser/raw_reader/raw_reader.hpp"
#include "tesmar/log/commands/parser/robot_reader/robot_reader.hpp"
#include "tesmar/log/commands/parser/xml_reader/xml_reader.hpp"
#include "tesmar/log/commands/parser/xunit_reader/xunit_reader.hpp"
#include "tesmar/log/commands/parser/yaml_reader/yaml_reader.hpp"
#include "tesmar/log/commands/settings.hpp"

namespace tesmar::log::commands::parser {

ReaderTable& FILE2PARSER() {
    // Priority order: the job's own results file first, the raw reader last.
    static ReaderTable table = [] {
        ReaderTable t;
        t.push_back(reader_entry<yaml_reader::YamlResultParser>("results.json", "YamlResultParser"));
        t.push_back(reader_entry<yaml_reader::YamlResultParser>("results.yaml", "YamlResultParser"));
        t.push_back(reader_entry<xunit_reader::XunitReader>("xunit.xml", "XunitReader"));
        t.push_back(reader_entry<xml_reader::MovrelXMLResultParser>("ResultsDetails.xml", "MovrelXMLResultParser"));
        t.push_back(reader_entry<robot_reader::RobotReader>("output.xml", "RobotReader"));
        t.push_back(reader_entry<florrin_reader::FlorrinReader>(std::string(florrin_reader::RESULT_FILE),
                                                                "FlorrinReader"));
        // The raw reader reads no file: it is chosen by the job's health record, which the job
        // runner writes into every archive, results or not. An archive without any of these
        // names still cannot be parsed.
        t.push_back(reader_entry<raw_reader::RawReader>(std::string(settings::TESMAR_HEALTH_FILE), "RawReader"));
        return t;
    }();
    return table;
}

}  // namespace tesmar::log::commands::parser
