"""The companion package `quillon_peer`, the other side of each format,
held against the module: signed payload records that `rest_decrypt`
accepts, encoded records read back, tokens written and unfilled; and its
command line, `python -m quillon_peer`."""

import base64
import binascii
import errno
import importlib
import json
import os
import re
import subprocess
import sys
import warnings

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

import quillon
import quillon_peer
import reference
import signed_records as records
from conftest import aes_cbc, write
from quillon_peer import __main__ as cli

CURVES = {"P-256": ec.SECP256R1, "P-384": ec.SECP384R1, "P-521": ec.SECP521R1, "secp256k1": ec.SECP256K1}

KEY = bytes(range(1, 17))
IV = bytes(range(101, 117))

VALUES = [
    {"user": "ann", "id": 7, "roles": ["admin", "dev"], "ratio": 0.25, "ok": True, "no": False, "none": None},
    [1, 2.5, None, True, "x"],
    "a text",
    "",
    42,
    -3.25,
    True,
    None,
    {},
    [],
    {"nested": {"list": [{}, []], "é": "ünïcødé ✓ 中文 \U0001f600"}},
    {"long": "x" * 200, "numbers": list(range(50))},
    "a\ud800b",
]
VALUE_IDS = ["dict", "list", "text", "empty text", "int", "float", "true", "null", "empty dict", "empty list",
             "outside ASCII", "long", "lone surrogate"]


def point(public_key):
    """The uncompressed X9.62 point of `public_key`, from its numbers."""
    numbers = public_key.public_numbers()
    size = (public_key.curve.key_size + 7) // 8
    return b"\x04" + numbers.x.to_bytes(size, "big") + numbers.y.to_bytes(size, "big")


@pytest.fixture(scope="module")
def key_pair():
    return quillon_peer.make_key_pair()


@pytest.fixture
def key_file(tmp_path, key_pair):
    return write(tmp_path / "public.pem", quillon_peer.public_pem(key_pair))


# ---------------------------------------------------------------- the build


def test_record_mask_is_the_modules():
    assert type(quillon_peer.RECORD_MASK) is int
    assert quillon_peer.RECORD_MASK == reference.build_record_mask()
    assert quillon_peer.RECORD_MASK == int(os.environ.get("QUILLON_EXPECTED_RECORD_MASK", "90"))


def test_the_installed_companion_is_imported():
    """The generated settings sit beside the package's sources, in the
    distribution that holds the module."""
    folder = os.path.dirname(quillon_peer.__file__)
    assert os.path.isfile(os.path.join(folder, "_build.py"))
    assert os.path.isfile(os.path.join(folder, "py.typed"))
    assert not os.path.exists(os.path.join(folder, "_build.py.in"))
    assert os.path.dirname(folder) == os.path.dirname(quillon.__file__)


def test_public_names():
    assert quillon_peer.__all__ == [
        "RECORD_MASK", "NATIVE_PATHS", "LIBCRYPTO", "AES_KERNEL", "make_key_pair", "public_pem", "private_pem", "load_private_pem", "payload_key",
        "sign_payload", "record_text", "decode_record", "encrypt_token", "strip_fill",
    ]
    for name in quillon_peer.__all__:
        assert hasattr(quillon_peer, name)


# ---------------------------------------------------------------- key pairs


def test_key_pairs_are_p256_and_new_each_time():
    first, second = quillon_peer.make_key_pair(), quillon_peer.make_key_pair()
    assert isinstance(first, ec.EllipticCurvePrivateKey)
    assert first.curve.name == second.curve.name == "secp256r1"
    assert first.private_numbers() != second.private_numbers()


@pytest.mark.parametrize("curve", sorted(CURVES))
def test_key_pair_on_another_curve(curve):
    assert quillon_peer.make_key_pair(CURVES[curve]()).curve.name == CURVES[curve].name


def test_pem_texts_round_trip(key_pair):
    public = quillon_peer.public_pem(key_pair)
    assert public.startswith(b"-----BEGIN PUBLIC KEY-----\n") and public.endswith(b"-----END PUBLIC KEY-----\n")
    loaded = serialization.load_pem_public_key(public)
    assert loaded.public_numbers() == key_pair.public_key().public_numbers()

    private = quillon_peer.private_pem(key_pair)
    assert private.startswith(b"-----BEGIN PRIVATE KEY-----\n")
    again = quillon_peer.load_private_pem(private)
    assert again.private_numbers() == key_pair.private_numbers()


def test_encrypted_private_key(key_pair):
    pem = key_pair.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(b"secret"))
    assert quillon_peer.load_private_pem(pem, b"secret").private_numbers() == key_pair.private_numbers()
    with pytest.raises(TypeError):
        quillon_peer.load_private_pem(pem)
    with pytest.raises(ValueError):
        quillon_peer.load_private_pem(pem, b"wrong")


def rsa_private_pem():
    key = rsa.generate_private_key(65537, 2048)
    return key, key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())


@pytest.fixture(scope="module")
def rsa_key():
    return rsa_private_pem()


@pytest.mark.parametrize("call", [
    lambda key, pem: quillon_peer.load_private_pem(pem),
    lambda key, pem: quillon_peer.sign_payload(key, 1),
], ids=["load_private_pem", "sign_payload"])
def test_payload_records_need_an_elliptic_curve_key(rsa_key, call):
    with pytest.raises(TypeError) as info:
        call(*rsa_key)
    assert str(info.value) == "payload records are signed with an elliptic-curve private key"


@pytest.mark.parametrize("pem", [lambda key: b"", lambda key: b"not a key\n", quillon_peer.public_pem],
                         ids=["empty", "no PEM", "a public key"])
def test_no_private_key(key_pair, pem):
    with pytest.raises(ValueError):
        quillon_peer.load_private_pem(pem(key_pair))


@pytest.mark.parametrize("curve", sorted(CURVES))
def test_payload_key_is_the_first_32_bytes_of_the_point(curve):
    public_key = quillon_peer.make_key_pair(CURVES[curve]()).public_key()
    key = quillon_peer.payload_key(public_key)
    assert key == point(public_key)[:32]
    assert len(key) == 32 and key[:1] == b"\x04"


# ---------------------------------------------------------------- signed payload records


@pytest.mark.parametrize("curve", sorted(CURVES))
@pytest.mark.parametrize("value", VALUES, ids=VALUE_IDS)
def test_signed_records_are_accepted(tmp_path, curve, value):
    private_key = quillon_peer.make_key_pair(CURVES[curve]())
    path = write(tmp_path / "key.pem", quillon_peer.public_pem(private_key))
    result = quillon.rest_decrypt(path, quillon_peer.sign_payload(private_key, value))
    assert result == value
    assert type(result) is type(value)


def test_the_record_as_built(key_pair):
    """Every stage of a record, undone by hand: the signature over the
    data text, the IV ahead of the ciphertext, the JSON text filled with
    spaces to whole blocks."""
    value = {"k": ["é", 1]}
    record = quillon_peer.sign_payload(key_pair, value, IV)
    assert sorted(record) == ["data", "signature"]
    assert all(type(text) is str and text.isascii() for text in record.values())
    key_pair.public_key().verify(
        base64.urlsafe_b64decode(record["signature"]), record["data"].encode("ascii"), ec.ECDSA(hashes.SHA256()))
    block = base64.urlsafe_b64decode(record["data"])
    assert base64.urlsafe_b64encode(block).decode("ascii") == record["data"]
    assert block[:16] == IV
    plaintext = aes_cbc(point(key_pair.public_key())[:32], IV, block[16:], decrypt=True)
    text = json.dumps(value).encode("utf-8")
    assert len(text) == 20
    assert plaintext == text + b" " * 12


