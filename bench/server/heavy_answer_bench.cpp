// How long the light /api/info waits while the viewer builds a heavy answer (a 40 MB file of
// characters that JSON must escape) for another client: the loop must stay free meanwhile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tesmar/log/commands/server/server.hpp"
#include "tesmar/log/commands/server/viewer_fixture.hpp"

using tesmar::log::commands::server::LogViewerServer;
using tesmar::log::commands::server::ServerOptions;
using viewer_test::EnvVar;
using viewer_test::Roots;

int main() {
    Roots roots;
    EnvVar no_pages{"TESMAR_WEB_DIR", (roots.root() / "no-pages").string()};
    std::string big;
    // Each line is 86 bytes: 40 quotes, 40 backslashes and " tail\n". JSON escapes 80 of those
    // characters into two bytes each, so the answer grows well beyond the 40 MB on disk.
    const std::string line = std::string(40, '"') + std::string(40, '\\') + " tail\n";
    while (big.size() < 40u * 1024 * 1024) big += line;
    tesmar::testsupport::write_zip_members(roots.user() / "big.zip", {{"big.log", big}});
    viewer_test::set_mtime(roots.user() / "big.zip", 1000);
    auto server = std::make_unique<LogViewerServer>(ServerOptions());
    viewer_test::ServerThread thread(*server);
    viewer_test::Client warm;
    // If this first request fails, the run exits with 1. Once it succeeds, the rounds below time
    // serving rather than preparing the archive.
    if (warm.get(thread.url("/results/LOG0000001/files")).status != 200) return 1;  // extracted now

    // Three rounds show whether the first heavy answer costs more than the later ones.
    for (int round = 1; round <= 3; ++round) {
        std::atomic<bool> heavy_done{false};
        const auto heavy_start = std::chrono::steady_clock::now();
        double heavy_ms = 0;
        std::thread heavy([&] {
            viewer_test::Client client;
            client.get(thread.url("/results/LOG0000001/file?path=big.log"));
            heavy_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - heavy_start).count();
            heavy_done = true;
        });
        viewer_test::Client light;
        double slowest = 0;
        int answered = 0;
        // The light client sends /api/info back to back until the heavy thread sets heavy_done.
        // slowest keeps the worst single wait, which shows whether the loop stalled while the
        // heavy answer was built.
        while (!heavy_done) {
            const auto start = std::chrono::steady_clock::now();
            light.get(thread.url("/api/info"));
            slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            ++answered;
        }
        // join runs before the print, so heavy_ms has been written.
        heavy.join();
        std::printf("round %d: heavy answer %.0f ms; %d /api/info answers meanwhile, slowest %.1f ms\n", round, heavy_ms,
                    answered, slowest);
    }
    return 0;
}
