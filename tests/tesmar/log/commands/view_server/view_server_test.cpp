// The view server's result list: 400 with the fixed "running" answer until the shown result is
// known, then exactly the base list; and the live options, which set up the live channel.
#include "tesmar/log/commands/view_server/view_server.hpp"

#include <gtest/gtest.h>

#include "platform/async/async.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using platform::async::run_sync;
using platform::web::Request;
using tesmar::log::commands::archive::Archive;
using tesmar::log::commands::server::LogViewerServer;
using tesmar::log::commands::view_server::ServerOptions;
using tesmar::log::commands::view_server::ViewServer;
using viewer_test::Json;
using viewer_test::Roots;
using viewer_test::write_job_zip;

// Status, body and headers of one response, kept so that the view server and the base server can
// be compared field by field.
struct Answer {
    unsigned status = 0;
    std::string body;
    platform::web::Headers headers;
};

// Builds a GET request from the target, runs the application's asynchronous handler to completion
// on this thread and reads the body through the application.
Answer list(platform::web::Application& app, const std::string& target = "/results") {
    Request request = Request::from_target("GET", target);
    auto response = run_sync(app.handle(request));
    return Answer{response.status, app.body_of(response), response.headers};
}

// The fixed body that goes with status 400 while no result id is known; the tests compare it byte
// for byte.
constexpr const char* RUNNING =
    R"({"detail":"Job is still running, please try liveview with socket connetion","status":"running"})";

class ViewServerTest : public ::testing::Test {
protected:
    // Three archives in the user root with rising mtimes 1000, 2000 and 3000; the base list at
    // offset 1 with limit 1 is expected to be LOG0000002.
    void SetUp() override {
        write_job_zip(roots.user() / "a.zip", 1000);
        write_job_zip(roots.user() / "b.zip", 2000);
        write_job_zip(roots.user() / "c.zip", 3000);
    }
    Roots roots;
};

TEST_F(ViewServerTest, WithoutAResultIdTheListAnswersRunning) {
    ViewServer server;
    EXPECT_FALSE(server.res_uuid.has_value());
    // Both an unset id and an empty one count as unknown.
    for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("")}) {
        server.res_uuid = id;
        Answer answer = list(server, "/results?offset=0&limit=2");
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.body, RUNNING);
        EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");
        // Every default header of the view server must also be present on the 400 answer.
        for (const auto& [name, value] : server._default_header) EXPECT_EQ(answer.headers.get(name), value) << name;
    }
}

TEST_F(ViewServerTest, OnceAResultIdIsSetTheListIsTheBaseList) {
    ViewServer server;
    LogViewerServer base;
    server.res_uuid = "LOG0000002";
    // The targets cover a full list, a page, an offset past the three archives and an offset that
    // is not a number; whatever the base server answers to each, errors included, must be matched
    // exactly.
    for (const std::string target : {"/results", "/results?offset=1&limit=1", "/results?offset=3", "/results?offset=x"}) {
        Answer mine = list(server, target);
        Answer theirs = list(base, target);
        EXPECT_EQ(mine.status, theirs.status) << target;
        EXPECT_EQ(mine.body, theirs.body) << target;
        EXPECT_EQ(mine.headers.fields(), theirs.headers.fields()) << target;
    }
    EXPECT_EQ(Json::parse(list(server, "/results?offset=1&limit=1").body).at("results")[0].at("result_id"),
              "LOG0000002");
}

TEST_F(ViewServerTest, StaticModeListsFromTheFirstRequest) {
    ServerOptions options;
    // An archive given at construction makes the result known at once, so res_uuid is set from it
    // and the very first list is already a 200 with all three archives.
    options.archive = std::make_shared<Archive>(fs::absolute(roots.user() / "a.zip"));
    options.latest = true;
    ViewServer server(std::move(options));
    EXPECT_EQ(server.res_uuid, "LOG0000001");
    Answer answer = list(server);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(Json::parse(answer.body).at("count"), 3);
}

TEST_F(ViewServerTest, LiveOptionsReachTheLiveChannelOnTheSameApplication) {
    ServerOptions options;
    options.runinfo_dir = roots.root() / "runinfo" / "job-7";
    options.keep_alive = true;
    // Start-up hooks of a server without live options, so the live channel's own hook shows up as
    // an increase.
    const std::size_t startup_before = ViewServer(ServerOptions()).on_startup.size();
    ViewServer server(std::move(options));
    ASSERT_TRUE(server.live->live());
    EXPECT_TRUE(server.live->keep_alive);
    // The socket path is reporter.sock inside the runinfo directory.
    EXPECT_EQ(server.live->runinfo_handler->socketpath, (roots.root() / "runinfo" / "job-7" / "reporter.sock").string());
    EXPECT_GT(server.on_startup.size(), startup_before) << "the live channel's start-up hook";
    EXPECT_FALSE(server.res_uuid);
    Answer answer = list(server);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, RUNNING);
    // Setting the id later through set_res_uuid switches this same server from the running answer
    // to the list.
    server.set_res_uuid("LOG0000002");
    EXPECT_EQ(list(server).status, 200u);
}

TEST_F(ViewServerTest, StaticModeLeavesTheLiveChannelInert) {
    ServerOptions options;
    // With an archive, keep_alive is not kept and no socket server is made, even though keep_alive
    // was asked for.
    options.archive = std::make_shared<Archive>(fs::absolute(roots.user() / "a.zip"));
    options.keep_alive = true;
    ViewServer server(std::move(options));
    EXPECT_FALSE(server.live->live());
    EXPECT_EQ(server.live->sio, nullptr);
    EXPECT_FALSE(server.live->keep_alive);
}

}  // namespace
