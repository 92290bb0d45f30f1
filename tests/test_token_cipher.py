"""The token cipher: `gen_auth_token` and `decrypt_auth_token`.

A token is the plain JSON text of a value in UTF-8, filled with 1 to 64
spaces up to the next multiple of 64 bytes, under AES-CBC with the caller's
key and initialisation vector; decryption gives the filled bytes back."""

import builtins
import json
import types

import pytest
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import quillon
from conftest import (LATE_FAILURE_IDS, LATE_FAILURES, STEP_ITEMS, UNWRITABLE, UNWRITABLE_IDS, Watched, aes_cbc,
                      deep_after_steps, failing, growth, lengths_around_steps, plain_json, raises_as_serialising,
                      raises_at, stand_in_backend, text_of_length, text_whose_encode_returns)

GEN = "quillon.gen_auth_token"
DECRYPT = "quillon.decrypt_auth_token"

KEY = bytes(range(1, 17))
IV = bytes(range(101, 117))


class Marker(Exception):
    """An outside exception that must arrive as the very same object."""


def raiser(exc):
    def call(*args, **kwargs):
        raise exc

    return call


# ---------------------------------------------------------------- the fill

# (token, bytes of its JSON text, spaces, plaintext length)
FILL = [
    (7, 1, 63, 64),
    ("é" * 6 + "a", 15, 49, 64),
    ("€" * 4 + "ab", 16, 48, 64),
    ("𝄞" * 15 + "a", 63, 1, 64),
    ("é" * 31, 64, 64, 128),
    ("é" * 31 + "a", 65, 63, 128),
    ({"name": "ü" * 40, "roles": ["admin", "ops"], "n": 1}, 127, 1, 128),
    ({"name": "ü" * 40, "roles": ["admin", "ops"], "n": 12}, 128, 64, 192),
]


@pytest.mark.parametrize("token, n, pad, total", FILL, ids=[str(row[1]) for row in FILL])
def test_fill_reaches_the_next_multiple_of_64(token, n, pad, total):
    text = plain_json(token)
    assert len(text) == n
    filled = text + b" " * pad
    assert len(filled) == total
    ciphertext = quillon.gen_auth_token(token, KEY, IV)
    assert type(ciphertext) is bytes
    assert len(ciphertext) == total
    assert ciphertext == aes_cbc(KEY, IV, filled)
    plaintext = quillon.decrypt_auth_token(ciphertext, KEY, IV)
    assert type(plaintext) is bytes
    assert plaintext == filled


def test_text_outside_ascii_is_written_as_utf8():
    plaintext = quillon.decrypt_auth_token(quillon.gen_auth_token({"é": "€𝄞"}, KEY, IV), KEY, IV)
    text = b'{"\xc3\xa9": "\xe2\x82\xac\xf0\x9d\x84\x9e"}'
    assert len(text) == 17
    assert plaintext == text + b" " * 47
    assert b"\\u" not in plaintext


# ---------------------------------------------------------------- the cipher


@pytest.mark.parametrize("key_size", [16, 24, 32])
def test_ciphertext_is_aes_cbc_of_the_filled_text(key_size):
    key = bytes(range(7, 7 + key_size))
    token = {"user": "ana", "exp": 1700000000, "scopes": ["read", "write"], "ratio": 0.5, "ok": True, "none": None}
    text = plain_json(token)
    expected = aes_cbc(key, IV, text + b" " * (64 - len(text) % 64))
    assert quillon.gen_auth_token(token, key, IV) == expected
    assert quillon.gen_auth_token(token_data=token, key=key, iv=IV) == expected
    assert quillon.decrypt_auth_token(expected, key, IV) == aes_cbc(key, IV, expected, decrypt=True)


# Lengths from one fill unit to 1 MB: around the widths that decryption
# keeps in flight (8, 16 and 32 blocks, and the masked rest), and large.
SIZES = [64, 128, 192, 256, 448, 512, 576, 1024, 2048, 4096, 65536 - 64, 65536, 262144 + 64, 1048576]


@pytest.mark.parametrize("key_size", [16, 24, 32])
@pytest.mark.parametrize("size", SIZES)
def test_tokens_of_every_size(size, key_size):
    key = bytes(range(40, 40 + key_size))
    data = bytes((i * 7 + size) % 256 for i in range(size))
    assert quillon.decrypt_auth_token(data, key, IV) == aes_cbc(key, IV, data, decrypt=True)
    # A text of `size - 10` bytes of JSON, filled with 10 spaces.
    token = "x" * (size - 12)
    assert quillon.gen_auth_token(token, key, IV) == aes_cbc(key, IV, plain_json(token) + b" " * 10)