@pytest.mark.parametrize("value", VALUES, ids=VALUE_IDS)
def test_the_data_text_is_the_test_fixtures(tmp_path, value):
    """Built as the tests' own signed records are, bit for bit; only the
    signatures differ, ECDSA being randomised."""
    signer = records.Signer(tmp_path / "key.pem")
    ours, theirs = quillon_peer.sign_payload(signer.private_key, value, records.IV), signer.record(value)
    assert ours["data"] == theirs["data"]
    assert quillon.rest_decrypt(signer.path, ours) == quillon.rest_decrypt(signer.path, theirs) == value


@pytest.mark.parametrize("value, n, fill", [
    ("abcdefghijklmn", 16, 0),
    ("abcdefghijklm", 15, 1),
    ("abcdefghijklmno", 17, 15),
    (1, 1, 15),
], ids=["whole block", "one short", "one over", "one byte"])
def test_the_fill_reaches_whole_blocks(key_pair, value, n, fill):
    record = quillon_peer.sign_payload(key_pair, value, IV)
    block = base64.urlsafe_b64decode(record["data"])
    plaintext = aes_cbc(quillon_peer.payload_key(key_pair.public_key()), IV, block[16:], decrypt=True)
    assert len(json.dumps(value)) == n
    assert plaintext == json.dumps(value).encode("ascii") + b" " * fill


def test_the_iv_is_random_unless_given(key_pair, key_file):
    first, second = (quillon_peer.sign_payload(key_pair, [1]) for _ in range(2))
    assert base64.urlsafe_b64decode(first["data"])[:16] != base64.urlsafe_b64decode(second["data"])[:16]
    assert quillon.rest_decrypt(key_file, first) == quillon.rest_decrypt(key_file, second) == [1]
    given = quillon_peer.sign_payload(key_pair, [1], IV)
    assert given["data"] == quillon_peer.sign_payload(key_pair, [1], IV)["data"]


def test_a_changed_record_is_rejected(key_pair, key_file, tmp_path):
    record = quillon_peer.sign_payload(key_pair, {"k": "v"}, IV)
    i = 24
    changed = dict(record, data=record["data"][:i] + ("A" if record["data"][i] != "A" else "B") + record["data"][i + 1:])
    assert quillon.rest_decrypt(key_file, changed) is None
    other = write(tmp_path / "other.pem", quillon_peer.public_pem(quillon_peer.make_key_pair()))
    assert quillon.rest_decrypt(other, record) is None
    assert quillon.rest_decrypt(key_file, record) == {"k": "v"}
    with pytest.raises(InvalidSignature):
        quillon_peer.make_key_pair().public_key().verify(
            base64.urlsafe_b64decode(record["signature"]), record["data"].encode(), ec.ECDSA(hashes.SHA256()))


@pytest.mark.parametrize("value, exc_type", [({1, 2}, TypeError), (b"raw", TypeError), (object(), TypeError)],
                         ids=["set", "bytes", "object"])
def test_a_value_that_json_cannot_write(key_pair, value, exc_type):
    with pytest.raises(exc_type) as info:
        quillon_peer.sign_payload(key_pair, value)
    with pytest.raises(exc_type) as reference:
        json.dumps(value)
    assert str(info.value) == str(reference.value)


@pytest.mark.parametrize("iv", [bytes(15), bytes(17), b""], ids=["15 bytes", "17 bytes", "empty"])
def test_an_iv_of_another_length(key_pair, iv):
    with pytest.raises(ValueError):
        quillon_peer.sign_payload(key_pair, 1, iv)


# ---------------------------------------------------------------- encoded records

RECORDS = [
    {"user": "ana", "exp": 1700000000, "scopes": ["read", "write"], "ratio": 0.25, "ok": True, "none": None},
    {"z": 1, "a": {"nested": [1, [2, [3]]]}, "": ""},
    {"text": "é€𝄞 \u2028 \x00\x1f \"quoted\" \\ /"},
    "".join(chr(i) for i in range(0x20, 0x3000)),
    [1.5, -0.0, 1e300, -7, 2 ** 70],
    [],
    "",
    None,
]


@pytest.mark.parametrize("record", RECORDS, ids=range(len(RECORDS)))
def test_encoded_records_read_back(record):
    encoded = quillon.encode_signature(record)
    assert quillon_peer.record_text(encoded) == json.dumps(record, ensure_ascii=False)
    value = quillon_peer.decode_record(encoded)
    assert value == record
    assert json.dumps(value) == json.dumps(record)  # -0.0 and the types too


@pytest.mark.parametrize("record, value", [
    ({1: "int key", 2.5: "float key", False: "bool key", None: "null key"},
     {"1": "int key", "2.5": "float key", "false": "bool key", "null": "null key"}),
    ((1, (2, 3)), [1, [2, 3]]),
    (float("inf"), float("inf")),
], ids=["keys written as text", "tuples written as lists", "infinity"])
def test_what_json_makes_of_a_record(record, value):
    assert quillon_peer.decode_record(quillon.encode_signature(record)) == value


@pytest.mark.parametrize("form", [bytes, bytearray, memoryview, lambda b: b.decode("ascii")],
                         ids=["bytes", "bytearray", "memoryview", "str"])
def test_record_forms(form):
    assert quillon_peer.decode_record(form(quillon.encode_signature({"a": [1]}))) == {"a": [1]}


@pytest.mark.parametrize("mask", [0, 1, 0x5A, 0xA5, 255])
def test_any_mask(mask):
    text = '{"é": [1, null]}'
    encoded = base64.b64encode(bytes(b ^ mask for b in text.encode("utf8")))
    assert quillon_peer.record_text(encoded, mask) == text
    assert quillon_peer.decode_record(encoded, mask=mask) == {"é": [1, None]}


def test_another_mask_reads_no_json():
    encoded = quillon.encode_signature({"a": 1})
    with pytest.raises(json.JSONDecodeError) as info:
        quillon_peer.decode_record(encoded, quillon_peer.RECORD_MASK ^ 1)
    assert str(info.value) == "Expecting value: line 1 column 1 (char 0)"


def test_another_mask_may_read_no_utf8():
    encoded = quillon.encode_signature("é")
    with pytest.raises(UnicodeDecodeError):
        quillon_peer.record_text(encoded, quillon_peer.RECORD_MASK ^ 0x40)


@pytest.mark.parametrize("mask", [-1, 256, 1000])
def test_a_mask_is_a_byte(mask):
    with pytest.raises(ValueError) as info:
        quillon_peer.record_text(quillon.encode_signature(1), mask)
    assert str(info.value) == "a record mask is a byte value, 0 to 255"


@pytest.mark.parametrize("text", [
    "abc",                              # no padding
    "ab-_",                             # the URL-safe alphabet
    "YWJj\n",                           # a line break
    "YW Jj",                            # a blank
], ids=["no padding", "URL-safe alphabet", "line break", "blank"])
def test_no_base64(text):
    with pytest.raises(ValueError) as info:
        quillon_peer.record_text(text)
    with pytest.raises(binascii.Error) as reference:
        base64.b64decode(text, validate=True)
    assert str(info.value) == "not the Base64 text of an encoded record: %s" % reference.value
    assert info.value.__cause__ is None and info.value.__suppress_context__


# ---------------------------------------------------------------- tokens

TOKENS = [
    (7, 1),
    ("é" * 31, 64),
    ("é" * 31 + "a", 65),
    ("𝄞" * 15 + "a", 63),
    ({"name": "ü" * 40, "roles": ["admin", "ops"], "n": 12}, 128),
    ({"user": "ana", "exp": 1700000000, "scopes": ["read"], "none": None}, 68),
    ([], 2),
]


