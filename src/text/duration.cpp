// display_time: a number of seconds as English text of up to `granularity`
// non-zero parts, largest unit first, from the unit table `intervals`.
//
// The body is a loop over the table with the interpreter's generic number
// operations on `seconds`, so every type of number behaves as it does in
// plain interpreter arithmetic.  The locals keep the lifetimes that
// interpreter locals have: `name`, `count` and `value` are rebound (the old
// object dropped after the new one is in place) rather than made per turn,
// and temporaries are dropped as soon as their step is done.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "bodies.h"
#include "crypto/facility.h"
#include "lookup.h"
#include "native/json_writer.h"
#include "native/paths.h"
#include "state.h"
#include "traceback.h"

namespace quillon::text {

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
guard::Site intervals{native::duration_guard, &state.str_intervals, load_time_table};

PyObject *fail(int line) {
    traceback::add(qualname, line);
    return nullptr;
}

// The walk over the unit table.  An exact tuple or list is read by index,
// re-reading the length at every step, as the interpreter's own iterators
// do: a list that the arithmetic shrinks or grows is walked as far as it
// then reaches, and each element is held while it is used.  Anything else
// goes through its iterator.
class Walk {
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

// The unit table bound at load, as the native path reads it.
struct Unit {
    const char *plural;
    const char *singular;
    long long seconds;
};
constexpr Unit load_time_units[] = {
    {"weeks", "week", 604800}, {"days", "day", 86400}, {"hours", "hour", 3600},
    {"minutes", "minute", 60}, {"seconds", "second", 1},
};
constexpr int unit_count = sizeof load_time_units / sizeof load_time_units[0];

// Writes the decimal text of `value` at `p`; returns the end.
char *write_count(char *p, long long value) {
    char digits[24];
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        *p++ = '-';
    }
    while (n > 0) {
        *p++ = digits[--n];
    }
    return p;
}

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

// Appends ", " (after the first part), the count and its unit name.
class Parts {
public:
    template <typename WriteCount>
    bool add(const Unit &unit, bool singular, WriteCount write_count) {
        if (count_ > 0) {
            text_.append(", ", 2);
        }
        if (!write_count(text_)) {
            return false;
        }
        text_.push(' ');
        text_.append(singular ? unit.singular : unit.plural);
        ends_[count_++] = text_.size();
        return text_.ok();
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
        std::memcpy(PyUnicode_1BYTE_DATA(result), text_.data(), length);
        return result;
    }

private:
    native::Buffer text_;
    std::size_t ends_[unit_count] = {};
    Py_ssize_t count_ = 0;
};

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

// The text computed natively, for exact `int` seconds that fit 64 bits or
// exact `float` seconds (where `native_floats` allows), an exact `int`
// (that fits a machine index) or `None` granularity, and the load-time
// table.  A new text, or null with no exception to leave the call to the
// interpreter route.
PyObject *native_display_time(PyObject *seconds_arg, PyObject *granularity) {
    Py_ssize_t stop = unit_count;
    if (granularity != Py_None) {
        stop = PyLong_AsSsize_t(granularity);
        if (stop == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    Parts parts;
    if (PyFloat_CheckExact(seconds_arg)) {
        double seconds = PyFloat_AS_DOUBLE(seconds_arg);
        for (const Unit &unit : load_time_units) {
            double count = static_cast<double>(unit.seconds);
            double value = float_floor_divide(seconds, count);
            if (value == 0.0) {
                continue;
            }
            seconds -= value * count;
            auto write = [value](native::Buffer &out) { return native::write_float_repr(value, out); };
            if (!parts.add(unit, value == 1.0, write)) {
                return nullptr;
            }
        }
        return parts.first(stop);
    }
    int overflow = 0;
    long long seconds = PyLong_AsLongLongAndOverflow(seconds_arg, &overflow);
    if (overflow != 0) {
        return nullptr;
    }
    for (const Unit &unit : load_time_units) {
        long long value = seconds / unit.seconds;
        long long remainder = seconds % unit.seconds;
        if (remainder < 0) {
            --value;  // floor division
            remainder += unit.seconds;
        }
        if (value == 0) {
            continue;
        }
        // `seconds - value * unit.seconds`, without the product: near the
        // low end of the range it would not fit.
        seconds = remainder;
        auto write = [value](native::Buffer &out) {
            char digits[24];
            char *end = write_count(digits, value);
            out.append(digits, static_cast<std::size_t>(end - digits));
            return out.ok();
        };
        if (!parts.add(unit, value == 1, write)) {
            return nullptr;
        }
    }
    return parts.first(stop);
}

}  // namespace

PyObject *display_time(PyObject *seconds_arg, PyObject *granularity) noexcept {
    if ((PyLong_CheckExact(seconds_arg) || (native_floats && PyFloat_CheckExact(seconds_arg))) &&
        (granularity == Py_None || PyLong_CheckExact(granularity)) &&
        native::duration_guard.holds()) {
        if (PyObject *text = native_display_time(seconds_arg, granularity)) {
            return text;
        }
    }
    Ref result = Ref::steal(PyList_New(0));
    if (!result) {
        return fail(line_result);
    }
    // `seconds` is rebound to each remainder, so it holds a reference of
    // its own from the start.
    Ref seconds = Ref::borrow(seconds_arg);
    Ref name;
    Ref count;
    Ref value;

    Walk walk;
    {
        Ref table = intervals.get();
        if (!table || walk.start(std::move(table)) < 0) {
            return fail(line_walk);
        }
    }
    for (;;) {
        {
            Ref element;
            int more = walk.next(element);
            if (more < 0) {
                return fail(line_walk);
            }
            if (more == 0) {
                break;
            }
            Ref first;
            Ref second;
            if (unpack_pair(element.get(), first, second) < 0) {
                return fail(line_walk);
            }
            element = Ref();
            name = std::move(first);
            count = std::move(second);
        }

        {
            Ref quotient = Ref::steal(PyNumber_FloorDivide(seconds.get(), count.get()));
            if (!quotient) {
                return fail(line_divide);
            }
            value = std::move(quotient);
        }
        int nonzero = PyObject_IsTrue(value.get());
        if (nonzero < 0) {
            return fail(line_test);
        }
        if (nonzero == 0) {
            continue;
        }

        {
            Ref product = Ref::steal(PyNumber_Multiply(value.get(), count.get()));
            if (!product) {
                return fail(line_subtract);
            }
            Ref remainder = Ref::steal(PyNumber_InPlaceSubtract(seconds.get(), product.get()));
            if (!remainder) {
                return fail(line_subtract);
            }
            product = Ref();
            seconds = std::move(remainder);
        }

        int one = equals_one(value.get());
        if (one < 0) {
            return fail(line_compare);
        }
        if (one) {
            Ref singular = facility::call_method(name.get(), state.str_rstrip, state.str_s);
            if (!singular) {
                return fail(line_singular);
            }
            name = std::move(singular);
        }

        Ref part = facility::call_method(state.str_part_format, state.str_format, value.get(), name.get());
        if (!part || PyList_Append(result.get(), part.get()) < 0) {
            return fail(line_append);
        }
    }

    Ref parts = first_parts(result.get(), granularity);
    if (!parts) {
        return fail(line_join);
    }
    Ref text = Ref::steal(PyUnicode_Join(state.str_part_separator, parts.get()));
    if (!text) {
        return fail(line_join);
    }
    return text.release();
}

}  // namespace quillon::text