def test_decryption_is_plain_aes_cbc():
    """The first two blocks of the AES-128-CBC example of NIST SP 800-38A."""
    key = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
    iv = bytes(range(16))
    ciphertext = bytes.fromhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2")
    plaintext = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51")
    assert quillon.decrypt_auth_token(ciphertext, key, iv) == plaintext
    assert quillon.decrypt_auth_token(data=ciphertext, key=key, iv=iv) == plaintext


def test_same_input_gives_the_same_token_and_key_order_matters():
    first = quillon.gen_auth_token({"a": 1, "b": 2}, KEY, IV)
    assert quillon.gen_auth_token({"a": 1, "b": 2}, KEY, IV) == first
    reordered = {"b": 2, "a": 1}
    assert reordered == {"a": 1, "b": 2}
    assert quillon.gen_auth_token(reordered, KEY, IV) != first


@pytest.mark.parametrize(
    "key, iv",
    [(bytes(16), IV), (KEY, bytes(16)), (bytes(range(50, 82)), IV)],
    ids=["other key", "other iv", "other key size"],
)
def test_decrypting_with_other_parameters_is_no_error(key, iv):
    token = quillon.gen_auth_token({"a": "b"}, KEY, IV)
    plaintext = quillon.decrypt_auth_token(token, key, iv)
    assert len(plaintext) == len(token)
    assert plaintext == aes_cbc(key, iv, token, decrypt=True)


@pytest.mark.parametrize(
    "data", [b"", bytearray(aes_cbc(KEY, IV, b"x" * 32)), memoryview(aes_cbc(KEY, IV, b"y" * 16))],
    ids=["empty", "bytearray", "memoryview"])
def test_decryption_takes_any_whole_blocks(data):
    assert quillon.decrypt_auth_token(data, KEY, IV) == aes_cbc(KEY, IV, bytes(data), decrypt=True)


@pytest.mark.parametrize(
    "key, iv",
    [(bytearray(KEY), IV), (KEY, bytearray(IV)), (memoryview(KEY), memoryview(IV))],
    ids=["bytearray key", "bytearray iv", "memoryviews"])
def test_key_and_iv_go_to_the_cipher_unchanged(key, iv):
    assert quillon.gen_auth_token([1], key, iv) == aes_cbc(KEY, IV, b"[1]" + b" " * 61)


# ---------------------------------------------------------------- failures

# Keys and initialisation vectors that AES-CBC cannot use.  The messages are
# the cryptography package's and vary between its releases: the type is
# what the module must pass on.
BAD_PARAMETERS = [
    ("short key", bytes(15), IV, ValueError),
    ("long key", bytes(33), IV, ValueError),
    ("key of a size that CBC does not take", bytes(64), IV, ValueError),
    ("text key", "k" * 16, IV, TypeError),
    ("no key", None, IV, TypeError),
    ("short iv", KEY, bytes(15), ValueError),
    ("two-block iv", KEY, bytes(32), ValueError),
    ("text iv", KEY, "i" * 16, TypeError),
    ("no iv", KEY, None, TypeError),
]


# Both functions with a first argument that would fail later (a ciphertext
# of no whole block), and the line of their cipher step.
CALLS = [(quillon.gen_auth_token, {"a": 1}, GEN, 72), (quillon.decrypt_auth_token, bytes(3), DECRYPT, 82)]
CALL_IDS = ["gen", "decrypt"]


@pytest.mark.parametrize("case, key, iv, exc_type", BAD_PARAMETERS, ids=[row[0] for row in BAD_PARAMETERS])
@pytest.mark.parametrize("func, first, qualname, line", CALLS, ids=CALL_IDS)
def test_unusable_key_or_iv(func, first, qualname, line, case, key, iv, exc_type):
    exc = raises_at(exc_type, line, qualname, func, first, key, iv)
    assert type(exc) is exc_type


@pytest.mark.parametrize("case, key, iv, exc_type", BAD_PARAMETERS, ids=[row[0] for row in BAD_PARAMETERS])
def test_the_cipher_is_built_before_the_token_is_serialised(case, key, iv, exc_type):
    seen = []
    token = Watched(seen, a={1, 2})
    raises_at(exc_type, 72, GEN, quillon.gen_auth_token, token, key, iv)
    assert seen == []
    # With usable parameters the same token is read, and rejected.
    raises_at(TypeError, 74, GEN, quillon.gen_auth_token, token, KEY, IV)
    assert seen == ["items"]


