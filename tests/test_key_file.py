"""rest_decrypt's key file: a plain `str` or `bytes` path of a regular file
whose size is above 0 and at most 64 KiB is opened and read without a file
object while the stored `open` is the builtin.  Whatever the path, the call
must do what `open` does in the plain-Python peer: hand the key loader the
same bytes, raise the same audit event once, raise the same exceptions at
the same lines, show host code that runs during the call the same
descriptor from the `with` statement's entry to its exit, and leave no
descriptor open.
"""

import contextlib
import gc
import io
import json
import os
import shutil
import subprocess
import sys
import threading
import types

import pytest

try:
    import posix
except ImportError:  # Windows: no posix module, and no native read
    posix = None

import quillon
import reference
import signed_records as records
from conftest import Changer, Path, RecordingMapping, entries, open_descriptors, planted

NAME = "quillon.rest_decrypt"
NATIVE = os.environ.get("QUILLON_EXPECT_NATIVE", "1") != "0" and os.name != "nt"
POSIX = os.name == "posix"

native_only = pytest.mark.skipif(not NATIVE, reason="the key file is read natively only in a native POSIX build")
posix_only = pytest.mark.skipif(not POSIX, reason="POSIX paths and file kinds")
audited = pytest.mark.skipif(not hasattr(sys, "addaudithook"), reason="audit hooks come with 3.8")


def at(*lines):
    return [(line, NAME) for line in lines]


# ------------------------------------------------------------ the audit hook

class Audit:
    """The one audit hook of the test process (a hook cannot be removed):
    while `watching`, it notes the arguments of every "open" event and runs
    the test's `action` on them, whose exception the event raises."""

    def __init__(self):
        self.events = None
        self.action = None
        if hasattr(sys, "addaudithook"):
            sys.addaudithook(self)

    def __call__(self, event, args):
        if self.events is None or event != "open":
            return
        self.events.append(args)
        action, self.action = self.action, None
        if action is not None:
            # Once, and unwatched: what the action itself opens is not noted.
            events, self.events = self.events, None
            try:
                action(args)
            finally:
                self.events = events

    @contextlib.contextmanager
    def watching(self, action=None):
        self.events, self.action = [], action
        try:
            yield self.events
        finally:
            self.events, self.action = None, None


AUDIT = Audit()


def outcome(function, pubkeyf, record):
    """What one call gives: its value, or its exception as type, args,
    text and filename; the "open" events that the call raised; and the
    module's traceback entries."""
    failure = None
    with AUDIT.watching() as events:
        try:
            value = function(pubkeyf, record)
        except Exception as exc:  # noqa: BLE001 - compared whole below
            failure = exc
    # Read outside the watch: the traceback module opens source files.
    if failure is not None:
        exc = failure
        return ("raised", type(exc), exc.args, str(exc), getattr(exc, "filename", None)), events, entries(exc)
    return ("value", value), events, []


class LoaderSpy:
    """Rebinds `load_pem_public_key` in the module and in the peer to a
    recorder of the bytes handed over (what `f.read()` gave), and of the key
    files open as file objects at that moment."""

    def __init__(self, monkeypatch, path):
        self.path = path
        self.seen = []
        self.files = []
        real = quillon.load_pem_public_key

        def load(data, backend):
            self.seen.append(data)
            self.files.append([o for o in gc.get_objects() if self.is_key_file(o)])
            return real(data, backend=backend)

        monkeypatch.setitem(vars(quillon), "load_pem_public_key", load)
        monkeypatch.setattr(reference, "load_pem_public_key", load)

    def is_key_file(self, obj):
        try:
            return type(obj) is io.BufferedReader and not obj.closed and os.fsdecode(obj.name) == self.path
        except (ValueError, TypeError):  # a detached buffer, a descriptor's name
            return False


# ---------------------------------------------------- what open is handed

def big_file(size):
    def make(tmp_path, signer):
        path = tmp_path / ("junk-%d" % size)
        path.write_bytes(bytes(i % 251 for i in range(size)))
        return str(path)
    return make


