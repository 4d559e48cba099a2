// Timing of the viewer's answers while a heavy one is built. Run alone (RUN_SERIAL): the one
// timed assertion must not depend on what other tests load the machine with.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tesmar/log/commands/server/server.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using tesmar::log::commands::server::LogViewerServer;
using tesmar::log::commands::server::ServerOptions;
using viewer_test::EnvVar;
using viewer_test::Roots;

TEST(ServerTiming, AHeavyAnswerDoesNotHoldUpLightOnes) {
    Roots roots;
    EnvVar no_pages{"TESMAR_WEB_DIR", (roots.root() / "no-pages").string()};
    // About 40 MB of lines full of characters that JSON must escape.
    std::string big;
    const std::string line = std::string(40, '"') + std::string(40, '\\') + " tail\n";
    while (big.size() < 40u * 1024 * 1024) big += line;
    tesmar::testsupport::write_zip_members(roots.user() / "big.zip", {{"big.log", big}});
    viewer_test::set_mtime(roots.user() / "big.zip", 1000);
    auto server = std::make_unique<LogViewerServer>(ServerOptions());
    viewer_test::ServerThread thread(*server);
    viewer_test::Client warm;
    ASSERT_EQ(warm.get(thread.url("/results/LOG0000001/files")).status, 200);  // extracted now

    std::atomic<bool> heavy_done{false};
    long heavy_status = 0;
    std::size_t heavy_size = 0;
    std::thread heavy([&] {
        viewer_test::Client client;
        viewer_test::Reply reply = client.get(thread.url("/results/LOG0000001/file?path=big.log"));
        heavy_status = reply.status;
        heavy_size = reply.body.size();
        heavy_done = true;
    });
    viewer_test::Client light;
    double slowest = 0;
    int answered = 0;
    while (!heavy_done) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(light.get(thread.url("/api/info")).status, 200);
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ++answered;
    }
    heavy.join();
    EXPECT_EQ(heavy_status, 200);
    EXPECT_GT(heavy_size, big.size());
    EXPECT_LT(slowest, 100.0) << answered << " light requests";
}

}  // namespace
