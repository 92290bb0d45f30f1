// display_time: a number of seconds as English text of up to `granularity`
// non-zero parts, largest unit first, from the unit table `intervals`.
//
// The body is a loop over the table with the interpreter's generic number
// operations on `seconds`, so every type of number behaves as it does in
// plain interpreter arithmetic.  The locals keep the lifetimes that
// interpreter locals have: `name`, `count` and `value` are rebound (the old
// object dropped after the new one is in place) rather than made per turn,
// and temporaries are dropped as soon as their step is done.
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "frame/calls.h"
#include "frame/errors.h"
#include "frame/lookup.h"
#include "frame/state.h"
#include "kernels/decimal.h"
#include "kernels/float_repr.h"
#include "services/bodies.h"
#include "services/guards.h"

namespace quillon::services {

namespace {

constexpr const char *qualname = "quillon.display_time";
constexpr int line_result = 53;    // result = []
constexpr int line_walk = 55;      // for name, count in intervals:
constexpr int line_divide = 56;    // value = seconds // count
constexpr int line_test = 57;      // if value:
constexpr int line_subtract = 58;  // seconds -= value * count
constexpr int line_compare = 59;   // if value == 1:
constexpr int line_singular = 60;  // name = name.rstrip("s")
constexpr int line_append = 61;    // result.append("{} {}".format(value, name))
constexpr int line_join = 62;      // return ", ".join(result[:granularity])

// The unit table, which the native path reads as it was made at load: the
// table bound must be that very tuple (it cannot change in place).
bool load_time_table(guard::Guard &g, PyObject *table) noexcept { return g.is(table, state.intervals); }
guard::Site intervals{duration_guard, &state.str_intervals, load_time_table};

// The iteration of `for name, count in intervals:` over whatever the name
// `intervals` is bound to.  An exact tuple or list is read by index,
// re-reading the length at every step, as the interpreter's own iterators
// do: a list that the arithmetic shrinks or grows is walked as far as it
// then reaches, and each element is held while it is used.  Anything else
// goes through its iterator.
class IntervalsIterator {
public:
    // Takes over `table`.  0, or -1 with an exception set (not iterable).
    int start(Ref table) noexcept {
        PyObject *obj = table.get();
        if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
            table_ = std::move(table);
            return 0;
        }
        iterator_ = Ref::steal(PyObject_GetIter(obj));
        return iterator_ ? 0 : -1;
    }

    // 1 with `element` set to a new reference, 0 at the end, or -1 with an
    // exception set.
    int next(Ref &element) noexcept {
        if (iterator_) {
            element = Ref::steal(PyIter_Next(iterator_.get()));
            if (element) {
                return 1;
            }
            return PyErr_Occurred() ? -1 : 0;
        }
        PyObject *obj = table_.get();
        if (obj == nullptr) {
            return 0;
        }
        bool is_tuple = PyTuple_CheckExact(obj);
        Py_ssize_t size = is_tuple ? PyTuple_GET_SIZE(obj) : PyList_GET_SIZE(obj);
        if (index_ >= size) {
            // Once at the end, stay there, even if the list grows later.
            table_ = Ref();
            return 0;
        }
        element = Ref::borrow(is_tuple ? PyTuple_GET_ITEM(obj, index_) : PyList_GET_ITEM(obj, index_));
        ++index_;
        return 1;
    }

private:
    Ref table_;     // an exact tuple or list, read by index
    Ref iterator_;  // or the iterator of any other table
    Py_ssize_t index_ = 0;
};

int too_many_values() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return -1;
}

int too_few_values(Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
    return -1;
}

