// A fuzz target outside libFuzzer: replays its seed inputs once each, so the
// ordinary test run catches a seed that crashes, aborts or trips a sanitizer.
// Arguments are files or folders (every file below them, in name order).
// The empty input runs too; no input at all is a failure, so a target cannot
// lose its seeds unnoticed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (fs::is_directory(argv[i], ec)) {
            for (fs::recursive_directory_iterator it(argv[i], ec), end; !ec && it != end;
                 it.increment(ec)) {
                if (it->is_regular_file(ec)) {
                    inputs.push_back(it->path());
                }
            }
        } else if (fs::is_regular_file(argv[i], ec)) {
            inputs.emplace_back(argv[i]);
        }
        if (ec) {
            std::fprintf(stderr, "%s: %s\n", argv[i], ec.message().c_str());
            return 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no seed input found\n");
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());

    static const std::uint8_t none = 0;
    (void)LLVMFuzzerTestOneInput(&none, 0);
    for (const auto& path : inputs) {
        // Exactly as long as the input, so that a read past its end is caught.
        std::error_code ec;
        const auto size = static_cast<std::size_t>(fs::file_size(path, ec));
        auto data = std::make_unique<std::uint8_t[]>(size);
        std::ifstream in(path, std::ios::binary);
        if (ec || !in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size))) {
            std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
            return 1;
        }
        std::fprintf(stderr, "%s\n", path.c_str());
        (void)LLVMFuzzerTestOneInput(data.get(), size);
    }
    std::fprintf(stderr, "replayed %zu inputs and the empty one\n", inputs.size());
    return 0;
}
