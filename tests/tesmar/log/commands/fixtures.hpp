// Small fixtures made at test time for the archive and reader-base tests: private scratch
// directories, zip files written with libzip (hostile member names and symlink entries
// included), test readers and a scoped reader table.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/json/json.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/reader_base_core.hpp"
#include "tesmar/log/commands/parser/table.hpp"
#include "support/files.hpp"
#include "support/temp.hpp"

namespace fixtures {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

class ScratchDir {
public:
    const fs::path& path() const { return dir_.path; }
    fs::path operator/(const std::string& name) const { return dir_.path / name; }

private:
    testsupport::TempDir dir_{"tesmar-h3-test"};
};

using testsupport::slurp;
using testsupport::write_file;

struct Member {
    std::string name;
    std::string data;
    bool symlink = false;  // stored as a symbolic link whose target is `data`
};

// Writes the members, in order, as a zip file (names stored as given, hostile ones included).
inline void make_zip(const fs::path& zip_path, const std::vector<Member>& members) {
    int err = 0;
    zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& m : members) {
        zip_int64_t index;
        if (!m.name.empty() && m.name.back() == '/') {
            index = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
            index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        if (index < 0) throw std::runtime_error("zip add failed: " + m.name);
        if (m.symlink) {
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        }
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

// Reader options with a result id (and a uuid).
inline tesmar::log::commands::parser::ReaderOptions with_id(std::string result_id, std::string uuid = {}) {
    tesmar::log::commands::parser::ReaderOptions options;
    options.result_id = std::move(result_id);
    options.uuid = std::move(uuid);
    return options;
}

// Runs one coroutine to completion.
template <class T>
T run(platform::async::Awaitable<T> task) {
    return platform::async::run_sync(std::move(task));
}

// A reader that takes its tree from "tree.json" in the archive's working directory, loading it
// on a worker as real readers do.
class TreeReader : public tesmar::log::commands::parser::BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    static inline int built = 0;

    boost::asio::awaitable<void> async_parse() override {
        ++built;
        const auto path = archive.working_dir() / "tree.json";
        Value tree = co_await platform::async::run_blocking([&] { return platform::json::parse_file(path); });
        results["meta"] = tree.at("meta");
        results["meta"]["result_id"] = result_id;
        results["scripts"] = tree.at("scripts");
        results["summary"] = tree.at("summary");
        parse();
    }
};

// A reader whose parse always fails.
class FailingReader : public tesmar::log::commands::parser::BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    boost::asio::awaitable<void> async_parse() override {
        throw platform::ParseError("broken source");
        co_return;
    }
};

// Puts a reader table in place for one test and restores the process-wide one afterwards.
class ScopedTable {
public:
    explicit ScopedTable(tesmar::log::commands::parser::ReaderTable table)
        : saved_(std::move(tesmar::log::commands::parser::FILE2PARSER())) {
        tesmar::log::commands::parser::FILE2PARSER() = std::move(table);
    }
    ~ScopedTable() { tesmar::log::commands::parser::FILE2PARSER() = std::move(saved_); }
    ScopedTable(const ScopedTable&) = delete;
    ScopedTable& operator=(const ScopedTable&) = delete;

private:
    tesmar::log::commands::parser::ReaderTable saved_;
};

// A tree of two scripts with two sections each, numbered 1..4, with logs in "logs/task1.log".
inline Value two_script_tree() {
    auto section = [](int n, const char* type, Value parent, Value parents, const char* name) {
        Value s = Value::object();
        s["id"] = std::to_string(n);
        s["sequence_number"] = n;
        s["section_id"] = name;
        s["section_name"] = name;
        s["section_type"] = type;
        s["parent_id"] = std::move(parent);
        s["parents"] = std::move(parents);
        s["result"] = "passed";
        s["log_file"] = "logs/task1.log";
        s["log_start"] = (n - 1) * 10;
        s["log_size"] = 10;
        return s;
    };
    Value tree = Value::object();
    tree["meta"] = {{"suite_name", "suite"}, {"result_id", ""}, {"result_format", "yaml"}, {"exec_host", "host1"}};
    Value scripts = Value::array();
    scripts.push_back({{"meta", {{"task_id", "Task-1"}, {"name", "one"}, {"path", ""}}},
                       {"sections",
                        {section(1, "testscript", nullptr, Value::array(), "one"),
                         section(2, "testcase", "1", Value::array({1}), "tc1")}},
                       {"summary", {{"total_tasks", 1}, {"applicable_tasks", 1}}}});
    scripts.push_back({{"meta", {{"task_id", "Task-2"}, {"name", "two"}, {"path", ""}}},
                       {"sections",
                        {section(3, "testscript", nullptr, Value::array(), "two"),
                         section(4, "testcase", "3", Value::array({3}), "tc2")}},
                       {"summary", {{"total_tasks", 1}, {"applicable_tasks", 1}}}});
    tree["scripts"] = std::move(scripts);
    tree["summary"] = {{"total_tasks", 2}, {"applicable_tasks", 2}, {"pass", 2}};
    return tree;
}

}  // namespace fixtures