// Unpacks one table element (borrowed) into exactly two values, `first`
// and `second` receiving new references.  An exact tuple or list is read
// directly (both items are taken before anything else can run); any other
// element is iterated.  0, or -1 with an exception set.
int unpack_pair(PyObject *element, Ref &first, Ref &second) {
    if (PyTuple_CheckExact(element) || PyList_CheckExact(element)) {
        Py_ssize_t size = Py_SIZE(element);
        if (size > 2) {
            return too_many_values();
        }
        if (size < 2) {
            return too_few_values(size);
        }
        PyObject **items = PySequence_Fast_ITEMS(element);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(element));
    if (!iterator) {
        // The interpreter words an element that cannot be iterated at all
        // as an unpacking error; errors raised by an `__iter__` stay.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(element)->tp_iter == nullptr &&
            !PySequence_Check(element)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(element)->tp_name);
        }
        return -1;
    }
    Ref values[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        values[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!values[i]) {
            return PyErr_Occurred() ? -1 : too_few_values(i);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        return too_many_values();
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    first = std::move(values[0]);
    second = std::move(values[1]);
    return 0;
}

// `value == 1` as a condition: the rich comparison with the integer 1, then
// the truth test of its result, which is dropped at once.  1 or 0, or -1
// with an exception set.
int equals_one(PyObject *value) {
    Ref equal = Ref::steal(PyObject_RichCompare(value, state.int_1, Py_EQ));
    if (!equal) {
        return -1;
    }
    return PyObject_IsTrue(equal.get());
}

// `result[:granularity]` (`result` borrowed): a new list of the first
// parts.  The bound goes through the index conversion and must fit a
// machine index; `None` keeps every part and a negative bound counts from
// the end.  Null with an exception set on failure.
Ref first_parts(PyObject *result, PyObject *granularity) {
    Py_ssize_t size = PyList_GET_SIZE(result);
    Py_ssize_t stop = size;
    if (granularity != Py_None) {
        Ref index = Ref::steal(PyNumber_Index(granularity));
        if (!index) {
            return index;
        }
        stop = PyLong_AsSsize_t(index.get());
        if (stop == -1 && PyErr_Occurred()) {
            return Ref();
        }
        if (stop < 0) {
            stop += size;
            if (stop < 0) {
                stop = 0;
            }
        } else if (stop > size) {
            stop = size;
        }
    }
    return Ref::steal(PyList_GetSlice(result, 0, stop));
}

// The unit table bound at load, as the native path reads it.  Each
// singular name is its plural without the final "s" (what `rstrip("s")`
// leaves of it), so one name serves both; names are kept in eight bytes, so
// that one fixed-size copy writes any of them.
struct Unit {
    char name[8];
    std::size_t plural_length;
    long long seconds;
};
constexpr Unit load_time_units[] = {
    {"weeks", 5, 604800}, {"days", 4, 86400}, {"hours", 5, 3600},
    {"minutes", 7, 60}, {"seconds", 7, 1},
};
constexpr int unit_count = sizeof load_time_units / sizeof load_time_units[0];

// `seconds // count` for floats, as the interpreter computes it: from the
// remainder of fmod, snapped to the nearest integral value.
double float_floor_divide(double seconds, double count) {
    double mod = std::fmod(seconds, count);
    double div = (seconds - mod) / count;
    if (mod != 0.0 && ((count < 0) != (mod < 0))) {
        div -= 1.0;
    }
    if (div == 0.0) {
        return std::copysign(0.0, seconds / count);
    }
    double floor_div = std::floor(div);
    if (div - floor_div > 0.5) {
        floor_div += 1.0;
    }
    return floor_div;
}

// The parts, written one after another into a stack array as
// "<count> <name>" with ", " between them, and where each one ends.  Only
// the first `wanted` are written: the others would be cut by
// `result[:granularity]` anyway (a negative bound needs them all).
class Parts {
public:
    explicit Parts(Py_ssize_t stop) noexcept
        : wanted_(stop < 0 || stop > unit_count ? unit_count : static_cast<int>(stop)) {}

    // True while another part would be shown.
    bool wanted() const noexcept { return count_ < wanted_; }

    // Appends an integer count with its unit name.
    void add(const Unit &unit, long long value) noexcept {
        char *p = start_part();
        p = kernels::write_decimal(value, p);
        end_part(p, unit, value == 1);
    }

    // Appends the count written as `length` characters at `digits`; false
    // (nothing written) when they do not fit.
    bool add(const Unit &unit, const unsigned char *digits, std::size_t length, bool singular) noexcept {
        std::size_t used = count_ == 0 ? 0 : ends_[count_ - 1];
        if (length > longest_count || sizeof text_ - used < 2 + length + 1 + sizeof unit.name) {
            return false;
        }
        char *p = start_part();
        std::memcpy(p, digits, length);
        end_part(p + length, unit, singular);
        return true;
    }

    // `", ".join(result[:granularity])` as a new text, or null (no
    // exception) when it cannot be made.
    PyObject *first(Py_ssize_t stop) {
        if (stop < 0) {
            stop += count_;
        }
        Py_ssize_t shown = stop < 0 ? 0 : stop > count_ ? count_ : stop;
        std::size_t length = shown == 0 ? 0 : ends_[shown - 1];
        PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
        if (result == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        std::memcpy(PyUnicode_1BYTE_DATA(result), text_, length);
        return result;
    }

    // The longest count a part may have: the sign and 640 digits, the count
    // of an int (below) of the largest unit; every other count is at most a
    // float's repr ("-1.2345678901234567e+308").
    static constexpr std::size_t longest_count = 641;

private:
    static constexpr std::size_t longest_small_count = 24;
    static constexpr std::size_t longest_part = 2 + longest_small_count + 1 + sizeof(Unit::name);

    char *start_part() noexcept {
        char *p = text_ + (count_ == 0 ? 0 : ends_[count_ - 1]);
        if (count_ > 0) {
            p[0] = ',';
            p[1] = ' ';
            p += 2;
        }
        return p;
    }

    void end_part(char *p, const Unit &unit, bool singular) noexcept {
        *p++ = ' ';
        std::memcpy(p, unit.name, sizeof unit.name);
        p += unit.plural_length - (singular ? 1 : 0);
        ends_[count_++] = static_cast<std::size_t>(p - text_);
    }

    // One part may have a long count, the others short ones.
    char text_[longest_count - longest_small_count + unit_count * longest_part];
    std::size_t ends_[unit_count];
    int count_ = 0;
    int wanted_;
};

// One unit of the integer walk, with its length of time as a constant, so
// that the divisions are multiplications.
template <long long count>
void int_part(long long &seconds, const Unit &unit, Parts &parts) {
    if (!parts.wanted()) {
        return;
    }
    long long value = seconds / count;
    long long remainder = seconds % count;
    if (remainder < 0) {
        --value;  // floor division
        remainder += count;
    }
    if (value == 0) {
        return;
    }
    // `seconds - value * count`, without the product: near the low end of
    // the range it would not fit.
    seconds = remainder;
    parts.add(unit, value);
}

// The units from `first` on, for `seconds` that fit 64 bits.
template <std::size_t first, std::size_t... unit>
void int_parts(long long seconds, Parts &parts, std::index_sequence<unit...>) {
    (int_part<load_time_units[first + unit].seconds>(seconds, load_time_units[first + unit], parts), ...);
}

// Ints past 64 bits are read as the magnitude's 64-bit words, lowest first,
// from the interpreter's hexadecimal text of the int (a conversion in
// linear time, which no limit on digits applies to).  The magnitude is
// taken below 2**2124, so that the count of the largest unit has at most
// 634 digits: no int of up to 640 digits ever exceeds the interpreter's
// limit on the digits of an int's text (which is 0, for none, or at least
// 640), so the count's text is the one that "{} {}".format() would write.
// A larger int keeps to the interpreter route, which raises what the limit
// raises, at its line.
constexpr std::size_t longest_hex_digits = 531;
static_assert(longest_hex_digits * 4 <= kernels::longest_word_count * 64, "the words hold the magnitude");

// The value of a lowercase hexadecimal digit, without a branch: '0' to '9'
// are 0x30 to 0x39, 'a' to 'f' 0x61 to 0x66.
inline std::uint64_t hex_digit(unsigned char c) noexcept { return (c & 0xfU) + 9U * (c >> 6); }

// The value of eight hexadecimal digits at `p`, the first the highest: all
// eight decoded at once in the bytes of one word (the first in the top
// byte), then their nibbles gathered pairwise.
inline std::uint32_t eight_hex_digits(const unsigned char *p) noexcept {
    std::uint64_t x = 0;
    for (int i = 0; i < 8; ++i) {
        x = (x << 8) | p[i];
    }
    x = (x & 0x0f0f0f0f0f0f0f0fULL) + 9 * ((x >> 6) & 0x0101010101010101ULL);
    x = (x | (x >> 4)) & 0x00ff00ff00ff00ffULL;
    x = (x | (x >> 8)) & 0x0000ffff0000ffffULL;
    return static_cast<std::uint32_t>(x | (x >> 16));
}

struct Magnitude {
    std::uint64_t words[kernels::longest_word_count];
    std::size_t count = 0;
    bool negative = false;
};

// The magnitude and sign of an exact int, or false (no exception) where it
// is too large or the text cannot be made.
bool read_magnitude(PyObject *value, Magnitude &out) {
    Ref hex = Ref::steal(PyNumber_ToBase(value, 16));
    if (!hex) {
        PyErr_Clear();
        return false;
    }
    // "0x1f" or "-0x1f": ASCII text.
    if (!PyUnicode_Check(hex.get()) || PyUnicode_KIND(hex.get()) != PyUnicode_1BYTE_KIND) {
        return false;
    }
    const unsigned char *text = PyUnicode_1BYTE_DATA(hex.get());
    std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(hex.get()));
    std::size_t start = text[0] == '-' ? 3 : 2;
    if (length <= start || length - start > longest_hex_digits) {
        return false;
    }
    out.negative = text[0] == '-';
    // Sixteen digits a word, from the last.
    const unsigned char *digits = text + start;
    std::size_t end = length - start;
    out.count = 0;
    while (end >= 16) {
        end -= 16;
        out.words[out.count++] = (static_cast<std::uint64_t>(eight_hex_digits(digits + end)) << 32) |
                                 eight_hex_digits(digits + end + 8);
    }
    if (end > 0) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < end; ++i) {
            word = (word << 4) | hex_digit(digits[i]);
        }
        out.words[out.count++] = word;
    }
    return true;
}

