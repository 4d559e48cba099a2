/*
 * Output streams for logging: a FileStream that opens a path with a mode string and keeps written
 * text in a buffer (converted from UTF-8 through iconv when another encoding is named) until flush
 * sends it to the descriptor; a StdStream over a C FILE; and process-wide standard output and
 * error slots that callers can replace. Close flushes, closes the descriptor, then rethrows any
 * flush failure. Storing null in a slot brings back the original stream.
 */
#include "platform/logging/stream.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/errors/errors.hpp"
#include "platform/text/ascii.hpp"

namespace platform::io {

namespace {

// Message for OSError, e.g. errno 2 on "x.log" gives "[Errno 2] No such file or directory:
// 'x.log'".
std::string os_error_text(int err, const std::string& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// Hyphens and underscores are dropped and letters lowered, so "UTF-8", "utf_8" and "Utf8" all
// match. An empty name matches too, so no converter is opened for it.
bool is_utf8_name(std::string_view enc) {
    std::string n;
    for (char c : enc)
        if (c != '-' && c != '_') n.push_back(platform::text::ascii_lower(c));
    return n.empty() || n == "utf8";
}

// The C library's name for a few encoding names it spells differently.
std::string iconv_name(std::string_view enc) {
    // Underscores become hyphens and letters are lowered, e.g. "Latin_1" becomes "latin-1" and
    // maps to "ISO-8859-1". Other names pass through lowered.
    std::string n;
    for (char c : enc) n.push_back(c == '_' ? '-' : platform::text::ascii_lower(c));
    if (n == "latin-1" || n == "latin1" || n == "l1" || n == "iso8859-1" || n == "8859") return "ISO-8859-1";
    if (n == "us-ascii" || n == "ascii") return "ASCII";
    return n;
}

}  // namespace

Stream::~Stream() = default;

std::shared_ptr<FileStream> FileStream::open(const std::string& path, std::string_view mode,
                                             const std::optional<std::string>& encoding) {
    // The mode needs exactly one of r, w, a or x, and may add '+' or 't'. For example, "a+" yields
    // O_RDWR|O_CREAT|O_APPEND, and "rw" is refused.
    char base = 0;
    bool plus = false;
    for (char c : mode) {
        switch (c) {
            case 'r': case 'w': case 'a': case 'x':
                if (base) throw ValueError("invalid mode: '" + std::string(mode) + "'");
                base = c;
                break;
            case '+': plus = true; break;
            case 't': break;
            default: throw ValueError("invalid mode: '" + std::string(mode) + "'");
        }
    }
    if (!base) throw ValueError("invalid mode: '" + std::string(mode) + "'");
    if (base == 'r' && !plus) throw ValueError("mode 'r' opens a file that cannot be written");
    int flags = O_CLOEXEC | (plus ? O_RDWR : O_WRONLY);
    if (base == 'w') flags |= O_CREAT | O_TRUNC;
    if (base == 'a') flags |= O_CREAT | O_APPEND;
    if (base == 'x') flags |= O_CREAT | O_EXCL;

    // The converter is set up before the file is opened, so an unknown encoding fails before "w"
    // can truncate a file or "x" can create one. The name as given is tried first, then the C
    // library's spelling.
    void* conv = nullptr;
    if (encoding && !is_utf8_name(*encoding)) {
        iconv_t cd = iconv_open(encoding->c_str(), "UTF-8");
        if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open(iconv_name(*encoding).c_str(), "UTF-8");
        if (cd == reinterpret_cast<iconv_t>(-1)) throw ValueError("unknown encoding: " + *encoding);
        conv = cd;
    }
    int fd;
    // An open interrupted by a signal is retried.
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // The converter is closed here because no FileStream takes ownership of it.
        if (conv) iconv_close(static_cast<iconv_t>(conv));
        throw OSError(os_error_text(err, path));
    }
    return std::shared_ptr<FileStream>(new FileStream(fd, path, conv));
}

FileStream::FileStream(int fd, std::string name, void* converter)
    : fd_(fd), name_(std::move(name)), iconv_(converter) {
    buffer_.reserve(4096);
}

// Flush errors are swallowed so that destruction never throws.
FileStream::~FileStream() {
    if (fd_ >= 0) {
        try {
            flush();
        } catch (...) {
        }
        ::close(fd_);
    }
    if (iconv_) iconv_close(static_cast<iconv_t>(iconv_));
}

void FileStream::write(std::string_view text) {
    if (fd_ < 0) throw ValueError("I/O operation on closed file.");
    if (iconv_)
        convert_append(text);
    else
        buffer_.append(text);
}

void FileStream::write_bytes(std::string_view bytes) {
    if (fd_ < 0) throw ValueError("I/O operation on closed file.");
    buffer_.append(bytes);
}

void FileStream::convert_append(std::string_view text) {
    auto cd = static_cast<iconv_t>(iconv_);
    // Output room is four bytes per input byte plus 16, e.g. 56 bytes for 10 bytes of input. On
    // E2BIG the buffer doubles and conversion resumes at the bytes already written.
    std::string out(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inleft = text.size();
    char* dst = out.data();
    std::size_t outleft = out.size();
    // Resets the shift state left by the previous call.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    while (inleft > 0) {
        if (iconv(cd, &in, &inleft, &dst, &outleft) == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                const std::size_t used = out.size() - outleft;
                out.resize(out.size() * 2);
                dst = out.data() + used;
                outleft = out.size() - used;
                continue;
            }
            // On an unconvertible sequence, the state is reset and nothing is appended, so the
            // buffer keeps only whole earlier writes.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            throw ValueError("cannot encode the text in the file's encoding: '" + name_ + "'");
        }
    }
    buffer_.append(out.data(), out.size() - outleft);
}

