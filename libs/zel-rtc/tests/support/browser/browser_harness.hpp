#pragma once
// Plumbing shared by the tests against real headless Chromium: the peer
// itself (chromium_peer.hpp), the run of the current test again inside the
// namespace, and the loop that drives the endpoint against the browser's
// page.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chromium_peer.hpp"
#include "required_peers.hpp"
#include "zel/rtc/endpoint.hpp"

namespace zel::rtc::test {

// This test binary, filtered to one test, inside a fresh namespace.
inline int rerun_in_namespace(const std::string& gtest_filter) {
    return run_self_in_namespace("--gtest_filter=" + gtest_filter);
}

// Outside the namespace: checks the peers the test needs, runs the current
// test again inside a fresh namespace and checks that run; gives false (the
// caller returns). Inside it: gives true, and the test goes on.
inline bool inside_test_namespace() {
    if (in_namespace()) {
        return true;
    }
    if (zel::test::require_peers({zel::test::missing_program("chromium"),
                                  zel::test::missing_program("unshare"),
                                  zel::test::missing_program("ip")}) &&
        zel::test::require_conditions({zel::test::missing_user_namespaces()})) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        EXPECT_EQ(rerun_in_namespace(std::string(info->test_suite_name()) + "." + info->name()), 0)
            << "the run inside the network namespace failed";
    }
    return false;
}

// One session of the endpoint against the browser's page.
struct BrowserRun {
    std::string_view page{};
    std::chrono::seconds deadline{60};
    // Longest wait between turns of the loop.
    std::chrono::milliseconds tick{10};
    // Called at the start of every turn (e.g. to write the next frame).
    std::function<void()> each_turn{};
    std::function<void(const Event&)> on_event{};
    // Sees every datagram the endpoint receives, before it does.
    std::function<void(const SocketAddr& from, std::span<const std::uint8_t> data)> on_datagram{};
    // When the run is over; by default once the page has reported.
    std::function<bool(const std::optional<std::string>& report)> done{};
    // Whether handle_timeout's errors count as the endpoint's failure.
    bool timeout_errors_count = false;
    // Applied to the browser's offer before the endpoint reads it.
    std::function<void(std::string& offer)> edit_offer{};
};

struct BrowserOutcome {
    std::optional<std::string> report;  // what the page posted to /result
    std::optional<Error> failure;       // the endpoint's first refusal
};

// The endpoint, with a host candidate on the namespace's address, and the
// sockets it is served on.
class BrowserPeer {
  public:
    BrowserPeer() {
        if (!sockets.ok()) {
            ADD_FAILURE() << "sockets on " << kNamespaceHost;
            return;
        }
        auto made = make_endpoint({}, WallClock::now());
        if (!made) {
            ADD_FAILURE() << to_text(made.error());
            return;
        }
        endpoint_ = std::move(*made);
        if (auto added = endpoint_->add_local_candidate(
                {CandidateType::Host, sockets.host, sockets.host, "udp"});
            !added) {
            ADD_FAILURE() << to_text(added.error());
            endpoint_.reset();
        }
    }
    bool ready() const { return endpoint_ != nullptr; }
    Endpoint& endpoint() { return *endpoint_; }

    // Starts Chromium on the page and serves it: the page, our answer to its
    // offer, its report; the endpoint over real UDP in between.
    BrowserOutcome run(const BrowserRun& run) {
        BrowserOutcome out;
        Chromium browser(sockets.url);
        if (!browser.running()) {
            ADD_FAILURE() << "chromium did not start";
            return out;
        }
        auto& ep = *endpoint_;
        const auto done = [&] { return run.done ? run.done(out.report) : out.report.has_value(); };
        const auto note = [&](const std::expected<void, Error>& r) {
            if (!r && !out.failure) {
                out.failure = r.error();
            }
        };
        const auto deadline = WallClock::now() + run.deadline;
        while (!done() && WallClock::now() < deadline) {
            auto wake = WallClock::now() + run.tick;
            if (run.each_turn) {
                run.each_turn();
            }
            while (true) {
                auto o = ep.poll_output();
                if (!o) {
                    ADD_FAILURE() << "poll_output: " << to_text(o.error());
                    return out;
                }
                if (auto* t = std::get_if<Transmit>(&*o)) {
                    sockets.send_to(t->destination, t->data);
                } else if (auto* e = std::get_if<Event>(&*o)) {
                    if (run.on_event) {
                        run.on_event(*e);
                    }
                } else {
                    wake = std::min(wake, std::get<Timeout>(*o).at);
                    break;
                }
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - WallClock::now());
            pollfd fds[2] = {{sockets.udp, POLLIN, 0}, {sockets.listener, POLLIN, 0}};
            poll(fds, 2, static_cast<int>(std::max<long>(0, wait.count())));
            // Everything that is waiting, so that a flood cannot queue up.
            while (fds[0].revents & POLLIN) {
                std::uint8_t buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                auto n = recvfrom(sockets.udp, buf, sizeof buf, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) {
                    break;
                }
                const std::span<const std::uint8_t> got(buf, static_cast<std::size_t>(n));
                if (run.on_datagram) {
                    run.on_datagram(to_socket_addr(from), got);
                }
                note(ep.handle_receive({to_socket_addr(from), sockets.host, got}, WallClock::now()));
            }
            if ((fds[1].revents & POLLIN) && !serve(ep, run, out)) {
                return out;
            }
            auto timed = ep.handle_timeout(WallClock::now());
            if (run.timeout_errors_count) {
                note(timed);
            }
        }
        return out;
    }

    TestSockets sockets;

  private:
    // One request of the page; false when our side refused the offer.
    bool serve(Endpoint& ep, const BrowserRun& run, BrowserOutcome& out) {
        int conn = accept(sockets.listener, nullptr, nullptr);
        bool ok = true;
        if (auto req = read_request(conn)) {
            if (req->method == "GET") {
                reply(conn, "text/html", run.page);
            } else if (req->path == "/offer") {
                if (run.edit_offer) {
                    run.edit_offer(req->body);
                }
                auto offer = parse_offer(req->body);
                auto answer = offer ? ep.accept_offer(*offer)
                                    : std::expected<std::string, Error>(
                                          std::unexpected(offer.error()));
                if (answer) {
                    reply(conn, "application/sdp", *answer);
                } else {
                    ADD_FAILURE() << "the browser's offer: " << to_text(answer.error());
                    ok = false;
                }
            } else if (req->path == "/result") {
                out.report = req->body;
                reply(conn, "text/plain", "");
            }
        }
        if (conn >= 0) {
            close(conn);
        }
        return ok;
    }

    std::unique_ptr<Endpoint> endpoint_;
};

}  // namespace zel::rtc::test
