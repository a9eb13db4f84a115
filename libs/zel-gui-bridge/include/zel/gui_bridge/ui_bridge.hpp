#pragma once
// The interface model of the session helper: everything the windows show,
// and the one place where the helper's worker threads meet the interface
// thread. Workers change it; every visible change calls the waker, and the
// interface thread redraws from a snapshot. The user's answers come back
// through `decide` and `request_end_session`.
//
// Three locks (state, waker, end-session handler), never held together;
// callbacks and channel sends run with no lock held.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zel/ipc/consent_wire.hpp"

namespace zel::gui_bridge {

using ipc::ConsentWire;

struct Requester {
    std::string name;
    std::string email;
    std::string company;
    friend bool operator==(const Requester&, const Requester&) = default;
};

// The consent question on screen.
struct ConsentPrompt {
    std::string name;
    std::string email;
    std::string company;
    std::vector<std::string> permissions;  // in the operator's order
    std::uint64_t id = 0;
    std::uint64_t timeout_secs = 0;  // whole seconds of the asker's time-out
    bool unattended = false;
    friend bool operator==(const ConsentPrompt&, const ConsentPrompt&) = default;
};

struct SessionInfo {
    std::vector<std::string> permissions;  // granted names
    std::optional<Requester> requester;
    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// The host view's data, filled from the service's status.
struct HostStatus {
    std::string device_name;
    std::optional<std::string> tenant;
    std::optional<std::string> device_id;
    bool online = false;
    bool service_connected = false;
    friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

// `key` is a notice key without its "notice." prefix ("session_ended").
struct Notice {
    std::string key;
    std::optional<std::string> value;  // fills "{value}"
    friend bool operator==(const Notice&, const Notice&) = default;
};

struct FinishInfo {
    std::string reason;
    std::optional<std::string> code;
    friend bool operator==(const FinishInfo&, const FinishInfo&) = default;
};

struct OfferInfo {
    std::string id_text;    // grouped by three
    std::string code_text;  // digits grouped by four
    std::uint64_t minutes = 0;
    friend bool operator==(const OfferInfo&, const OfferInfo&) = default;
};

// A deep copy of what the windows show; never the pending requests.
struct UiSnapshot {
    std::optional<OfferInfo> offer;
    std::optional<ConsentPrompt> prompt;
    std::optional<SessionInfo> session;
    std::optional<HostStatus> host;
    std::optional<Notice> notice;
    std::optional<FinishInfo> finish;
    bool host_mode = false;
    friend bool operator==(const UiSnapshot&, const UiSnapshot&) = default;
};

enum class [[nodiscard]] UiError : std::uint8_t{
    InvalidChoice,   // "decisão inválida"
    UnknownRequest,  // "pedido de acesso inexistente ou já encerrado"
    NothingToEnd,    // "nada a encerrar"
};
std::string_view to_text(UiError error);

// The user's answer as text, and its decision code.
inline constexpr std::string_view kChoiceAllow = "allow";         // 0
inline constexpr std::string_view kChoiceViewOnly = "view_only";  // 1
inline constexpr std::string_view kChoiceDeny = "deny";           // 2
inline constexpr std::uint8_t kDecisionAllow = 0;
inline constexpr std::uint8_t kDecisionViewOnly = 1;
inline constexpr std::uint8_t kDecisionDeny = 2;

// The names a decision grants out of the requested ones; none is a refusal.
[[nodiscard]] std::optional<std::vector<std::string>> granted_permissions(
    std::uint8_t decision, const std::vector<std::string>& requested);

using UiWaker = std::function<void(const UiSnapshot&)>;
using EndSessionHandler = std::function<void()>;

class UiBridge {
    struct Private {};

  public:
    // All optional fields absent, first request id 1, no waker, no handler.
    [[nodiscard]] static std::shared_ptr<UiBridge> create(bool host_mode);
    UiBridge(Private, bool host_mode);
    ~UiBridge();
    UiBridge(const UiBridge&) = delete;
    UiBridge& operator=(const UiBridge&) = delete;

    // Replaces the waker and calls the new one at once with the current state.
    void set_waker(UiWaker waker);
    void set_end_session_handler(EndSessionHandler handler);

    void set_host_status(HostStatus status);
    void session_started(std::vector<std::string> permissions);
    void session_ended();

    // Shows the question and blocks until it is decided, refused, timed out,
    // closed by a finish, or `stop` is requested (counted as a time-out).
    // The granted names, or none.
    [[nodiscard]] std::optional<std::vector<std::string>> request_consent(
        const ConsentWire& request, std::chrono::nanoseconds timeout, std::stop_token stop = {});

    [[nodiscard]] std::expected<void, UiError> decide(std::uint64_t id, std::string_view choice);
    // Ends request `id` as its time-out would, answered by nobody: its asker
    // returns none and the notice becomes "consent_timeout". For a question
    // the window cannot show whole.
    [[nodiscard]] std::expected<void, UiError> expire(std::uint64_t id);
    // Denies every waiting request.
    void refuse_pending();
    // Refuses pending requests, then runs the handler on the calling thread.
    [[nodiscard]] std::expected<void, UiError> request_end_session();

    [[nodiscard]] UiSnapshot snapshot() const;

    // Parvel mode only; nothing in the host calls these.
    void set_offer(std::string_view public_id, std::string_view access_code, std::uint64_t minutes);
    void set_notice(std::string key, std::optional<std::string> value);
    void set_finish(std::string reason, std::optional<std::string> code);

  private:
    struct State;

    void notify();

    mutable std::mutex state_mutex_;
    std::unique_ptr<State> state_;  // guarded by state_mutex_
    std::mutex waker_mutex_;
    std::shared_ptr<const UiWaker> waker_;
    std::mutex handler_mutex_;
    std::shared_ptr<const EndSessionHandler> handler_;
};

// The Parvel offer's display forms: the public id without white space in
// groups of three characters; the access code's ASCII digits in groups of four.
std::string offer_id_text(std::string_view public_id);
std::string offer_code_text(std::string_view access_code);

}  // namespace zel::gui_bridge
