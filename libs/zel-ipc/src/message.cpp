/*
 * Converts between IpcMessage values and framed bytes. A frame is a four-byte little-endian
 * length, one type byte and the payload, and the length counts the type byte too. On the way out,
 * append_payload fills a buffer that either becomes a RawFrame or, in message_frame, sits behind a
 * five-byte head and goes to the write functions. On the way in, ipc_read_msg hands type and
 * payload to ipc_decode_msg, which checks them before it builds an alternative. The table kKinds,
 * indexed by the variant's position, ties both directions and the debug text together.
 */
#include "zel/ipc/message.hpp"

#include <array>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "records.hpp"
#include "zel/base/debug_text.hpp"
#include "zel/base/utf8.hpp"

namespace zel::ipc {

namespace {

// Merges several lambdas into one callable, so std::visit picks the body by the alternative's
// type. A lambda taking const auto& catches whatever no exact overload matches.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// clang 16 has no implicit guide for aggregates yet.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// One row of kKinds. Rows are found by the variant's index, so a new alternative needs its row at
// the same position. The array takes its size from the variant: a row forgotten at the end would
// still compile, with type 0 and an empty name.
struct Kind {
    std::uint8_t type;
    std::string_view name;
    IpcDirection direction;
};

constexpr auto S = IpcDirection::ServiceToHelper;
constexpr auto H = IpcDirection::HelperToService;

// In the variant's order.
constexpr std::array<Kind, std::variant_size_v<IpcMessage>> kKinds{{
    {msg_type::kConsentAsk, "ConsentAsk", S},
    {msg_type::kConsentReply, "ConsentReply", H},
    {msg_type::kCaptureStart, "CaptureStart", S},
    {msg_type::kCaptureStop, "CaptureStop", S},
    {msg_type::kKeyframeRequest, "KeyframeRequest", S},
    {msg_type::kFrame, "Frame", H},
    {msg_type::kCaptureFailed, "CaptureFailed", H},
    {msg_type::kInputOpen, "InputOpen", S},
    {msg_type::kInput, "Input", S},
    {msg_type::kReleaseAll, "ReleaseAll", S},
    {msg_type::kClipboard, "Clipboard", S},
    {msg_type::kFileChunk, "FileChunk", S},
    {msg_type::kInputFailed, "InputFailed", H},
    {msg_type::kShutdown, "Shutdown", S},
    {msg_type::kEndSession, "EndSession", H},
    {msg_type::kStatus, "Status", S},
}};

// Views the same bytes without a copy, so the result is valid only while the vector lives
// unchanged.
std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Two items come out as [first, second], each quoted, and an empty list as [].
std::string debug_strings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ", ";
        base::append_debug_quoted(out, items[i]);
    }
    out += ']';
    return out;
}

// An absent text prints as None, while one that is present but empty still prints inside Some(),
// so the two can be told apart.
std::string debug_optional(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", base::debug_quoted(*text)) : "None";
}

std::string debug_optional(const std::optional<std::vector<std::string>>& items) {
    return items ? fmt::format("Some({})", debug_strings(*items)) : "None";
}

// The names follow the order of InputMsg's alternatives, because index() selects among them:
// reordering that variant would misname inputs, and a sixth alternative would index past the
// array.
std::string_view input_kind(const proto::InputMsg& input) {
    static constexpr std::string_view kNames[] = {"Move", "Button", "Wheel", "Key", "ReleaseAll"};
    return kNames[input.index()];
}

// Gives ipc_decode_msg its refusals in its own return type, all of kind BadFrame.
std::expected<IpcMessage, IpcError> bad(std::string_view text) {
    return std::unexpected(IpcError::bad_frame(text));
}

}  // namespace

// The message must hold a value: index() of a valueless variant is npos, far outside the table.
// The two lookups below share this rule.
std::uint8_t ipc_type_of(const IpcMessage& message) {
    return kKinds[message.index()].type;
}

IpcDirection ipc_direction_of(const IpcMessage& message) {
    return kKinds[message.index()].direction;
}

std::string_view ipc_message_name(const IpcMessage& message) {
    return kKinds[message.index()].name;
}

