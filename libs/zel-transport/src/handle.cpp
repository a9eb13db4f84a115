/*
 * Starts a transport session and gives the caller its end of it. Spawning checks the
 * configuration, binds the UDP sockets, builds the queues and launches receivers, resolver and
 * driver on one strand. Requests then travel as commands through one queue, each carrying a reply
 * sender that the caller waits on, while events come back through another queue that is read with
 * or without waiting. Once the Ended event has been handed out, no further events are returned.
 * Destroying the handle closes the event queue and gives up its share of the command sender.
 */
#include "zel/transport/handle.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "socket_tasks.hpp"
#include "zel/base/log.hpp"
#include "zel/transport/fingerprint.hpp"
#include "zel/transport/local_ip.hpp"
#include "zel/transport/socket_address.hpp"

namespace zel::transport {

namespace asio = boost::asio;

// Held by the handle and the resolution task: the command queue closes once
// both have let go, and the driver then ends with Local.
struct TransportHandle::CommandSender {
    // The driver task and the handle hold this channel too, so dropping the pointer alone would
    // not close it; the destructor has to do so explicitly.
    std::shared_ptr<CommandChannel> commands;
    ~CommandSender() { commands->close(); }
};

namespace {

constexpr std::string_view kTarget = "zel_transport::driver";
// 4 MiB, requested for each socket.
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;

// max_remote_candidates is left out here because spawn raises a zero to 1 by itself.
bool limits_valid(const TransportLimits& l) {
    return l.max_ctl_message > 0 && l.max_bulk_message > 0 && l.max_access_unit > 0 && l.max_sdp > 0 &&
           l.max_candidate_bytes > 0 && l.max_events > 0 && l.max_pending_events > 0;
}

// Every task of the transport logs what escapes it and ends; nothing reaches
// the runtime.
void log_task_end(std::exception_ptr error) {
    // co_spawn also calls this when a task ends normally, with a null pointer.
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::warn(kTarget, fmt::format("tarefa do transporte falhou: {}", e.what()));
    } catch (...) {
        log::warn(kTarget, "tarefa do transporte falhou");
    }
}

// The coroutine owns the driver, which keeps it alive until run has finished.
asio::awaitable<void> driver_task(std::unique_ptr<Driver> driver, std::shared_ptr<CommandChannel> commands,
                                  std::shared_ptr<DatagramChannel> datagrams) {
    co_await driver->run(std::move(commands), std::move(datagrams));
}

}  // namespace

