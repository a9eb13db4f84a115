// The sixteen messages: type bytes, directions, payload forms, the decode
// refusals, the JSON records' strict readers, and the bootstrap record.

#include <thread>

#include <gtest/gtest.h>

#include "socket_pair.hpp"
#include "zel/ipc/bootstrap.hpp"
#include "zel/ipc/message.hpp"

namespace zel::ipc {
namespace {

using test::bytes_of;

// The identifier bytes run 0, 17, 34 up to 255, which makes a swapped or lost byte visible in the
// JSON. The quotes in the name and the line break in the company force the writer to escape.
ConsentWire sample_request() {
    ConsentWire req;
    for (std::size_t i = 0; i < req.session_id.size(); ++i)
        req.session_id[i] = static_cast<std::uint8_t>(i * 17);
    req.name = "Ana \"Suporte\"";
    req.email = "ana@example.com";
    req.company = "Acme Ltda\n";
    req.permissions = {"clipboard", "input", "view"};
    req.unattended_requested = true;
    return req;
}

// The values follow the field order: device name, tenant, device id, online, session. The missing
// device id covers an empty optional next to filled ones, and the accented name covers text beyond
// ASCII.
StatusWire sample_status() {
    return {"PC-Recepção", "Acme", std::nullopt, true, std::vector<std::string>{"view"}};
}

struct RoundTrip {
    IpcMessage message;
    std::uint8_t type;
    IpcDirection direction;
    std::string_view name;
};

// The rows must stay in the order of the variant's alternatives, which the round-trip test checks.
// Other tests pick row 5 by its index and expect the video frame there.
std::vector<RoundTrip> all_messages() {
    using D = IpcDirection;
    VideoUnit unit;
    unit.data = {0, 0, 0, 1, 0x65, 0xAA};
    // Eight different bytes, so that the byte order on the wire shows.
    unit.pts_90khz = 0x0102030405060708ULL;
    unit.keyframe = true;
    return {
        {msg::ConsentAsk{7, sample_request()}, 16, D::ServiceToHelper, "ConsentAsk"},
        {msg::ConsentReply{7, std::vector<std::string>{"view"}}, 17, D::HelperToService,
         "ConsentReply"},
        {msg::CaptureStart{bytes_of(R"({"max_fps":30})")}, 32, D::ServiceToHelper, "CaptureStart"},
        {msg::CaptureStop{}, 33, D::ServiceToHelper, "CaptureStop"},
        {msg::KeyframeRequest{}, 34, D::ServiceToHelper, "KeyframeRequest"},
        {msg::Frame{unit}, 35, D::HelperToService, "Frame"},
        {msg::CaptureFailed{"captura: tela bloqueada"}, 36, D::HelperToService, "CaptureFailed"},
        {msg::InputOpen{}, 48, D::ServiceToHelper, "InputOpen"},
        {msg::Input{proto::input::Key{true, "KeyA"}}, 49, D::ServiceToHelper, "Input"},
        {msg::ReleaseAll{}, 50, D::ServiceToHelper, "ReleaseAll"},
        {msg::Clipboard{{0xFF, 0xFE, 0x00}}, 51, D::ServiceToHelper, "Clipboard"},
        {msg::FileChunk{{1, 2, 3, 4}}, 52, D::ServiceToHelper, "FileChunk"},
        {msg::InputFailed{"monitor não encontrado"}, 53, D::HelperToService, "InputFailed"},
        {msg::Shutdown{}, 64, D::ServiceToHelper, "Shutdown"},
        {msg::EndSession{}, 65, D::HelperToService, "EndSession"},
        {msg::Status{sample_status()}, 66, D::ServiceToHelper, "Status"},
    };
}

TEST(IpcMessage, EveryMessageRoundTripsWithItsTypeAndDirection) {
    const auto table = all_messages();
    // Ties the table to the variant: an alternative added without a row here fails at once.
    ASSERT_EQ(table.size(), std::variant_size_v<IpcMessage>);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& c = table[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message.index(), i);  // the table follows the variant's order
        EXPECT_EQ(ipc_type_of(c.message), c.type);
        EXPECT_EQ(ipc_direction_of(c.message), c.direction);
        EXPECT_EQ(ipc_message_name(c.message), c.name);
        auto frame = ipc_encode_msg(c.message);
        EXPECT_EQ(frame.type, c.type);
        // Decoding sees only the type byte and the payload, so the type alone has to select the
        // right alternative.
        auto back = ipc_decode_msg(frame.type, frame.payload);
        ASSERT_TRUE(back) << to_text(back.error());
        EXPECT_TRUE(*back == c.message);
    }