// Settings, video, clipboard and file data appear only as byte counts, and an input only as its
// kind, which keeps the text short and their contents out of it. Alternatives without a payload
// reach the last lambda and print their bare name.
std::string debug_form(const IpcMessage& message) {
    return std::visit(
        Overloaded{
            [](const msg::ConsentAsk& m) {
                const auto& q = m.req;
                // Doubled braces are fmt's escape for literal ones. The session id prints as
                // decimal numbers, so bytes 0x01 and 0xFF show as 1, 255.
                return fmt::format(
                    "ConsentAsk {{ id: {}, req: ConsentWire {{ session_id: [{}], name: {}, "
                    "email: {}, company: {}, permissions: {}, unattended_requested: {} }} }}",
                    m.id, fmt::join(q.session_id, ", "), base::debug_quoted(q.name),
                    base::debug_quoted(q.email), base::debug_quoted(q.company),
                    debug_strings(q.permissions), q.unattended_requested);
            },
            [](const msg::ConsentReply& m) {
                return fmt::format("ConsentReply {{ id: {}, accept: {} }}", m.id,
                                   debug_optional(m.accept));
            },
            [](const msg::CaptureStart& m) {
                return fmt::format("CaptureStart({} bytes)", m.settings.size());
            },
            [](const msg::Frame& m) {
                return fmt::format("Frame {{ pts_90khz: {}, keyframe: {}, data: {} bytes }}",
                                   m.unit.pts_90khz, m.unit.keyframe, m.unit.data.size());
            },
            [](const msg::CaptureFailed& m) {
                return fmt::format("CaptureFailed({})", base::debug_quoted(m.text));
            },
            [](const msg::Input& m) { return fmt::format("Input({})", input_kind(m.input)); },
            [](const msg::Clipboard& m) {
                return fmt::format("Clipboard({} bytes)", m.bytes.size());
            },
            [](const msg::FileChunk& m) {
                return fmt::format("FileChunk({} bytes)", m.bytes.size());
            },
            [](const msg::InputFailed& m) {
                return fmt::format("InputFailed({})", base::debug_quoted(m.text));
            },
            [](const msg::Status& m) {
                const auto& s = m.status;
                return fmt::format(
                    "Status(StatusWire {{ device_name: {}, tenant: {}, device_id: {}, online: "
                    "{}, session: {} }})",
                    base::debug_quoted(s.device_name), debug_optional(s.tenant),
                    debug_optional(s.device_id), s.online, debug_optional(s.session));
            },
            [&](const auto&) { return std::string(ipc_message_name(message)); },
        },
        message);
}

namespace {

// Both overloads add the bare bytes, with no length or terminator: the frame's head alone tells
// where a payload ends.
void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}
void append(Bytes& out, const Bytes& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Appends the message's payload to `out`, which may already hold a frame's
// head: a frame is assembled in one buffer.
void append_payload(Bytes& out, const IpcMessage& message) {
    // Alternatives that carry nothing reach the empty lambda and add no bytes, as ipc_decode_msg
    // demands of them. A new alternative with data needs its own lambda here; without one it would
    // compile and go out empty.
    std::visit(
        Overloaded{
            [&](const msg::ConsentAsk& m) { append(out, ask_json(m.id, m.req)); },
            [&](const msg::ConsentReply& m) { append(out, reply_json(m.id, m.accept)); },
            [&](const msg::CaptureStart& m) { append(out, m.settings); },
            [&](const msg::Frame& m) {
                // Nine bytes precede the video data: eight of timestamp and one of keyframe flag.
                out.reserve(out.size() + m.unit.data.size() + 9);
                // Low byte first: a timestamp of 3000, or 0x0BB8, goes out as B8 0B and six zero
                // bytes.
                for (int i = 0; i < 8; ++i)
                    out.push_back(static_cast<std::uint8_t>(m.unit.pts_90khz >> (8 * i)));
                // Exactly 0 or 1, since the decoder refuses other values.
                out.push_back(m.unit.keyframe ? 1 : 0);
                append(out, m.unit.data);
            },
            [&](const msg::CaptureFailed& m) { append(out, m.text); },
            [&](const msg::Input& m) { append(out, proto::input_msg_serialize(m.input)); },
            [&](const msg::Clipboard& m) { append(out, m.bytes); },
            [&](const msg::FileChunk& m) { append(out, m.bytes); },
            [&](const msg::InputFailed& m) { append(out, m.text); },
            [&](const msg::Status& m) { append(out, status_json(m.status)); },
            [](const auto&) {},
        },
        message);
}

// The whole frame of a message, or "quadro grande demais".
std::expected<Bytes, IpcError> message_frame(const IpcMessage& message) {
    // Holds the head's place with zeros, since the length is known only after the payload is
    // appended. Building the payload behind it saves a second buffer and a copy.
    Bytes buf(5);
    append_payload(buf, message);
    const auto payload = buf.size() - 5;
    // Refused before any caller has written a byte, so an oversized message leaves the stream in
    // step.
    if (payload > kMaxFramePayload)
        return std::unexpected(IpcError::bad_frame(ipc_text::kFrameTooLarge));
    // The type byte counts: an empty payload of type 33 gives length 1 and the frame 01 00 00 00
    // 21 in hex. The limit just checked keeps the sum within 32 bits.
    const auto len = static_cast<std::uint32_t>(payload + 1);
    for (std::size_t i = 0; i < 4; ++i)
        buf[i] = static_cast<std::uint8_t>(len >> (8 * i));
    buf[4] = ipc_type_of(message);
    return buf;
}

}  // namespace

