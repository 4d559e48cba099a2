#include "tesmar/log/commands/parser/executions/executions.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>

#include <emmintrin.h>
#include <sys/mman.h>
#include <uuid/uuid.h>

#include "platform/errors/errors.hpp"
#include "platform/text/slice.hpp"
#include "platform/text/utf8.hpp"

namespace tesmar::log::commands::parser {

namespace detail {

// The groups of a banner match, as views into the matched text.
struct Banner {
    std::string_view device;
    std::string_view execute_type;
    std::optional<std::string_view> title;
};

}  // namespace detail

namespace {

using detail::Banner;

// ---- UTF-8 and the character classes of Python's re and str ---------------------------

using platform::text::decode_at;
using platform::text::Decoded;

// Decodes the character that ends at `end`.
Decoded decode_before(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_at(s, start);
    if (start + d.len == end) return d;
    return {0xFFFD, 1};
}

// str.isspace(), which is also what \s matches in a str pattern.
bool is_space(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// What \d matches in a str pattern: the decimal digits of Unicode.
bool is_digit(char32_t c) { return platform::text::is_decimal_digit(c); }

// Byte length of the run of non-space characters that starts at `pos`.
std::size_t non_space_run(std::string_view s, std::size_t pos) {
    std::size_t p = pos;
    while (p < s.size()) {
        const Decoded d = decode_at(s, p);
        if (is_space(d.cp)) break;
        p += d.len;
    }
    return p - pos;
}

// End of the text as "$" sees it: the text's end, or the position before a final "\n".
// Returns the candidate where `suffix` ends, or npos when neither carries it.
std::size_t anchored_suffix(std::string_view s, std::string_view suffix) {
    if (s.ends_with(suffix)) return s.size() - suffix.size();
    if (!s.empty() && s.back() == '\n' && s.substr(0, s.size() - 1).ends_with(suffix))
        return s.size() - 1 - suffix.size();
    return std::string_view::npos;
}

bool has_newline(std::string_view s, std::size_t from, std::size_t to) {
    return to > from && s.substr(from, to - from).find('\n') != std::string_view::npos;
}

// ^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command
// \'(?P<title>[\s\S]+?)\' \+\+\+$
std::optional<Banner> banner_command(std::string_view s) {
    if (!s.starts_with("+++ ")) return std::nullopt;
    // The title runs up to the "' +++" that "$" anchors; there is at most one.
    const std::size_t title_end = anchored_suffix(s, "' +++");
    if (title_end == std::string_view::npos) return std::nullopt;
    const std::size_t run = non_space_run(s, 4);
    if (run == 0) return std::nullopt;

    static constexpr std::string_view kWords[] = {"executing", "execute", "configure"};
    static constexpr std::string_view kCommand = " command '";
    // ".*" is greedy: the last ": <word> command '" at or after `from` that leaves a title
    // of one character or more and no "\n" between `from` and it.
    auto last_action = [&](std::size_t from) -> std::optional<std::pair<std::size_t, std::string_view>> {
        std::size_t limit = s.find('\n', from);
        for (std::size_t k = std::min(title_end, limit == std::string_view::npos ? s.size() : limit) + 1; k-- > from;) {
            if (s[k] != ':' || k + 1 >= s.size() || s[k + 1] != ' ') continue;
            for (std::string_view w : kWords) {
                const std::size_t q = k + 2 + w.size() + kCommand.size();
                if (q < title_end && s.compare(k + 2, w.size(), w) == 0 &&
                    s.compare(k + 2 + w.size(), kCommand.size(), kCommand) == 0)
                    return std::make_pair(k, w);
            }
        }
        return std::nullopt;
    };

    std::size_t device_end = 4 + run;
    auto action = last_action(device_end);
    if (!action && run > 1 && s[device_end - 1] == ':') {
        // A device directly followed by ": " ("edge1: executing ...") gives up its colon.
        --device_end;
        if (auto a = last_action(device_end); a && a->first == device_end) action = a;
    }
    if (!action) return std::nullopt;
    const auto [k, word] = *action;
    const std::size_t q = k + 2 + word.size() + kCommand.size();
    return Banner{s.substr(4, device_end - 4), word, s.substr(q, title_end - q)};
}

// ^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$
std::optional<Banner> banner_config_ping(std::string_view s) {
    if (!s.starts_with("+++ ")) return std::nullopt;
    std::string_view word;
    std::size_t k = std::string_view::npos;
    for (std::string_view w : {std::string_view(": config +++"), std::string_view(": ping +++")}) {
        if (const std::size_t at = anchored_suffix(s, w); at != std::string_view::npos) {
            k = at;
            word = w.substr(2, w.size() - 6);
            break;
        }
    }
    if (k == std::string_view::npos || k < 5) return std::nullopt;
    const std::size_t run = non_space_run(s, 4);
    if (run == 0) return std::nullopt;
    // The colon of ": " cannot stand before the run's last character, since a blank follows it.
    std::size_t device_end = 4 + run;
    if (k + 1 == device_end) {
        if (run == 1) return std::nullopt;
        device_end = k;
    } else if (k < device_end) {
        return std::nullopt;
    }
    if (has_newline(s, device_end, k)) return std::nullopt;
    return Banner{s.substr(4, device_end - 4), word, std::nullopt};
}

// ^Target IP address: (?P<ip>[\d\.]+)$
std::optional<std::string_view> ping_ip(std::string_view s) {
    static constexpr std::string_view kHead = "Target IP address: ";
    if (!s.starts_with(kHead)) return std::nullopt;
    std::string_view ip = s.substr(kHead.size());
    if (!ip.empty() && ip.back() == '\n') ip.remove_suffix(1);
    if (ip.empty()) return std::nullopt;
    for (std::size_t p = 0; p < ip.size();) {
        const Decoded d = decode_at(ip, p);
        if (d.cp != '.' && !is_digit(d.cp)) return std::nullopt;
        p += d.len;
    }
    return ip;
}

std::optional<Groups> to_groups(const std::optional<Banner>& b) {
    if (!b) return std::nullopt;
    Groups g{{"device", std::string(b->device)}, {"execute_type", std::string(b->execute_type)}};
    if (b->title) g.emplace_back("title", std::string(*b->title));
    return g;
}

std::optional<Groups> match_command(std::string_view s) { return to_groups(banner_command(s)); }
std::optional<Groups> match_config_ping(std::string_view s) { return to_groups(banner_config_ping(s)); }
std::optional<Groups> match_ping_ip(std::string_view s) {
    if (auto ip = ping_ip(s)) return Groups{{"ip", std::string(*ip)}};
    return std::nullopt;
}

// The action words of the banners as executions name them: "execute", "config", "ping".
std::string_view normalized_type(std::string_view type) {
    if (type == "executing") return "execute";
    if (type == "configure") return "config";
    return type;
}

// The first `n` bytes of valid UTF-8 text, or fewer so as not to cut a character.
std::string_view cut_at_character(std::string_view text, std::size_t n) {
    if (n >= text.size()) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// Text after the first "]: " (the message of a task-log line behind its tags). Without one,
// the line from its third character on, as a search result of -1 plus 3 gives.
std::string_view message_text(std::string_view s) {
    if (const std::size_t p = s.find("]: "); p != std::string_view::npos) return s.substr(p + 3);
    std::size_t pos = 0;
    for (int skipped = 0; skipped < 2 && pos < s.size(); ++skipped) pos += decode_at(s, pos).len;
    return s.substr(pos);
}

// Positions of the first `max` (at most 16) ": " separators of a line, sixteen bytes at a
// time; returns how many it has, up to `max`. A line's prefix is a run of them, and looking
// them up one by one costs a search call each.
int find_separators(std::string_view line, std::size_t* at, int max) {
    int found = 0;
    std::size_t i = 0;
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i space = _mm_set1_epi8(' ');
    for (; i + 17 <= line.size(); i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i + 1));
        auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, colon), _mm_cmpeq_epi8(b, space))));
        for (; hits != 0; hits &= hits - 1) {
            at[found++] = i + static_cast<std::size_t>(__builtin_ctz(hits));
            if (found == max) return found;
        }
    }
    for (; i + 1 < line.size(); ++i) {
        if (line[i] == ':' && line[i + 1] == ' ') {
            at[found++] = i;
            if (found == max) return found;
        }
    }
    return found;
}

