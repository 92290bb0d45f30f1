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
// `result[:granularity]` anyway (a negative bound needs them all).  The
// count of the largest unit, which an int makes as long as it likes, is
// the first part's and may be held elsewhere (`add_digits`): the array
// then has its unit name alone, and the text is put together at the end.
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
        if (length > longest_count) {
            return false;
        }
        char *p = start_part();
        std::memcpy(p, digits, length);
        end_part(p + length, unit, singular);
        return true;
    }

    // Makes the count written as `length` characters at `digits` (which
    // must stay until the text is made) the first part, with its unit
    // name, plural.
    void add_digits(const Unit &unit, const unsigned char *digits, std::size_t length) noexcept {
        assert(count_ == 0);
        first_digits_ = digits;
        first_length_ = length;
        end_part(start_part(), unit, false);
    }

    // `", ".join(result[:granularity])` as a new text, or null (no
    // exception) when it cannot be made.
    PyObject *first(Py_ssize_t stop) {
        if (stop < 0) {
            stop += count_;
        }
        Py_ssize_t shown = stop < 0 ? 0 : stop > count_ ? count_ : stop;
        std::size_t length = shown == 0 ? 0 : ends_[shown - 1];
        std::size_t held = shown == 0 ? 0 : first_length_;
        if (held > static_cast<std::size_t>(PY_SSIZE_T_MAX) - length) {
            return nullptr;
        }
        PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(held + length), 127);
        if (result == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        if (held > 0) {
            std::memcpy(PyUnicode_1BYTE_DATA(result), first_digits_, held);
        }
        std::memcpy(PyUnicode_1BYTE_DATA(result) + held, text_, length);
        return result;
    }

    // The longest count a part of the array may have: a float's repr
    // ("-1.2345678901234567e+308"), or an int's count below 2**64.
    static constexpr std::size_t longest_count = 24;

private:
    static constexpr std::size_t longest_part = 2 + longest_count + 1 + sizeof(Unit::name);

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

    char text_[unit_count * longest_part];
    std::size_t ends_[unit_count];
    const unsigned char *first_digits_ = nullptr;  // the first part's count, when held elsewhere
    std::size_t first_length_ = 0;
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

// Ints past 64 bits are read from the interpreter's own digits of the int
// (int_digits, in compat.h), gathered into 64-bit words, lowest first.
// The words are divided by the largest unit once: the remainder goes the
// way of the ints that fit 64 bits, and only the count of the largest unit
// is large, written in decimal through its limbs (kernels/decimal.h).  Up
// to `short_words` words all of it sits on the stack; past that, in one
// block of the interpreter's allocator that the call gives back before it
// returns.
constexpr std::size_t short_words = kernels::leaf_words;

// The count's text must be the one that `"{} {}".format()` would write, or
// the error that it would raise: past 640 digits the interpreter's limit on
// an int's text binds, and from 3.12 a count of more than 1000 digits of
// the interpreter's is written by its Python code (compat.h says when
// either is as the interpreter has it).  A count whose text the limit
// refuses keeps to the interpreter route, which raises what the limit
// raises, at its line; so does every count where the limit cannot be known
// to be the interpreter's own, and (from 3.12) every count whose text the
// interpreter's Python code writes.
constexpr std::size_t free_digits = 640;

// The bounds of the number of decimal digits of a magnitude of `bits` bits
// (at least 1): log10(2) lies between 0.3010299 and 0.30103.
constexpr std::uint64_t fewest_digits(std::uint64_t bits) noexcept { return (bits - 1) * 3010299 / 10000000 + 1; }
constexpr std::uint64_t most_digits(std::uint64_t bits) noexcept { return bits * 30103 / 100000 + 1; }

// The memory of one big count: its words, its limbs, the conversion's
// scratch and its text.  Up to `short_words` words, in the holder itself
// (on the stack of the call); past that, in one block of the interpreter's
// allocator, freed with the holder.
class CountMemory {
public:
    CountMemory() noexcept = default;
    CountMemory(const CountMemory &) = delete;
    CountMemory &operator=(const CountMemory &) = delete;
    ~CountMemory() { PyMem_Free(block_); }

    // Room for a count of `words` words (and one more, for a carry); false
    // (no exception) where there is none.
    bool reserve(std::size_t words) noexcept {
        if (words <= short_words) {
            return true;
        }
        // The block is about 13 words for each word of the count: past a
        // 128th of what a size holds none can be had, and the sizes below
        // could wrap (on 32 bits), so such a count is refused first.
        if (words > static_cast<std::size_t>(PY_SSIZE_T_MAX) / (16 * sizeof(std::uint64_t))) {
            return false;
        }
        std::size_t limbs = kernels::limbs_for_words(words);
        std::size_t scratch = kernels::conversion_scratch(words);
        // The text: a sign, and nineteen digits a limb (in words of 8).
        std::size_t text = (1 + 19 * limbs + 7) / 8;
        std::size_t total = words + 1 + limbs + scratch + text;
        block_ = static_cast<std::uint64_t *>(PyMem_Malloc(total * sizeof(std::uint64_t)));
        if (block_ == nullptr) {
            return false;
        }
        words_ = block_;
        limbs_ = words_ + words + 1;
        scratch_ = limbs_ + limbs;
        scratch_size_ = scratch;
        text_ = reinterpret_cast<unsigned char *>(scratch_ + scratch);
        return true;
    }