    // The same over a connection, one frame each, read in order.
    test::HandlePair pair;
    auto halves = ipc_split(pair.a);
    platform::PipeStream peer(pair.b);
    // Writing happens on its own thread so that the messages need not all fit in the connection's
    // buffer before reading starts. The thread is declared after the halves and the peer, so it is
    // joined before they are destroyed.
    std::jthread writer([&] {
        for (const auto& c : table)
            EXPECT_TRUE(ipc_write_msg(halves.writer, c.message));
    });
    for (const auto& c : table) {
        auto got = ipc_read_msg(peer);
        ASSERT_TRUE(got) << to_text(got.error());
        // Equality at each step shows that no frame runs into the next and that the order is kept.
        EXPECT_TRUE(*got == c.message) << c.name;
    }
}

TEST(IpcMessage, PayloadForms) {
    // Eight timestamp bytes with the lowest first, then 1 for a keyframe, then the six data bytes
    // unchanged: 8 + 1 + 6 = 15.
    auto frame = ipc_encode_msg(all_messages()[5].message);
    EXPECT_EQ(frame.payload,
              (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 0, 0, 1, 0x65, 0xAA}));
    EXPECT_EQ(ipc_encode_msg(msg::Shutdown{}).payload.size(), 0u);
    EXPECT_EQ(ipc_encode_msg(msg::Input{proto::input::Key{true, "KeyA"}}).payload,
              bytes_of(R"({"t":"k","down":true,"code":"KeyA"})"));

    EXPECT_EQ(
        ask_json(7, sample_request()),
        R"({"id":7,"req":{"session_id":[0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255],)"
        R"("name":"Ana \"Suporte\"","email":"ana@example.com","company":"Acme Ltda\n",)"
        R"("permissions":["clipboard","input","view"],"unattended_requested":true}})");
    // A refusal is written as an explicit null; the field is not left out, although the reader
    // accepts both forms.
    EXPECT_EQ(reply_json(7, std::nullopt), R"({"id":7,"accept":null})");
    // Empty optionals are likewise written as null, so the five keys appear whatever the values
    // are.
    EXPECT_EQ(
        status_json({"PC", std::nullopt, std::nullopt, false, std::nullopt}),
        R"({"device_name":"PC","tenant":null,"device_id":null,"online":false,"session":null})");
    EXPECT_EQ(status_json(sample_status()),
              "{\"device_name\":\"PC-Recepção\",\"tenant\":\"Acme\",\"device_id\":null,"
              "\"online\":true,\"session\":[\"view\"]}");
}

