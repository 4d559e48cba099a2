/*
 * Turns named ANSI escape members into coloured text, and supplies the formatters that store a
 * coloured copy of a log record's message. ColourizingFormatter::formatMessage first calls the
 * virtual _apply_colour, then the base Formatter, so the format can use the field
 * coloured_message. _apply_colour reads the record's colour, bg_colour and style fields,
 * upper-cases them and looks each up among the FgColour, BgColour and Style members. The present
 * members are mixed by Palette::paint around the message. ColouredLogLevelFormatter falls back to
 * a per-level paintbrush when the record names no member of its own.
 */
#include "tesmar/log/colour/colour.hpp"

#include <array>

#include "platform/errors/errors.hpp"
#include "platform/text/text.hpp"

namespace tesmar::log::colour {

namespace lg = platform::logging;

std::string Member::apply(std::string_view msg) const {
    std::string out;
    // Reserving the final length once lets the three appends run without the string regrowing.
    out.reserve(value.size() + msg.size() + RESET_TEXT.size());
    out.append(value).append(msg).append(RESET_TEXT);
    return out;
}

std::string Palette::mix(std::initializer_list<Entry> colours) {
    std::string out;
    for (const Entry& e : colours)
        if (e.present()) out.append(e.member()->value);
    return out;
}

std::string Palette::paint(std::string_view msg, std::initializer_list<Entry> colours) {
    bool any = false;
    for (const Entry& e : colours) any = any || e.present();
    // With no entry present nothing is wrapped, so no reset text is added either and the message
    // comes back as given.
    if (!any) return std::string(msg);
    std::string out = mix(colours);
    out.append(msg).append(RESET_TEXT);
    return out;
}

namespace {

template <std::size_t N>
const Member* find(const std::array<const Member*, N>& list, std::string_view name) {
    // An exact, case-sensitive match on the member name, so callers pass upper-case text; the
    // formatter upper-cases the record's field before calling.
    for (const Member* m : list)
        if (m->name == name) return m;
    return nullptr;
}

// The order here is the order that Style::members() reports.
constexpr std::array<const Member*, 3> kStyle{&Style::BOLD, &Style::LIGHT, &Style::RESET};

#define TESMAR_COLOUR_LIST(E)                                                                  \
    {&E::BLACK, &E::RED, &E::GREEN, &E::YELLOW, &E::BLUE, &E::MAGENTA, &E::CYAN, &E::WHITE,    \
     &E::BRIGHT_BLACK, &E::BRIGHT_RED, &E::BRIGHT_GREEN, &E::BRIGHT_YELLOW, &E::BRIGHT_BLUE,    \
     &E::BRIGHT_MAGENTA, &E::BRIGHT_CYAN, &E::BRIGHT_WHITE}
// One macro fills both tables, so foreground and background members share the same order.
constexpr std::array<const Member*, 16> kFg TESMAR_COLOUR_LIST(FgColour);
constexpr std::array<const Member*, 16> kBg TESMAR_COLOUR_LIST(BgColour);
#undef TESMAR_COLOUR_LIST

}  // namespace

std::span<const Member* const> Style::members() { return kStyle; }
const Member* Style::lookup(std::string_view name) { return find(kStyle, name); }
std::span<const Member* const> FgColour::members() { return kFg; }
const Member* FgColour::lookup(std::string_view name) { return find(kFg, name); }
std::span<const Member* const> BgColour::members() { return kBg; }
const Member* BgColour::lookup(std::string_view name) { return find(kBg, name); }

namespace {

// The ids are resolved once, on the first call of ids(), because of the function-local static, and
// every formatter shares them afterwards.
struct Ids {
    int colour = lg::field_id("colour");
    int bg_colour = lg::field_id("bg_colour");
    int style = lg::field_id("style");
    int coloured_message = lg::field_id("coloured_message");
};
const Ids& ids() {
    static const Ids i;
    return i;
}

// The upper-cased text of a colour field; "NULL" when the record lacks it.
std::string colour_name(const lg::LogRecord& record, int id, std::string_view key) {
    const lg::FieldView v = record.field(id);
    // "NULL" matches no member name in these tables, so a missing field gives nullptr from lookup
    // and that entry stays absent.
    if (v.kind == lg::FieldView::Kind::Missing) return "NULL";
    if (v.kind != lg::FieldView::Kind::Text)
        throw platform::TypeError("the colour field '" + std::string(key) + "' must be text");
    return platform::text::upper(v.s);
}

std::string_view message_of(const lg::LogRecord& record) {
    const lg::FieldView v = record.field(lg::field::message);
    // A message field that is present but not text is rejected the same way as a missing one.
    if (v.kind != lg::FieldView::Kind::Text)
        throw platform::KeyError("the record has no field 'message'");
    return v.s;
}

}  // namespace

void ColourizingFormatter::formatMessage(lg::LogRecord& record, std::string& out) {
    _apply_colour(record);
    Formatter::formatMessage(record, out);
}

bool ColourizingFormatter::_apply_colour(lg::LogRecord& record) {
    const Ids& id = ids();
    // A name that is text but matches no member, such as "purple", raises no error: that entry is
    // simply absent.
    const Member* fg = FgColour::lookup(colour_name(record, id.colour, "colour"));
    const Member* bg = BgColour::lookup(colour_name(record, id.bg_colour, "bg_colour"));
    const Member* st = Style::lookup(colour_name(record, id.style, "style"));
    // coloured_message is always written; it holds the plain message when the record named no
    // known member.
    record.set(id.coloured_message, Palette::paint(message_of(record), {Entry(fg), Entry(bg), Entry(st)}));
    return fg || bg || st;
}

const std::map<int, Paintbrush>& ColouredLogLevelFormatter::LEVEL_MAP() {
    // The map is allocated once and never freed, so it stays valid for the whole run of the
    // program, including its exit.
    static const auto* map = new std::map<int, Paintbrush>{
        {lg::DEBUG, [](std::string_view m) { return FgColour::CYAN.apply(m); }},
        {lg::WARNING, [](std::string_view m) { return FgColour::YELLOW.apply(m); }},
        {lg::ERROR, [](std::string_view m) { return FgColour::RED.apply(m); }},
        {lg::CRITICAL, [](std::string_view m) { return Palette::paint(m, {Style::BOLD, FgColour::RED}); }},
    };
    return *map;
}

bool ColouredLogLevelFormatter::_apply_colour(lg::LogRecord& record) {
    // The record's own colours win. With colour="red" and level ERROR, the base call paints the
    // message red and returns true, so no level colour is added and this returns false.
    if (ColourizingFormatter::_apply_colour(record)) return false;
    const auto& map = LEVEL_MAP();
    auto it = map.find(record.levelno);
    // Levels outside the map, INFO for one, keep the plain text that the base call already stored.
    if (it == map.end()) return false;
    record.set(ids().coloured_message, it->second(message_of(record)));
    return true;
}

}  // namespace tesmar::log::colour
