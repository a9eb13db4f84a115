/*
 * Reads and writes the JSON payloads of ConsentAsk, ConsentReply and Status. Each reader gives
 * read_record a table of fields and a callback, which receives a field's position in that table
 * and reads the value into the matching member. The writers spell out the same keys by hand, so a
 * renamed, added or moved field has to be changed in the table, the callback and the writer
 * together.
 */
#include "records.hpp"

#include "zel/json/writer.hpp"

namespace zel::ipc {

namespace records {

namespace {

// read_consent_wire selects by position in this list: session_id is 0 and unattended_requested is
// 5. Moving an entry without its case would read a value into the wrong member.
constexpr json::Field kConsentWireFields[] = {
    {"session_id", true}, {"name", true},        {"email", true},
    {"company", true},    {"permissions", true}, {"unattended_requested", true}};
constexpr json::Record kConsentWire{"struct ConsentWire", kConsentWireFields};

constexpr json::Field kAskFields[] = {{"id", true}, {"req", true}};
constexpr json::Record kAsk{"struct AskJson", kAskFields};

constexpr json::Field kReplyFields[] = {{"id", true}, {"accept", false}};
constexpr json::Record kReply{"struct ReplyJson", kReplyFields};

// The flag is false for tenant, device_id and session, the members that are optional and that
// status_json writes as null when absent.
constexpr json::Field kStatusFields[] = {{"device_name", true},
                                         {"tenant", false},
                                         {"device_id", false},
                                         {"online", true},
                                         {"session", false}};
constexpr json::Record kStatus{"struct StatusWire", kStatusFields};

// Accepts exactly sixteen numbers from 0 to 255, with n counting those stored. After a failure out
// may be partly filled, so the caller must discard it, as parse_whole does.
json::Status read_session_id(json::Reader& r, std::array<std::uint8_t, 16>& out) {
    std::size_t n = 0;
    auto s = r.read_array(
        [&](json::Reader& r) -> json::Status {
            std::uint64_t v = 0;
            if (auto s = r.read_u64(v, "u8", 255); !s)
                return s;
            // Stands before the store: with sixteen numbers in place, a seventeenth is refused
            // instead of being written past the array.
            if (n == out.size())
                return std::unexpected(r.fail("invalid length, expected an array of length 16"));
            // The cast loses nothing, since read_u64 was given 255 as its limit.
            out[n++] = static_cast<std::uint8_t>(v);
            return {};
        },
        "an array of length 16");
    if (!s)
        return s;
    // Catches short arrays, which the callback cannot see: [1, 2, 3] ends with n at 3.
    if (n != out.size())
        return std::unexpected(r.fail("invalid length, expected an array of length 16"));
    return {};
}

void write_strings(json::Writer& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const auto& item : items)
        w.string(item);
    w.end_array();
}

// An absent list becomes null and an empty one [], so the two stay apart on the wire.
void write_optional_strings(json::Writer& w, const std::optional<std::vector<std::string>>& items) {
    if (items)
        write_strings(w, *items);
    else
        w.null();
}

// The caller has already written the key, so a value must follow even when there is no text. Null
// stands for absent; an empty string is still written as a string.
void write_optional(json::Writer& w, const std::optional<std::string>& text) {
    if (text)
        w.string(*text);
    else
        w.null();
}

void write_consent_wire(json::Writer& w, const ConsentWire& req) {
    w.begin_object();
    w.key("session_id");
    // The id travels as sixteen decimal numbers, the form read_session_id expects, not as hex
    // text: bytes 0x00 and 0xFF become 0 and 255.
    w.begin_array();
    for (auto b : req.session_id)
        w.u64(b);
    w.end_array();
    w.key("name");
    w.string(req.name);
    w.key("email");
    w.string(req.email);
    w.key("company");
    w.string(req.company);
    w.key("permissions");
    write_strings(w, req.permissions);
    w.key("unattended_requested");
    w.boolean(req.unattended_requested);
    w.end_object();
}

}  // namespace

json::Status read_consent_wire(json::Reader& r, ConsentWire& out) {
    return r.read_record(kConsentWire, [&](std::size_t field, json::Reader& r) -> json::Status {
        switch (field) {
            case 0:
                return read_session_id(r, out.session_id);
            case 1:
                return r.read(out.name);
            case 2:
                return r.read(out.email);
            case 3:
                return r.read(out.company);
            case 4:
                return r.read(out.permissions);
            // Position 5, the only one of the table not named above.
            default:
                return r.read(out.unattended_requested);
        }
    });
}

// The nested req is read from the same input by read_consent_wire, so a fault inside it fails the
// whole ask.
json::Status read_ask(json::Reader& r, msg::ConsentAsk& out) {
    return r.read_record(kAsk, [&](std::size_t field, json::Reader& r) -> json::Status {
        if (field == 0)
            return r.read(out.id);
        return read_consent_wire(r, out.req);
    });
}

json::Status read_reply(json::Reader& r, msg::ConsentReply& out) {
    return r.read_record(kReply, [&](std::size_t field, json::Reader& r) -> json::Status {
        if (field == 0)
            return r.read(out.id);
        return r.read(out.accept);
    });
}

json::Status read_status(json::Reader& r, StatusWire& out) {
    return r.read_record(kStatus, [&](std::size_t field, json::Reader& r) -> json::Status {
        switch (field) {
            case 0:
                return r.read(out.device_name);
            case 1:
                return r.read(out.tenant);
            case 2:
                return r.read(out.device_id);
            case 3:
                return r.read(out.online);
            // Position 4, session; a sixth field in kStatus would land here too unless it got its
            // own case.
            default:
                return r.read(out.session);
        }
    });
}

}  // namespace records

// The counterpart of read_ask: id first, then the whole consent record as a nested object under
// req.
std::string ask_json(std::uint64_t id, const ConsentWire& req) {
    json::Writer w(json::Style::Compact, 128);
    w.begin_object();
    w.key("id");
    w.u64(id);
    w.key("req");
    records::write_consent_wire(w, req);
    w.end_object();
    return w.take();
}

// With id 7 and no list, the text holds id 7 and accept null: the key is written even when there
// is nothing to accept.
std::string reply_json(std::uint64_t id, const std::optional<std::vector<std::string>>& accept) {
    json::Writer w(json::Style::Compact, 128);
    w.begin_object();
    w.key("id");
    w.u64(id);
    w.key("accept");
    records::write_optional_strings(w, accept);
    w.end_object();
    return w.take();
}

// Writes all five keys of kStatus in the table's order, with null for absent values rather than
// leaving their keys out.
std::string status_json(const StatusWire& status) {
    json::Writer w(json::Style::Compact, 128);
    w.begin_object();
    w.key("device_name");
    w.string(status.device_name);
    w.key("tenant");
    records::write_optional(w, status.tenant);
    w.key("device_id");
    records::write_optional(w, status.device_id);
    w.key("online");
    w.boolean(status.online);
    w.key("session");
    records::write_optional_strings(w, status.session);
    w.end_object();
    return w.take();
}

}  // namespace zel::ipc
