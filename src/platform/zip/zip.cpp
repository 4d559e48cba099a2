#include "platform/zip/zip.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"

namespace platform::zip {

namespace stdfs = std::filesystem;

std::string sanitize_member_name(std::string_view name) {
    // Zip names use "/" only; a backslash is an ordinary character in a Linux file name.
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view part = name.substr(i, j - i);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        i = j + 1;
    }
    return out;
}

namespace {

constexpr std::size_t kChunk = 256 * 1024;

std::string zip_error_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string s = zip_error_strerror(&err);
    zip_error_fini(&err);
    return s;
}

// One extraction run: the resolved root, the directories already made or checked, and one
// read buffer, so that many small members cost no more than their own open and write.
class Extractor {
public:
    Extractor(zip_t* za, const stdfs::path& archive, const stdfs::path& root)
        : za_(za), archive_(archive), root_(root) {
        std::error_code ec;
        stdfs::create_directories(root_, ec);
        if (ec) platform::fs::throw_errno(ec.value(), "cannot create directory", root_);
        if (!stdfs::is_directory(root_)) platform::fs::throw_errno(ENOTDIR, "cannot extract into", root_);
    }

    // Bytes written by this run.
    std::uint64_t written = 0;

    stdfs::path extract(zip_uint64_t index, const std::string& name) {
        std::string rel = sanitize_member_name(name);
        return extract(index, name, rel);
    }

    stdfs::path extract(zip_uint64_t index, const std::string& name, const std::string& rel) {
        if (rel.empty()) return {};
        bool is_dir = !name.empty() && name.back() == '/';
        std::size_t slash = rel.rfind('/');
        if (slash != std::string::npos) make_dirs(rel.substr(0, slash));
        stdfs::path target = root_ / rel;
        if (is_dir) {
            make_dirs(rel);
            return target;
        }
        write_member(index, name, target);
        return target;
    }

private:
    // Makes (or checks) every directory of `rel`, each once per run. A component that is
    // already a link is followed only when it stays inside the root.
    void make_dirs(const std::string& rel) {
        if (done_.count(rel)) return;
        std::size_t pos = 0;
        while (pos != std::string::npos) {
            std::size_t next = rel.find('/', pos);
            std::string prefix = rel.substr(0, next);
            pos = next == std::string::npos ? next : next + 1;
            if (done_.count(prefix)) continue;
            stdfs::path dir = root_ / prefix;
            if (::mkdir(dir.c_str(), 0755) != 0) {
                int err = errno;
                if (err != EEXIST) platform::fs::throw_errno(err, "cannot create directory", dir);
                struct stat st {};
                if (::lstat(dir.c_str(), &st) != 0) platform::fs::throw_errno(errno, "cannot create directory", dir);
                if (S_ISLNK(st.st_mode)) {
                    platform::fs::ensure_inside(root_, dir);
                    if (::stat(dir.c_str(), &st) != 0) platform::fs::throw_errno(errno, "cannot create directory", dir);
                }
                if (!S_ISDIR(st.st_mode)) platform::fs::throw_errno(ENOTDIR, "cannot create directory", dir);
            }
            done_.insert(prefix);
        }
    }

    void write_member(zip_uint64_t index, const std::string& name, const stdfs::path& target) {
        // Never follow what is already there: an existing file or link is replaced.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) {
            if (::unlink(target.c_str()) != 0) platform::fs::throw_errno(errno, "cannot replace", target);
            fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        if (fd < 0) platform::fs::throw_errno(errno, "cannot create", target);
        struct Closer {
            int fd;
            ~Closer() {
                if (fd >= 0) ::close(fd);
            }
        } closer{fd};

        // A member that fails leaves no partial file behind.
        struct Partial {
            const stdfs::path& target;
            bool armed = true;
            ~Partial() {
                if (armed) ::unlink(target.c_str());
            }
        } partial{target};

        zip_stat_t st;
        zip_stat_init(&st);
        const bool sized = zip_stat_index(za_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0;
        zip_file_t* zf = zip_fopen_index(za_, index, 0);
        if (zf == nullptr)
            throw ParseError("cannot read member '" + name + "' of " + archive_.string() + ": " +
                             zip_strerror(za_));
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(zf, zip_fclose);
        if (buf_.empty()) buf_.resize(kChunk);
        std::uint64_t member_written = 0;
        for (;;) {
            zip_int64_t n = zip_fread(zf, buf_.data(), buf_.size());
            if (n < 0)
                throw ParseError("cannot read member '" + name + "' of " + archive_.string() + ": " +
                                 zip_file_strerror(zf));
            if (n == 0) break;
            member_written += static_cast<std::uint64_t>(n);
            if (!sized || member_written > st.size)
                throw ParseError("member '" + name + "' of " + archive_.string() +
                                 " holds more data than its declared size of " + std::to_string(sized ? st.size : 0) +
                                 " bytes");
            written += static_cast<std::uint64_t>(n);
            const char* p = buf_.data();
            std::size_t left = static_cast<std::size_t>(n);
            while (left > 0) {
                ssize_t w = ::write(fd, p, left);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    platform::fs::throw_errno(errno, "cannot write", target);
                }
                p += w;
                left -= static_cast<std::size_t>(w);
            }
        }
        closer.fd = -1;
        if (::close(fd) != 0) platform::fs::throw_errno(errno, "cannot write", target);
        partial.armed = false;
    }

