#include "platform/text/slice.hpp"

#include <immintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/errors/errors.hpp"
#include "platform/text/utf8.hpp"

namespace platform::text {

namespace {

// Large enough that a slice of a section is one or two reads; small enough to stay in cache.
constexpr std::size_t BLOCK = 256 * 1024;
// The first read: most pages are a few kilobytes, and a read costs what it copies.
constexpr std::size_t FIRST_BLOCK = 16 * 1024;

// A byte buffer that grows without clearing what it adds: a small page must not pay for
// zeroing a block it never fills.
class Buffer {
public:
    unsigned char* data() { return bytes_.get(); }
    const unsigned char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    unsigned char& operator[](std::size_t i) { return bytes_[i]; }
    unsigned char operator[](std::size_t i) const { return bytes_[i]; }
    // Keeps the first min(n, size()) bytes.
    void resize(std::size_t n) {
        auto grown = std::make_unique_for_overwrite<unsigned char[]>(n);
        if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), std::min(n, size_));
        bytes_ = std::move(grown);
        size_ = n;
    }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
};

[[noreturn]] void throw_os(int err, const std::filesystem::path& path) {
    std::string msg = fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string());
    if (err == ENOENT) throw platform::NotFoundError(msg);
    throw platform::OSError(msg);
}

// Opens `p` for reading a slice from byte `start`, with the failures a file read reports.
int open_slice_file(const std::filesystem::path& p, std::int64_t start, struct stat* status = nullptr) {
    if (start < 0) throw platform::ValueError(fmt::format("negative seek position {}", start));
    if (p.empty()) throw platform::NotFoundError("[Errno 2] No such file or directory: ''");
    // Opened without blocking: opening a named pipe (or a device) would otherwise wait for a
    // writer forever. Only a regular file is read.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw_os(errno, p);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw_os(err, p);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw platform::OSError(fmt::format("[Errno {}] {}: '{}'", EISDIR, std::strerror(EISDIR), p.string()));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw platform::OSError(fmt::format("Not a regular file: '{}'", p.string()));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        throw_os(err, p);
    }
    if (status != nullptr) *status = st;
    return fd;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Check {
    std::size_t valid = 0;         // bytes from the start that decode
    std::int64_t chars = 0;        // characters in them
    const char* reason = nullptr;  // why decoding stops at `valid`; null when all of it decodes
};

// Index of the first byte at or after `i` that is not ASCII, or `n`.
std::size_t skip_ascii_narrow(const unsigned char* p, std::size_t i, std::size_t n) {
    for (; n - i >= 16; i += 16) {
        const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
        if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

[[gnu::target("avx2")]] std::size_t skip_ascii_wide(const unsigned char* p, std::size_t i, std::size_t n) {
    for (; n - i >= 64; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) break;
    }
    for (; n - i >= 32; i += 32) {
        const auto high = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i))));
        if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
    }
    return skip_ascii_narrow(p, i, n);
}

std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
    static const auto skip = __builtin_cpu_supports("avx2") ? skip_ascii_wide : skip_ascii_narrow;
    return skip(p, i, n);
}

// Strict UTF-8 over `n` bytes, with the faults a strict decoder reports. A sequence cut by the
// end is "unexpected end of data": callers hand over text that ends with "\n" or the file.
Check check_utf8(const unsigned char* p, std::size_t n) {
    Check c;
    std::size_t i = 0;
    std::int64_t chars = 0;
    for (;;) {
        const std::size_t ascii_end = skip_ascii(p, i, n);
        chars += static_cast<std::int64_t>(ascii_end - i);
        i = ascii_end;
        if (i == n) break;
        const unsigned char b = p[i];
        const int len = sequence_length(b);
        if (len == 0) return {i, chars, "invalid start byte"};
        if (n - i < static_cast<std::size_t>(len)) return {i, chars, "unexpected end of data"};
        if (!second_ok(b, p[i + 1])) return {i, chars, "invalid continuation byte"};
        for (int k = 2; k < len; ++k)
            if (!is_continuation(p[i + k])) return {i, chars, "invalid continuation byte"};
        i += static_cast<std::size_t>(len);
        ++chars;
    }
    c.valid = n;
    c.chars = chars;
    return c;
}