@pytest.mark.parametrize("key_size", [16, 24, 32])
@pytest.mark.parametrize("token, n", TOKENS, ids=[str(row[1]) for row in TOKENS])
def test_tokens_are_the_modules(token, n, key_size):
    key = bytes(range(7, 7 + key_size))
    assert len(json.dumps(token, ensure_ascii=False).encode("utf8")) == n
    ciphertext = quillon_peer.encrypt_token(token, key, IV)
    assert ciphertext == quillon.gen_auth_token(token, key, IV)
    assert len(ciphertext) == (n // 64 + 1) * 64
    plaintext = quillon.decrypt_auth_token(ciphertext, key, IV)
    assert quillon_peer.strip_fill(plaintext) == token


def test_token_key_forms():
    for form in (bytearray, memoryview):
        assert quillon_peer.encrypt_token([1], form(KEY), form(IV)) == quillon.gen_auth_token([1], KEY, IV)
    plaintext = bytearray(quillon.decrypt_auth_token(quillon.gen_auth_token([1], KEY, IV), KEY, IV))
    assert quillon_peer.strip_fill(plaintext) == [1]


def test_a_token_decrypted_with_another_key_is_refused():
    plaintext = quillon.decrypt_auth_token(quillon.gen_auth_token({"a": 1}, KEY, IV), bytes(16), IV)
    assert len(plaintext) == 64
    with pytest.raises(ValueError):
        quillon_peer.strip_fill(plaintext)


@pytest.mark.parametrize("plaintext, message", [
    (b"[1]" + b" " * 60, "not a filled token plaintext: 63 bytes ending in 60 spaces"),
    (b"[1]" + b" " * 125, "not a filled token plaintext: 128 bytes ending in 125 spaces"),
    (b"[1]" + b"x" * 61, "not a filled token plaintext: 64 bytes ending in 0 spaces"),
    (b"", "not a filled token plaintext: 0 bytes ending in 0 spaces"),
    (b"[1]" + b" " * 60 + b"\x00", "not a filled token plaintext: 64 bytes ending in 0 spaces"),
], ids=["partial unit", "more than 64 spaces", "no fill", "empty", "PKCS#7-like end"])
def test_fill_that_the_module_never_writes(plaintext, message):
    with pytest.raises(ValueError) as info:
        quillon_peer.strip_fill(plaintext)
    assert type(info.value) is ValueError
    assert str(info.value) == message


@pytest.mark.parametrize("plaintext, exc_type", [
    (b" " * 64, json.JSONDecodeError),
    (b"[1" + b" " * 62, json.JSONDecodeError),
    (b'"\xff"' + b" " * 61, UnicodeDecodeError),
], ids=["fill alone", "no JSON", "no UTF-8"])
def test_filled_text_that_is_no_json(plaintext, exc_type):
    with pytest.raises(exc_type):
        quillon_peer.strip_fill(plaintext)


# ---------------------------------------------------------------- the command line


def companion_env(**settings):
    """The environment of the command line in a new interpreter: the tests'
    own with `settings`, less PYTHONWARNINGS, so that the interpreter's own
    warning filters are in force (what cryptography warns at its import on
    an interpreter it is about to drop is the program's to ignore)."""
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    env.update(settings)
    return env


def run(*args, input=b"", cwd=None, env=None, umask=None):
    """`python -m quillon_peer ARGS` in a new interpreter, outside the
    repository; bytes in and out."""
    full_env = companion_env(COLUMNS="80")
    full_env.pop("PYTHONIOENCODING", None)
    full_env.update(env or {})
    command = [sys.executable, "-m", "quillon_peer", *args]
    if umask is not None:
        command = [sys.executable, "-c", "import os, runpy, sys; os.umask(%d); sys.argv[1:] = %r; "
                   "runpy.run_module('quillon_peer', run_name='__main__', alter_sys=True)" % (umask, list(args))]
    return subprocess.run(command, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                          env=full_env, timeout=120)


def error(command, message, status=1, done=None):
    """Checks that `done` failed with exactly this message."""
    assert (done.returncode, done.stdout) == (status, b"")
    assert done.stderr.decode("utf-8").splitlines()[-1] == "python -m quillon_peer%s: error: %s" % (command, message)


def in_folder(tmp_path, args, files=None, **folders):
    """The words `args` of a command line with the folders named in them
    filled in (`{here}`, the test's own folder, and the `folders` given),
    once `files` (name: content) are written in the test's folder."""
    for name, content in (files or {}).items():
        (tmp_path / name).write_bytes(content)
    return [arg.format(here=str(tmp_path), **folders) for arg in args]


def said(call, *args):
    """The message of what `call(*args)` raises: the standard library's
    words for an input that a command refuses."""
    try:
        call(*args)
    except Exception as exc:  # noqa: BLE001 - the message is the answer
        return str(exc)
    raise AssertionError("%r accepted %r" % (call, args))


def deep_json(depth):
    return b"[" * depth + b"]" * depth


OPTIONS = "options:" if sys.version_info >= (3, 10) else "optional arguments:"

HELP = {
    (): """\
usage: python -m quillon_peer [-h] [--version] command ...

The other side of quillon's formats: key pairs and signed payload records for
rest_decrypt, and the decoding of the records that encode_signature writes.

positional arguments:
  command
    keygen       make a P-256 key pair: private.pem (mode 0600) and public.pem
    sign         sign a JSON value into a payload record that rest_decrypt
                 accepts
    decode-record
                 decode a record that encode_signature wrote

OPTIONS
  -h, --help     show this help message and exit
  --version      show program's version number and exit

exit status: 0 done; 1 the command could not be carried out; 2 a wrong
command line; 3 the result could not be written (a key pair that keygen made
stays made); 130 interrupted.  A failure is one line on standard error.
""",
    ("keygen",): """\
usage: python -m quillon_peer keygen [-h] FOLDER

Make a P-256 key pair in FOLDER: private.pem, readable by its owner alone, and
public.pem, the key file of rest_decrypt. Prints the two paths.

positional arguments:
  FOLDER      folder for the two files (made if missing; existing keys are
              never replaced)

OPTIONS
  -h, --help  show this help message and exit
""",
    ("sign",): """\
usage: python -m quillon_peer sign [-h] --key PRIVATE_PEM [JSON_FILE]

Read a JSON value and print the signed payload record of it, one line of JSON
with the fields "signature" and "data".

positional arguments:
  JSON_FILE          file holding the JSON value (default, or -: standard
                     input)

OPTIONS
  -h, --help         show this help message and exit
  --key PRIVATE_PEM  the private key, PEM (as keygen writes it)
""",
    ("decode-record",): """\
usage: python -m quillon_peer decode-record [-h] [--mask MASK] [RECORD]

Print the JSON text inside a record that encode_signature wrote.

positional arguments:
  RECORD       the record's Base64 text (default, or -: standard input)

OPTIONS
  -h, --help   show this help message and exit
  --mask MASK  the record mask, 0 to 255 (default: this build's, MASK_VALUE)
""",
}


def words(text):
    """The text with every run of blanks and line breaks made one blank:
    the layout of help texts is argparse's and changes between versions."""
    return " ".join(text.split())


@pytest.mark.parametrize("command", sorted(HELP), ids=lambda c: " ".join(c) or "top")
def test_help_texts(command, tmp_path):
    done = run(*command, "--help", cwd=str(tmp_path))
    expected = HELP[command].replace("OPTIONS", OPTIONS).replace("MASK_VALUE", str(quillon_peer.RECORD_MASK))
    assert (done.returncode, done.stderr) == (0, b"")
    output = done.stdout.decode("utf-8")
    assert words(output) == words(expected)
    assert output.splitlines()[0] == expected.splitlines()[0]  # the usage line, whole
    # Wrapped to the terminal's width, as argparse wraps (80 columns, less 2).
    assert max(len(line) for line in output.splitlines()) <= 78


# ---- keygen

posix_modes = pytest.mark.skipif(os.name != "posix", reason="POSIX file modes")


@posix_modes
@pytest.mark.parametrize("umask, public_mode", [(0o022, 0o644), (0o077, 0o600), (0o000, 0o644)])
def test_keygen_makes_a_key_pair(tmp_path, umask, public_mode):
    folder = tmp_path / "new" / "keys"
    done = run("keygen", str(folder), cwd=str(tmp_path), umask=umask)
    private, public = folder / "private.pem", folder / "public.pem"
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode("utf-8") == "%s\n%s\n" % (private, public)
    assert sorted(os.listdir(str(folder))) == ["private.pem", "public.pem"]
    assert os.stat(str(private)).st_mode & 0o777 == 0o600
    assert os.stat(str(public)).st_mode & 0o777 == public_mode
    key = quillon_peer.load_private_pem(private.read_bytes())
    assert public.read_bytes() == quillon_peer.public_pem(key)
    assert quillon.rest_decrypt(str(public), quillon_peer.sign_payload(key, {"k": 1})) == {"k": 1}


def test_keygen_in_an_existing_folder(tmp_path):
    (tmp_path / "other.txt").write_bytes(b"kept")
    done = run("keygen", ".", cwd=str(tmp_path))
    assert done.returncode == 0
    assert sorted(os.listdir(str(tmp_path))) == ["other.txt", "private.pem", "public.pem"]
    assert done.stdout.decode("utf-8").splitlines() == [os.path.join(".", "private.pem"), os.path.join(".", "public.pem")]


@pytest.mark.parametrize("existing", ["private.pem", "public.pem"])
def test_keygen_never_replaces_a_key(tmp_path, existing):
    (tmp_path / existing).write_bytes(b"old")
    done = run("keygen", str(tmp_path))
    error(" keygen", "%r exists already: keys are never replaced" % str(tmp_path / existing), done=done)
    assert os.listdir(str(tmp_path)) == [existing]
    assert (tmp_path / existing).read_bytes() == b"old"


@pytest.mark.skipif(not hasattr(os, "symlink") or os.name != "posix", reason="symbolic links")
def test_keygen_writes_through_no_link(tmp_path):
    target = tmp_path / "elsewhere.txt"
    (tmp_path / "keys").mkdir()
    os.symlink(str(target), str(tmp_path / "keys" / "public.pem"))
    done = run("keygen", str(tmp_path / "keys"))
    error(" keygen", "%r exists already: keys are never replaced" % str(tmp_path / "keys" / "public.pem"), done=done)
    assert not target.exists()
    assert os.listdir(str(tmp_path / "keys")) == ["public.pem"]


def test_keygen_in_a_folder_that_cannot_be_made(tmp_path):
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(FileExistsError) as reference:
        os.makedirs(str(tmp_path / "file"), exist_ok=True)
    done = run("keygen", str(tmp_path / "file"))
    error(" keygen", "cannot make the folder %r: %s" % (str(tmp_path / "file"), reference.value.strerror), done=done)
    assert os.listdir(str(tmp_path)) == ["file"]


def test_keygen_leaves_no_half_pair(tmp_path, monkeypatch):
    """A failure after the private key was written removes it again."""
    def broken(key):
        raise RuntimeError("no public key")

    monkeypatch.setattr(cli, "public_pem", broken)
    with pytest.raises(RuntimeError):
        cli.main(["keygen", str(tmp_path)])
    assert os.listdir(str(tmp_path)) == []


def test_keygen_race_for_the_public_file(tmp_path, monkeypatch, capsys):
    """A public key that appears while the private one is written is not
    replaced, and the private key goes again."""
    real = cli.private_pem

    def and_a_public_file(key):
        (tmp_path / "public.pem").write_bytes(b"theirs")
        return real(key)

    monkeypatch.setattr(cli, "private_pem", and_a_public_file)
    assert cli.main(["keygen", str(tmp_path)]) == 1
    assert capsys.readouterr().err == "python -m quillon_peer keygen: error: %r exists already: keys are never replaced\n" % (
        str(tmp_path / "public.pem"))
    assert os.listdir(str(tmp_path)) == ["public.pem"]
    assert (tmp_path / "public.pem").read_bytes() == b"theirs"


# ---- sign


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """A folder with the key pair that keygen made."""
    folder = tmp_path_factory.mktemp("keys")
    assert run("keygen", str(folder)).returncode == 0
    return folder


def signed(done, keys):
    """The record that sign printed, read by the module."""
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.endswith(b"}\n") and done.stdout.count(b"\n") == 1
    record = json.loads(done.stdout.decode("ascii"))
    assert sorted(record) == ["data", "signature"]
    return quillon.rest_decrypt(str(keys / "public.pem"), record)


SIGNED = {"user": "zoë", "roles": ["admin"], "n": 1.5, "ok": None}

# The ways of giving sign its JSON value: (value signed, the words after
# `--key`, the standard input, the files written first, the environment).
SIGNS = {
    **{"file in %s" % encoding: (SIGNED, ("{here}/value.json",), b"", {
        "value.json": json.dumps(SIGNED, ensure_ascii=False, indent=2).encode(encoding)}, None)
       for encoding in ["utf-8", "utf-8-sig", "utf-16", "utf-32"]},
    "standard input, no file": (SIGNED, (), json.dumps(SIGNED).encode(), None, None),
    "standard input, -": (SIGNED, ("-",), json.dumps(SIGNED).encode(), None, None),
    # The JSON text's own encoding counts, not the locale's.
    "UTF-8 whatever the terminal says": (SIGNED, (), json.dumps(SIGNED, ensure_ascii=False).encode("utf-8"), None,
                                         {"PYTHONIOENCODING": "latin-1", "LC_ALL": "C"}),
    **{"value %s" % name: (value, (), json.dumps(value).encode(), None, None)
       for name, value in [("null", None), ("zero", 0), ("empty text", ""), ("empty list", []),
                           ("emoji", "\U0001f600")]},
    "nested deep but not too deep": (json.loads(deep_json(200)), (), deep_json(200), None, None),
}


@pytest.mark.parametrize("value, args, stdin, files, env", SIGNS.values(), ids=SIGNS.keys())
def test_sign(tmp_path, keys, value, args, stdin, files, env):
    args = in_folder(tmp_path, args, files)
    done = run("sign", "--key", str(keys / "private.pem"), *args, input=stdin, cwd=str(tmp_path), env=env)
    assert signed(done, keys) == value


@pytest.fixture(scope="module")
def wrong_keys(tmp_path_factory, rsa_key):
    folder = tmp_path_factory.mktemp("wrong")
    key = quillon_peer.make_key_pair()
    write(folder / "public.pem", quillon_peer.public_pem(key))
    write(folder / "rsa.pem", rsa_key[1])
    write(folder / "encrypted.pem", key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.BestAvailableEncryption(b"pw")))
    write(folder / "empty.pem", b"")
    return folder