def written(name, content):
    def make(tmp_path, signer):
        path = tmp_path / name
        path.write_bytes(content(signer) if callable(content) else content)
        return str(path)
    return make


def fs_named(tmp_path, signer):
    """A key file whose name is no UTF-8, given as the text that the file
    system encoding decodes it to."""
    name = os.path.join(os.fsencode(str(tmp_path)), b"key-\xff\xfe.pem")
    shutil.copyfile(signer.path, name)
    return os.fsdecode(name)


def linked(tmp_path, signer):
    link = str(tmp_path / "link.pem")
    os.symlink(signer.path, link)
    return link


# name: (pubkeyf from tmp_path and signer, lines of the module's entries or
# None for a value, whether the loader is handed the file's bytes)
KEY_FILES = {
    "a text path": (lambda d, s: s.path, None, True),
    "a bytes path": (lambda d, s: os.fsencode(s.path), None, True),
    "a path object": (lambda d, s: Path(s.path), None, True),
    "a name outside UTF-8": (fs_named, None, True),
    "a relative path": (lambda d, s: os.path.relpath(s.path), None, True),
    "a symbolic link": (linked, None, True),
    "an empty file": (written("empty.pem", b""), (193, 195), True),
    "text that is no key": (written("junk.pem", b"no key here\n" * 3), (193, 195), True),
    "a private key": (written("private.pem", lambda s: s.private_key.private_bytes(
        records.serialization.Encoding.PEM, records.serialization.PrivateFormat.PKCS8,
        records.serialization.NoEncryption())), (193, 195), True),
    "4095 bytes": (big_file(4095), (193, 195), True),
    "4096 bytes": (big_file(4096), (193, 195), True),
    "4097 bytes": (big_file(4097), (193, 195), True),
    "64 KiB": (big_file(64 * 1024), (193, 195), True),
    "64 KiB and one byte": (big_file(64 * 1024 + 1), (193, 195), True),
    "a megabyte": (big_file(1 << 20), (193, 195), True),
    "a missing file": (lambda d, s: str(d / "missing.pem"), (193,), False),
    "a missing file as bytes": (lambda d, s: os.fsencode(str(d / "missing.pem")), (193,), False),
    "a missing directory": (lambda d, s: str(d / "missing" / "key.pem"), (193,), False),
    "a file under a file": (lambda d, s: os.path.join(s.path, "key.pem"), (193,), False),
    "an empty path": (lambda d, s: "", (193,), False),
    "a directory": (lambda d, s: str(d), (193,), False),
    "a directory as bytes": (lambda d, s: os.fsencode(str(d)), (193,), False),
    "a NUL in a text path": (lambda d, s: s.path + "\0", (193,), False),
    "a NUL in a bytes path": (lambda d, s: os.fsencode(s.path) + b"\0x", (193,), False),
    "a lone surrogate": (lambda d, s: s.path + "\ud800", (193,), False),
}
if POSIX:
    KEY_FILES.update({
        "a character device": (lambda d, s: os.devnull, (193, 195), True),
        "a file of /proc whose size says 0": (lambda d, s: "/proc/version", (193, 195), True),
        "a file of /proc that fails to read": (lambda d, s: "/proc/self/mem", (193, 195), False),
    })