// The steps that open nothing come first, so their failures can simply return. Once sockets exist,
// each failure has to close them. Tasks start only after the last step that returns an error, so a
// failed spawn leaves none running.
std::expected<std::unique_ptr<TransportHandle>, TransportError> TransportHandle::spawn(
    asio::any_io_executor executor, TransportConfig config, NowFn now) {
    if (!now)
        now = [] { return std::chrono::steady_clock::now(); };
    // 1. limits
    if (!limits_valid(config.limits))
        return std::unexpected(TransportError::config("limites precisam ser maiores que zero"));
    // 2. ICE servers
    std::vector<ParsedIceServer> servers;
    // Each URL becomes its own entry: a server with two URLs gives two entries with the same
    // credentials and source.
    for (const auto& server : config.ice_servers) {
        for (const auto& text : server.urls) {
            auto url = parse_ice_url(text);
            if (!url)
                return std::unexpected(url.error());
            ParsedIceServer parsed{*url, server.username.value_or(std::string{}),
                                   server.credential.value_or(proto::SecretText{}), server.source};
            // Only TURN needs a username and a credential; STUN entries pass without them.
            if (url->kind == IceKind::Turn && (parsed.username.empty() || parsed.credential.expose().empty()))
                return std::unexpected(TransportError::config(fmt::format("TURN sem credenciais: {}", text)));
            servers.push_back(std::move(parsed));
        }
    }
    // 3. relay only
    if (config.force_relay) {
        // Erased before the emptiness test, so a configuration that lists only STUN servers fails
        // under force_relay instead of starting with no way to connect.
        std::erase_if(servers, [](const ParsedIceServer& s) { return s.url.kind == IceKind::Stun; });
        if (servers.empty())
            return std::unexpected(TransportError::config("force_relay sem servidor turn: configurado"));
    }
    // 4. local addresses
    auto locals = config.local_addrs;
    // Discovery runs only when the caller gave no address; a given list is used as it is.
    if (locals.empty()) {
        auto discovered = discover_local_ip();
        if (!discovered)
            return std::unexpected(discovered.error());
        locals.push_back(*discovered);
    }
    // 5. endpoint
    rtc::EndpointConfig endpoint_config;
    endpoint_config.h264 = true;
    endpoint_config.initial_bitrate = config.initial_bitrate;
    endpoint_config.stats_interval = config.stats_interval;
    endpoint_config.check_peer_certificate = true;
    // Room for two bulk messages of the largest size, but at least 1 MiB: a limit of 256 KiB would
    // give 512 KiB and is raised to 1 MiB, while a limit of 1 MiB gives 2 MiB.
    endpoint_config.sctp_buffer = std::max<std::size_t>(1048576, 2 * config.limits.max_bulk_message);
    endpoint_config.media_buffer = 4096;
    endpoint_config.max_message_size = config.limits.max_bulk_message;
    endpoint_config.max_remote_candidates = std::max<std::size_t>(config.limits.max_remote_candidates, 1);
    auto endpoint = rtc::make_endpoint(std::move(endpoint_config), now());
    if (!endpoint)
        return std::unexpected(TransportError::engine(rtc::to_text(endpoint.error())));
    // 6. sockets and host candidates
    auto strand = asio::make_strand(executor);
    SocketMap sockets;
    // Reaches only the sockets already placed in the map. The one being set up in the loop is not
    // there yet.
    auto close_all = [&] {
        for (auto& [address, socket] : sockets) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
    };
    for (const auto& ip : locals) {
        if (ip.is_unspecified() || ip.is_multicast()) {
            close_all();
            return std::unexpected(TransportError::config(fmt::format("IP local inválido: {}", ip.to_string())));
        }
        auto socket = std::make_shared<UdpSocket>(strand);
        boost::system::error_code ec;
        // Port 0 lets the system choose a free port, which local_endpoint reads back after the
        // bind.
        auto bind_to = to_asio(rtc::SocketAddr{ip, 0});
        socket->open(bind_to.protocol(), ec);
        // Each step runs only if the one before it succeeded, so ec still holds the first failure
        // when it is tested further down.
        if (!ec)
            socket->bind(bind_to, ec);
        // The driver calls send_to synchronously on the strand; a blocking socket with a full send
        // buffer would stall every task there.
        if (!ec)
            socket->non_blocking(true, ec);
        if (!ec) {
            // A burst of operator input (a datagram a message) must outlast a
            // pause of the runtime: the default buffer holds a few tens of ms.
            // The system caps the size at its limit; less is no failure.
            boost::system::error_code ignored;
            socket->set_option(asio::socket_base::receive_buffer_size(kSocketReceiveBuffer), ignored);
        }
        asio::ip::udp::endpoint bound;
        if (!ec)
            bound = socket->local_endpoint(ec);
        if (ec) {
            close_all();
            return std::unexpected(TransportError::from_io(ec));
        }
        auto local = from_asio(bound);
        // Under force_relay the sockets are still opened, because the TURN traffic runs over them,
        // but their addresses are not offered as host candidates.
        if (!config.force_relay) {
            rtc::LocalCandidateSpec host;
            host.type = rtc::CandidateType::Host;
            host.address = local;
            // A host candidate is its own base.
            host.base = local;
            if (auto added = (*endpoint)->add_local_candidate(host); !added) {
                socket->close(ec);
                close_all();
                return std::unexpected(TransportError::candidate(rtc::to_text(added.error())));
            }
        }
        // Keyed by the address actually bound, including the chosen port. The driver finds the
        // socket for an outgoing datagram by this key.
        sockets.emplace(local, std::move(socket));
    }
    // 7. own fingerprint
    auto own = fingerprint_sha256((*endpoint)->local_fingerprint());
    if (!own) {
        close_all();
        return std::unexpected(own.error());
    }
    // 8. queues
    auto commands = std::make_shared<CommandChannel>(strand, kCommandQueue);
    // The capacity cannot be zero here, since limits_valid has already refused that.
    auto events = std::make_shared<EventChannel>(strand, config.limits.max_events);
    auto datagrams = std::make_shared<DatagramChannel>(strand, kDatagramQueue);
    // 9. driver state
    DriverSettings settings;
    settings.limits = config.limits;
    settings.gathering_timeout = config.gathering_timeout;
    settings.ice_disconnect_timeout = config.ice_disconnect_timeout;
    settings.video = config.video;
    // Without servers there is nothing to resolve, so gathering counts as active from the start;
    // otherwise start_gathering sets the flag. Must be read before servers is moved into the
    // resolver task.
    settings.gathering_active = servers.empty();
    settings.local_fingerprint = *own;

    std::unique_ptr<TransportHandle> handle(new TransportHandle());
    handle->commands_ = commands;
    handle->events_ = events;
    // The resolver task receives a second share below, so the queue stays open while it still has
    // results to deliver, even if the handle is already gone.
    handle->sender_ = std::make_shared<CommandSender>(commands);
    handle->local_fingerprint_ = *own;
    handle->limits_ = config.limits;

    // 10. tasks: receivers, the resolver, then the driver.
    for (const auto& [local, socket] : sockets)
        asio::co_spawn(strand, transport_udp_recv_task(socket, local, datagrams), log_task_end);
    if (!servers.empty())
        asio::co_spawn(strand, transport_turn_resolve_task(std::move(servers), commands, handle->sender_),
                       log_task_end);
    // Moves the socket map away, so it has to come after the loop that gives each receiver its own
    // pointer to a socket.
    auto driver = std::make_unique<Driver>(std::move(*endpoint), std::move(sockets), settings, events, now);
    asio::co_spawn(strand, driver_task(std::move(driver), commands, datagrams), log_task_end);
    return handle;
}

