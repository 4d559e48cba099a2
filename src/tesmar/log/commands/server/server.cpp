#include "tesmar/log/commands/server/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/async/async.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/logging/logging.hpp"
#include "tesmar/log/commands/server/search.hpp"
#include "tesmar/log/commands/settings.hpp"

namespace tesmar::log::commands::server {

namespace {

namespace fs = std::filesystem;
using platform::web::HttpError;
using Value = nlohmann::ordered_json;

platform::logging::Logger& logger() { return platform::logging::getLogger(LOGGER_NAME); }

bool has_index(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "index.html", ec);
}

// A decimal integer of a request (a query value or a route segment); 400 when it is not one or
// is below `minimum`.
std::int64_t parse_int(std::string_view name, const std::string& text, std::int64_t minimum) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        throw HttpError(400, fmt::format("{} must be an integer, not {}", name, Value(text).dump()));
    }
    if (value < minimum) throw HttpError(400, fmt::format("{} must be at least {}, not {}", name, minimum, value));
    return value;
}

// An integer query parameter, `fallback` when absent.
std::int64_t int_param(const Request& request, std::string_view name, std::int64_t fallback, std::int64_t minimum) {
    std::optional<std::string> text = request.query_param(name);
    return text ? parse_int(name, *text, minimum) : fallback;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return a == b || fs::equivalent(a, b, ec);
}

// [{"file", "message"}...]: why each reader failed (Archive::parse_failures or
// earlier_failures).
Value parse_errors(const std::vector<std::pair<std::string, std::string>>& failures) {
    Value errors = Value::array();
    for (const auto& [file, message] : failures) {
        Value one = Value::object();
        one["file"] = file;
        one["message"] = message;
        errors.push_back(std::move(one));
    }
    return errors;
}

// A key error's message may be the bare key ("'id'"): say that it is missing.
std::string key_error_detail(const platform::KeyError& e) {
    const std::string_view what = e.what();
    if (what.size() >= 2 && what.front() == '\'' && what.back() == '\'' &&
        what.find('\'', 1) == what.size() - 1) {
        return fmt::format("Missing key {}", what);
    }
    return std::string(what);
}

constexpr std::int64_t DEFAULT_LIST_LIMIT = 10;
constexpr std::int64_t DEFAULT_LOG_LIMIT = 65536;
// The most characters one page of a section log holds, whatever the request asks: a page is
// held whole while it is answered. Its `count` still tells the whole slice, so the page asks
// for the rest.
constexpr std::int64_t MAX_LOG_LIMIT = std::int64_t{16} * 1024 * 1024;
constexpr std::int64_t DEFAULT_LINES_LIMIT = 500;
// Lines longer than this are cut in answers; the file itself stays whole.
constexpr std::size_t MAX_ANSWER_LINE_BYTES = 1024 * 1024;
// Answers up to this much text are serialised on the loop: it takes microseconds.
constexpr std::size_t SMALL_ANSWER_BYTES = 64 * 1024;

// How the routes read a log: never failing on bad bytes, never answering a giant line whole.
archive::PageOptions route_page_options() {
    archive::PageOptions options;
    options.lenient = true;
    options.max_line_bytes = MAX_ANSWER_LINE_BYTES;
    return options;
}

// offset + limit of a page, held at the largest integer instead of wrapping.
std::int64_t page_limit(std::int64_t offset, std::int64_t limit) {
    return offset > INT64_MAX - limit ? INT64_MAX - offset : limit;
}
constexpr std::int64_t DEFAULT_SEARCH_LIMIT = 100;
constexpr std::int64_t MAX_SEARCH_LIMIT = 10000;

}  // namespace

std::optional<fs::path> find_web_dir() {
    if (const char* env = std::getenv(std::string(WEB_DIR_ENV_VAR).c_str()); env != nullptr && *env != '\0') {
        fs::path dir(env);
        if (has_index(dir)) return dir;
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path here = exe.parent_path();
        for (const fs::path& dir : {here / "web" / "dist", here / "web", here.parent_path() / "share" / "tesmar" / "web"}) {
            if (has_index(dir)) return dir;
        }
    }
#ifdef TESMAR_SOURCE_WEB_DIR
    if (has_index(TESMAR_SOURCE_WEB_DIR)) return fs::path(TESMAR_SOURCE_WEB_DIR);
#endif
    return std::nullopt;
}