@posix_only
@pytest.mark.parametrize("make, lines, read", KEY_FILES.values(), ids=KEY_FILES.keys())
def test_what_the_key_file_gives(signer, tmp_path, monkeypatch, make, lines, read):
    pubkeyf = make(tmp_path, signer)
    record = signer.record({"k": [1, "é"]})
    spy = LoaderSpy(monkeypatch, os.fsdecode(os.fspath(pubkeyf)))
    descriptors = open_descriptors()
    peer, peer_events, _ = outcome(reference.rest_decrypt, pubkeyf, record)
    peer_seen, spy.seen = spy.seen, []
    got, got_events, got_entries = outcome(quillon.rest_decrypt, pubkeyf, record)
    assert got == peer
    if lines is None:
        assert got == ("value", {"k": [1, "é"]})
    assert got_entries == at(*(lines or ()))
    # The loader is handed the same bytes: those of the whole file.
    assert spy.seen == peer_seen
    if read:
        with open(pubkeyf, "rb") as f:
            assert peer_seen == [f.read()]
    else:
        assert peer_seen == []
    if hasattr(sys, "addaudithook"):
        assert got_events == peer_events
        assert len(got_events) <= 1
    assert open_descriptors() == descriptors


FORMS = {"a text path": str, "a bytes path": os.fsencode, "a path object": Path}


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_which_paths_are_read_without_a_file_object(signer, monkeypatch, form):
    spy = LoaderSpy(monkeypatch, signer.path)
    assert quillon.rest_decrypt(form(signer.path), signer.record([1])) == [1]
    file_objects = 1 if form is Path or not NATIVE else 0
    assert [len(files) for files in spy.files] == [file_objects]


def test_the_loader_is_looked_up_before_the_file_is_read(signer):
    del vars(quillon)["load_pem_public_key"]
    paths = [signer.path] + (["/proc/self/mem"] if POSIX else [])
    for path in paths:
        with pytest.raises(NameError) as info:
            quillon.rest_decrypt(path, signer.record(1))
        assert str(info.value) == "name 'load_pem_public_key' is not defined"
        assert entries(info) == at(193, 195)


@posix_only
def test_a_fifo_is_read_by_open(signer, tmp_path, monkeypatch):
    fifo = str(tmp_path / "key.fifo")
    os.mkfifo(fifo)
    pem = signer.public_pem()
    record = signer.record({"k": 1})
    spy = LoaderSpy(monkeypatch, fifo)

    def feed():
        with open(fifo, "wb") as f:
            f.write(pem)

    seen = []
    for function in (reference.rest_decrypt, quillon.rest_decrypt):
        writer = threading.Thread(target=feed)
        writer.start()
        got = outcome(function, fifo, record)
        events = got[1]
        writer.join(10)
        assert not writer.is_alive()
        # The writer's own open is an event too: the reader's alone count.
        seen.append((got[0], [args for args in events if args[1] == "r"]))
    assert seen[0] == seen[1]
    assert seen[1][0] == ("value", {"k": 1})
    assert spy.seen == [pem, pem]
    assert [len(files) for files in spy.files] == [1, 1]


@posix_only
@audited
def test_a_file_that_becomes_a_fifo_after_the_look(signer, monkeypatch):
    """The one race left: a regular file when the native read looks at the
    path, a FIFO by the time it opens it (here the audit hook, which runs in
    between, puts it there).  The native open sees it is no regular file,
    closes it and leaves the file to `open`, whose hook then sees the event
    a second time; the outcome is the peer's."""
    pem = signer.public_pem()
    record = signer.record({"k": 1})
    spy = LoaderSpy(monkeypatch, signer.path)
    writers = []

    def feed():
        with open(signer.path, "wb") as f:
            f.write(pem)

    # The writer starts at the event of the open that will read: the first
    # for the peer, the second for the module, whose native open has seen
    # the FIFO and closed it by then (a writer let in while the native open
    # held it would write to a reader about to go).
    reading_event = {reference.rest_decrypt: 1, quillon.rest_decrypt: 2 if NATIVE else 1}
    count = [0, 1]

    def put_fifo(args):
        count[0] += 1
        if count[0] == 1:
            os.remove(signer.path)
            os.mkfifo(signer.path)
        if count[0] == count[1]:
            writers.append(threading.Thread(target=feed))
            writers[-1].start()
        else:
            AUDIT.action = put_fifo  # again at the next event

    def unblock():
        # Should no writer come, an empty one ends the wait: the test then
        # fails on what it read rather than hang.
        with open(signer.path, "wb"):
            pass

    seen = []
    for function in (reference.rest_decrypt, quillon.rest_decrypt):
        if os.path.exists(signer.path):
            os.remove(signer.path)
        signer.write_key(signer.path)
        count[:] = [0, reading_event[function]]
        watchdog = threading.Timer(20, unblock)
        watchdog.start()
        try:
            with AUDIT.watching(put_fifo) as events:
                got = ("value", function(signer.path, record))
        finally:
            watchdog.cancel()
        writers[-1].join(10)
        assert not writers[-1].is_alive()
        # The writer's own open is an event too: the reader's alone count.
        seen.append((got, [args for args in events if args[1] == "r"]))
    assert seen[1][0] == seen[0][0] == ("value", {"k": 1})
    assert spy.seen == [pem, pem]
    assert len(seen[0][1]) == 1
    assert seen[1][1] == seen[0][1] * (2 if NATIVE else 1)


