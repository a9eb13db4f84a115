#pragma once
// A scripted transport, capture and input sink for sessions under test.

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "session_state.hpp"
#include "zel/agent_core/transport_config.hpp"

namespace zel::agent_core::testing {

inline Fingerprint fp(std::uint8_t v) {
    Fingerprint f{};
    f.fill(v);
    return f;
}

// One transport as the test sees it; it outlives the handle.
struct TransportState {
    explicit TransportState(asio::any_io_executor ex) : events(ex, 256) {}
    asio::experimental::channel<void(boost::system::error_code, DriverEvent)> events;
    Fingerprint local = fp(0xA1);
    std::optional<Fingerprint> remote = fp(0xB2);
    std::optional<TransportError> bind_error;
    std::optional<TransportError> offer_error;
    std::vector<std::string> offers;
    std::vector<std::string> candidates;
    std::vector<Fingerprint> binds;
    std::vector<AccessUnit> videos;
    int closes = 0;
};

class ScriptTransport final : public TransportHandle {
  public:
    explicit ScriptTransport(std::shared_ptr<TransportState> state) : state_(std::move(state)) {}
    const Fingerprint& local_fingerprint() const override { return state_->local; }
    asio::awaitable<std::expected<std::string, TransportError>> accept_offer(
        std::string sdp) override {
        if (sdp.size() > TransportLimits{}.max_sdp)
            co_return std::unexpected(TransportError{TransportError::Kind::TooLarge, "sdp"});
        if (state_->offer_error)
            co_return std::unexpected(*state_->offer_error);
        state_->offers.push_back(sdp);
        co_return "answer for " + sdp.substr(0, 16);
    }
    asio::awaitable<std::expected<std::optional<Fingerprint>, TransportError>> remote_fingerprint()
        override {
        co_return state_->remote;
    }
    asio::awaitable<std::expected<void, TransportError>> add_remote_candidate(
        std::string candidate) override {
        state_->candidates.push_back(std::move(candidate));
        co_return std::expected<void, TransportError>{};
    }
    asio::awaitable<std::expected<void, TransportError>> bind_fingerprint(Fingerprint f) override {
        if (state_->bind_error)
            co_return std::unexpected(*state_->bind_error);
        state_->binds.push_back(f);
        co_return std::expected<void, TransportError>{};
    }
    asio::awaitable<std::expected<void, TransportError>> send_video(AccessUnit unit) override {
        if (unit.data.size() > TransportLimits{}.max_access_unit)
            co_return std::unexpected(
                TransportError{TransportError::Kind::TooLarge, "access unit"});
        if (unit.data.empty())
            co_return std::unexpected(
                TransportError{TransportError::Kind::InvalidState, "unidade de acesso vazia"});
        state_->videos.push_back(std::move(unit));
        co_return std::expected<void, TransportError>{};
    }
    asio::awaitable<void> close() override {
        ++state_->closes;
        co_return;
    }
    asio::awaitable<std::optional<DriverEvent>> next_event() override {
        boost::system::error_code ec;
        auto event =
            co_await state_->events.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return std::nullopt;
        co_return event;
    }
    std::optional<DriverEvent> try_next_event() override {
        std::optional<DriverEvent> out;
        (void)state_->events.try_receive([&](boost::system::error_code ec, DriverEvent e) {
            if (!ec)
                out = std::move(e);
        });
        return out;
    }

  private:
    std::shared_ptr<TransportState> state_;
};

class ScriptFactory final : public TransportFactory {
  public:
    explicit ScriptFactory(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    std::expected<std::unique_ptr<TransportHandle>, TransportError> start(
        TransportConfig config) override {
        configs.push_back(std::move(config));
        if (refuse)
            return std::unexpected(*refuse);
        states.push_back(std::make_shared<TransportState>(ex_));
        if (prepare)
            prepare(*states.back());
        return std::make_unique<ScriptTransport>(states.back());
    }
    std::vector<TransportConfig> configs;
    std::vector<std::shared_ptr<TransportState>> states;
    std::optional<TransportError> refuse;
    std::function<void(TransportState&)> prepare;

  private:
    asio::any_io_executor ex_;
};

// The capture behind every stream of one test; the pump thread blocks in
// next_frame until the test scripts something.
struct FrameControl {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::deque<std::expected<AccessUnit, PortError>> script;
    int calls = 0;  // next_frame calls begun
    int kicks = 0;
    int keyframe_requests = 0;
    int captures = 0;
    int released = 0;
    bool shutdown = false;