// The time of day of a task-log line whose first `n` separators are at `at`.
std::optional<std::string_view> time_at(std::string_view line, const std::size_t* at, int n) {
    if (n < 2) return std::nullopt;
    std::string_view third = line.substr(at[1] + 2);
    if (n == 3) third = third.substr(0, at[2] - at[1] - 2);
    const std::size_t t1 = third.find('T');
    if (t1 == std::string_view::npos) return std::nullopt;
    const std::string_view second = third.substr(t1 + 1);
    return second.substr(0, second.find('T'));
}

// The time of day of a task-log line as a view into it; see get_time.
std::optional<std::string_view> time_of(std::string_view line) {
    std::size_t at[3];
    return time_at(line, at, find_separators(line, at, 3));
}

// The X.500 name space of RFC 4122: 6ba7b814-9dad-11d1-80b4-00c04fd430c8.
constexpr unsigned char kNamespaceX500[16] = {0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1,
                                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The 36 characters of execution_id(logfile, start_line) into `out`.
void fill_execution_id(char* out, std::string_view logfile, std::int64_t start_line) {
    char stack[512];
    std::string heap;
    char* name = stack;
    if (logfile.size() + 24 > sizeof stack) {
        heap.resize(logfile.size() + 24);
        name = heap.data();
    }
    std::memcpy(name, logfile.data(), logfile.size());
    const int digits = static_cast<int>(std::to_chars(name + logfile.size(), name + logfile.size() + 24, start_line).ptr -
                                        (name + logfile.size()));
    uuid_t ns;
    std::memcpy(ns, kNamespaceX500, sizeof ns);
    uuid_t id;
    uuid_generate_md5(id, ns, name, logfile.size() + static_cast<std::size_t>(digits));
    // uuid_unparse_lower goes through sprintf, which shows in a scan of many executions.
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0, o = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = kHex[id[i] >> 4];
        out[o++] = kHex[id[i] & 0xF];
    }
}

}  // namespace

