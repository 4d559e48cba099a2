/*
 * Converts between binary data and base64 text, and between Socket.IO packet text and Packet
 * values. parse reads the type digit, the attachment count for binary types, the namespace, the
 * ack id and a JSON payload, in that order, then checks the payload's shape for the type. encode
 * runs the other way: strip_binary moves binary values out to the caller's attachment list as
 * numbered placeholders, and fill_placeholders puts received attachments back in their place.
 * Payloads are checked for nesting depth before JSON parsing.
 */
#include "platform/socketio/wire.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace platform::socketio::wire {

using Json = nlohmann::ordered_json;

namespace {

// The standard base64 alphabet; digit_value is its inverse.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any other character, '=' included, so base64_decode handles padding before
// calling it.
int digit_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the JSON text opens more than `limit` arrays or objects inside one another (brackets
// inside strings do not count). Looked at before the text is parsed.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With limit 2, "[[[" returns true at the third opener.
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 guard stops a stray closer from wrapping the unsigned counter;
            // unbalanced text is then left for the JSON parser to reject.
            --depth;
        }
    }
    return false;
}

// Only packet types a client may send pass: CONNECT with no payload or an object, DISCONNECT with
// no payload, events with a name first, and acks with an argument array.
bool valid_payload(const Packet& packet) {
    const auto& data = packet.data;
    switch (packet.type) {
    case CONNECT:
        return !data || data->is_object();
    case DISCONNECT:
        return !data;
    case EVENT:
    case BINARY_EVENT: {
        if (!data || !data->is_array() || data->empty()) {
            return false;
        }
        const Json& name = data->front();
        // A numeric event name is let through as it is.
        if (name.is_number()) {
            return true;
        }
        if (!name.is_string()) {
            return false;
        }
        // Names that clients are not allowed to emit as events.
        static const std::array<std::string_view, 6> reserved = {"connect", "connect_error", "disconnect",
                                                                 "disconnecting", "newListener", "removeListener"};
        const auto& text = name.get_ref<const std::string&>();
        return std::find(reserved.begin(), reserved.end(), text) == reserved.end();
    }
    case ACK:
    case BINARY_ACK:
        return data && data->is_array();
    default:
        return false;  // CONNECT_ERROR goes from the server only
    }
}

// Walks depth-first in iteration order. Each binary value becomes {"_placeholder":true,"num":n},
// where n is its index in `attachments`: with two entries already there, the first binary found
// gets num 2.
void strip_binary(Json& value, std::vector<std::string>& attachments) {
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        std::string data(bytes.begin(), bytes.end());
        Json placeholder = Json::object();
        placeholder["_placeholder"] = true;
        placeholder["num"] = attachments.size();
        attachments.push_back(std::move(data));
        value = std::move(placeholder);
    } else if (value.is_array() || value.is_object()) {
        for (auto& item : value) {
            strip_binary(item, attachments);
        }
    }
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes, so 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Unpadded input is rejected.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is accepted only in the third or fourth place of the last group.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            // Once padding has started, any later character is rejected, so "=A" fails.
            if (padding > 0) {
                return std::nullopt;  // data after padding
            }
            values[k] = digit_value(c);
            if (values[k] < 0) {
                return std::nullopt;
            }
        }
        const unsigned v = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out += static_cast<char>((v >> 16) & 0xff);
        // Each '=' removes one output byte from the group: one '=' gives two bytes, two give one.
        if (padding < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (padding < 1) out += static_cast<char>(v & 0xff);
    }
    return out;
}

