/*
 * Opens zip archives read-only through libzip and extracts their members below a root directory.
 * When libzip reports the archive as inconsistent, the ZipFile constructor retries by scanning the
 * central directory's bytes for method-99 members that lack their AES extra field. It then opens
 * the archive through a custom libzip source that reads those members' method fields as 0, and it
 * records their indexes in the Impl's refused map. The constructor also caches every stored name
 * and a name-to-index map. Each extract call builds an Extractor, which sanitizes the name, makes
 * parent directories once per run and streams the member's data into a newly created file, never
 * past its declared size.
 */
#include "platform/zip/zip.hpp"

#include <algorithm>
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

// Splits at each "/" and keeps only components other than empty, "." and "..", joined by single
// slashes, so "/a//./b/../c/" gives "a/b/c": ".." is dropped, not resolved. An empty name gives an
// empty result.
std::string sanitize_member_name(std::string_view name) {
    // Zip names use "/" only; a backslash is an ordinary character in a Linux file name.
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    // The <= lets the part after the last slash be visited (j is then set to the size); i then
    // becomes size + 1 and the loop ends.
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

// Size of the one read buffer an Extractor allocates, and the most each zip_fread call asks for.
constexpr std::size_t kChunk = 256 * 1024;

// Turns an error code from zip_open into libzip's message text; zip_error_strerror works on a
// zip_error_t, so one is initialised from the code and finalised afterwards.
std::string zip_error_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string s = zip_error_strerror(&err);
    zip_error_fini(&err);
    return s;
}

// ---- Members marked as AES-encrypted (method 99) without the extra field that describes the
// encryption: the library refuses the whole archive for one of them. Such an archive is opened
// through a view of the file in which those members' central-directory method reads 0, and the
// members themselves are refused; the others read as usual.

constexpr std::uint16_t kMethodWinzipAes = 99;
// Header ID of the AES extra field looked for in each central-directory entry of a method-99
// member.
constexpr std::uint16_t kExtraWinzipAes = 0x9901;
constexpr std::size_t kAesExtraMin = 7;  // the smallest AES extra field the library accepts
// A central directory larger than this is not scanned for such members.
constexpr std::uint64_t kMaxScannedDirectory = 256ULL * 1024 * 1024;

const char* const kAesWithoutExtra =
    "it is marked as AES-encrypted (compression method 99) but lacks the extra field that describes the "
    "encryption";

// Little-endian readers for the zip structures; u32 and u64 are each built from two reads of the
// next smaller size.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) { return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16); }
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Fills `out` with exactly n bytes from `offset` using pread, which leaves the descriptor's file
// position alone; EINTR is retried, and an error or end of file before n bytes gives false.
bool read_at(int fd, std::uint64_t offset, std::size_t n, std::vector<unsigned char>& out) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// A member to refuse: its index (central-directory order) and where its method field lies.
struct AesWithoutExtra {
    // Position among the central-directory entries, as counted by the scan.
    zip_uint64_t index;
    // Absolute file offset of the entry's two-byte compression-method field, the field PatchedFile
    // makes read as 0.
    std::uint64_t method_offset;
};

