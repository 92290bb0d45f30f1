"""What each native path stands in for, found from its interpreter route and
checked against the guard: run in a child process of its own by
tests/test_guard_coverage.py, since it swaps the classes of every module
and instruments classes while it records.

For each native path, the plain-Python peer (tests/reference.py, the same
statements over the same objects) is run under recorders:

- a profile hook notes every Python function entered, with the classes and
  instances it is handed, and every C function called from Python;
- every module in `sys.modules` gets its class swapped for a subclass
  whose `__getattribute__` notes the names read on it;
- every class that the route is seen to touch gets a `__getattribute__` of
  its own that notes the names read on its instances, and, where its
  metaclass can be swapped, a recording metaclass that notes the names read
  on the class itself; new classes seen are instrumented in turn until no
  more appear.

Then each object so touched is changed, one change at a time, the way a
host could change it, while keeping what it does where that can be done
(the same function under another code object, an equal value that is
another object, a plain subclass of a module's class or of a metaclass, a
class registered with an abstract base class the route tests against).
With the change in place the module's own call must leave its native path
(it enters Python code, or gives another outcome); once the change is
undone the native path must be taken again.  A change that leaves the
native path taken is something the route touches and the guard does not
prove.

Prints one JSON object: for each path, whether its native path is taken at
all, the changes tried, those the guard missed, those after which the
native path did not come back, and how much was recorded."""

import builtins
import gc
import json
import os
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import warnings  # noqa: E402

warnings.simplefilter("ignore")

import quillon  # noqa: E402
import reference  # noqa: E402
import signed_records  # noqa: E402

KEY, IV = b"k" * 16, b"i" * 16
VALUE = {"a": [1, 2.5, None, "\u00e9"]}
HERE = os.path.dirname(os.path.abspath(__file__))


def payload_call(folder):
    """rest_decrypt of a genuine record, and the peer's statements before its
    decryption (lines 195 to 199).  Only the decryption (lines 200 to 202)
    has a native path, which stands in for what decrypt_auth_token's does:
    that route is the one recorded, and the native path counts as taken when
    the call enters no code that the route runs and those statements do
    not."""
    signer = signed_records.Signer(os.path.join(folder, "key.pem"))
    record = signer.record(VALUE)

    def before_decryption():
        with open(signer.path, "rb") as f:
            key = reference.load_pem_public_key(f.read(), backend=reference._backend)
        signature = reference.base64.urlsafe_b64decode(record["signature"])
        key.verify(signature, bytes(record["data"], "ascii"),
                   reference.ec.ECDSA(reference.hashes.SHA256()))
        reference.base64.urlsafe_b64decode(record["data"])
        key.public_bytes(reference.Encoding.X962, reference.PublicFormat.UncompressedPoint)

    return (lambda: quillon.rest_decrypt(signer.path, record)), before_decryption


PATHS = {
    "get_password_hash": (lambda: quillon.get_password_hash("pw"), lambda: reference.get_password_hash("pw")),
    "gen_auth_token": (lambda: quillon.gen_auth_token(VALUE, KEY, IV), lambda: reference.gen_auth_token(VALUE, KEY, IV)),
    "decrypt_auth_token": (lambda: quillon.decrypt_auth_token(b"d" * 32, KEY, IV),
                           lambda: reference.decrypt_auth_token(b"d" * 32, KEY, IV)),
    "encode_signature": (lambda: quillon.encode_signature(VALUE), lambda: reference.encode_signature(VALUE)),
    "display_time": (lambda: quillon.display_time(93784, 3), lambda: reference.display_time(93784, 3)),
}

# Modules of the harness and of the peer's own arithmetic (the module
# converts the bound of display_time itself): never recorded, never changed.
HARNESS = {"__main__", "reference", "route_recorder", "signed_records", "operator", "quillon"}

# Code of the harness itself: never recorded, never changed.
OWN_FILES = {os.path.join(HERE, name) for name in ("route_recorder.py", "reference.py", "signed_records.py")}