@pytest.mark.parametrize("case, token, exc_type", UNWRITABLE, ids=UNWRITABLE_IDS)
def test_unwritable_token(case, token, exc_type):
    raises_as_serialising(exc_type, 74, GEN, quillon.gen_auth_token, token, KEY, IV)


@pytest.mark.parametrize("data, exc_type", [
    (bytes(17), ValueError),
    (bytes(1), ValueError),
    (bytes(63), ValueError),
    ("x" * 16, TypeError),
    (None, TypeError),
], ids=["17 bytes", "1 byte", "63 bytes", "text", "None"])
def test_ciphertext_that_is_not_whole_blocks(data, exc_type):
    exc = raises_at(exc_type, 84, DECRYPT, quillon.decrypt_auth_token, data, KEY, IV)
    assert type(exc) is exc_type


# Module names deleted, and the name (and line) that the call reports: each
# name is looked up when its step needs it, in the order of the step.
GEN_NAMES = ["Cipher", "algorithms", "modes", "_backend", "json"]
MISSING = [
    (GEN, ["Cipher"], "Cipher", 72),
    (GEN, ["algorithms"], "algorithms", 72),
    (GEN, ["modes"], "modes", 72),
    (GEN, ["_backend"], "_backend", 72),
    (GEN, ["json"], "json", 74),
    (GEN, GEN_NAMES, "Cipher", 72),
    (GEN, GEN_NAMES[1:], "algorithms", 72),
    (GEN, GEN_NAMES[2:], "modes", 72),
    (GEN, GEN_NAMES[3:], "_backend", 72),
    (DECRYPT, ["Cipher"], "Cipher", 82),
    (DECRYPT, ["algorithms"], "algorithms", 82),
    (DECRYPT, ["modes"], "modes", 82),
    (DECRYPT, ["_backend"], "_backend", 82),
    (DECRYPT, GEN_NAMES[:4], "Cipher", 82),
    (DECRYPT, GEN_NAMES[1:4], "algorithms", 82),
    (DECRYPT, GEN_NAMES[2:4], "modes", 82),
]


@pytest.mark.parametrize("qualname, deleted, name, line", MISSING)
def test_missing_module_name(qualname, deleted, name, line):
    for each in deleted:
        delattr(quillon, each)
    func, first = (quillon.gen_auth_token, {"a": 1}) if qualname == GEN else (quillon.decrypt_auth_token, bytes(64))
    exc = raises_at(NameError, line, qualname, func, first, KEY, IV)
    assert str(exc) == "name '%s' is not defined" % name


def test_json_missing_is_found_after_the_key():
    """The cipher is made (and fails) before `json` is needed."""
    del quillon.json
    raises_at(ValueError, 72, GEN, quillon.gen_auth_token, {"a": 1}, bytes(5), IV)


@pytest.mark.parametrize("key, iv, deleted, exc_type", [
    (bytes(5), IV, "modes", ValueError),        # AES(key) runs before `modes` is read
    (KEY, "text", "_backend", TypeError),       # so does CBC(iv), before `_backend`
    (KEY, bytes(5), "_backend", NameError),     # the IV length is checked by Cipher(), after it
], ids=["key before modes", "iv type before backend", "backend before iv length"])
@pytest.mark.parametrize("func, first, qualname, line", CALLS, ids=CALL_IDS)
def test_order_within_the_cipher_step(func, first, qualname, line, key, iv, deleted, exc_type):
    delattr(quillon, deleted)
    raises_at(exc_type, line, qualname, func, first, key, iv)


def test_a_name_bound_only_among_the_builtins_is_used(monkeypatch):
    monkeypatch.setattr(builtins, "json", json, raising=False)
    monkeypatch.setattr(builtins, "Cipher", Cipher, raising=False)
    del quillon.json
    del quillon.Cipher
    assert quillon.gen_auth_token([], KEY, IV) == aes_cbc(KEY, IV, b"[]" + b" " * 62)


# ---------------------------------------------------------------- steps and rebinding


