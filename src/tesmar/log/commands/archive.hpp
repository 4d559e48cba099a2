// One result archive: a zip extracted into a working directory of its own, parsed by the first
// reader of the reader table that succeeds, with its parsed-result cache and the job's health
// record. Extraction and parses run on the shared worker pool.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/errors/errors.hpp"
#include "tesmar/log/commands/file_flag.hpp"
#include "tesmar/log/commands/file_handler.hpp"
#include "tesmar/log/commands/page_options.hpp"
#include "tesmar/log/commands/parser/archive_access.hpp"
#include "tesmar/log/commands/parser/reader_base_core.hpp"
#include "tesmar/log/commands/temporary_directory.hpp"

namespace tesmar::log::commands::archive {

// Configuration key: the most bytes an archive may expand to (a number of bytes).
inline constexpr std::string_view CFG_MAX_EXTRACT_BYTES = "logs.max_extract_bytes";
inline constexpr std::uint64_t DEFAULT_MAX_EXTRACT_BYTES = 16ULL * 1024 * 1024 * 1024;
// Space left free on the working directory's file system whatever an archive declares.
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 256ULL * 1024 * 1024;

// One result archive and its working directory; what its readers use of it goes through
// parser::ArchiveAccess.
class Archive : public FileHandler, public parser::ArchiveAccess {
public:
    // Temporary mode (no unzip_dir): a fresh private directory named "tesmar.logviewer.*".
    // Named mode: unzip_dir / the archive's stem, made when missing (unzip_dir must exist).
    // The zip itself is not touched here.
    explicit Archive(std::filesystem::path archive, std::optional<std::filesystem::path> unzip_dir = std::nullopt);
    ~Archive() override;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    std::filesystem::path file;
    // The reader that the latest successful parse kept (its `results` is the ResultTree).
    std::shared_ptr<parser::BaseResultsParser> results;
    // Name of the reader the latest parse attempt built ("BaseResultsParser" for the cache).
    std::optional<std::string> _result_parser;
    // The job's health record: an empty mapping before the first parse, then the record read
    // from the health file, or null when it is absent or unreadable.
    Value health = Value::object();
    bool _uncompressed = false;
    std::unique_ptr<TemporaryDirectory> _tmpdir;
    // Why the latest parse failed, when it did: pairs of the result file and the failure's
    // message (paths in it relative to the archive), one for each reader tried, and one for
    // the step that ended the parse when that was no reader (the zip could not be opened,
    // with the archive's file name; a result file could not be extracted). Empty after a
    // success, and when no result file was found.
    std::vector<std::pair<std::string, std::string>> parse_failures;
    // Why the readers tried before the one in `results` failed, in the parse that kept it:
    // their files are present but could not be read (the raw reader, say, then stands for a
    // result that is unread). Same pairs as parse_failures.
    std::vector<std::pair<std::string, std::string>> earlier_failures;

    // Health record, then the parsed-result cache when usable, else the first reader of the
    // reader table whose file the archive holds and whose parse succeeds. Writes the cache
    // after a successful walk when result_store is set. Throws platform::ParseError
    // "Result {} could not be parsed" when no reader succeeds.
    Awaitable<void> parse_archive(bool result_store, parser::ReaderOptions options);
    // Without reader options. Not a coroutine itself: the default options are made here, in a
    // plain call, because g++ 12 destroys a temporary made inside a co_await expression twice
    // (`co_await archive.parse_archive()` in a coroutine would otherwise crash).
    Awaitable<void> parse_archive(bool result_store = false) {
        return parse_archive(result_store, parser::ReaderOptions());
    }
    // Extracts the whole zip into the working directory once: every member that can be.
    // An archive that declares more than the free space (less FREE_SPACE_MARGIN) or the
    // configured cap is not extracted at all; members named like the viewer's own files
    // (the parsed-result cache, the marker files) never are. Each member left out is logged
    // with its reason, which reads of it then report; the extraction is not tried again.
    Awaitable<void> extract_archive() override;

    // Why the file at `path` (below `dir`) was not extracted, if it was left out.
    std::optional<std::string> extraction_failure(const std::filesystem::path& path) const;
    // Why an archive (or one member) declaring `declared` bytes may not be extracted.
    std::optional<std::string> space_refusal(std::uint64_t declared) const;

    const std::filesystem::path& working_dir() const override { return dir; }
    const std::filesystem::path& zip_path() const override { return file; }
    parser::BaseResultsParser* parsed_reader() const override { return results.get(); }

    Awaitable<Value> listdir(std::optional<std::string> folder = std::nullopt, std::int64_t _depth = 0,
                             Value _parent_id = 0) override;
    Awaitable<Value> read_file(std::string filename, bool read_lines = false) override;
    Awaitable<Value> read_bytes(std::string logfile, Slice slice = Slice(), CharPage page = CharPage()) override;
    Awaitable<Value> read_lines(std::string logfile, Slice slice = Slice(), LinesPage page = LinesPage()) override;
    Awaitable<Value> read_line_page(std::string logfile, Slice slice, LinesPage page, PageOptions options) override;
    Awaitable<Value> read_byte_page(std::string logfile, Slice slice, CharPage page, PageOptions options) override;

    // The JSON value of a file; null when the file is absent or cannot be read as JSON.
    Value _read_parsed_result(const std::filesystem::path& cached_result_file);
    // Writes the cache layout atomically (a temporary file renamed over the target).
    void _write_parsed_result(const std::filesystem::path& cached_result_file, const Value& parsed_result);

    // Extracts, parses and yields the archive.
    Awaitable<Archive*> async_open();
    // Removes a temporary working directory (after any extraction or parse under way) and
    // drops the parsed reader; a named working directory stays. A second close does nothing.
    Awaitable<void> async_close(std::exception_ptr failure = nullptr);
    // The same, synchronously; when an extraction or parse is under way it takes effect as
    // soon as that ends.
    void close();

private:
    Awaitable<void> parse_locked(bool result_store, parser::ReaderOptions options);
    void close_now();
    void require_open() const;

    // Members the extraction left out (by sanitised name) and the reason; a refusal of the
    // whole archive.
    std::map<std::string, std::string> extract_failures_;
    std::optional<std::string> extract_refused_;
    // Called in a handler of a failed read of `path`: a not-found failure with the reason
    // when extraction left the file out, else the failure itself again.
    [[noreturn]] void rethrow_with_reason(const platform::Error& e, const std::filesystem::path& path) const;

    // One extraction or parse at a time; a file operation that needs the extraction waits.
    platform::async::LoopMutex _busy;

    // Extraction writes plain files and folders only (never a link), so a checked path stays
    // inside.
    bool settled_tree() const override { return true; }
};

}  // namespace tesmar::log::commands::archive