# ---- decode-record

DECODED = {"é": ["€𝄞", 1, None], "z": 2.5}
RECORD = quillon.encode_signature(DECODED)
MASKED_33 = base64.b64encode(bytes(b ^ 33 for b in b'{"m": 33}')).decode("ascii")

# (the words after decode-record, its standard input, its environment, what
# it prints).
DECODES = {
    "argument": ((RECORD.decode("ascii"),), b"", None, json.dumps(DECODED, ensure_ascii=False).encode("utf-8") + b"\n"),
    "standard input": ((), RECORD + b"\n", None, json.dumps(DECODED, ensure_ascii=False).encode("utf-8") + b"\n"),
    "-": (("-",), RECORD + b"\n", None, json.dumps(DECODED, ensure_ascii=False).encode("utf-8") + b"\n"),
    # The JSON text itself, not the value written again: keys that parse
    # to one are both shown.
    "the text as written": ((quillon.encode_signature({1: "int", "1": "text"}).decode("ascii"),), b"", None,
                            b'{"1": "int", "1": "text"}\n'),
    "UTF-8 whatever the terminal says": ((quillon.encode_signature("é€").decode("ascii"),), b"",
                                         {"PYTHONIOENCODING": "ascii"}, '"é€"\n'.encode("utf-8")),
    **{"mask %s" % option: (("--mask", option, MASKED_33), b"", None, b'{"m": 33}\n')
       for option in ["33", "0x21", "0X21", "033"]},
}