class Recorder:
    """Stand-ins for the cipher's names that log each call and then do the
    real work, so that the whole sequence of a call can be read back."""

    def __init__(self):
        self.log = []
        rec = self

        class Context:
            def __init__(self, real):
                self.real = real

            def update(self, data):
                rec.log.append(("update", bytes(data)))
                return self.real.update(data)

            def finalize(self):
                rec.log.append(("finalize",))
                return self.real.finalize()

        class FakeCipher:
            def __init__(self, algorithm, mode, **kwargs):
                rec.log.append(("Cipher", algorithm, mode, kwargs))
                self.real = Cipher(algorithm, mode, **kwargs)

            def encryptor(self):
                rec.log.append(("encryptor",))
                return Context(self.real.encryptor())

            def decryptor(self):
                rec.log.append(("decryptor",))
                return Context(self.real.decryptor())

        class Text(str):
            def encode(self, *args, **kwargs):
                rec.log.append(("encode", args, kwargs))
                return str.encode(self, *args, **kwargs)

        def aes(key):
            rec.log.append(("AES", key))
            rec.aes_object = algorithms.AES(key)
            return rec.aes_object

        def cbc(iv):
            rec.log.append(("CBC", iv))
            rec.cbc_object = modes.CBC(iv)
            return rec.cbc_object

        def dumps(*args, **kwargs):
            rec.log.append(("dumps", args, kwargs))
            return Text(json.dumps(*args, **kwargs))

        self.Cipher = FakeCipher
        self.algorithms = types.SimpleNamespace(AES=aes)
        self.modes = types.SimpleNamespace(CBC=cbc)
        self.json = types.SimpleNamespace(dumps=dumps)

    def install(self):
        for name in ("Cipher", "algorithms", "modes", "json"):
            setattr(quillon, name, getattr(self, name))


def test_gen_steps_in_order():
    rec = Recorder()
    rec.install()
    quillon._backend = backend = default_backend()
    token = ["x"]
    result = quillon.gen_auth_token(token, KEY, IV)
    assert result == aes_cbc(KEY, IV, b'["x"]' + b" " * 59)
    assert rec.log == [
        ("AES", KEY),
        ("CBC", IV),
        ("Cipher", rec.aes_object, rec.cbc_object, {"backend": backend}),
        ("encryptor",),
        ("dumps", (token,), {"ensure_ascii": False}),
        ("encode", ("utf8",), {}),
        ("update", b'["x"]' + b" " * 59),
        ("finalize",),
    ]
    assert rec.log[2][1] is rec.aes_object and rec.log[2][2] is rec.cbc_object


def test_decrypt_steps_in_order():
    rec = Recorder()
    rec.install()
    del quillon.json  # never read by decryption
    token = aes_cbc(KEY, IV, bytes(32))
    assert quillon.decrypt_auth_token(token, KEY, IV) == bytes(32)
    assert rec.log == [
        ("AES", KEY),
        ("CBC", IV),
        ("Cipher", rec.aes_object, rec.cbc_object, {"backend": quillon._backend}),
        ("decryptor",),
        ("update", token),
        ("finalize",),
    ]


def test_backend_is_read_at_every_call():
    rec = Recorder()
    rec.install()
    marker = stand_in_backend()
    quillon._backend = marker
    quillon.decrypt_auth_token(bytes(16), KEY, IV)
    assert rec.log[2][3] == {"backend": marker}


def test_rebinding_a_name_changes_the_next_call():
    plain = quillon.gen_auth_token({"a": 1}, KEY, IV)
    quillon.json = types.SimpleNamespace(dumps=lambda value, ensure_ascii: "[0]")
    assert quillon.gen_auth_token({"a": 1}, KEY, IV) == aes_cbc(KEY, IV, b"[0]" + b" " * 61)
    quillon.json = json
    assert quillon.gen_auth_token({"a": 1}, KEY, IV) == plain


def test_rebinding_an_attribute_changes_the_next_call(monkeypatch):
    monkeypatch.setattr(json, "dumps", lambda value, ensure_ascii: "7")
    assert quillon.gen_auth_token(None, KEY, IV) == aes_cbc(KEY, IV, b"7" + b" " * 63)


def test_names_are_read_at_the_moment_of_use():
    """A step that rebinds a name which a later step reads is seen."""
    recorder = Recorder()

    def aes(key):
        quillon.modes = recorder.modes
        return algorithms.AES(key)

    class Rebinding(Cipher):
        def encryptor(self):
            quillon.json = types.SimpleNamespace(dumps=lambda value, ensure_ascii: "1")
            return super().encryptor()

    quillon.algorithms = types.SimpleNamespace(AES=aes)
    quillon.Cipher = Rebinding
    assert quillon.gen_auth_token({"a": 1}, KEY, IV) == aes_cbc(KEY, IV, b"1" + b" " * 63)
    assert recorder.log == [("CBC", IV)]


