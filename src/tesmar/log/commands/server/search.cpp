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

LinePage search_slice(const SlicePosition& slice, const LineQuery& query) {
    LinePage page;
    std::int64_t line_no = 0;  // lines before the current block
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
    platform::text::for_each_slice_block(slice.path, slice.start, slice.size_hint, [&](std::string_view block) {
        const char* const begin = block.data();
        const char* const end = begin + block.size();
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
        // A block that ends without "\n" ends the file: its last line counts too.
        if (block.size() > 0 && block.back() != '\n') ++here;
        line_no = here;
    });
    // Errors mode counts each line as it is met, the last one without "\n" included.
    page.lines_total = line_no;
    if (!offset_known) page.offset = page.count;
    return page;
}

}  // namespace tesmar::log::commands::server
