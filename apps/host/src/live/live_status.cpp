#include "live/live_status.hpp"

#include "zel/proto/base64url.hpp"

namespace kesto::host {

void LiveStatus::set_listener(Listener listener) {
    auto shared = std::make_shared<const Listener>(std::move(listener));
    {
        std::lock_guard lock(listener_mutex_);
        listener_.swap(shared);
    }
    publish();  // the old listener is released when `shared` goes
}

void LiveStatus::set_online(bool online) {
    if (online_.exchange(online) != online) publish();
}

void LiveStatus::set_session(std::string_view session_id, std::vector<std::string> permissions) {
    auto id = zel::proto::decode_base64url_array<16>(session_id);
    if (!id) return;
    {
        std::lock_guard lock(session_mutex_);
        session_ = Session{*id, std::move(permissions)};
    }
    publish();
}

void LiveStatus::clear_session(std::string_view session_id) {
    auto id = zel::proto::decode_base64url_array<16>(session_id);
    if (!id) return;
    {
        std::lock_guard lock(session_mutex_);
        if (!session_ || session_->id != *id) return;
        session_.reset();
    }
    publish();
}

std::optional<std::array<std::uint8_t, 16>> LiveStatus::active_session_id() {
    std::lock_guard lock(session_mutex_);
    if (!session_) return std::nullopt;
    return session_->id;
}

void LiveStatus::publish() {
    std::shared_ptr<const Listener> listener;
    {
        std::lock_guard lock(listener_mutex_);
        listener = listener_;
    }
    if (!listener || !*listener) return;
    LiveSnapshot snapshot;
    snapshot.online = online_.load();
    {
        std::lock_guard lock(session_mutex_);
        if (session_) snapshot.permissions = session_->permissions;
    }
    (*listener)(snapshot);
}

}  // namespace kesto::host
