#pragma once
// The signalling messages: the 19 kinds that agent, signalling service and
// operator exchange as one JSON object per WebSocket text frame, and the
// codec that reads and writes them.
//
//     auto text = encode_message(Message{Hello{1, Role::Agent}}, kMaxMessage);
//     // {"type":"hello","protocol_version":1,"role":"agent"}
//     auto msg = decode_message(frame, kMaxMessage);
//     if (!msg) log(to_text(msg.error()));

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zel/proto/secret.hpp"
#include "zel/proto/session_id.hpp"
#include "zel/proto/text.hpp"

namespace zel::proto {

using Nonce16 = std::array<std::uint8_t, 16>;
using Value32 = std::array<std::uint8_t, 32>;
using ByteString = std::vector<std::uint8_t>;

// Bytes that are a secret on their way in (a session authorization): zeroed
// before their memory goes back to the heap. Plain bytes are copied in; a
// plain vector handed over is wiped once copied.
class SecretBytes : public std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>> {
    using Base = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

  public:
    SecretBytes() = default;
    SecretBytes(std::initializer_list<std::uint8_t> bytes) : Base(bytes) {}
    SecretBytes(std::span<const std::uint8_t> bytes) : Base(bytes.begin(), bytes.end()) {}
    SecretBytes(const ByteString& bytes) : Base(bytes.begin(), bytes.end()) {}
    SecretBytes(ByteString&& bytes) : Base(bytes.begin(), bytes.end()) {
        if (!bytes.empty())
            secure_zero(bytes.data(), bytes.size());
    }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        return static_cast<const Base&>(a) == static_cast<const Base&>(b);
    }
};

// Enumerations, in declared order; wire_name gives the JSON string.

enum class Role { Agent, Operator };
enum class Scope { Host, Parvel };
enum class ConsentDecision { Accepted, Rejected };
enum class ReauthorizationReason { Periodic, Reconnection, PermissionsChanged };
enum class SessionEndReason {
    EndedByAgent,
    EndedByOperator,
    EndedByAdmin,
    Expired,
    Revoked,
    ConsentRejected,
    ConsentTimeout,
    NegotiationFailed,
    ReconnectWindowExceeded,
    AuthorizationInvalid,
    AuthorizationUnavailable,
    AuthorizationExpired,
    CapacityExhausted,
};

std::string_view wire_name(Role v);
std::string_view wire_name(Scope v);
std::string_view wire_name(ConsentDecision v);
std::string_view wire_name(ReauthorizationReason v);
std::string_view wire_name(SessionEndReason v);
// The variant's own name ("EndedByAgent"), as diagnostics show it.
std::string_view debug_name(SessionEndReason v);

// The records, members in the order they are written.

