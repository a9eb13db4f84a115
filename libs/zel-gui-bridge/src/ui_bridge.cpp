#include "zel/gui_bridge/ui_bridge.hpp"

#include <unicode/uchar.h>

#include <condition_variable>
#include <utility>

#include "zel/base/utf8.hpp"

namespace zel::gui_bridge {
namespace {

// One decision code from one sender to one asker. A send fails once the
// asker has stopped waiting; dropping the sender without a send closes the
// channel, which ends the asker's wait at once.
class DecisionChannel {
  public:
    bool send(std::uint8_t code) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_ || value_) {
            return false;
        }
        value_ = code;
        cv_.notify_all();
        return true;
    }

    void close() {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
        cv_.notify_all();
    }

    // The code, or none on time-out, stop or a closed channel; in those
    // cases any later send fails.
    std::optional<std::uint8_t> wait(std::chrono::steady_clock::time_point deadline,
                                     std::stop_token stop) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, stop, deadline, [&] { return value_.has_value() || sender_closed_; });
        if (!value_) {
            receiver_gone_ = true;
        }
        return value_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::optional<std::uint8_t> value_;
    bool sender_closed_ = false;
    bool receiver_gone_ = false;
};

// The sending end: closes the channel when dropped.
class DecisionSender {
  public:
    explicit DecisionSender(std::shared_ptr<DecisionChannel> channel)
        : channel_(std::move(channel)) {}
    DecisionSender(DecisionSender&&) noexcept = default;
    DecisionSender& operator=(DecisionSender&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    DecisionSender(const DecisionSender&) = delete;
    DecisionSender& operator=(const DecisionSender&) = delete;
    ~DecisionSender() { close(); }

    bool send(std::uint8_t code) const { return channel_ && channel_->send(code); }

  private:
    void close() {
        if (channel_) {
            channel_->close();
            channel_.reset();
        }
    }
    std::shared_ptr<DecisionChannel> channel_;
};

struct PendingConsent {
    DecisionSender sender;
    Requester requester;
};

// Far enough for any prompt, near enough that the clock arithmetic of the
// wait cannot overflow.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 10);

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout <= std::chrono::nanoseconds::zero()) {
        return now;
    }
    if (timeout > kLongestWait) {
        return now + kLongestWait;
    }
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

std::uint64_t whole_seconds(std::chrono::nanoseconds timeout) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::optional<std::uint8_t> decision_code(std::string_view choice) {
    if (choice == kChoiceAllow) {
        return kDecisionAllow;
    }
    if (choice == kChoiceViewOnly) {
        return kDecisionViewOnly;
    }
    if (choice == kChoiceDeny) {
        return kDecisionDeny;
    }
    return std::nullopt;
}

// Joins groups of `size` characters (code points) with single spaces.
std::string grouped(const std::u32string& chars, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (i > 0 && i % size == 0) {
            out.push_back(' ');
        }
        base::append_utf8(out, chars[i]);
    }
    return out;
}

}  // namespace

struct UiBridge::State {
    std::optional<OfferInfo> offer;
    std::optional<ConsentPrompt> prompt;
    std::optional<SessionInfo> session;
    std::optional<HostStatus> host;
    std::optional<Notice> notice;
    std::optional<FinishInfo> finish;
    bool host_mode = false;
    std::optional<Requester> last_requester;
    std::map<std::uint64_t, PendingConsent> pending;
    std::uint64_t next_id = 1;
};

std::string_view to_text(UiError error) {
    switch (error) {
        case UiError::InvalidChoice:
            return "decisão inválida";
        case UiError::UnknownRequest:
            return "pedido de acesso inexistente ou já encerrado";
        case UiError::NothingToEnd:
            return "nada a encerrar";
    }
    return "decisão inválida";
}

