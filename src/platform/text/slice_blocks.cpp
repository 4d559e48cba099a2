/*
 * Implements for_each_slice_block by reading the file with pread from the start offset into one
 * buffer and cutting each fill back to its last "\n". The bytes up to that point are checked as
 * strict UTF-8 and handed to the callback, and the tail is moved to the front for the next round.
 * When a fill holds no "\n" at all, the buffer doubles, so a line is never split. Characters are
 * counted across rounds, so the size-hint rule can end the slice inside a block, at the end of the
 * line holding the deciding character. A decoding fault throws only when it lies within the bytes
 * about to be handed over.
 */
#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/errors/errors.hpp"
#include "platform/text/slice.hpp"

namespace platform::text {

namespace {

// Starting buffer size; it grows, by doubling, only when a single line does not fit.
constexpr std::size_t BLOCK = 4 * 1024 * 1024;

// Builds the "[Errno N] text: 'path'" message and maps ENOENT to NotFoundError and any other error
// number to OSError.
[[noreturn]] void throw_os(int err, const std::filesystem::path& path) {
    std::string msg = fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string());
    if (err == ENOENT) throw platform::NotFoundError(msg);
    throw platform::OSError(msg);
}

// Closes the descriptor however the scan leaves, by return or by exception.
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

// Strict UTF-8 over `n` bytes, with the faults a strict decoder reports. A sequence cut by the
// end is "unexpected end of data": callers hand over text that ends with "\n" or the file.
Check check_utf8(const unsigned char* p, std::size_t n) {
    Check c;
    std::size_t i = 0;
    std::int64_t chars = 0;
    while (i < n) {
        // Sixteen bytes with no high bit set are all ASCII, one character each, so they are passed
        // over in one step.
        if (n - i >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (_mm_movemask_epi8(v) == 0) {
                i += 16;
                chars += 16;
                continue;
            }
        }
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            ++chars;
            continue;
        }
        // Bytes 0x80..0xC1 and 0xF5..0xFF start no sequence (stray continuations, overlong
        // two-byte leads, beyond U+10FFFF) and get length 0.
        const int len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        // A fault reports the offset where the bad sequence starts, e.g. "a\xffb" gives valid 1
        // and chars 1.
        if (len == 0) return {i, chars, "invalid start byte"};
        if (n - i < static_cast<std::size_t>(len)) return {i, chars, "unexpected end of data"};
        const unsigned char b1 = p[i + 1];
        // The second byte's range depends on the lead: E0 and F0 shut out overlong forms, ED shuts
        // out surrogates, and F4 stops at U+10FFFF; so E0 80 80 fails here.
        const bool second = b == 0xE0   ? b1 >= 0xA0 && b1 <= 0xBF
                            : b == 0xED ? b1 >= 0x80 && b1 <= 0x9F
                            : b == 0xF0 ? b1 >= 0x90 && b1 <= 0xBF
                            : b == 0xF4 ? b1 >= 0x80 && b1 <= 0x8F
                                        : b1 >= 0x80 && b1 <= 0xBF;
        if (!second) return {i, chars, "invalid continuation byte"};
        for (int k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return {i, chars, "invalid continuation byte"};
        i += static_cast<std::size_t>(len);
        ++chars;
    }
    c.valid = n;
    c.chars = chars;
    return c;
}

// Byte offset of character `k` (from 0) in valid text.
std::size_t char_offset(const unsigned char* p, std::size_t n, std::int64_t k) {
    // Counts every byte that is not a continuation byte (10xxxxxx) as a character start, e.g. in
    // "aé b" (é is C3 A9) k 2 gives offset 3; a k past the text gives n.
    std::size_t i = 0;
    for (; i < n; ++i) {
        if ((p[i] & 0xC0) == 0x80) continue;
        if (k-- == 0) return i;
    }
    return n;
}

}  // namespace

void for_each_slice_block(const std::filesystem::path& path, std::int64_t start, std::int64_t size_hint,
                          const std::function<void(std::string_view block)>& on_block) {
    if (start < 0) throw platform::ValueError(fmt::format("negative seek position {}", start));
    if (path.empty()) throw platform::NotFoundError("[Errno 2] No such file or directory: ''");
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) throw_os(errno, path);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw_os(errno, path);
    // Opening a directory read-only succeeds, so fstat is what catches it.
    if (S_ISDIR(st.st_mode)) throw platform::OSError(fmt::format("[Errno {}] {}: '{}'", EISDIR, std::strerror(EISDIR), path.string()));

    std::vector<unsigned char> buf(BLOCK);
    std::size_t len = 0;
    std::int64_t offset = start;  // file offset of buf[0]
    // Characters in the blocks already handed over, for the size-hint total.
    std::int64_t chars_before = 0;
    bool eof = false;
    for (;;) {
        // pread takes an explicit offset, so the descriptor's own position is never used; short
        // reads loop until the buffer is full or the file ends.
        while (!eof && len < buf.size()) {
            const ssize_t n = ::pread(f.fd, buf.data() + len, buf.size() - len, offset + static_cast<std::int64_t>(len));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os(errno, path);
            }
            if (n == 0) eof = true;
            len += static_cast<std::size_t>(n);
        }
        // Nothing left: start at or past the end of the file, or every byte already handed over.
        if (len == 0) return;
        std::size_t end = len;
        // Before the end of the file only whole lines go out; the bytes after the last "\n" wait
        // for the next round.
        if (!eof) {
            const void* nl = ::memrchr(buf.data(), '\n', len);
            if (nl == nullptr) {  // one line longer than the buffer
                buf.resize(buf.size() * 2);
                continue;
            }
            end = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - buf.data()) + 1;
        }
        const Check c = check_utf8(buf.data(), end);
        // At the end of the file the unterminated last line belongs to this block, which is then
        // the last one.
        bool last = eof && end == len;
        std::size_t stop = end;
        // E.g. hint 10 with 8 characters before and 5 here: 13 passes 10, so character 2 of this
        // block (the 11th overall) marks the last line, and the block is cut after its "\n", or at
        // `end` when it has none.
        if (size_hint > 0 && chars_before + c.chars > size_hint) {
            // The line holding character `size_hint` is the last one read.
            const std::size_t at = char_offset(buf.data(), c.valid, size_hint - chars_before);
            const void* nl = std::memchr(buf.data() + at, '\n', end - at);
            stop = nl ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - buf.data()) + 1 : end;
            last = true;
        }
        // A fault beyond `stop` is never handed over, so it cannot fail the read.
        if (c.reason != nullptr && c.valid < stop)
            throw platform::ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} at byte {} of '{}': {}",
                                                   buf[c.valid], offset + static_cast<std::int64_t>(c.valid),
                                                   path.string(), c.reason));
        // The view points into buf, which the next round overwrites, so it is valid only during
        // the call.
        on_block(std::string_view(reinterpret_cast<const char*>(buf.data()), stop));
        if (last) return;
        chars_before += c.chars;
        // Keeps the tail after the last "\n" at the front of the buffer, with offset moved to
        // match.
        std::memmove(buf.data(), buf.data() + end, len - end);
        offset += static_cast<std::int64_t>(end);
        len -= end;
    }
}

}  // namespace platform::text
