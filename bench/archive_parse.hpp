// Archive::parse_archive timed, for the reader benchmarks.
#pragma once

#include <cstddef>
#include <filesystem>

#include "bench_util.hpp"
#include "platform/async/async.hpp"
#include "tesmar/log/commands/archive.hpp"

namespace bench {

// The sections indexed; `secs` the parse's time. The timed part ends before the tree is
// freed: freeing is no part of a parse.
inline std::size_t archive_parse(const std::filesystem::path& zip, double& secs) {
    tesmar::log::commands::archive::Archive archive(zip);
    const auto t0 = Clock::now();
    platform::async::run_sync(archive.parse_archive());
    secs = seconds_since(t0);
    return archive.results->sections_dict->size();
}

}  // namespace bench