def own_code(code):
    return code.co_filename in OWN_FILES


def is_heap(cls):
    return bool(cls.__flags__ & (1 << 9))


def mutable_class(cls):
    """Whether attributes can be set on the class from Python."""
    if not isinstance(cls, type) or not is_heap(cls):
        return False
    return not cls.__flags__ & (1 << 8)  # Py_TPFLAGS_IMMUTABLETYPE, from 3.10


def outcome(call):
    try:
        return ("value", call())
    except Exception as exc:  # noqa: BLE001 - the outcome is compared
        return ("raises", type(exc).__name__, str(exc))


def route_of(call, watched=None):
    """(whether `call` entered Python code, or any of the code objects
    `watched`, and its outcome)."""
    entered = []

    def profile(frame, event, arg):
        if event == "call" and not own_code(frame.f_code) and (watched is None or frame.f_code in watched):
            entered.append(1)

    sys.setprofile(profile)
    try:
        result = outcome(call)
    finally:
        sys.setprofile(None)
    return bool(entered), result


# ------------------------------------------------------------- recording

class Recording:
    """Everything one run of a route touched."""

    def __init__(self):
        self.on = False
        self.codes = {}          # code -> the globals it ran under
        self.c_functions = []    # C functions and methods called from Python
        self.module_reads = {}   # (id(module), name) -> module
        self.class_reads = {}    # (id(class), name) -> class, on the class or its instances
        self.classes = {}        # id -> class handed to or seen in the route
        self.instance_reads = {}  # (id(instance), name) -> instance that existed before the route ran
        self.checks = {}         # (id(abc), id(class)) -> (abc, class) of isinstance checks
        self.before = set()

    def note_value(self, value):
        if isinstance(value, type):
            if is_heap(value):
                self.classes.setdefault(id(value), value)
        elif not isinstance(value, (types.ModuleType, types.FunctionType, types.BuiltinFunctionType)):
            cls = type(value)
            if is_heap(cls):
                self.classes.setdefault(id(cls), cls)


def profile_for(rec):
    def profile(frame, event, arg):
        if not rec.on:
            return
        rec.on = False
        try:
            if event == "call" and not own_code(frame.f_code):
                rec.codes.setdefault(frame.f_code, frame.f_globals)
                arguments = frame.f_code.co_varnames[:frame.f_code.co_argcount + frame.f_code.co_kwonlyargcount]
                local = frame.f_locals
                for name in arguments:
                    if name in local:
                        rec.note_value(local[name])
                if frame.f_code.co_name == "__instancecheck__" and "cls" in local and "instance" in local:
                    abc, cls = local["cls"], type(local["instance"])
                    rec.checks[(id(abc), id(cls))] = (abc, cls)
            elif event == "c_call":
                rec.c_functions.append(arg)
                owner = getattr(arg, "__self__", None)
                if owner is not None and not isinstance(owner, types.ModuleType):
                    rec.note_value(owner)
        finally:
            rec.on = True
    return profile


