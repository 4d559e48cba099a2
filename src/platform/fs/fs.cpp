/*
 * Implements the file helpers: temporary directories that a process marks as its own with a shared
 * flock and that a sweep removes only when it can take an exclusive one; a mutex-guarded list of
 * directories for emergency removal; confinement of paths, checked first lexically and then after
 * a component-by-component symlink walk; a MIME table built once; and atomic writes and whole-file
 * reads on raw POSIX calls. Every failure that carries an errno goes through throw_errno, so
 * ENOENT always surfaces as NotFoundError.
 */
#include "platform/fs/fs.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors/errors.hpp"
#include "platform/text/ascii.hpp"

namespace platform::fs {

namespace stdfs = std::filesystem;

// Only ENOENT maps to NotFoundError; for example ENOENT with "cannot open" and "/x" gives "cannot
// open: /x: " followed by the strerror text.
void throw_errno(int err, std::string_view what, const stdfs::path& path) {
    std::string msg;
    msg.append(what).append(": ").append(path.string()).append(": ").append(std::strerror(err));
    if (err == ENOENT) throw NotFoundError(msg);
    throw OSError(msg);
}

namespace {

// Lexical containment, component by component ("/a/bc" is not inside "/a/b").
bool lexically_inside(const stdfs::path& root, const stdfs::path& p) {
    // Empty components, which come from a trailing separator, are skipped on both sides. Root
    // "/a/b/" against "/a/b/c" is true, and "/a/b" against "/a/bc" is false because "bc" differs
    // from "b". A path shorter than root is false, and a path equal to root is true.
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r) {
        if (r->empty()) continue;  // trailing separator
        while (q != p.end() && q->empty()) ++q;
        if (q == p.end() || *q != *r) return false;
        ++q;
    }
    return true;
}

// Resolves every symlink of `p` the way the kernel would when opening (or creating) it,
// also through dangling links and past components that do not exist yet, so that the
// result names the file an open would reach. Fails on a link loop.
stdfs::path resolve(const stdfs::path& p) {
    // Components wait in a queue, and a link's target is pushed to its front. For /a/l/x with l
    // pointing to ../b, the queue becomes "..", "b", "x" while out is still /a, which yields /b/x.
    std::deque<std::string> todo;
    for (const auto& c : stdfs::absolute(p)) todo.push_back(c.string());
    stdfs::path out = "/";
    int hops = 0;
    bool exists = true;  // once a component is missing, the rest is taken lexically
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        if (c.empty() || c == "." || c == "/") continue;
        if (c == "..") {
            // What is built so far is already free of links, so stepping back lexically matches
            // what the kernel does. The parent of "/" stays "/".
            out = out.parent_path();
            continue;
        }
        stdfs::path next = out / c;
        if (!exists) {
            out = std::move(next);
            continue;
        }
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            // ENOTDIR means a component sits under a non-directory, which is treated like a
            // missing one. Any other error, such as EACCES, refuses the path.
            if (errno != ENOENT && errno != ENOTDIR)
                throw RefusedPathError("cannot resolve path " + p.string() + ": " + std::strerror(errno));
            exists = false;
            out = std::move(next);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            out = std::move(next);
            continue;
        }
        // 40 matches the Linux limit on links followed in one lookup.
        if (++hops > 40)
            throw RefusedPathError("cannot resolve path " + p.string() + ": too many levels of symbolic links");
        // readlink writes no terminating NUL. When the result fills the buffer it may be
        // truncated, so the buffer doubles and the read is retried. A size of 0 from lstat starts
        // the buffer at 256.
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n;
        for (;;) {
            n = ::readlink(next.c_str(), buf.data(), buf.size());
            if (n < 0) throw RefusedPathError("cannot resolve path " + p.string() + ": " + std::strerror(errno));
            if (static_cast<std::size_t>(n) < buf.size()) break;
            buf.resize(buf.size() * 2);
        }
        stdfs::path target(std::string(buf.data(), static_cast<std::size_t>(n)));
        if (target.is_absolute()) out = "/";
        std::vector<std::string> parts;
        for (const auto& t : target) parts.push_back(t.string());
        todo.insert(todo.begin(), parts.begin(), parts.end());
    }
    return out;
}

void check_inside(const stdfs::path& root, const stdfs::path& p, std::string_view shown) {
    // Both tests are needed. The lexical one catches ".." inside an already-joined absolute path,
    // and the resolved one catches links. Root is resolved too, so a root that is itself a link is
    // compared through its target.
    stdfs::path abs_root = stdfs::absolute(root).lexically_normal();
    stdfs::path abs_p = stdfs::absolute(p).lexically_normal();
    if (!lexically_inside(abs_root, abs_p))
        throw RefusedPathError("path leaves its root: " + std::string(shown));
    if (!lexically_inside(resolve(root), resolve(p)))
        throw RefusedPathError("path leaves its root through a symbolic link: " + std::string(shown));
}

