"""rest_decrypt: signed REST payload records verified against a PEM key
file, decrypted and parsed; the key file used as a context manager; the
traceback entries of every failure; the names read at call time."""

import binascii
import builtins
import gc
import io
import json
import os
import pathlib
import sys
import traceback
import types

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

import quillon
import signed_records as records
from conftest import FILE, Path, RecordingMapping, cipher_native, codes_entered, entries, open_descriptors, write

NAME = "quillon.rest_decrypt"


def at(*lines):
    """The module's traceback entries, outermost first."""
    return [(line, NAME) for line in lines]


def module_entries(tb):
    return [(frame.lineno, frame.name) for frame in traceback.extract_tb(tb) if frame.filename == FILE]


needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors in /proc")


@pytest.fixture(params=sorted(records.CURVES))
def any_signer(request, tmp_path):
    return records.Signer(tmp_path / "key.pem", request.param)


class KeyFileSpy:
    """Rebinds `load_pem_public_key` in the module to a wrapper that finds
    the key file the call has open (the object its `with` statement holds)
    before loading goes on.  `on_close(real_close)`, when set, replaces the
    file's `close`, which the file's `__exit__` calls and whose result it
    returns: the one way a test can act on `__exit__`.

    `pubkeyf` names the file as a path object, which the builtin `open`
    opens (a plain `str` or `bytes` path of a regular file is read without
    a file object: see test_key_file.py)."""

    def __init__(self, path, on_close=None):
        self.path = path
        self.pubkeyf = Path(path)
        self.on_close = on_close
        self.files = []
        self.real = quillon.load_pem_public_key
        vars(quillon)["load_pem_public_key"] = self.load

    def is_key_file(self, obj):
        try:
            return type(obj) is io.BufferedReader and not obj.closed and obj.name == self.path
        except ValueError:  # a detached buffer
            return False

    def load(self, data, backend):
        (f,) = [o for o in gc.get_objects() if self.is_key_file(o)]
        self.files.append(f)
        if self.on_close is not None:
            real_close = f.close
            f.close = lambda: self.on_close(real_close)
        return self.real(data, backend=backend)

    @property
    def closed(self):
        return bool(self.files) and all(f.closed for f in self.files)


# ------------------------------------------------------------ good records

VALUES = [
    {"user": "ann", "id": 7, "roles": ["admin", "dev"]},
    [1, 2.5, None, True, "x"],
    "a text",
    42,
    -3.25,
    True,
    False,
    {},
    [],
    {"nested": {"list": [{}, []], "é": "ünïcødé ✓ 中文 \U0001f600"}},
    {"long": "x" * 200, "numbers": list(range(50))},
]


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
def test_good_records_give_their_value(any_signer, value):
    result = quillon.rest_decrypt(any_signer.path, any_signer.record(value))
    assert result == value
    assert type(result) is type(value)


def test_arguments_by_keyword(signer):
    record = signer.record({"k": 1})
    assert quillon.rest_decrypt(rest_data=record, pubkeyf=signer.path) == {"k": 1}


def test_same_arguments_give_equal_values(signer):
    record = signer.record({"k": [1, 2]})
    first = quillon.rest_decrypt(signer.path, record)
    second = quillon.rest_decrypt(signer.path, record)
    assert first == second == {"k": [1, 2]}
    assert first is not second


@pytest.mark.parametrize("curve", sorted(records.CURVES))
def test_the_key_is_the_first_32_bytes_of_the_uncompressed_point(tmp_path, curve):
    signer = records.Signer(tmp_path / "key.pem", curve)
    numbers = signer.public_key.public_numbers()
    size = (signer.public_key.curve.key_size + 7) // 8
    point = b"\x04" + numbers.x.to_bytes(size, "big") + numbers.y.to_bytes(size, "big")
    key = point[:32]
    assert key[:1] == b"\x04" and key[1:] == numbers.x.to_bytes(size, "big")[:31]
    record = signer.record({"curve": curve}, key=key)
    assert quillon.rest_decrypt(signer.path, record) == {"curve": curve}


def test_a_record_under_another_key_is_not_readable(signer):
    # Correctly signed, but encrypted under all 32 bytes of X.
    x = signer.public_key.public_numbers().x.to_bytes(32, "big")
    record = signer.record(plaintext=records.json_plaintext({"k": "v"}), key=x)
    with pytest.raises(ValueError):
        quillon.rest_decrypt(signer.path, record)


@pytest.mark.parametrize(
    "unit",
    [b" ", b"\t", b"\n", b"\r", b" \t\r\n", b"\r\n"],
    ids=["space", "tab", "line feed", "carriage return", "mixed", "CRLF"],
)
def test_whitespace_fill(signer, unit):
    value = {"k": "v"}  # 10 bytes of JSON: 6 of fill
    plaintext = records.json_plaintext(value, unit)
    assert len(plaintext) == 16 and plaintext[10:] == (unit * 6)[:6]
    assert quillon.rest_decrypt(signer.path, signer.record(plaintext=plaintext)) == value


@pytest.mark.parametrize(
    "plaintext",
    [b'"abcdefghijklmn"', b'"abcdefghijklmn"' + b" " * 16, b"[1]" + b" " * 45],
    ids=["no fill", "a whole block of fill", "several blocks of fill"],
)
def test_fill_lengths(signer, plaintext):
    assert len(plaintext) % 16 == 0
    expected = json.loads(plaintext)
    assert quillon.rest_decrypt(signer.path, signer.record(plaintext=plaintext)) == expected


