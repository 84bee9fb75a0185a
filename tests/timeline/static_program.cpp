// A program linked statically, into which no library can be preloaded: timeline's tests run it to
// see that the trace says it could not record it. It writes one line and ends with status 3.
#include <unistd.h>

int main() {
    static const char line[] = "linked statically\n";
    return write(STDOUT_FILENO, line, sizeof line - 1) < 0 ? 1 : 3;
}
