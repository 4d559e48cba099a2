// The XML loader: any text parses or fails with a platform error (entities and DTDs refused);
// a parsed tree can be walked and searched.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/xml/xml.hpp"

namespace {
void walk(const platform::xml::Element& element, int depth) {
    (void)element.tag();
    (void)element.text();
    (void)element.attributes();
    if (depth > 64) return;
    for (const auto& child : element.children()) walk(child, depth + 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto document = platform::xml::Document::parse(text, "fuzz.xml");
        const auto root = document.root();
        walk(root, 0);
        (void)root.find_all("suite/test/kw/msg");
        (void)root.find_all("*/*");
    } catch (const platform::Error&) {
    }
    return 0;
}
