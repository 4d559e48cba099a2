// The reader table: result file names, in priority order, with the reader that reads each.
// Archive::parse_archive walks it until the reader of a file the archive holds succeeds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tesmar/log/commands/parser/reader_base_core.hpp"

namespace tesmar::log::commands::parser {

// Builds a reader on an archive with the caller's options.
using ReaderFactory = std::function<std::shared_ptr<BaseResultsParser>(ArchiveAccess&, const ReaderOptions&)>;

struct ReaderEntry {
    std::string file_name;    // relative to the archive's root; also the zip member name
    std::string reader_name;  // the reader's class name, for the archive's _result_parser
    ReaderFactory make;
};

using ReaderTable = std::vector<ReaderEntry>;

// The entry of a reader class derived from BaseResultsParser (built like the base).
template <class Reader>
ReaderEntry reader_entry(std::string file_name, std::string reader_name) {
    return ReaderEntry{std::move(file_name), std::move(reader_name),
                       [](ArchiveAccess& archive, const ReaderOptions& options) -> std::shared_ptr<BaseResultsParser> {
                           return std::make_shared<Reader>(archive, options);
                       }};
}

// The table, in the readers' priority order. The process-wide table is filled where it is
// defined (table.cpp); a caller may change it (tests put readers of their own in it).
ReaderTable& FILE2PARSER();

}  // namespace tesmar::log::commands::parser