# name: (pubkeyf from tmp_path and signer, whether `open` reads it)
READERS = {
    "a key file": (lambda d, s: s.path, False),
    "64 KiB": (big_file(64 * 1024), False),
    "64 KiB and one byte": (big_file(64 * 1024 + 1), True),
    "an empty file": (written("empty.pem", b""), True),
    "a character device": (lambda d, s: os.devnull, True),
}
if os.path.exists("/proc/version"):
    READERS["a file of /proc whose size says 0"] = (lambda d, s: "/proc/version", True)


@native_only
@posix_only
@pytest.mark.parametrize("make, by_open", READERS.values(), ids=READERS.keys())
def test_only_regular_files_of_a_known_size_within_the_cap_are_read_natively(signer, tmp_path, monkeypatch, make,
                                                                              by_open):
    """Files whose size says nothing, larger files and special files are
    read by `open`, which gives the lock away around each of its reads:
    a file object of the key file is open when its bytes are loaded."""
    pubkeyf = make(tmp_path, signer)
    spy = LoaderSpy(monkeypatch, pubkeyf)
    already = len([o for o in gc.get_objects() if spy.is_key_file(o)])  # the test runner's own /dev/null
    try:
        quillon.rest_decrypt(pubkeyf, signer.record(1))
    except ValueError:  # not a key
        pass
    assert [len(files) - already for files in spy.files] == [1 if by_open else 0]


# ------------------------------- a key file changed between open and read

def rewrite(content):
    def change(path, pem):
        with open(path, "wb") as f:
            f.write(content(pem))
    return change


# name: what the key file holds by f.read(), from what it held when opened
CHANGES = {
    "grown past the cap": lambda pem: b"\n" * (80 * 1024) + pem,
    "grown past the cap by a megabyte": lambda pem: b"\n" * (1 << 20) + pem,
    "grown within the cap": lambda pem: b"\n" * 1000 + pem,
    "shortened": lambda pem: pem[:100],
    "emptied": lambda pem: b"",
}


@pytest.mark.parametrize("read_replaced", [False, True], ids=["the interpreter's read", "posix.read replaced"])
@pytest.mark.parametrize("content", CHANGES.values(), ids=CHANGES.keys())
def test_f_read_reads_the_file_as_it_is_then(signer, monkeypatch, content, read_replaced):
    """`f.read()` reads the whole file as it stands when it is called, not as
    it was when opened: past the cap through the interpreter's own `read`,
    which a host's replacement of it does not change."""
    calls = []
    if read_replaced:
        if posix is None:
            pytest.skip("no posix module")
        real_read = posix.read
        monkeypatch.setattr(posix, "read", lambda *args: calls.append(args) or real_read(*args))
    pem = signer.public_pem()
    spy = LoaderSpy(monkeypatch, signer.path)
    results = []
    for module in (reference, quillon):
        spy.seen = []
        with open(signer.path, "wb") as f:
            f.write(pem)
        changer = Changer("load_pem_public_key", lambda: rewrite(content)(signer.path, pem))
        with planted(vars(module), "load_pem_public_key", changer):
            changer.armed = True
            got = outcome(module.rest_decrypt, signer.path, signer.record({"k": 1}))
        module_entries = got[2]
        assert changer.changes == 1
        results.append((got[:2], spy.seen))
    assert results[1] == results[0]
    (got, events), seen = results[1]
    assert seen == [content(pem)]
    whole = pem in seen[0]
    assert (got[0], module_entries) == (("value", []) if whole else ("raised", at(193, 195)))
    # One event of the key file's own open (the change's is for writing).
    assert len([args for args in events if args[1] == "r"]) == (1 if hasattr(sys, "addaudithook") else 0)
    assert calls == []