std::optional<std::vector<std::string>> granted_permissions(
    std::uint8_t decision, const std::vector<std::string>& requested) {
    switch (decision) {
        case kDecisionAllow:
            if (requested.empty()) {
                return std::nullopt;
            }
            return requested;
        case kDecisionViewOnly:
            for (const auto& name : requested) {
                if (name == "view") {
                    return std::vector<std::string>{"view"};
                }
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::string offer_id_text(std::string_view public_id) {
    std::u32string chars;
    std::size_t pos = 0;
    while (pos < public_id.size()) {
        bool ok = true;
        const char32_t cp = base::decode_utf8(public_id, pos, ok);
        if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) {
            chars.push_back(cp);
        }
    }
    return grouped(chars, 3);
}

std::string offer_code_text(std::string_view access_code) {
    std::u32string digits;
    for (const char c : access_code) {
        if (c >= '0' && c <= '9') {
            digits.push_back(static_cast<char32_t>(c));
        }
    }
    return grouped(digits, 4);
}

std::shared_ptr<UiBridge> UiBridge::create(bool host_mode) {
    return std::make_shared<UiBridge>(Private{}, host_mode);
}

UiBridge::UiBridge(Private, bool host_mode) : state_(std::make_unique<State>()) {
    state_->host_mode = host_mode;
}

UiBridge::~UiBridge() = default;

UiSnapshot UiBridge::snapshot() const {
    std::lock_guard lock(state_mutex_);
    return UiSnapshot{state_->offer,  state_->prompt, state_->session,  state_->host,
                      state_->notice, state_->finish, state_->host_mode};
}

void UiBridge::notify() {
    const UiSnapshot snap = snapshot();
    std::shared_ptr<const UiWaker> waker;
    {
        std::lock_guard lock(waker_mutex_);
        waker = waker_;
    }
    if (waker && *waker) {
        (*waker)(snap);
    }
}

void UiBridge::set_waker(UiWaker waker) {
    std::shared_ptr<const UiWaker> previous;
    {
        std::lock_guard lock(waker_mutex_);
        previous = std::exchange(waker_, std::make_shared<const UiWaker>(std::move(waker)));
    }
    previous.reset();  // released outside the lock: its captures may be heavy
    notify();
}

void UiBridge::set_end_session_handler(EndSessionHandler handler) {
    std::shared_ptr<const EndSessionHandler> previous;
    {
        std::lock_guard lock(handler_mutex_);
        previous =
            std::exchange(handler_, std::make_shared<const EndSessionHandler>(std::move(handler)));
    }
}

void UiBridge::set_host_status(HostStatus status) {
    {
        std::lock_guard lock(state_mutex_);
        state_->host = std::move(status);
    }
    notify();
}

void UiBridge::session_started(std::vector<std::string> permissions) {
    {
        std::lock_guard lock(state_mutex_);
        state_->session = SessionInfo{std::move(permissions), state_->last_requester};
        state_->notice.reset();
    }
    notify();
}

void UiBridge::session_ended() {
    {
        std::lock_guard lock(state_mutex_);
        const bool had_session = state_->session.has_value();
        state_->session.reset();
        if (had_session) {
            state_->notice = Notice{"session_ended", std::nullopt};
        }
        state_->last_requester.reset();
    }
    notify();
}

std::optional<std::vector<std::string>> UiBridge::request_consent(const ConsentWire& request,
                                                                  std::chrono::nanoseconds timeout,
                                                                  std::stop_token stop) {
    auto channel = std::make_shared<DecisionChannel>();
    const auto deadline = deadline_after(timeout);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_mutex_);
        id = state_->next_id++;
        state_->pending.emplace(
            id, PendingConsent{DecisionSender(channel),
                               Requester{request.name, request.email, request.company}});
        state_->prompt = ConsentPrompt{request.name,
                                       request.email,
                                       request.company,
                                       request.permissions,
                                       id,
                                       whole_seconds(timeout),
                                       request.unattended_requested};
        state_->notice.reset();
    }
    notify();

    const std::optional<std::uint8_t> code = channel->wait(deadline, std::move(stop));

    std::optional<PendingConsent> dropped;  // closed after the lock is released
    {
        std::lock_guard lock(state_mutex_);
        if (auto it = state_->pending.find(id); it != state_->pending.end()) {
            dropped.emplace(std::move(it->second));
            state_->pending.erase(it);
        }
        if (state_->prompt && state_->prompt->id == id) {
            state_->prompt.reset();
        }
        if (!code && !state_->finish) {
            state_->notice = Notice{"consent_timeout", std::nullopt};
        }
    }
    dropped.reset();
    notify();

    if (!code) {
        return std::nullopt;
    }
    return granted_permissions(*code, request.permissions);
}