// Applies no size limit of its own; message_frame and ipc_write_frame are where an oversized
// payload is refused.
RawFrame ipc_encode_msg(const IpcMessage& message) {
    RawFrame out{ipc_type_of(message), {}};
    append_payload(out.payload, message);
    return out;
}

// Takes the payload by value so that messages made of raw bytes can take the buffer over instead
// of copying it. A known type decodes whichever end it came from; ipc_direction_of answers who may
// send it.
std::expected<IpcMessage, IpcError> ipc_decode_msg(std::uint8_t type, Bytes payload) {
    switch (type) {
        case msg_type::kConsentAsk: {
            // The result is an optional, so malformed text, a wrong record and trailing characters
            // all end in the same kBadJson.
            auto m = records::parse_whole<msg::ConsentAsk>(payload, records::read_ask);
            if (!m)
                return bad(ipc_text::kBadJson);
            return std::move(*m);
        }
        case msg_type::kConsentReply: {
            auto m = records::parse_whole<msg::ConsentReply>(payload, records::read_reply);
            if (!m)
                return bad(ipc_text::kBadJson);
            return std::move(*m);
        }
        case msg_type::kStatus: {
            auto m = records::parse_whole<StatusWire>(payload, records::read_status);
            if (!m)
                return bad(ipc_text::kBadJson);
            return msg::Status{std::move(*m)};
        }
        case msg_type::kInput: {
            auto m = proto::parse_input_msg(as_text(payload));
            if (!m)
                return bad(ipc_text::kBadJson);
            return msg::Input{std::move(*m)};
        }
        // The bytes of these three types are not interpreted here, so their content cannot make
        // decoding fail and an empty payload is accepted.
        case msg_type::kCaptureStart:
            return msg::CaptureStart{std::move(payload)};
        case msg_type::kClipboard:
            return msg::Clipboard{std::move(payload)};
        case msg_type::kFileChunk:
            return msg::FileChunk{std::move(payload)};
        case msg_type::kCaptureFailed:
        case msg_type::kInputFailed: {
            // Checked on the view before the string is made: bad bytes are refused, not repaired.
            if (!base::is_valid_utf8(as_text(payload)))
                return bad(ipc_text::kBadUtf8);
            std::string text(as_text(payload));
            if (type == msg_type::kCaptureFailed)
                return msg::CaptureFailed{std::move(text)};
            return msg::InputFailed{std::move(text)};
        }
        case msg_type::kFrame: {
            // Nine bytes are the least a video frame can have. The size is tested first because
            // payload[8] does not exist in a shorter one, and a flag such as 2 is refused rather
            // than taken as true.
            if (payload.size() < 9 || payload[8] > 1)
                return bad(ipc_text::kBadVideoFrame);
            msg::Frame frame;
            // Reverses the loop in append_payload. Each byte is widened to 64 bits before the
            // shift, as a plain byte would become an int and could not be shifted by 32 or more.
            // The |= needs the timestamp to start at zero.
            for (int i = 0; i < 8; ++i)
                frame.unit.pts_90khz |= std::uint64_t{payload[static_cast<std::size_t>(i)]}
                                        << (8 * i);
            frame.unit.keyframe = payload[8] == 1;
            // A payload of exactly nine bytes leaves the data empty.
            frame.unit.data.assign(payload.begin() + 9, payload.end());
            return frame;
        }
        case msg_type::kCaptureStop:
        case msg_type::kKeyframeRequest:
        case msg_type::kInputOpen:
        case msg_type::kReleaseAll:
        case msg_type::kShutdown:
        case msg_type::kEndSession: {
            // One check serves the six types that carry nothing: extra bytes are an error, not
            // ignored.
            if (!payload.empty())
                return bad(ipc_text::kUnexpectedPayload);
            // Only the six types of the outer labels get here, so default can only be kEndSession.
            // A type added to those labels needs a case here as well, or it would decode as
            // EndSession.
            switch (type) {
                case msg_type::kCaptureStop:
                    return msg::CaptureStop{};
                case msg_type::kKeyframeRequest:
                    return msg::KeyframeRequest{};
                case msg_type::kInputOpen:
                    return msg::InputOpen{};
                case msg_type::kReleaseAll:
                    return msg::ReleaseAll{};
                case msg_type::kShutdown:
                    return msg::Shutdown{};
                default:
                    return msg::EndSession{};
            }
        }
        default:
            return bad(ipc_text::kUnknownType);
    }
}