const BannerPattern Pattern::pattern_command{
    R"(^\+\+\+ (?P<device>\S+).*\: (?P<execute_type>(executing|execute|configure)) command \'(?P<title>[\s\S]+?)\' \+\+\+$)",
    match_command};
const BannerPattern Pattern::pattern_config_ping{
    R"(^\+\+\+ (?P<device>\S+).*?\: (?P<execute_type>(config|ping)) \+\+\+$)", match_config_ping};
const BannerPattern Pattern::pattern_ping_ip{R"(^Target IP address: (?P<ip>[\d\.]+)$)", match_ping_ip};

std::string_view py_rstrip(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const auto b = static_cast<unsigned char>(text[end - 1]);
        if (b < 0x80) {
            if (!is_space(b)) break;
            --end;
            continue;
        }
        const Decoded d = decode_before(text, end);
        if (!is_space(d.cp)) break;
        end -= d.len;
    }
    return text.substr(0, end);
}

std::string_view py_strip(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto b = static_cast<unsigned char>(text[start]);
        if (b < 0x80) {
            if (!is_space(b)) break;
            ++start;
            continue;
        }
        const Decoded d = decode_at(text, start);
        if (!is_space(d.cp)) break;
        start += d.len;
    }
    return py_rstrip(text.substr(start));
}

bool has_line_prefix(std::string_view host, std::string_view line) {
    if (line.find(host) == std::string_view::npos) return false;
    std::size_t at[4];
    return find_separators(line, at, 4) == 4;
}

std::optional<std::string> get_time(std::string_view line) {
    if (auto t = time_of(line)) return std::string(*t);
    return std::nullopt;
}

std::string execution_id(std::string_view logfile, std::int64_t start_line) {
    char text[36];
    fill_execution_id(text, logfile, start_line);
    return std::string(text, sizeof text);
}

