/*
 * Lists the monitors that capturers address by index. DXGI is asked first, walking each adapter
 * and its outputs in order; if that fails or finds none, enumerate_monitors falls back to GDI and
 * sorts what it gets. In both cases the index in MonitorInfo equals the position in the returned
 * list, which is what the capturers' create functions look up.
 */
#include "zel/capture/monitors.hpp"

#include <algorithm>
#include <tuple>

namespace zel::capture {

std::expected<std::vector<DxgiOutputEntry>, CaptureError> enumerate_dxgi_outputs(
    const platform::DisplayApis& apis) {
    auto factory = apis.create_dxgi_factory();
    if (!factory)
        return std::unexpected(capture_error_from_hresult(factory.error()));
    if (!*factory)
        return std::unexpected(capture_error_from_hresult({platform::hresult::ok, {}}));

    std::vector<DxgiOutputEntry> list;
    // Both loops run until the platform answers dxgi_not_found, the normal end. Another error
    // drops the entries gathered so far and fails the whole listing.
    for (std::uint32_t a = 0;; ++a) {
        auto adapter = (*factory)->enum_adapters(a);
        if (!adapter) {
            if (adapter.error().code == platform::hresult::dxgi_not_found)
                break;
            return std::unexpected(capture_error_from_hresult(adapter.error()));
        }
        if (!*adapter)
            return std::unexpected(capture_error_from_hresult({platform::hresult::ok, {}}));
        const std::string description = (*adapter)->description();
        for (std::uint32_t o = 0;; ++o) {
            auto output = (*adapter)->enum_outputs(o);
            if (!output) {
                if (output.error().code == platform::hresult::dxgi_not_found)
                    break;
                return std::unexpected(capture_error_from_hresult(output.error()));
            }
            // An output that is not an IDXGIOutput1.
            if (!*output)
                return std::unexpected(
                    capture_error_from_hresult({platform::hresult::e_pointer, {}}));
            const platform::OutputDesc d = (*output)->desc();
            // The index runs on across adapters: two outputs on the first and one on the second
            // get 0, 1 and 2. The edges are subtracted in 64 bits, since int32 could overflow;
            // left -1920 and right 0 give a width of 1920.
            MonitorInfo info{description,
                             d.device_name,
                             list.size(),
                             d.left,
                             d.top,
                             static_cast<std::int32_t>(static_cast<std::int64_t>(d.right) - d.left),
                             static_cast<std::int32_t>(static_cast<std::int64_t>(d.bottom) - d.top),
                             d.rotation};
            // The adapter is copied because its further outputs need it too, while the output is
            // moved.
            list.push_back({*adapter, std::move(*output), std::move(info)});
        }
    }
    return list;
}

std::expected<std::vector<MonitorInfo>, CaptureError> enumerate_monitors(
    const platform::DisplayApis& apis) {
    std::vector<MonitorInfo> list;
    // An error from DXGI is dropped here, and an empty list is treated the same way.
    if (auto outputs = enumerate_dxgi_outputs(apis); outputs && !outputs->empty()) {
        for (auto& entry : *outputs)
            list.push_back(std::move(entry.info));
        return list;
    }

    // Holds the primary flag beside the info just long enough to sort by it.
    struct Found {
        bool primary;
        MonitorInfo info;
    };
    std::vector<Found> found;
    if (auto gdi = apis.open_gdi ? apis.open_gdi() : nullptr) {
        for (auto& m : gdi->enum_display_monitors()) {
            if (!m)
                continue;
            // Index 0 is a placeholder until the order is known.
            found.push_back(
                {m->primary,
                 {"GDI", m->device_name, 0, m->left, m->top,
                  static_cast<std::int32_t>(static_cast<std::int64_t>(m->right) - m->left),
                  static_cast<std::int32_t>(static_cast<std::int64_t>(m->bottom) - m->top), 0}});
        }
    }
    // False sorts before true, so negating the flag puts the primary monitor first, even ahead of
    // one at x = -1920. The others go by x, then y, and the stable sort leaves ties in the order
    // they were reported.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tuple(!a.primary, a.info.x, a.info.y) <
               std::tuple(!b.primary, b.info.x, b.info.y);
    });
    for (auto& f : found) {
        f.info.index = list.size();
        list.push_back(std::move(f.info));
    }
    // A successful result therefore has at least one monitor, whereas enumerate_dxgi_outputs may
    // succeed with none.
    if (list.empty()) {
        return std::unexpected(CaptureError::capture(CaptureErrorKind::NotCurrentlyAvailable,
                                                     "nenhum monitor na área de trabalho"));
    }
    return list;
}

std::expected<std::vector<MonitorInfo>, CaptureError> enumerate_monitors() {
    return enumerate_monitors(platform::system_display_apis());
}

}  // namespace zel::capture