// The members marked with method 99 whose central-directory entry lacks the AES extra field;
// empty when there are none or the directory cannot be found.
std::vector<AesWithoutExtra> find_aes_without_extra(int fd, std::uint64_t size) {
    std::vector<AesWithoutExtra> found;
    std::vector<unsigned char> buf;
    // The end-of-central-directory record is 22 bytes plus a comment of up to 65535 bytes, and the
    // 20 further bytes cover a zip64 locator just before it, so this tail holds both whenever they
    // exist; a file shorter than 22 bytes has no record.
    const std::uint64_t tail = std::min<std::uint64_t>(size, 22 + 65535 + 20);
    if (tail < 22 || !read_at(fd, size - tail, static_cast<std::size_t>(tail), buf)) return found;
    std::size_t eocd = std::string::npos;
    // Scans backwards from the last place a 22-byte record fits and takes the first signature
    // whose comment length (offset 20) still ends inside the buffer, so the record nearest the end
    // wins.
    for (std::size_t i = buf.size() - 22 + 1; i-- > 0;) {
        if (u32(&buf[i]) == 0x06054b50 && i + 22 + u16(&buf[i + 20]) <= buf.size()) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) return found;
    // Offsets 12 and 16 of the record give the directory's size and start; offset 10 holds the
    // entry count.
    std::uint64_t cd_size = u32(&buf[eocd + 12]);
    std::uint64_t cd_offset = u32(&buf[eocd + 16]);
    // A size, offset or count saturated at all ones means zip64: the locator 20 bytes before the
    // record gives, at its offset 8, where the 56-byte zip64 record lies, and that record's
    // offsets 40 and 48 hold the 64-bit size and start. Without a locator the 32-bit values stand.
    if ((cd_size == 0xFFFFFFFFu || cd_offset == 0xFFFFFFFFu || u16(&buf[eocd + 10]) == 0xFFFF) && eocd >= 20 &&
        u32(&buf[eocd - 20]) == 0x07064b50) {
        std::vector<unsigned char> z64;
        if (!read_at(fd, u64(&buf[eocd - 20 + 8]), 56, z64) || u32(z64.data()) != 0x06064b50) return found;
        cd_size = u64(&z64[40]);
        cd_offset = u64(&z64[48]);
    }
    // The directory must lie inside the file; cd_size is compared with size - cd_offset only after
    // cd_offset <= size is checked, so the sum cannot overflow. A directory above
    // kMaxScannedDirectory is not read at all.
    if (cd_size > kMaxScannedDirectory || cd_offset > size || cd_size > size - cd_offset) return found;
    std::vector<unsigned char> cd;
    if (!read_at(fd, cd_offset, static_cast<std::size_t>(cd_size), cd)) return found;
    zip_uint64_t index = 0;
    // Walks fixed 46-byte headers, each followed by its name, extra area and comment; the walk
    // stops at the first entry without the header signature or one that runs past the buffer.
    // index counts every entry walked, so it matches the entry's position.
    for (std::size_t p = 0; p + 46 <= cd.size() && u32(&cd[p]) == 0x02014b50; ++index) {
        const std::size_t name_len = u16(&cd[p + 28]), extra_len = u16(&cd[p + 30]), comment_len = u16(&cd[p + 32]);
        const std::size_t next = p + 46 + name_len + extra_len + comment_len;
        if (next > cd.size()) break;
        // Offset 10 of a central-directory header is the compression method.
        if (u16(&cd[p + 10]) == kMethodWinzipAes) {
            bool described = false;
            // Each extra record is a two-byte ID and a two-byte length followed by that many
            // bytes; it counts as the AES description only with the AES ID, at least kAesExtraMin
            // data bytes and data ending inside this entry's extra area.
            for (std::size_t e = p + 46 + name_len, end = e + extra_len; e + 4 <= end;) {
                const std::size_t len = u16(&cd[e + 2]);
                if (u16(&cd[e]) == kExtraWinzipAes && len >= kAesExtraMin && e + 4 + len <= end) described = true;
                e += 4 + len;
            }
            // The directory start plus the entry's place in it plus 10 gives the method field's
            // offset in the file.
            if (!described) found.push_back({index, cd_offset + p + 10});
        }
        p = next;
    }
    return found;
}

// The archive file as libzip reads it, with the given method fields reading 0.
struct PatchedFile {
    // Read-only descriptor, closed by the destructor.
    int fd = -1;
    std::uint64_t size = 0;
    // Read position, reset by OPEN and moved by READ and SEEK.
    std::uint64_t pos = 0;
    std::vector<std::uint64_t> zeroed;  // offsets of two-byte fields that read 0
    // Last error, handed to libzip on ZIP_SOURCE_ERROR.
    zip_error_t error;

    PatchedFile() { zip_error_init(&error); }
    ~PatchedFile() {
        if (fd >= 0) ::close(fd);
        zip_error_fini(&error);
    }
};