def fake_cipher(context):
    """A `Cipher` whose contexts are `context`."""
    return lambda algorithm, mode, backend: types.SimpleNamespace(encryptor=context, decryptor=context)


class NoLength:
    """An `encode` result that `len` refuses."""


class NoAdd:
    def __len__(self):
        return 3


MARKER = Marker("from outside")

# Failing steps of gen_auth_token reached through stand-ins: (rebinding,
# exception type, line).
STEPS = [
    ("algorithms.AES raises", {"algorithms": types.SimpleNamespace(AES=raiser(MARKER))}, Marker, 72),
    ("no AES", {"algorithms": types.SimpleNamespace()}, AttributeError, 72),
    ("modes.CBC raises", {"modes": types.SimpleNamespace(CBC=raiser(MARKER))}, Marker, 72),
    ("Cipher raises", {"Cipher": raiser(MARKER)}, Marker, 72),
    ("Cipher is not callable", {"Cipher": 5}, TypeError, 72),
    ("encryptor raises", {"Cipher": fake_cipher(raiser(MARKER))}, Marker, 73),
    ("no encryptor", {"Cipher": lambda algorithm, mode, backend: object()}, AttributeError, 73),
    ("json.dumps raises", {"json": types.SimpleNamespace(dumps=raiser(MARKER))}, Marker, 74),
    ("no dumps", {"json": types.SimpleNamespace()}, AttributeError, 74),
    ("text without encode", {"json": types.SimpleNamespace(dumps=lambda v, ensure_ascii: 5)}, AttributeError, 74),
    ("encode result without length", {"json": text_whose_encode_returns(NoLength())}, TypeError, 75),
    ("encode result that cannot be added to", {"json": text_whose_encode_returns(NoAdd())}, TypeError, 77),
    ("update raises", {"Cipher": fake_cipher(lambda: types.SimpleNamespace(
        update=raiser(MARKER), finalize=lambda: b""))}, Marker, 78),
    ("finalize raises", {"Cipher": fake_cipher(lambda: types.SimpleNamespace(
        update=lambda data: b"", finalize=raiser(MARKER)))}, Marker, 78),
    ("parts that cannot be joined", {"Cipher": fake_cipher(lambda: types.SimpleNamespace(
        update=lambda data: b"", finalize=lambda: None))}, TypeError, 78),
]


@pytest.mark.parametrize("case, rebinding, exc_type, line", STEPS, ids=[row[0] for row in STEPS])
def test_failing_gen_steps(case, rebinding, exc_type, line):
    MARKER.with_traceback(None)  # shared by the rows: start each one afresh
    for name, value in rebinding.items():
        setattr(quillon, name, value)
    exc = raises_at(exc_type, line, GEN, quillon.gen_auth_token, {"a": 1}, KEY, IV)
    if exc_type is Marker:
        assert exc is MARKER


# The same stand-ins under decryption, which has no serialising steps.
DECRYPT_LINE = {72: 82, 73: 83, 78: 84}
DECRYPT_STEPS = [row for row in STEPS if row[3] in DECRYPT_LINE]


@pytest.mark.parametrize("case, rebinding, exc_type, line", DECRYPT_STEPS, ids=[row[0] for row in DECRYPT_STEPS])
def test_failing_decrypt_steps(case, rebinding, exc_type, line):
    MARKER.with_traceback(None)  # shared by the rows: start each one afresh
    for name, value in rebinding.items():
        setattr(quillon, name, value)
    exc = raises_at(exc_type, DECRYPT_LINE[line], DECRYPT, quillon.decrypt_auth_token, bytes(16), KEY, IV)
    if exc_type is Marker:
        assert exc is MARKER


def test_join_message_is_the_interpreters():
    quillon.json = text_whose_encode_returns(NoAdd())
    exc = raises_at(TypeError, 77, GEN, quillon.gen_auth_token, 1, KEY, IV)
    with pytest.raises(TypeError) as reference:
        NoAdd() + b" "
    assert str(exc) == str(reference.value)


