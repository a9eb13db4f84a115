#include "zel/agent_core/consent.hpp"

#include <algorithm>
#include <cstring>

#include "zel/base/log.hpp"
#include "zel/proto/text.hpp"

namespace zel::agent_core {

bool permission_less(const std::string& a, const std::string& b) {
    const auto n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0)
        return c < 0;
    return a.size() < b.size();
}

void dedup_adjacent(std::vector<std::string>& names) {
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

std::vector<std::string> filter_allowed_permissions(const proto::LocalPolicy& policy,
                                                    const std::vector<std::string>& requested) {
    std::vector<std::string> out;
    if (!policy.allowed_permissions) {
        out = requested;
    } else {
        const auto& allowed = *policy.allowed_permissions;
        for (const auto& name : requested) {
            if (std::find(allowed.begin(), allowed.end(), name) != allowed.end())
                out.push_back(name);
        }
    }
    std::sort(out.begin(), out.end(), permission_less);
    dedup_adjacent(out);
    return out;
}

std::chrono::seconds consent_timeout(const proto::LocalPolicy& policy) {
    std::uint64_t t = policy.consent_timeout_secs;
    if (t < 6)
        t = 5;
    t = std::min<std::uint64_t>(t, 600);
    return std::chrono::seconds(static_cast<std::int64_t>(t));
}

std::uint64_t max_renew_secs(const proto::LocalPolicy& policy, bool unattended) {
    return unattended ? std::min<std::uint64_t>(policy.max_renew_unattended_secs, 300)
                      : std::min<std::uint64_t>(policy.max_renew_supervised_secs, 1800);
}

void retain_granted(std::vector<std::string>& granted, const std::vector<std::string>& allowed) {
    std::erase_if(granted, [&](const std::string& name) {
        return std::find(allowed.begin(), allowed.end(), name) == allowed.end();
    });
}

std::vector<std::string> valid_permission_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (proto::is_permission_name(name))
            out.push_back(name);
    }
    return out;
}

ConsentQuestion::ConsentQuestion(std::shared_ptr<ConsentPort> port, ConsentRequest request,
                                 std::chrono::seconds timeout)
    : port_(std::move(port)), request_(std::move(request)), timeout_(timeout) {}

ConsentQuestion::~ConsentQuestion() = default;

void ConsentQuestion::poll_start(asio::any_io_executor executor, Instant now,
                                 std::function<void()> wake) {
    if (deadline_)
        return;
    deadline_ = now + timeout_;
    if (!port_) {
        answer_ = ConsentTimedOut{};
        return;
    }
    try {
        ask_ = std::make_unique<Ask>(
            std::move(executor),
            [port = port_, request = request_](std::stop_token stop) {
                return port->ask(request, stop);
            },
            std::move(wake));
    } catch (...) {
        answer_ = ConsentTimedOut{};
        log::warn("zel_agent_core::session", "consentimento: falha ao iniciar a pergunta");
    }
}

std::optional<ConsentOutcome> ConsentQuestion::outcome(Instant now) {
    if (!answer_ && ask_) {
        if (auto returned = ask_->try_take()) {
            // A failing port counts as no answer in time.
            if (!*returned)
                answer_ = ConsentTimedOut{};
            else if (**returned)
                answer_ = ConsentAccepted{std::move(***returned)};
            else
                answer_ = ConsentRejected{};
        }
    }
    if (answer_)
        return answer_;
    if (deadline_ && now >= *deadline_)
        return ConsentTimedOut{};
    return std::nullopt;
}

}  // namespace zel::agent_core