struct MimeTable {
    std::unordered_map<std::string, std::string> by_ext;
};

const MimeTable& mime_table() {
    // Built on the first call only, under the thread-safe initialisation of a function-local
    // static. Without /etc/mime.types the getline loop never runs and the built-in entries stand
    // alone.
    static const MimeTable table = [] {
        MimeTable t;
        // Entries the host table may lack, for files a test engineer's archive commonly
        // holds; /etc/mime.types overrides them. Binary kinds are listed so that read_file
        // does not try to decode them as text. ".log", ".yaml" and ".yml" stay unknown on
        // purpose: unknown types are shown as text, which is what a viewer wants for them.
        static const std::pair<const char*, const char*> builtin[] = {
            {"txt", "text/plain"},        {"ksh", "text/plain"},
            {"html", "text/html"},        {"htm", "text/html"},
            {"xml", "text/xml"},          {"css", "text/css"},
            {"csv", "text/csv"},          {"js", "text/javascript"},
            {"py", "text/x-python"},      {"sh", "text/x-sh"},
            {"json", "application/json"}, {"pdf", "application/pdf"},
            {"zip", "application/zip"},   {"gz", "application/gzip"},
            {"tar", "application/x-tar"}, {"xz", "application/x-xz"},
            {"bz2", "application/x-bzip2"}, {"bin", "application/octet-stream"},
            {"so", "application/octet-stream"}, {"h5", "application/x-hdf5"},
            {"png", "image/png"},         {"jpg", "image/jpeg"},
            {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
            {"svg", "image/svg+xml"},
        };
        for (const auto& [ext, type] : builtin) t.by_ext[ext] = type;

        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            // A line reads "type ext ext ...". For example "text/plain txt TEXT" maps both "txt"
            // and "text", while a line holding only a type maps nothing.
            if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
            std::vector<std::string> words;
            std::size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
                std::size_t j = i;
                while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
                if (j > i) words.emplace_back(line.substr(i, j - i));
                i = j;
            }
            // A later line wins, so a repeated extension takes the last type listed.
            for (std::size_t k = 1; k < words.size(); ++k) t.by_ext[platform::text::ascii_lower(words[k])] = words[0];
        }
        return t;
    }();
    return table;
}

std::string random_suffix() {
    // Each thread seeds its own generator once, so concurrent writers share no generator state.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s(10, '0');
    for (char& c : s) c = digits[gen() % 36];
    return s;
}

}  // namespace

stdfs::path make_temp_dir(std::string_view prefix) {
    if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
        throw ValueError("temporary directory prefix must be a plain name: " + std::string(prefix));
    std::error_code ec;
    stdfs::path base = stdfs::temp_directory_path(ec);
    if (ec) throw OSError("no temporary directory: " + ec.message());
    // mkdtemp overwrites the six X's of tmpl in place, which is why tmpl itself is returned.
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp creates the directory with mode 0700.
    if (::mkdtemp(tmpl.data()) == nullptr) throw_errno(errno, "cannot create temporary directory", tmpl);
    return stdfs::path(tmpl);
}

int hold_directory(const stdfs::path& dir) {
    // O_NOFOLLOW refuses a symlink in place of the directory. The shared lock allows many holders,
    // but fails at once while a sweep holds the exclusive lock.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<stdfs::path> remove_unheld_temp_dirs(std::string_view prefix, long min_age_seconds) {
    std::vector<stdfs::path> removed;
    if (prefix.empty()) return removed;
    std::error_code ec;
    const stdfs::path base = stdfs::temp_directory_path(ec);
    if (ec) return removed;
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) return removed;
    std::vector<std::string> names;
    // Names are collected before anything is removed, so the listing is not changed while it is
    // being read. A name equal to the prefix alone is skipped.
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.starts_with(prefix) && name.size() > prefix.size()) names.emplace_back(name);
    }
    ::closedir(d);
    const time_t now = ::time(nullptr);
    for (const auto& name : names) {
        const stdfs::path dir = base / name;
        struct stat st {};
        // lstat rejects symlinks, non-directories and directories owned by other users.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        // A directory just made may not be held yet by the process that made it.
        if (now - st.st_mtime < min_age_seconds) continue;
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The exclusive lock succeeds only when no process holds the directory. A failed removal
        // leaves the path out of the result, without an error.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            stdfs::remove_all(dir, ec);
            if (!ec) removed.push_back(dir);
        }
        ::close(fd);
    }
    return removed;
}

namespace {
// Created on first use, which avoids any dependence on static initialisation order.
std::mutex& emergency_mutex() {
    static std::mutex m;
    return m;
}
std::vector<stdfs::path>& emergency_dirs() {
    static std::vector<stdfs::path> dirs;
    return dirs;
}
}  // namespace

