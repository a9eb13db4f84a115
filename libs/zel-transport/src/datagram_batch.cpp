/*
 * Collects outgoing datagrams and hands them to the kernel with as few sendmmsg calls as their
 * order allows. add stores each payload with its destination and returns true once the batch is
 * full, the new datagram included. send then points headers at the stored data, so each socket
 * must outlive the batch's send. A refused datagram is reported and skipped, and the batch ends
 * empty.
 */
#include "zel/transport/datagram_batch.hpp"

#include <cerrno>

#include "zel/transport/socket_address.hpp"

namespace zel::transport {

bool DatagramBatch::add(boost::asio::ip::udp::socket& socket, const rtc::SocketAddr& destination,
                        std::vector<std::uint8_t> data) {
    pending_.push_back(Pending{&socket, destination, to_asio(destination), std::move(data)});
    return pending_.size() >= kMaxDatagrams;
}

void DatagramBatch::send(const Failed& failed) {
    // Both arrays get their full size first, because a later resize could move parts_ and leave
    // msg_iov dangling.
    headers_.resize(pending_.size());
    parts_.resize(pending_.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        auto& p = pending_[i];
        parts_[i] = ::iovec{p.data.data(), p.data.size()};
        headers_[i] = ::mmsghdr{};
        headers_[i].msg_hdr.msg_name = p.to.data();
        headers_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(p.to.size());
        headers_[i].msg_hdr.msg_iov = &parts_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t at = 0;
    while (at < pending_.size()) {
        auto* socket = pending_[at].socket;
        // One sendmmsg call serves one socket, so only neighbours sharing it go together: sockets
        // A, A, B, A make three runs.
        std::size_t run = at;
        while (run < pending_.size() && pending_[run].socket == socket)
            ++run;
        while (at < run) {
            int sent = ::sendmmsg(socket->native_handle(), &headers_[at],
                                  static_cast<unsigned>(run - at), MSG_DONTWAIT);
            if (sent > 0) {
                at += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            // The first datagram of the rest was refused: drop it, go on.
            boost::system::error_code error(sent < 0 ? errno : EAGAIN,
                                            boost::system::system_category());
            if (failed)
                failed(pending_[at].destination, error);
            ++at;
        }
    }
    pending_.clear();
}

}  // namespace zel::transport
