// The files timeline writes, and the drawing it prints: PREFIX.json, PREFIX.svg and PREFIX.html,
// and with --text the text view on standard error.
#pragma once

#include "options.h"
#include "run_model.h"

#include <string>

namespace timeline {

// The files, opened (created, or emptied) at once: a path that cannot be written is found before
// the program runs, not after it has taken its time. Any failure ends timeline (status::failed)
// with the path and the reason.
class Outputs {
  public:
    // `json`: whether the trace is written too (`timeline render` draws from one, and leaves it).
    Outputs(const std::string &prefix, bool json);
    Outputs(const Outputs &) = delete;
    Outputs &operator=(const Outputs &) = delete;

    // Takes the files away again: nothing ran, so nothing is written.
    void remove();
    // Writes the trace (when asked for) and the views of `run`, draws it on standard error with
    // --text, and says which files were written unless --quiet.
    void write(const Run &run, const Options &options);

  private:
    struct File {
        std::string path;
        int fd = -1;
    };
    File open(const std::string &path);
    static void put(File &file, const std::string &data);
    static void finish(File &file);
    static void write(File &file, const std::string &data);
    void write_trace_file(const Run &run);

    bool json_;
    File trace_, svg_, page_;
};

} // namespace timeline