    void push(std::expected<AccessUnit, PortError> item) {
        std::lock_guard lock(mutex);
        script.push_back(std::move(item));
        cv.notify_all();
    }
    // Lets a waiting next_frame come back empty, so the pump looks at its flags.
    void kick() {
        std::lock_guard lock(mutex);
        ++kicks;
        cv.notify_all();
    }
    void wait_keyframes(int n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return keyframe_requests >= n; });
    }
    void wait_calls(int n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return calls >= n; });
    }
    void wait_released(int n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return released >= n; });
    }
};

class ScriptStream final : public FrameStream {
  public:
    explicit ScriptStream(std::shared_ptr<FrameControl> c) : c_(std::move(c)) {}
    ~ScriptStream() override {
        std::lock_guard lock(c_->mutex);
        ++c_->released;
        c_->cv.notify_all();
    }
    std::expected<std::optional<AccessUnit>, PortError> next_frame(
        std::stop_token stop) override {
        std::unique_lock lock(c_->mutex);
        ++c_->calls;
        c_->cv.notify_all();
        c_->cv.wait(lock, stop,
                    [&] { return !c_->script.empty() || c_->kicks > 0 || c_->shutdown; });
        if (!c_->script.empty()) {
            auto item = std::move(c_->script.front());
            c_->script.pop_front();
            if (!item)
                return std::unexpected(item.error());
            return std::optional<AccessUnit>(std::move(*item));
        }
        if (c_->kicks > 0)
            --c_->kicks;
        return std::optional<AccessUnit>{};
    }
    void request_keyframe() override {
        std::lock_guard lock(c_->mutex);
        ++c_->keyframe_requests;
        c_->cv.notify_all();
    }

  private:
    std::shared_ptr<FrameControl> c_;
};

struct SinkLog {
    std::vector<InputMsg> inputs;
    std::vector<std::size_t> calls;  // messages per call of input or input_batch
    std::vector<ByteVec> clipboard;
    std::vector<ByteVec> files;
    int releases = 0;
    int closed = 0;  // sinks let go
};

class ScriptSink final : public InputSink {
  public:
    explicit ScriptSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
    ~ScriptSink() override { ++log_->closed; }
    void input(const InputMsg& m) override {
        log_->inputs.push_back(m);
        log_->calls.push_back(1);
    }
    void input_batch(std::span<const InputMsg> ms) override {
        log_->inputs.insert(log_->inputs.end(), ms.begin(), ms.end());
        log_->calls.push_back(ms.size());
    }
    void release_all() override { ++log_->releases; }
    void clipboard(std::span<const std::uint8_t> b) override {
        log_->clipboard.emplace_back(b.begin(), b.end());
    }
    void file(std::span<const std::uint8_t> b) override {
        log_->files.emplace_back(b.begin(), b.end());
    }

  private:
    std::shared_ptr<SinkLog> log_;
};

// Called off the session's strand, on the thread of its media start.
class ScriptMedia final : public MediaPort {
  public:
    std::expected<std::unique_ptr<FrameStream>, PortError> start_capture() override {
        pass_gate();
        if (capture_error)
            return std::unexpected(PortError::permanent(*capture_error));
        {
            std::lock_guard lock(frames->mutex);
            ++frames->captures;
        }
        return std::make_unique<ScriptStream>(frames);
    }
    std::expected<std::unique_ptr<InputSink>, PortError> open_input() override {
        pass_gate();
        ++opens;
        return std::make_unique<ScriptSink>(sink);
    }
    // While held, both calls wait for release(): the test acts while the
    // session's media start is in flight.
    void hold() {
        std::lock_guard lock(gate_mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(gate_mutex_);
        held_ = false;
        gate_cv_.notify_all();
    }
    // Waits until a call waits at the gate.
    void wait_held_call() {
        std::unique_lock lock(gate_mutex_);
        gate_cv_.wait(lock, [&] { return waiting_ > 0; });
    }

    std::shared_ptr<FrameControl> frames = std::make_shared<FrameControl>();
    std::shared_ptr<SinkLog> sink = std::make_shared<SinkLog>();
    std::optional<std::string> capture_error;
    int opens = 0;

  private:
    void pass_gate() {
        std::unique_lock lock(gate_mutex_);
        ++waiting_;
        gate_cv_.notify_all();
        gate_cv_.wait(lock, [&] { return !held_; });
        --waiting_;
    }
    std::mutex gate_mutex_;
    std::condition_variable gate_cv_;
    bool held_ = false;
    int waiting_ = 0;
};

}  // namespace zel::agent_core::testing
