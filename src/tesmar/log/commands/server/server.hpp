// The viewer's base web server: the pages, and JSON routes over the archive catalog and the
// archives (result list, one result's overview, health, scripts and sections, a section's log
// by bytes, by lines and as Robot messages, its device command executions, the archive's files).
//
// The routes and the answers they give are listed once, in the route table (`routes()`, in
// server.cpp): the constructor registers it and the built-in index lists it.
//
// Log and file texts are read leniently: invalid UTF-8 reads as U+FFFD and the answer carries
// "invalid_utf8": true; a line longer than 1 MiB is cut there with a visible marker and the
// answer carries "lines_cut": the number of such lines. Offsets and limits that would add up
// past the largest integer are held there.
//
// A result that cannot be parsed answers 500 with {"detail", "errors": [{"file", "message"}...]}:
// each reader's failure, paths relative to the archive; an errored entry of the result list
// carries the same "errors" when its archive's latest parse had readers that failed.
//
// Errors answer {"detail": text} with 400 (a malformed parameter, a path outside the archive),
// 404 (an unknown result, script, section, execution or file) or 500 (a result that cannot be
// parsed).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/web/web.hpp"
#include "tesmar/log/commands/archive.hpp"
#include "tesmar/log/commands/archive_catalog/archive_catalog.hpp"

namespace tesmar::log::commands::server {

using platform::web::Request;
using platform::web::Response;
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

inline constexpr std::string_view LOGGER_NAME = "tesmar.log.commands.server";
// Sent with every answer.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
// Configuration key: further host names the viewer answers to (a list, or one text of names
// separated by commas or blanks).
inline constexpr std::string_view CFG_ALLOWED_HOSTS = "logs.allowed_hosts";

// Names a directory holding the built pages (index.html, app.js, app.css).
inline constexpr std::string_view WEB_DIR_ENV_VAR = "TESMAR_WEB_DIR";

// Where the pages are: $TESMAR_WEB_DIR when set, else web/dist (or web) beside the running
// program, else the source tree's web/dist. Only a directory holding index.html counts.
std::optional<std::filesystem::path> find_web_dir();

struct ParseInFlight;

// Named construction options. Static mode: `archive` (the archive opened on the command line)
// and `latest`; live mode: `runinfo_dir` and `keep_alive`, for the live channel.
struct ServerOptions {
    ServerOptions() {}  // not an aggregate: see the co_await notes in platform/async

    std::shared_ptr<archive::Archive> archive;
    bool latest = false;
    std::optional<std::filesystem::path> runinfo_dir;
    bool keep_alive = false;
};

class LogViewerServer : public platform::web::Application {
public:
    // Builds the catalog (a search of the archive roots) and the routes. In static mode the
    // archive is registered in the catalog and its id becomes `res_uuid`. The listening socket
    // is not touched here.
    explicit LogViewerServer(ServerOptions options = {});
    ~LogViewerServer() override;

    // GET /results: a page of the catalog's summaries ("offset" default 0, "limit" default 10).
    virtual Awaitable<Response> results_list(Request& request);

    // Headers every JSON answer of the viewer carries.
    platform::web::Headers _default_header;
    std::unique_ptr<archive_catalog::ArchiveCatalog> archives;
    // Static mode: the archive the viewer was opened on.
    std::shared_ptr<archive::Archive> archive;
    // The result the viewer shows; unset until one is known.
    std::optional<std::string> res_uuid;
    bool latest = false;
    std::optional<std::filesystem::path> runinfo_dir;
    bool keep_alive = false;
    // The built pages, when found.
    std::optional<std::filesystem::path> web_dir;

protected:
    using Route = Awaitable<Response> (LogViewerServer::*)(Request&);

    // One line of the route table: the pattern, its handler, the query the built-in index shows
    // for it, and the answer it gives.
    struct RouteEntry {
        std::string_view pattern;
        Route handler;
        std::string_view query;
        std::string_view answer;
    };
    // Every JSON route of the viewer (and "/", the pages), in the order they are matched.
    static const std::vector<RouteEntry>& routes();

    // A GET route whose errors become the viewer's JSON answers.
    void route(std::string_view pattern, Route handler);
    Awaitable<Response> answer(Request& request, Route handler);
    // A JSON answer with the default headers.
    Response json(nlohmann::ordered_json value, unsigned status = 200) const;
    // The same for a possibly large answer, serialised on the worker pool.
    Awaitable<Response> json_off_loop(nlohmann::ordered_json value) const;

    // The reader of a result: the one its archive holds, else a fresh parse.
    Awaitable<std::shared_ptr<parser::BaseResultsParser>> reader_for(const std::string& rid);
    // The reader and the section that a request's {rid} and {sid} name (404 when unknown).
    struct SectionRef {
        std::shared_ptr<parser::BaseResultsParser> reader;  // keeps the section alive
        parser::LogSection* section = nullptr;
    };
    Awaitable<SectionRef> section_for(Request& request);

    Awaitable<Response> index(Request& request);
    Awaitable<Response> api_info(Request& request);
    Awaitable<Response> results_list_route(Request& request);
    Awaitable<Response> result_overview(Request& request);
    Awaitable<Response> result_health(Request& request);
    Awaitable<Response> result_tasks(Request& request);
    Awaitable<Response> result_scripts(Request& request);
    Awaitable<Response> script_sections(Request& request);
    Awaitable<Response> section_record(Request& request);
    Awaitable<Response> section_log(Request& request);
    Awaitable<Response> section_lines(Request& request);
    Awaitable<Response> section_search(Request& request);
    Awaitable<Response> section_robot(Request& request);
    Awaitable<Response> section_executions(Request& request);
    Awaitable<Response> execution_log(Request& request);
    Awaitable<Response> result_files(Request& request);
    Awaitable<Response> result_file(Request& request);
    Awaitable<Response> result_raw(Request& request);

    // Closes every archive's working directory when serving ends.
    Awaitable<void> close_archives();

private:
    std::string builtin_index() const;

    // Parses under way for readers that requests wait for, by result id.
    std::map<std::string, std::shared_ptr<ParseInFlight>> parses_in_flight_;
};

}  // namespace tesmar::log::commands::server
