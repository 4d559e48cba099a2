// A stand-in for the archive a reader reads: a fresh directory of its own, taken as already
// extracted, whose slice reads are those of a plain FileHandler over it. Reader tests write
// their result files into `dir` and build the reader on it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "support/temp.hpp"
#include "tesmar/log/commands/file_handler.hpp"
#include "tesmar/log/commands/parser/archive_access.hpp"

namespace testsupport {

class DirectoryArchive : public tesmar::log::commands::parser::ArchiveAccess {
    TempDir tmp_{"tesmar-reader-test"};  // first: the members below are made from its path

public:
    using Value = nlohmann::ordered_json;

    explicit DirectoryArchive(std::filesystem::path zip = "/srv/archives/job.zip")
        : file(std::move(zip)), dir(tmp_.path), files_(tmp_.path) {}

    // The zip path the readers report; nothing is read from it.
    std::filesystem::path file;
    std::filesystem::path dir;
    // What parsed_reader() gives (the archive's kept reader); none unless a test sets it.
    tesmar::log::commands::parser::BaseResultsParser* parsed = nullptr;
    int extractions = 0;

    const std::filesystem::path& working_dir() const override { return dir; }
    const std::filesystem::path& zip_path() const override { return file; }
    tesmar::log::commands::parser::BaseResultsParser* parsed_reader() const override { return parsed; }

    boost::asio::awaitable<void> extract_archive() override {
        ++extractions;
        co_return;
    }
    boost::asio::awaitable<Value> read_bytes(std::string logfile, tesmar::log::commands::Slice slice,
                                             tesmar::log::commands::CharPage page) override {
        return files_.read_bytes(std::move(logfile), slice, page);
    }
    boost::asio::awaitable<Value> read_lines(std::string logfile, tesmar::log::commands::Slice slice,
                                             tesmar::log::commands::LinesPage page) override {
        return files_.read_lines(std::move(logfile), slice, page);
    }

private:
    tesmar::log::commands::archive::FileHandler files_;
};

}  // namespace testsupport