    zip_t* za_;
    const stdfs::path& archive_;
    stdfs::path root_;
    std::unordered_set<std::string> done_;
    std::vector<char> buf_;
};

}  // namespace

struct ZipFile::Impl {
    zip_t* za = nullptr;
    stdfs::path path;
    std::vector<std::string> names;
    std::unordered_map<std::string, zip_uint64_t> index;  // a repeated name: its last entry

    ~Impl() {
        if (za != nullptr) zip_discard(za);
    }
};

ZipFile::ZipFile(const stdfs::path& path) : impl_(new Impl) {
    std::unique_ptr<Impl> impl(impl_);
    impl->path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) platform::fs::throw_errno(errno, "cannot open zip file", path);
    if (S_ISDIR(st.st_mode)) platform::fs::throw_errno(EISDIR, "cannot open zip file", path);
    // libzip takes an empty file for an empty archive; it is no zip file.
    if (st.st_size == 0) throw ParseError("File is not a zip file: " + path.string());
    int code = 0;
    impl->za = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (impl->za == nullptr) {
        if (code == ZIP_ER_NOENT) throw NotFoundError("No such file: " + path.string());
        if (code == ZIP_ER_OPEN || code == ZIP_ER_READ)
            throw OSError("cannot open zip file " + path.string() + ": " + zip_error_text(code));
        throw ParseError("File is not a zip file: " + path.string() + ": " + zip_error_text(code));
    }
    zip_int64_t count = zip_get_num_entries(impl->za, 0);
    impl->names.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(impl->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name == nullptr)
            throw ParseError("cannot read member names of " + path.string() + ": " + zip_strerror(impl->za));
        impl->names.emplace_back(name);
        impl->index[impl->names.back()] = static_cast<zip_uint64_t>(i);
    }
    impl.release();
}

ZipFile::~ZipFile() { delete impl_; }

ZipFile::ZipFile(ZipFile&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

ZipFile& ZipFile::operator=(ZipFile&& other) noexcept {
    if (this != &other) {
        delete impl_;
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

const std::vector<std::string>& ZipFile::names() const { return impl_->names; }

bool ZipFile::contains(std::string_view name) const {
    return impl_->index.count(std::string(name)) != 0;
}

stdfs::path ZipFile::extract(std::string_view name, const stdfs::path& root) const {
    auto it = impl_->index.find(std::string(name));
    if (it == impl_->index.end())
        throw NotFoundError("There is no item named '" + std::string(name) + "' in the archive");
    Extractor ex(impl_->za, impl_->path, root);
    return ex.extract(it->second, it->first);
}

void ZipFile::extract_all(const stdfs::path& root) const {
    Extractor ex(impl_->za, impl_->path, root);
    for (std::size_t i = 0; i < impl_->names.size(); ++i) ex.extract(i, impl_->names[i]);
}

ExtractReport ZipFile::extract_each(const stdfs::path& root,
                                    const std::function<std::optional<std::string>(std::string_view)>& refuse) const {
    Extractor ex(impl_->za, impl_->path, root);
    ExtractReport report;
    for (std::size_t i = 0; i < impl_->names.size(); ++i) {
        const std::string& name = impl_->names[i];
        const std::string rel = sanitize_member_name(name);
        if (refuse && !rel.empty()) {
            if (std::optional<std::string> reason = refuse(rel)) {
                report.failures.push_back({name, std::move(*reason)});
                continue;
            }
        }
        try {
            ex.extract(i, name, rel);
        } catch (const std::exception& e) {
            report.failures.push_back({name, e.what()});
        }
    }
    report.bytes_written = ex.written;
    return report;
}

std::uint64_t ZipFile::declared_size() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < impl_->names.size(); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(impl_->za, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
            if (__builtin_add_overflow(total, st.size, &total)) return UINT64_MAX;
        }
    }
    return total;
}

std::uint64_t ZipFile::declared_size(std::string_view name) const {
    auto it = impl_->index.find(std::string(name));
    if (it == impl_->index.end()) return 0;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->za, it->second, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return 0;
    return st.size;
}

}  // namespace platform::zip
