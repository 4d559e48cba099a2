/*
 * Writes a job's contents either as a zip through libzip or as plain files under a directory.
 * members_of picks the members in a fixed order: results.json, results.yaml, then the fixture's
 * own files, each switched by a flag of ArchiveContents. write_zip and write_tree both take their
 * list from it, so the two layouts hold the same names and bytes.
 */
#include <fstream>
#include <stdexcept>

#include <zip.h>

#include "jobgen.hpp"

namespace tesmar::testsupport {
namespace {

std::vector<std::pair<std::string, std::string>> members_of(const JobFixture& job, const ArchiveContents& c) {
    std::vector<std::pair<std::string, std::string>> m;
    if (c.results_json) m.emplace_back("results.json", job.results_json());
    if (c.results_yaml) m.emplace_back("results.yaml", job.results_yaml());
    if (c.other_files) {
        for (auto& [name, bytes] : job.files) m.emplace_back(name, bytes);
    }
    return m;
}

}  // namespace

// An existing file at the path is replaced (ZIP_TRUNCATE), and a repeated member name replaces the
// earlier member (ZIP_FL_OVERWRITE).
void write_zip_members(const std::filesystem::path& zip_path,
                       const std::vector<std::pair<std::string, std::string>>& members) {
    if (zip_path.has_parent_path()) std::filesystem::create_directories(zip_path.parent_path());
    int err = 0;
    zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) throw std::runtime_error("cannot create zip " + zip_path.string());
    for (auto& [name, bytes] : members) {
        // libzip reads the buffer at zip_close(); `members` outlives that call.
        zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        // The source is freed here only when it was created but not added. The error text is
        // copied before zip_discard releases the handle that owns it.
        if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            if (src != nullptr) zip_source_free(src);
            std::string msg = zip_strerror(za);
            zip_discard(za);
            throw std::runtime_error("cannot add " + name + " to zip: " + msg);
        }
    }
    // A failed zip_close leaves the handle open, so it is discarded after its message is taken.
    if (zip_close(za) != 0) {
        std::string msg = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("cannot write zip " + zip_path.string() + ": " + msg);
    }
}

void write_zip(const JobFixture& job, const std::filesystem::path& zip_path, const ArchiveContents& contents) {
    write_zip_members(zip_path, members_of(job, contents));
}

// Parent directories are created per member, so names with slashes such as "logs/a.log" land in
// subdirectories of dir.
void write_tree(const JobFixture& job, const std::filesystem::path& dir, const ArchiveContents& contents) {
    for (auto& [name, bytes] : members_of(job, contents)) {
        const auto path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        // Existing files are truncated. A failed open or write shows in the stream state, which is
        // checked after the write.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace tesmar::testsupport