    // Whether the count is short: converted without scratch.
    bool is_short() const noexcept { return block_ == nullptr; }
    std::uint64_t *words() noexcept { return words_; }
    std::uint64_t *limbs() noexcept { return limbs_; }
    std::uint64_t *scratch() noexcept { return scratch_; }
    std::size_t scratch_size() const noexcept { return scratch_size_; }
    unsigned char *text() noexcept { return text_; }

private:
    static constexpr std::size_t short_limb_room = kernels::leaf_limb_room(short_words);

    std::uint64_t *block_ = nullptr;
    std::uint64_t short_words_[short_words + 1];
    std::uint64_t short_limbs_[short_limb_room];
    unsigned char short_text_[1 + 19 * short_limb_room];
    std::uint64_t *words_ = short_words_;
    std::uint64_t *limbs_ = short_limbs_;
    std::uint64_t *scratch_ = nullptr;
    std::size_t scratch_size_ = 0;
    unsigned char *text_ = short_text_;
};

// The words divided by `divisor` in place (the count of words kept to
// those not zero), and the remainder: a word at a time, each step a
// division of two words by the divisor shifted to its top bit, through its
// reciprocal, in one chain (so with the branching correction).
template <std::uint64_t divisor>
std::uint64_t divide_words(std::uint64_t *words, std::size_t &count) {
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
    for (std::size_t i = count; i-- > 0;) {
        std::uint64_t word = words[i];
        std::uint64_t shifted = 0;
        words[i] = kernels::divide_two_words<false>((remainder << shift) | (word >> (64 - shift)), word << shift,
                                                    normalised, reciprocal, shifted);
        remainder = shifted >> shift;
    }
    count = kernels::significant(words, count);
    return remainder;
}

// The bits of a magnitude of `count` words (the top one not zero).
std::uint64_t bit_length(const std::uint64_t *words, std::size_t count) noexcept {
    std::uint64_t top = words[count - 1];
    unsigned bits = 0;
    while (top != 0) {
        ++bits;
        top >>= 1;
    }
    return 64 * static_cast<std::uint64_t>(count - 1) + bits;
}

// The parts of an exact int past 64 bits, or false (nothing added, no
// exception) where the call must keep to the route.  Its count of the
// largest unit is the floor of the quotient, never 0 or 1; what remains is
// below that unit and goes the way of the ints that fit 64 bits.  The
// count's text, when shown, is left in `memory`.
bool big_int_parts(PyObject *seconds_arg, Parts &parts, CountMemory &memory) {
    compat::IntDigits digits = compat::int_digits(seconds_arg);
    // Its bits counted in 64 bits: on 32 bits an int of 2**32 bits or more
    // (half a gigabyte) would wrap a size.
    std::uint64_t digit_bits = static_cast<std::uint64_t>(digits.count) * compat::int_digit_bits;
    auto count = static_cast<std::size_t>((digit_bits + 63) / 64);
    if (!memory.reserve(count)) {
        return false;
    }
    std::uint64_t *words = memory.words();
    count = kernels::gather_words(digits.digits, digits.count, compat::int_digit_bits, words);

    constexpr std::uint64_t largest = static_cast<std::uint64_t>(load_time_units[0].seconds);
    std::uint64_t remainder = divide_words<largest>(words, count);
    if (digits.negative && remainder != 0) {
        // Floor division: one more of the largest unit below zero, and the
        // rest of it above.
        remainder = largest - remainder;
        std::size_t i = 0;
        while (i < count && ++words[i] == 0) {
            ++i;
        }
        if (i == count) {
            words[count++] = 1;
        }
    }

    // The count has more than 64 bits less 20 (the unit's): never zero.
    std::uint64_t bits = bit_length(words, count);
    long limit = 0;
    if (most_digits(bits) > free_digits) {
        std::size_t interpreter_digits = static_cast<std::size_t>((bits + compat::int_digit_bits - 1) /
                                                                  compat::int_digit_bits);
        if (!compat::int_text_is_interpreters(interpreter_digits) || !compat::int_text_limit(&limit) ||
            (limit > 0 && fewest_digits(bits) > static_cast<std::uint64_t>(limit))) {
            return false;
        }
    }
    bool bound = limit > 0 && most_digits(bits) > static_cast<std::uint64_t>(limit);
    if (parts.wanted() || bound) {
        std::uint64_t *limbs = memory.limbs();
        std::size_t limb_count =
            memory.is_short() ? kernels::leaf_limbs(words, count, limbs)
                     : kernels::words_to_limbs(words, count, limbs, memory.scratch(), memory.scratch_size());
        if (limb_count == ~std::size_t{0} || limb_count == 0) {
            return false;
        }
        if (bound && kernels::limb_digit_count(limbs, limb_count) > static_cast<std::size_t>(limit)) {
            return false;
        }
        if (parts.wanted()) {
            unsigned char *text = memory.text();
            unsigned char *p = text;
            *p = '-';
            p += digits.negative ? 1 : 0;
            p = kernels::write_limb_digits(limbs, limb_count, p);
            parts.add_digits(load_time_units[0], text, static_cast<std::size_t>(p - text));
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

// The text computed natively, for exact `int` seconds or exact `float`
// seconds (where `native_floats` allows), an exact `int` (that fits a
// machine index) or `None` granularity, and the load-time table.  A new text, or empty with no exception to leave the call to the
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
        CountMemory memory;
        if (!big_int_parts(seconds_arg, parts, memory)) {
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