class Instrumented:
    """The recorders installed for one run, undone by `remove`."""

    def __init__(self, rec):
        self.rec = rec
        self.modules = []   # (module, original class)
        self.classes = {}   # id -> (class, had own __getattribute__, its own value)
        self.metas = []     # (class, original metaclass)
        self.subclasses = {}

    def module_class(self, base):
        if base not in self.subclasses:
            rec = self.rec
            read = base.__getattribute__

            def __getattribute__(self, name, read=read):
                if rec.on:
                    rec.on = False
                    try:
                        rec.module_reads.setdefault((id(self), name), self)
                    finally:
                        rec.on = True
                return read(self, name)

            self.subclasses[base] = type(base)(base.__name__, (base,), {"__getattribute__": __getattribute__})
        return self.subclasses[base]

    def install_modules(self):
        for module in modules_reachable():
            if (not isinstance(module, types.ModuleType) or module is sys or module is builtins
                    or getattr(module, "__name__", None) in HARNESS):
                continue
            original = type(module)
            try:
                object.__setattr__(module, "__class__", self.module_class(original))
            except TypeError:
                continue
            self.modules.append((module, original))

    def install_class(self, cls):
        if id(cls) in self.classes or not mutable_class(cls) or cls.__module__ in ("builtins", __name__):
            return
        rec = self.rec
        own = cls.__dict__.get("__getattribute__")
        read = cls.__getattribute__

        def __getattribute__(self, name, read=read, cls=cls):
            if rec.on:
                rec.on = False
                try:
                    rec.class_reads.setdefault((id(type(self)), name), type(self))
                    if id(self) in rec.before:
                        rec.instance_reads.setdefault((id(self), name), self)
                finally:
                    rec.on = True
            return read(self, name)

        try:
            cls.__getattribute__ = __getattribute__
        except (TypeError, AttributeError):
            return
        self.classes[id(cls)] = (cls, "__getattribute__" in cls.__dict__ and own is not None, own)
        meta = type(cls)
        if is_heap(meta):
            reads = meta.__getattribute__

            def class_read(self, name, reads=reads):
                if rec.on:
                    rec.on = False
                    try:
                        rec.class_reads.setdefault((id(self), name), self)
                    finally:
                        rec.on = True
                return reads(self, name)

            recording_meta = type(meta)(meta.__name__, (meta,), {"__getattribute__": class_read})
            try:
                cls.__class__ = recording_meta
            except TypeError:
                return
            self.metas.append((cls, meta))

    def remove(self):
        for cls, meta in reversed(self.metas):
            cls.__class__ = meta
        for cls, had_own, own in self.classes.values():
            if had_own:
                cls.__getattribute__ = own
            else:
                del cls.__getattribute__
        for module, original in reversed(self.modules):
            object.__setattr__(module, "__class__", original)


def modules_reachable():
    """The modules of `sys.modules`, and those reachable from them through
    module attributes only (the submodules of a compiled extension are not
    all in `sys.modules`)."""
    found = {}
    todo = [m for m in list(sys.modules.values()) if isinstance(m, types.ModuleType)]
    while todo:
        module = todo.pop()
        if id(module) in found:
            continue
        found[id(module)] = module
        try:
            values = list(object.__getattribute__(module, "__dict__").values())
        except Exception:  # noqa: BLE001 - a module without a dictionary has nothing to walk
            continue
        todo.extend(v for v in values if isinstance(v, types.ModuleType) and id(v) not in found)
    return list(found.values())


def record(peer):
    """Runs the peer's route under the recorders until no new class shows
    up; returns the recording."""
    peer()
    peer()
    rec = Recording()
    instrumented_ids = set()
    for _ in range(6):
        fresh = Recording()
        alive = gc.get_objects()  # held, so that no new object takes the place of one of them
        fresh.before = {id(o) for o in alive}
        fresh.classes.update(rec.classes)
        inst = Instrumented(fresh)
        inst.install_modules()
        for cls in list(rec.classes.values()):
            inst.install_class(cls)
        sys.setprofile(profile_for(fresh))
        fresh.on = True
        try:
            outcome(peer)
        finally:
            fresh.on = False
            sys.setprofile(None)
            inst.remove()
            del alive
        # Classes read from a module are instrumented in the next round.
        for (_, name), module in list(fresh.module_reads.items()):
            value = getattr_plain(module, name)
            if value is not MISSING:
                fresh.note_value(value)
        rec = fresh
        now = {i for i, cls in rec.classes.items() if mutable_class(cls)}
        if now <= instrumented_ids:
            break
        instrumented_ids |= now
    return rec


MISSING = object()


def getattr_plain(obj, name):
    try:
        return getattr(obj, name)
    except Exception:  # noqa: BLE001 - a read that fails is no value
        return MISSING


# -------------------------------------------------------------- changes