// Byte offset of character `k` (from 0) in valid text.
std::size_t char_offset(const unsigned char* p, std::size_t n, std::int64_t k) {
    std::size_t i = 0;
    for (; i < n; ++i) {
        if ((p[i] & 0xC0) == 0x80) continue;
        if (k-- == 0) return i;
    }
    return n;
}

}  // namespace

struct TextSlice::Impl {
    struct stat status {};  // before fd: the opening fills it in
    int fd = -1;
    std::string path;  // for messages: a copy of the path's text, not of its parts
    Buffer buf;
    std::size_t pos = 0;     // next unread byte in buf
    std::size_t len = 0;     // bytes held in buf
    std::int64_t buf_off = 0;  // file offset of buf[0]
    bool eof = false;
    std::size_t first_block = FIRST_BLOCK;

    Impl(const std::filesystem::path& p, std::int64_t start) : fd(open_slice_file(p, start, &status)), path(p.native()) {
        buf_off = start;
    }

    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    std::int64_t tell() const { return buf_off + static_cast<std::int64_t>(pos); }

    // Moves the unread bytes to the front and reads more behind them. Returns the number of
    // bytes added (0 at the end of the file).
    std::size_t refill() {
        if (eof) return 0;
        if (buf.empty()) {
            buf.resize(first_block);
        } else if (buf.size() < BLOCK) {
            buf.resize(std::min(BLOCK, buf.size() * 4));  // a long slice soon reads in full blocks
        }
        std::size_t rest = len - pos;
        if (pos > 0) {
            if (rest > 0) std::memmove(buf.data(), buf.data() + pos, rest);
            buf_off += static_cast<std::int64_t>(pos);
            pos = 0;
            len = rest;
        }
        if (len == buf.size()) buf.resize(buf.size() * 2);
        for (;;) {
            ssize_t n = ::pread(fd, buf.data() + len, buf.size() - len, buf_off + static_cast<std::int64_t>(len));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os(errno, path);
            }
            if (n == 0) eof = true;
            len += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
    }

