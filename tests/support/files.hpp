// Small file helpers for tests: whole-file read and write, and a path's permission bits.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace testsupport {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes `data` as the whole file, making its folders; throws when it cannot.
inline void write_file(const std::filesystem::path& p, const std::string& data) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Permission bits of the path itself (a link is not followed).
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the compression method that a zip's local and central headers give the member `name`
// (its data is left as it is). Returns how many headers were changed.
inline int set_zip_member_method(const std::filesystem::path& zip, const std::string& name, unsigned method) {
    std::string data = slurp(zip);
    auto u16 = [&data](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(data[at]) |
                                        (static_cast<unsigned char>(data[at + 1]) << 8));
    };
    int changed = 0;
    // Local header: method at 8, name length at 26, name at 30; central: 10, 28, 46.
    for (const auto& [signature, method_at, length_at, name_at] :
         {std::tuple<std::string, std::size_t, std::size_t, std::size_t>{std::string("PK\x03\x04", 4), 8, 26, 30},
          {std::string("PK\x01\x02", 4), 10, 28, 46}}) {
        for (std::size_t at = data.find(signature); at != std::string::npos; at = data.find(signature, at + 4)) {
            if (at + name_at > data.size() || u16(at + length_at) != name.size()) continue;
            if (data.compare(at + name_at, name.size(), name) != 0) continue;
            data[at + method_at] = static_cast<char>(method & 0xFF);
            data[at + method_at + 1] = static_cast<char>(method >> 8);
            ++changed;
        }
    }
    write_file(zip, data);
    return changed;
}

}  // namespace testsupport
