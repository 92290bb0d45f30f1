// Traceback entries: the Python frames that name "src\quillon", a line and
// a qualified name, added to the exception that is being raised.
#pragma once

namespace quillon::frame::traceback {

// Qualified name of the entries that loading adds.
inline constexpr const char *init_name = "init quillon";

// Adds one entry for `qualname` (a string literal that lives for the
// process: it is also the cache key) at `line` to the traceback of the
// exception that is set.  The exception itself is left as it is; an entry
// that cannot be made is skipped.
void add(const char *qualname, int line) noexcept;

}  // namespace quillon::frame::traceback