// libzip calls this for every command on the custom source; `state` is the PatchedFile, which the
// source owns from creation until ZIP_SOURCE_FREE. Reads use pread at the tracked position, so the
// descriptor's own offset plays no part.
zip_int64_t patched_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* f = static_cast<PatchedFile*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            f->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Clamps the read to the bytes left; a position at or past the end gives 0, which
            // libzip takes as the end of the data.
            const std::uint64_t n = std::min<std::uint64_t>(len, f->size - std::min(f->pos, f->size));
            auto* out = static_cast<unsigned char*>(data);
            std::uint64_t done = 0;
            while (done < n) {
                ssize_t r = ::pread(f->fd, out + done, n - done, static_cast<off_t>(f->pos + done));
                if (r < 0 && errno == EINTR) continue;
                // Zero bytes read before n were filled means the file ended early, reported as
                // EIO.
                if (r <= 0) {
                    zip_error_set(&f->error, ZIP_ER_READ, r < 0 ? errno : EIO);
                    return -1;
                }
                done += static_cast<std::uint64_t>(r);
            }
            // Zeroes each byte of a patched field that falls in this window, so a field split
            // across two reads is patched part by part: for a field at 1000 and a 2-byte read at
            // 999, only out[1] is zeroed here, and byte 1001 is zeroed by the next read.
            for (std::uint64_t at : f->zeroed) {
                for (std::uint64_t b = at; b < at + 2; ++b) {
                    if (b >= f->pos && b < f->pos + n) out[b - f->pos] = 0;
                }
            }
            f->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        // Only the size is reported, and the caller's buffer must hold a whole zip_stat_t.
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat_t)) {
                zip_error_set(&f->error, ZIP_ER_INVAL, 0);
                return -1;
            }
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = f->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&f->error, data, len);
        // Deleting the PatchedFile here also closes its descriptor.
        case ZIP_SOURCE_FREE:
            delete f;
            return 0;
        // zip_source_seek_compute_offset works out the new position from the request in data and
        // len, the current position and the size; a negative result means it has set f->error.
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to = zip_source_seek_compute_offset(f->pos, f->size, data, len, &f->error);
            if (to < 0) return -1;
            f->pos = static_cast<std::uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(f->pos);
        // Tells libzip which commands this source answers; -1 ends the list.
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        // Any other command, such as a write, is refused with ZIP_ER_OPNOTSUPP.
        default:
            zip_error_set(&f->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Opens the archive with its AES members that lack their extra field refused (their indexes
// in `refused`); nullptr when it has none, or it does not open even so.
zip_t* open_refusing_aes_without_extra(const stdfs::path& path, std::unordered_map<zip_uint64_t, std::string>& refused) {
    // Until the source takes the state over, the unique_ptr frees it and closes the descriptor on
    // every early return.
    auto file = std::make_unique<PatchedFile>();
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(file->fd, &st) != 0) return nullptr;
    file->size = static_cast<std::uint64_t>(st.st_size);
    const std::vector<AesWithoutExtra> found = find_aes_without_extra(file->fd, file->size);
    // With no such member the fallback cannot help, and the caller keeps libzip's original error.
    if (found.empty()) return nullptr;
    for (const AesWithoutExtra& one : found) file->zeroed.push_back(one.method_offset);
    zip_source_t* src = zip_source_function_create(patched_source, file.get(), nullptr);
    if (src == nullptr) return nullptr;
    file.release();  // the source owns it now (ZIP_SOURCE_FREE)
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, nullptr);
    // Freeing the source sends ZIP_SOURCE_FREE, which deletes the PatchedFile and closes the file.
    if (za == nullptr) {
        zip_source_free(src);
        return nullptr;
    }
    // Indexes are recorded only once the archive has opened, so a failed fallback leaves `refused`
    // untouched.
    for (const AesWithoutExtra& one : found) refused[one.index] = kAesWithoutExtra;
    return za;
}

// One extraction run: the resolved root, the directories already made or checked, and one
// read buffer, so that many small members cost no more than their own open and write.
class Extractor {
public:
    // Creates the root and its parents; the is_directory check also rejects a root that exists as
    // something other than a directory. `archive` and `refused` are held by reference, so both
    // must outlive the Extractor.
    Extractor(zip_t* za, const stdfs::path& archive, const stdfs::path& root,
              const std::unordered_map<zip_uint64_t, std::string>& refused)
        : za_(za), archive_(archive), root_(root), refused_(refused) {
        std::error_code ec;
        stdfs::create_directories(root_, ec);
        if (ec) platform::fs::throw_errno(ec.value(), "cannot create directory", root_);
        if (!stdfs::is_directory(root_)) platform::fs::throw_errno(ENOTDIR, "cannot extract into", root_);
    }

    // Bytes written by this run.
    std::uint64_t written = 0;

    // Sanitizes the stored name and delegates; extract_each calls the three-argument form so that
    // the name its callback judged is the one used.
    stdfs::path extract(zip_uint64_t index, const std::string& name) {
        std::string rel = sanitize_member_name(name);
        return extract(index, name, rel);
    }

