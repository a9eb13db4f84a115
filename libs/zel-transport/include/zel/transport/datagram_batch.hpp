#pragma once
// Datagrams the output pump has taken from the endpoint, sent together: one
// sendmmsg for each run of datagrams from the same socket, in place of one
// system call per datagram. The order of the datagrams is kept.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "zel/rtc/address.hpp"

namespace zel::transport {

class DatagramBatch {
  public:
    static constexpr std::size_t kMaxDatagrams = 64;
    using Failed = std::function<void(const rtc::SocketAddr& destination,
                                      const boost::system::error_code& error)>;

    // Takes the bytes; true when the batch is full and should be sent. The
    // socket must stay open until then.
    [[nodiscard]] bool add(boost::asio::ip::udp::socket& socket, const rtc::SocketAddr& destination,
                           std::vector<std::uint8_t> data);
    // Sends without waiting; a datagram the system refuses (a full buffer
    // included) is dropped and reported to `failed`, the rest still go.
    void send(const Failed& failed);
    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }

  private:
    struct Pending {
        boost::asio::ip::udp::socket* socket;
        rtc::SocketAddr destination;
        boost::asio::ip::udp::endpoint to;
        std::vector<std::uint8_t> data;
    };
    std::vector<Pending> pending_;
    std::vector<::mmsghdr> headers_;
    std::vector<::iovec> parts_;
};

}  // namespace zel::transport
