#include "pair.hpp"

// g++ 12 at -O2 reports Asio's coroutine frame deallocation as mismatched
// (its frames use a class-specific operator new/delete pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config_load.hpp"
#include "console/interrupt.hpp"
#include "console/prompt.hpp"
#include "store/data_dir_lock.hpp"
#include "store/key_swap.hpp"
#include "store/records.hpp"
#include "store/secret_store.hpp"
#include "zel/agent_net/backoff.hpp"
#include "zel/agent_net/device_auth.hpp"
#include "zel/base/blocking_call.hpp"
#include "zel/base/control_escape.hpp"
#include "zel/base/log.hpp"
#include "zel/crypto/ed25519.hpp"
#include "zel/identity/cose_sign1.hpp"
#include "zel/identity/device/device_message.hpp"
#include "zel/proto/base64url.hpp"

namespace kesto::host {
namespace {

namespace asio = boost::asio;
namespace net = zel::agent_net;
using net::NetError;
using net::NetErrorKind;

constexpr auto kPollLimit = std::chrono::seconds(600);

class SteadyPollClock final : public PollClock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
    asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
};

// The poll: its error, or success once the status is "confirmed".
asio::awaitable<std::expected<void, NetError>> poll_until_confirmed(
    const net::F4Client& client, const zel::proto::Id16& pairing_id, PollClock& clock) {
    const auto deadline = clock.now() + kPollLimit;
    std::uint32_t attempt = 0;
    for (;;) {
        auto status = co_await net::f4_pairing_status(client, pairing_id);
        std::chrono::milliseconds wait{0};
        if (status) {
            if (status->status == zel::proto::PairingState::Confirmed)
                co_return std::expected<void, NetError>{};
            wait = net::backoff_delay(net::kStandardBackoff, attempt);
        } else {
            const NetError& e = status.error();
            if (e.kind == NetErrorKind::RateLimited && e.retry_after_secs) {
                // Seconds as given; beyond any deadline they are "too long".
                const std::uint64_t cap = 1'000'000'000ULL;
                const auto secs = std::min(*e.retry_after_secs, cap);
                wait = std::chrono::seconds(static_cast<std::int64_t>(secs));
            } else if (e.kind == NetErrorKind::RateLimited) {
                wait = net::backoff_delay(net::kStandardBackoff, attempt);
            } else if (e.kind == NetErrorKind::Server || e.kind == NetErrorKind::Transport ||
                       e.kind == NetErrorKind::Timeout) {
                const std::string text = to_text(e);
                zel::log::warn(net::kF4LogTarget, "consulta de pareamento falhou; nova tentativa",
                               {{"error", text}});
                wait = net::backoff_delay(net::kStandardBackoff, attempt);
            } else {
                co_return std::unexpected(e);
            }
        }
        if (attempt != UINT32_MAX)
            ++attempt;
        if (clock.now() + wait > deadline)
            co_return std::unexpected(NetError::timeout());
        co_await clock.sleep_for(wait);
    }
}

struct DeviceApiOutcome {
    zel::proto::DeviceTokenRaw token;
    std::optional<std::string> tenant_display;
};

// Steps that talk to the device API; any failure here removes the new key.
asio::awaitable<std::expected<DeviceApiOutcome, NetError>> pair_with_device_api(
    const net::F4Client& client, const zel::crypto::Ed25519SigningKey& key,
    const zel::identity::PairingCode& code, PairPorts& ports) {
    const auto pairing_request = zel::proto::DeviceChallengeRequest::device_pairing();
    auto challenge = co_await net::f4_request_challenge(client, pairing_request);
    if (!challenge)
        co_return std::unexpected(std::move(challenge.error()));

    zel::identity::PairingProof proof{challenge->challenge_id, {}, code, key.public_key().bytes()};
    std::ranges::copy(challenge->nonce.bytes(), proof.nonce.begin());
    auto signed_proof = zel::identity::sign_pairing_proof(proof, key, client.audience());
    zel::proto::secure_zero(proof.nonce.data(), proof.nonce.size());
    if (!signed_proof)
        co_return std::unexpected(NetError::from_identity(std::move(signed_proof.error())));
    auto body = net::signed_proof_body(signed_proof->to_bytes());
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    const zel::proto::PairingRequest register_request{std::move(*body)};
    auto accepted = co_await net::f4_register_pairing(client, register_request);
    if (!accepted)
        co_return std::unexpected(std::move(accepted.error()));

    auto confirmed = co_await poll_until_confirmed(client, accepted->pairing_id, *ports.clock);
    if (!confirmed)
        co_return std::unexpected(std::move(confirmed.error()));

    // The tenant slot: what the confirmation was shown.
    auto slot = std::make_shared<std::optional<std::string>>();
    std::ostream& out = *ports.out;
    auto prompt_line = ports.prompt_line;
    net::PairingConfirmation confirm = [slot, &out, prompt_line](
                                           std::string tenant,
                                           std::string fingerprint) -> asio::awaitable<bool> {
        *slot = tenant;
        out << "\n"
            << fmt::format("Vincular este computador a: {}\n",
                           zel::base::escape_for_display(tenant))
            << fmt::format("Impressão digital da chave: {}\n", fingerprint);
        out.flush();
        // The prompt blocks: it runs on a thread this command owns and joins;
        // a prompt that throws gives an empty answer.
        auto ask = [prompt_line](std::stop_token) {
            return prompt_line ? prompt_line("Confirmar o vínculo? [s/N]: ") : std::string();
        };
        auto asking = zel::base::run_blocking(std::move(ask));
        auto answer = co_await std::move(asking);
        co_return is_pairing_yes(answer.value_or(std::string()));
    };
    auto answering =
        net::f4_respond_pairing_locally(client, key, accepted->pairing_id, std::move(confirm));
    auto token = co_await std::move(answering);
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    co_return DeviceApiOutcome{std::move(*token), *slot};
}

}  // namespace