LogExecute::LogExecute(ArchiveAccess* archive_, std::int64_t start_line_,
                       std::optional<std::string> start_time_, std::string logfile_,
                       nlohmann::ordered_json parent_id_, std::string execute_id_, std::int64_t section_log_start_,
                       std::int64_t section_log_size_, const Groups& groups)
    : archive(archive_),
      start_line(start_line_),
      start_time(std::move(start_time_)),
      logfile(std::move(logfile_)),
      parent_id(std::move(parent_id_)),
      execute_id(std::move(execute_id_)),
      section_log_start(section_log_start_),
      section_log_size(section_log_size_) {
    for (const auto& [name, value] : groups) {
        if (name == "device")
            device = value;
        else if (name == "execute_type")
            execute_type = value;
        else if (name == "title")
            title = value;
    }
    _format_type();
}

void LogExecute::_format_type() {
    if (execute_type) execute_type = std::string(normalized_type(*execute_type));
}

nlohmann::ordered_json LogExecute::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["execute_id"] = execute_id;
    if (title) out["title"] = *title;
    if (execute_type) out["execute_type"] = *execute_type;
    if (device) out["device"] = *device;
    out["start_time"] = start_time ? nlohmann::ordered_json(*start_time) : nlohmann::ordered_json();
    if (logs) out["logs"] = *logs;
    return out;
}

// ---- ExecutionMap ------------------------------------------------------------------------

ExecutionMap::Text ExecutionMap::keep(std::string_view text) {
    if (text.empty()) return {std::string_view(), true};
    if (block_size_ - block_used_ < text.size()) {
        // Blocks never move, so the views into them stay valid as the map grows or moves.
        block_size_ = std::max<std::size_t>(std::size_t{1} << 20, text.size());
        blocks_.push_back(allocate<char>(block_size_, !blocks_.empty()));
        block_used_ = 0;
    }
    char* at = blocks_.back().get() + block_used_;
    std::memcpy(at, text.data(), text.size());
    block_used_ += text.size();
    return {std::string_view(at, text.size()), true};
}

void ExecutionMap::Release::operator()(void* p) const noexcept {
    if (mapped_bytes > 0) {
        ::munmap(p, mapped_bytes);
    } else {
        ::operator delete[](p);
    }
}

template <class T>
ExecutionMap::Storage<T> ExecutionMap::allocate(std::size_t n, bool mapped) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (mapped) {
        // Zeroed pages hold default records and blank text alike.
        void* m = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (m != MAP_FAILED) return Storage<T>(static_cast<T*>(m), Release{n * sizeof(T)});
    }
    T* p = static_cast<T*>(::operator new[](n * sizeof(T)));
    std::uninitialized_default_construct_n(p, n);
    return Storage<T>(p, Release{});
}

void ExecutionMap::add(const Record& r) {
    if (size_ % kChunk == 0) chunks_.push_back(allocate<Record>(kChunk, !chunks_.empty()));
    chunks_.back()[size_ % kChunk] = r;
    ++size_;
}

LogExecute ExecutionMap::at(std::size_t i) const {
    if (i >= size_) throw platform::KeyError("no execution " + std::to_string(i));
    const Record& r = record(i);
    auto text = [](const Text& t) { return t.present ? std::optional<std::string>(t.value) : std::nullopt; };
    LogExecute e;
    e.archive = section_.archive;
    e.start_line = r.start_line;
    e.start_time = text(r.start_time);
    e.logfile = section_.logfile;
    e.parent_id = section_.section_id;
    e.execute_id.assign(r.execute_id, sizeof r.execute_id);
    e.section_log_start = section_.log_start;
    e.section_log_size = section_.log_size;
    e.device = text(r.device);
    e.execute_type = text(r.execute_type);
    e.title = text(r.title);
    e.end_line = r.end_line;
    e.stop_time = text(r.stop_time);
    e.logs = text(r.logs);
    return e;
}

std::optional<LogExecute> ExecutionMap::find(std::string_view execute_id) const {
    if (execute_id.size() != sizeof(Record::execute_id)) return std::nullopt;
    for (std::size_t i = 0; i < size_; ++i)
        if (std::memcmp(record(i).execute_id, execute_id.data(), execute_id.size()) == 0) return at(i);
    return std::nullopt;
}