TEST(IpcMessage, DecodeRefusals) {
    struct Case {
        std::uint8_t type;
        std::vector<std::uint8_t> payload;
        std::string_view want;
    };
    const std::string ask_ok = ask_json(1, sample_request());
    // Swaps the identifier array in a valid request for another. The first '[' and the first ']'
    // enclose it because it is the first array in the text, and the + 1 includes the closing
    // bracket, so the replacement brings its own brackets.
    auto ask_with_id = [&](std::string ids) {
        std::string s = ask_ok;
        const auto from = s.find('[');
        const auto to = s.find(']');
        return bytes_of(s.replace(from, to - from + 1, ids));
    };
    // Left without braces so that a case can append one more field before closing the object.
    const std::string status_base = R"("device_name":"PC","online":true)";
    // The limits are met from just outside: 8 video bytes where 9 are the least, a keyframe flag
    // of 2, an id of 2^64, identifiers of 15 and 17 numbers, and a byte of 256. Types 1 and 2
    // belong to the handshake and are unknown here. Repeated, extra and missing required fields
    // are refused, and so is text after the value. The last case nests 200 arrays, which has to
    // end as an ordinary error.
    const Case cases[] = {
        {35, std::vector<std::uint8_t>(8, 0), "quadro de vídeo inválido"},
        {35, {0, 0, 0, 0, 0, 0, 0, 0, 2}, "quadro de vídeo inválido"},
        {64, {0}, "carga inesperada"},
        {33, {1}, "carga inesperada"},
        {65, {0, 0}, "carga inesperada"},
        {2, {}, "tipo de mensagem desconhecido"},
        {1, {}, "tipo de mensagem desconhecido"},
        {99, {}, "tipo de mensagem desconhecido"},
        {0, {}, "tipo de mensagem desconhecido"},
        {36, {0xC3, 0x28}, "UTF-8 inválido"},
        {53, {0xFF}, "UTF-8 inválido"},
        {17, bytes_of(R"({"id":7,"accept":[],"x":1})"), "JSON inválido"},
        {17, bytes_of(R"({"id":7,"id":8})"), "JSON inválido"},
        {17, bytes_of(R"({"accept":null})"), "JSON inválido"},
        {17, bytes_of(R"({"id":-1})"), "JSON inválido"},
        {17, bytes_of(R"({"id":1.5})"), "JSON inválido"},
        {17, bytes_of(R"({"id":1e2})"), "JSON inválido"},
        {17, bytes_of(R"({"id":18446744073709551616})"), "JSON inválido"},
        {17, bytes_of(R"({"id":7} x)"), "JSON inválido"},
        {17, bytes_of(R"({"id":7}{})"), "JSON inválido"},
        {17, bytes_of(R"([7,null])"), "JSON inválido"},
        {17, {}, "JSON inválido"},
        {16, ask_with_id("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]"), "JSON inválido"},
        {16, ask_with_id("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]"), "JSON inválido"},
        {16, ask_with_id("[256,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]"), "JSON inválido"},
        {16, bytes_of(R"({"id":1})"), "JSON inválido"},
        {66, bytes_of(R"({"online":true})"), "JSON inválido"},
        {66, bytes_of(R"({"device_name":"PC"})"), "JSON inválido"},
        {66, bytes_of("{" + status_base + R"(,"online":false})"), "JSON inválido"},
        {66, bytes_of("{" + status_base + R"(,"tenant":1})"), "JSON inválido"},
        {66, bytes_of("{" + status_base + R"(,"extra":null})"), "JSON inválido"},
        {49, bytes_of(R"({"t":"z"})"), "JSON inválido"},
        {49, bytes_of(R"({"t":"k","down":true})"), "JSON inválido"},
        {49, bytes_of(std::string(200, '[') + std::string(200, ']')), "JSON inválido"},
    };
    for (const auto& c : cases) {
        auto got = ipc_decode_msg(c.type, c.payload);
        ASSERT_FALSE(got) << int(c.type) << " " << std::string(c.payload.begin(), c.payload.end());
        // The whole error is compared, so a payload refused for a different reason fails as well.
        EXPECT_EQ(got.error(), IpcError::bad_frame(c.want))
            << int(c.type) << " " << std::string(c.payload.begin(), c.payload.end());
    }
}