@pytest.mark.parametrize("encoding", ["utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le", "utf-32-be", "utf-8-sig"])
def test_plaintext_in_other_encodings(signer, encoding):
    value = {"name": "Zoë", "n": [1, 2]}
    bom = "".encode(encoding)
    unit = " ".encode(encoding)[len(bom) :]
    plaintext = records.fill_to_blocks(json.dumps(value, ensure_ascii=False).encode(encoding), unit)
    assert quillon.rest_decrypt(signer.path, signer.record(plaintext=plaintext)) == value


def test_null_gives_none(signer):
    spy = KeyFileSpy(signer.path)
    assert records.json_plaintext(None) == b"null" + b" " * 12
    assert quillon.rest_decrypt(spy.pubkeyf, signer.record(None)) is None
    assert spy.closed


@pytest.mark.parametrize(
    "fill, outcome",
    [(b" ", {"k": "abcdef"}), (b"\x01", json.JSONDecodeError), (b"\x00", json.JSONDecodeError)],
    ids=["space", "PKCS#7 byte", "zero byte"],
)
def test_one_byte_of_fill(signer, fill, outcome):
    text = b'{"k": "abcdef"}'
    assert len(text) == 15
    record = signer.record(plaintext=text + fill)
    if isinstance(outcome, dict):
        assert quillon.rest_decrypt(signer.path, record) == outcome
    else:
        with pytest.raises(outcome) as info:
            quillon.rest_decrypt(signer.path, record)
        assert type(info.value) is outcome
        assert entries(info) == at(193, 203)


# The data text as the record carries it and as it was signed: the
# decoder skips what is not in the alphabet and takes "+" and "/" too, while
# the signature covers the text exactly as it stands.  From 3.15 the decoder
# warns that it will skip "+" and "/" one day; the module passes the
# interpreter's warning on like any other outcome of the decoder.
STANDARD_ALPHABET_WARNS = pytest.mark.filterwarnings("ignore:invalid character:FutureWarning")
ACCEPTED_TEXTS = {
    "line break": lambda t: t[:20] + "\n" + t[20:],
    "CRLF at the end": lambda t: t + "\r\n",
    "standard alphabet": records.to_standard_alphabet,
    "characters outside the alphabet": lambda t: "*" + t[:8] + "!" + t[8:],
}


@STANDARD_ALPHABET_WARNS
@pytest.mark.parametrize("change", ACCEPTED_TEXTS.values(), ids=ACCEPTED_TEXTS.keys())
def test_data_texts_signed_as_sent(signer, change):
    record = signer.record({"k": "v"}, iv=records.IV_WITH_URLSAFE_CHARACTERS, text=change)
    plain = signer.record({"k": "v"}, iv=records.IV_WITH_URLSAFE_CHARACTERS)
    assert record["data"] != plain["data"]
    assert quillon.rest_decrypt(signer.path, record) == {"k": "v"}


@STANDARD_ALPHABET_WARNS
def test_the_standard_alphabet_decodes_to_the_same_block(signer):
    text = signer.record({"k": "v"}, iv=records.IV_WITH_URLSAFE_CHARACTERS)["data"]
    assert "-" in text and "_" in text
    standard = records.to_standard_alphabet(text)
    assert "+" in standard and "/" in standard

    seen = []
    real = quillon.base64.urlsafe_b64decode
    vars(quillon)["base64"] = types.SimpleNamespace(urlsafe_b64decode=lambda s: seen.append(real(s)) or seen[-1])
    quillon.rest_decrypt(signer.path, signer.record({"k": "v"}, iv=records.IV_WITH_URLSAFE_CHARACTERS))
    quillon.rest_decrypt(
        signer.path, signer.record({"k": "v"}, iv=records.IV_WITH_URLSAFE_CHARACTERS, text=records.to_standard_alphabet)
    )
    blocks = seen[1::2]
    assert blocks[0] == blocks[1]
    assert blocks[0][:16] == records.IV_WITH_URLSAFE_CHARACTERS


@pytest.mark.parametrize(
    "form",
    [
        lambda s: s.encode("ascii"),
        lambda s: bytearray(s, "ascii"),
        records.to_standard_alphabet,
        lambda s: s[:10] + "\n" + s[10:],
    ],
    ids=["bytes", "bytearray", "standard alphabet", "line break"],
)
@STANDARD_ALPHABET_WARNS
def test_signature_forms(signer, form):
    record = signer.record([1, 2])
    record["signature"] = form(record["signature"])
    assert quillon.rest_decrypt(signer.path, record) == [1, 2]


# ------------------------------------------------------- rejected records

def other_signature(signer, tmp_path):
    other = records.Signer(tmp_path / "other.pem")
    return signer.record({"k": "v"}, signature=other.record({"k": "v"})["signature"])


REJECTED = {
    "a changed character": lambda s, d: s.record({"k": "v"}, sent=records.change_one_character),
    "a line break added after signing": lambda s, d: s.record({"k": "v"}, sent=lambda t: t[:20] + "\n" + t[20:]),
    "the standard alphabet after signing": lambda s, d: s.record(
        {"k": "v"}, iv=records.IV_WITH_URLSAFE_CHARACTERS, sent=records.to_standard_alphabet
    ),
    "signed over the decoded block": lambda s, d: s.record({"k": "v"}, signed=lambda block, **_: block),
    "signed over the plaintext": lambda s, d: s.record({"k": "v"}, signed=lambda plaintext, **_: plaintext),
    "signed with another key": other_signature,
    "signed with SHA-384": lambda s, d: s.record(
        {"k": "v"}, signature=s.sign(s.record({"k": "v"})["data"].encode(), hashes.SHA384)
    ),
    "the signature of another record": lambda s, d: dict(s.record({"k": "v"}), signature=s.record([1])["signature"]),
    "a signature that is no DER": lambda s, d: s.record({"k": "v"}, signature=records.urlsafe(b"not a signature")),
    "an empty signature": lambda s, d: s.record({"k": "v"}, signature=""),
}