nlohmann::ordered_json ExecutionMap::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < size_; ++i) out.push_back(at(i).to_json());
    return out;
}

// ---- ExecutionScanner --------------------------------------------------------------------

ExecutionScanner::ExecutionScanner(ScanSection section) : host_(section.host) {
    found_.section_ = std::move(section);
}

bool ExecutionScanner::prefixed(std::string_view s) {
    if (!host_) throw platform::TypeError("the section has no host name to test its log lines with");
    if (s.find(*host_) == std::string_view::npos) return false;
    return find_separators(s, separators_, 4) == 4;
}

std::optional<std::string_view> ExecutionScanner::time_of_prefixed(std::string_view s) const {
    return time_at(s, separators_, 3);
}

void ExecutionScanner::open(std::string_view s, const Banner& banner) {
    current_ = ExecutionMap::Record{};
    current_.start_line = index_;
    current_.start_time = found_.keep(time_of_prefixed(s));
    fill_execution_id(current_.execute_id, found_.section_.logfile, index_);
    current_.device = found_.keep(banner.device);
    const std::string_view type = normalized_type(banner.execute_type);
    current_.execute_type = found_.keep(type);
    current_.title = found_.keep(banner.title);
    ping_ = type == "ping";
    open_ = true;
    preview_.clear();
    preview_lines_ = 0;
}

void ExecutionScanner::add_to_preview(std::string_view text) {
    if (preview_.size() < PREVIEW_BYTES) preview_.append(cut_at_character(text, PREVIEW_BYTES - preview_.size()));
}

void ExecutionScanner::close(std::string_view s) { close_at(time_of_prefixed(s)); }

void ExecutionScanner::close_at(std::optional<std::string_view> stop_time) {
    current_.end_line = index_;
    current_.stop_time = found_.keep(stop_time);
    if (!current_.title.present) {
        // At most ten lines, the banner included; beyond that "(truncate)" on a line of its own.
        if (index_ - current_.start_line <= 10) {
            current_.logs = found_.keep(py_rstrip(preview_));
        } else {
            preview_.append("(truncate)");
            current_.logs = found_.keep(std::string_view(preview_));
        }
    }
    found_.add(current_);
    open_ = false;
}

void ExecutionScanner::feed(std::string_view raw_line, bool searched) {
    const bool was_open = open_;
    // The strip waits until a line may matter: a line without the host name cannot be
    // prefixed, and one without "+++" cannot open an execution.
    std::string_view s;
    bool stripped = false;
    auto strip = [&] {
        if (!stripped) {
            s = py_strip(raw_line);
            stripped = true;
        }
        return s;
    };
    if (open_ && (searched || raw_line.find(*host_) != std::string_view::npos) && prefixed(strip())) close(s);
    if (open_) {
        // The preview becomes the execution's logs only when it has no title.
        if (preview_lines_ < 10 && !current_.title.present) {
            add_to_preview(raw_line);
            ++preview_lines_;
        }
        if (ping_ && !current_.title.present) {
            if (auto ip = ping_ip(strip())) current_.title = found_.keep(*ip);
        }
        // Output of the open execution: no banner can stand here, as a prefixed line closed it.
        ++index_;
        return;
    }
    if (((searched && !was_open) || raw_line.find("+++") != std::string_view::npos) && prefixed(strip())) {
        const std::string_view t = message_text(s);
        auto m = banner_config_ping(t);
        if (!m) m = banner_command(t);
        if (m) {
            open(s, *m);
            if (!current_.title.present) {
                add_to_preview(raw_line);
                ++preview_lines_;
            }
        }
    }
    ++index_;
}