# --------------------------------------------------------- audit hooks

def refuse(tmp_path, signer):
    def action(args):
        raise RuntimeError("refused %r" % (args[1],))
    return action


def remove(tmp_path, signer):
    return lambda args: os.remove(signer.path)


def put_directory(tmp_path, signer):
    def action(args):
        os.remove(signer.path)
        os.mkdir(signer.path)
    return action


def put_other_key(tmp_path, signer):
    other = records.Signer(tmp_path / "other.pem")
    return lambda args: shutil.copyfile(other.path, signer.path)


def take_read_permission(tmp_path, signer):
    return lambda args: os.chmod(signer.path, 0)


def grow_past_the_cap(tmp_path, signer):
    """Leading newlines past the cap, then the key: only a whole read finds it."""
    def action(args):
        with open(signer.path, "wb") as f:
            f.write(b"\n" * (80 * 1024) + signer.public_pem())
    return action


def empty(tmp_path, signer):
    return lambda args: open(signer.path, "wb").close()


def put_proc_link(tmp_path, signer):
    def action(args):
        os.remove(signer.path)
        os.symlink("/proc/version", signer.path)
    return action


# Permissions bind everyone but the superuser.
UNREADABLE = (193,) if POSIX and os.geteuid() != 0 else None


# name: (the action from tmp_path and signer, lines of the module's entries
# or None for a value)
HOOKS = {
    "a hook that raises": (refuse, (193,)),
    "a hook that removes the file": (remove, (193,)),
    "a hook that puts a directory in its place": (put_directory, (193,)),
    "a hook that puts another key in its place": (put_other_key, None),
    "a hook that takes the read permission away": (take_read_permission, UNREADABLE),
    # The size looked at before the event no longer holds: the file is read
    # whole all the same, past the cap through the interpreter's own read.
    "a hook that makes the file larger than the cap": (grow_past_the_cap, None),
    "a hook that empties the file": (empty, (193, 195)),
}
if os.path.exists("/proc/version"):
    HOOKS["a hook that puts a link to a file of /proc in its place"] = (put_proc_link, (193, 195))


@audited
@posix_only
@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
@pytest.mark.parametrize("action, lines", HOOKS.values(), ids=HOOKS.keys())
def test_what_an_audit_hook_does_to_the_key_file(signer, tmp_path, monkeypatch, form, action, lines):
    spy = LoaderSpy(monkeypatch, signer.path)
    results = []
    for function in (reference.rest_decrypt, quillon.rest_decrypt):
        spy.seen = []
        if os.path.islink(signer.path):
            os.remove(signer.path)
        elif os.path.isdir(signer.path):
            os.rmdir(signer.path)
        elif os.path.exists(signer.path):
            os.chmod(signer.path, 0o600)
        signer.write_key(signer.path)
        record = RecordingMapping(signer.record({"k": 1}))
        descriptors = open_descriptors()
        with AUDIT.watching(action(tmp_path, signer)) as events:
            try:
                got = ("value", function(form(signer.path), record))
            except Exception as exc:  # noqa: BLE001 - compared whole below
                got = ("raised", type(exc), exc.args, str(exc), exc.filename if isinstance(exc, OSError) else None)
                if function is quillon.rest_decrypt:
                    assert entries(exc) == at(*lines)
        assert open_descriptors() == descriptors
        # What the loader was handed: the file as the hook left it.
        if os.path.isfile(signer.path) and spy.seen:
            with open(signer.path, "rb") as f:
                assert spy.seen == [f.read()]
        results.append((got, list(events), record.keys, len(spy.seen)))
    assert results[0] == results[1]
    got, events, keys, _ = results[1]
    assert len(events) == 1
    assert (got[0] == "value") == (lines is None)
    if lines is not None:
        assert keys == []
        if issubclass(got[1], OSError):
            # Named as open names it: the path itself, a path object's text.
            assert got[4] == os.fspath(form(signer.path))


