// Terminal colour: ANSI (ECMA-48 SGR) escape sequences by name, and the formatters that put
// a coloured copy of a record's message into its field `coloured_message`.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/logging/logging.hpp"

namespace tesmar::log::colour {

// One named escape sequence of Style, FgColour or BgColour.
struct Member {
    std::string_view enumeration;  // "Style", "FgColour", "BgColour"
    std::string_view name;         // upper case, e.g. "RED"
    std::string_view value;        // the escape text

    // value, msg, then the reset text.
    std::string apply(std::string_view msg) const;
    bool operator==(const Member& other) const { return this == &other; }
};

// A colour entry: a member, or absent (nullptr).
class Entry {
public:
    Entry(const Member& m) : member_(&m) {}  // NOLINT: members convert implicitly
    Entry(std::nullptr_t) {}                 // NOLINT: absent
    explicit Entry(const Member* m) : member_(m) {}
    bool present() const { return member_ != nullptr; }
    const Member* member() const { return member_; }

private:
    const Member* member_ = nullptr;
};

class Palette {
public:
    // The values of the present entries, in argument order.
    static std::string mix(std::initializer_list<Entry> colours);
    // mix + msg + reset when any entry is present, else msg unchanged.
    static std::string paint(std::string_view msg, std::initializer_list<Entry> colours);
};

inline constexpr std::string_view RESET_TEXT = "\x1b[0m\x1b[39m";

class Style : public Palette {
public:
    static constexpr Member BOLD{"Style", "BOLD", "\x1b[1m"};
    static constexpr Member LIGHT{"Style", "LIGHT", "\x1b[2m"};
    static constexpr Member RESET{"Style", "RESET", RESET_TEXT};
    // In definition order.
    static std::span<const Member* const> members();
    // The member of exactly this name, else nullptr.
    static const Member* lookup(std::string_view name);
};

#define TESMAR_COLOUR_MEMBERS(E, base)                                   \
    static constexpr Member BLACK{E, "BLACK", "\x1b[" #base "0m"};       \
    static constexpr Member RED{E, "RED", "\x1b[" #base "1m"};           \
    static constexpr Member GREEN{E, "GREEN", "\x1b[" #base "2m"};       \
    static constexpr Member YELLOW{E, "YELLOW", "\x1b[" #base "3m"};     \
    static constexpr Member BLUE{E, "BLUE", "\x1b[" #base "4m"};         \
    static constexpr Member MAGENTA{E, "MAGENTA", "\x1b[" #base "5m"};   \
    static constexpr Member CYAN{E, "CYAN", "\x1b[" #base "6m"};         \
    static constexpr Member WHITE{E, "WHITE", "\x1b[" #base "7m"};

class FgColour : public Palette {
public:
    TESMAR_COLOUR_MEMBERS("FgColour", 3)
    static constexpr Member BRIGHT_BLACK{"FgColour", "BRIGHT_BLACK", "\x1b[90m"};
    static constexpr Member BRIGHT_RED{"FgColour", "BRIGHT_RED", "\x1b[91m"};
    static constexpr Member BRIGHT_GREEN{"FgColour", "BRIGHT_GREEN", "\x1b[92m"};
    static constexpr Member BRIGHT_YELLOW{"FgColour", "BRIGHT_YELLOW", "\x1b[93m"};
    static constexpr Member BRIGHT_BLUE{"FgColour", "BRIGHT_BLUE", "\x1b[94m"};
    static constexpr Member BRIGHT_MAGENTA{"FgColour", "BRIGHT_MAGENTA", "\x1b[95m"};
    static constexpr Member BRIGHT_CYAN{"FgColour", "BRIGHT_CYAN", "\x1b[96m"};
    static constexpr Member BRIGHT_WHITE{"FgColour", "BRIGHT_WHITE", "\x1b[97m"};
    static std::span<const Member* const> members();
    static const Member* lookup(std::string_view name);
};

class BgColour : public Palette {
public:
    TESMAR_COLOUR_MEMBERS("BgColour", 4)
    static constexpr Member BRIGHT_BLACK{"BgColour", "BRIGHT_BLACK", "\x1b[100m"};
    static constexpr Member BRIGHT_RED{"BgColour", "BRIGHT_RED", "\x1b[101m"};
    static constexpr Member BRIGHT_GREEN{"BgColour", "BRIGHT_GREEN", "\x1b[102m"};
    static constexpr Member BRIGHT_YELLOW{"BgColour", "BRIGHT_YELLOW", "\x1b[103m"};
    static constexpr Member BRIGHT_BLUE{"BgColour", "BRIGHT_BLUE", "\x1b[104m"};
    static constexpr Member BRIGHT_MAGENTA{"BgColour", "BRIGHT_MAGENTA", "\x1b[105m"};
    static constexpr Member BRIGHT_CYAN{"BgColour", "BRIGHT_CYAN", "\x1b[106m"};
    static constexpr Member BRIGHT_WHITE{"BgColour", "BRIGHT_WHITE", "\x1b[107m"};
    static std::span<const Member* const> members();
    static const Member* lookup(std::string_view name);
};

#undef TESMAR_COLOUR_MEMBERS

// Takes a message and returns it coloured.
using Paintbrush = std::function<std::string(std::string_view)>;

// Colours by the record's own fields `colour`, `bg_colour` and `style` (member names in any
// case). Constructed exactly like the platform formatter.
class ColourizingFormatter : public virtual platform::logging::Formatter {
public:
    explicit ColourizingFormatter(std::optional<std::string> fmt = std::nullopt,
                                  std::optional<std::string> datefmt = std::nullopt, char style = '%',
                                  bool validate = true) {
        init(std::move(fmt), std::move(datefmt), style, validate);
    }

    using Formatter::formatMessage;
    // Writes `coloured_message`, then lays the record out with the base format.
    void formatMessage(platform::logging::LogRecord& record, std::string& out) override;
    // Sets `coloured_message`; true when the record named at least one member.
    virtual bool _apply_colour(platform::logging::LogRecord& record);
};

// Adds a colour by level when the record names none of its own.
class ColouredLogLevelFormatter : public ColourizingFormatter {
public:
    using ColourizingFormatter::ColourizingFormatter;

    // DEBUG cyan, WARNING yellow, ERROR red, CRITICAL bold red.
    static const std::map<int, Paintbrush>& LEVEL_MAP();

    // True exactly when a level paintbrush was applied.
    bool _apply_colour(platform::logging::LogRecord& record) override;
};

}  // namespace tesmar::log::colour
