#pragma once
// A fresh Xvfb for each test, named by DISPLAY while the test runs, and a
// client that draws on it so that the capture has something new to send.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "required_peers.hpp"
#include "x_server.hpp"

namespace kesto::host::test {

class XvfbDesktopTest : public ::testing::Test {
  protected:
    // Leaves `server` empty when no Xvfb could start (the test returns).
    void SetUp() override {
        using zel::testsupport::XServer;
        if (!zel::test::require_peers({zel::testsupport::missing_x_server(XServer::Kind::Xvfb)}))
            return;
        auto s = XServer::start(XServer::Kind::Xvfb);
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
        ::setenv("DISPLAY", server->display().c_str(), 1);
        auto c = zel::testsupport::XClient::connect(server->display());
        ASSERT_TRUE(c) << c.error();
        client.emplace(std::move(*c));
    }
    void TearDown() override { ::unsetenv("DISPLAY"); }

    // A small patch of a new colour each time.
    void draw() {
        client->fill(100, 100, 40, 40, 0x102030u * static_cast<std::uint32_t>(++draws_ % 7 + 1));
        client->sync();
    }

    std::unique_ptr<zel::testsupport::XServer> server;
    std::optional<zel::testsupport::XClient> client;

  private:
    int draws_ = 0;
};

}  // namespace kesto::host::test