std::optional<Packet> parse(std::string_view text) {
    // The first character must be a type digit from 0 to 6.
    if (text.empty() || text[0] < '0' || text[0] > '6') {
        return std::nullopt;
    }
    Packet packet;
    packet.type = text[0] - '0';
    std::size_t pos = 1;
    if (packet.type == BINARY_EVENT || packet.type == BINARY_ACK) {
        const std::size_t dash = text.find('-', pos);
        // The count needs one to six digits before the dash. For "52-[...]" the count is 2.
        if (dash == std::string_view::npos || dash == pos || dash - pos > 6) {
            return std::nullopt;
        }
        std::size_t count = 0;
        for (std::size_t i = pos; i < dash; ++i) {
            if (!is_digit(text[i])) {
                return std::nullopt;
            }
            count = count * 10 + static_cast<std::size_t>(text[i] - '0');
        }
        if (count > MAX_ATTACHMENTS) {
            return std::nullopt;
        }
        packet.attachments = count;
        pos = dash + 1;
    }
    // A namespace starts with '/' and runs to the first comma; with no comma, the rest of the text
    // is the namespace.
    if (pos < text.size() && text[pos] == '/') {
        const std::size_t comma = text.find(',', pos);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        packet.nsp = std::string(text.substr(pos, end - pos));
        pos = comma == std::string_view::npos ? text.size() : comma + 1;
    }
    // At most 15 digits are read, so the id stays below 10^15 and cannot overflow 64 bits.
    if (pos < text.size() && is_digit(text[pos])) {
        std::uint64_t id = 0;
        std::size_t digits = 0;
        while (pos < text.size() && is_digit(text[pos])) {
            if (++digits > 15) {
                return std::nullopt;
            }
            id = id * 10 + static_cast<std::uint64_t>(text[pos] - '0');
            ++pos;
        }
        packet.id = id;
    }
    if (pos < text.size()) {
        // Checked before parsing, so the recursive parser never sees deeper input.
        if (nests_deeper_than(text.substr(pos), MAX_DEPTH)) {
            return std::nullopt;
        }
        // With exceptions off, a parse failure yields a discarded value instead of throwing.
        Json data = Json::parse(text.substr(pos), nullptr, false);
        if (data.is_discarded()) {
            return std::nullopt;
        }
        packet.data = std::move(data);
    }
    if (!valid_payload(packet)) {
        return std::nullopt;
    }
    return packet;
}

// Any object whose "_placeholder" is not boolean true is treated as ordinary data and searched
// further. A valid "num" must be an unsigned index below attachments.size(). The first failure
// stops the walk, which can leave the earlier placeholders already replaced.
bool fill_placeholders(Json& data, const std::vector<std::string>& attachments) {
    if (data.is_object()) {
        auto flag = data.find("_placeholder");
        if (flag != data.end() && flag->is_boolean() && flag->get<bool>()) {
            auto num = data.find("num");
            if (num == data.end() || !num->is_number_unsigned() || num->get<std::size_t>() >= attachments.size()) {
                return false;
            }
            const std::string& bytes = attachments[num->get<std::size_t>()];
            data = Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            return true;
        }
    }
    if (data.is_array() || data.is_object()) {
        for (auto& item : data) {
            if (!fill_placeholders(item, attachments)) {
                return false;
            }
        }
    }
    return true;
}

// `packet` is taken by value, so stripping never changes the caller's data.
std::string encode(Packet packet, std::vector<std::string>& attachments) {
    const std::size_t before = attachments.size();
    if (packet.data) {
        strip_binary(*packet.data, attachments);
    }
    // Counts only the attachments this packet added.
    const std::size_t count = attachments.size() - before;
    if (count > 0 && packet.type == EVENT) {
        packet.type = BINARY_EVENT;
    } else if (count > 0 && packet.type == ACK) {
        packet.type = BINARY_ACK;
    }
    // The layout is: type digit, "count-" for binary types, namespace and comma unless "/", ack
    // id, JSON payload.
    std::string out(1, static_cast<char>('0' + packet.type));
    if (packet.type == BINARY_EVENT || packet.type == BINARY_ACK) {
        out += std::to_string(count);
        out += '-';
    }
    if (packet.nsp != "/") {
        out += packet.nsp;
        out += ',';
    }
    if (packet.id) {
        out += std::to_string(*packet.id);
    }
    if (packet.data) {
        out += dump(*packet.data);
    }
    return out;
}

// Compact output (indent -1) that keeps non-ASCII characters unescaped.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace platform::socketio::wire