    [[noreturn]] void decode_error(std::size_t at, const char* reason) const {
        std::int64_t offset = buf_off + static_cast<std::int64_t>(at);
        throw platform::ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} at byte {} of '{}': {}",
                                               buf[at], offset, path, reason));
    }

    // Appends characters to `out` (when given) from the current position: at most `max_chars`
    // (< 0: no limit), and, when `line` is set, up to and including the first "\n". Returns
    // the number of characters taken. Only the first `keep` bytes go to `out` (cut at a
    // character boundary; `dropped` counts what was left out). In lenient mode each
    // invalid sequence becomes U+FFFD (one character) instead of failing.
    std::int64_t scan(std::int64_t max_chars, bool line, std::string* out,
                      std::size_t keep = std::string::npos) {
        std::int64_t chars = 0;
        auto emit = [&](const unsigned char* from, std::size_t n) {
            if (out == nullptr || n == 0) return;
            std::size_t room = keep == std::string::npos ? n : (keep > out->size() ? keep - out->size() : 0);
            if (n > room) {
                // Back off to the start of a character: the dropped part begins there.
                while (room > 0 && is_continuation(from[room])) --room;
                dropped += static_cast<std::int64_t>(n - room);
                n = room;
            }
            out->append(reinterpret_cast<const char*>(from), n);
        };
        static const unsigned char replacement[] = {0xEF, 0xBF, 0xBD};
        for (;;) {
            if (max_chars >= 0 && chars >= max_chars) return chars;
            if (pos == len) {
                if (refill() == 0) return chars;
            }
            const unsigned char* base = buf.data();
            const unsigned char* p = base + pos;
            const unsigned char* end = base + len;
            const unsigned char* stop = end;
            bool ends_line = false;
            if (line) {
                if (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                    stop = static_cast<const unsigned char*>(nl) + 1;
                    ends_line = true;
                }
            }
            const unsigned char* start = p;
            bool need_more = false;
            while (p < stop) {
                std::int64_t room = max_chars < 0 ? INT64_MAX : max_chars - chars;
                if (room == 0) break;
                if (max_chars < 0) {
                    // No count to stop at: jump over the ASCII run at once.
                    const std::size_t at = skip_ascii(base, static_cast<std::size_t>(p - base), static_cast<std::size_t>(stop - base));
                    chars += static_cast<std::int64_t>(base + at - p);
                    p = base + at;
                    if (p == stop) break;
                } else if (stop - p >= 8 && room >= 8) {
                    std::uint64_t word;
                    std::memcpy(&word, p, 8);
                    if ((word & 0x8080808080808080ULL) == 0) {
                        p += 8;
                        chars += 8;
                        continue;
                    }
                }
                unsigned char c = *p;
                if (c < 0x80) {
                    ++p;
                    ++chars;
                    continue;
                }
                // Length of the invalid part at p (0 when the sequence is valid), as a
                // replacing decoder takes it: the lead byte alone, or the valid prefix.
                std::size_t bad = 0;
                const char* reason = nullptr;
                int n = sequence_length(c);
                if (n == 0) {
                    bad = 1;
                    reason = "invalid start byte";
                } else if (end - p < n && !eof_reached_after(p, n)) {
                    // A valid sequence never holds a "\n" byte, so checking against the end of
                    // the buffer (not the end of the line) finds the same faults.
                    need_more = true;
                    break;
                } else {
                    const std::ptrdiff_t have = std::min<std::ptrdiff_t>(n, end - p);
                    if (have < 2 || !second_ok(c, p[1])) {
                        bad = 1;
                        reason = have < 2 ? "unexpected end of data" : "invalid continuation byte";
                    } else {
                        for (int k = 2; k < n; ++k) {
                            if (k >= have || !is_continuation(p[k])) {
                                bad = static_cast<std::size_t>(k);
                                reason = k >= have ? "unexpected end of data" : "invalid continuation byte";
                                break;
                            }
                        }
                    }
                }
                if (bad == 0) {
                    p += n;
                    ++chars;
                    continue;
                }
                if (!lenient) decode_error(static_cast<std::size_t>(p - base), reason);
                emit(start, static_cast<std::size_t>(p - start));
                emit(replacement, sizeof replacement);
                replaced = true;
                p += bad;
                ++chars;
                start = p;
            }
            emit(start, static_cast<std::size_t>(p - start));
            pos = static_cast<std::size_t>(p - base);
            if (ends_line && p == stop) return chars;
            if (need_more) refill();
        }
    }

    // Whether the file ends before a sequence of n bytes at p, which the buffer holds only
    // in part, is complete (then its missing bytes are the decoding fault).
    bool eof_reached_after(const unsigned char* p, int n) {
        if (!eof) return false;
        return buf.data() + len - p < n;
    }

    bool lenient = false;
    bool replaced = false;  // a replacement character was produced
    std::int64_t dropped = 0;  // bytes left out by a keep limit
};

TextSlice::TextSlice(const std::filesystem::path& path, std::int64_t start)
    : impl_(std::make_unique<Impl>(path, start)) {}
TextSlice::~TextSlice() = default;
TextSlice::TextSlice(TextSlice&&) noexcept = default;
TextSlice& TextSlice::operator=(TextSlice&&) noexcept = default;

