// render-view: draws one window of the interface from a JSON snapshot into a
// PNG file, with the real fonts and no display.
//
//     render-view snapshot.json out.png

#include <fmt/core.h>

#include <fstream>
#include <iterator>
#include <string>

#include "render_snapshot.hpp"
#include "zel/gui_bridge/fonts.hpp"
#include "zel/gui_bridge/pango_measurer.hpp"

// Exit codes are 2 for wrong usage, 1 for a failure in reading, parsing, rendering or writing, and
// 0 on success. Messages go to stderr, leaving stdout for the single result line.
int main(int argc, char** argv) {
    using namespace zel::gui_bridge;
    if (argc != 3) {
        fmt::print(stderr, "uso: render-view <snapshot.json> <saida.png>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fmt::print(stderr, "erro: {}: não foi possível abrir\n", argv[1]);
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing font only warns; rendering goes on.
    for (const std::string& missing : missing_pinned_fonts()) {
        fmt::print(stderr, "aviso: fonte ausente: {}\n", missing);
    }
    auto request = parse_render_request(text);
    if (!request) {
        fmt::print(stderr, "erro: {}: {}\n", argv[1], request.error());
        return 1;
    }
    PangoMeasurer measurer;
    auto rendered = render_window(*request, measurer);
    if (!rendered) {
        fmt::print(stderr, "erro: {}\n", rendered.error());
        return 1;
    }
    // The output path is first touched here, so a bad snapshot or a missing session leaves an
    // existing PNG as it was.
    if (auto written = rendered->image.write_png(argv[2]); !written) {
        fmt::print(stderr, "erro: {}\n", written.error());
        return 1;
    }
    // Prints the size in pixels and the view's title, in the form 400x300 Title.
    fmt::print("{}x{} {}\n", rendered->image.width(), rendered->image.height(),
               rendered->view.title);
    return 0;
}