std::expected<void, UiError> UiBridge::decide(std::uint64_t id, std::string_view choice) {
    const std::optional<std::uint8_t> code = decision_code(choice);
    if (!code) {
        return std::unexpected(UiError::InvalidChoice);
    }
    std::optional<PendingConsent> entry;
    {
        std::lock_guard lock(state_mutex_);
        auto it = state_->pending.find(id);
        if (it == state_->pending.end()) {
            return std::unexpected(UiError::UnknownRequest);
        }
        entry.emplace(std::move(it->second));
        state_->pending.erase(it);
        if (*code == kDecisionDeny) {
            state_->notice = Notice{"consent_rejected", std::nullopt};
        } else {
            state_->last_requester = entry->requester;
        }
    }
    // The woken asker clears its prompt and notifies.
    if (!entry->sender.send(*code)) {
        return std::unexpected(UiError::UnknownRequest);
    }
    return {};
}

std::expected<void, UiError> UiBridge::expire(std::uint64_t id) {
    std::optional<PendingConsent> entry;
    {
        std::lock_guard lock(state_mutex_);
        auto it = state_->pending.find(id);
        if (it == state_->pending.end()) {
            return std::unexpected(UiError::UnknownRequest);
        }
        entry.emplace(std::move(it->second));
        state_->pending.erase(it);
    }
    // Dropped without a code, outside the lock: the asker's wait ends as at
    // its deadline, and it clears its prompt and notifies.
    entry.reset();
    return {};
}

void UiBridge::refuse_pending() {
    std::map<std::uint64_t, PendingConsent> taken;
    {
        std::lock_guard lock(state_mutex_);
        taken.swap(state_->pending);
    }
    for (auto& [id, entry] : taken) {
        (void)entry.sender.send(kDecisionDeny);  // an asker that has gone is fine
    }
}

std::expected<void, UiError> UiBridge::request_end_session() {
    std::shared_ptr<const EndSessionHandler> handler;
    {
        std::lock_guard lock(handler_mutex_);
        handler = handler_;
    }
    if (!handler || !*handler) {
        return std::unexpected(UiError::NothingToEnd);
    }
    refuse_pending();
    (*handler)();
    return {};
}

void UiBridge::set_offer(std::string_view public_id, std::string_view access_code,
                         std::uint64_t minutes) {
    OfferInfo offer{offer_id_text(public_id), offer_code_text(access_code), minutes};
    {
        std::lock_guard lock(state_mutex_);
        state_->offer = std::move(offer);
    }
    notify();
}

void UiBridge::set_notice(std::string key, std::optional<std::string> value) {
    {
        std::lock_guard lock(state_mutex_);
        state_->notice = Notice{std::move(key), std::move(value)};
    }
    notify();
}

void UiBridge::set_finish(std::string reason, std::optional<std::string> code) {
    std::map<std::uint64_t, PendingConsent> dropped;
    {
        std::lock_guard lock(state_mutex_);
        state_->finish = FinishInfo{std::move(reason), std::move(code)};
        state_->offer.reset();
        state_->prompt.reset();
        state_->session.reset();
        dropped.swap(state_->pending);
    }
    dropped.clear();  // closes every channel: the askers return none at once
    notify();
}

}  // namespace zel::gui_bridge