    // A name that sanitizes to empty returns an empty path before the refused check, so nothing is
    // written and nothing thrown. Whether a member is a directory depends on the stored name
    // ending in "/", which sanitizing removes; parents are always made before the member itself.
    stdfs::path extract(zip_uint64_t index, const std::string& name, const std::string& rel) {
        if (rel.empty()) return {};
        if (auto it = refused_.find(index); it != refused_.end()) {
            throw ParseError("cannot read member '" + name + "' of " + archive_.string() + ": " + it->second);
        }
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
        // A path already made in this run, as a parent or as a directory member, costs nothing
        // more.
        if (done_.count(rel)) return;
        std::size_t pos = 0;
        // Each prefix is handled in turn: for "a/b/c" the loop makes "a", then "a/b", then
        // "a/b/c", skipping any prefix already in done_.
        while (pos != std::string::npos) {
            std::size_t next = rel.find('/', pos);
            std::string prefix = rel.substr(0, next);
            pos = next == std::string::npos ? next : next + 1;
            if (done_.count(prefix)) continue;
            stdfs::path dir = root_ / prefix;
            // mkdir is tried first and only EEXIST is tolerated; lstat then tells whether the
            // existing entry is a link, which is passed with the root to ensure_inside before stat
            // follows it. What is there, followed or not, must be a directory.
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
            // Recorded only once the prefix is known to be a directory, so later members under it
            // make no system calls for it.
            done_.insert(prefix);
        }
    }

    void write_member(zip_uint64_t index, const std::string& name, const stdfs::path& target) {
        // Never follow what is already there: an existing file or link is replaced.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // O_CREAT with O_EXCL fails on any existing entry, a link included, instead of following
        // it; the entry is unlinked and the open tried once more, and if that fails its error is
        // thrown.
        if (fd < 0 && errno == EEXIST) {
            if (::unlink(target.c_str()) != 0) platform::fs::throw_errno(errno, "cannot replace", target);
            fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        if (fd < 0) platform::fs::throw_errno(errno, "cannot create", target);
        // Closes the descriptor on any throw; fd is set to -1 before the explicit close at the end
        // so it is not closed twice.
        struct Closer {
            int fd;
            ~Closer() {
                if (fd >= 0) ::close(fd);
            }
        } closer{fd};

        // A member that fails leaves no partial file behind.
        struct Partial {
            // Declared after closer, so on a throw it is destroyed first and the file is unlinked
            // before its descriptor is closed.
            const stdfs::path& target;
            bool armed = true;
            ~Partial() {
                if (armed) ::unlink(target.c_str());
            }
        } partial{target};

        zip_stat_t st;
        zip_stat_init(&st);
        // Without a known size, every member that yields data fails at its first chunk, because
        // the check below needs st.size; an empty member still succeeds.
        const bool sized = zip_stat_index(za_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0;
        zip_file_t* zf = zip_fopen_index(za_, index, 0);
        if (zf == nullptr)
            throw ParseError("cannot read member '" + name + "' of " + archive_.string() + ": " +
                             zip_strerror(za_));
        // Closes the libzip member handle on every exit from this method.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(zf, zip_fclose);
        // Allocated once per Extractor and reused for every member of the run.
        if (buf_.empty()) buf_.resize(kChunk);
        std::uint64_t member_written = 0;
        for (;;) {
            zip_int64_t n = zip_fread(zf, buf_.data(), buf_.size());
            if (n < 0)
                throw ParseError("cannot read member '" + name + "' of " + archive_.string() + ": " +
                                 zip_file_strerror(zf));
            if (n == 0) break;
            member_written += static_cast<std::uint64_t>(n);
            // The check comes before the chunk is written, so a chunk that would pass the declared
            // size is not written and the partial file is removed: with a declared size of 10 and
            // a first chunk of 12 bytes, nothing reaches the file.
            if (!sized || member_written > st.size)
                throw ParseError("member '" + name + "' of " + archive_.string() +
                                 " holds more data than its declared size of " + std::to_string(sized ? st.size : 0) +
                                 " bytes");
            // The run's total counts the chunk before the write loop below runs.
            written += static_cast<std::uint64_t>(n);
            const char* p = buf_.data();
            std::size_t left = static_cast<std::size_t>(n);
            // write may take fewer bytes than asked; the loop goes on from where it stopped and
            // retries on EINTR.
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
        // close may report a write error, so its result is checked, and the partial file stays
        // armed until it succeeds.
        if (::close(fd) != 0) platform::fs::throw_errno(errno, "cannot write", target);
        partial.armed = false;
    }

    // Owned by the ZipFile's Impl and never closed here.
    zip_t* za_;
    const stdfs::path& archive_;
    stdfs::path root_;
    const std::unordered_map<zip_uint64_t, std::string>& refused_;
    // Sanitized directory paths already made or checked in this run.
    std::unordered_set<std::string> done_;
    // Empty until the first file member is written.
    std::vector<char> buf_;
};

}  // namespace

struct ZipFile::Impl {
    zip_t* za = nullptr;
    // Used in error messages and referenced by every Extractor.
    stdfs::path path;
    std::vector<std::string> names;
    std::unordered_map<std::string, zip_uint64_t> index;  // a repeated name: its last entry
    std::unordered_map<zip_uint64_t, std::string> refused;  // members never read, and why

    // zip_discard closes the read-only archive without writing anything back.
    ~Impl() {
        if (za != nullptr) zip_discard(za);
    }
};

// While construction can throw, the local unique_ptr owns the new Impl and an exception deletes
// it; it is released only after every step has succeeded. stat runs before libzip so that a
// missing file and a directory get errno-based errors of their own.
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
    // Only libzip's inconsistency error leads to the byte-level fallback; if that yields nullptr,
    // code still holds ZIP_ER_INCONS and the file is reported as not a zip file.
    if (impl->za == nullptr && code == ZIP_ER_INCONS) impl->za = open_refusing_aes_without_extra(path, impl->refused);
    if (impl->za == nullptr) {
        // libzip's codes are mapped: a missing file to NotFoundError, an open or read failure to
        // OSError, anything else to ParseError with libzip's message.
        if (code == ZIP_ER_NOENT) throw NotFoundError("No such file: " + path.string());
        if (code == ZIP_ER_OPEN || code == ZIP_ER_READ)
            throw OSError("cannot open zip file " + path.string() + ": " + zip_error_text(code));
        throw ParseError("File is not a zip file: " + path.string() + ": " + zip_error_text(code));
    }
    zip_int64_t count = zip_get_num_entries(impl->za, 0);
    impl->names.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        // ZIP_FL_ENC_GUESS has libzip guess each name's encoding and return it as UTF-8.
        const char* name = zip_get_name(impl->za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name == nullptr)
            throw ParseError("cannot read member names of " + path.string() + ": " + zip_strerror(impl->za));
        impl->names.emplace_back(name);
        // A later entry overwrites an earlier one, so a repeated name maps to its last index while
        // names keeps every entry.
        impl->index[impl->names.back()] = static_cast<zip_uint64_t>(i);
    }
    impl.release();
}