def function_copy(function):
    copy = types.FunctionType(function.__code__, function.__globals__, function.__name__, function.__defaults__,
                              function.__closure__)
    copy.__kwdefaults__ = function.__kwdefaults__
    copy.__qualname__ = function.__qualname__
    copy.__module__ = function.__module__
    copy.__dict__.update(function.__dict__)
    return copy


def code_copy(code):
    if hasattr(code, "replace"):
        return code.replace(co_name=code.co_name)
    return types.CodeType(code.co_argcount, code.co_kwonlyargcount, code.co_nlocals, code.co_stacksize,
                          code.co_flags, code.co_code, code.co_consts, code.co_names, code.co_varnames,
                          code.co_filename, code.co_name, code.co_firstlineno, code.co_lnotab, code.co_freevars,
                          code.co_cellvars)


def twin(value):
    """Another object that does what `value` does, or None where none can be
    made."""
    if isinstance(value, types.FunctionType):
        return function_copy(value)
    if isinstance(value, (types.BuiltinFunctionType, types.BuiltinMethodType)) or type(value).__name__ in (
            "method_descriptor", "wrapper_descriptor", "method-wrapper"):
        def stand_in(*args, **kwargs):
            return value(*args, **kwargs)
        return stand_in
    if isinstance(value, property):
        return property(twin(value.fget) if value.fget else None, value.fset, value.fdel, value.__doc__)
    if isinstance(value, staticmethod):
        return staticmethod(twin(value.__func__))
    if isinstance(value, classmethod):
        return classmethod(twin(value.__func__))
    if isinstance(value, types.ModuleType):
        copy = types.ModuleType(value.__name__)
        copy.__dict__.update(vars(value))
        return copy
    if isinstance(value, type):
        try:
            return type(value)(value.__name__, (value,), {"__module__": value.__module__,
                                                         "__qualname__": value.__qualname__})
        except Exception:  # noqa: BLE001 - a class that cannot be subclassed (an enumeration) has no twin
            return None
    if type(value) is str:
        return type("Text", (str,), {})(value) if len(value) < 2 else value[:1] + value[1:]
    if type(value) is int:
        return type("Int", (int,), {})(value)
    if type(value) is float:
        return float(repr(value))
    if type(value) in (tuple, frozenset) and value:
        return type(value)(list(value))
    if type(value) is dict:
        return dict(value)
    return None


class Change:
    def __init__(self, what, apply, undo):
        self.what, self.apply, self.undo = what, apply, undo


def set_attribute(holder, name, value, what):
    """holder.<name> = value, on the holder's own dictionary; undone by
    putting back what it held (or removing the name)."""
    if isinstance(holder, types.ModuleType):
        where = vars(holder) if name in vars(holder) or "_module" not in vars(holder) else vars(vars(holder)["_module"])
        had = name in where
        old = where.get(name)

        def apply():
            where[name] = value

        def undo():
            if had:
                where[name] = old
            else:
                del where[name]
        return Change(what, apply, undo)
    had = name in vars(holder)
    old = vars(holder).get(name)

    def apply():
        setattr(holder, name, value)

    def undo():
        if had:
            setattr(holder, name, old)
        else:
            delattr(holder, name)
    return Change(what, apply, undo)


def set_class(obj, cls, what):
    """obj.__class__ = cls, past any `__setattr__` of a module's own class
    (the package's proxies pass every other name on to the module they
    stand for)."""
    original = type(obj)
    setter = type.__setattr__ if isinstance(obj, type) else object.__setattr__

    def apply():
        setter(obj, "__class__", cls)

    def undo():
        setter(obj, "__class__", original)
    return Change(what, apply, undo)


def set_function_part(function, part, value, what):
    old = getattr(function, part)

    def apply():
        setattr(function, part, value)

    def undo():
        setattr(function, part, old)
    return Change(what, apply, undo)


def set_code(functions, code, what):
    """Every function of a code given another code object that does the same."""
    old = [f.__code__ for f in functions]

    def apply():
        for function in functions:
            function.__code__ = code

    def undo():
        for function, was in zip(functions, old):
            function.__code__ = was
    return Change(what, apply, undo)


