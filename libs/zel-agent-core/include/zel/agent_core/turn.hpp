#pragma once
// Relay credentials for one session from the TURN-credential service, as the
// session core reaches them. Neither host mode builds a client: the context
// holds no port, and every step that would use one does nothing.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zel/agent_core/ports.hpp"
#include "zel/proto/secret.hpp"

namespace zel::agent_core {

// One granted server, already checked by the client (1 to 16 URLs, each
// "stun:", "turn:" or "turns:"); the credential zeroes itself.
struct GrantedServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<proto::SecretText> credential;
};

struct TurnGrant {
    std::vector<GrantedServer> servers;
    std::uint64_t expires_at = 0;  // Unix seconds
};

using TurnFetchResult = std::expected<TurnGrant, PortError>;

// One fetch running as a task of its own. Dropping it cancels the task.
class TurnFetch {
  public:
    virtual ~TurnFetch() = default;
    // The task has ended, with a result or by failing itself.
    virtual bool finished() const = 0;
    // Once finished: the result, or nothing when the task itself failed
    // (cancelled, crashed). Taken once.
    [[nodiscard]] virtual std::optional<TurnFetchResult> take() = 0;
    // Completes once the task has ended, or when this wait is cancelled;
    // either way the fetch stays intact and can be waited on again.
    virtual asio::awaitable<void> wait() = 0;
};

class TurnCredentialsPort {
  public:
    virtual ~TurnCredentialsPort() = default;
    // Starts one fetch for the session on `executor` (the caller's), with
    // the accepted authorization as its credential; the task wipes those
    // bytes when it ends.
    virtual std::unique_ptr<TurnFetch> start_fetch(asio::any_io_executor executor,
                                                   std::array<std::uint8_t, 16> session_id,
                                                   ByteVec authorization) = 0;
};

}  // namespace zel::agent_core