@pytest.mark.parametrize("build", REJECTED.values(), ids=REJECTED.keys())
def test_rejected_signatures_give_none(signer, tmp_path, build):
    record = build(signer, tmp_path)
    assert quillon.rest_decrypt(signer.path, record) is None


def test_a_rejected_record_is_never_decrypted(signer):
    calls = []
    vars(quillon)["Cipher"] = lambda *a, **k: calls.append("Cipher")
    vars(quillon)["json"] = types.SimpleNamespace(loads=lambda data: calls.append("loads"))
    record = signer.record({"k": "v"}, sent=records.change_one_character)
    assert quillon.rest_decrypt(signer.path, record) is None
    assert calls == []


# --------------------------------------------------------------- failures

def public_pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


def private_pem(signer):
    return signer.private_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )


def without(record, key):
    record = dict(record)
    del record[key]
    return record


# (path, record) made from the signer and a directory; the exception type
# (exact unless the facility decides it); the module's entries.
FAILURES = {
    "no PEM key in the file": (
        lambda s, d: (write(d / "k.pem", b"not a key\n"), s.record(1)), ValueError, False, (193, 195)),
    "an empty key file": (lambda s, d: (write(d / "k.pem", b""), s.record(1)), ValueError, False, (193, 195)),
    "a private key PEM": (lambda s, d: (write(d / "k.pem", private_pem(s)), s.record(1)), ValueError, False, (193, 195)),
    "the record is None": (lambda s, d: (s.path, None), TypeError, True, (193, 196)),
    "the record is a list": (lambda s, d: (s.path, []), TypeError, True, (193, 196)),
    "the record is a text": (lambda s, d: (s.path, "signature"), TypeError, True, (193, 196)),
    "no signature": (lambda s, d: (s.path, without(s.record(1), "signature")), KeyError, True, (193, 196)),
    "a signature that is no Base64": (
        lambda s, d: (s.path, dict(s.record(1), signature="MEUCI")),
        binascii.Error, True, (193, 196)),
    "a signature with a character outside ASCII": (
        lambda s, d: (s.path, dict(s.record(1), signature="MEUCI\u00e9")), ValueError, True, (193, 196)),
    "a signature that is a number": (lambda s, d: (s.path, dict(s.record(1), signature=5)), TypeError, True, (193, 196)),
    "no data": (lambda s, d: (s.path, without(s.record(1), "data")), KeyError, True, (193, 197)),
    "data as bytes": (
        lambda s, d: (s.path, dict(s.record(1), data=s.record(1)["data"].encode())), TypeError, True, (193, 197)),
    "data that is None": (lambda s, d: (s.path, dict(s.record(1), data=None)), TypeError, True, (193, 197)),
    "data with a character outside ASCII": (
        lambda s, d: (s.path, s.record(1, sent=lambda t: t + "\u00e9")), UnicodeEncodeError, True, (193, 197)),
    "an RSA key": (
        lambda s, d: (write(d / "k.pem", public_pem(rsa.generate_private_key(65537, 2048))), s.record(1)),
        TypeError, False, (193, 197)),
    "an Ed25519 key": (
        lambda s, d: (write(d / "k.pem", public_pem(ed25519.Ed25519PrivateKey.generate())), s.record(1)),
        TypeError, False, (193, 197)),
    "signed data that is no Base64": (
        lambda s, d: (s.path, s.record(1, text=lambda t: "abcde")), binascii.Error, True, (193, 198)),
    "a data block shorter than one block": (
        lambda s, d: (s.path, s.record(block=b"0123456789")), ValueError, False, (193, 200)),
    "an empty data block": (lambda s, d: (s.path, s.record(block=b"")), ValueError, False, (193, 200)),
    "a ciphertext of a partial block": (
        lambda s, d: (s.path, s.record(block=records.IV + b"12345")), ValueError, False, (193, 202)),
    "a block of the IV alone": (
        lambda s, d: (s.path, s.record(block=records.IV)), json.JSONDecodeError, True, (193, 203)),
    "a plaintext that is no JSON": (
        lambda s, d: (s.path, s.record(plaintext=records.fill_to_blocks(b"not json"))),
        json.JSONDecodeError, True, (193, 203)),
    "a plaintext filled with zero bytes": (
        lambda s, d: (s.path, s.record(1, unit=b"\x00")), json.JSONDecodeError, True, (193, 203)),
    "a plaintext with PKCS#7 fill": (
        lambda s, d: (s.path, s.record(plaintext=b'{"k": "ab"}' + bytes([5]) * 5)), json.JSONDecodeError, True, (193, 203)),
    "a plaintext of invalid UTF-8": (
        lambda s, d: (s.path, s.record(plaintext=records.fill_to_blocks(b'"\xff"'))),
        UnicodeDecodeError, True, (193, 203)),
}


@needs_proc
@pytest.mark.parametrize("build, exc_type, exact, lines", FAILURES.values(), ids=FAILURES.keys())
def test_failures(signer, tmp_path, build, exc_type, exact, lines):
    path, record = build(signer, tmp_path)
    descriptors = open_descriptors()
    with pytest.raises(exc_type) as info:
        quillon.rest_decrypt(path, record)
    if exact:
        assert type(info.value) is exc_type
    assert entries(info) == at(*lines)
    assert open_descriptors() == descriptors