namespace {

std::int64_t count_newlines(const char* p, std::size_t n) {
    std::int64_t count = 0;
    std::size_t i = 0;
    const __m128i nl = _mm_set1_epi8('\n');
    while (n - i >= 16) {
        // Byte counters of up to 255 rounds, summed by SAD: no popcount instruction needed.
        __m128i acc = _mm_setzero_si128();
        for (int round = 0; round < 255 && n - i >= 16; ++round, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
        }
        const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
        count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

// First occurrence of a short, non-empty needle: memchr for its first byte beats memmem's
// set-up on the short stretches between banners.
const char* find_text(const char* p, const char* end, std::string_view needle) {
    const char first = needle.front();
    const std::string_view rest = needle.substr(1);
    while (end - p >= static_cast<std::ptrdiff_t>(needle.size())) {
        p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(end - p) - rest.size()));
        if (p == nullptr) return nullptr;
        if (std::memcmp(p + 1, rest.data(), rest.size()) == 0) return p;
        ++p;
    }
    return nullptr;
}

}  // namespace

void ExecutionScanner::feed_lines(std::string_view text) {
    const char* const base = text.data();
    const char* const end = base + text.size();
    std::size_t pos = 0;
    // Start of the line holding `at`, at or after `pos`.
    auto line_start = [&](const char* at) {
        const void* nl = at > base + pos ? ::memrchr(base + pos, '\n', static_cast<std::size_t>(at - base) - pos) : nullptr;
        return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1 : pos;
    };
    auto lines_in = [&](std::size_t from, std::size_t to) {
        return count_newlines(base + from, to - from) + (to == text.size() && to > from && text.back() != '\n');
    };
    while (pos < text.size()) {
        bool searched = true;  // the line reached holds what the state looks for
        if (!open_) {
            // Only a line with "+++" can open an execution: jump to the next one.
            const char* hit = find_text(base + pos, end, "+++");
            const std::size_t next = hit ? line_start(hit) : text.size();
            index_ += lines_in(pos, next);
            pos = next;
        } else if (!(ping_ && !current_.title.present) && !host_->empty()) {
            // Only a line with the host name can close the execution: the lines before the
            // next one are its output, of which the preview keeps the first.
            const char* hit = find_text(base + pos, end, *host_);
            const std::size_t next = hit ? line_start(hit) : text.size();
            std::size_t cut = pos;
            while (preview_lines_ < 10 && cut < next && !current_.title.present) {
                const void* nl = std::memchr(base + cut, '\n', next - cut);
                cut = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1 : next;
                ++preview_lines_;
            }
            add_to_preview(std::string_view(base + pos, cut - pos));
            index_ += lines_in(pos, next);
            pos = next;
        } else {
            searched = false;
        }
        if (pos == text.size()) return;
        const void* nl = std::memchr(base + pos, '\n', text.size() - pos);
        const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1 : text.size();
        feed(text.substr(pos, stop - pos), searched);
        pos = stop;
    }
}

namespace {

// Whether `needle` occurs in `part` or across the end of the text before it, whose last bytes
// `tail` holds; `tail` then becomes the last bytes of the text so far.
bool occurs_across(std::string_view part, std::string_view needle, std::string& tail) {
    bool found = part.find(needle) != std::string_view::npos;
    const std::size_t keep = needle.size() - 1;
    if (!found && !tail.empty()) {
        std::string joint = tail;
        joint.append(part.substr(0, keep));
        found = joint.find(needle) != std::string::npos;
    }
    if (part.size() >= keep) {
        tail.assign(part.substr(part.size() - keep));
    } else {
        tail.append(part);
        if (tail.size() > keep) tail.erase(0, tail.size() - keep);
    }
    return found;
}

}  // namespace

void ExecutionScanner::examine(std::string_view part) {
    const std::int64_t base = line_bytes_;
    if (host_ && !host_seen_) host_seen_ = host_->empty() || occurs_across(part, *host_, host_tail_);
    if (!banner_mark_seen_) banner_mark_seen_ = occurs_across(part, "+++", mark_tail_);
    if (line_separator_count_ < 5) {
        if (ends_with_colon_ && !part.empty() && part.front() == ' ') line_separators_[line_separator_count_++] = base - 1;
        for (std::size_t k = part.find(": "); k != std::string_view::npos && line_separator_count_ < 5;
             k = part.find(": ", k + 2))
            line_separators_[line_separator_count_++] = base + static_cast<std::int64_t>(k);
    }
    if (!part.empty()) ends_with_colon_ = part.back() == ':';
    if (const std::string_view text = py_rstrip(part); !text.empty())
        text_end_ = base + static_cast<std::int64_t>(text.size());
    line_bytes_ += static_cast<std::int64_t>(part.size());
}

