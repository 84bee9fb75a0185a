// How the views' tests draw an SVG as pixels (svg_document.h).
#include "svg_document.h"

#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

// Turns SVG text into pixels by writing it to a file, running rsvg-convert on it as a child
// process and reading the resulting PNG through libpng's simplified API. The pixels are held as
// tightly packed RGBA rows, four bytes each, which the counting and colour-listing methods walk
// directly.
extern "C" char **environ;

namespace timeline::testing {

std::size_t Picture::count(const std::string &colour, std::uint32_t top) const {
    // For "#1f77b4", channel 1 reads the two digits at offset 3, "77", which is 119.
    const auto channel = [&](std::size_t i) { return static_cast<std::uint8_t>(std::stoi(colour.substr(1 + 2 * i, 2), nullptr, 16)); };
    std::size_t n = 0;
    // Widened before multiplying so the offset is not computed in 32 bits; a `top` below the last
    // row counts nothing.
    for (std::size_t p = std::size_t{top} * width * 4; p + 3 < rgba.size(); p += 4) {
        n += rgba[p] == channel(0) && rgba[p + 1] == channel(1) && rgba[p + 2] == channel(2) && rgba[p + 3] == 255;
    }
    return n;
}

std::set<std::uint32_t> Picture::colours() const {
    std::set<std::uint32_t> result;
    for (std::size_t p = 0; p + 3 < rgba.size(); p += 4) {
        // Alpha is left out, so see-through pixels add their colours too.
        result.insert(static_cast<std::uint32_t>(rgba[p] << 16 | rgba[p + 1] << 8 | rgba[p + 2]));
    }
    return result;
}

std::optional<Picture> drawn(const std::string &svg, const std::string &name) {
    const std::string base = ::testing::TempDir() + "/timeline_views_" + name;
    std::ofstream(base + ".svg", std::ios::binary) << svg;
    std::vector<std::string> args{RSVG_CONVERT, "--output", base + ".png", base + ".svg"};
    std::vector<char *> argv;
    for (std::string &arg : args) {
        // These pointers lead into the strings of `args`, which must stay unchanged until the
        // spawn.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // If the spawn fails, -1 does not read as a normal exit, so the check below reports it.
    int status = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "rsvg-convert failed on " << base << ".svg";
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, (base + ".png").c_str()) == 0) {
        ADD_FAILURE() << "not a PNG: " << image.message;
        return std::nullopt;
    }
    // Set before the buffer is sized, since PNG_IMAGE_SIZE depends on the format.
    image.format = PNG_FORMAT_RGBA;
    Picture picture{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << "unreadable PNG: " << image.message;
        return std::nullopt;
    }
    return picture;
}

} // namespace timeline::testing
