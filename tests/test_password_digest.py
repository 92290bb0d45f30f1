"""get_password_hash: SHA-256 of the UTF-8 bytes, as lowercase hex."""

import hashlib

import pytest

import quillon
from conftest import raises_at

QUALNAME = "quillon.get_password_hash"


class Text(str):
    pass


@pytest.mark.parametrize(
    "password",
    ["", "abc", "correct horse battery staple", "é", "päss wörd", "日本語", "😀 astral 𝄞", "x" * 10000,
     "\x00nul\x00", Text("subclass")],
)
def test_digest_of_utf8_bytes(password):
    result = quillon.get_password_hash(password)
    assert result == hashlib.sha256(str(password).encode("utf-8")).hexdigest()
    assert type(result) is str and len(result) == 64


def test_known_values():
    assert quillon.get_password_hash("") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    assert quillon.get_password_hash("é") == hashlib.sha256(b"\xc3\xa9").hexdigest()


def interpreter_error(password):
    """What the interpreter's own `bytearray(password, "utf-8")` raises."""
    try:
        bytearray(password, "utf-8")
    except Exception as exc:
        return exc
    raise AssertionError("bytearray accepted %r" % (password,))


@pytest.mark.parametrize("password", [b"abc", bytearray(b"abc"), None, 12, "\ud800", "ok\udfffok"])
def test_unusable_passwords(password):
    expected = interpreter_error(password)
    exc = raises_at(type(expected), 67, QUALNAME, quillon.get_password_hash, password)
    assert str(exc) == str(expected)


@pytest.mark.parametrize("name", ["hashes", "_backend"])
def test_missing_names(name):
    delattr(quillon, name)
    exc = raises_at(NameError, 66, QUALNAME, quillon.get_password_hash, "pw")
    assert str(exc) == "name '%s' is not defined" % name


class Recorder:
    """A facility stand-in that records the order of what the body does."""

    def __init__(self, log, fail=None):
        self.log, self.fail = log, fail

    def __getattr__(self, name):
        self.log.append("hashes." + name)
        if name == "SHA256":
            return lambda: self.log.append("SHA256()") or "sha"
        if name == "Hash":
            def make(algorithm, backend):
                self.log.append("Hash(%s, backend)" % algorithm)
                return Context(self.log, self.fail)
            return make
        raise AttributeError(name)


class Context:
    def __init__(self, log, fail):
        self.log, self.fail = log, fail

    def __getattr__(self, name):
        self.log.append("ctx." + name)
        if name == self.fail:
            raise LookupError(name)
        if name == "update":
            return lambda data: self.log.append("update(%r)" % (data,))
        if name == "finalize":
            return lambda: b"\x01\xab"
        raise AttributeError(name)


def test_steps_in_order():
    log = []
    quillon.hashes = Recorder(log)
    assert quillon.get_password_hash("é") == "01ab"
    assert log == ["hashes.Hash", "hashes.SHA256", "SHA256()", "Hash(sha, backend)", "ctx.update",
                   "update(bytearray(b'\\xc3\\xa9'))", "ctx.finalize"]


@pytest.mark.parametrize("fail, line", [("update", 67), ("finalize", 68)])
def test_facility_errors_pass_unchanged(fail, line):
    quillon.hashes = Recorder([], fail=fail)
    exc = raises_at(LookupError, line, QUALNAME, quillon.get_password_hash, "pw")
    assert exc.args == (fail,)


def test_context_is_made_before_the_password_is_encoded():
    log = []
    quillon.hashes = Recorder(log)
    raises_at(TypeError, 67, QUALNAME, quillon.get_password_hash, b"pw")
    assert log[-1] == "ctx.update"