std::string TextSlice::read(std::int64_t n, std::size_t keep) {
    std::string out;
    if (n > 0) {
        // Room for n characters of ASCII, as far as the file holds them, taken at once: a page
        // grown by doubling would hold one and a half times its size while it grows.
        const std::int64_t left = std::max<std::int64_t>(static_cast<std::int64_t>(impl_->status.st_size) - tell(), 0);
        std::int64_t room = std::min(n, left);
        if (keep != std::string::npos) room = std::min(room, static_cast<std::int64_t>(keep));
        out.reserve(static_cast<std::size_t>(room));
    }
    impl_->scan(n, false, &out, keep);
    return out;
}

bool TextSlice::readline(std::string& line, std::int64_t* chars) {
    line.clear();
    std::int64_t n = impl_->scan(-1, true, &line);
    if (chars != nullptr) *chars = n;
    return !line.empty();
}

bool TextSlice::readline(std::string& line, std::int64_t* chars, std::size_t keep, std::int64_t* dropped) {
    line.clear();
    const std::int64_t before = tell();
    impl_->dropped = 0;
    std::int64_t n = impl_->scan(-1, true, &line, keep);
    if (chars != nullptr) *chars = n;
    std::int64_t left_out = impl_->dropped;
    if (left_out > 0 && impl_->pos > 0 && impl_->buf[impl_->pos - 1] == '\n') {
        // The line end always stays; only the text of the line counts as left out.
        line += '\n';
        --left_out;
    }
    if (dropped != nullptr) *dropped = left_out;
    return tell() != before;
}

bool TextSlice::take_replaced() { return std::exchange(impl_->replaced, false); }

bool TextSlice::skipline(std::int64_t* chars) {
    const std::int64_t before = tell();
    std::int64_t n = impl_->scan(-1, true, nullptr);
    if (chars != nullptr) *chars = n;
    return tell() != before;
}

void TextSlice::seek(std::int64_t position) {
    if (position < 0) throw platform::ValueError(fmt::format("negative seek position {}", position));
    impl_->buf_off = position;
    impl_->pos = 0;
    impl_->len = 0;
    impl_->eof = false;
}

void TextSlice::set_lenient(bool lenient) { impl_->lenient = lenient; }

bool TextSlice::replaced() const { return impl_->replaced; }

std::vector<std::string> TextSlice::readlines(std::int64_t hint) {
    std::vector<std::string> lines;
    std::string line;
    std::int64_t chars = 0;
    std::int64_t total = 0;
    while (readline(line, &chars)) {
        lines.push_back(std::move(line));
        total += chars;
        if (hint > 0 && total > hint) break;
    }
    return lines;
}

std::int64_t TextSlice::tell() const { return impl_->tell(); }

const struct stat& TextSlice::status() const { return impl_->status; }

void TextSlice::expect_size(std::int64_t bytes) {
    impl_->first_block = static_cast<std::size_t>(std::clamp<std::int64_t>(bytes, 1024, FIRST_BLOCK));
}

void for_each_slice_line(const std::filesystem::path& path, std::int64_t start, std::int64_t size_hint,
                   const std::function<bool(std::string_view, std::int64_t, std::int64_t)>& on_line) {
    TextSlice slice(path, start);
    std::string line;
    std::int64_t chars = 0;
    std::int64_t total = 0;
    for (std::int64_t index = 0; slice.readline(line, &chars); ++index) {
        if (!on_line(line, index, chars)) return;
        total += chars;
        if (size_hint > 0 && total > size_hint) return;
    }
}

std::string read_chars(const std::filesystem::path& path, std::int64_t start, std::int64_t n) {
    return TextSlice(path, start).read(n);
}

std::vector<std::string> read_lines(const std::filesystem::path& path, std::int64_t start, std::int64_t size_hint) {
    return TextSlice(path, start).readlines(size_hint);
}

