// Relay credentials of a session: a fetch started after each accepted
// authorization, and the grant it leaves for the next transport.

#include "session_state.hpp"
#include "zel/base/log.hpp"
#include "zel/proto/secret.hpp"

namespace zel::agent_core {

void spawn_turn_credentials_fetch(Session& s, ByteVec authorization) {
    if (!s.context->turn) {
        if (!authorization.empty())
            proto::secure_zero(authorization.data(), authorization.size());
        return;
    }
    // One fetch at a time: the one still held is cancelled first.
    s.turn_fetch.reset();
    s.turn_fetch = s.context->turn->start_fetch(asio::any_io_executor(s.strand),
                                                s.session_id.bytes(), std::move(authorization));
}

bool log_turn_fetch_outcome(Session& s, TurnFetchResult result) {
    if (!result) {
        log::warn(kF7Target, "F7: credenciais TURN indisponíveis",
                  {{"erro", to_text(result.error())}});
        return false;
    }
    log::debug(kF7Target, "F7: credenciais TURN",
               {{"servidores", result->servers.size()}, {"expira", result->expires_at}});
    s.turn_grant = std::move(*result);
    return true;
}

}  // namespace zel::agent_core
