// The files timeline writes (outputs.h).
#include "outputs.h"

#include "render.h"
#include "trace_json.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace timeline {

namespace {

// Asks about standard error because write() prints the text view there. When that is no terminal,
// or reports 0 columns, a positive COLUMNS decides, and 80 after that.
int terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char *columns = std::getenv("COLUMNS")) {
        // atoi gives 0 for text that does not begin with a number, so such a value falls through
        // to 80.
        const int width = std::atoi(columns);
        if (width > 0) {
            return width;
        }
    }
    return 80;
}

} // namespace

// Without `json`, trace_ keeps its fd of -1, which remove() takes as nothing to close or unlink.
Outputs::Outputs(const std::string &prefix, bool json) : json_(json) {
    if (json_) {
        trace_ = open(prefix + ".json");
    }
    svg_ = open(prefix + ".svg");
    page_ = open(prefix + ".html");
}

Outputs::File Outputs::open(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail(status::failed, "cannot write " + path, errno);
    }
    return {path, fd};
}

void Outputs::remove() {
    for (File *file : {&trace_, &svg_, &page_}) {
        if (file->fd >= 0) {
            close(file->fd);
            unlink(file->path.c_str());
            file->fd = -1;
        }
    }
}

// One write may take only part of the data: if 4 of 10 bytes go out, the next call starts at byte
// 4 with 6 left.
void Outputs::put(File &file, const std::string &data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(file.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in as the reason.
            fail(status::failed, "cannot write " + file.path, n < 0 ? errno : EIO);
        }
        done += static_cast<std::size_t>(n);
    }
}

void Outputs::finish(File &file) {
    const int closed = close(file.fd);
    file.fd = -1;
    // Some file systems report a failed write only at close, so its result counts as much as that
    // of the writes.
    if (closed != 0) {
        fail(status::failed, "cannot write " + file.path, errno);
    }
}

void Outputs::write(File &file, const std::string &data) {
    put(file, data);
    finish(file);
}

// The trace goes out as it is made, a buffer at a time: at the event cap it is tens of MB.
void Outputs::write_trace_file(const Run &run) {
    // 1 MiB, tested after a piece is added, so the buffer can outgrow it by part of a piece.
    constexpr std::size_t buffered = 1 << 20;
    std::string buffer;
    buffer.reserve(buffered);
    write_trace(run, [&](const std::string &piece) {
        buffer += piece;
        if (buffer.size() >= buffered) {
            put(trace_, buffer);
            buffer.clear();
        }
    });
    // Sends what is left below the threshold and closes the file.
    write(trace_, buffer);
}

// Works once per object: each file is closed as soon as it is written, and its fd becomes -1. The
// paths stay, for the message at the end.
void Outputs::write(const Run &run, const Options &options) {
    if (json_) {
        write_trace_file(run);
    }
    write(svg_, render_svg(run));
    write(page_, render_page(run));
    if (options.text) {
        const std::string picture = render_text(run, terminal_width());
        std::fwrite(picture.data(), 1, picture.size(), stderr);
    }
    if (!options.quiet) {
        if (json_) {
            std::fprintf(stderr, "timeline: wrote %s, %s and %s\n", trace_.path.c_str(), svg_.path.c_str(),
                         page_.path.c_str());
        } else {
            std::fprintf(stderr, "timeline: wrote %s and %s\n", svg_.path.c_str(), page_.path.c_str());
        }
    }
}

} // namespace timeline
