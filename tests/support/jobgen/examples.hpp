// The example set: one archive of every result format the viewer reads, and one corrupt zip,
// written with modification times one minute apart so that the viewer lists them in the set's
// order, newest first. `make run` opens the viewer on it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tesmar::testsupport {

struct ExampleArchive {
    std::string file_name;      // in the set's directory
    std::string result_format;  // `result_format` of its tree; empty: the viewer cannot read it
    std::function<void(const std::filesystem::path&)> write;
};

// The set in its list order (newest first). A new format is one more entry.
const std::vector<ExampleArchive>& example_set();

// Writes every archive of the set into `dir` (made when missing) and returns their paths in
// the set's order. Throws std::runtime_error when one cannot be written.
std::vector<std::filesystem::path> write_example_set(const std::filesystem::path& dir);

}  // namespace tesmar::testsupport