TEST(IpcMessage, LenientEdgesThatStillDecode) {
    // A refusal written either way, and white space after a JSON value.
    for (auto text : {R"({"id":7,"accept":null})", R"({"id":7})", " {\"id\":7} \r\n\t"}) {
        auto got = ipc_decode_msg(17, bytes_of(text));
        ASSERT_TRUE(got) << text;
        // A null and a missing "accept" give the same empty optional, so code that receives the
        // reply cannot tell them apart.
        EXPECT_EQ(std::get<msg::ConsentReply>(*got), (msg::ConsentReply{7, std::nullopt}));
    }
    // The keys come in another order than the writer uses, and the three optional ones are
    // missing; only the device name and the online flag are required.
    auto status = ipc_decode_msg(66, bytes_of(R"({"online":false,"device_name":"PC"})"));
    ASSERT_TRUE(status);
    EXPECT_EQ(std::get<msg::Status>(*status).status,
              (StatusWire{"PC", std::nullopt, std::nullopt, false, std::nullopt}));
    // A 9-byte video payload is an empty access unit.
    auto frame = ipc_decode_msg(35, std::vector<std::uint8_t>(9, 0));
    // Nine bytes are exactly the timestamp and the flag, the shortest video payload that decodes;
    // one byte less is refused in the test above.
    ASSERT_TRUE(frame);
    EXPECT_TRUE(std::get<msg::Frame>(*frame).unit.data.empty());
    // Raw bytes are carried unchecked, invalid UTF-8 included.
    auto clip = ipc_decode_msg(51, {0xC3, 0x28});
    ASSERT_TRUE(clip);
    EXPECT_EQ(std::get<msg::Clipboard>(*clip).bytes, (std::vector<std::uint8_t>{0xC3, 0x28}));
    // The settings are handed on as raw bytes, so even an empty payload decodes, although an empty
    // text would not be valid JSON.
    auto start = ipc_decode_msg(32, {});
    ASSERT_TRUE(start);
    EXPECT_TRUE(std::get<msg::CaptureStart>(*start).settings.empty());
}

TEST(IpcMessage, DiagnosticFormsShowByteCountsNotContents) {
    const auto table = all_messages();
    // 72623859790382856 is 0x0102030405060708 in decimal. Of the video data only the length is
    // shown.
    EXPECT_EQ(debug_form(table[5].message),
              "Frame { pts_90khz: 72623859790382856, keyframe: true, data: 6 bytes }");
    EXPECT_EQ(debug_form(msg::Clipboard{bytes_of("segredo")}), "Clipboard(7 bytes)");
    EXPECT_EQ(debug_form(msg::FileChunk{bytes_of("abc")}), "FileChunk(3 bytes)");
    // Only the kind of input is named, not the key, so typed text cannot be pieced together from
    // diagnostic output.
    EXPECT_EQ(debug_form(msg::Input{proto::input::Key{true, "KeyA"}}), "Input(Key)");
    EXPECT_EQ(debug_form(msg::Shutdown{}), "Shutdown");
    EXPECT_EQ(debug_form(msg::ConsentReply{3, std::nullopt}),
              "ConsentReply { id: 3, accept: None }");
    // Failure texts are the exception: they are shown in full, quoted and with inner quotes
    // escaped.
    EXPECT_EQ(debug_form(msg::CaptureFailed{"sem \"tela\""}), R"(CaptureFailed("sem \"tela\""))");
    EXPECT_EQ(
        debug_form(msg::Status{{"PC", std::nullopt, "d1", true, std::nullopt}}),
        R"(Status(StatusWire { device_name: "PC", tenant: None, device_id: Some("d1"), online: true, session: None }))");
}

TEST(IpcMessage, WriterRefusesAnOversizedPayloadAndWritesNothing) {
    test::RawPair raw;
    auto halves = ipc_split(raw.end);
    // One byte over the limit, the smallest payload that has to be refused.
    msg::FileChunk big{std::vector<std::uint8_t>(kMaxFramePayload + 1)};
    auto w = ipc_write_msg(halves.writer, big);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), IpcError::bad_frame("quadro grande demais"));
    // The variant with a time limit has to refuse it too.
    EXPECT_FALSE(ipc_write_msg_within(halves.writer, big, std::chrono::seconds(1)));
    // One oversized message keeps the whole batch off the wire.
    const std::vector<IpcMessage> batch{msg::ReleaseAll{}, big, msg::ReleaseAll{}};
    EXPECT_EQ(ipc_write_msgs(halves.writer, batch).error(),
              IpcError::bad_frame("quadro grande demais"));
    // Covers the three attempts above together, since a single stray byte from one of them would
    // show up here.
    EXPECT_TRUE(raw.drain().empty());
    // A decode failure keeps the frame boundary: the next message reads.
    raw.send(std::vector<std::uint8_t>{2, 0, 0, 0, 64, 0, 1, 0, 0, 0, 65});
    // The length counts the type byte and the payload. The first frame has length 2, so it is type
    // 64 with one byte it must not carry; the second has length 1 and is type 65 with nothing
    // after it.
    auto first = ipc_read_msg(halves.reader);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), IpcError::bad_frame("carga inesperada"));
    // This works because the bad frame was consumed in full before its payload was judged, which
    // leaves the reader at the next length field.
    auto second = ipc_read_msg(halves.reader);
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<msg::EndSession>(*second));
}