ZipFile::~ZipFile() { delete impl_; }

// The moved-from object keeps a null impl_, which its destructor deletes without effect.
ZipFile::ZipFile(ZipFile&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

// The self-move check keeps the Impl from being deleted while still in use.
ZipFile& ZipFile::operator=(ZipFile&& other) noexcept {
    if (this != &other) {
        delete impl_;
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

const std::vector<std::string>& ZipFile::names() const { return impl_->names; }

// Looks the stored name up in the index map, so a name counts once however often it is stored.
bool ZipFile::contains(std::string_view name) const {
    return impl_->index.count(std::string(name)) != 0;
}

// The name is matched as stored, not sanitized, and a repeated name extracts its last entry; each
// call has a fresh Extractor, so its directory cache starts empty.
stdfs::path ZipFile::extract(std::string_view name, const stdfs::path& root) const {
    auto it = impl_->index.find(std::string(name));
    if (it == impl_->index.end())
        throw NotFoundError("There is no item named '" + std::string(name) + "' in the archive");
    Extractor ex(impl_->za, impl_->path, root, impl_->refused);
    return ex.extract(it->second, it->first);
}

// Members go in archive order with their own indexes; the first exception propagates and earlier
// output stays, and a later member with the same sanitized name replaces the earlier file.
void ZipFile::extract_all(const stdfs::path& root) const {
    Extractor ex(impl_->za, impl_->path, root, impl_->refused);
    for (std::size_t i = 0; i < impl_->names.size(); ++i) ex.extract(i, impl_->names[i]);
}

// The Extractor is built outside the try, so only a failure to make the root escapes. A member
// refused by the callback is recorded with the callback's reason and not touched; names that
// sanitize to empty never reach the callback, and every other failure is recorded with its what()
// text.
ExtractReport ZipFile::extract_each(const stdfs::path& root,
                                    const std::function<std::optional<std::string>(std::string_view)>& refuse) const {
    Extractor ex(impl_->za, impl_->path, root, impl_->refused);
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
    // Chunks accepted from failed members count as well.
    report.bytes_written = ex.written;
    return report;
}

// Members without a known size add nothing; a sum that would overflow saturates at UINT64_MAX
// instead of wrapping.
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

// Returns 0 both for an unknown name and for a member whose size libzip does not report; a
// repeated name gives its last entry's size.
std::uint64_t ZipFile::declared_size(std::string_view name) const {
    auto it = impl_->index.find(std::string(name));
    if (it == impl_->index.end()) return 0;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->za, it->second, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return 0;
    return st.size;
}

}  // namespace platform::zip
