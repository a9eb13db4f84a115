// The console host's main job, shown on this machine: a fresh data folder
// paired with the tests' control plane, an Xvfb desktop with a moving scene,
// `kesto-host run` serving one session to an operator in headless Chromium
// for about ten seconds, then a report and a PNG of the last decoded frame.
// Runs inside a network namespace of its own (Chromium gathers no host
// candidate on loopback); every child process ends with it, Ctrl+C included.
// With --loss <percent>, the namespace drops that share of UDP datagrams at
// random (nftables), to show how the session starts on a lossy path.
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <xcb/xcb.h>

#include <fmt/format.h>

#include "chromium_peer.hpp"
#include "host_session.hpp"
#include "peer_checks.hpp"
#include "run_sync.hpp"
#include "x_server.hpp"
#include "zel/proto/base64url.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace proto = zel::proto;
namespace rtct = zel::rtc::test;
using namespace kesto::host::test;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kWidth = 640;
constexpr std::uint16_t kHeight = 480;
constexpr auto kOperatorSeconds = 10;
// How long the count waits for input still on its way once the operator stops.
constexpr auto kSettleSeconds = std::chrono::seconds(10);

std::atomic<bool> g_stop{false};

void on_stop_signal(int) { g_stop.store(true); }

// Polls `ready` until it holds, the deadline passes or the user stops the demo.
template <class F>
bool until(F&& ready, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!g_stop.load() && Clock::now() < end) {
        if (ready()) return true;
    }
    return false;
}

// The operator's page: waits for the first decoded frame (posts "/first"),
// moves the pointer round a circle and types a word for ten seconds on
// "zel-ctl", then posts what it sent ("/sent": pointer moves, key messages
// and the milliseconds since its last send), which the demo answers once
// the display has had it all; after a few more frames, so that the last
// block shows, it posts the last decoded frame as a PNG ("/frame",
// base64url) and its figures ("/result": decoded bytes seconds rtt w h,
// then the pointer moves and key messages it sent).
std::string operator_page() {
    std::string after_answer = R"(
    let now = await stats();
    for (let i = 0; i < 3000 && now.decoded === 0; ++i) { await sleep(10); now = await stats(); }
    await fetch('/first', {method: 'POST', body: String(now.decoded)});
    const t0 = performance.now();
    for (let i = 0; i < 600 && ctl.readyState !== 'open'; ++i) await sleep(50);
    // The host may end the session at any moment: input stops with it.
    let moves = 0, keys = 0, lastSend = performance.now();
    const send = m => { if (ctl.readyState === 'open') try { ctl.send(JSON.stringify(m));
      lastSend = performance.now(); if (m.t === 'm') ++moves; else ++keys; } catch (e) {} };
    const word = 'KESTOHOST';
    let seq = 1, typed = 0, nextKey = 0;
    while (performance.now() - t0 < @SECONDS@ * 1000 && ctl.readyState === 'open') {
      const t = (performance.now() - t0) / 1000;
      send({t: 'm', seq: seq++, x: 0.5 + 0.3 * Math.cos(t * 1.5), y: 0.5 + 0.3 * Math.sin(t * 1.5)});
      if (t >= nextKey) {
        const code = 'Key' + word[typed % word.length];
        send({t: 'k', down: true, code});
        await sleep(40);
        send({t: 'k', down: false, code});
        ++typed; nextKey = t + 1;
      }
      await sleep(200);
    }
    await fetch('/sent', {method: 'POST',
                          body: [moves, keys, Math.round(performance.now() - lastSend)].join(' ')});
    // The display has all of it now: a few more frames carry its last block.
    const settledAt = (await stats()).decoded;
    for (let i = 0; i < 300; ++i) {
      await sleep(10);
      if ((await stats()).decoded >= settledAt + 10) break;
    }
    now = await stats();
    const seconds = (performance.now() - t0) / 1000;
    const c = document.createElement('canvas');
    c.width = video.videoWidth; c.height = video.videoHeight;
    c.getContext('2d').drawImage(video, 0, 0);
    const png = c.toDataURL('image/png').split(',')[1]
      .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    await fetch('/frame', {method: 'POST', body: png});
    result = [now.decoded, now.bytes, seconds, now.rtt, c.width, c.height, moves, keys].join(' ');)";
    after_answer.replace(after_answer.find("@SECONDS@"), 9, std::to_string(kOperatorSeconds));
    return rtct::browser_page(R"(
  pc.addTransceiver('video', {direction: 'recvonly'});
  const ctl = pc.createDataChannel('zel-ctl');
  pc.createDataChannel('zel-bulk');
  const video = document.createElement('video');
  video.muted = true; video.autoplay = true; document.body.appendChild(video);
  pc.ontrack = e => { video.srcObject = new MediaStream([e.track]); video.play(); };
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const stats = async () => { const out = {decoded: 0, bytes: 0, rtt: -1};
    (await pc.getStats()).forEach(s => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.decoded = s.framesDecoded || 0; out.bytes = s.bytesReceived || 0; }
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' &&
          s.currentRoundTripTime !== undefined) out.rtt = s.currentRoundTripTime; });
    return out; };)",
                                  after_answer);
}

