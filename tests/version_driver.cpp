// Runs the module's version check on the versions given on the command
// line: `version_driver <major> <minor> <runtime version text>`.  Prints the
// warning's text, or "match".
#include <cstdio>
#include <cstdlib>

#include "frame/version_check.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        return 2;
    }
    char message[200];
    if (quillon::frame::version::mismatch(std::atoi(argv[1]), std::atoi(argv[2]), argv[3], message, sizeof message)) {
        std::puts(message);
    } else {
        std::puts("match");
    }
    return 0;
}
