/*
 * Turns JSON text into a RenderRequest, then turns that request into a view, its paint record and
 * its picture. Parsing is a tree of small readers: read_request handles the outer object and hands
 * host, prompt and session to their own readers through read_optional, and the first failed Status
 * travels back up to parse_render_request, which makes it text. render_window then picks one view
 * from the window kind and the snapshot, builds the controls from it and paints them. Nothing is
 * shared between the two steps except the request, which render_window only reads.
 */
#include "render_snapshot.hpp"

#include <array>
#include <utility>

#include "zel/gui_bridge/view_builder.hpp"
#include "zel/json/reader.hpp"

namespace zel::gui_bridge {
namespace {

using json::Field;
using json::Reader;
using json::Record;
using json::Status;

// The index f is a position in kFields, so the table and the chain that picks the destination must
// keep the same order: 0 is name, 1 is email and the rest is company.
Status read_requester(Reader& r, Requester& out) {
    static constexpr Field kFields[] = {{"name", true}, {"email", true}, {"company", true}};
    return r.read_record(Record{"struct Requester", kFields}, [&](std::size_t f, Reader& r) {
        return f == 0 ? r.read(out.name) : f == 1 ? r.read(out.email) : r.read(out.company);
    });
}

Status read_host(Reader& r, HostStatus& out) {
    static constexpr Field kFields[] = {{"device_name", true},
                                        {"tenant"},
                                        {"device_id"},
                                        {"online", true},
                                        {"service_connected", true}};
    return r.read_record(Record{"struct HostStatus", kFields}, [&](std::size_t f, Reader& r) {
        // Cases follow the order of kFields, and default stands for the last entry, index 4. A
        // field added to the table needs its own case, or its value would be read into
        // service_connected.
        switch (f) {
            case 0:
                return r.read(out.device_name);
            case 1:
                return r.read(out.tenant);
            case 2:
                return r.read(out.device_id);
            case 3:
                return r.read(out.online);
            default:
                return r.read(out.service_connected);
        }
    });
}

// Indexes 0 to 6 follow kFields here too, with unattended taken by default.
Status read_prompt(Reader& r, ConsentPrompt& out) {
    static constexpr Field kFields[] = {{"name", true},        {"email", true}, {"company", true},
                                        {"permissions", true}, {"id"},          {"timeout_secs"},
                                        {"unattended"}};
    return r.read_record(Record{"struct ConsentPrompt", kFields}, [&](std::size_t f, Reader& r) {
        switch (f) {
            case 0:
                return r.read(out.name);
            case 1:
                return r.read(out.email);
            case 2:
                return r.read(out.company);
            case 3:
                return r.read(out.permissions);
            case 4:
                return r.read(out.id);
            case 5:
                return r.read(out.timeout_secs);
            default:
                return r.read(out.unattended);
        }
    });
}

// Reads a value that may be null. The reader fills a local T that is moved into out only on
// success, so a failure halfway leaves out as it was, and an explicit null clears it.
template <class T, class F>
Status read_optional(Reader& r, std::optional<T>& out, F read_one) {
    // Two results in one: the outer one says whether the read worked, the inner bool whether a
    // null was found. The error has to be ruled out before the bool is looked at.
    auto null = r.take_null();
    if (!null)
        return std::unexpected(std::move(null.error()));
    if (*null) {
        out.reset();
        return {};
    }
    T v{};
    if (auto s = read_one(r, v); !s)
        return s;
    out = std::move(v);
    return {};
}

Status read_session(Reader& r, SessionInfo& out) {
    static constexpr Field kFields[] = {{"permissions", true}, {"requester"}};
    return r.read_record(Record{"struct SessionInfo", kFields}, [&](std::size_t f, Reader& r) {
        return f == 0 ? r.read(out.permissions) : read_optional(r, out.requester, read_requester);
    });
}

Status read_request(Reader& r, RenderRequest& out) {
    static constexpr Field kFields[] = {{"window"}, {"language"}, {"dpi"},
                                        {"host"},   {"prompt"},   {"session"}};
    // No member of the JSON sets this, so it is fixed before the fields are read and holds even
    // for an empty object.
    out.snapshot.host_mode = true;
    return r.read_record(
        Record{"struct RenderRequest", kFields}, [&](std::size_t f, Reader& r) -> Status {
            switch (f) {
                case 0: {
                    static constexpr std::array<std::string_view, 2> kNames = {"main", "indicator"};
                    std::size_t i = 0;
                    if (auto s = r.read_variant(kNames, i); !s)
                        return s;
                    out.window = i == 0 ? RenderWindow::Main : RenderWindow::Indicator;
                    return {};
                }
                case 1: {
                    static constexpr std::array<std::string_view, 3> kNames = {"pt", "en", "es"};
                    std::size_t i = 0;
                    if (auto s = r.read_variant(kNames, i); !s)
                        return s;
                    // The cast relies on Language numbering its values in the order of kNames;
                    // "es", for example, gives i = 2. Reordering either one would silently swap
                    // languages.
                    out.language = static_cast<Language>(i);
                    return {};
                }
                case 2: {
                    std::uint64_t dpi = 0;
                    // The upper limit is 960, far inside 32 bits, which is what lets the value be
                    // narrowed below. Zero is left for render_window to handle.
                    if (auto s = r.read_u64(dpi, "dpi", kMaxRenderDpi); !s)
                        return s;
                    out.dpi = static_cast<std::uint32_t>(dpi);
                    return {};
                }
                case 3:
                    return read_optional(r, out.snapshot.host, read_host);
                case 4:
                    return read_optional(r, out.snapshot.prompt, read_prompt);
                default:
                    return read_optional(r, out.snapshot.session, read_session);
            }
        });
}

}  // namespace

std::expected<RenderRequest, std::string> parse_render_request(std::string_view text) {
    auto parsed = json::parse<RenderRequest>(text, read_request);
    if (!parsed)
        return std::unexpected("snapshot: " + json::to_text(parsed.error()));
    return std::move(*parsed);
}

std::expected<Rendered, std::string> render_window(const RenderRequest& request,
                                                   TextMeasurer& measurer) {
    // Zero means the default, so the width, the builder and the controls all work from 96 instead
    // of scaling to nothing.
    const std::uint32_t dpi = request.dpi == 0 ? 96 : request.dpi;
    const bool main = request.window == RenderWindow::Main;
    const std::int32_t width = scale_units(main ? kMainWidthUnits : kIndicatorWidthUnits, dpi);
    ViewBuilder builder(measurer, dpi, width, request.language);
    View view;
    if (main) {
        // A prompt wins over the host view even when both are in the snapshot. The host is passed
        // on as an optional, so a snapshot without one still takes this path.
        view = request.snapshot.prompt
                   ? build_consent_view(builder, *request.snapshot.prompt, false)
                   : build_host_view(builder, request.snapshot.host);
    } else if (request.snapshot.session) {
        view = build_session_banner(builder, *request.snapshot.session);
    } else {
        return std::unexpected("o indicador só aparece durante uma sessão (snapshot sem session)");
    }
    WindowPaint record = build_controls(view, width, dpi);
    // The picture is painted from the record and takes its size from it, so this must come before
    // the record is moved into the result.
    ImageSurface image = paint_window(&record, record.width, record.height);
    return Rendered{std::move(view), std::move(record), std::move(image)};
}

}  // namespace zel::gui_bridge
