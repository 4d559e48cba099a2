// Wire forms shared by the Engine.IO and Socket.IO layers: base64 for binary packets on
// long-polling, and the Socket.IO packet codec. Internal to platform/socketio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::socketio::wire {

std::string base64_encode(std::string_view bytes);
// nullopt when `text` is not valid base64.
std::optional<std::string> base64_decode(std::string_view text);

enum PacketType : int { CONNECT = 0, DISCONNECT = 1, EVENT = 2, ACK = 3, CONNECT_ERROR = 4, BINARY_EVENT = 5, BINARY_ACK = 6 };

struct Packet {
    int type = EVENT;
    std::string nsp = "/";
    std::optional<std::uint64_t> id;
    std::optional<nlohmann::ordered_json> data;
    std::size_t attachments = 0;  // binary messages that follow (binary event or ack)
};

// Most attachments one packet may announce.
inline constexpr std::size_t MAX_ATTACHMENTS = 1000;
// Deepest nesting of arrays and objects a packet's payload may have: deeper values would be
// copied, written and freed by recursion on the loop thread's stack.
inline constexpr std::size_t MAX_DEPTH = 1000;

// Parses the text of a packet sent by a client; nullopt when it is malformed (unknown type,
// bad attachment count or ack id, JSON that does not parse or nests deeper than MAX_DEPTH, a
// payload of the wrong shape).
std::optional<Packet> parse(std::string_view text);

// Puts the attachments in place of their placeholders; false when a placeholder names none.
bool fill_placeholders(nlohmann::ordered_json& data, const std::vector<std::string>& attachments);

// The text of a packet for sending. Binary values in `data` become placeholders and their bytes
// are appended to `attachments`; an EVENT or ACK with any becomes a BINARY_EVENT or BINARY_ACK.
std::string encode(Packet packet, std::vector<std::string>& attachments);

// Compact JSON as JavaScript writes it; invalid UTF-8 is replaced, not thrown on.
std::string dump(const nlohmann::ordered_json& value);

}  // namespace platform::socketio::wire
