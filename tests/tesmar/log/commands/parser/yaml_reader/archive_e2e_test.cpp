// A generated job archive, zipped at test time, read from end to end: parse_archive picks the
// job results reader, the tree is indexed, and every section's log slice reads back the bytes
// that the generator wrote at that place.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "jobgen.hpp"
#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "platform/json/json.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/parser/table.hpp"
#include "tesmar/log/commands/parser/yaml_reader/yaml_reader.hpp"
#include "tesmar/log/commands/settings.hpp"
#include "support/temp.hpp"

namespace {

using testsupport::TempDir;

namespace fs = std::filesystem;
using tesmar::log::commands::CharPage;
using tesmar::log::commands::LinesPage;
using tesmar::log::commands::Slice;
namespace tg = tesmar::testsupport;
using tesmar::log::commands::archive::Archive;
using tesmar::log::commands::parser::BaseResultsParser;
using tesmar::log::commands::parser::yaml_reader::YamlResultParser;
using Value = nlohmann::ordered_json;
using platform::async::run_sync;


std::size_t utf8_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

// The text that the slice rules give, computed from the generator's own bytes: `n` characters
// from byte `start`.
std::string chars_from(const std::string& text, std::size_t start, std::int64_t n) {
    std::size_t pos = start;
    for (std::int64_t i = 0; i < n && pos < text.size(); ++i) {
        pos += utf8_len(static_cast<unsigned char>(text[pos]));
    }
    return text.substr(start, pos - start);
}

// Whole lines from byte `start` until their characters add up to more than `hint` (every line
// when hint <= 0).
std::string lines_from(const std::string& text, std::size_t start, std::int64_t hint) {
    std::size_t pos = start;
    std::int64_t total = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        for (std::size_t i = pos; i < end; i += utf8_len(static_cast<unsigned char>(text[i]))) ++total;
        pos = end;
        if (hint > 0 && total > hint) break;
    }
    return text.substr(start, pos - start);
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Checks every indexed section of `reader` against the job the archive was made of.
void check_slices(Archive& archive, BaseResultsParser& reader, const tg::JobFixture& job,
                  std::size_t* non_ascii = nullptr, std::size_t* crlf = nullptr) {
    ASSERT_TRUE(reader.sections_dict.has_value());
    std::size_t sliced = 0;
    for (const auto& [id, section] : reader.sections_dict->entries()) {
        const Value& rec = section->data;
        SCOPED_TRACE(rec.at("fullid").dump());
        if (!rec.contains("log_file")) continue;
        const std::string log_file = rec.at("log_file");
        ASSERT_TRUE(job.files.count(log_file)) << log_file;
        const std::string& text = job.files.at(log_file);
        EXPECT_EQ(section->logfile, (archive.dir / log_file).string());

        const Value chunk = run_sync(archive.read_lines(section->logfile, Slice(section->log_start, section->log_size)));
        const std::string got = chunk.at("file_content");

        if (section->log_size <= 0) {
            // Plugin and script records: the whole log.
            EXPECT_EQ(section->log_start, 0);
            EXPECT_EQ(got, text);
            continue;
        }
        auto slice = job.slices.find(rec.at("fullid").get<std::string>());
        ASSERT_NE(slice, job.slices.end());
        EXPECT_EQ(slice->second.log_file, log_file);
        EXPECT_EQ(section->log_start, static_cast<std::int64_t>(slice->second.begin));
        EXPECT_EQ(section->log_size, static_cast<std::int64_t>(slice->second.size));
        const std::string& own = slice->second.text;

        // The section's own lines come first, byte for byte, and the read follows the size rule.
        EXPECT_EQ(got.substr(0, own.size()), own);
        EXPECT_EQ(got, lines_from(text, slice->second.begin, section->log_size));
        const Value bytes = run_sync(archive.read_bytes(section->logfile, Slice(section->log_start, section->log_size)));
        EXPECT_EQ(bytes.at("file_content").get<std::string>(), chars_from(text, slice->second.begin, section->log_size));
        if (is_ascii(own)) {
            EXPECT_EQ(bytes.at("file_content").get<std::string>(), own);
        } else if (non_ascii != nullptr) {
            ++*non_ascii;
        }
        if (crlf != nullptr && own.find("\r\n") != std::string::npos) {
            EXPECT_NE(got.find("\r\n"), std::string::npos);  // nothing translated
            ++*crlf;
        }
        ++sliced;
        // Device command executions of the section (LogSection::all_executions) are checked here
        // once the section reads them.
    }
    EXPECT_EQ(sliced, job.slices.size());
}

// Extraction, then the parse, as the archive's asynchronous open does them.
void open_archive(Archive& archive) {
    run_sync(archive.extract_archive());
    run_sync(archive.parse_archive());
}

struct Form {
    const char* name;
    tg::ArchiveContents contents;
};

void PrintTo(const Form& form, std::ostream* os) { *os << form.name; }

class YamlReaderArchive : public ::testing::TestWithParam<Form> {};

TEST_P(YamlReaderArchive, SmallJobReadsBack) {
    TempDir tmp;
    const auto job = tg::make_small_job();
    const fs::path zip = tmp.path / "small-job.zip";
    tg::write_zip(job, zip, GetParam().contents);

    Archive archive(zip);
    run_sync(archive.parse_archive());
    ASSERT_TRUE(archive.results);
    auto* reader = dynamic_cast<YamlResultParser*>(archive.results.get());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(archive._result_parser, "YamlResultParser");
    EXPECT_EQ(reader->results.at("meta").at("archive_location"), zip.string());
    EXPECT_EQ(reader->sections_dict->size(), 22u);

    // Section reads extract the whole archive on first use.
    std::size_t non_ascii = 0, crlf = 0;
    check_slices(archive, *reader, job, &non_ascii, &crlf);
    EXPECT_GE(non_ascii, 1u);  // the step with the non-ASCII line
    EXPECT_GE(crlf, 1u);       // and the one with the CRLF line

    // The plain files came along.
    for (const char* name : {"env.txt", "config/testbed.yaml", "screenshots/topology.png"}) {
        std::ifstream in(archive.dir / name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, job.files.at(name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(YamlForms, YamlReaderArchive,
                         ::testing::Values(Form{"both", {true, true, true}}, Form{"json", {true, false, true}},
                                           Form{"yaml", {false, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(YamlReaderArchiveOpen, OpenReadsHealthAndTheCacheGivesTheSameTree) {
    TempDir tmp;
    const auto job = tg::make_small_job();
    const fs::path zip = tmp.path / "job.zip";
    tg::write_zip(job, zip, {false, true, true});

    Archive archive(zip, tmp.path);
    open_archive(archive);
    EXPECT_EQ(archive.health, Value::parse(job.files.at(job.health_file)));
    const Value tree = archive.results->results;

    run_sync(archive.parse_archive(true));  // stores the cache
    ASSERT_TRUE(fs::exists(archive.dir / tesmar::log::commands::settings::CACHED_RESULT_FILE));
    Archive again(zip, tmp.path);  // named mode: the same working directory, cache included
    run_sync(again.parse_archive());
    EXPECT_EQ(again._result_parser, "BaseResultsParser");
    EXPECT_EQ(again.results->results.dump(), tree.dump());
}

TEST(YamlReaderArchiveOpen, ExampleArchiveReadsBack) {
    // The archive `make run` opens; the build writes it, a bare test run makes its own.
    TempDir tmp;
    const auto job = tg::make_example_job();
    fs::path zip;
    if (const char* bin = std::getenv("TESMAR_BINARY_DIR"); bin && fs::exists(fs::path(bin) / "examples/example-job.zip")) {
        zip = fs::path(bin) / "examples/example-job.zip";
    } else {
        zip = tmp.path / "example-job.zip";
        tg::write_zip(job, zip);
    }
    Archive archive(zip);
    open_archive(archive);
    ASSERT_TRUE(archive.results);
    EXPECT_EQ(archive.results->sections_dict->size(), tg::count_records(job.document));
    EXPECT_GE(archive.results->sections_dict->size(), 300u);
    EXPECT_EQ(job.task_logs.size(), 6u);
    check_slices(archive, *archive.results, job);
}

// A reader that succeeds on any archive holding its file: shows that the walk goes on.
class FallbackReader : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;
    boost::asio::awaitable<void> async_parse() override {
        results = Value::parse(R"({"meta": {"result_format": "fallback"}, "scripts": [], "summary": {}})");
        parse();
        co_return;
    }
};

TEST(YamlReaderArchiveOpen, BadResultsFileLetsTheWalkGoOn) {
    auto& table = tesmar::log::commands::parser::FILE2PARSER();
    const auto saved = table;
    table.push_back(tesmar::log::commands::parser::reader_entry<FallbackReader>("fallback.txt", "FallbackReader"));
    struct Restore {
        tesmar::log::commands::parser::ReaderTable& table;
        const tesmar::log::commands::parser::ReaderTable& saved;
        ~Restore() { table = saved; }
    } restore{table, saved};

    const std::string alias_bomb =
        "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
        "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
        "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
        "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\nreport: {name: *g}\n";
    const std::pair<const char*, std::string> bad[] = {
        {"results.yaml", "other: 1\n"},                         // no report
        {"results.yaml", "report: [1, 2]\n"},                   // a list where a mapping is expected
        {"results.yaml", "report: {tasks: {a: 1}}\n"},
        {"results.yaml", "report: !!python/name:os.system x\n"},  // unknown tag
        {"results.yaml", "report: {}\n---\nreport: {}\n"},      // two documents
        {"results.yaml", alias_bomb},
        {"results.json", "{\"report\": {\"name\": 1,"},         // malformed JSON
    };
    for (const auto& [name, text] : bad) {
        SCOPED_TRACE(text.substr(0, 40));
        TempDir tmp;
        const fs::path zip = tmp.path / "bad.zip";
        tg::write_zip_members(zip, {{name, text}, {"fallback.txt", "x"}});
        Archive archive(zip);
        run_sync(archive.parse_archive());
        ASSERT_TRUE(archive.results);
        EXPECT_EQ(archive._result_parser, "FallbackReader");
        EXPECT_EQ(archive.results->results.at("meta").at("result_format"), "fallback");

        // Without a further reader the parse fails with the archive's message.
        const fs::path only = tmp.path / "only.zip";
        tg::write_zip_members(only, {{name, text}});
        Archive lone(only);
        try {
            run_sync(lone.parse_archive());
            ADD_FAILURE() << "parse succeeded";
        } catch (const platform::ParseError& e) {
            EXPECT_EQ(std::string(e.what()), "Result " + only.string() + " could not be parsed");
        }
    }
}

}  // namespace

// A job runner writes an undecodable byte as a lone surrogate escape: the job still reads, the
// cache keeps the same escapes and gives the same tree back, and the browser sees U+FFFD.
TEST(YamlReaderArchiveOpen, LoneSurrogateEscapesInResultsJson) {
    TempDir tmp;
    const fs::path zip = tmp.path / "job.zip";
    tg::write_zip_members(zip, {{"results.json", R"({"report": {"name": "job\ud800", "suite_name": "s\udc80", "id": "JOB-1234567", "submitter": "me",)"
                                                 R"( "runtime": 1.5, "starttime": "2024-03-05 10:20:30",)"
                                                 R"( "stoptime": "2024-03-05 10:21:30", "summary": {"passed": 1}}})"}});
    Archive archive(zip, tmp.path);
    run_sync(archive.parse_archive(true));
    ASSERT_TRUE(archive.results);
    EXPECT_EQ(archive._result_parser, "YamlResultParser");
    const Value& meta = archive.results->results.at("meta");
    EXPECT_EQ(meta.at("job"), "job\xed\xa0\x80");
    EXPECT_EQ(meta.at("suite_name"), "s\xed\xb2\x80");

    std::ifstream in(archive.dir / tesmar::log::commands::settings::CACHED_RESULT_FILE);
    const std::string cached((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(cached.find(R"("suite_name": "s\udc80")"), std::string::npos) << cached;
    EXPECT_NE(cached.find(R"("job": "job\ud800")"), std::string::npos) << cached;

    Archive again(zip, tmp.path);  // named mode: read from the cache
    run_sync(again.parse_archive());
    EXPECT_EQ(again._result_parser, "BaseResultsParser");
    EXPECT_EQ(again.results->results, archive.results->results);
    const std::string shown = platform::json::dump_browser(again.results->get_overview());
    EXPECT_NE(shown.find("\"suite_name\":\"s\xef\xbf\xbd\""), std::string::npos) << shown;
}