@pytest.mark.parametrize("key", ["signature", "data"])
def test_a_missing_key_names_itself(signer, key):
    with pytest.raises(KeyError) as info:
        quillon.rest_decrypt(signer.path, without(signer.record(1), key))
    assert info.value.args == (key,)


def test_data_as_bytes_is_refused_though_it_would_decode(signer):
    record = signer.record("v")
    record["data"] = record["data"].encode("ascii")
    assert quillon.base64.urlsafe_b64decode(record["data"])[:16] == records.IV
    with pytest.raises(TypeError) as info:
        quillon.rest_decrypt(signer.path, record)
    assert entries(info) == at(193, 197)


@pytest.mark.parametrize(
    "form",
    [str, os.fsencode, pathlib.Path, Path],
    ids=["text", "bytes", "pathlib", "fspath"],
)
def test_paths_that_open_takes(signer, form):
    assert quillon.rest_decrypt(form(signer.path), signer.record([form.__name__])) == [form.__name__]


def test_a_descriptor_is_closed_with_the_file(signer):
    fd = os.open(signer.path, os.O_RDONLY)
    assert quillon.rest_decrypt(fd, signer.record(1)) == 1
    with pytest.raises(OSError):
        os.fstat(fd)


OPEN_FAILURES = {
    "a missing file": (lambda d: str(d / "missing.pem"), FileNotFoundError),
    "a directory": (lambda d: str(d), IsADirectoryError),
    "None": (lambda d: None, TypeError),
    "a negative descriptor": (lambda d: -1, ValueError),
    "a descriptor that is not open": (lambda d: 2 ** 30, OSError),
}


@needs_proc
@pytest.mark.parametrize("path, exc_type", OPEN_FAILURES.values(), ids=OPEN_FAILURES.keys())
def test_open_failures_come_before_the_record_is_read(signer, tmp_path, path, exc_type):
    record = RecordingMapping(signer.record(1))
    descriptors = open_descriptors()
    with pytest.raises(exc_type) as info:
        quillon.rest_decrypt(path(tmp_path), record)
    assert type(info.value) is exc_type
    assert entries(info) == at(193)
    assert record.keys == []
    assert open_descriptors() == descriptors


@pytest.mark.parametrize("record", [None, 5, {}], ids=["None", "a number", "empty"])
def test_a_missing_key_file_whatever_the_record(tmp_path, record):
    with pytest.raises(FileNotFoundError) as info:
        quillon.rest_decrypt(str(tmp_path / "missing.pem"), record)
    assert entries(info) == at(193)


# ------------------------------------------------ the key file is closed

CLOSING = {
    "a good record": (lambda s, d: s.record({"k": 1}), None),
    "a rejected signature": (lambda s, d: s.record({"k": 1}, sent=records.change_one_character), None),
    "null": (lambda s, d: s.record(None), None),
}
CLOSING.update(
    (name, (lambda s, d, build=build: build(s, d)[1], exc_type))
    for name, (build, exc_type, _, lines) in FAILURES.items()
    if lines[1] > 195 and "key" not in name
)


@needs_proc
@pytest.mark.parametrize("build, exc_type", CLOSING.values(), ids=CLOSING.keys())
def test_the_key_file_is_closed_on_every_path(signer, tmp_path, build, exc_type):
    record = build(signer, tmp_path)
    spy = KeyFileSpy(signer.path)
    descriptors = open_descriptors()
    if exc_type is None:
        quillon.rest_decrypt(spy.pubkeyf, record)
    else:
        with pytest.raises(exc_type):
            quillon.rest_decrypt(spy.pubkeyf, record)
    # Closed by the with statement, not merely dropped: the spy still holds it.
    assert len(spy.files) == 1
    assert spy.closed
    assert open_descriptors() == descriptors


@pytest.mark.parametrize("content", [b"not a key\n", private_pem], ids=["no PEM", "private key"])
def test_the_key_file_is_closed_when_the_key_does_not_load(signer, content):
    if callable(content):
        content = content(signer)
    pathlib.Path(signer.path).write_bytes(content)
    spy = KeyFileSpy(signer.path)
    with pytest.raises(ValueError):
        quillon.rest_decrypt(spy.pubkeyf, signer.record(1))
    assert spy.closed


def test_a_replaced_key_file_takes_effect_on_the_next_call(signer, tmp_path):
    other = records.Signer(tmp_path / "other.pem")
    mine, theirs = signer.record("mine"), other.record("theirs")
    assert quillon.rest_decrypt(signer.path, mine) == "mine"
    assert quillon.rest_decrypt(signer.path, theirs) is None
    other.write_key(signer.path)
    assert quillon.rest_decrypt(signer.path, mine) is None
    assert quillon.rest_decrypt(signer.path, theirs) == "theirs"


# ------------------------------------------------- order of evaluation

def test_the_record_is_read_signature_data_data(signer):
    record = RecordingMapping(signer.record({"k": 1}))
    assert quillon.rest_decrypt(signer.path, record) == {"k": 1}
    assert record.keys == ["signature", "data", "data"]
    assert all(type(key) is str for key in record.keys)


def test_a_rejected_record_reads_data_once(signer):
    record = RecordingMapping(signer.record({"k": 1}, sent=records.change_one_character))
    assert quillon.rest_decrypt(signer.path, record) is None
    assert record.keys == ["signature", "data"]


def test_without_signature_data_is_not_read(signer):
    record = RecordingMapping(without(signer.record(1), "signature"))
    with pytest.raises(KeyError):
        quillon.rest_decrypt(signer.path, record)
    assert record.keys == ["signature"]


