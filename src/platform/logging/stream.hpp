// Text streams for log output: a file the process owns, the process's standard output and
// standard error (each replaceable process-wide, like reassigning sys.stdout), and an
// in-memory stream. Text is UTF-8 inside the program; a file opened with another encoding
// converts on write.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::io {

class Stream {
public:
    virtual ~Stream();
    virtual void write(std::string_view text) = 0;
    // Bytes that go to the output unchanged (no encoding step).
    virtual void write_bytes(std::string_view bytes) { write(bytes); }
    virtual void flush() {}
    virtual void close() {}
    virtual bool closed() const { return false; }
    // The stream's name: a path, or "<stdout>", "<stderr>", "<string>".
    virtual const std::string& name() const = 0;
    // Called in a forked child for streams owned by handlers: output still buffered belongs
    // to a record the parent was writing at the fork and will write itself.
    virtual void discard_pending() {}
};

// A file opened by path with a Python-style text mode ("a", "w", "x", "a+", "w+", "r+").
// Output is buffered in the object and handed to the kernel at every flush(). When a flush
// fails, the unwritten text stays buffered (and is retried by the next flush), so no line
// that was already accepted is lost to a transient failure.
class FileStream final : public Stream {
public:
    // Throws platform::ValueError for a bad mode or an unknown encoding, platform::OSError
    // (message names the path) when the file cannot be opened. `encoding` empty or a name of
    // UTF-8 means no conversion.
    static std::shared_ptr<FileStream> open(const std::string& path, std::string_view mode = "a",
                                            const std::optional<std::string>& encoding = std::nullopt);
    ~FileStream() override;

    void write(std::string_view text) override;
    void write_bytes(std::string_view bytes) override;
    void flush() override;
    void close() override;
    bool closed() const override { return fd_ < 0; }
    const std::string& name() const override { return name_; }
    void discard_pending() override { buffer_.clear(); }
    int fileno() const { return fd_; }

private:
    FileStream(int fd, std::string name, void* converter);
    void convert_append(std::string_view text);

    int fd_;
    std::string name_;
    std::string buffer_;
    void* iconv_;  // iconv_t when the file's encoding is not UTF-8
};

// The process's standard output or error as a stream: writes go through the C library's
// FILE so they stay in order with other output of the process.
class StdStream final : public Stream {
public:
    StdStream(std::FILE* file, std::string name) : file_(file), name_(std::move(name)) {}
    void write(std::string_view text) override;
    void flush() override;
    const std::string& name() const override { return name_; }

private:
    std::FILE* file_;
    std::string name_;
};

// Collects everything written; for tests and for capturing output.
class StringStream final : public Stream {
public:
    explicit StringStream(std::string name = "<string>") : name_(std::move(name)) {}
    void write(std::string_view text) override { text_.append(text); }
    void flush() override { ++flushes_; }
    void close() override { closed_ = true; }
    bool closed() const override { return closed_; }
    const std::string& name() const override { return name_; }
    const std::string& str() const { return text_; }
    void clear() { text_.clear(); }
    int flushes() const { return flushes_; }

private:
    std::string name_;
    std::string text_;
    int flushes_ = 0;
    bool closed_ = false;
};

// The process's current standard output / error. Start as StdStreams named "<stdout>" and
// "<stderr>"; set_* replaces them process-wide (nullptr restores the originals). Code that
// writes "to standard output" looks the stream up at each write.
std::shared_ptr<Stream> current_stdout();
std::shared_ptr<Stream> current_stderr();
void set_stdout(std::shared_ptr<Stream> stream);
void set_stderr(std::shared_ptr<Stream> stream);
// The original streams over the C library's stdout and stderr.
const std::shared_ptr<Stream>& original_stdout();
const std::shared_ptr<Stream>& original_stderr();

}  // namespace platform::io
