// The channel-establishment parser, then the channel table fed with a
// stream of fuzzed SCTP messages and resets: no crash, a parse that
// succeeds re-encodes to the same bytes, and the table stays bounded.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "zel/rtc/data_channel.hpp"

namespace {

using namespace zel::rtc;

struct Port : SctpPort {
    std::size_t sent = 0;
    std::expected<bool, Error> send(std::uint16_t, std::uint32_t, std::span<const std::uint8_t>,
                                    const SctpSendOptions&) override {
        ++sent;
        return sent % 7 != 0;  // now and then a full buffer
    }
    void reset_stream(std::uint16_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> all(data, size);
    if (auto m = parse_dcep(all)) {
        auto again = encode_dcep(*m);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) {
            std::abort();
        }
    }

    // Records: [op][stream hi][stream lo][length][bytes...]
    Port port;
    DataChannels channels(DataChannelLimits{.max_channels = 8, .streams = 64, .max_events = 32});
    channels.set_role(size > 0 && (data[0] & 1) ? DtlsRole::Server : DtlsRole::Client);
    ChannelConfig ours;
    ours.label = "zel-ctl";
    (void)channels.add(ours, nullptr);
    channels.association_up(port);
    std::size_t at = 1;
    while (at + 4 <= size) {
        auto op = data[at];
        auto stream = static_cast<std::uint16_t>((data[at + 1] << 8 | data[at + 2]) % 80);
        std::size_t len = std::min<std::size_t>(data[at + 3], size - at - 4);
        auto body = all.subspan(at + 4, len);
        at += 4 + len;
        switch (op % 6) {
            case 0:
                channels.handle_message(port, {stream, ppid::dcep, {body.begin(), body.end()}});
                break;
            case 1:
                channels.handle_message(port, {stream, static_cast<std::uint32_t>(50 + op % 9),
                                               {body.begin(), body.end()}});
                break;
            case 2: {
                std::uint16_t s[] = {stream};
                channels.handle_incoming_reset(port, s);
                break;
            }
            case 3: {
                std::uint16_t s[] = {stream};
                channels.handle_outgoing_reset(port, s);
                break;
            }
            case 4:
                (void)channels.write(port, static_cast<ChannelId>(stream % 16), op & 8, body);
                (void)channels.close(port, static_cast<ChannelId>((stream + 1) % 16));
                break;
            default:
                while (channels.poll_event()) {
                }
                break;
        }
        if (channels.open_count() > 8) {
            std::abort();
        }
    }
    return 0;
}