class Traced:
    """Stands in for an object and logs each attribute read from it as
    "<label>.<name>"; the attributes named in `calls` are wrapped so that
    their calls are logged as "<label>.<name>()" and their results traced
    under the label given."""

    def __init__(self, obj, label, log, calls=None):
        self._obj, self._label, self._log, self._calls = obj, label, log, calls or {}

    def __getattr__(self, name):
        self._log.append("%s.%s" % (self._label, name))
        value = getattr(self._obj, name)
        if name not in self._calls:
            return value
        label, calls = self._calls[name]

        def call(*args, **kwargs):
            self._log.append("%s.%s()" % (self._label, name))
            return Traced(value(*args, **kwargs), label, self._log, calls)

        return call


def test_order_of_evaluation(signer):
    log = []
    ns = vars(quillon)
    real_load, real_cipher = ns["load_pem_public_key"], ns["Cipher"]

    def load(data, backend):
        log.append("load_pem_public_key()")
        return Traced(real_load(data, backend=backend), "pubkey", log)

    def cipher(*args, **kwargs):
        log.append("Cipher()")
        return Traced(real_cipher(*args, **kwargs), "cipher", log, {"decryptor": ("decryptor", None)})

    ns["load_pem_public_key"] = load
    ns["Cipher"] = cipher
    for name in ["base64", "ec", "hashes", "Encoding", "PublicFormat", "algorithms", "modes", "json"]:
        ns[name] = Traced(ns[name], name, log)
    record = RecordingMapping(signer.record({"k": 1}), log)

    assert quillon.rest_decrypt(signer.path, record) == {"k": 1}
    assert log == [
        "load_pem_public_key()",
        "base64.urlsafe_b64decode", "signature",
        "pubkey.verify", "data", "ec.ECDSA", "hashes.SHA256",
        "base64.urlsafe_b64decode", "data",
        "pubkey.public_bytes", "Encoding.X962", "PublicFormat.UncompressedPoint",
        "algorithms.AES", "modes.CBC", "Cipher()",
        "cipher.decryptor", "cipher.decryptor()",
        "decryptor.update", "decryptor.finalize",
        "json.loads",
    ]


def test_what_the_facility_is_handed(signer):
    calls = []
    ns = vars(quillon)
    real = {name: ns[name] for name in ["load_pem_public_key", "Cipher", "base64", "json", "algorithms", "modes"]}

    def recorder(name, func):
        def call(*args, **kwargs):
            calls.append((name, args, kwargs))
            return func(*args, **kwargs)

        return call

    ns["load_pem_public_key"] = recorder("load_pem_public_key", real["load_pem_public_key"])
    ns["Cipher"] = recorder("Cipher", real["Cipher"])
    ns["base64"] = types.SimpleNamespace(urlsafe_b64decode=recorder("urlsafe_b64decode", real["base64"].urlsafe_b64decode))
    ns["json"] = types.SimpleNamespace(loads=recorder("loads", real["json"].loads))
    ns["algorithms"] = types.SimpleNamespace(AES=recorder("AES", real["algorithms"].AES))
    ns["modes"] = types.SimpleNamespace(CBC=recorder("CBC", real["modes"].CBC))
    record = signer.record({"k": 1})
    block = real["base64"].urlsafe_b64decode(record["data"])

    assert quillon.rest_decrypt(signer.path, record) == {"k": 1}
    backend = quillon._backend
    (load, sig, data, aes, cbc, cipher, loads) = calls
    assert load == ("load_pem_public_key", (signer.public_pem(),), {"backend": backend})
    assert sig == ("urlsafe_b64decode", (record["signature"],), {})
    assert sig[1][0] is record["signature"]
    assert data == ("urlsafe_b64decode", (record["data"],), {})
    assert data[1][0] is record["data"]
    assert aes == ("AES", (signer.key,), {})
    assert cbc == ("CBC", (block[:16],), {})
    assert cipher[0] == "Cipher" and len(cipher[1]) == 2 and cipher[2] == {"backend": backend}
    assert loads == ("loads", (records.json_plaintext({"k": 1}),), {})
    assert type(loads[1][0]) is bytes


def test_a_lookup_comes_before_the_record_is_read(signer):
    del vars(quillon)["base64"]
    record = RecordingMapping(signer.record(1))
    with pytest.raises(NameError):
        quillon.rest_decrypt(signer.path, record)
    assert record.keys == []


def test_the_message_is_made_before_ec_is_looked_up(signer):
    del vars(quillon)["ec"]
    record = RecordingMapping(dict(signer.record(1), data=b"bytes"))
    with pytest.raises(TypeError) as info:
        quillon.rest_decrypt(signer.path, record)
    assert entries(info) == at(193, 197)
    assert record.keys == ["signature", "data"]


# -------------------------------------------- names read at call time

NAMES = [
    ("load_pem_public_key", 195),
    ("_backend", 195),
    ("base64", 196),
    ("ec", 197),
    ("hashes", 197),
    ("Encoding", 199),
    ("PublicFormat", 199),
    ("Cipher", 200),
    ("algorithms", 200),
    ("modes", 200),
    ("json", 203),
]


@pytest.mark.parametrize("name, line", NAMES)
def test_a_missing_name(signer, name, line):
    record = signer.record(1)
    del vars(quillon)[name]
    with pytest.raises(NameError) as info:
        quillon.rest_decrypt(signer.path, record)
    assert type(info.value) is NameError
    assert str(info.value) == "name '%s' is not defined" % name
    assert entries(info) == at(193, line)
    assert info.value.__context__ is None


