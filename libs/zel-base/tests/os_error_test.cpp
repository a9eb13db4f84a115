#include "zel/base/os_error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(OsError, HresultTextTrimsTheDescriptionAndWritesTheCodeWithoutLeadingZeros) {
    struct Case {
        std::string_view description;
        std::uint32_t code;
        std::string_view text;
    };
    const Case cases[] = {
        {"Acesso perdido", 0x887A0026, "Acesso perdido (HRESULT(0x887A0026))"},
        {"A operação falhou.\r\n", 0x80004005, "A operação falhou. (HRESULT(0x80004005))"},
        {"", 0x80070005, "HRESULT(0x80070005)"},
        {" \r\n", 0x887A0004, "HRESULT(0x887A0004)"},
        {"sem objeto", 0x0, "sem objeto (HRESULT(0x0))"},
        {"x", 0x1F, "x (HRESULT(0x1F))"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zel::base::hresult_text(c.description, c.code), c.text);
}

TEST(OsError, ErrnoTextCarriesTheCode) {
    EXPECT_EQ(zel::base::os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