// The magnitude divided by `divisor` in place, and the remainder: a word
// at a time, each step a division of two words by the divisor shifted to
// its top bit, through its reciprocal.
template <std::uint64_t divisor>
std::uint64_t divide_words(Magnitude &m) {
    constexpr int shift = [] {
        int bits = 0;
        while ((divisor << bits) >> 63 == 0) {
            ++bits;
        }
        return bits;
    }();
    static_assert(shift > 0 && shift < 64, "a divisor of fewer than 64 bits");
    constexpr std::uint64_t normalised = divisor << shift;
    constexpr std::uint64_t reciprocal = kernels::reciprocal_of(normalised);
    std::uint64_t remainder = 0;
    for (std::size_t i = m.count; i-- > 0;) {
        std::uint64_t word = m.words[i];
        std::uint64_t shifted = 0;
        m.words[i] = kernels::divide_two_words((remainder << shift) | (word >> (64 - shift)), word << shift,
                                               normalised, reciprocal, shifted);
        remainder = shifted >> shift;
    }
    while (m.count > 0 && m.words[m.count - 1] == 0) {
        --m.count;
    }
    return remainder;
}

// The parts of an exact int past 64 bits, or false (nothing added, no
// exception) where it is too large.  Its count of the largest unit is the
// floor of the quotient, never 0 or 1; what remains is below that unit and
// goes the way of the ints that fit 64 bits.
bool big_int_parts(PyObject *seconds_arg, Parts &parts) {
    Magnitude m;
    if (!read_magnitude(seconds_arg, m)) {
        return false;
    }
    constexpr std::uint64_t largest = static_cast<std::uint64_t>(load_time_units[0].seconds);
    std::uint64_t remainder = divide_words<largest>(m);
    if (m.negative && remainder != 0) {
        // Floor division: one more of the largest unit below zero, and the
        // rest of it above.
        remainder = largest - remainder;
        std::size_t i = 0;
        while (i < m.count && ++m.words[i] == 0) {
            ++i;
        }
        if (i == m.count) {
            m.words[m.count++] = 1;
        }
    }
    if (parts.wanted()) {
        unsigned char digits[1 + 20 * kernels::longest_word_count];
        unsigned char *p = digits;
        *p = '-';
        p += m.negative ? 1 : 0;
        p = kernels::write_word_digits(m.words, m.count, p);
        if (!parts.add(load_time_units[0], digits, static_cast<std::size_t>(p - digits), false)) {
            return false;
        }
    }
    int_parts<1>(static_cast<long long>(remainder), parts, std::make_index_sequence<unit_count - 1>());
    return true;
}