@pytest.mark.parametrize("parts, joined", [
    ((b"ab", b"cd"), b"abcd"),
    (("ab", "cd"), "abcd"),
    (([1], [2]), [1, 2]),
], ids=["bytes", "text", "lists"])
@pytest.mark.parametrize("func", [quillon.gen_auth_token, quillon.decrypt_auth_token], ids=["gen", "decrypt"])
def test_result_is_update_then_finalize(func, parts, joined):
    head, tail = parts
    quillon.Cipher = fake_cipher(lambda: types.SimpleNamespace(update=lambda data: head, finalize=lambda: tail))
    assert func(None, KEY, IV) == joined


@pytest.mark.parametrize("encoded, filled", [
    (bytearray(b"[1]"), b"[1]" + b" " * 61),
    (memoryview(b"[12]"), None),
    ([0x31], None),
], ids=["bytearray", "memoryview", "list"])
def test_encode_result_goes_through_the_interpreters_operations(encoded, filled):
    """`len`, `*` and `+` are the interpreter's own: a bytearray fills like
    bytes; a memoryview or a list has a length but cannot be joined with
    the fill."""
    quillon.json = text_whose_encode_returns(encoded)
    if filled is None:
        raises_at(TypeError, 77, GEN, quillon.gen_auth_token, None, KEY, IV)
    else:
        assert quillon.gen_auth_token(None, KEY, IV) == aes_cbc(KEY, IV, filled)


# ---------------------------------------------------------------- references


@pytest.mark.parametrize("call", [
    lambda: quillon.gen_auth_token({"a": ["é", 1]}, KEY, IV),
    lambda: quillon.decrypt_auth_token(bytes(64), KEY, IV),
    failing(quillon.gen_auth_token, {"a": {1}}, KEY, IV),
    failing(quillon.gen_auth_token, {"a": 1}, bytes(3), IV),
    failing(quillon.gen_auth_token, "\ud800", KEY, IV),
    failing(quillon.decrypt_auth_token, bytes(3), KEY, IV),
    failing(quillon.decrypt_auth_token, bytes(16), KEY, "iv"),
], ids=["gen", "decrypt", "unwritable", "bad key", "surrogate", "partial block", "bad iv"])
def test_calls_leave_no_references_behind(call):
    assert growth(call) < 500


# ---------------------------------------------------------------- in steps

# The text goes to the cipher in whole fill units once the buffer holds 60
# of them (3840 bytes), and before the buffer would grow; the lengths run
# around those steps' edges.
STEP_LENGTHS = lengths_around_steps(3840, (-64, -17, -16, -15, -1, 0, 1, 15, 16, 17, 63, 64, 65), 64, range(55, 66),
                                    40000)


@pytest.mark.parametrize("item", STEP_ITEMS.values(), ids=STEP_ITEMS.keys())
@pytest.mark.parametrize("n", STEP_LENGTHS)
def test_tokens_around_the_steps(n, item):
    value = text_of_length(n, item)
    text = plain_json(value)
    assert len(text) == n
    assert quillon.gen_auth_token(value, KEY, IV) == aes_cbc(KEY, IV, text + b" " * (64 - n % 64))


@pytest.mark.parametrize("key_size", [16, 24, 32])
@pytest.mark.parametrize("value", [
    ["y" * 100000],                         # one text longer than many steps
    ["\u20ac" * 30000, "z" * 9000],         # a wide one, then a step in the middle of the next
    [{"k%d" % i: [i, i * 0.5, None, True]} for i in range(3000)],
], ids=["long ascii", "long wide", "many small"])
def test_long_tokens_in_steps(value, key_size):
    key = bytes(range(7, 7 + key_size))
    text = plain_json(value)
    assert quillon.gen_auth_token(value, key, IV) == aes_cbc(key, IV, text + b" " * (64 - len(text) % 64))


@pytest.mark.parametrize("case, token, exc_type", LATE_FAILURES, ids=LATE_FAILURE_IDS)
def test_a_failure_after_several_steps_is_the_serialisers(case, token, exc_type):
    """The text written and encrypted so far is dropped: the call raises
    what json.dumps raises, at its line, and returns nothing."""
    raises_as_serialising(exc_type, 74, GEN, quillon.gen_auth_token, token, KEY, IV)


def test_a_value_left_to_the_serialiser_after_several_steps():
    """Nesting deeper than the writer goes, after several steps were
    encrypted: the serialiser writes the token from the start."""
    value = deep_after_steps()
    text = plain_json(value)
    assert quillon.gen_auth_token(value, KEY, IV) == aes_cbc(KEY, IV, text + b" " * (64 - len(text) % 64))