@audited
def test_the_open_event_is_the_one_the_builtin_raises(signer, tmp_path):
    expected = []
    for pubkeyf in (signer.path, os.fsencode(signer.path)):
        with AUDIT.watching() as events:
            open(pubkeyf, "rb").close()
        expected.extend(events)
        with AUDIT.watching() as events:
            assert quillon.rest_decrypt(pubkeyf, signer.record(1)) == 1
        assert events == expected[-1:]
    assert [type(args[0]) for args in expected] == [str, bytes]
    assert [args[1:] for args in expected] == [("r", expected[0][2])] * 2


# ------------------------------------------------ the descriptor's life

FD_DIR = "/proc/self/fd"
lists_descriptors = pytest.mark.skipif(not os.path.isdir(FD_DIR), reason="reads the process's descriptors in /proc")


def listed_descriptors():
    """The descriptors open now, without the listing's own."""
    names = set()
    for name in os.listdir(FD_DIR):
        try:
            os.readlink(os.path.join(FD_DIR, name))
        except OSError:  # the listing's own descriptor, closed since
            continue
        names.add(name)
    return names


def offset_and_flags(fd):
    """A descriptor's offset and status flags, as /proc shows them."""
    with open("/proc/self/fdinfo/%d" % fd) as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    return fields["pos"].strip(), fields["flags"].strip()


class Looker:
    """What host code running during a call sees of the process's
    descriptors.  Each look notes its place and every descriptor opened
    since the call began, as (number, what it links to, whether it is the
    key file, offset, status flags); a look at `close_at` also closes the
    key file's descriptor, behind the file's back."""

    def __init__(self, close_at=None):
        self.close_at = close_at
        self.before = None
        self.key = None
        self.seen = []
        self.busy = False

    @contextlib.contextmanager
    def during(self, key_path):
        key = os.stat(key_path)
        self.key = (key.st_dev, key.st_ino)
        self.before, self.seen = listed_descriptors(), []
        try:
            yield self.seen
        finally:
            self.before = None

    def look(self, where):
        if self.before is None or self.busy:
            return
        self.busy = True  # what the look itself opens and audits is not looked at
        try:
            found = []
            for name in sorted(set(os.listdir(FD_DIR)) - self.before, key=int):
                fd = int(name)
                try:
                    target = os.readlink(os.path.join(FD_DIR, name))
                    status = os.fstat(fd)
                    state = offset_and_flags(fd)
                except OSError:  # the listing's own descriptor, closed since
                    continue
                is_key = (status.st_dev, status.st_ino) == self.key
                found.append((fd, target, is_key) + state)
                if is_key and where == self.close_at:
                    os.close(fd)
            self.seen.append((where, found))
        finally:
            self.busy = False


class LookingHook:
    """The audit hook that looks at each event while a test has set `looker`
    (a hook cannot be removed: the one of the process)."""

    def __init__(self):
        self.looker = None
        if hasattr(sys, "addaudithook"):
            sys.addaudithook(self)

    def __call__(self, event, args):
        if self.looker is not None:
            self.looker.look("audit " + event)


LOOKING_HOOK = LookingHook()