// The desktop's scene: a square sweeping the screen, a marker where the
// pointer is, and one block for each key press it reads from the display,
// so that every press counted is drawn, however close its release follows.
// It also counts what reached the display: pointer motions and key presses
// and releases, as the host injected them.
class Scene {
  public:
    explicit Scene(std::string display)
        : thread_([this, display = std::move(display)](std::stop_token stop) { draw(display, stop); }) {}

    int motions() const { return motions_.load(); }
    int keys() const { return keys_.load(); }
    int blocks() const { return blocks_.load(); }
    // When the last motion or key read reached the display.
    Clock::time_point last_input() const {
        return Clock::time_point(Clock::duration(last_input_.load()));
    }

  private:
    void draw(const std::string& display, std::stop_token stop) {
        auto x = zel::testsupport::XClient::connect(display);
        if (!x) return;
        const std::uint32_t mask =
            XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
        xcb_change_window_attributes(x->get(), x->root(), XCB_CW_EVENT_MASK, &mask);
        constexpr std::uint32_t kBackground = 0x18243A;
        x->fill(0, 0, kWidth, kHeight, kBackground);
        x->fill(0, 0, kWidth, 48, 0x2E4A7A);
        // Only what moved is redrawn, so a grab never sees a blank screen.
        std::int16_t sx = -1, sy = -1, mx = -1, my = -1;
        // The scene moves every 33 ms; input is read every few, so that the
        // time it reached the display is known closely.
        auto next_frame = Clock::now();
        for (int t = 0; !stop.stop_requested();) {
            if (Clock::now() >= next_frame) {
                next_frame += 33ms;
                const double a = t++ / 30.0;
                if (sx >= 0)
                    x->fill(sx, sy, 120, 120, kBackground);
                sx = static_cast<std::int16_t>((kWidth - 120) * (0.5 + 0.5 * std::sin(a)));
                sy = static_cast<std::int16_t>(60 +
                                               (kHeight - 260) * (0.5 + 0.5 * std::cos(a * 0.7)));
                x->fill(sx, sy, 120, 120, 0xE0A020);
                const auto [px, py] = pointer(x->get(), x->root());
                if (mx >= 0)
                    x->fill(mx, my, 12, 12, kBackground);
                if (px >= 0) {
                    mx = static_cast<std::int16_t>(px - 6);
                    my = static_cast<std::int16_t>(py - 6);
                    x->fill(mx, my, 12, 12, 0xFFFFFF);
                }
            }
            while (xcb_generic_event_t* e = xcb_poll_for_event(x->get())) {
                const auto type = e->response_type & 0x7F;
                if (type == XCB_MOTION_NOTIFY || type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
                    last_input_ = Clock::now().time_since_epoch().count();
                if (type == XCB_MOTION_NOTIFY) ++motions_;
                if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) ++keys_;
                // A block per press read, in rows of 40 along the bottom.
                if (type == XCB_KEY_PRESS) {
                    const int n = blocks_++;
                    x->fill(static_cast<std::int16_t>(16 + (n % 40) * 15),
                            static_cast<std::int16_t>(kHeight - 50 - (n / 40 % 3) * 36), 11, 30,
                            0x40C060);
                }
                std::free(e);
            }
            x->sync();
            std::this_thread::sleep_for(3ms);
        }
    }

    std::atomic<int> motions_{0};
    std::atomic<int> keys_{0};
    std::atomic<int> blocks_{0};
    std::atomic<Clock::rep> last_input_{0};
    std::jthread thread_;
};

