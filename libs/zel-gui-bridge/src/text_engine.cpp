#include "text_engine.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <glib.h>

#include "zel/base/utf8.hpp"
#include "zel/gui_bridge/fonts.hpp"

namespace zel::gui_bridge::detail {
namespace {

// Fontconfig keeps the charsets of a font pattern as self-relative offsets,
// which the leak checker cannot follow: every pattern of the pinned fonts
// looks lost at exit although the configuration holds it.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

// Pango's worker threads build the font sets that the font map keeps, and
// hand them over through GLib's futex locks, which ThreadSanitizer cannot
// see; the map's release frees them, which it would take for a race. Only
// that release is hidden from it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
struct UnseenHandOver {
    UnseenHandOver() { __tsan_ignore_thread_begin(); }
    ~UnseenHandOver() { __tsan_ignore_thread_end(); }
    UnseenHandOver(const UnseenHandOver&) = delete;
    UnseenHandOver& operator=(const UnseenHandOver&) = delete;
};
#else
struct UnseenHandOver {};
#endif

// The process's font configuration: only the pinned files, no system
// configuration and no substitution rules. Built once, read-only afterwards
// (fontconfig configurations may be shared between threads), never released.
struct PinnedConfig {
    FcConfig* config = nullptr;
    std::vector<std::string> missing;
};

const PinnedConfig& pinned_config() {
    static const PinnedConfig pinned = [] {
        PinnedConfig p;
        p.config = FcConfigCreate();
        for (std::string_view file : pinned_font_files()) {
            const std::string path(file);
            if (p.config == nullptr ||
                !FcConfigAppFontAddFile(p.config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
                p.missing.push_back(path);
            }
        }
        // It is also the process's default configuration, so nothing loads
        // (or scans) the system's fonts behind it.
        if (p.config != nullptr)
            FcConfigSetCurrent(p.config);
        return p;
    }();
    return pinned;
}

// Pango objects are not shared between threads: each thread that measures
// or paints has its own font map, context, fonts and layout.
class Engine {
  public:
    Engine() {
        // The configuration is current before the first font map exists:
        // that map's start loads the default one on a thread of its own,
        // which would then scan the system's fonts.
        const PinnedConfig& pinned = pinned_config();
        font_map_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (font_map_ != nullptr && PANGO_IS_FC_FONT_MAP(font_map_) && pinned.config != nullptr) {
            pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(font_map_), pinned.config);
        }
        context_ = pango_font_map_create_context(font_map_);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
        // Whole-pixel advances, as the windows' own text has.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
        pango_cairo_context_set_font_options(context_, options);
        cairo_font_options_destroy(options);
        pango_context_set_base_dir(context_, PANGO_DIRECTION_LTR);
        layout_ = pango_layout_new(context_);
        // Right-to-left runs are reordered but lines stay left-aligned, as a
        // left-aligned text control shows them.
        pango_layout_set_auto_dir(layout_, FALSE);
        // A word broken across lines gets no hyphen: in an e-mail address or
        // an identifier it would read as part of the text.
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
        pango_layout_set_attributes(layout_, attrs);
        pango_attr_list_unref(attrs);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() {
        for (auto& [key, desc] : fonts_)
            pango_font_description_free(desc);
        [[maybe_unused]] const UnseenHandOver unseen;
        g_object_unref(layout_);
        g_object_unref(context_);
        g_object_unref(font_map_);
    }

    PangoFontDescription* font(FontRole role, std::uint32_t dpi) {
        const auto key = std::pair{std::to_underlying(role), dpi};
        if (auto it = fonts_.find(key); it != fonts_.end())
            return it->second;
        const FontSpec spec = font_spec(role);
        PangoFontDescription* desc = pango_font_description_new();
        const std::string family(drawn_family(spec.face));
        pango_font_description_set_family(desc, family.c_str());
        pango_font_description_set_weight(desc, static_cast<PangoWeight>(spec.weight));
        pango_font_description_set_style(desc, PANGO_STYLE_NORMAL);
        // The character height is the em size; at least one pixel, and small
        // enough for pango's fixed-point units.
        const std::int32_t px = std::clamp(font_pixel_height(role, dpi), 1, 8192);
        pango_font_description_set_absolute_size(desc, static_cast<double>(px) * PANGO_SCALE);
        fonts_.emplace(key, desc);
        return desc;
    }

    PangoLayout* layout() { return layout_; }

  private:
    PangoFontMap* font_map_ = nullptr;
    PangoContext* context_ = nullptr;
    PangoLayout* layout_ = nullptr;
    std::map<std::pair<std::uint8_t, std::uint32_t>, PangoFontDescription*> fonts_;
};

Engine& engine() {
    thread_local Engine e;
    return e;
}

}  // namespace

std::string display_text(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMaxTextBytes + 4));
    std::size_t marks = 0;
    for (std::size_t pos = 0; pos < text.size() && out.size() <= kMaxTextBytes;) {
        bool ok = true;
        char32_t cp = base::decode_utf8(text, pos, ok);
        if (cp == 0)
            cp = base::kReplacementChar;
        // A pile of combining marks on one letter is one unbreakable cluster
        // that can be wider than any line; real scripts stack a few.
        marks = g_unichar_ismark(static_cast<gunichar>(cp)) ? marks + 1 : 0;
        if (marks > kMaxMarksPerCharacter)
            continue;
        base::append_utf8(out, cp);
    }
    if (out.size() > kMaxTextBytes) {
        std::size_t cut = kMaxTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
        out += "\u2026";
    }
    return out;
}

std::vector<std::string> font_files_not_loaded() {
    return pinned_config().missing;
}

PangoLayout* text_layout(FontRole role, std::uint32_t dpi, std::string_view text, Wrap wrap,
                         std::int32_t width, bool centred) {
    Engine& e = engine();
    PangoLayout* layout = e.layout();
    pango_layout_set_font_description(layout, e.font(role, dpi == 0 ? 96 : dpi));
    const std::string shown = display_text(text);
    pango_layout_set_text(layout, shown.data(), static_cast<int>(shown.size()));
    if (wrap == Wrap::SingleLine) {
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        pango_layout_set_width(layout, -1);
    } else {
        pango_layout_set_single_paragraph_mode(layout, FALSE);
        const std::int32_t w = std::clamp(width, 1, 1 << 20);
        pango_layout_set_width(layout, w * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_set_alignment(layout, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
    pango_layout_set_height(layout, -1);
    return layout;
}

namespace {

// How many of the layout's first lines end within `height` pixels, and where
// the last of them ends.
std::pair<int, std::int32_t> lines_within(PangoLayout* layout, std::int32_t height) {
    int lines = 0;
    std::int32_t bottom = 0;
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoRectangle logical{};
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        const std::int32_t end = PANGO_PIXELS_CEIL(logical.y + logical.height);
        if (end > height)
            break;
        ++lines;
        bottom = end;
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    return {lines, bottom};
}

}  // namespace

std::int32_t limit_height(PangoLayout* layout, std::int32_t height) {
    const TextSize whole = layout_size(layout);
    if (whole.height <= height)
        return whole.height;
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_height(layout, -std::max(lines_within(layout, height).first, 1));
    // The limit holds per paragraph; the views' texts have one, and a text
    // of several still shows no line in part.
    return std::max(lines_within(layout, height).second, 0);
}

TextSize layout_size(PangoLayout* layout) {
    int w = 0;
    int h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    return {w, h};
}

}  // namespace zel::gui_bridge::detail