def set_cell(cell, value, what):
    old = cell.cell_contents

    def apply():
        cell.cell_contents = value

    def undo():
        cell.cell_contents = old
    return Change(what, apply, undo)


def register(abc, cls, what):
    def apply():
        abc.register(cls)

    def undo():
        import _abc
        registry = [r() for r in _abc._get_dump(abc)[0]]
        abc._abc_registry_clear()
        for other in registry:
            if other is not None and other is not cls:
                abc.register(other)
        abc._abc_caches_clear()
    return Change(what, apply, undo)


def describe(obj):
    if isinstance(obj, types.ModuleType):
        return obj.__name__
    if isinstance(obj, type):
        return "%s.%s" % (obj.__module__, obj.__qualname__)
    if isinstance(obj, types.FunctionType):
        return "%s.%s" % (obj.__module__, obj.__qualname__)
    return "%s instance" % type(obj).__qualname__


def names_read(code):
    names = set(code.co_names)
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            names |= names_read(const)
    return names


def plain_subclass(cls):
    return type(cls)(cls.__name__, (cls,), {"__module__": cls.__module__})


def changes_of(rec):
    """Every change of what the recording touched."""
    changes = []
    seen = set()
    # The functions that run each code, found before any copy of one exists.
    owners = {code: [f for f in gc.get_referrers(code) if isinstance(f, types.FunctionType) and f.__code__ is code]
              for code in rec.codes}

    def add(change):
        if change is not None and change.what not in seen:
            seen.add(change.what)
            changes.append(change)

    modules = {}
    for (_, name), module in rec.module_reads.items():
        modules[id(module)] = module
        value = getattr_plain(module, name)
        if value is MISSING or name.startswith("__") or name == "_module":
            continue
        copy = twin(value)
        if copy is not None:
            add(set_attribute(module, name, copy, "%s.%s rebound to another %s" % (
                module.__name__, name, type(value).__name__)))
    for module in modules.values():
        add(set_class(module, plain_subclass(type(module)), "%s's class swapped for a subclass" % module.__name__))
    for (_, name), cls in rec.class_reads.items():
        if not mutable_class(cls) or name.startswith("__") and name not in ("__init__", "__new__", "__call__"):
            continue
        for holder in cls.__mro__:
            if name in vars(holder):
                copy = twin(vars(holder)[name])
                if copy is not None:
                    add(set_attribute(cls, name, copy, "%s.%s replaced by another %s" % (
                        describe(cls), name, type(vars(holder)[name]).__name__)))
                break
    for cls in list(rec.classes.values()):
        meta = type(cls)
        if is_heap(meta) and meta.__module__ != __name__:
            try:
                sub = plain_subclass(meta)
            except TypeError:
                continue
            add(set_class(cls, sub, "%s's metaclass swapped for a subclass" % describe(cls)))
    for (_, name), obj in rec.instance_reads.items():
        value = getattr_plain(obj, name)
        if value is not MISSING and not name.startswith("__"):
            copy = twin(value)
            if copy is not None and hasattr(obj, "__dict__"):
                add(set_attribute(obj, name, copy, "%s.%s rebound" % (describe(obj), name)))
    for obj in {id(o): o for o in rec.instance_reads.values()}.values():
        try:
            add(set_class(obj, plain_subclass(type(obj)), "%s's class swapped for a subclass" % describe(obj)))
        except TypeError:
            pass
    for code, globals_ in rec.codes.items():
        functions = owners[code]
        label = "%s (%s)" % (code.co_qualname if hasattr(code, "co_qualname") else code.co_name,
                             globals_.get("__name__"))
        add(set_code(functions, code_copy(code), "%s: code replaced" % label))
        for function in functions:
            if function.__defaults__:
                add(set_function_part(function, "__defaults__", tuple(list(function.__defaults__)),
                                      "%s: __defaults__ replaced" % label))
            if function.__kwdefaults__:
                add(set_function_part(function, "__kwdefaults__", dict(function.__kwdefaults__),
                                      "%s: __kwdefaults__ replaced" % label))
            for cell, free in zip(function.__closure__ or (), code.co_freevars):
                try:
                    contents = cell.cell_contents
                except ValueError:
                    continue
                copy = twin(contents)
                if copy is not None:
                    add(set_cell(cell, copy, "%s: closure cell %s replaced" % (label, free)))
        for name in sorted(names_read(code)):
            if name in globals_:
                where, holder = globals_, globals_.get("__name__")
            elif name in vars(builtins):
                where, holder = vars(builtins), "builtins"
            else:
                continue
            value = where[name]
            if isinstance(value, type) and not is_heap(value):
                continue  # the interpreter's own classes cannot be given another identity that does the same
            copy = twin(value)
            if copy is None:
                continue
            add(dict_entry(where, name, copy, "global %s of %s, read by %s, rebound" % (name, holder, label)))
    for abc, cls in rec.checks.values():
        if not issubclass(cls, abc) and hasattr(abc, "_abc_registry_clear"):
            add(register(abc, cls, "%s registered with %s" % (describe(cls), describe(abc))))
    return changes