// One parse of a result at a time: requests that need the same unparsed result wait for the
// parse under way instead of starting their own.
struct ParseInFlight {
    platform::async::Event done;
    std::shared_ptr<parser::BaseResultsParser> reader;
    std::exception_ptr error;
};

LogViewerServer::LogViewerServer(ServerOptions options)
    : archives(std::make_unique<archive_catalog::ArchiveCatalog>()),
      archive(std::move(options.archive)),
      latest(options.latest),
      runinfo_dir(std::move(options.runinfo_dir)),
      keep_alive(options.keep_alive),
      web_dir(find_web_dir()) {
    _default_header.set("Cache-Control", "no-store");
    _default_header.set("X-Content-Type-Options", "nosniff");
    // Pages run only the server's own scripts, are never framed, and leak no address.
    common_headers.set("Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY));
    common_headers.set("X-Content-Type-Options", "nosniff");
    common_headers.set("Referrer-Policy", "no-referrer");
    // Only requests that name this server are answered (a rebound DNS name gets 421).
    check_host = true;
    on_refused_host = [](const Request& request) {
        logger().warning(fmt::format("Refused a request for host {}{}: it does not name this viewer",
                                     request.header("Host").value_or(""),
                                     request.remote.empty() ? "" : " from " + request.remote));
    };
    set_json_serializer(platform::json::dump_browser);

    // The archive the command line named is the result shown; a path the search found already
    // keeps the id it got there.
    if (archive) {
        for (const auto& [id, known] : archives->archive_index) {
            if (same_file(known->file, archive->file)) {
                res_uuid = id;
                break;
            }
        }
        if (!res_uuid) res_uuid = archives->add_archive(archive);
    }

    for (const RouteEntry& entry : routes()) route(entry.pattern, entry.handler);
    if (web_dir) add_static("/static", *web_dir);

    on_cleanup.push_back([this](platform::web::Application&) { return close_archives(); });
}

LogViewerServer::~LogViewerServer() = default;

const std::vector<LogViewerServer::RouteEntry>& LogViewerServer::routes() {
    using S = LogViewerServer;
    static const std::vector<RouteEntry> table{
        {"/", &S::index, "", "the pages (index.html); their scripts and styles under /static/"},
        {"/api/info", &S::api_info, "", R"({"mode", "result_id", "latest"})"},
        {"/results", &S::results_list_route, "?offset=0&limit=10", R"({"count", "results": [summary...]})"},
        {"/results/{rid}", &S::result_overview, "", R"(overview: the job's meta and "summary")"},
        {"/results/{rid}/health", &S::result_health, "", "the job's health record, or null"},
        {"/results/{rid}/tasks", &S::result_tasks, "", R"([{"task_id", "sequence_number"}...])"},
        {"/results/{rid}/scripts", &S::result_scripts, "", R"([{"index", "meta", "summary", "section_count"}...])"},
        {"/results/{rid}/scripts/{index}/sections", &S::script_sections, "",
         "the script's section records, in pre-order"},
        {"/results/{rid}/sections/{sid}", &S::section_record, "", "one section record"},
        {"/results/{rid}/sections/{sid}/log", &S::section_log, "?offset=0&limit=65536",
         R"({"count", "file_content"} by characters)"},
        {"/results/{rid}/sections/{sid}/lines", &S::section_lines, "?offset=0&limit=500",
         R"({"count", "file_content"} by lines)"},
        {"/results/{rid}/sections/{sid}/search", &S::section_search, "?q={text}&offset=0&limit=100",
         R"({"count", "offset", "line_count", "lines": [line number...]}; kind=errors in place of q, after=)"},
        {"/results/{rid}/sections/{sid}/robot", &S::section_robot, "?offset=0&limit=500",
         R"({"count", "file_content": [[time, level, text]...]})"},
        {"/results/{rid}/sections/{sid}/executions", &S::section_executions, "", "[execution...]"},
        {"/results/{rid}/sections/{sid}/executions/{eid}/log", &S::execution_log, "",
         R"({"count", "file_content"})"},
        {"/results/{rid}/files", &S::result_files, "", "[DirEntry...]"},
        {"/results/{rid}/file", &S::result_file, "?path={path}", R"({"file_name", "file_content", "content_type"})"},
        {"/results/{rid}/raw", &S::result_raw, "?path={path}",
         "the file's bytes, streamed from disk (images inline, the rest as a download)"},
    };
    return table;
}

void LogViewerServer::route(std::string_view pattern, Route handler) {
    add_get(pattern, [this, handler](Request& request) { return answer(request, handler); });
}

Response LogViewerServer::json(nlohmann::ordered_json value, unsigned status) const {
    return platform::web::json_response(std::move(value), status, _default_header);
}

namespace {

// Bytes of text in an answer, counted until `limit` is passed.
std::size_t text_bytes(const nlohmann::ordered_json& value, std::size_t limit) {
    std::size_t total = 0;
    auto walk = [&](auto&& self, const nlohmann::ordered_json& v) -> void {
        if (total > limit) return;
        if (v.is_string()) {
            total += v.get_ref<const std::string&>().size();
        } else if (v.is_structured()) {
            for (const auto& item : v) self(self, item);
            if (v.is_object()) total += 16 * v.size();
        }
    };
    walk(walk, value);
    return total;
}

}  // namespace

Awaitable<Response> LogViewerServer::json_off_loop(nlohmann::ordered_json value) const {
    // A page of a log can be large: it is serialised on a worker so other requests go on. A
    // small one is done sooner here than the hand-over to a worker and back would take.
    const auto& serializer = json_serializer();
    // (No conditional expression around co_await: g++ 12 destroys its temporaries twice.)
    std::string body;
    if (text_bytes(value, SMALL_ANSWER_BYTES) <= SMALL_ANSWER_BYTES) {
        body = serializer(value);
    } else {
        body = co_await platform::async::run_blocking([&] { return serializer(value); });
    }
    value = nlohmann::ordered_json();  // a page is held once, as text, while it is sent
    co_return platform::web::bytes_response(std::move(body), "application/json", 200, _default_header);
}

Awaitable<Response> LogViewerServer::answer(Request& request, Route handler) {
    unsigned status = 0;
    std::string detail;
    bool parse_failed = false;
    try {
        co_return co_await (this->*handler)(request);
    } catch (const HttpError& e) {
        status = e.status();
        detail = e.detail();
    } catch (const archive_catalog::ArchiveNotFoundError& e) {
        status = 404;
        detail = e.what();
    } catch (const platform::RefusedPathError& e) {
        status = 400;
        detail = e.what();
    } catch (const platform::NotFoundError& e) {
        status = 404;
        detail = e.what();
    } catch (const platform::ParseError& e) {
        status = 500;
        detail = e.what();
        parse_failed = true;
    } catch (const platform::ValueError& e) {
        // Data of the archive that cannot be used: a section's log position, undecodable text.
        status = 500;
        detail = e.what();
    } catch (const platform::OSError& e) {
        status = 500;
        detail = e.what();
    } catch (const platform::KeyError& e) {
        // Something the archive's data lacks (an attribute, a key of a record).
        status = 500;
        detail = key_error_detail(e);
    } catch (const boost::system::system_error&) {
        throw;  // the web layer knows a request cancelled because serving ends
    } catch (const std::exception& e) {
        // Any other failure of a reader still says what went wrong.
        status = 500;
        detail = e.what();
        if (detail.empty()) detail = "Internal Server Error";
        if (dynamic_cast<const platform::Error*>(&e) == nullptr) {
            logger().exception(platform::logging::ERROR,
                               fmt::format("Error handling request {} {}", request.method, request.target));
        }
    }
    if (status >= 500) logger().debug(fmt::format("{} {}: {}", request.method, request.target, detail));
    if (parse_failed) {
        // Why each reader failed, so the page can say why the result is errored.
        auto rid = request.match_info.find("rid");
        if (rid != request.match_info.end()) {
            if (std::shared_ptr<archive::Archive> found = archives->find(rid->second)) {
                Value body = Value::object();
                body["detail"] = std::move(detail);
                body["errors"] = parse_errors(found->parse_failures);
                co_return json(std::move(body), status);
            }
        }
    }
    co_return platform::web::error_response(status, std::move(detail), _default_header);
}

Awaitable<std::shared_ptr<parser::BaseResultsParser>> LogViewerServer::reader_for(const std::string& rid) {
    std::shared_ptr<archive::Archive> found = co_await archives->get_archive(rid);
    if (found->results) co_return found->results;

    if (auto it = parses_in_flight_.find(rid); it != parses_in_flight_.end()) {
        std::shared_ptr<ParseInFlight> flight = it->second;
        co_await flight->done.wait();
        if (flight->error) std::rethrow_exception(flight->error);
        co_return flight->reader;
    }

    auto flight = std::make_shared<ParseInFlight>();
    parses_in_flight_.emplace(rid, flight);
    try {
        flight->reader = co_await archives->get_results(rid);
    } catch (...) {
        flight->error = std::current_exception();
    }
    flight->done.set();
    parses_in_flight_.erase(rid);
    if (flight->error) std::rethrow_exception(flight->error);
    co_return flight->reader;
}

Awaitable<LogViewerServer::SectionRef> LogViewerServer::section_for(Request& request) {
    SectionRef ref;
    ref.reader = co_await reader_for(request.param("rid"));
    const std::string& sid = request.param("sid");
    ref.section = ref.reader->get_section(sid);
    if (ref.section == nullptr) {
        throw HttpError(404, fmt::format("Section {} not found in result {}", sid, request.param("rid")));
    }
    co_return ref;
}

// ---- routes ------------------------------------------------------------------------------

std::string LogViewerServer::builtin_index() const {
    const std::string rid = res_uuid ? html_escape(*res_uuid) : "{rid}";
    std::string routes;
    for (const RouteEntry& entry : LogViewerServer::routes()) {
        if (entry.pattern == "/") continue;  // this page
        // A route links when all it waits for is a known result id.
        std::string path(entry.pattern.substr(1));
        const std::size_t at = path.find("{rid}");
        if (at != std::string::npos) path.erase(at, 5);
        const bool link = (at == std::string::npos || res_uuid.has_value()) &&
                          path.find('{') == std::string::npos && entry.query.find('{') == std::string_view::npos;
        if (at != std::string::npos) path.insert(at, rid);
        path += html_escape(std::string(entry.query));
        routes += link ? fmt::format("<li><a href=\"{0}\"><code>/{0}</code></a></li>\n", path)
                       : fmt::format("<li><code>/{}</code></li>\n", path);
    }
    return fmt::format(
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Tesmar log viewer</title>\n</head>\n<body>\n<h1>Tesmar log viewer</h1>\n"
        "<p>The viewer's pages are missing: build them into web/dist, or set {} to the directory that "
        "holds them. Meanwhile the viewer answers these JSON routes:</p>\n<ul>\n{}</ul>\n</body>\n</html>\n",
        WEB_DIR_ENV_VAR, routes);
}

Awaitable<Response> LogViewerServer::index(Request& /*request*/) {
    platform::web::Headers headers{{"Cache-Control", "no-cache"}};
    if (web_dir) {
        try {
            co_return platform::web::bytes_response(platform::fs::read_file(*web_dir / "index.html"),
                                                    "text/html; charset=utf-8", 200, headers);
        } catch (const platform::Error& e) {
            logger().debug(fmt::format("Cannot read the pages' index.html: {}", e.what()));
        }
    }
    co_return platform::web::bytes_response(builtin_index(), "text/html; charset=utf-8", 200, headers);
}

Awaitable<Response> LogViewerServer::api_info(Request& /*request*/) {
    Value info = Value::object();
    info["mode"] = runinfo_dir ? "live" : "static";
    info["result_id"] = res_uuid ? Value(*res_uuid) : Value(nullptr);
    info["latest"] = latest;
    co_return json(std::move(info));
}

Awaitable<Response> LogViewerServer::results_list_route(Request& request) { return results_list(request); }

Awaitable<Response> LogViewerServer::results_list(Request& request) {
    const std::int64_t offset = int_param(request, "offset", 0, 0);
    const std::int64_t limit = page_limit(offset, int_param(request, "limit", DEFAULT_LIST_LIMIT, 0));
    Value page = co_await archives->get_archives(nullptr, offset, limit);
    for (Value& summary : page.at("results")) {
        auto id = summary.find("result_id");
        if (id == summary.end() || !id->is_string()) continue;
        std::shared_ptr<archive::Archive> found = archives->find(id->get<std::string>());
        if (!found) continue;
        // An errored entry always says why (an empty list: no result file was found); a
        // completed one read by a later reader says why the earlier ones could not read theirs.
        if (summary.value("status", "") == "errored") {
            summary["errors"] = parse_errors(found->parse_failures);
        } else if (found->results && !found->earlier_failures.empty()) {
            summary["errors"] = parse_errors(found->earlier_failures);
        }
    }
    co_return json(std::move(page));
}

Awaitable<Response> LogViewerServer::result_overview(Request& request) {
    const std::string& rid = request.param("rid");
    auto reader = co_await reader_for(rid);
    Value overview = reader->get_overview();
    // The catalog's id, as in the result list, not the one the job wrote.
    overview["result_id"] = rid;
    // Result files that were there and could not be read, before the reader that was kept.
    if (std::shared_ptr<archive::Archive> found = archives->find(rid);
        found && found->results == reader && !found->earlier_failures.empty()) {
        overview["errors"] = parse_errors(found->earlier_failures);
    }
    co_return json(std::move(overview));
}

Awaitable<Response> LogViewerServer::result_health(Request& request) {
    // Read from the extracted archive: a parse that ran before the extraction saw no record.
    std::shared_ptr<archive::Archive> found = co_await archives->get_archive(request.param("rid"));
    co_await found->extract_archive();
    co_return json(found->_read_parsed_result(found->dir / settings::TESMAR_HEALTH_FILE));
}

Awaitable<Response> LogViewerServer::result_tasks(Request& request) {
    auto reader = co_await reader_for(request.param("rid"));
    co_return json(reader->get_task_names());
}

Awaitable<Response> LogViewerServer::result_scripts(Request& request) {
    auto reader = co_await reader_for(request.param("rid"));
    Value out = Value::array();
    if (reader->scripts != nullptr && reader->scripts->is_array()) {
        std::int64_t index = 0;
        for (const Value& script : *reader->scripts) {
            Value item = Value::object();
            item["index"] = index++;
            auto meta = script.find("meta");
            item["meta"] = meta != script.end() ? *meta : Value(nullptr);
            auto summary = script.find("summary");
            item["summary"] = summary != script.end() ? *summary : Value(nullptr);
            auto sections = script.find("sections");
            item["section_count"] =
                sections != script.end() && sections->is_array() ? static_cast<std::int64_t>(sections->size()) : 0;
            out.push_back(std::move(item));
        }
    }
    co_return json(std::move(out));
}

Awaitable<Response> LogViewerServer::script_sections(Request& request) {
    const std::string& rid = request.param("rid");
    auto reader = co_await reader_for(rid);
    const std::int64_t index = parse_int("index", request.param("index"), 0);
    const Value* scripts = reader->scripts;
    if (scripts == nullptr || !scripts->is_array() || index >= static_cast<std::int64_t>(scripts->size())) {
        throw HttpError(404, fmt::format("Script {} not found in result {}", index, rid));
    }
    const Value& script = (*scripts)[static_cast<std::size_t>(index)];
    auto sections = script.find("sections");
    co_return json(sections != script.end() && sections->is_array() ? *sections : Value::array());
}

Awaitable<Response> LogViewerServer::section_record(Request& request) {
    SectionRef ref = co_await section_for(request);
    co_return json(ref.section->data);
}

namespace {

// A section without a log file gets the reader's own words, answered as not found.
Awaitable<void> require_log(parser::LogSection& section) {
    if (!section.logfile.empty()) co_return;
    std::string message;
    try {
        co_await section.read_log_lines(0, 1);
    } catch (const platform::ValueError&) {
        throw;  // an unusable log position keeps its own answer
    } catch (const platform::Error& e) {
        message = e.what();
    }
    throw HttpError(404, message);
}

// The archive a section reads from, for the viewer's own page reads: always an Archive here
// (readers see it only through parser::ArchiveAccess).
archive::Archive& page_reader(parser::ArchiveAccess& access) { return dynamic_cast<archive::Archive&>(access); }

bool is_robot(const parser::BaseResultsParser& reader) {
    if (reader.meta == nullptr || !reader.meta->is_object()) return false;
    auto format = reader.meta->find("result_format");
    return format != reader.meta->end() && *format == "robot";
}
}  // namespace

Awaitable<Response> LogViewerServer::section_log(Request& request) {
    const std::int64_t offset = int_param(request, "offset", 0, 0);
    const std::int64_t asked = int_param(request, "limit", DEFAULT_LOG_LIMIT, 1);
    SectionRef ref = co_await section_for(request);
    if (is_robot(*ref.reader)) co_return json(co_await ref.section->read_logs(offset, asked));
    const std::int64_t limit = std::min(asked, MAX_LOG_LIMIT);
    co_await require_log(*ref.section);
    if (!ref.section->position_error.empty()) throw platform::ValueError(ref.section->position_error);
    parser::LogSection& section = *ref.section;
    co_return co_await json_off_loop(co_await page_reader(section.archive).read_byte_page(
        section.logfile, Slice(section.log_start, section.log_size), CharPage(offset, page_limit(offset, limit)),
        route_page_options()));
}

Awaitable<Response> LogViewerServer::section_lines(Request& request) {
    const std::int64_t offset = int_param(request, "offset", 0, 0);
    const std::int64_t limit = int_param(request, "limit", DEFAULT_LINES_LIMIT, 1);
    SectionRef ref = co_await section_for(request);
    co_await require_log(*ref.section);
    if (!ref.section->position_error.empty()) throw platform::ValueError(ref.section->position_error);
    parser::LogSection& section = *ref.section;
    co_return co_await json_off_loop(co_await page_reader(section.archive).read_line_page(
        section.logfile, Slice(section.log_start, section.log_size), LinesPage(offset, page_limit(offset, limit)),
        route_page_options()));
}

Awaitable<Response> LogViewerServer::section_search(Request& request) {
    LineQuery query;
    query.offset = int_param(request, "offset", 0, 0);
    query.limit = std::min(int_param(request, "limit", DEFAULT_SEARCH_LIMIT, 1), MAX_SEARCH_LIMIT);
    if (request.query_param("after")) query.after = int_param(request, "after", 0, 0);
    const std::optional<std::string> kind = request.query_param("kind");
    if (kind && *kind != "text" && *kind != "errors") {
        throw HttpError(400, fmt::format("Invalid kind: \"{}\" (text or errors)", *kind));
    }
    query.errors = kind && *kind == "errors";
    if (!query.errors) {
        const std::optional<std::string> q = request.query_param("q");
        if (!q || q->empty()) throw HttpError(400, "q is required: the text to search for");
        query.text = *q;
    }
    SectionRef ref = co_await section_for(request);
    parser::LogSection& section = *ref.section;
    if (section.logfile.empty()) {
        throw HttpError(404, fmt::format("Section {} doesn't have a logfile.", request.param("sid")));
    }
    if (!section.position_error.empty()) throw platform::ValueError(section.position_error);
    co_await section.archive.extract_archive();
    SlicePosition slice{platform::fs::ensure_inside(section.archive.working_dir(), fs::path(section.logfile)), section.log_start,
                        section.log_size};
    const LinePage page = co_await platform::async::run_blocking([&] { return search_slice(slice, query); });
    Value out = Value::object();
    out["count"] = page.count;
    out["offset"] = page.offset;
    out["line_count"] = page.lines_total;
    out["lines"] = page.lines;
    co_return json(std::move(out));
}

Awaitable<Response> LogViewerServer::section_robot(Request& request) {
    const std::int64_t offset = int_param(request, "offset", 0, 0);
    const std::int64_t limit = int_param(request, "limit", DEFAULT_LINES_LIMIT, 1);
    SectionRef ref = co_await section_for(request);
    if (!is_robot(*ref.reader)) {
        throw HttpError(404, fmt::format("Result {} is not a Robot result: it has no Robot messages",
                                         request.param("rid")));
    }
    co_return json(co_await ref.section->get_robot_log_content(offset, limit));
}

Awaitable<Response> LogViewerServer::section_executions(Request& request) {
    SectionRef ref = co_await section_for(request);
    // A section without a log ran no device command that could be shown.
    if (!is_robot(*ref.reader) && ref.section->logfile.empty()) co_return json(Value::array());
    // Each with the lines it spans in the section's log (from 1, end included), so the pages
    // can mark them.
    const parser::ExecutionMap found = co_await ref.section->child_execute();
    // The list grows with the log: it is made, and written out, off the loop.
    Value out = co_await platform::async::run_blocking([&found] {
        Value list = Value::array();
        for (std::size_t i = 0; i < found.size(); ++i) {
            const parser::LogExecute one = found.at(i);
            Value item = one.to_json();
            item["first_line"] = one.start_line + 1;
            item["last_line"] = one.end_line ? *one.end_line : one.start_line + 1;
            list.push_back(std::move(item));
        }
        return list;
    });
    co_return co_await json_off_loop(std::move(out));
}

Awaitable<Response> LogViewerServer::execution_log(Request& request) {
    SectionRef ref = co_await section_for(request);
    const std::string& eid = request.param("eid");
    std::optional<parser::LogExecute> execution;
    if (is_robot(*ref.reader) || !ref.section->logfile.empty()) execution = co_await ref.section->get_execution(eid);
    if (!execution) {
        throw HttpError(404, fmt::format("Execution {} not found in section {}", eid, request.param("sid")));
    }
    if (execution->archive == nullptr || !execution->end_line) co_return json(co_await execution->read_logs());
    co_return co_await json_off_loop(co_await page_reader(*execution->archive).read_line_page(
        execution->logfile, Slice(execution->section_log_start, execution->section_log_size),
        LinesPage(execution->start_line, *execution->end_line - execution->start_line), route_page_options()));
}

Awaitable<Response> LogViewerServer::result_files(Request& request) {
    std::shared_ptr<archive::Archive> found = co_await archives->get_archive(request.param("rid"));
    co_return json(co_await found->listdir());
}

namespace {

struct ArchiveFile {
    std::string path;    // as the request gave it
    fs::path target;     // checked to lie inside the archive's directory
};

// The file that the request's `path` names in the archive, extracted first: 400 without a path
// or for a folder, 404 (with the extraction's reason when it left the file out) for none.
Awaitable<ArchiveFile> requested_file(Request& request, archive::Archive& archive) {
    const std::optional<std::string> path = request.query_param("path");
    if (!path || path->empty()) throw HttpError(400, "path is required: the file's path inside the archive");
    co_await archive.extract_archive();
    std::error_code ec;
    fs::path target = platform::fs::confine(archive.dir, *path);
    if (fs::is_directory(target, ec)) throw HttpError(400, fmt::format("{} is a directory, not a file", *path));
    if (!fs::exists(target, ec)) {
        if (std::optional<std::string> reason = archive.extraction_failure(target)) {
            throw HttpError(404, fmt::format("File not found: {} (not extracted: {})", *path, *reason));
        }
        throw HttpError(404, fmt::format("File not found: {}", *path));
    }
    co_return ArchiveFile{*path, std::move(target)};
}

}  // namespace

Awaitable<Response> LogViewerServer::result_file(Request& request) {
    std::shared_ptr<archive::Archive> found = co_await archives->get_archive(request.param("rid"));
    const ArchiveFile file = co_await requested_file(request, *found);
    co_return co_await json_off_loop(co_await found->read_text_file(file.path, route_page_options()));
}

Awaitable<Response> LogViewerServer::result_raw(Request& request) {
    std::shared_ptr<archive::Archive> found = co_await archives->get_archive(request.param("rid"));
    const ArchiveFile file = co_await requested_file(request, *found);
    const fs::path& target = file.target;
    // Streamed from the open file as it is sent, so a file of any size downloads.
    std::shared_ptr<platform::web::FileBody> body;
    try {
        body = std::make_shared<platform::web::FileBody>(target);
    } catch (const platform::Error&) {
        throw HttpError(404, fmt::format("File not found: {}", file.path));
    }
    // Archive content is outside input: only raster images are shown in place; everything else
    // downloads, and nothing it holds may run in the viewer's origin.
    const std::string ext = target.extension().string();
    static const std::map<std::string, std::string, std::less<>> images = {
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".bmp", "image/bmp"}};
    auto image = images.find(platform::text::ascii_lower(ext));
    platform::web::Headers headers = _default_header;
    headers.set("Content-Security-Policy", "sandbox; default-src 'none'; frame-ancestors 'none'");
    std::string name = target.filename().string();
    std::string safe;
    for (char c : name) safe += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    headers.set("Content-Disposition",
                fmt::format("{}; filename=\"{}\"", image != images.end() ? "inline" : "attachment", safe));
    co_return platform::web::file_response(std::move(body),
                                           image != images.end() ? image->second : "application/octet-stream", 200,
                                           std::move(headers));
}

// ---- clean-up ----------------------------------------------------------------------------

Awaitable<void> LogViewerServer::close_archives() {
    std::vector<std::shared_ptr<archive::Archive>> all;
    for (const auto& [id, known] : archives->archive_index) all.push_back(known);
    if (archive) all.push_back(archive);
    for (auto& one : all) {
        try {
            co_await one->async_close();
        } catch (const std::exception& e) {
            logger().debug(fmt::format("Cannot close archive {}: {}", one->file.string(), e.what()));
        }
    }
}

}  // namespace tesmar::log::commands::server