@pytest.mark.parametrize("args, stdin, env, output", DECODES.values(), ids=DECODES.keys())
def test_decode_record(args, stdin, env, output):
    done = run("decode-record", *args, input=stdin, env=env)
    assert (done.returncode, done.stderr, done.stdout) == (0, b"", output)


# ---- failures of a command: one line on stderr, the documented status

WRONG_MASK = quillon_peer.RECORD_MASK ^ 1
NO_UTF8_MASK = quillon_peer.RECORD_MASK ^ 0x40
NO_UTF8_RECORD = quillon.encode_signature("é")

# (the command line, its standard input, the files written first, the exit
# status, the message).  In the command line `{here}` is the test's folder
# (its working folder), `{keys}` the key pair that keygen made, `{wrong}`
# the keys that cannot sign; in the message `{N!r}` is the N-th word of the
# command line, quoted.  A wrong command line (status 2) shows argparse's
# message without its usage line; an empty name shows, and one with a line
# break keeps the message on its one line.
FAILURES = {
    # a wrong command line
    "no command": ((), b"", None, 2, "the following arguments are required: command"),
    "unknown command": (("keys",), b"", None, 2,
                        "argument command: invalid choice: 'keys'%s (choose from 'keygen', 'sign', 'decode-record')"
                        % (", maybe you meant 'keygen'?" if sys.version_info >= (3, 15) else "")),
    "keygen: no folder": (("keygen",), b"", None, 2, "the following arguments are required: FOLDER"),
    "sign: no key": (("sign",), b"", None, 2, "the following arguments are required: --key"),
    **{"decode-record: mask %s" % mask: (("decode-record", "--mask", mask), b"", None, 2,
                                         "argument --mask: a mask is a byte value, 0 to 255, not %s" % mask)
       for mask in ["256", "-1", "0x100"]},
    "decode-record: mask x": (("decode-record", "--mask", "x"), b"", None, 2, "argument --mask: not a number: 'x'"),
    # keygen
    "keygen: empty folder name": (("keygen", ""), b"", None, 1, "cannot make the folder '': No such file or directory"),
    "keygen: line break in the folder name": (("keygen", "two\nlines"), b"", {"two\nlines": b""}, 1,
                                              "cannot make the folder 'two\\nlines': File exists"),
    # sign: its key
    "sign: empty key name": (("sign", "--key", ""), b"", None, 1,
                             "cannot read the key file '': No such file or directory"),
    "sign: quote in the key name": (("sign", "--key", "it's.pem"), b"", None, 1,
                                    "cannot read the key file \"it's.pem\": No such file or directory"),
    "sign: missing key": (("sign", "--key", "missing.pem"), b"1", None, 1,
                          "cannot read the key file 'missing.pem': No such file or directory"),
    "sign: public key": (("sign", "--key", "{wrong}/public.pem"), b"1", None, 1, "{2!r} holds no PEM private key"),
    "sign: empty key": (("sign", "--key", "{wrong}/empty.pem"), b"1", None, 1, "{2!r} holds no PEM private key"),
    "sign: RSA key": (("sign", "--key", "{wrong}/rsa.pem"), b"1", None, 1,
                      "{2!r}: payload records are signed with an elliptic-curve private key"),
    "sign: encrypted key": (("sign", "--key", "{wrong}/encrypted.pem"), b"1", None, 1,
                            "{2!r}: Password was not given but private key is encrypted"),
    # sign: its value
    "sign: empty JSON file name": (("sign", "--key", "{keys}/private.pem", ""), b"", None, 1,
                                   "cannot read the JSON file '': No such file or directory"),
    "sign: missing JSON file": (("sign", "--key", "{keys}/private.pem", "missing.json"), b"", None, 1,
                                "cannot read the JSON file 'missing.json': No such file or directory"),
    "sign: tab in the JSON file name": (
        ("sign", "--key", "{keys}/private.pem", "tab\there.json"), b"", {"tab\there.json": b""}, 1,
        "'tab\\there.json' holds no JSON value: Expecting value: line 1 column 1 (char 0)"),
    "sign: a file that is no JSON": (("sign", "--key", "{keys}/private.pem", "{here}/value.json"), b"",
                                     {"value.json": b"nope"}, 1,
                                     "{3!r} holds no JSON value: Expecting value: line 1 column 1 (char 0)"),
    **{"sign: %s" % name: (("sign", "--key", "{keys}/private.pem"), text, None, 1,
                           "the standard input holds no JSON value: " + message)
       for name, text, message in [
           ("empty input", b"", "Expecting value: line 1 column 1 (char 0)"),
           ("Python literal", b"{'a': 1}",
            "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
           ("two values", b"[1] [2]", "Extra data: line 1 column 5 (char 4)"),
           ("undecodable bytes", b'"\xff"', said(json.loads, b'"\xff"')),
       ]},
    **{"sign: nested %d deep" % depth: (("sign", "--key", "{keys}/private.pem"), deep_json(depth), None, 1,
                                        "the standard input holds JSON nested too deep to read")
       for depth in [100000, 10 ** 6]},
    # decode-record
    "decode-record: the wrong mask": (
        ("decode-record", "--mask", str(WRONG_MASK), RECORD.decode("ascii")), b"", None, 1,
        "not a record encoded with the mask %d: Expecting value: line 1 column 1 (char 0)" % WRONG_MASK),
    "decode-record: no UTF-8": (
        ("decode-record", "--mask", str(NO_UTF8_MASK), NO_UTF8_RECORD.decode("ascii")), b"", None, 1,
        "not a record encoded with the mask %d: %s" % (NO_UTF8_MASK, said(
            lambda: bytes(b ^ NO_UTF8_MASK for b in base64.b64decode(NO_UTF8_RECORD)).decode("utf-8")))),
    **{"decode-record: %s" % name: (("decode-record", text), b"", None, 1,
                                    "not the Base64 text of an encoded record: %s"
                                    % said(base64.b64decode, text.encode("ascii", "replace"), None, True))
       for name, text in [("no padding", "abc"), ("URL-safe", "ab-_"), ("non-ASCII", "é")]},
    "decode-record: nested too deep": (
        ("decode-record",), base64.b64encode(bytes(b ^ quillon_peer.RECORD_MASK for b in deep_json(100000))), None, 1,
        "the record holds JSON nested too deep to read"),
}
COMMANDS = ("keygen", "sign", "decode-record")


@pytest.mark.parametrize("args, stdin, files, status, message", FAILURES.values(), ids=FAILURES.keys())
def test_a_failing_command(tmp_path, keys, wrong_keys, args, stdin, files, status, message):
    args = in_folder(tmp_path, args, files, keys=str(keys), wrong=str(wrong_keys))
    done = run(*args, input=stdin, cwd=str(tmp_path))
    assert done.stdout == b""
    only_line(done, status, " " + args[0] if args and args[0] in COMMANDS else "", message.format(*args))


# ---- the build and the version


def project_version():
    """The version in pyproject.toml, beside the tests."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "pyproject.toml")
    with open(path, encoding="utf-8") as f:
        project = f.read().split("[project]", 1)[1]
    return re.search(r'^version = "([^"]+)"$', project, re.M).group(1)


def test_the_version_is_the_projects():
    assert quillon_peer.__version__ == project_version()


def test_the_build_says_what_it_has():
    assert quillon_peer.NATIVE_PATHS is (os.environ.get("QUILLON_EXPECT_NATIVE", "1") != "0")
    assert type(quillon_peer.LIBCRYPTO) is bool
    # libcrypto serves the native paths only, and the AES-NI kernel stands
    # beside libcrypto only.
    assert not quillon_peer.LIBCRYPTO or quillon_peer.NATIVE_PATHS
    assert type(quillon_peer.AES_KERNEL) is bool
    assert not quillon_peer.AES_KERNEL or quillon_peer.LIBCRYPTO
    if "QUILLON_EXPECT_LIBCRYPTO" in os.environ:
        assert quillon_peer.LIBCRYPTO is (os.environ["QUILLON_EXPECT_LIBCRYPTO"] != "0")
    if "QUILLON_EXPECT_AES_KERNEL" in os.environ:
        assert quillon_peer.AES_KERNEL is (os.environ["QUILLON_EXPECT_AES_KERNEL"] != "0")


@pytest.mark.parametrize("columns", ["80", "40"])
def test_version_on_the_command_line(tmp_path, columns):
    """One line, however narrow the terminal."""
    done = run("--version", cwd=str(tmp_path), env={"COLUMNS": columns})
    assert (done.returncode, done.stderr) == (0, b"")
    build = importlib.import_module("quillon_peer._build")
    libcrypto = ("libcrypto %s %s" % (build.LIBCRYPTO_VERSION, {"static": "linked in", "shared": "beside it"}[
        build.LIBCRYPTO_LINKED]) if build.LIBCRYPTO else "libcrypto not in")
    assert done.stdout.decode("ascii") == (
        "python -m quillon_peer %s (record mask %d, native paths %s, %s, AES-NI kernel %s, float digits from %s, "
        "key-file read %s)\n" % (
            project_version(), quillon_peer.RECORD_MASK, "on" if quillon_peer.NATIVE_PATHS else "off", libcrypto,
            "in" if quillon_peer.AES_KERNEL else "not in", "dragonbox" if build.DRAGONBOX else "the standard library",
            "native" if build.KEY_FILE_READ else "by open"))
    # What the build says of libcrypto is what the module was built with.
    assert (build.LIBCRYPTO_VERSION != "") is build.LIBCRYPTO


# cryptography's warning at its import on an interpreter that it is about to
# drop (3.7 and 3.8 with their newest releases of it), about the
# interpreter rather than the command.
FAREWELL = ("Python %d.%d is no longer supported by the Python core team and support for it is deprecated in "
            "cryptography." % sys.version_info[:2])


def cryptography_warns_here():
    """The warning that cryptography gives at its import on this
    interpreter, as `-W error` raises it, or None."""
    done = subprocess.run([sys.executable, "-W", "error", "-c", "import cryptography"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=companion_env(), timeout=120)
    if done.returncode == 0:
        return None
    return done.stderr.decode("utf-8").splitlines()[-1]


@pytest.mark.parametrize("options", [[], ["-W", "error"], ["-W", "always"]], ids=["default", "error", "always"])
@pytest.mark.parametrize("command", ["--version", "decode-record", "keygen"])
def test_no_command_shows_cryptographys_farewell_to_the_interpreter(tmp_path, options, command):
    """Where cryptography warns at its import (the check below sees it do
    so there), the command line ignores that one warning, whatever the
    warning options; elsewhere it has nothing to ignore, and the commands
    are as quiet."""
    warned = cryptography_warns_here()
    assert warned is None or warned.startswith("cryptography.utils.CryptographyDeprecationWarning: " + FAREWELL)
    # (A record of this build's mask.)
    record = quillon.encode_signature({"id": 7, "name": "é"}).decode("ascii")
    args = {"--version": ["--version"], "decode-record": ["decode-record", record],
            "keygen": ["keygen", str(tmp_path / "keys")]}[command]
    done = subprocess.run([sys.executable, *options, "-m", "quillon_peer", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=str(tmp_path), env=companion_env(), timeout=120)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout


@pytest.mark.parametrize("message, category, shown", [
    (FAREWELL + " The next release of cryptography will remove support for Python %d.%d." % sys.version_info[:2],
     "cryptography's", False),
    (FAREWELL.replace("%d.%d" % sys.version_info[:2], "%d.%d" % (sys.version_info[0], sys.version_info[1] - 1)),
     "cryptography's", True),
    ("Curve SECT163K1 is deprecated", "cryptography's", True),
    (FAREWELL, "DeprecationWarning", True),
], ids=["the farewell", "another interpreter's farewell", "another warning of cryptography's",
        "the text in another category"])
def test_the_command_line_ignores_that_warning_alone(message, category, shown):
    from cryptography.utils import CryptographyDeprecationWarning

    warning = CryptographyDeprecationWarning if category == "cryptography's" else DeprecationWarning
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("error")
        cli.ignore_the_interpreters_deprecation()
        if shown:
            with pytest.raises(warning) as info:
                warnings.warn(message, warning)
            assert str(info.value) == message
        else:
            warnings.warn(message, warning)
    assert seen == []


# ---- failures of the surroundings: one line on stderr, the documented status


def only_line(done, status, command, message):
    """`done` failed with `status` and exactly one line on stderr, this
    message: no traceback, no "Exception ignored" from the interpreter's
    exit."""
    assert done.returncode == status, done.stderr
    assert done.stderr.decode("utf-8", "backslashreplace") == "python -m quillon_peer%s: error: %s\n" % (command, message)


def shell(script, *args, env=None):
    """A POSIX shell running `script` with "$@" the companion's command
    line (its standard streams as the script redirects them)."""
    full_env = companion_env(**(env or {}))
    return subprocess.run(["/bin/sh", "-c", script, "sh", sys.executable, "-m", "quillon_peer", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, timeout=120)


posix_only = pytest.mark.skipif(os.name != "posix", reason="POSIX shells, devices and limits")
full_device = pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")


@pytest.fixture(scope="module")
def value_file(tmp_path_factory):
    return write(tmp_path_factory.mktemp("value") / "value.json", b'{"user": "ann"}')


def test_sign_json_nested_too_deep_to_sign(keys, monkeypatch, capsys, value_file):
    """JSON that reads but nests too deep to write again."""
    def too_deep(key, value):
        raise RecursionError("maximum recursion depth exceeded")

    monkeypatch.setattr(cli, "sign_payload", too_deep)
    assert cli.main(["sign", "--key", str(keys / "private.pem"), value_file]) == 1
    assert capsys.readouterr() == ("", "python -m quillon_peer sign: error: %r holds JSON nested too deep to sign\n" % value_file)


@posix_only
@pytest.mark.parametrize("command", [
    ("sign", "--key", "KEY"),
    ("sign", "--key", "KEY", "-"),
    ("decode-record",),
    ("decode-record", "-"),
], ids=["sign", "sign -", "decode-record", "decode-record -"])
def test_a_closed_standard_input(keys, command):
    args = [str(keys / "private.pem") if a == "KEY" else a for a in command]
    done = shell('exec "$@" <&-', *args)
    only_line(done, 1, " " + command[0], "cannot read the standard input: it is closed")
    assert done.stdout == b""


def output_cases(keys, value_file):
    record = quillon.encode_signature({"a": 1}).decode("ascii")
    return {
        "sign": (("sign", "--key", str(keys / "private.pem"), value_file), " sign"),
        "decode-record": (("decode-record", record), " decode-record"),
        "--version": (("--version",), ""),
        "--help": (("--help",), ""),
        "sign --help": (("sign", "--help"), ""),
    }


OUTPUTS = ["sign", "decode-record", "--version", "--help", "sign --help"]

# How the standard output fails under a command: (the shell's redirection,
# or None for a pipe whose reader has gone before anything was written; the
# message).
BROKEN_OUTPUTS = {
    "a full disk": ('exec "$@" > /dev/full', "cannot write the result to the standard output: %s"
                    % os.strerror(errno.ENOSPC)),
    "closed": ('exec "$@" >&-', "cannot write the result: the standard output is closed"),
    "a reader that closes the pipe early": (None,
                                            "cannot write the result: the standard output was closed by its reader"),
}


def closed_pipe_run(args):
    """The command with its standard output a pipe whose reader has gone
    before anything was written."""
    reader, writer = os.pipe()
    os.close(reader)
    try:
        return subprocess.run([sys.executable, "-m", "quillon_peer", *args], stdout=writer, stderr=subprocess.PIPE,
                              env=companion_env(), timeout=120)
    finally:
        os.close(writer)



@posix_only
@pytest.mark.parametrize("case", OUTPUTS)
@pytest.mark.parametrize("broken", [pytest.param("a full disk", marks=full_device), "closed",
                                    "a reader that closes the pipe early"])
def test_a_standard_output_that_fails(keys, value_file, broken, case):
    args, command = output_cases(keys, value_file)[case]
    redirection, message = BROKEN_OUTPUTS[broken]
    done = closed_pipe_run(args) if redirection is None else shell(redirection, *args)
    only_line(done, 3, command, message)

def limited_run(args, stdout, cwd=None, size=0, stdin=None, env=None):
    """The command under a file size limit of `size` bytes (`ulimit -f 0`
    by default)."""
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))

    full_env = companion_env(PYTHONDONTWRITEBYTECODE="1")
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-m", "quillon_peer", *args], stdout=stdout, stderr=subprocess.PIPE,
                          stdin=stdin, cwd=cwd, env=full_env, preexec_fn=limit, timeout=120)


@posix_only
def test_a_standard_output_file_over_the_size_limit(tmp_path, keys, value_file):
    with open(str(tmp_path / "record.json"), "wb") as out:
        done = limited_run(("sign", "--key", str(keys / "private.pem"), value_file), out)
    only_line(done, 3, " sign", "cannot write the result to the standard output: %s" % os.strerror(errno.EFBIG))
    assert (tmp_path / "record.json").read_bytes() == b""


# ---- results of tens of megabytes, written by short writes

# The standard output buffered (the default), or unbuffered as under
# `python -u`: there one write is one system call, whose count falls
# short when the reader goes, the file size limit is reached, or a
# non-blocking pipe is full.
BUFFERING = {"buffered": {"PYTHONUNBUFFERED": ""}, "unbuffered": {"PYTHONUNBUFFERED": "1"}}
LARGE_VALUE = ["x" * 100] * 150000


@pytest.fixture(scope="module")
def large(tmp_path_factory, keys):
    """For each command that writes a large result: its arguments, the file
    for its standard input, its name in messages, and a check of the
    whole result."""
    folder = tmp_path_factory.mktemp("large")
    value_file = write(folder / "value.json", json.dumps(LARGE_VALUE).encode("ascii"))
    record_file = write(folder / "record.txt", quillon.encode_signature(LARGE_VALUE))
    text = json.dumps(LARGE_VALUE, ensure_ascii=False).encode("utf-8") + b"\n"
    assert len(text) > 15 * 10 ** 6

    def signed_in_whole(output):
        record = json.loads(output.decode("ascii"))
        return len(output) > 20 * 10 ** 6 and quillon.rest_decrypt(str(keys / "public.pem"), record) == LARGE_VALUE

    return {
        "sign": (("sign", "--key", str(keys / "private.pem"), value_file), os.devnull, " sign", signed_in_whole),
        "decode-record": (("decode-record",), record_file, " decode-record", lambda output: output == text),
    }


def large_run(large, command, buffering, stdout, **options):
    """The command of `large` with its standard output `stdout`, started."""
    args, stdin, _, _ = large[command]
    env = companion_env(**BUFFERING[buffering])
    with open(stdin, "rb") as source:
        return subprocess.Popen([sys.executable, "-m", "quillon_peer", *args], stdin=source, stdout=stdout,
                                stderr=subprocess.PIPE, env=env, **options)


def finished(process, stdout=b""):
    """The process, waited for, as subprocess.run would return it."""
    stderr = process.stderr.read()
    process.stderr.close()
    return subprocess.CompletedProcess(process.args, process.wait(timeout=120), stdout, stderr)


@posix_only
@pytest.mark.parametrize("buffering", sorted(BUFFERING))
@pytest.mark.parametrize("command", ["sign", "decode-record"])
def test_a_reader_that_takes_one_byte_of_a_large_result(large, command, buffering):
    """`... | head -c1`: the reader goes after one byte, the rest of the
    result cannot be written, and the command says so."""
    process = large_run(large, command, buffering, subprocess.PIPE)
    first = process.stdout.read(1)
    process.stdout.close()
    only_line(finished(process), 3, large[command][2],
              "cannot write the result: the standard output was closed by its reader")
    assert first == (b"{" if command == "sign" else b"[")


@posix_only
@pytest.mark.parametrize("buffering", sorted(BUFFERING))
@pytest.mark.parametrize("command", ["sign", "decode-record"])
def test_a_large_result_in_whole(large, command, buffering):
    process = large_run(large, command, buffering, subprocess.PIPE)
    output = process.stdout.read()
    process.stdout.close()
    done = finished(process, output)
    assert (done.returncode, done.stderr) == (0, b"")
    assert large[command][3](output)


@posix_only
@pytest.mark.parametrize("buffering", sorted(BUFFERING))
@pytest.mark.parametrize("command", ["sign", "decode-record"])
def test_a_large_result_over_the_file_size_limit(tmp_path, large, command, buffering):
    """The first megabyte is written, and the rest fails."""
    args, stdin, name, _ = large[command]
    with open(str(tmp_path / "result"), "wb") as out, open(stdin, "rb") as source:
        done = limited_run(args, out, size=2 ** 20, stdin=source, env=BUFFERING[buffering])
    only_line(done, 3, name, "cannot write the result to the standard output: %s" % os.strerror(errno.EFBIG))
    assert os.path.getsize(str(tmp_path / "result")) == 2 ** 20


@posix_only
@pytest.mark.parametrize("buffering", sorted(BUFFERING))
@pytest.mark.parametrize("command", ["sign", "decode-record"])
def test_a_large_result_into_a_full_non_blocking_pipe(large, command, buffering):
    """A non-blocking standard output whose reader takes nothing: the
    write that would wait fails, buffered (BlockingIOError) or not (the
    writer returns None)."""
    reader, writer = os.pipe()
    try:
        os.set_blocking(writer, False)
        process = large_run(large, command, buffering, writer)
        os.close(writer)
        writer = None
        only_line(finished(process), 3, large[command][2],
                  "cannot write the result to the standard output: %s" % os.strerror(errno.EAGAIN))
    finally:
        os.close(reader)
        if writer is not None:
            os.close(writer)


@posix_only
def test_keygen_over_the_size_limit_leaves_no_key(tmp_path):
    done = limited_run(("keygen", "keys"), subprocess.PIPE, cwd=str(tmp_path))
    only_line(done, 1, " keygen", "cannot write %r: %s" % (os.path.join("keys", "private.pem"), os.strerror(errno.EFBIG)))
    assert done.stdout == b""
    assert os.listdir(str(tmp_path / "keys")) == []


@posix_only
@full_device
def test_keygen_with_a_full_standard_output_keeps_the_keys(tmp_path):
    done = shell('cd "$KEYS_AT" && exec "$@" > /dev/full', "keygen", "keys", env={"KEYS_AT": str(tmp_path)})
    only_line(done, 3, " keygen", "the key pair is made, but cannot write the result to the standard output: %s"
              % os.strerror(errno.ENOSPC))
    assert sorted(os.listdir(str(tmp_path / "keys"))) == ["private.pem", "public.pem"]


@posix_only
@pytest.mark.parametrize("name, encoding, shown", [
    (b"keys-\xff", "utf-8", "keys-\\xff"),
    ("clés".encode("utf-8"), "ascii", "cl\\xe9s"),
], ids=["undecodable byte", "outside the terminal's encoding"])
def test_keygen_in_a_folder_the_terminal_cannot_print(tmp_path, name, encoding, shown):
    """The key pair is made, so the command succeeded: it says that the
    paths are shown with escapes, and exits 0."""
    folder = os.path.join(os.fsencode(str(tmp_path)), name)
    done = subprocess.run([sys.executable, "-m", "quillon_peer", "keygen", folder], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120,
                          env=companion_env(PYTHONIOENCODING=encoding, LC_ALL="C.UTF-8"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode("ascii") == "%s/private.pem\n%s/public.pem\n" % (
        os.path.join(str(tmp_path), shown), os.path.join(str(tmp_path), shown))
    assert done.stderr.decode("ascii") == (
        "python -m quillon_peer keygen: note: the key pair is made; its paths are shown with backslash escapes, "
        "as the standard output's encoding (%s) cannot show the folder's name\n" % encoding)
    assert sorted(os.listdir(folder)) == [b"private.pem", b"public.pem"]


@posix_only
def test_a_closed_standard_error_leaves_the_status(tmp_path):
    done = shell('exec "$@" 2>&-', "sign", "--key", str(tmp_path / "missing.pem"))
    assert (done.returncode, done.stdout) == (1, b"")


def test_an_interrupt(monkeypatch, capsys, keys):
    def interrupted(args):
        raise KeyboardInterrupt

    monkeypatch.setattr(cli, "read_standard_input", lambda: interrupted(None))
    assert cli.main(["sign", "--key", str(keys / "private.pem")]) == 130
    assert capsys.readouterr() == ("", "python -m quillon_peer sign: interrupted\n")


# ---- interrupts of the program, from its start to its end


def interruptible():
    """In a child before it runs: SIGINT as from a terminal, whatever the
    tests inherited (a shell's background job ignores it)."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_after(setup, *args, preexec_fn=interruptible):
    """The program as `python -m quillon_peer ARGS` runs it (runpy, as -m
    does), in an interpreter that has run the Python `setup` first."""
    script = "%s\nimport runpy, sys\nsys.argv[1:] = %r\nrunpy.run_module('quillon_peer', run_name='__main__', " \
             "alter_sys=True)\n" % (setup, list(args))
    # The setup runs before the program does, and may import cryptography
    # itself: what cryptography warns then is the setup's.
    env = companion_env(PYTHONWARNINGS="ignore:Python %d.%d is no longer supported" % sys.version_info[:2])
    return subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          preexec_fn=preexec_fn, timeout=120)


def interrupt_at_import(module):
    """Setup for run_after: SIGINT to the process itself when `module` is
    imported, that is, at that point of the start-up."""
    return """
import os, signal, sys
class InterruptAt:
    def find_spec(self, name, path=None, target=None):
        if name == %r:
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGINT)
        return None
sys.meta_path.insert(0, InterruptAt())
""" % module


# Points of the start-up, in the order they come: the command line's own
# imports, cryptography's (the longest part), the companion's functions.
START_UP = ["argparse", "cryptography", "quillon_peer._formats", "cryptography.hazmat.primitives.serialization"]


@posix_only
@pytest.mark.parametrize("module", START_UP)
@pytest.mark.parametrize("args", [("--version",), ("sign", "--key", "missing.pem")], ids=["--version", "sign"])
def test_an_interrupt_while_starting(module, args):
    done = run_after(interrupt_at_import(module), *args)
    assert (done.returncode, done.stdout, done.stderr) == (130, b"", b"python -m quillon_peer: interrupted\n")


@posix_only
def test_an_interrupt_ignored_from_the_start_stays_ignored():
    """As for a shell's background job: the program runs to its end."""
    import signal

    done = run_after(interrupt_at_import("cryptography"), "--version",
                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.startswith(b"python -m quillon_peer %s (" % quillon_peer.__version__.encode("ascii"))


@posix_only
def test_an_interrupt_while_a_command_waits(tmp_path):
    """`sign` reading its key from a pipe that has no writer yet: the real
    `python -m`, interrupted once it is in the command.  (An interrupt
    that comes as the command goes from opening the pipe to reading it
    may wait in the interpreter until the read returns, as on CPython
    3.10: then the next one, as a user would send it, brings it.)"""
    import signal
    import time

    fifo = str(tmp_path / "key.pem")
    os.mkfifo(fifo)
    env = companion_env()
    writer = None
    with subprocess.Popen([sys.executable, "-m", "quillon_peer", "sign", "--key", fifo], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, preexec_fn=interruptible) as process:
        try:
            # The pipe opens for writing once the command has opened it to read.
            deadline = time.monotonic() + 60
            while writer is None:
                try:
                    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError as exc:
                    assert exc.errno == errno.ENXIO and time.monotonic() < deadline and process.poll() is None
                    time.sleep(0.01)
            for _ in range(30):
                process.send_signal(signal.SIGINT)
                try:
                    stdout, stderr = process.communicate(timeout=2)
                    break
                except subprocess.TimeoutExpired:
                    continue
        finally:
            if writer is not None:
                os.close(writer)
            if process.poll() is None:
                process.kill()
    assert (process.returncode, stdout, stderr) == (130, b"", b"python -m quillon_peer sign: interrupted\n")


@posix_only
def test_an_interrupt_in_keygen_and_another_while_it_undoes(tmp_path):
    """The first interrupt comes once the private key's file is made, the
    second while keygen removes it again: the second is ignored, so that
    no half key pair stays, and one line tells of the first."""
    setup = """
import os, signal
import quillon_peer
real_private_pem, real_remove = quillon_peer.private_pem, os.remove
def private_pem(key):
    os.kill(os.getpid(), signal.SIGINT)
    return real_private_pem(key)
def remove(path):
    os.kill(os.getpid(), signal.SIGINT)
    real_remove(path)
quillon_peer.private_pem, os.remove = private_pem, remove
"""
    done = run_after(setup, "keygen", str(tmp_path / "keys"))
    assert (done.returncode, done.stdout, done.stderr) == (130, b"", b"python -m quillon_peer keygen: interrupted\n")
    assert os.listdir(str(tmp_path / "keys")) == []


def test_the_exit_statuses_are_documented(tmp_path):
    """The statuses in --help are those of the command line's docstring,
    and each is one of the command line's own."""
    done = run("--help", cwd=str(tmp_path))
    assert words(done.stdout.decode("utf-8")).endswith(words(cli.EPILOG))
    documented = [int(line.split()[0]) for line in cli.__doc__.splitlines() if re.match(r"^ +[0-9]+  ", line)]
    assert documented == [cli.EXIT_DONE, cli.EXIT_FAILED, cli.EXIT_USAGE, cli.EXIT_OUTPUT, cli.EXIT_INTERRUPTED]
    assert re.findall(r"(?:^|; )([0-9]+) ", words(cli.EPILOG).split(": ", 1)[1]) == [str(n) for n in documented]
