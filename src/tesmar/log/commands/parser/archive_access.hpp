// What a reader and its section views use of the archive they read: the working directory and
// zip path, the whole-archive extraction, the archive's parsed reader and the slice reads.
// `archive::Archive` implements it; readers depend on this header alone, so a reader builds and
// is tested without an archive (tests use a directory-backed stand-in).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tesmar/log/commands/log_slice.hpp"

namespace tesmar::log::commands::parser {

class BaseResultsParser;

class ArchiveAccess {
public:
    virtual ~ArchiveAccess() = default;

    // The working directory (the archive's root); file names of a result are joined to it.
    // Empty once the archive is closed.
    virtual const std::filesystem::path& working_dir() const = 0;
    // The zip file the archive reads.
    virtual const std::filesystem::path& zip_path() const = 0;
    // The reader that the archive's latest successful parse kept; nullptr before one.
    virtual BaseResultsParser* parsed_reader() const = 0;

    // Extracts the whole zip into the working directory, once.
    virtual boost::asio::awaitable<void> extract_archive() = 0;

    // FileChunk {count, file_content}: characters of the slice from byte slice.start + page.offset.
    virtual boost::asio::awaitable<nlohmann::ordered_json> read_bytes(std::string logfile, Slice slice = Slice(),
                                                                      CharPage page = CharPage()) = 0;
    // FileChunk {count, file_content}: whole lines of the slice, then a page of them.
    virtual boost::asio::awaitable<nlohmann::ordered_json> read_lines(std::string logfile, Slice slice = Slice(),
                                                                      LinesPage page = LinesPage()) = 0;

protected:
    ArchiveAccess() = default;
    ArchiveAccess(const ArchiveAccess&) = default;
    ArchiveAccess& operator=(const ArchiveAccess&) = default;
};

}  // namespace tesmar::log::commands::parser
