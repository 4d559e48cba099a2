#include "tesmar/log/commands/parser/table.hpp"

#include "tesmar/log/commands/parser/xml_reader/xml_reader.hpp"
#include "tesmar/log/commands/parser/yaml_reader/yaml_reader.hpp"

namespace tesmar::log::commands::parser {

ReaderTable& FILE2PARSER() {
    // The readers take their places here as they are written, in priority order: the job
    // results file ("results.json", then "results.yaml"), "xunit.xml", "ResultsDetails.xml",
    // "output.xml", "CleanResultsDetails.yaml", and last the name that selects the raw reader.
    static ReaderTable table = [] {
        ReaderTable t;
        t.push_back(reader_entry<yaml_reader::YamlResultParser>("results.json", "YamlResultParser"));
        t.push_back(reader_entry<yaml_reader::YamlResultParser>("results.yaml", "YamlResultParser"));
        t.push_back(reader_entry<xml_reader::MovrelXMLResultParser>("ResultsDetails.xml", "MovrelXMLResultParser"));
        return t;
    }();
    return table;
}

}  // namespace tesmar::log::commands::parser