class LookingRecord:
    """A record that is not a dict: each read raises an audit event (for the
    hook to look at) and looks itself."""

    def __init__(self, record, looker):
        self.record, self.looker = record, looker

    def __getitem__(self, key):
        if hasattr(sys, "audit"):
            sys.audit("quillon.test.record", key)
        self.looker.look("record[%r]" % key)
        return self.record[key]


class LookingPackage:
    """`cryptography` as the `except` clause reads it: it looks first, then
    gives the real exceptions, or raises where they are `None`."""

    def __init__(self, looker, exceptions):
        self.looker, self._exceptions = looker, exceptions

    @property
    def exceptions(self):
        self.looker.look("except clause")
        if self._exceptions is None:
            raise AttributeError("no exceptions here")
        return self._exceptions


class FailingDecryptor:
    def __init__(self, *args, **kwargs):
        pass

    def decryptor(self):
        raise RuntimeError("no decryptor")


def described(exc):
    """An exception and the chain behind it, as the comparison sees them."""
    if exc is None:
        return None
    return (type(exc), exc.args, str(exc), getattr(exc, "filename", None), exc.__suppress_context__,
            described(exc.__context__), described(exc.__cause__))


def without_key(name):
    def make(signer):
        record = signer.record({"k": 1})
        del record[name]
        return record
    return make


# name: (what the key file holds, or None for the signer's key; the record
# from the signer; names to rebind in both namespaces, where `cryptography`
# gives the exceptions that the looking package hands out, None for none;
# the place where a look closes the key file, or None; the module's
# entries, or None for a value)
LIVES = {
    "a good record": (None, lambda s: s.record({"k": [1, "é"]}), {}, None, None),
    "a rejected signature": (None, lambda s: s.record({"k": 1}, sent=records.change_one_character), {}, None, None),
    "no key in the file": (b"no key here\n", lambda s: s.record(1), {}, None, (193, 195)),
    "no signature": (None, without_key("signature"), {}, None, (193, 196)),
    "no data": (None, without_key("data"), {}, None, (193, 197)),
    "signed data that is no Base64": (None, lambda s: s.record(1, text=lambda t: "abcde"), {}, None, (193, 198)),
    "no point encoding": (None, lambda s: s.record(1), {"Encoding": types.SimpleNamespace()}, None, (193, 199)),
    "a data block shorter than one block": (None, lambda s: s.record(block=b"0123456789"), {}, None, (193, 200)),
    "a cipher without decryptor": (None, lambda s: s.record(1), {"Cipher": FailingDecryptor}, None, (193, 201)),
    "a partial last block": (None, lambda s: s.record(block=records.IV + b"12345"), {}, None, (193, 202)),
    "a plaintext that is no JSON": (
        None, lambda s: s.record(plaintext=records.fill_to_blocks(b"not json")), {}, None, (193, 203)),
    "a clause that fails": (None, without_key("data"), {"cryptography": None}, None, (193, 204)),
    "a good record, the descriptor closed by the host": (
        None, lambda s: s.record({"k": 1}), {}, "record['signature']", (193,)),
    "no data, the descriptor closed by the host": (
        None, without_key("data"), {}, "record['signature']", (193,)),
}