// Writes a batch of one, viewing the message in place.
std::expected<void, IpcError> ipc_write_msg(platform::ByteStream& writer,
                                            const IpcMessage& message) {
    return ipc_write_msgs(writer, std::span(&message, 1));
}

// Encodes every frame before writing the first byte, so one oversized message keeps the whole
// batch from being sent. A single write and a single flush then serve all of them, in the order
// given. An empty batch still reaches both calls, with no bytes.
std::expected<void, IpcError> ipc_write_msgs(platform::ByteStream& writer,
                                             std::span<const IpcMessage> messages) {
    Bytes all;
    for (const auto& message : messages) {
        auto frame = message_frame(message);
        if (!frame)
            return std::unexpected(frame.error());
        // True only for the first frame, as a frame has at least five bytes. Taking its buffer
        // over spares a lone message a copy.
        if (all.empty())
            all = std::move(*frame);
        else
            all.insert(all.end(), frame->begin(), frame->end());
    }
    if (auto w = platform::write_all(writer, all); !w)
        return std::unexpected(IpcError::from_io(w.error()));
    if (auto f = writer.flush(); !f)
        return std::unexpected(IpcError::from_io(f.error()));
    return {};
}

// For a peer that may have stopped reading: the write gives up once the bound has passed. A
// time-out can leave part of the frame in the pipe, after which a reader could no longer find the
// next frame's start. It writes to the pipe itself, not through a ByteStream, so there is no
// flush.
std::expected<void, IpcError> ipc_write_msg_within(const IpcWriter& writer,
                                                   const IpcMessage& message,
                                                   std::chrono::milliseconds bound) {
    auto frame = message_frame(message);
    if (!frame)
        return std::unexpected(frame.error());
    if (auto w = platform::pipe_write_all_within(writer.pipe(), *frame, bound); !w)
        return std::unexpected(IpcError::from_io(w.error()));
    return {};
}

// Framing errors pass through unchanged, so Closed stays distinct from an Io failure. When
// decoding fails instead, the whole frame has already been taken and the stream stands at the next
// one.
std::expected<IpcMessage, IpcError> ipc_read_msg(platform::ByteStream& reader) {
    auto frame = ipc_read_frame(reader);
    if (!frame)
        return std::unexpected(frame.error());
    return ipc_decode_msg(frame->type, std::move(frame->payload));
}

}  // namespace zel::ipc
