// The signalling codec's fuzz target, run on the inputs at its size limit:
// it must hold its own assertions there (it aborts otherwise).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(F5FuzzTarget, HoldsAtAndAboveTheSizeLimit) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{278528}, std::size_t{278529}, std::size_t{1} << 20}) {
        std::string input = R"({"type":"hello"})";
        input.resize(size, ' ');
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()),
                                         input.size()),
                  0)
            << size;
    }
}

}  // namespace
