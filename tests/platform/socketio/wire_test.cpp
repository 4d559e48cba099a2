// The Socket.IO packet codec and base64 of the long-polling transport. The protocols as a
// whole are tested against real clients and the compliance suites (tests/e2e/socketio).
#include "platform/socketio/wire.hpp"

#include <gtest/gtest.h>

namespace wire = platform::socketio::wire;
using Json = nlohmann::ordered_json;

namespace {

TEST(SocketIoWire, ParsesWhatClientsSend) {
    // One expected parse result; id and data are absent when the text has none.
    struct Case {
        const char* text;
        int type;
        const char* nsp;
        std::optional<std::uint64_t> id;
        const char* data;  // JSON, or nullptr for none
        std::size_t attachments;
    };
    // The namespace is "/" unless the text gives one. A namespace ends at a comma, or at the end
    // of the text as in "0/random". The id is the digits just before the data. A BINARY_EVENT puts
    // its attachment count and '-' before the namespace.
    const Case cases[] = {
        {"0", wire::CONNECT, "/", std::nullopt, nullptr, 0},
        {"0{\"token\":\"123\"}", wire::CONNECT, "/", std::nullopt, "{\"token\":\"123\"}", 0},
        {"0/custom,", wire::CONNECT, "/custom", std::nullopt, nullptr, 0},
        {"0/random", wire::CONNECT, "/random", std::nullopt, nullptr, 0},
        {"0/custom,{\"a\":1}", wire::CONNECT, "/custom", std::nullopt, "{\"a\":1}", 0},
        {"1/custom,", wire::DISCONNECT, "/custom", std::nullopt, nullptr, 0},
        {"2[\"message\",1,\"2\",{\"3\":[true]}]", wire::EVENT, "/", std::nullopt, "[\"message\",1,\"2\",{\"3\":[true]}]", 0},
        {"2456[\"m\"]", wire::EVENT, "/", 456, "[\"m\"]", 0},
        {"2/chat,7[\"m\"]", wire::EVENT, "/chat", 7, "[\"m\"]", 0},
        {"52-[\"m\",{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]", wire::BINARY_EVENT, "/",
         std::nullopt, "[\"m\",{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]", 2},
        {"51-/chat,789[\"m\",{\"_placeholder\":true,\"num\":0}]", wire::BINARY_EVENT, "/chat", 789,
         "[\"m\",{\"_placeholder\":true,\"num\":0}]", 1},
        {"312[1,2]", wire::ACK, "/", 12, "[1,2]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // parse returns an empty optional when it refuses the text, so has_value is asserted
        // before use.
        auto packet = wire::parse(c.text);
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->type, c.type);
        EXPECT_EQ(packet->nsp, c.nsp);
        EXPECT_EQ(packet->id, c.id);
        EXPECT_EQ(packet->attachments, c.attachments);
        if (c.data == nullptr) {
            EXPECT_FALSE(packet->data.has_value());
        } else {
            ASSERT_TRUE(packet->data.has_value());
            // dump() writes compact JSON in the parsed key order, which the expected texts match.
            EXPECT_EQ(packet->data->dump(), c.data);
        }
    }
}

TEST(SocketIoWire, RefusesMalformedPackets) {
    // Refused texts: empty or non-numeric text, an unknown type, and event data that is not an
    // array starting with a string or that names connect or disconnect. Also refused: CONNECT data
    // that is not an object, DISCONNECT with data, type 4, a binary event without a valid count, a
    // count of 1001, ACK data that is not an array, and an overlong id.
    for (const char* text : {"", "abc", "7[\"m\"]", "2{}", "2[]", "2[{}]", "2[\"connect\"]", "2[\"disconnect\",1]",
                             "2abc[\"m\"]", "2[\"m\"", "0[1]", "0\"text\"", "1{}", "4{\"message\":\"x\"}", "5[\"m\"]",
                             "5x-[\"m\"]", "51001-[\"m\"]", "3{}", "21234567890123456[\"m\"]"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(wire::parse(text).has_value());
    }
}

TEST(SocketIoWire, RefusesPayloadsNestedTooDeep) {
    // Builds an event whose second element is nested depth levels deep.
    auto nested = [](std::size_t depth, const char* open, const char* close) {
        std::string text = "2[\"liveview\",";
        for (std::size_t i = 0; i < depth; ++i) text += open;
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text + "]";
    };
    // The event's own array counts as one level.
    EXPECT_TRUE(wire::parse(nested(wire::MAX_DEPTH - 1, "[", "]")).has_value());
    // MAX_DEPTH inner levels plus the event's array make MAX_DEPTH + 1 levels, one too many.
    EXPECT_FALSE(wire::parse(nested(wire::MAX_DEPTH, "[", "]")).has_value());
    // Far deeper inputs are refused too, whether the nesting uses arrays or objects.
    EXPECT_FALSE(wire::parse(nested(50000, "[", "]")).has_value());
    EXPECT_FALSE(wire::parse(nested(100000, "{\"a\":", "}")).has_value());
    // Brackets inside strings, escaped quotes included, are text.
    const std::string brackets(5000, '[');
    // The string starts with an escaped quote followed by 5000 '['.
    auto packet = wire::parse("2[\"m\",\"\\\"" + brackets + "\"]");
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ((*packet->data)[1].get<std::string>(), "\"" + brackets);
}

TEST(SocketIoWire, EncodesWithNamespaceIdAndAttachments) {
    std::vector<std::string> attachments;
    // A default Packet is an EVENT in "/" with no id, as the encoding of event below shows.
    wire::Packet accepted;
    accepted.type = wire::CONNECT;
    accepted.nsp = "/custom";
    accepted.data = Json{{"sid", "abc"}};
    // Outside "/", the namespace and a comma come before the data.
    EXPECT_EQ(wire::encode(accepted, attachments), "0/custom,{\"sid\":\"abc\"}");

    wire::Packet event;
    // Binary values anywhere, even inside an object, become placeholders numbered in the order
    // they are met, and their bytes go to attachments in that order.
    event.data = Json::array({"message-back", Json::binary({1, 2, 3}), Json{{"k", Json::binary({4})}}, "ü"});
    // With attachments the type becomes BINARY_EVENT (5), followed by the count and '-'; non-ASCII
    // text stays as UTF-8.
    EXPECT_EQ(wire::encode(event, attachments),
              "52-[\"message-back\",{\"_placeholder\":true,\"num\":0},{\"k\":{\"_placeholder\":true,\"num\":1}},\"ü\"]");
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_EQ(attachments[0], std::string("\x01\x02\x03", 3));
    EXPECT_EQ(attachments[1], std::string("\x04", 1));

    wire::Packet ack;
    ack.type = wire::ACK;
    ack.nsp = "/chat";
    ack.id = 789;
    ack.data = Json::array({1, "2"});
    attachments.clear();
    // The namespace and a comma come first, then the id, then the data.
    EXPECT_EQ(wire::encode(ack, attachments), "3/chat,789[1,\"2\"]");

    // Text that is not UTF-8 (a log file's bytes) is sent with replacement characters.
    wire::Packet raw;
    raw.data = Json::array({"liveview", std::string("a\xff" "b")});
    // The byte 0xff becomes the three UTF-8 bytes of U+FFFD, and the valid bytes around it stay.
    EXPECT_EQ(wire::encode(raw, attachments), "2[\"liveview\",\"a\xEF\xBF\xBD" "b\"]");
}

TEST(SocketIoWire, PlaceholdersTakeTheirAttachments) {
    Json data = Json::parse(R"(["m",{"_placeholder":true,"num":1},[{"_placeholder":true,"num":0}]])");
    // num picks an attachment by index, not by order of appearance, so the first placeholder takes
    // "one".
    ASSERT_TRUE(wire::fill_placeholders(data, {"zero", "one"}));
    EXPECT_TRUE(data[1].is_binary());
    EXPECT_EQ(std::string(data[1].get_binary().begin(), data[1].get_binary().end()), "one");
    EXPECT_EQ(std::string(data[2][0].get_binary().begin(), data[2][0].get_binary().end()), "zero");

    Json missing = Json::parse(R"(["m",{"_placeholder":true,"num":2}])");
    // A num beyond the list, or a negative one, makes fill_placeholders return false.
    EXPECT_FALSE(wire::fill_placeholders(missing, {"zero", "one"}));
    Json negative = Json::parse(R"(["m",{"_placeholder":true,"num":-1}])");
    EXPECT_FALSE(wire::fill_placeholders(negative, {"zero"}));
}

TEST(SocketIoWire, Base64RoundTripsAndRefusesGarbage) {
    for (std::string bytes : {std::string(), std::string("\x01"), std::string("\x01\x02"), std::string("\x01\x02\x03"),
                              std::string("\x00\xff\x10\x80", 4)}) {
        // Round trips cover each length modulo 3, plus bytes including NUL and 0xff.
        auto decoded = wire::base64_decode(wire::base64_encode(bytes));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
    }
    // Four bytes end with two '=' of padding.
    EXPECT_EQ(wire::base64_encode("\x01\x02\x03\x04"), "AQIDBA==");
    // Refused: a length that is not a multiple of four, '=' before the end, three '=', data after
    // padding, and characters outside the alphabet.
    for (const char* bad : {"AQI", "AQ=DBA==", "A===", "AQIDBA=A", "****"}) {
        EXPECT_FALSE(wire::base64_decode(bad).has_value()) << bad;
    }
}

}  // namespace
