// GetUserDefaultUILanguage from the POSIX locale variables.
#include <array>
#include <string_view>

#include "zel/platform/ui_platform.hpp"

namespace zel::platform {

namespace {

struct LanguageId {
    std::string_view code;
    std::uint16_t primary;
};

// ISO 639-1 codes and their Windows primary language ids.
constexpr std::array<LanguageId, 16> kLanguages{{
    {"ar", 0x01},
    {"zh", 0x04},
    {"cs", 0x05},
    {"de", 0x07},
    {"el", 0x08},
    {"en", 0x09},
    {"es", 0x0A},
    {"fr", 0x0C},
    {"it", 0x10},
    {"ja", 0x11},
    {"ko", 0x12},
    {"nl", 0x13},
    {"pl", 0x15},
    {"pt", 0x16},
    {"ru", 0x19},
    {"tr", 0x1F},
}};

struct Territory {
    std::string_view locale;
    std::uint16_t sublanguage;
};

// The sublanguages that differ from the default (1) for our three tables.
constexpr std::array<Territory, 5> kTerritories{{
    {"pt_PT", 0x02},
    {"en_GB", 0x02},
    {"es_ES", 0x03},
    {"es_MX", 0x02},
    {"es_AR", 0x0B},
}};

std::string_view first_set(std::initializer_list<const char*> values) {
    for (const char* v : values)
        if (v && *v)
            return v;
    return {};
}

std::uint16_t langid_of(std::string_view name) {
    // "pt_BR.UTF-8@euro": language, territory, then codeset and modifier.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return 0;
    const std::string_view code = name.substr(0, name.find('_'));
    for (const auto& language : kLanguages) {
        if (language.code != code)
            continue;
        std::uint16_t sub = 0x01;
        for (const auto& t : kTerritories)
            if (t.locale == name)
                sub = t.sublanguage;
        return static_cast<std::uint16_t>(language.primary | (sub << 10));
    }
    return 0;
}

}  // namespace

std::uint16_t langid_from_locale(const char* language, const char* lc_all, const char* lc_messages,
                                 const char* lang) {
    const std::string_view locale = first_set({lc_all, lc_messages, lang});
    // As gettext: LANGUAGE's list counts unless the locale is the C one.
    const std::string_view base = locale.substr(0, locale.find_first_of(".@"));
    if (language && *language && !locale.empty() && base != "C" && base != "POSIX") {
        const std::string_view list(language);
        return langid_of(list.substr(0, list.find(':')));
    }
    return langid_of(locale);
}

}  // namespace zel::platform