struct Hello {
    std::uint64_t protocol_version = 1;  // at least 1
    Role role = Role::Agent;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct HelloAck {
    std::uint64_t protocol_version = 1;
    friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

struct OperatorAuthChallenge {
    SessionId session_id;
    Value32 server_nonce{};
    friend bool operator==(const OperatorAuthChallenge&, const OperatorAuthChallenge&) = default;
};

// Operator side. The token is zeroed whenever it is released; the debug form
// shows neither member.
struct OperatorAuth {
    Secret32 token;
    ByteString proof;  // 1 to 768 bytes
    friend bool operator==(const OperatorAuth&, const OperatorAuth&) = default;
};

struct OperatorAuthOk {
    SessionId session_id;
    friend bool operator==(const OperatorAuthOk&, const OperatorAuthOk&) = default;
};

// As read, before the scope rule.
struct SessionRequestRaw {
    SessionId session_id;
    Scope scope = Scope::Host;
    std::optional<PublicId> public_id;
    friend bool operator==(const SessionRequestRaw&, const SessionRequestRaw&) = default;
};

// After the scope rule: a public id exactly for a Parvel request. Writing
// does not check it.
struct SessionRequest {
    SessionId session_id;
    Scope scope = Scope::Host;
    std::optional<PublicId> public_id;
    friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};

struct AuthorizationChallenge {
    SessionId session_id;
    Nonce16 nonce_agent{};
    friend bool operator==(const AuthorizationChallenge&, const AuthorizationChallenge&) = default;
};

struct Authorization {
    SessionId session_id;
    SecretBytes cose_sign1;  // 1 to 6144 bytes
    friend bool operator==(const Authorization&, const Authorization&) = default;
};

struct SdpOffer {
    SessionId session_id;
    Sdp sdp;
    Nonce16 nonce_operator{};
    friend bool operator==(const SdpOffer&, const SdpOffer&) = default;
};

struct SdpAnswer {
    SessionId session_id;
    Sdp sdp;
    Nonce16 nonce_agent{};
    friend bool operator==(const SdpAnswer&, const SdpAnswer&) = default;
};

struct SessionContext {
    SessionId session_id;
    Role role = Role::Operator;  // whose context it is
    ByteString cose_sign1;
    friend bool operator==(const SessionContext&, const SessionContext&) = default;
};

struct IceCandidate {
    SessionId session_id;
    Candidate candidate;
    std::optional<SdpMid> sdp_mid;                 // written as null when empty
    std::optional<std::uint64_t> sdp_mline_index;  // written as null when empty
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct ConsentRaw {
    SessionId session_id;
    ConsentDecision decision = ConsentDecision::Rejected;
    std::vector<Permission> accepted_permissions;
    friend bool operator==(const ConsentRaw&, const ConsentRaw&) = default;
};

// After the consent rules: at most 32 distinct permissions, none when
// rejected. Writing does not check them.
struct Consent {
    SessionId session_id;
    ConsentDecision decision = ConsentDecision::Rejected;
    std::vector<Permission> accepted_permissions;
    friend bool operator==(const Consent&, const Consent&) = default;
};

struct PakeRaw {
    SessionId session_id;
    Role role = Role::Agent;  // the sender
    std::uint8_t seq = 0;     // 0 to 7
    std::optional<Nonce16> nonce_operator;
    ByteString payload;  // 1 to 384 bytes
    friend bool operator==(const PakeRaw&, const PakeRaw&) = default;
};

// After the nonce rule: nonce_operator exactly in the operator's seq 0.
struct Pake {
    SessionId session_id;
    Role role = Role::Agent;
    std::uint8_t seq = 0;
    std::optional<Nonce16> nonce_operator;
    ByteString payload;
    friend bool operator==(const Pake&, const Pake&) = default;
};

struct PakeResult {
    SessionId session_id;
    ByteString cose_sign1;
    friend bool operator==(const PakeResult&, const PakeResult&) = default;
};

struct PakeFailed {
    SessionId session_id;
    friend bool operator==(const PakeFailed&, const PakeFailed&) = default;
};

struct ReauthorizationRequired {
    SessionId session_id;
    ReauthorizationReason reason = ReauthorizationReason::Periodic;
    friend bool operator==(const ReauthorizationRequired&,
                           const ReauthorizationRequired&) = default;
};

struct SessionEnd {
    SessionId session_id;
    SessionEndReason reason = SessionEndReason::EndedByAgent;
    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

struct ErrorMessage {
    ErrorCode code;
    TraceId trace_id;
    std::optional<SessionId> session_id;
    friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

// The cross-member rules; the error is the rule's fixed text.
[[nodiscard]] std::expected<SessionRequest, std::string_view> check_session_request(SessionRequestRaw raw);
std::expected<Consent, std::string_view> check_consent(ConsentRaw raw);
[[nodiscard]] std::expected<Pake, std::string_view> check_pake(PakeRaw raw);

// The kinds, in the order of their variants in Message.
enum class MessageKind {
    Hello,
    HelloAck,
    OperatorAuthChallenge,
    OperatorAuth,
    OperatorAuthOk,
    SessionRequest,
    AuthorizationChallenge,
    Authorization,
    SdpOffer,
    SdpAnswer,
    SessionContext,
    IceCandidate,
    Consent,
    Pake,
    PakeResult,
    PakeFailed,
    ReauthorizationRequired,
    SessionEnd,
    Error,
};
inline constexpr std::size_t kMessageKindCount = 19;

class Message {
  public:
    using Body = std::variant<Hello, HelloAck, OperatorAuthChallenge, OperatorAuth, OperatorAuthOk,
                              SessionRequest, AuthorizationChallenge, Authorization, SdpOffer,
                              SdpAnswer, SessionContext, IceCandidate, Consent, Pake, PakeResult,
                              PakeFailed, ReauthorizationRequired, SessionEnd, ErrorMessage>;

    template <class T>
    requires std::is_constructible_v<Body, T&&> Message(T&& record)  // NOLINT: implicit
        : body_(std::forward<T>(record)) {}

    MessageKind kind() const { return static_cast<MessageKind>(body_.index()); }
    const Body& body() const { return body_; }
    Body& body() { return body_; }

    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&body_);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(body_);
    }

    // None for hello, hello_ack and operator_auth; for error, as it carries
    // one; the message's session otherwise.
    const SessionId* session_id() const;

    friend bool operator==(const Message&, const Message&) = default;

  private:
    Body body_;
};

// The "type" value of the kind ("hello", ..., "error"); a constant text.
std::string_view f5_message_kind_name(const Message& message);
std::string_view f5_message_kind_name(MessageKind kind);

// The error of both codec operations.
struct [[nodiscard]] F5CodecError {
    enum class Kind { TooLarge, OutOfContract };
    static constexpr Kind TooLarge = Kind::TooLarge;
    static constexpr Kind OutOfContract = Kind::OutOfContract;
    Kind kind = Kind::OutOfContract;
    std::string reason;  // OutOfContract only

    static F5CodecError too_large() { return {Kind::TooLarge, {}}; }
    static F5CodecError out_of_contract(std::string reason) {
        return {Kind::OutOfContract, std::move(reason)};
    }
    friend bool operator==(const F5CodecError&, const F5CodecError&) = default;
};

// "mensagem acima do tamanho máximo" / "mensagem fora do contrato: {reason}".
std::string to_text(const F5CodecError& error);

// The compact JSON text, "type" first; TooLarge when longer than `limit`
// bytes. No rule is checked: the record is written as given.
[[nodiscard]] std::expected<std::string, F5CodecError> encode_message(const Message& message, std::size_t limit);

// One received frame; TooLarge when longer than `limit` bytes (nothing of it
// is read then), OutOfContract with the first fault otherwise.
[[nodiscard]] std::expected<Message, F5CodecError> decode_message(std::string_view text, std::size_t limit);

// Diagnostic forms, as logs show them. The operator's token and proof are
// shown only as "[REDIGIDO]".
std::string debug_form(const OperatorAuth& record);
std::string debug_form(const Message& message);

}  // namespace zel::proto
