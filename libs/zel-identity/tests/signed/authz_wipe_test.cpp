// Verifying a session authorization (first, renewal) or a Parvel
// authorization leaves no copy of its bytes in memory that goes back to the
// heap: the authorization is the bearer of the relay-credential request.
// This binary replaces operator new and delete: while a check is armed,
// every freed block is searched for any 16 bytes of the authorization in a
// row.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signed_fixtures.hpp"
#include "zel/identity/parvel.hpp"
#include "zel/identity/session_authz.hpp"

namespace {

constexpr std::size_t kRun = 16;
using Window = std::array<std::uint8_t, kRun>;

// Every 16-byte window of the authorization being checked, sorted; filled
// before the check is armed, so the search itself allocates nothing.
std::vector<Window> g_windows;
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};
std::atomic<std::size_t> g_largest{0};  // the longest piece found in one block

bool holds_window(const std::uint8_t* p, std::size_t n, std::size_t& longest) {
    bool found = false;
    longest = 0;
    std::size_t run = 0;  // windows found back to back
    for (std::size_t j = 0; j + kRun <= n; ++j) {
        Window w;
        std::memcpy(w.data(), p + j, kRun);
        if (std::binary_search(g_windows.begin(), g_windows.end(), w)) {
            found = true;
            ++run;
            longest = std::max(longest, run + kRun - 1);
        } else {
            run = 0;
        }
    }
    return found;
}

struct alignas(std::max_align_t) Head {
    std::size_t size;
};

}  // namespace