const std::string kPipe = "\\\\.\\pipe\\kesto-host-0123456789abcdef0123456789abcdef";
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The version is inserted without quotes, so a case can pass any number, and the tail can be
// replaced to add, repeat or overflow a field. Doubled braces stand for single ones in the format
// string.
std::string bootstrap_text(std::string_view v, std::string_view pipe, std::string_view secret,
                           std::string_view rest = R"("session":1)") {
    return fmt::format(R"({{"v":{},"pipe":"{}","secret":"{}",{}}})", v, pipe, secret, rest);
}

// Doubles backslashes and nothing else, which is enough for the pipe name: its four backslashes
// become eight in the JSON text.
std::string json_escaped(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

TEST(Bootstrap, WrittenCompactAndReadStrictly) {
    const auto secret = secret_from_hex(kHex);
    ASSERT_TRUE(secret);
    const Bootstrap b{1, kPipe, *secret, 1};
    const auto text = bootstrap_json(b);
    // Fixes the exact bytes of the record: no spaces, and the order v, pipe, secret, session.
    EXPECT_EQ(text, bootstrap_text("1", json_escaped(kPipe), kHex));
    auto back = bootstrap_deserialize(bytes_of(text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    // The hex digits must not appear anywhere in the diagnostic form, and the next check makes
    // sure that the placeholder does.
    EXPECT_EQ(debug_form(b).find(kHex), std::string::npos);
    EXPECT_NE(debug_form(b).find("secret: Secret(..)"), std::string::npos);

    std::string upper_secret = kHex;
    for (auto& c : upper_secret)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The secret may use capital digits, unlike the pipe name, where a single capital is refused
    // below.
    EXPECT_TRUE(
        bootstrap_deserialize(bytes_of(bootstrap_text("1", json_escaped(kPipe), upper_secret))));

    std::string upper_pipe = kPipe;
    // Only the last digit changes from f to F, so nothing but its case can cause the refusal.
    upper_pipe.back() = 'F';
    // The numbers sit just past a width: 256 would become 0 in one byte and 4294967296 would
    // become 0 in 32 bits, so they must be refused and not cut down. The other cases cover a
    // secret one digit short, an extra key, a repeated key, a trailing character, missing fields
    // and empty input.
    const std::string refused[] = {
        bootstrap_text("2", json_escaped(kPipe), kHex),
        bootstrap_text("256", json_escaped(kPipe), kHex),
        bootstrap_text("1", json_escaped(upper_pipe), kHex),
        bootstrap_text("1", json_escaped(kPipe), kHex.substr(1)),
        bootstrap_text("1", json_escaped(kPipe), kHex, R"("session":1,"extra":0)"),
        bootstrap_text("1", json_escaped(kPipe), kHex, R"("session":4294967296)"),
        bootstrap_text("1", json_escaped(kPipe), kHex, R"("session":1,"session":1)"),
        bootstrap_text("1", json_escaped(kPipe), kHex) + "x",
        R"({"v":1})",
        "",
    };
    for (const auto& t : refused) {
        auto got = bootstrap_deserialize(bytes_of(t));
        ASSERT_FALSE(got) << t;
        // All of these refusals share one text, so the message does not say which field was wrong.
        EXPECT_EQ(to_text(got.error()), "quadro inválido: bootstrap inválido") << t;
    }
}

}  // namespace
}  // namespace zel::ipc
