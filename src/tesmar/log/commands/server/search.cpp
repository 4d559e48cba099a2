#include "tesmar/log/commands/server/search.hpp"

#include <cstring>

#include "platform/text/slice.hpp"

namespace tesmar::log::commands::server {

namespace {

bool is_name_char(char c) { return c != ' ' && c != '\t' && c != ':' && c != '\n' && c != '\r'; }

// ": %NAME-D-NAME: " with D in 0..3, within the line's head (the prefix the framework writes).
bool has_error_severity(std::string_view line) {
    const std::string_view head = line.substr(0, 300);
    for (std::size_t at = head.find(": %"); at != std::string_view::npos; at = head.find(": %", at + 1)) {
        std::size_t i = at + 3;
        // %[^\s:]*-([0-7])-[^\s:]*: with the digit being the first "-D-" in the name
        while (i < head.size() && is_name_char(head[i])) {
            if (head[i] == '-' && i + 2 < head.size() && head[i + 1] >= '0' && head[i + 1] <= '7' && head[i + 2] == '-') {
                std::size_t j = i + 3;
                while (j < head.size() && is_name_char(head[j])) ++j;
                if (j + 1 < head.size() && head[j] == ':' && head[j + 1] == ' ') return head[i + 1] <= '3';
            }
            ++i;
        }
    }
    return false;
}

}  // namespace

bool is_error_line(std::string_view line) {
    if (has_error_severity(line)) return true;
    return line.find("=> FAILED") != std::string_view::npos || line.find("=> ERRORED") != std::string_view::npos;
}

namespace {

constexpr std::size_t kHeadBytes = 300;  // where the severity of a task-log line stands
constexpr std::size_t kLongestMark = 10;  // "=> ERRORED"

bool has_failed_mark(std::string_view text) {
    return text.find("=> FAILED") != std::string_view::npos || text.find("=> ERRORED") != std::string_view::npos;
}

// A line longer than a piece of the slice, between its pieces: the search keeps only what it
// needs of it, so a line of any length is searched in bounded memory.
struct OpenLine {
    bool open = false;     // the line began in an earlier piece
    bool matched = false;  // it holds what the query looks for
    std::string head;      // errors: its first kHeadBytes bytes
    std::string tail;      // its last bytes, for a match that spans two pieces
};

}  // namespace

LinePage search_slice(const SlicePosition& slice, const LineQuery& query) {
    LinePage page;
    std::int64_t line_no = 0;  // lines before the current position
    const std::int64_t limit = query.limit < 0 ? 0 : query.limit;
    bool offset_known = !query.after.has_value();
    if (offset_known) page.offset = query.offset < 0 ? 0 : query.offset;

    auto take = [&](std::int64_t number) {
        if (!offset_known && number > *query.after) {
            page.offset = page.count;
            offset_known = true;
        }
        if (offset_known && page.count >= page.offset && page.count < page.offset + limit) page.lines.push_back(number);
        ++page.count;
    };

    const std::string_view needle = query.text;
    const bool never = needle.empty() || needle.find('\n') != std::string_view::npos;  // matches stay in a line
    // Bytes of a line kept from one piece to the next so that a match across them is found.
    const std::size_t overlap = query.errors ? kLongestMark - 1 : (never ? 0 : needle.size() - 1);
    auto part_matches = [&](std::string_view part) {
        if (query.errors) return has_failed_mark(part);
        return !never && ::memmem(part.data(), part.size(), needle.data(), needle.size()) != nullptr;
    };
    OpenLine line;
    // Goes on with the open line over `part` of it (which holds no "\n").
    auto extend = [&](std::string_view part) {
        if (query.errors && line.head.size() < kHeadBytes) line.head.append(part.substr(0, kHeadBytes - line.head.size()));
        if (!line.matched) {
            std::string joint = line.tail;
            joint.append(part.substr(0, overlap));
            line.matched = part_matches(joint) || part_matches(part);
        }
        if (overlap == 0) return;
        if (part.size() >= overlap) {
            line.tail.assign(part.substr(part.size() - overlap));
        } else {
            line.tail.append(part);
            if (line.tail.size() > overlap) line.tail.erase(0, line.tail.size() - overlap);
        }
    };
    auto close_line = [&] {
        ++line_no;
        if (line.matched || (query.errors && has_error_severity(line.head))) take(line_no);
        line = OpenLine();
    };

    // Whole lines: [begin, end) ends with "\n", or ends the slice.
    auto whole_lines = [&](const char* const begin, const char* const end) {
        if (query.errors) {
            for (const char* p = begin; p < end;) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                const char* stop = nl ? nl : end;
                ++line_no;
                if (is_error_line(std::string_view(p, static_cast<std::size_t>(stop - p)))) take(line_no);
                p = nl ? nl + 1 : end;
            }
            return;
        }
        // Text: jump from match to match, counting the line ends passed on the way.
        const char* counted = begin;  // line ends before here are counted in line_no
        std::int64_t here = line_no;  // number of the line `counted` is on, minus 1
        const char* p = begin;
        while (p < end) {
            const void* hit = never ? nullptr
                                    : ::memmem(p, static_cast<std::size_t>(end - p), needle.data(), needle.size());
            if (hit == nullptr) break;
            const char* h = static_cast<const char*>(hit);
            for (const char* q = counted; (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(h - q))));) {
                ++here;
                ++q;
                counted = q;
            }
            take(here + 1);
            const char* nl = static_cast<const char*>(std::memchr(h, '\n', static_cast<std::size_t>(end - h)));
            if (nl == nullptr) {
                p = end;
                break;
            }
            ++here;
            counted = p = nl + 1;
        }
        for (const char* q = counted; q < end && (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(end - q))));) {
            ++here;
            ++q;
            counted = q;
        }
        // A stretch that ends without "\n" ends the slice: its last line counts too.
        if (end > begin && end[-1] != '\n') ++here;
        line_no = here;
    };

    platform::text::for_each_slice_piece(slice.path, slice.start, slice.size_hint, [&](std::string_view piece, bool continues) {
        const char* p = piece.data();
        const char* const end = p + piece.size();
        if (line.open) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', piece.size()));
            extend(std::string_view(p, static_cast<std::size_t>((nl ? nl : end) - p)));
            if (nl == nullptr && continues) return;
            close_line();
            p = nl ? nl + 1 : end;
        }
        const char* whole_end = end;
        if (continues) {
            const void* nl = ::memrchr(p, '\n', static_cast<std::size_t>(end - p));
            whole_end = nl ? static_cast<const char*>(nl) + 1 : p;
        }
        whole_lines(p, whole_end);
        if (continues) {
            line.open = true;
            extend(std::string_view(whole_end, static_cast<std::size_t>(end - whole_end)));
        }
    });
    if (line.open) close_line();  // the slice ended with the piece
    // Errors mode counts each line as it is met, the last one without "\n" included.
    page.lines_total = line_no;
    if (!offset_known) page.offset = page.count;
    return page;
}

}  // namespace tesmar::log::commands::server