TransportHandle::~TransportHandle() {
    // The session no longer listens: the driver drops its events.
    if (events_)
        events_->close();
}

// Boost 1.81's channels mishandle a cancelled receive: when the only waiting
// receive of a buffered channel is cancelled, the channel refuses every
// try_send until the next receive starts, and the driver sends its events with
// try_send. So the handle never cancels a receive: one stays in flight across
// calls, and a caller's cancelled wait only stops waiting for it.
struct TransportHandle::EventInbox {
    // The timer serves as a wake-up signal, not as a clock: the receive handler cancels it to
    // resume the waiting coroutine.
    explicit EventInbox(const asio::any_io_executor& ex) : ready(ex) {}
    std::optional<DriverEvent> event;  // taken, not yet returned
    // True while a receive is outstanding on the event queue. It keeps a second one from being
    // started.
    bool receiving = false;
    bool closed = false;
    asio::steady_timer ready;
};

// Waits for the next event. Returns nullopt when the session has ended, and also when the caller's
// wait was cancelled; in that second case a later call can still return events.
asio::awaitable<std::optional<DriverEvent>> TransportHandle::next_event() {
    const auto ex = co_await asio::this_coro::executor;
    // Created by the first call, on that call's executor, and reused by later ones.
    if (!inbox_)
        inbox_ = std::make_shared<EventInbox>(ex);
    // This copy and the one in the handler keep the inbox alive if the handle is destroyed while a
    // receive is pending.
    const auto inbox = inbox_;
    for (;;) {
        // Looked at before the closed flag, so an event taken after an earlier caller gave up is
        // delivered before the end is reported.
        if (inbox->event) {
            DriverEvent event = std::move(*inbox->event);
            inbox->event.reset();
            ended_ = std::holds_alternative<event::Ended>(event);
            co_return event;
        }
        // A queue that closed without an Ended event is remembered as the end too.
        if (ended_ || inbox->closed) {
            ended_ = true;
            co_return std::nullopt;
        }
        if (!inbox->receiving) {
            inbox->receiving = true;
            // Bound to the executor of the calling coroutine, so the handler does not run on the
            // channel's strand. An error other than a closed channel sets neither event nor
            // closed, and the loop then starts a new receive.
            events_->async_receive(asio::bind_executor(ex, [inbox](boost::system::error_code ec, DriverEvent event) {
                inbox->receiving = false;
                if (!ec)
                    inbox->event = std::move(event);
                else if (ec == asio::experimental::error::channel_closed)
                    inbox->closed = true;
                // If nobody is waiting any more, this wakes no one and the event stays in the
                // inbox for the next call.
                inbox->ready.cancel();
            }));
        }
        // Set to the far end of time, so that only a cancel ends the wait.
        inbox->ready.expires_at(asio::steady_timer::time_point::max());
        // as_tuple delivers the cancel as an error code instead of an exception. The code itself
        // is ignored because the inbox tells what happened.
        auto [ec] = co_await inbox->ready.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        // The caller gave up (it raced this wait and another source won):
        // whatever the receive takes waits for the next call.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return std::nullopt;
    }
}

std::optional<DriverEvent> TransportHandle::try_next_event() {
    if (ended_)
        return std::nullopt;
    // While a receive is in flight the queue is left alone, since that receive will take the next
    // event and reading here as well could hand events out of order. The result is then nullopt
    // until its handler has run.
    std::optional<DriverEvent> out;
    if (inbox_ && inbox_->event) {
        out = std::move(inbox_->event);
        inbox_->event.reset();
    } else if (!inbox_ || (!inbox_->receiving && !inbox_->closed)) {
        (void)events_->try_receive([&](boost::system::error_code ec, DriverEvent event) {
            if (!ec)
                out = std::move(event);
        });
    }
    if (out)
        ended_ = std::holds_alternative<event::Ended>(*out);
    return out;
}