def dict_entry(where, name, value, what):
    old = where[name]

    def apply():
        where[name] = value

    def undo():
        where[name] = old
    return Change(what, apply, undo)


# --------------------------------------------------------------- checking

def codes_of(call):
    codes = set()

    def profile(frame, event, arg):
        if event == "call" and not own_code(frame.f_code):
            codes.add(frame.f_code)

    sys.setprofile(profile)
    try:
        outcome(call)
    finally:
        sys.setprofile(None)
    return codes


def check(call, peer, around=None):
    """The report of one native path.  `around`: the statements that the
    call runs in Python around its native path; the native path is then
    told by the code that the route runs and they do not."""
    rec = record(peer)
    watched = set(rec.codes) - codes_of(around) if around is not None else None
    native_before = route_of(call, watched)
    report = {"native": not native_before[0], "tried": [], "missed": [], "sticky": [], "recorded": {}}
    if native_before[0]:
        return report  # the native path is not taken: it stands in for nothing
    report["recorded"] = {
        "python functions": len(rec.codes),
        "C functions": len(rec.c_functions),
        "module reads": len(rec.module_reads),
        "class reads": len(rec.class_reads),
        "classes": len(rec.classes),
        "isinstance checks": len(rec.checks),
    }
    for change in changes_of(rec):
        try:
            change.apply()
        except (TypeError, AttributeError, ValueError):
            continue  # a change that the interpreter refuses: no host can make it either
        try:
            entered, result = route_of(call, watched)
        finally:
            change.undo()
        report["tried"].append(change.what)
        if not entered and result == native_before[1]:
            report["missed"].append(change.what)
        back = route_of(call, watched)
        if back[0] or back[1] != native_before[1]:
            report["sticky"].append(change.what)
    return report


def controls():
    """The checker's own checks: a change the native path must see, and one
    it must not."""
    call = PATHS["encode_signature"][0]
    before = route_of(call)
    real = quillon.json
    quillon.json = twin(real)
    try:
        seen = route_of(call)
    finally:
        quillon.json = real
    cls = json.JSONEncoder
    cls.unrelated_note = 1
    try:
        unseen = route_of(call)
    finally:
        del cls.unrelated_note
    return {"a rebound name is seen": seen[0], "an unrelated attribute is not": not unseen[0] and
            unseen[1] == before[1]}


def main():
    import tempfile

    out = {"controls": controls(), "paths": {}}
    for name, (call, peer) in PATHS.items():
        out["paths"][name] = check(call, peer)
    with tempfile.TemporaryDirectory() as folder:
        call, around = payload_call(folder)
        out["paths"]["rest_decrypt"] = check(call, PATHS["decrypt_auth_token"][1], around)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