void for_each_slice_piece(const std::filesystem::path& path, std::int64_t start, std::int64_t size_hint,
                          const std::function<void(std::string_view piece, bool continues)>& on_piece) {
    Fd f;
    f.fd = open_slice_file(path, start);

    std::vector<unsigned char> buf(SLICE_PIECE_BYTES);
    std::size_t len = 0;
    std::int64_t offset = start;  // file offset of buf[0]
    std::int64_t chars_before = 0;
    bool eof = false;
    bool finishing = false;  // the size hint is reached: only the rest of the current line is read
    auto fail = [&](const Check& c) {
        throw platform::ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} at byte {} of '{}': {}",
                                               buf[c.valid], offset + static_cast<std::int64_t>(c.valid),
                                               path.string(), c.reason));
    };
    for (;;) {
        while (!eof && len < buf.size()) {
            const ssize_t n = ::pread(f.fd, buf.data() + len, buf.size() - len, offset + static_cast<std::int64_t>(len));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os(errno, path);
            }
            if (n == 0) eof = true;
            len += static_cast<std::size_t>(n);
        }
        if (len == 0) return;
        std::size_t end = len;
        bool continues = false;
        if (!eof) {
            if (const void* nl = ::memrchr(buf.data(), '\n', len)) {
                end = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - buf.data()) + 1;
            } else {
                // A line longer than a piece: this piece of it ends before a character cut short.
                std::size_t lead = len - 1;
                while (lead > 0 && len - lead < 4 && is_continuation(buf[lead])) --lead;
                const int n = sequence_length(buf[lead]);
                if (n > 0 && lead + static_cast<std::size_t>(n) > len && lead > 0) end = lead;
                continues = true;
            }
        }
        std::size_t stop = end;
        bool last = eof && end == len;
        if (finishing) {
            if (const void* nl = std::memchr(buf.data(), '\n', end)) {
                stop = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - buf.data()) + 1;
                last = true;
                continues = false;
            }
            const Check c = check_utf8(buf.data(), stop);
            if (c.reason != nullptr) fail(c);
        } else {
            const Check c = check_utf8(buf.data(), end);
            if (size_hint > 0 && chars_before + c.chars > size_hint) {
                // The line holding character `size_hint` is the last one read.
                const std::size_t at = char_offset(buf.data(), c.valid, size_hint - chars_before);
                if (const void* nl = std::memchr(buf.data() + at, '\n', end - at)) {
                    stop = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - buf.data()) + 1;
                    last = true;
                    continues = false;
                } else if (continues) {
                    finishing = true;
                } else {
                    last = true;
                }
            }
            if (c.reason != nullptr && c.valid < stop) fail(c);
            chars_before += c.chars;
        }
        on_piece(std::string_view(reinterpret_cast<const char*>(buf.data()), stop), continues);
        if (last) return;
        std::memmove(buf.data(), buf.data() + end, len - end);
        offset += static_cast<std::int64_t>(end);
        len -= end;
    }
}

void for_each_slice_block(const std::filesystem::path& path, std::int64_t start, std::int64_t size_hint,
                          const std::function<void(std::string_view block)>& on_block) {
    std::string line;  // a line that came in pieces, so far
    for_each_slice_piece(path, start, size_hint, [&](std::string_view piece, bool continues) {
        if (!line.empty()) {
            const std::size_t nl = piece.find('\n');
            const std::size_t rest = nl == std::string_view::npos ? piece.size() : nl + 1;
            line.append(piece.substr(0, rest));
            piece.remove_prefix(rest);
            if (nl == std::string_view::npos && continues) return;
            on_block(line);
            line.clear();
        }
        if (continues) {
            const std::size_t nl = piece.rfind('\n');
            const std::size_t whole = nl == std::string_view::npos ? 0 : nl + 1;
            line.assign(piece.substr(whole));
            piece = piece.substr(0, whole);
        }
        if (!piece.empty()) on_block(piece);
    });
    if (!line.empty()) on_block(line);
}

}  // namespace platform::text