void ExecutionScanner::line_part(std::string_view part) {
    if (!line_long_) {
        if (line_.size() + part.size() <= LONG_LINE_BYTES) {
            if (line_.capacity() < LONG_LINE_BYTES) line_.reserve(LONG_LINE_BYTES);  // grown once, not by doubling
            line_.append(part);
            return;
        }
        line_long_ = true;
        examine(line_);
    }
    examine(part);
    // Past its first bytes, a long line is kept only as far as the open execution's preview
    // shows it.
    std::size_t keep = LONG_LINE_BYTES;
    if (open_ && preview_lines_ < 10 && !current_.title.present && preview_.size() < PREVIEW_BYTES) {
        keep = std::max(keep, PREVIEW_BYTES - preview_.size());
        if (line_.capacity() < keep) line_.reserve(keep);
    }
    if (line_.size() < keep) line_.append(cut_at_character(part, keep - line_.size()));
}

void ExecutionScanner::line_end(bool newline) {
    if (!line_long_) {
        if (newline) line_ += '\n';
        feed(line_);
    } else {
        if (!host_ && banner_mark_seen_) throw platform::TypeError("the section has no host name to test its log lines with");
        // The line as the tests see it ends at its last character that is no white space: a
        // separator whose blank stands behind that is stripped away with it.
        int separators = 0;
        for (int k = 0; k < line_separator_count_; ++k) separators += line_separators_[k] + 1 < text_end_;
        if (open_ && host_seen_ && separators >= 4) {
            // Its time stands near its start, in the bytes kept.
            const std::string_view stripped = py_strip(line_);
            const std::string_view head(stripped.data(), line_.size() - static_cast<std::size_t>(stripped.data() - line_.data()));
            const int found = find_separators(head, separators_, 3);
            close_at(time_at(head, separators_, found));
        }
        if (open_ && preview_lines_ < 10 && !current_.title.present) {
            add_to_preview(line_);
            if (newline) add_to_preview("\n");
            ++preview_lines_;
        }
        ++index_;
    }
    line_open_ = false;
    if (line_.capacity() > LONG_LINE_BYTES) {
        std::string().swap(line_);  // what a preview took goes back
    } else {
        line_.clear();
    }
    line_long_ = false;
    line_bytes_ = 0;
    host_seen_ = banner_mark_seen_ = ends_with_colon_ = false;
    host_tail_.clear();
    mark_tail_.clear();
    line_separator_count_ = 0;
    text_end_ = 0;
}

void ExecutionScanner::feed_piece(std::string_view piece, bool continues) {
    if (line_open_) {
        const std::size_t nl = piece.find('\n');
        line_part(piece.substr(0, nl));
        if (nl == std::string_view::npos) {
            if (!continues) line_end(false);
            return;
        }
        line_end(true);
        piece.remove_prefix(nl + 1);
    }
    if (!continues) {
        feed_lines(piece);
        return;
    }
    const std::size_t nl = piece.rfind('\n');
    const std::size_t whole = nl == std::string_view::npos ? 0 : nl + 1;
    feed_lines(piece.substr(0, whole));
    line_open_ = true;
    line_part(piece.substr(whole));
}

ExecutionMap ExecutionScanner::finish() && {
    if (line_open_) line_end(false);  // the slice ended with the piece
    return std::move(found_);
}

ExecutionMap scan_executions(std::span<const std::string_view> lines, const ScanSection& section) {
    ExecutionScanner scanner(section);
    for (std::string_view l : lines) scanner.feed(l);
    return std::move(scanner).finish();
}

ExecutionMap scan_log_file(const std::filesystem::path& path, ScanSection section) {
    const std::int64_t start = section.log_start;
    const std::int64_t size = section.log_size;
    ExecutionScanner scanner(std::move(section));
    platform::text::for_each_slice_piece(path, start, size, [&scanner](std::string_view piece, bool continues) {
        scanner.feed_piece(piece, continues);
    });
    return std::move(scanner).finish();
}

}  // namespace tesmar::log::commands::parser