struct Figures {
    std::optional<Clock::time_point> first_frame;
    std::optional<std::string> result;
    std::optional<std::vector<std::uint8_t>> png;
};

// Drops `percent` of the namespace's UDP datagrams at random, on their way out.
bool drop_udp(int percent) {
    const std::string rules = fmt::format(
        "table inet zel_demo_loss {{\n chain out {{\n  type filter hook output priority 0; policy accept;\n"
        "  meta l4proto udp numgen random mod 100 < {} drop\n }}\n}}",
        percent);
    const std::string cmd = "nft -f - <<'EOF'\n" + rules + "\nEOF";
    return std::system(cmd.c_str()) == 0;
}

int run_demo(const fs::path& out, int loss) {
    const fs::path root = fs::absolute(out / "demo");
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    zel::testsupport::write_text_file(root / "ca.pem", pki().ca_pem);

    zel::testsupport::XServer::Options xo;
    xo.width = kWidth;
    xo.height = kHeight;
    auto x = zel::testsupport::XServer::start(xo);
    if (!x) {
        std::fprintf(stderr, "erro: %s\n", x.error().c_str());
        return 1;
    }
    Scene scene((*x)->display());
    if (loss > 0) {
        if (!drop_udp(loss)) {
            std::fprintf(stderr, "erro: nft não aplicou a perda de datagramas\n");
            return 1;
        }
        std::printf("Caminho com perda: %d%% dos datagramas UDP descartados ao acaso\n", loss);
    }

    zel::testsupport::TestControlPlane plane(pki());
    auto& relay = plane.signaling();
    const std::string signaling_url = relay.url();
    const std::string audience =
        signaling_url.substr(0, signaling_url.find('/', 6)).replace(0, 3, "https");
    zel::testsupport::write_text_file(
        root / "host.json",
        zel::testsupport::host_config_for(plane, (root / "data").string(), rtct::kNamespaceHost));
    ::setenv("XDG_DATA_HOME", (root / "account").c_str(), 1);
    ::setenv("SSL_CERT_FILE", (root / "ca.pem").c_str(), 1);

    std::printf("Pareando %s com o plano de controle de teste...\n", (root / "data").c_str());
    {
        std::ostringstream shown;
        OperatorConfirms clock(plane, shown);
        kesto::host::PairPorts ports;
        ports.out = &shown;
        ports.prompt_line = [](std::string_view) { return std::string("s"); };
        ports.clock = &clock;
        const kesto::host::CommandLine cl{root / "host.json", "pair", std::nullopt, false};
        const auto paired = zel::testsupport::run_sync(kesto::host::run_pair(cl, std::move(ports)));
        if (!paired) {
            std::fprintf(stderr, "erro: pareamento: %s\n", paired.error().c_str());
            return 1;
        }
    }
    auto device = kesto::host::load_device_identity(root / "data");
    if (!device) {
        std::fprintf(stderr, "erro: %s\n", device.error().c_str());
        return 1;
    }

    HostChild host(KESTO_HOST_BIN, {"--config", (root / "host.json").string(), "run"},
                   {"SSL_CERT_FILE=" + (root / "ca.pem").string(),
                    "XDG_DATA_HOME=" + (root / "account").string(), "DISPLAY=" + (*x)->display()});
    const auto fail = [&](std::string_view what) {
        std::fprintf(stderr, "erro: %.*s\n%s", static_cast<int>(what.size()), what.data(),
                     host.err().c_str());
        return 1;
    };
    if (!until([&] { return host.wait_err("Host em execução; Ctrl+C encerra", 1s).has_value(); }, 60s) ||
        !until([&] { return relay.wait_connections(1, 1s); }, 60s))
        return fail(g_stop ? "interrompido" : "o host não se conectou à sinalização");
    std::printf("kesto-host run no display %s; operador no Chromium headless\n",
                (*x)->display().c_str());

    // The operator's browser is up with its offer before the user is asked,
    // as a real console is: the consent is what the first frame waits on.
    rtct::TestSockets sockets;
    if (!sockets.ok()) return fail("sockets do operador");
    rtct::Chromium browser(sockets.url);
    if (!browser.running()) return fail("o Chromium não iniciou");
    const std::string page = operator_page();
    const auto accept_request = [&](std::chrono::milliseconds wait) -> std::optional<std::pair<int, rtct::HttpRequest>> {
        pollfd p{sockets.listener, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        const int conn = ::accept(sockets.listener, nullptr, nullptr);
        if (conn < 0) return std::nullopt;
        auto req = rtct::read_request(conn);
        if (!req) {
            ::close(conn);
            return std::nullopt;
        }
        return std::pair{conn, std::move(*req)};
    };
    std::optional<std::pair<int, std::string>> offer;
    if (!until([&] {
            auto r = accept_request(100ms);
            if (!r) return false;
            if (r->second.method == "GET") {
                rtct::reply(r->first, "text/html", page);
                ::close(r->first);
                return false;
            }
            if (r->second.path != "/offer") {
                ::close(r->first);
                return false;
            }
            offer.emplace(r->first, std::move(r->second.body));
            return true;
        }, 60s))
        return fail(g_stop ? "interrompido" : "o navegador não fez sua oferta");

    OperatorSide op(plane, **device, audience);
    op.stop_when([] { return g_stop.load(); });
    const proto::SessionId id(b16(0x5A));
    if (!op.request_and_authorize(id)) {
        ::close(offer->first);
        return fail("pedido de sessão");
    }
    const bool asked = until([&] {
        return host.wait_out("Permitir? [s] tudo / [v] só visualizar / [N] recusar: ", 1s).has_value();
    }, 60s);
    if (!asked) {
        ::close(offer->first);
        return fail(g_stop ? "interrompido" : "o host não pediu consentimento");
    }
    std::printf("O usuário local responde \"s\" à pergunta de consentimento\n");
    host.type("s\n");
    const auto answered = Clock::now();
    // An offer that reaches the host before it has read the answer is out of
    // turn and ignored: the operator's console offers once consent is given.
    if (!host.wait_err("ConsentAccepted", 10s)) {
        ::close(offer->first);
        return fail("o host não registrou o consentimento");
    }
    auto answer = op.offer(id, std::move(offer->second));
    rtct::reply(offer->first, "application/sdp", answer.value_or(""));
    ::close(offer->first);
    if (!answer) return fail("o host não respondeu à oferta");

    Figures figures;
    // What is still on its way to the display once the operator stops: on a
    // lossy path a lost packet holds the ordered input behind it until it is
    // sent again. The count waits for that, up to a bound, from the
    // operator's last send on.
    std::optional<Clock::time_point> last_send;
    std::optional<Clock::duration> settled_after;
    int sent_moves = -1, sent_keys = -1;
    const auto counted_all = [&] {
        return scene.motions() >= sent_moves && scene.keys() >= sent_keys;
    };
    until([&] {
        auto r = accept_request(100ms);
        if (!r) return false;
        if (r->second.path == "/first") {
            figures.first_frame = Clock::now();
            std::printf("Primeiro quadro decodificado; o operador move o ponteiro e digita por %d s\n",
                        kOperatorSeconds);
        } else if (r->second.path == "/sent") {
            std::istringstream sent(r->second.body);
            long long since_ms = 0;
            if (!(sent >> sent_moves >> sent_keys >> since_ms))
                sent_moves = sent_keys = -1;
            last_send = Clock::now() - std::chrono::milliseconds(std::max(0LL, since_ms));
            if (until(
                    [&] {
                        if (counted_all())
                            return true;
                        std::this_thread::sleep_for(5ms);
                        return false;
                    },
                    kSettleSeconds))
                settled_after = std::max(Clock::duration::zero(), scene.last_input() - *last_send);
        } else if (r->second.path == "/frame") {
            if (auto bytes = proto::decode_base64url_bounded(r->second.body, 2, 64 << 20)) figures.png = std::move(*bytes);
        } else if (r->second.path == "/result") {
            figures.result = r->second.body;
        }
        rtct::reply(r->first, "text/plain", "");
        ::close(r->first);
        return figures.result.has_value();
    }, std::chrono::seconds(kOperatorSeconds + 90));
    // Anything more than was sent would still show.
    std::this_thread::sleep_for(500ms);
    const int motions = scene.motions();
    const int keys = scene.keys();
    const int blocks = scene.blocks();
    op.end(id);
    host.signal(SIGINT);
    const int host_status = host.wait_exit(30s);
    if (g_stop) return fail("interrompido");
    if (!figures.first_frame || !figures.result) return fail("o operador não decodificou a sessão");

    std::istringstream in(*figures.result);
    long long decoded = 0, bytes = 0;
    double seconds = 0, rtt = -1;
    int w = 0, h = 0, moves = 0, key_messages = 0;
    in >> decoded >> bytes >> seconds >> rtt >> w >> h >> moves >> key_messages;
    if (!in) return fail("o navegador não deu suas medidas: " + *figures.result);
    const fs::path png_path = out / "demo-last-frame.png";
    if (figures.png) {
        std::ofstream f(png_path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(figures.png->data()),
                static_cast<std::streamsize>(figures.png->size()));
    }
    const auto to_first =
        std::chrono::duration_cast<std::chrono::milliseconds>(*figures.first_frame - answered);

    std::printf("\nRelatório da sessão\n");
    std::printf("  Sessão                                : %s\n", std::string(id.text()).c_str());
    std::printf("  Consentimento até o 1º quadro decodificado: %lld ms\n",
                static_cast<long long>(to_first.count()));
    std::printf("  Quadros decodificados                 : %lld em %.1f s (%dx%d)\n", decoded, seconds, w, h);
    std::printf("  Quadros por segundo                   : %.1f\n", seconds > 0 ? static_cast<double>(decoded) / seconds : 0.0);
    std::printf("  Bytes recebidos                       : %lld\n", bytes);
    if (rtt >= 0)
        std::printf("  Tempo de ida e volta                  : %.1f ms\n", rtt * 1000);
    else
        std::printf("  Tempo de ida e volta                  : indisponível\n");
    std::printf("  Entradas enviadas pelo operador       : %d movimentos, %d teclas\n", moves, key_messages);
    std::printf("  Entradas injetadas no host            : %d movimentos, %d teclas\n", motions, keys);
    std::printf("  Teclas desenhadas na cena             : %d blocos\n", blocks);
    if (settled_after)
        std::printf(
            "  Entradas completas após o operador    : %lld ms\n",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*settled_after).count()));
    else
        std::printf("  Entradas completas após o operador    : não em %lld s\n",
                    static_cast<long long>(kSettleSeconds.count()));
    if (figures.png)
        std::printf("  Último quadro                         : %s\n", png_path.c_str());
    const std::string log = host.err();
    if (const auto at = log.find("sessão encerrada: "); at != std::string::npos)
        std::printf("  Fim da sessão no host                 : %s\n",
                    log.substr(at + 19, log.find('\n', at) - at - 19).c_str());
    std::printf("  kesto-host run encerrou com status %d\n", host_status);
    const bool all_input = motions == moves && keys == key_messages;
    if (!all_input) std::printf("  ENTRADAS PERDIDAS\n");
    // Each key message pair is one press, and each press one block.
    const bool all_drawn = 2 * blocks == key_messages;
    if (!all_drawn)
        std::printf("  TECLAS NÃO DESENHADAS\n");
    return figures.png && host_status == 0 && all_input && all_drawn ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path out = "build";
    int loss = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--out" && i + 1 < argc && std::string_view(argv[i + 1]).find('\'') == std::string_view::npos) {
            out = argv[++i];
        } else if (a == "--loss" && i + 1 < argc && std::atoi(argv[i + 1]) >= 0 && std::atoi(argv[i + 1]) < 100) {
            loss = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "uso: kesto-host-demo [--out <pasta>] [--loss <por cento>]\n");
            return 2;
        }
    }
    if (!rtct::in_namespace()) {
        for (const auto& missing :
             {zel::test::missing_program("chromium"), zel::test::missing_program("Xvfb"),
              zel::test::missing_program("unshare"), zel::test::missing_program("ip"),
              loss > 0 ? zel::test::missing_program("nft") : std::nullopt}) {
            if (missing) {
                std::fprintf(stderr, "erro: %s (scripts/setup instala o que falta)\n", missing->c_str());
                return 1;
            }
        }
        // The kernel's, not a package's.
        if (const auto refused = zel::test::missing_user_namespaces()) {
            std::fprintf(stderr, "erro: %s\n", refused->c_str());
            return 1;
        }
        // Ctrl+C reaches the run inside too (same process group); it cleans up.
        const int status = rtct::run_self_in_namespace("--out \"" + fs::absolute(out).string() + "\" --loss " +
                                                       std::to_string(loss));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return run_demo(out, loss);
}
