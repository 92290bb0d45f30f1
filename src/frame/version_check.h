// The version check of loading: the major and minor version that the module
// was built for against those of the running interpreter.  Plain C++ with
// no interpreter calls, so that it can be exercised on its own.
#pragma once

#include <cstddef>
#include <cstdio>

namespace quillon::frame::version {

// Reads "<major>.<minor>" from the start of an interpreter's version text
// (such as "3.12.1 (main, ...)").  Returns false when it is not there.
inline bool parse(const char *text, int *major, int *minor) {
    int values[2] = {0, 0};
    const char *p = text;
    for (int part = 0; part < 2; ++part) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        while (*p >= '0' && *p <= '9') {
            values[part] = values[part] * 10 + (*p++ - '0');
            if (values[part] > 9999) {
                return false;
            }
        }
        if (part == 0 && *p++ != '.') {
            return false;
        }
    }
    *major = values[0];
    *minor = values[1];
    return true;
}

// Compares the build's version with the version text of the running
// interpreter.  On a mismatch it writes the warning's text into `out` and
// returns true; a matching major and minor version returns false.
inline bool mismatch(int built_major, int built_minor, const char *runtime_text, char *out,
                     std::size_t size) {
    int major = -1, minor = -1;
    char runtime[32];
    if (parse(runtime_text, &major, &minor)) {
        if (major == built_major && minor == built_minor) {
            return false;
        }
        std::snprintf(runtime, sizeof runtime, "%d.%d", major, minor);
    } else {
        std::snprintf(runtime, sizeof runtime, "%.16s", runtime_text);
    }
    std::snprintf(out, size, "compiletime version %d.%d of module '%.100s' does not match runtime version %s",
                  built_major, built_minor, "quillon", runtime);
    return true;
}

}  // namespace quillon::frame::version