// The shared path of all the requests: make receives the reply sender and returns the finished
// command. The send waits while the command queue is full, and the coroutine then waits again for
// the driver's reply.
template <class T, class Make>
asio::awaitable<ReplyResult<T>> TransportHandle::request(Make make) {
    auto reply = make_reply<T>(commands_->get_executor());
    // Built outside the co_await: g++ 12 mishandles temporaries inside one.
    DriverCommand command = make(std::move(reply.sender));
    auto [ec] = co_await commands_->async_send(boost::system::error_code{}, std::move(command),
                                               asio::as_tuple(asio::use_awaitable));
    // The queue did not accept the command, for example because it is closed, so no reply will
    // come.
    if (ec)
        co_return std::unexpected(TransportError::closed());
    co_return co_await reply.waiter.wait();
}

asio::awaitable<std::expected<std::string, TransportError>> TransportHandle::create_offer() {
    co_return co_await request<std::expected<std::string, TransportError>>(
        [](TextReply r) { return command::CreateOffer{std::move(r)}; });
}

asio::awaitable<std::expected<std::string, TransportError>> TransportHandle::accept_offer(std::string sdp) {
    // Checked before queueing, so an oversized text does not occupy the driver. A text of exactly
    // max_sdp bytes passes.
    if (sdp.size() > limits_.max_sdp)
        co_return std::unexpected(TransportError::too_large("sdp", sdp.size(), limits_.max_sdp));
    co_return co_await request<std::expected<std::string, TransportError>>(
        [&](TextReply r) { return command::AcceptOffer{std::move(sdp), std::move(r)}; });
}

asio::awaitable<std::expected<void, TransportError>> TransportHandle::apply_answer(std::string sdp) {
    if (sdp.size() > limits_.max_sdp)
        co_return std::unexpected(TransportError::too_large("sdp", sdp.size(), limits_.max_sdp));
    co_return co_await request<std::expected<void, TransportError>>(
        [&](DoneReply r) { return command::ApplyAnswer{std::move(sdp), std::move(r)}; });
}

asio::awaitable<std::expected<void, TransportError>> TransportHandle::add_remote_candidate(std::string candidate) {
    if (candidate.size() > limits_.max_candidate_bytes)
        co_return std::unexpected(
            TransportError::too_large("candidate", candidate.size(), limits_.max_candidate_bytes));
    co_return co_await request<std::expected<void, TransportError>>(
        [&](DoneReply r) { return command::AddRemoteCandidate{std::move(candidate), std::move(r)}; });
}

asio::awaitable<std::expected<std::optional<Fingerprint>, TransportError>> TransportHandle::remote_fingerprint() {
    // The answer type is a plain optional with no error of its own, so an error here means that
    // the request did not get through.
    co_return co_await request<std::optional<Fingerprint>>(
        [](ReplySender<std::optional<Fingerprint>> r) { return command::RemoteFingerprint{std::move(r)}; });
}

asio::awaitable<std::expected<void, TransportError>> TransportHandle::bind_fingerprint(Fingerprint fingerprint) {
    co_return co_await request<std::expected<void, TransportError>>(
        [&](DoneReply r) { return command::BindFingerprint{fingerprint, std::move(r)}; });
}

asio::awaitable<std::expected<void, TransportError>> TransportHandle::send_video(std::uint64_t pts_90khz,
                                                                                std::span<const std::uint8_t> data) {
    if (data.size() > limits_.max_access_unit)
        co_return std::unexpected(TransportError::too_large("access unit", data.size(), limits_.max_access_unit));
    if (data.empty())
        co_return std::unexpected(TransportError::invalid_state("unidade de acesso vazia"));
    // The command may sit in the queue after the caller's buffer has changed, so it needs bytes of
    // its own. An awaitable starts running only when awaited, so the span must still be valid at
    // that point.
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    co_return co_await request<std::expected<void, TransportError>>(
        [&](DoneReply r) { return command::SendVideo{pts_90khz, std::move(copy), std::move(r)}; });
}

asio::awaitable<std::expected<void, TransportError>> TransportHandle::send_on_channel(ChannelKind kind,
                                                                                     std::vector<std::uint8_t> bytes) {
    // The bytes are moved along into the command, so the payload is not copied here.
    co_return co_await request<std::expected<void, TransportError>>(
        [&](DoneReply r) { return command::SendOnChannel{kind, std::move(bytes), std::move(r)}; });
}

asio::awaitable<std::expected<void, TransportError>> TransportHandle::request_keyframe() {
    co_return co_await request<std::expected<void, TransportError>>(
        [](DoneReply r) { return command::RequestKeyframe{std::move(r)}; });
}

asio::awaitable<std::expected<DriverStats, TransportError>> TransportHandle::stats() {
    co_return co_await request<DriverStats>(
        [](ReplySender<DriverStats> r) { return command::Stats{std::move(r)}; });
}

// Completes once the driver has replied or the request has failed. The result is dropped because a
// failure means there is no driver left to ask.
asio::awaitable<void> TransportHandle::close() {
    (void)co_await request<Closed>([](ReplySender<Closed> r) { return command::Close{std::move(r)}; });
}

}  // namespace zel::transport
