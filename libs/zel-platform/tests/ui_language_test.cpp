// The user's interface language as Windows would report it, from the locale.
#include <gtest/gtest.h>

#include "zel/platform/ui_platform.hpp"

namespace zel::platform {
namespace {

struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::uint16_t langid;
};

TEST(UiLanguage, LocaleVariablesGiveTheLangidInGettextOrder) {
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "pt_BR.UTF-8", 0x0416},
        {nullptr, nullptr, nullptr, "pt_PT.UTF-8", 0x0816},
        {nullptr, nullptr, nullptr, "en_US.UTF-8", 0x0409},
        {nullptr, nullptr, nullptr, "en_GB", 0x0809},
        {nullptr, nullptr, nullptr, "es_ES.UTF-8@euro", 0x0C0A},
        {nullptr, nullptr, nullptr, "es", 0x040A},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", 0x0407},
        {nullptr, nullptr, nullptr, "C.UTF-8", 0},
        {nullptr, nullptr, nullptr, "POSIX", 0},
        {nullptr, nullptr, nullptr, "xx_YY", 0},
        {nullptr, nullptr, nullptr, nullptr, 0},
        {nullptr, nullptr, nullptr, "", 0},
        // LC_ALL over LC_MESSAGES over LANG; empty ones do not count.
        {nullptr, "es_MX.UTF-8", "en_US.UTF-8", "pt_BR.UTF-8", 0x080A},
        {nullptr, "", "en_US.UTF-8", "pt_BR.UTF-8", 0x0409},
        // LANGUAGE's first entry wins, except over the C locale.
        {"es:en", nullptr, nullptr, "pt_BR.UTF-8", 0x040A},
        {"en_US:pt", nullptr, nullptr, "C", 0},
        {"", nullptr, nullptr, "en_US.UTF-8", 0x0409},
    };
    for (const auto& c : cases)
        EXPECT_EQ(langid_from_locale(c.language, c.lc_all, c.lc_messages, c.lang), c.langid)
            << (c.language ? c.language : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
            << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
}

}  // namespace
}  // namespace zel::platform
