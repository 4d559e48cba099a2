// The reader of an archive whose results are not read: a tree of blank job facts with the
// viewer's login name as the user, no scripts and zero counters. It opens no file.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tesmar/log/commands/parser/reader_base_core.hpp"

namespace tesmar::log::commands::parser::raw_reader {

class RawReader : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // Runs to completion without suspending. Fails only when the login name is unknown.
    boost::asio::awaitable<void> async_parse() override;

    void _parse_job_info(std::string_view _format);
    void _parse_job();
    void _parse_job_summary();
};

}  // namespace tesmar::log::commands::parser::raw_reader