// Float seconds are computed natively only where the compiler evaluates
// double expressions as doubles.  Where it uses a wider format (the x87
// unit of 32-bit x86), the interpreter's own float operations round at
// points that depend on how the interpreter itself was compiled, and the
// counts of large durations would differ from its arithmetic in the last
// place: there float seconds keep to the interpreter route.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
constexpr bool native_floats = true;
#else
constexpr bool native_floats = false;
#endif

// The text computed natively, for exact `int` seconds below 2**2124 in
// magnitude or exact `float` seconds (where `native_floats` allows), an exact `int`
// (that fits a machine index) or `None` granularity, and the load-time
// table.  A new text, or empty with no exception to leave the call to the
// interpreter route.
Ref native_display_time(PyObject *seconds_arg, PyObject *granularity) {
    Py_ssize_t stop = unit_count;
    if (granularity != Py_None) {
        stop = PyLong_AsSsize_t(granularity);
        if (stop == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return Ref();
        }
    }
    Parts parts(stop);
    if (PyFloat_CheckExact(seconds_arg)) {
        double seconds = PyFloat_AS_DOUBLE(seconds_arg);
        kernels::Buffer digits;
        for (const Unit &unit : load_time_units) {
            if (!parts.wanted()) {
                break;
            }
            double count = static_cast<double>(unit.seconds);
            double value = float_floor_divide(seconds, count);
            if (value == 0.0) {
                continue;
            }
            seconds -= value * count;
            std::size_t from = digits.size();
            if (!kernels::write_float_repr(value, digits) ||
                !parts.add(unit, digits.data() + from, digits.size() - from, value == 1.0)) {
                return Ref();
            }
        }
        return Ref::steal(parts.first(stop));
    }
    int overflow = 0;
    long long seconds = PyLong_AsLongLongAndOverflow(seconds_arg, &overflow);
    if (overflow != 0) {
        if (!big_int_parts(seconds_arg, parts)) {
            return Ref();
        }
        return Ref::steal(parts.first(stop));
    }
    int_parts<0>(seconds, parts, std::make_index_sequence<unit_count>());
    return Ref::steal(parts.first(stop));
}

