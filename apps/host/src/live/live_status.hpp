#pragma once
// The service's view of what the helper shows: online or not, and the
// active session's granted permissions. Every change goes to one listener.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::host {

struct LiveSnapshot {
    std::optional<std::vector<std::string>> permissions;  // none: no active session
    bool online = false;
    bool operator==(const LiveSnapshot&) const = default;
};

class LiveStatus {
public:
    using Listener = std::function<void(const LiveSnapshot&)>;

    // Replaces the listener and delivers the current state at once.
    void set_listener(Listener listener);
    // Publishes only when the flag changes.
    void set_online(bool online);
    // A session id that is not base64url of 16 bytes changes nothing.
    void set_session(std::string_view session_id, std::vector<std::string> permissions);
    // Only the stored session is cleared.
    void clear_session(std::string_view session_id);
    // The running session's 16 id bytes, read under the status lock.
    std::optional<std::array<std::uint8_t, 16>> active_session_id();
    // Calls the listener, holding no lock, with the current snapshot.
    void publish();

private:
    struct Session {
        std::array<std::uint8_t, 16> id{};
        std::vector<std::string> permissions;
    };
    std::mutex session_mutex_;
    std::optional<Session> session_;
    std::mutex listener_mutex_;
    std::shared_ptr<const Listener> listener_;
    std::atomic<bool> online_{false};
};

}  // namespace kesto::host