std::unique_ptr<PollClock> steady_poll_clock() {
    return std::make_unique<SteadyPollClock>();
}

PairPorts console_pair_ports(PollClock& clock) {
    PairPorts ports;
    ports.out = &std::cout;
    ports.prompt_line = [](std::string_view prompt) { return console_prompt_line(prompt); };
    ports.clock = &clock;
    ports.cleanup_on_interrupt = true;
    return ports;
}

std::expected<net::F4Client, NetError> build_f4_client(const zel::proto::Config& config) {
    return net::F4Client::create(net::HttpClientConfig::for_f4(config.servers.agent_api));
}

bool is_pairing_yes(std::string_view answer) {
    return answer == "s" || answer == "sim";
}

asio::awaitable<std::expected<void, std::string>> run_pair(const CommandLine& cl, PairPorts ports) {
    auto config = load_config(cl.config_path);
    if (!config)
        co_return std::unexpected(config.error());
    const std::filesystem::path data_dir = config_data_dir(*config);
    // Held to the end: a second run on this folder stops here.
    auto lock = DataDirLock::acquire(data_dir);
    if (!lock)
        co_return std::unexpected(std::move(lock.error()));
    const auto store = std::make_shared<const DpapiSecretStore>(data_dir);

    auto existing = load_device_record(data_dir);
    if (!existing)
        co_return std::unexpected(existing.error());
    recover_device_key(data_dir, *existing, *store);
    if (*existing && !cl.force)
        co_return std::unexpected(
            std::string("este computador já está pareado (use --force para parear de novo)"));

    zel::crypto::SecureArray<32> seed;
    if (auto r = ports.random(std::span<std::uint8_t>(seed.data(), 32)); !r)
        co_return std::unexpected(std::string(zel::crypto::to_text(r.error())));
    const auto key = zel::crypto::Ed25519SigningKey::from_seed(
        std::span<const std::uint8_t, 32>(seed.data(), 32));
    const auto kid = zel::identity::kid_of_public_key(key.public_key());

    auto shown_code = zel::identity::random_pairing_code(ports.random);
    if (!shown_code)
        co_return std::unexpected(zel::identity::to_text(shown_code.error()));
    auto code = zel::identity::normalize_pairing_code(*shown_code);
    if (!code)
        co_return std::unexpected(zel::identity::to_text(code.error()));

    // What can fail without the network fails before the code is shown
    // and before any key is stored.
    auto client = ports.build_client ? ports.build_client(*config) : build_f4_client(*config);
    if (!client)
        co_return std::unexpected(to_text(client.error()));
    if (auto ready = store->check_protection(); !ready)
        co_return std::unexpected(std::move(ready.error()));

    // From here on the key in place is kept aside, and put back on any
    // failure, an interrupt included.
    const auto swap = std::make_shared<DeviceKeySwap>(data_dir, store);
    // The executor is fetched in a statement of its own: g++ 12 mishandles
    // the lifetime of a temporary (here the lambda, whose copy of `swap` was
    // released twice) in a full expression that holds a co_await.
    const auto executor = co_await asio::this_coro::executor;
    std::optional<CleanupOnInterrupt> interrupt;
    if (ports.cleanup_on_interrupt)
        interrupt.emplace(executor, [swap] { swap->roll_back(); });
    if (auto kept = swap->keep_old(); !kept) {
        swap->roll_back();
        co_return std::unexpected(std::move(kept.error()));
    }

    std::ostream& out = *ports.out;
    out << fmt::format("Código de pareamento: {}\n", *shown_code)
        << fmt::format("Impressão digital da chave: {}\n",
                       zel::identity::pairing_fingerprint_text(kid))
        << "Informe o código no /app (válido por 10 minutos) e confira a impressão digital.\n";
    out.flush();

    if (auto stored = swap->store_new(std::span<const std::uint8_t>(seed.data(), 32)); !stored) {
        swap->roll_back();
        co_return std::unexpected(stored.error());
    }

    auto outcome = co_await pair_with_device_api(*client, key, *code, ports);
    if (!outcome) {
        swap->roll_back();
        co_return std::unexpected(
            fmt::format("pareamento não concluído: {}", to_text(outcome.error())));
    }

    zel::proto::DeviceRecord record{zel::proto::encode_base64url(outcome->token.device_id),
                                    zel::proto::encode_base64url(outcome->token.tenant_id),
                                    zel::proto::encode_base64url(kid), outcome->tenant_display};
    if (auto saved = swap->commit([&] { return save_device_record(record, data_dir); }); !saved)
        co_return std::unexpected(saved.error());
    out << fmt::format("Pareado. Dispositivo {}.\n", record.device_id);
    out.flush();
    co_return std::expected<void, std::string>{};
}

}  // namespace kesto::host