void register_for_emergency_removal(const stdfs::path& dir) {
    std::lock_guard lock(emergency_mutex());
    emergency_dirs().push_back(dir);
}

void unregister_for_emergency_removal(const stdfs::path& dir) {
    std::lock_guard lock(emergency_mutex());
    auto& dirs = emergency_dirs();
    dirs.erase(std::remove(dirs.begin(), dirs.end(), dir), dirs.end());
}

void remove_registered_now() noexcept {
    // The mutex is held for the whole removal, so concurrent register and unregister calls wait
    // for it. Each directory gets up to 20 rounds and stops once remove_all reports no error and
    // the directory is gone. The error_code overloads keep the filesystem calls from throwing.
    std::lock_guard lock(emergency_mutex());
    for (const auto& dir : emergency_dirs()) {
        // A worker may still be writing in it: a few rounds catch what it adds meanwhile.
        for (int round = 0; round < 20; ++round) {
            std::error_code ec;
            stdfs::remove_all(dir, ec);
            if (!ec && !stdfs::exists(dir, ec)) break;
        }
    }
    emergency_dirs().clear();
}

stdfs::path confine(const stdfs::path& root, std::string_view relative) {
    // A NUL would cut the path short at every OS call, so it is refused before any other check.
    if (relative.find('\0') != std::string_view::npos) throw RefusedPathError("path holds a NUL byte");
    stdfs::path rel{std::string(relative)};
    if (rel.is_absolute()) throw RefusedPathError("absolute path refused: " + std::string(relative));
    // The depth counter refuses any climb above root. "a/../../b" runs 1, 0, -1 and is refused,
    // while "./a/.." ends at 0 and is accepted.
    int depth = 0;
    for (const auto& c : rel) {
        if (c == "..") {
            if (--depth < 0) throw RefusedPathError("path leaves its root: " + std::string(relative));
        } else if (!c.empty() && c != ".") {
            ++depth;
        }
    }
    // An empty relative gives root itself; root / "" would add a trailing separator.
    stdfs::path joined = relative.empty() ? root : root / rel;
    check_inside(root, joined, relative);
    return joined;
}

stdfs::path ensure_inside(const stdfs::path& root, const stdfs::path& path) {
    if (path.native().find('\0') != std::string::npos) throw RefusedPathError("path holds a NUL byte");
    check_inside(root, path, path.native());
    return path;
}

std::optional<std::string> guess_mime_type(std::string_view filename) {
    // The extension of the last component; a leading dot alone (".bashrc") is no extension.
    std::string_view name = filename;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // ".bashrc" gives start 1 and dot 0, so it has no extension. "x.tar.gz" gives "gz", "a/b.TXT"
    // gives "txt", and "name." or "..." give nullopt.
    std::size_t start = name.find_first_not_of('.');
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < start) return std::nullopt;
    std::string ext = platform::text::ascii_lower(name.substr(dot + 1));
    if (ext.empty()) return std::nullopt;
    const auto& table = mime_table().by_ext;
    auto it = table.find(ext);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

void write_file_atomic(const stdfs::path& path, std::string_view content) {
    stdfs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string base = path.filename().string();
    stdfs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The temporary file sits beside path, so the rename stays on one file system. O_EXCL with
        // O_NOFOLLOW never reuses an existing file or link, and up to 100 names are tried when one
        // already exists.
        tmp = dir / ("." + base + ".tmp." + random_suffix());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) throw_errno(errno, "cannot create temporary file", tmp);
    }
    if (fd < 0) throw_errno(EEXIST, "cannot create temporary file", tmp);

    // Closes and unlinks the temporary file, then throws naming the target path rather than the
    // temporary one.
    auto fail = [&](int err, std::string_view what) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw_errno(err, what, path);
    };
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "cannot write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // fchmod is not masked by the umask, so the result is exactly 0644 whatever the process umask.
    if (::fchmod(fd, 0644) != 0) fail(errno, "cannot set mode of");
    int rc = ::close(fd);
    // fd is cleared before fail can run, so a failed close is not followed by a second close.
    fd = -1;
    if (rc != 0) fail(errno, "cannot write");
    // rename replaces a symlink at path itself, never its target.
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno, "cannot replace");
}

std::string read_file(const stdfs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "cannot open", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw_errno(err, "cannot read", path);
    }
    // A directory opens fine for reading, so it is refused here with EISDIR, which becomes
    // OSError.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw_errno(EISDIR, "cannot read", path);
    }
    std::string out;
    // One byte more than the size, so a file read whole ends with a zero-length read.
    out.resize((st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0) + 1);
    std::size_t used = 0;
    for (;;) {
        // Files that report size 0 or grow while being read get a buffer of 65536 bytes, which
        // then doubles each time it fills.
        if (used == out.size()) out.resize(out.size() < 65536 ? 65536 : out.size() * 2);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw_errno(err, "cannot read", path);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

}  // namespace platform::fs