def test_a_name_found_among_the_builtins(signer, monkeypatch):
    real = quillon.json
    del vars(quillon)["json"]
    monkeypatch.setattr(builtins, "json", types.SimpleNamespace(loads=lambda data: ("builtin", real.loads(data))), raising=False)
    assert quillon.rest_decrypt(signer.path, signer.record(1)) == ("builtin", 1)


def test_second_reads_are_lookups_of_their_own(signer):
    ns = vars(quillon)
    real_ecdsa, real_load = ns["ec"].ECDSA, ns["load_pem_public_key"]

    # base64 goes between its reads at 196 and 198.
    def ecdsa(algorithm):
        del ns["base64"]
        return real_ecdsa(algorithm)

    ns["ec"] = types.SimpleNamespace(ECDSA=ecdsa)
    with pytest.raises(NameError) as info:
        quillon.rest_decrypt(signer.path, signer.record(1))
    assert str(info.value) == "name 'base64' is not defined"
    assert entries(info) == at(193, 198)

    # _backend goes between its reads at 195 and 200.
    def load(data, backend):
        del ns["_backend"]
        return real_load(data, backend=backend)

    ns["ec"] = ec
    ns["base64"] = __import__("base64")
    ns["load_pem_public_key"] = load
    with pytest.raises(NameError) as info:
        quillon.rest_decrypt(signer.path, signer.record(1))
    assert str(info.value) == "name '_backend' is not defined"
    assert entries(info) == at(193, 200)


def test_rebinding_json_changes_the_next_call(signer):
    record = signer.record({"k": 1})
    assert quillon.rest_decrypt(signer.path, record) == {"k": 1}
    vars(quillon)["json"] = types.SimpleNamespace(loads=lambda data: ("parsed", data))
    assert quillon.rest_decrypt(signer.path, record) == ("parsed", records.json_plaintext({"k": 1}))


def test_the_parsed_value_is_returned_as_it_is(signer):
    value = object()
    vars(quillon)["json"] = types.SimpleNamespace(loads=lambda data: value)
    assert quillon.rest_decrypt(signer.path, signer.record(1)) is value


def test_rebinding_hashes_changes_the_next_call(signer):
    record = signer.record({"k": 1})
    record384 = dict(record, signature=signer.sign(record["data"].encode("ascii"), hashes.SHA384))
    assert quillon.rest_decrypt(signer.path, record384) is None
    vars(quillon)["hashes"] = types.SimpleNamespace(SHA256=hashes.SHA384)
    assert quillon.rest_decrypt(signer.path, record384) == {"k": 1}
    assert quillon.rest_decrypt(signer.path, record) is None