// display_time's locals, with the lifetimes that interpreter locals have:
// rebound (the old object dropped after the new one is in place), not made
// per turn.  `seconds` is rebound to each remainder, so it holds a reference
// of its own from the start.
struct DisplayTimeLocals {
    Ref result;
    Ref seconds;
    Ref name;
    Ref count;
    Ref value;
};

// `for name, count in intervals:`, one turn: the next element unpacked into
// `name` and `count`.  1, 0 at the end, or -1 with an exception set.
int next_unit(IntervalsIterator &units, DisplayTimeLocals &locals) {
    Ref element;
    int more = units.next(element);
    if (more <= 0) {
        return more;
    }
    Ref first;
    Ref second;
    if (unpack_pair(element.get(), first, second) < 0) {
        return -1;
    }
    element = Ref();
    locals.name = std::move(first);
    locals.count = std::move(second);
    return 1;
}

// The body of the loop for the current unit (lines 56 to 61): 0, or the
// line of the step that failed, with its exception set.
int one_unit(DisplayTimeLocals &locals) {
    {
        Ref quotient = Ref::steal(PyNumber_FloorDivide(locals.seconds.get(), locals.count.get()));
        if (!quotient) {
            return line_divide;
        }
        locals.value = std::move(quotient);
    }
    int nonzero = PyObject_IsTrue(locals.value.get());
    if (nonzero <= 0) {
        return nonzero < 0 ? line_test : 0;
    }
    {
        Ref product = Ref::steal(PyNumber_Multiply(locals.value.get(), locals.count.get()));
        if (!product) {
            return line_subtract;
        }
        Ref remainder = Ref::steal(PyNumber_InPlaceSubtract(locals.seconds.get(), product.get()));
        if (!remainder) {
            return line_subtract;
        }
        product = Ref();
        locals.seconds = std::move(remainder);
    }
    int one = equals_one(locals.value.get());
    if (one < 0) {
        return line_compare;
    }
    if (one) {
        Ref singular = frame::call_method(locals.name.get(), state.str_rstrip, state.str_s);
        if (!singular) {
            return line_singular;
        }
        locals.name = std::move(singular);
    }
    Ref part = frame::call_method(state.str_part_format, state.str_format, locals.value.get(), locals.name.get());
    if (!part || PyList_Append(locals.result.get(), part.get()) < 0) {
        return line_append;
    }
    return 0;
}

// The interpreter route, step by step.
PyObject *interpreter_route(PyObject *seconds_arg, PyObject *granularity) {
    DisplayTimeLocals locals;
    locals.result = Ref::steal(PyList_New(0));
    if (!locals.result) {
        return frame::fail(qualname, line_result);
    }
    locals.seconds = Ref::borrow(seconds_arg);
    IntervalsIterator units;
    {
        Ref table = intervals.get();
        if (!table || units.start(std::move(table)) < 0) {
            return frame::fail(qualname, line_walk);
        }
    }
    for (;;) {
        int more = next_unit(units, locals);
        if (more < 0) {
            return frame::fail(qualname, line_walk);
        }
        if (more == 0) {
            break;
        }
        if (int line = one_unit(locals)) {
            return frame::fail(qualname, line);
        }
    }
    Ref parts = first_parts(locals.result.get(), granularity);
    if (!parts) {
        return frame::fail(qualname, line_join);
    }
    Ref text = Ref::steal(PyUnicode_Join(state.str_part_separator, parts.get()));
    if (!text) {
        return frame::fail(qualname, line_join);
    }
    return text.release();
}

}  // namespace

PyObject *display_time(PyObject *seconds_arg, PyObject *granularity) noexcept {
    if ((PyLong_CheckExact(seconds_arg) || (native_floats && PyFloat_CheckExact(seconds_arg))) &&
        (granularity == Py_None || PyLong_CheckExact(granularity)) &&
        duration_guard.holds()) {
        if (Ref text = native_display_time(seconds_arg, granularity)) {
            return text.release();
        }
        assert(!PyErr_Occurred());
    }
    return interpreter_route(seconds_arg, granularity);
}

}  // namespace quillon::services