@lists_descriptors
@pytest.mark.parametrize("content, record, rebound, close_at, lines", LIVES.values(), ids=LIVES.keys())
def test_the_descriptor_lives_as_the_file_object_would(signer, monkeypatch, content, record, rebound, close_at,
                                                        lines):
    """Host code running during the call (the record, `json.loads`, the
    `except` clause's name, an audit hook) sees the key file's descriptor
    open, at the file's end, with the builtin's flags, from the `with`
    statement's entry to its exit, exactly as under the plain-Python peer;
    the exception and its context are the same, and nothing stays open."""
    if content is not None:
        with open(signer.path, "wb") as f:
            f.write(content)
    looker = Looker(close_at)
    looking_json = types.SimpleNamespace(loads=lambda data: (looker.look("json.loads"), json.loads(data))[1])
    rebound = dict(rebound)
    exceptions = rebound.pop("cryptography", quillon.cryptography.exceptions)
    names = dict(rebound, json=looking_json, cryptography=LookingPackage(looker, exceptions))
    for name, value in names.items():
        monkeypatch.setitem(vars(quillon), name, value)
        monkeypatch.setattr(reference, name, value)
    monkeypatch.setattr(LOOKING_HOOK, "looker", looker)
    results = []
    for function in (reference.rest_decrypt, quillon.rest_decrypt):
        descriptors = open_descriptors()
        failure = None
        with looker.during(signer.path) as seen:
            try:
                got = ("value", function(signer.path, LookingRecord(record(signer), looker)))
            except Exception as exc:  # noqa: BLE001 - compared whole below
                failure = exc
        # Looked at outside the call: reading a traceback raises audit events.
        if failure is not None:
            got = ("raised", described(failure))
            if function is quillon.rest_decrypt:
                assert entries(failure) == at(*lines)
        assert open_descriptors() == descriptors
        results.append((got, seen))
    assert results[1] == results[0]
    got, seen = results[1]
    assert (got[0] == "value") == (lines is None)
    # Before the open, nothing; after it, the key file alone, at its end
    # and with its flags as a file that the builtin opened and read has
    # them, until the host closes it.
    if hasattr(sys, "addaudithook"):
        assert seen.pop(0) == ("audit open", [])
    assert seen, "no host code looked during the call"
    with open(signer.path, "rb") as f:
        f.read()
        builtin = offset_and_flags(f.fileno())
    key_file = (os.path.realpath(signer.path), True) + builtin
    places = [where for where, _ in seen]
    open_until = places.index(close_at) if close_at is not None else len(seen)
    for i, (where, found) in enumerate(seen):
        assert [d[1:] for d in found] == ([key_file] if i <= open_until else []), where


# -------------------------------------------- a stored open of the host's

SCRIPT = """
import builtins, json, os, sys, warnings
warnings.simplefilter("ignore", DeprecationWarning)
warnings.filterwarnings("ignore", "Python 3.* is no longer supported")
real_open = builtins.open
calls = []
{binding}
builtins.open = stored
try:
    import quillon
finally:
    builtins.open = real_open
path, record = sys.argv[1], json.loads(sys.argv[2])
try:
    out = {{"value": quillon.rest_decrypt(path, record)}}
except Exception as exc:
    found, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "src\\\\quillon":
            found.append([tb.tb_lineno, tb.tb_frame.f_code.co_name])
        tb = tb.tb_next
    out = {{"type": type(exc).__name__, "message": str(exc), "entries": found}}
out["calls"] = len(calls)
print(json.dumps(out))
"""


def expected_failure(call):
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - the message the row expects
        return {"type": type(exc).__name__, "message": str(exc), "entries": [[193, NAME]], "calls": 0}
    raise AssertionError("the call succeeds")


# name: (the binding of `stored`, what the call gives from path and record)
STORED_OPENS = {
    "a function that calls the builtin": (
        "def stored(*args):\n    calls.append(args)\n    return real_open(*args)",
        lambda path, record: {"value": 1, "calls": 1}),
    "the pure-Python open": ("import _pyio\nstored = _pyio.open", lambda path, record: {"value": 1, "calls": 0}),
    "a C function of another module named open": (
        "stored = os.open", lambda path, record: expected_failure(lambda: os.open(path, "rb"))),
    "an object that cannot be called": (
        "stored = object()", lambda path, record: expected_failure(lambda: object()(path, "rb"))),
}


@pytest.mark.parametrize("binding, expected", STORED_OPENS.values(), ids=STORED_OPENS.keys())
def test_a_stored_open_that_is_not_the_builtin_is_called(signer, binding, expected):
    record = signer.record(1)
    script = SCRIPT.format(binding=binding)
    run = subprocess.run([sys.executable, "-c", script, signer.path, json.dumps(record)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == expected(signer.path, record)