def test_rebinding_open_changes_nothing(signer, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("a rebound open was called")

    record = signer.record({"k": 1})
    vars(quillon)["open"] = refuse
    monkeypatch.setattr(builtins, "open", refuse)
    assert quillon.rest_decrypt(signer.path, record) == {"k": 1}


# ------------------------------------- except InvalidSignature, matched

def stand_in(invalid_signature):
    return types.SimpleNamespace(exceptions=types.SimpleNamespace(InvalidSignature=invalid_signature))


class KeyWhoseVerifyRaises:
    def __init__(self, key, exc):
        self.key, self.exc = key, exc

    def verify(self, *args):
        raise self.exc

    def public_bytes(self, *args):
        return self.key.public_bytes(*args)


class SubclassOfInvalidSignature(InvalidSignature):
    pass


class LooksLikeInvalidSignature(Exception):
    pass


@pytest.mark.parametrize(
    "exc, caught",
    [(InvalidSignature(), True), (SubclassOfInvalidSignature(), True), (LooksLikeInvalidSignature(), False)],
    ids=["the class", "a subclass", "another class"],
)
def test_what_the_clause_catches(signer, exc, caught):
    real = quillon.load_pem_public_key
    vars(quillon)["load_pem_public_key"] = lambda data, backend: KeyWhoseVerifyRaises(real(data, backend=backend), exc)
    if caught:
        assert quillon.rest_decrypt(signer.path, signer.record(1)) is None
    else:
        with pytest.raises(LooksLikeInvalidSignature) as info:
            quillon.rest_decrypt(signer.path, signer.record(1))
        assert entries(info) == at(193, 197)


@pytest.mark.parametrize(
    "clause, record, outcome",
    [
        (KeyError, "no data", None),
        ((ValueError, KeyError), "no data", None),
        (Exception, "not JSON", None),
        (KeyError, "rejected", InvalidSignature),
        (ValueError, "good", 1),
    ],
    ids=["KeyError", "a tuple", "Exception", "a rejection not caught", "not used on success"],
)
def test_the_clause_uses_the_name_bound_at_that_moment(signer, clause, record, outcome):
    records_by_name = {
        "no data": lambda: without(signer.record(1), "data"),
        "not JSON": lambda: signer.record(plaintext=records.fill_to_blocks(b"nope")),
        "rejected": lambda: signer.record(1, sent=records.change_one_character),
        "good": lambda: signer.record(1),
    }
    vars(quillon)["cryptography"] = stand_in(clause)
    rec = records_by_name[record]()
    if isinstance(outcome, type):
        with pytest.raises(outcome) as info:
            quillon.rest_decrypt(signer.path, rec)
        assert entries(info) == at(193, 197)
    else:
        assert quillon.rest_decrypt(signer.path, rec) == outcome


def test_without_cryptography_a_good_record_still_decodes(signer):
    del vars(quillon)["cryptography"]
    assert quillon.rest_decrypt(signer.path, signer.record({"k": 1})) == {"k": 1}


@pytest.mark.parametrize(
    "record, original",
    [("rejected", InvalidSignature), ("no data", KeyError)],
)
def test_without_cryptography_the_clause_fails(signer, record, original):
    rec = signer.record(1, sent=records.change_one_character) if record == "rejected" else without(signer.record(1), "data")
    del vars(quillon)["cryptography"]
    spy = KeyFileSpy(signer.path)
    with pytest.raises(NameError) as info:
        quillon.rest_decrypt(spy.pubkeyf, rec)
    assert str(info.value) == "name 'cryptography' is not defined"
    assert entries(info) == at(193, 204)
    assert type(info.value.__context__) is original
    assert entries(info.value.__context__) == at(197)
    assert spy.closed


CANNOT_CATCH = "catching classes that do not inherit from BaseException is not allowed"


@pytest.mark.parametrize(
    "clause",
    ["not a class", int, (KeyError, "not a class"), InvalidSignature()],
    ids=["a text", "a class that is no exception", "a tuple with a text", "an instance"],
)
def test_a_clause_that_names_no_exception_class(signer, clause):
    vars(quillon)["cryptography"] = stand_in(clause)
    with pytest.raises(TypeError) as info:
        quillon.rest_decrypt(signer.path, signer.record(1, sent=records.change_one_character))
    assert str(info.value) == CANNOT_CATCH
    assert entries(info) == at(193, 204)
    assert type(info.value.__context__) is InvalidSignature


def test_the_clause_runs_while_the_exception_is_handled(signer):
    seen = []
    real = quillon.cryptography

    class Package:
        @property
        def exceptions(self):
            seen.append(sys.exc_info())
            return real.exceptions

    vars(quillon)["cryptography"] = Package()
    assert quillon.rest_decrypt(signer.path, signer.record(1, sent=records.change_one_character)) is None
    ((exc_type, exc, tb),) = seen
    assert exc_type is InvalidSignature and type(exc) is InvalidSignature
    assert module_entries(tb) == at(197)
    assert sys.exc_info() == (None, None, None)


def test_an_attribute_read_of_the_clause_that_fails(signer):
    class Package:
        @property
        def exceptions(self):
            raise RuntimeError("no exceptions here")

    vars(quillon)["cryptography"] = Package()
    with pytest.raises(RuntimeError) as info:
        quillon.rest_decrypt(signer.path, without(signer.record(1), "data"))
    assert entries(info) == at(193, 204)
    assert type(info.value.__context__) is KeyError

    vars(quillon)["cryptography"] = types.SimpleNamespace(exceptions=types.SimpleNamespace())
    with pytest.raises(AttributeError) as info:
        quillon.rest_decrypt(signer.path, without(signer.record(1), "data"))
    assert entries(info) == at(193, 204)
    assert type(info.value.__context__) is KeyError


# ------------------------------------------------------------- __exit__

class Marker(Exception):
    """The exception that the caller is handling around the call."""


def call_while_handling(func):
    try:
        raise Marker
    except Marker as marker:
        result = func()
        assert sys.exc_info()[1] is marker
        return marker, result


PATHS = {
    "good": (lambda s: s.record({"k": 1}), {"k": 1}),
    "rejected": (lambda s: s.record({"k": 1}, sent=records.change_one_character), None),
    "no data": (lambda s: without(s.record({"k": 1}), "data"), KeyError),
}


@pytest.mark.parametrize("path", PATHS, ids=PATHS.keys())
def test_what_exit_sees_as_handled(signer, path):
    seen = []

    def close(real_close):
        seen.append(sys.exc_info())
        return real_close()

    spy = KeyFileSpy(signer.path, close)
    build, outcome = PATHS[path]
    record = build(signer)

    def call():
        if isinstance(outcome, type):
            with pytest.raises(outcome) as info:
                quillon.rest_decrypt(spy.pubkeyf, record)
            return info.value
        return quillon.rest_decrypt(spy.pubkeyf, record)

    marker, result = call_while_handling(call)
    assert spy.closed
    ((exc_type, exc, tb),) = seen
    if isinstance(outcome, type):
        # The exception leaving the block, with the entry of its statement
        # only: the one of the with statement comes after __exit__.
        assert exc is result and exc_type is outcome
        assert module_entries(tb) == at(197)
        assert entries(result) == at(193, 197)
        assert result.__context__ is marker
    else:
        assert exc is marker
        assert result == outcome


@pytest.mark.parametrize("path", PATHS, ids=PATHS.keys())
def test_an_exception_from_exit(signer, path):
    def close(real_close):
        real_close()
        raise RuntimeError("close failed")

    spy = KeyFileSpy(signer.path, close)
    with pytest.raises(RuntimeError) as info:
        quillon.rest_decrypt(spy.pubkeyf, PATHS[path][0](signer))
    assert spy.closed
    assert entries(info) == at(193)
    context = info.value.__context__
    if path == "no data":
        assert type(context) is KeyError
        assert entries(context) == at(197)
    else:
        assert context is None


@pytest.mark.parametrize(
    "path, result",
    [("good", {"k": 1}), ("rejected", None), ("no data", None)],
    ids=["good", "rejected", "no data"],
)
def test_a_true_exit_result(signer, path, result):
    def close(real_close):
        real_close()
        return True

    spy = KeyFileSpy(signer.path, close)
    assert quillon.rest_decrypt(spy.pubkeyf, PATHS[path][0](signer)) == result
    assert spy.closed


@pytest.mark.parametrize("close_result", ["true", "raising"])
def test_exit_after_a_failing_clause(signer, close_result):
    def close(real_close):
        real_close()
        if close_result == "raising":
            raise RuntimeError("close failed")
        return True

    spy = KeyFileSpy(signer.path, close)
    del vars(quillon)["cryptography"]
    record = without(signer.record(1), "data")
    if close_result == "true":
        assert quillon.rest_decrypt(spy.pubkeyf, record) is None
    else:
        with pytest.raises(RuntimeError) as info:
            quillon.rest_decrypt(spy.pubkeyf, record)
        assert entries(info) == at(193)
        name_error = info.value.__context__
        assert type(name_error) is NameError and entries(name_error) == at(204)
        assert type(name_error.__context__) is KeyError and entries(name_error.__context__) == at(197)
    assert spy.closed


class BadTruth:
    def __bool__(self):
        raise ValueError("no truth")


def test_an_exit_result_without_truth(signer):
    def close(real_close):
        real_close()
        return BadTruth()

    spy = KeyFileSpy(signer.path, close)
    # On the way out of a good block the result is not looked at.
    assert quillon.rest_decrypt(spy.pubkeyf, signer.record({"k": 1})) == {"k": 1}
    with pytest.raises(ValueError) as info:
        quillon.rest_decrypt(spy.pubkeyf, without(signer.record(1), "data"))
    assert str(info.value) == "no truth"
    assert entries(info) == at(193)
    assert type(info.value.__context__) is KeyError


def test_the_handled_exception_is_put_back(signer):
    def calls():
        assert quillon.rest_decrypt(signer.path, signer.record(1, sent=records.change_one_character)) is None
        with pytest.raises(KeyError) as info:
            quillon.rest_decrypt(signer.path, without(signer.record(1), "data"))
        return info.value

    marker, error = call_while_handling(calls)
    assert error.__context__ is marker
    assert sys.exc_info() == (None, None, None)


# ---------------------------------------------------------------- leaks

def test_calls_leave_no_references_behind(signer):
    good, rejected, broken = signer.record({"k": 1}), signer.record(1, sent=records.change_one_character), {"signature": "x"}
    held = [signer.path, good, rejected, broken, good["signature"], good["data"], rejected["data"]]
    before = [sys.getrefcount(obj) for obj in held]
    for _ in range(5):
        quillon.rest_decrypt(signer.path, good)
        quillon.rest_decrypt(signer.path, rejected)
        try:
            quillon.rest_decrypt(signer.path, broken)
        except binascii.Error:
            pass
    assert [sys.getrefcount(obj) for obj in held] == before


def test_repeated_calls_do_not_grow(signer):
    good, rejected = signer.record({"k": 1}), signer.record(1, sent=records.change_one_character)
    missing = without(good, "data")

    def round_trip():
        quillon.rest_decrypt(signer.path, good)
        quillon.rest_decrypt(signer.path, rejected)
        try:
            quillon.rest_decrypt(signer.path, missing)
        except KeyError:
            pass

    for _ in range(50):
        round_trip()
    gc.collect()
    blocks, objects = sys.getallocatedblocks(), len(gc.get_objects())
    for _ in range(300):
        round_trip()
    gc.collect()
    # A reference lost on any path would leave 300 objects or more.
    assert sys.getallocatedblocks() - blocks < 300
    assert len(gc.get_objects()) - objects < 300


# ------------------------------------------- the decryption, natively or not

def files_entered(call):
    """The source files of the interpreter-level functions `call` enters."""
    return {code.co_filename for code in codes_entered(call)}


def outcome_of(call):
    try:
        return "value", call()
    except Exception as exc:  # noqa: BLE001 - every failure is compared
        return type(exc), str(exc), entries(exc)


# Data blocks whose decryption goes native (whole blocks after the IV) and
# ones left to the package, each with what the plaintext then holds.
BLOCKS = {
    "a value": lambda s: s.record({"k": [1, "\u00e9", None]}),
    "a long value": lambda s: s.record(["x" * 100] * 20),
    "the IV alone": lambda s: s.record(block=records.IV),
    "a plaintext that is no JSON": lambda s: s.record(plaintext=records.fill_to_blocks(b"not json")),
    "a plaintext of invalid UTF-8": lambda s: s.record(plaintext=records.fill_to_blocks(b'"\xff"')),
    "a partial block": lambda s: s.record(block=records.IV + b"12345"),
    "a block shorter than the IV": lambda s: s.record(block=b"0123456789"),
}


@pytest.mark.parametrize("build", BLOCKS.values(), ids=BLOCKS.keys())
def test_the_decryption_gives_what_the_package_gives(signer, build):
    """Through the native decryption and through the package (with `modes`
    rebound to an equal module, which the native step does not stand in
    for): the same value, or the same exception at the same lines."""
    record = build(signer)
    native = outcome_of(lambda: quillon.rest_decrypt(signer.path, record))
    real = quillon.modes
    stand_in = types.ModuleType(real.__name__)
    stand_in.CBC = real.CBC
    quillon.modes = stand_in
    try:
        through_package = outcome_of(lambda: quillon.rest_decrypt(signer.path, record))
    finally:
        quillon.modes = real
    assert native == through_package


@cipher_native
def test_the_decryption_goes_native_while_the_cipher_is_genuine(signer):
    record = signer.record({"k": 1})
    base = os.path.join("ciphers", "base.py")
    assert not any(name.endswith(base) for name in files_entered(lambda: quillon.rest_decrypt(signer.path, record)))
    vars(quillon)["Cipher"] = type("Cipher", (quillon.Cipher,), {})
    assert any(name.endswith(base) for name in files_entered(lambda: quillon.rest_decrypt(signer.path, record)))
    assert quillon.rest_decrypt(signer.path, record) == {"k": 1}