void FileStream::flush() {
    if (fd_ < 0) throw ValueError("I/O operation on closed file.");
    std::size_t done = 0;
    // Loops because write may take only part of the buffer.
    while (done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            // Keep what the kernel did not take; the next flush tries again.
            buffer_.erase(0, done);
            throw OSError(os_error_text(err, name_));
        }
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
}

void FileStream::close() {
    // Closing twice does nothing.
    if (fd_ < 0) return;
    std::exception_ptr failure;
    try {
        flush();
    } catch (...) {
        failure = std::current_exception();
    }
    ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    if (failure) std::rethrow_exception(failure);
}

void StdStream::write(std::string_view text) {
    // A short fwrite counts as failure and is reported with errno's text.
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
        throw OSError("cannot write to " + name_ + ": " + std::strerror(errno));
}

void StdStream::flush() {
    if (std::fflush(file_) != 0) throw OSError("cannot flush " + name_ + ": " + std::strerror(errno));
}

namespace {
std::atomic<std::shared_ptr<Stream>>& stdout_slot() {
    // The slots are heap objects that are never destroyed, so they stay valid while the process
    // exits. Each starts as the original stream.
    static auto* slot = new std::atomic<std::shared_ptr<Stream>>(original_stdout());
    return *slot;
}
std::atomic<std::shared_ptr<Stream>>& stderr_slot() {
    static auto* slot = new std::atomic<std::shared_ptr<Stream>>(original_stderr());
    return *slot;
}
}  // namespace

const std::shared_ptr<Stream>& original_stdout() {
    static const auto* s = new std::shared_ptr<Stream>(std::make_shared<StdStream>(stdout, "<stdout>"));
    return *s;
}

const std::shared_ptr<Stream>& original_stderr() {
    static const auto* s = new std::shared_ptr<Stream>(std::make_shared<StdStream>(stderr, "<stderr>"));
    return *s;
}

std::shared_ptr<Stream> current_stdout() { return stdout_slot().load(); }
std::shared_ptr<Stream> current_stderr() { return stderr_slot().load(); }
void set_stdout(std::shared_ptr<Stream> stream) {
    // A null stream stores the original standard output.
    stdout_slot().store(stream ? std::move(stream) : original_stdout());
}
void set_stderr(std::shared_ptr<Stream> stream) {
    stderr_slot().store(stream ? std::move(stream) : original_stderr());
}

}  // namespace platform::io