void* operator new(std::size_t n) {
    auto* h = static_cast<Head*>(std::malloc(sizeof(Head) + (n == 0 ? 1 : n)));
    if (h == nullptr)
        throw std::bad_alloc();
    h->size = n;
    return h + 1;
}
void operator delete(void* p) noexcept {
    if (p == nullptr)
        return;
    auto* h = static_cast<Head*>(p) - 1;
    std::size_t longest = 0;
    if (g_armed.load(std::memory_order_relaxed) &&
        holds_window(static_cast<const std::uint8_t*>(p), h->size, longest)) {
        g_found.fetch_add(1);
        std::size_t seen = g_largest.load();
        while (longest > seen && !g_largest.compare_exchange_weak(seen, longest)) {
        }
    }
    std::free(h);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
// The sort's temporary buffer comes from here.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}

namespace zel::identity {
namespace {

using namespace testing;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kOrigin = "https://agent.kesto.example";

// Ids of bytes that never repeat a window by chance.
Bytes16 id16(std::uint8_t seed) {
    Bytes16 out{};
    std::uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

SessionAuthz host_authz(std::size_t company_extra) {
    SessionAuthz a;
    a.authz_id = id16(1);
    a.session_id = id16(2);
    a.scope = AuthzScope::Host;
    a.access_type = AccessType::Supervised;
    a.iat = kNow;
    a.exp = kNow + 120;
    a.nonce_agent = id16(3);
    a.operator_ = AuthzOperator{
        id16(4), public_bytes(test_key(60)),
        OperatorDisplay{"Ana", "ana@acme.example", "Acme" + std::string(company_extra, '.')}};
    a.tenant_id = id16(5);
    a.device = AuthzDeviceHost{id16(6), public_bytes(test_key(61)), 3};
    a.permissions_max = {"mouse", "view"};
    a.offered_methods = {"password"};
    a.min_auth_method = "password";
    a.proto_ver_min = 1;
    a.authz_epoch = 9;
    a.operator_authz_epoch = 4;
    a.reservation = Reservation{id16(8), kNow + 600};
    a.renew_by = kNow + 600;
    a.opaque_id = id16(10);
    a.tenant_epoch = 2;
    return a;
}

// The authorization signed at exactly `size` bytes, the company's text
// grown to make up the difference.
ByteVec sized(SessionAuthz (*make)(std::size_t), const SigningKey& key, std::size_t size) {
    for (std::size_t extra = 0; extra < size; ++extra) {
        auto bytes = sign_session_authz(make(extra), key, kOrigin);
        if (bytes && bytes->size() == size)
            return *bytes;
    }
    ADD_FAILURE() << "no authorization of " << size << " bytes; the shortest has "
                  << sign_session_authz(make(0), key, kOrigin)->size();
    return {};
}

SessionAuthz renewal_authz(std::size_t company_extra) {
    SessionAuthz a = host_authz(company_extra);
    a.authz_id = id16(11);
    a.nonce_agent = id16(12);
    a.prev_authz_id = id16(1);
    return a;
}

PvPakeAuthz pv_authz() {
    PvPakeAuthz a;
    a.authz_id = id16(21);
    a.session_id = id16(22);
    a.iat = kNow;
    a.exp = kNow + 90;
    a.nonce_agent = id16(23);
    a.operator_id = id16(24);
    a.operator_pk = public_bytes(test_key(90));
    a.tenant_id = id16(25);
    a.public_id = "1234567890123456";
    a.agent_pk = public_bytes(test_key(91));
    return a;
}

enum class Kind { Session, Parvel };

struct WipeCase {
    const char* name;
    Kind kind;
    ByteVec bytes;
    std::string_view origin;
    bool accepted;
};

// The checks below hold what a check must: an authorization that verifies
// leaves its record with the caller; one that is refused leaves nothing.
TEST(AuthorizationWipe, NoFreedBlockHoldsSixteenBytesOfItInARow) {
    const SigningKey cp = test_key(30);
    AuthzKeyList keys;
    keys.issued_at = kNow - 100;
    keys.not_after = kNow + 1000;
    keys.entries = {AuthzKeyEntry::make(public_bytes(cp), KeyState::Active, kNow + 500)};

    const ByteVec first = sized(host_authz, cp, 499);
    const ByteVec renewal = sized(renewal_authz, cp, 499);
    const ByteVec parvel = *sign_pv_pake_authz(pv_authz(), cp, kOrigin);
    ByteVec trailing = first;
    trailing.push_back(0);
    ASSERT_EQ(first.size(), 499u);
    ASSERT_EQ(renewal.size(), 499u);
    const std::vector<WipeCase> cases{
        {"first", Kind::Session, first, kOrigin, true},
        {"renewal", Kind::Session, renewal, kOrigin, true},
        {"parvel", Kind::Parvel, parvel, kOrigin, true},
        {"another origin", Kind::Session, first, "https://other.example", false},
        {"a byte after it", Kind::Session, trailing, kOrigin, false},
        {"parvel, another origin", Kind::Parvel, parvel, "https://other.example", false},
    };

    for (const WipeCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_windows.clear();
        for (std::size_t j = 0; j + kRun <= c.bytes.size(); ++j) {
            Window w;
            std::copy_n(c.bytes.begin() + static_cast<std::ptrdiff_t>(j), kRun, w.begin());
            g_windows.push_back(w);
        }
        std::sort(g_windows.begin(), g_windows.end());
        g_found = 0;
        g_largest = 0;

        bool accepted = false;
        std::optional<VerifiedSessionAuthz> session;
        std::optional<VerifiedPvPakeAuthz> pv;
        g_armed = true;
        if (c.kind == Kind::Session) {
            auto r = verify_session_authz(c.bytes, keys, c.origin, kNow);
            accepted = r.has_value();
            if (r)
                session.emplace(std::move(*r));
        } else {
            auto r = verify_pv_pake_authz(c.bytes, keys, c.origin, kNow);
            accepted = r.has_value();
            if (r)
                pv.emplace(std::move(*r));
        }
        // The session's way to learn the signer before a refresh.
        EXPECT_TRUE(cose_sign1_kid(c.bytes).has_value() || !c.accepted);
        g_armed = false;

        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(g_found.load(), 0)
            << "freed blocks held a piece of the authorization, the "
               "longest "
            << g_largest.load() << " of its " << c.bytes.size() << " bytes";
        if (session) {
            EXPECT_EQ(session->authz.operator_.display.name, "Ana");
            EXPECT_EQ(session->authz.prev_authz_id.has_value(), c.bytes == renewal);
        }
        if (pv) {
            EXPECT_EQ(pv->authz.public_id, "1234567890123456");
        }
    }
}

}  // namespace
}  // namespace zel::identity
