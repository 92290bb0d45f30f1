"""Times quillon beside its plain-Python peer (tests/reference.py) and the
fastest code that does the same job, in one process, interleaved over
several rounds, and prints its tables.

    python bench/run.py [--rounds N] [--target-ms MS] [--threads 1,2,4,8]
                        [--thread-rounds N] [--thread-ms MS] [--only NAME]
                        [--scaling] [--sizes 64,256,...] [--memory-mb MB]
                        [--plot FILE.png]

It measures whatever build of the module is installed, and first prints the
facts a reader needs: the interpreter, cryptography and the OpenSSL inside
it, the libcrypto the module and the floors use, the processor and the load
average.  After each table it prints the command that reproduces it.

The first table gives, for every function and input, the median time per
call from one thread of the module, of the peer and of a floor where there
is one, with the ratios peer / module and module / floor.  The inputs are
realistic tokens and records of about 100 B and 2 KB, and the shapes that
stress each part of the record encoding: 200 full-precision floats, values
nested 150 and 199 deep, 600 small ints, one 64 KB ASCII string, 100 short
strings with escapes and 100 ASCII texts of 75 to 200 characters; and, for
both gen_auth_token and encode_signature, three real documents made from a
fixed seed by bench/documents.py (a feature collection of float pairs, an
events catalogue of ints and short keys, tweet-like records with CJK
text).  Tokens to decrypt run from 64 B to 1 MB, and durations from small
ints to 10**30.

The floors, each called with the function's own arguments, and what each
includes:

- get_password_hash: `hashlib.sha256(p.encode()).hexdigest()`;
- gen_auth_token: `cipher_floor.token`, a C function (bench/cipher_floor.c)
  that calls `orjson.dumps`, fills the text with spaces to a multiple of 64
  bytes and encrypts it with one EVP AES-CBC update, keyed and given the IV
  at every call: a key schedule and a chain of its own per call, as the
  module's call has (orjson's compact text is a little shorter than the
  module's);
- decrypt_auth_token: `cipher_floor.decrypt`, AES-CBC decryption into a new
  bytes object on the widest path of the benchmark's own that the processor
  runs (VAES on 512-bit registers with 32 blocks in flight, on 256-bit ones
  with 16, AES-NI with 8, else one EVP update), each path checked against
  EVP, the peer and FIPS-197's known answers first; it keeps its key
  scheduled between calls, so no call pays for a key schedule;
- encode_signature: `pybase64.b64encode(orjson.dumps(v))` (no mask, and
  orjson's compact text, a little shorter than the module's).

The script builds bench/cipher_floor.c on demand, with the compiler and
flags the interpreter was built with, against its headers and the
machine's libcrypto, into a temporary folder; where that fails, or orjson
or pybase64 is missing, the floor is left out and a note says why.  The
peer's cipher is cryptography with its own OpenSSL: it can be faster than
the floor where that OpenSSL is newer than the machine's, and a note says
so where it is.

`--threads` gives the thread counts of the second table: the calls per
second in total from several threads that call the same function at once,
module and peer side by side (empty for none).  `--scaling` adds a table of
nanoseconds per byte by size (`--sizes`, 64 B to 1 MB by default) for the
functions whose cost grows with their input: the digest of an ASCII
password, a token holding one long string encrypted and decrypted, and a
record of one long string.  The memory table (`--memory-mb`, 29 MB by
default, 0 for none) gives the extra peak resident size of one call of
encode_signature and gen_auth_token on a record of that size, over the
resident size just before the call, as a multiple of the result's size, for
the module, the peer and the floors (orjson with pybase64; orjson with one
AES-CBC update), each in a fresh child process (`extra_peak`, which other
scripts may call).  `--only NAME` (repeatable) keeps one function.
`--plot` draws the ratios, the threads curve of `rest_decrypt` and, with
`--scaling`, the nanoseconds per byte (matplotlib, the `bench` extra).
`--memory` adds a table of the memory that `encode_signature` and
`gen_auth_token` take on a record of about 29 MB, module and peer: the peak
resident size during one call over the resident size just before it, as a
multiple of the result's length, each call in a fresh process (Linux: the
peak is read from /proc/self/status after resetting it).
"""

import argparse
import hashlib
import importlib
import importlib.util
import json
import os
import platform
import random
import shlex
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The peer is the one the differential tests hold the module against.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import quillon  # noqa: E402
import documents  # noqa: E402
import quillon_peer  # noqa: E402
import reference  # noqa: E402

CIPHER_FLOOR_SOURCE = os.path.join(HERE, "cipher_floor.c")
SCALING_SIZES = [64 << (2 * i) for i in range(8)]  # 64 B to 1 MB
SEED = 20251224


# ---------------------------------------------------------------- the inputs

def token_of_size(size):
    """A realistic token of about `size` bytes of JSON text."""
    value = {"sub": "user-4821", "name": "Ana Lúcia", "roles": ["reader", "editor"], "iat": 1766400000,
             "exp": 1766403600.5, "active": True, "org": None}
    items = []
    while len(json.dumps(value, ensure_ascii=False)) < size:
        n = len(items)
        items.append({"id": n, "path": "/projects/%d/files" % n, "weight": n * 0.75, "ok": n % 2 == 0})
        value["grants"] = items
    return value


def json_size(value):
    """The bytes of the value's JSON text, as the module writes it."""
    return len(json.dumps(value, ensure_ascii=False).encode("utf8"))


def ascii_text(length):
    """`length` characters of printable ASCII prose that JSON writes as it
    is (no quote, no backslash), the same on every run."""
    alphabet = "abcdefghijklmnopqrstuvwxyz      ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:-_/()!?'"
    return "".join(random.Random(SEED).choices(alphabet, k=length))


def one_string(name, size):
    """`{name: text}` whose JSON text is exactly `size` bytes."""
    value = {name: ascii_text(size - len(name) - 8)}
    assert json_size(value) == size
    return value


def ascii_texts(count):
    """`count` texts of printable ASCII prose of 75 to 200 characters, with
    nothing for JSON to escape."""
    chosen = random.Random(SEED)
    prose = ascii_text(200 * count)
    return [prose[200 * i:200 * i + chosen.randint(75, 200)] for i in range(count)]


def escaped_strings(count):
    """`count` short strings that each hold a quote, a newline, a tab and a
    backslash for JSON to escape."""
    return ['say "%d"\n\tto\\ xxx' % (i % 10) for i in range(count)]


def record_of_size(size):
    """A realistic record of about `size` bytes of JSON text: a list of
    small objects of about 80 bytes each, as the tokens' grants are."""
    items = []
    for n in range(max(1, size // 82)):
        items.append({"id": n, "path": "/projects/%d/files" % n, "weight": n * 0.75, "ok": n % 2 == 0})
    return {"sub": "user-4821", "name": "Ana Lúcia", "grants": items}


def noted_record(size, held=False):
    """A record of about `size` bytes of JSON text: entries with short
    non-ASCII names and places and notes with quotes and line breaks; with
    `held`, every text that is not ASCII a copy whose UTF-8 the interpreter
    holds (as after a C API call asked for it)."""
    names = ["Zoë", "José Núñez", "Łukasz", "Ана", "東京", "Ærøskøbing", "naïve café", "Straße 7", "🙂 ok"]
    items, value = [], {"kind": "notes", "by": "Ana Lúcia", "items": None}
    while json_size(dict(value, items=items)) < size:
        n = len(items)
        items.append({"id": n, "name": names[n % len(names)], "place": names[(n * 5 + 2) % len(names)],
                      "note": 'said "ok" at %d:00\nthen left "%s"' % (n % 24, names[(n + 3) % len(names)])})
    value["items"] = items
    if held:
        import ctypes
        as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
        as_utf8.restype, as_utf8.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_void_p]

        def hold(v):
            if isinstance(v, dict):
                return {hold(k): hold(x) for k, x in v.items()}
            if isinstance(v, list):
                return [hold(x) for x in v]
            if isinstance(v, str) and not all(ord(c) < 128 for c in v):
                v = "".join(list(v))
                as_utf8(v, None)
            return v
        value = hold(value)
    return value


def full_floats(count):
    """`count` floats of 16 or 17 significant digits, from 1e-9 to 1e9."""
    chosen = random.Random(SEED)
    return [chosen.random() * 10 ** chosen.randint(-8, 8) for _ in range(count)]


def small_ints(count):
    """`count` ints from 0 to 99999."""
    chosen = random.Random(SEED)
    return [chosen.randint(0, 99999) for _ in range(count)]


def nested(depth):
    """Lists and objects alternately, `depth` containers deep, around 0."""
    value = 0
    for level in range(depth):
        value = [value] if level % 2 == 0 else {"k": value}
    return value


_documents = []


def real_documents():
    """(label, value) of the three real documents (bench/documents.py),
    made once."""
    if not _documents:
        for name, make in documents.DOCUMENTS:
            value = make()
            _documents.append(("%s document, %s" % (name, size_text(json_size(value), rounded=True)), value))
    return _documents


def filled_token(size, key, iv):
    """A token of exactly `size` bytes (a multiple of 64): a value holding
    one string, encrypted by the peer, and that value."""
    value = one_string("blob", size - 1)
    return reference.gen_auth_token(value, key, iv), value


def size_text(size, rounded=False):
    if rounded:
        return "%.1f MB" % (size / 2 ** 20) if size >= 1 << 20 else "%d KB" % round(size / 2 ** 10)
    if size >= 1 << 20 and size % (1 << 20) == 0:
        return "%d MB" % (size >> 20)
    if size >= 1 << 10 and size % (1 << 10) == 0:
        return "%d KB" % (size >> 10)
    return "%d B" % size


# ---------------------------------------------------------------- the floors

class Floor:
    """The fastest code at hand that does a function's job, called with the
    function's own arguments.  `what` says what it is; `right(args,
    result)`, where given, tells whether its result is right, so that a
    floor that does less than the job is caught."""

    def __init__(self, function, what, right=None):
        self.function, self.what, self.right = function, what, right


def digest_floor():
    def hexdigest(p):
        return hashlib.sha256(p.encode()).hexdigest()

    return Floor(hexdigest, "hashlib.sha256(p.encode()).hexdigest()",
                 lambda args, result: result == reference.get_password_hash(*args))


def record_floor(notes):
    """`pybase64.b64encode(orjson.dumps(v))`, or None (with a note) where
    either package is missing."""
    try:
        import orjson
        import pybase64
    except ImportError as exc:
        notes.append("encode_signature has no floor: %s (pip install \".[bench]\")" % exc)
        return None

    def encode(value):
        return pybase64.b64encode(orjson.dumps(value))

    return Floor(encode, "pybase64.b64encode(orjson.dumps(v)): no mask, and orjson's compact text")


def compile_command(target):
    """The command that builds bench/cipher_floor.c into `target`: the
    interpreter's own shared-library link command (with $CC in place of its
    compiler where set), its headers, and libcrypto as pkg-config finds it."""
    link = sysconfig.get_config_var("LDSHARED")
    if not link:
        return None
    link = shlex.split(link)
    compiler = shlex.split(sysconfig.get_config_var("CC") or "")
    if os.environ.get("CC") and compiler and link[:len(compiler)] == compiler:
        link = shlex.split(os.environ["CC"]) + link[len(compiler):]
    paths = sysconfig.get_paths()
    includes = []
    for name in ("include", "platinclude"):
        if paths.get(name) and "-I" + paths[name] not in includes:
            includes.append("-I" + paths[name])
    try:
        found = subprocess.run(["pkg-config", "--cflags", "--libs", "libcrypto"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, timeout=30)
        crypto = shlex.split(found.stdout.decode()) if found.returncode == 0 else []
    except (OSError, subprocess.SubprocessError):
        crypto = []
    return link + ["-O2", "-fPIC"] + includes + [CIPHER_FLOOR_SOURCE, "-o", target] + (crypto or ["-lcrypto"])


def build_cipher_floor(folder):
    """bench/cipher_floor.c built and loaded, and checked against the peer:
    (module, None), or (None, why not)."""
    target = os.path.join(folder, "cipher_floor" + (sysconfig.get_config_var("EXT_SUFFIX") or ".so"))
    command = compile_command(target)
    if command is None:
        return None, "this interpreter names no command to build extensions with"
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    except (OSError, subprocess.SubprocessError) as exc:
        return None, "%s could not be built: %s" % (os.path.basename(CIPHER_FLOOR_SOURCE), exc)
    if done.returncode != 0:
        said = done.stdout.decode("utf-8", "replace").strip().splitlines()
        return None, "%s could not be built (%s exited with %d%s)" % (
            os.path.basename(CIPHER_FLOOR_SOURCE), command[0], done.returncode, ": " + said[0] if said else "")
    sys.path.insert(0, folder)
    try:
        module = importlib.import_module("cipher_floor")
    except ImportError as exc:
        return None, "the built %s does not load: %s" % (os.path.basename(target), exc)
    finally:
        sys.path.remove(folder)
    why = check_decryption_paths(module)
    if why is not None:
        return None, why
    return module, None


# FIPS-197's example vectors (appendix C): the plaintext block, and for each
# key size the key and the ciphertext of that block.
KNOWN_PLAINTEXT = bytes.fromhex("00112233445566778899aabbccddeeff")
KNOWN_ANSWERS = [
    (bytes(range(16)), bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a")),
    (bytes(range(24)), bytes.fromhex("dda97ca4864cdfe06eaf70a0ec0d7191")),
    (bytes(range(32)), bytes.fromhex("8ea2b7ca516745bfeafc49904b496089")),
]


def check_decryption_paths(module):
    """Every decryption path of the floor that this processor runs gives
    the known answers, and what EVP and the peer give at every number of
    blocks up to 70 and a few more, with every key size, a key kept over
    calls and then changed, and IVs that differ from call to call.  Leaves
    the widest path in use; None, or why the floor is left out."""
    paths = module.paths()
    chosen = random.Random(SEED)
    inputs = []
    for key_size in (16, 24, 32, 32):
        key = bytes(chosen.randrange(256) for _ in range(key_size))
        for blocks in list(range(70)) + [95, 96, 97, 1000]:
            iv = bytes(chosen.randrange(256) for _ in range(16))
            data = bytes(chosen.randrange(256) for _ in range(16 * blocks))
            inputs.append((data, key, iv))
    module.use_path("evp")
    by_evp = [module.decrypt(*args) for args in inputs]
    for path in paths:
        module.use_path(path)
        for key, ciphertext in KNOWN_ANSWERS:
            if module.decrypt(ciphertext, key, bytes(16)) != KNOWN_PLAINTEXT:
                return "cipher_floor.decrypt (%s) misses the known answer for a %d-byte key; left out" % (
                    path, len(key))
        for args, evp in zip(inputs, by_evp):
            if module.decrypt(*args) != evp or evp != reference.decrypt_auth_token(*args):
                return "cipher_floor.decrypt (%s) gives what EVP or the peer does not; left out" % path
    module.use_path(paths[-1])
    return None


DECRYPTION_PATHS = {
    "vaes512": "VAES on 512-bit registers, 32 blocks in flight",
    "vaes256": "VAES on 256-bit registers, 16 blocks in flight",
    "aesni": "AES-NI, 8 blocks in flight",
    "evp": "one EVP update",
}


def cipher_floors(folder, notes):
    """The floors of gen_auth_token and decrypt_auth_token (either may be
    None, with a note saying why), and the version text of the libcrypto
    they run on (None where they were not built)."""
    module, why = build_cipher_floor(folder)
    if module is None:
        notes.append("gen_auth_token and decrypt_auth_token have no floor: " + why)
        return None, None, None
    where = module.libcrypto()

    def decrypted(args, result):
        return result == reference.decrypt_auth_token(*args)

    path = module.path()
    decrypt = Floor(module.decrypt, "cipher_floor.decrypt: AES-CBC decryption into a new bytes object, in one C"
                    " call, on the widest path of the benchmark's own that this processor runs: %s (%s), checked"
                    " against EVP (%s) and the peer; its key stays scheduled between calls, so no call pays for a"
                    " key schedule" % (path, DECRYPTION_PATHS.get(path, path), where), decrypted)
    try:
        import orjson
    except ImportError as exc:
        notes.append("gen_auth_token has no floor: %s (pip install \".[bench]\")" % exc)
        return None, decrypt, where
    module.use_dumps(orjson.dumps)

    def encrypted(args, result):
        value, key, iv = args
        text = orjson.dumps(value)
        return reference.decrypt_auth_token(result, key, iv) == text + b" " * (64 - len(text) % 64)

    token = Floor(module.token, "cipher_floor.token: orjson.dumps(v), the fill to a multiple of 64 bytes and one"
                  " EVP AES-CBC update (%s) in place, in one C call, keyed and given the IV at every call (a key"
                  " schedule and a chain of its own per call, as the module's call has); orjson's compact text is a"
                  " little shorter than the module's, so a few blocks fewer may be encrypted" % where, encrypted)
    return token, decrypt, where


# ---------------------------------------------------------------- the cases

class Case:
    def __init__(self, name, label, args, floor=None, size=None):
        self.name, self.label, self.args, self.floor, self.size = name, label, args, floor, size
        self.module = getattr(quillon, name)
        self.peer = getattr(reference, name)


def cases(folder, floors, key, iv):
    small, large = token_of_size(100), token_of_size(2000)
    private_key = quillon_peer.make_key_pair()
    key_file = os.path.join(folder, "public.pem")
    with open(key_file, "wb") as f:
        f.write(quillon_peer.public_pem(private_key))
    record = quillon_peer.sign_payload(private_key, small)
    short_pw, long_pw = "hunter2!", "correct horse battery staple, Ünïcødé and more " * 3
    digest, token, decrypt, encode = (floors.get(name) for name in (
        "get_password_hash", "gen_auth_token", "decrypt_auth_token", "encode_signature"))

    decrypting = [(len(ct), "%d B token" % len(ct), ct)
                  for ct in (quillon.gen_auth_token(small, key, iv), quillon.gen_auth_token(large, key, iv))]
    for size in (64, 1 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20):
        decrypting.append((size, size_text(size) + " token", filled_token(size, key, iv)[0]))
    decrypting.sort(key=lambda row: row[0])

    return ([
        Case("get_password_hash", "short password", (short_pw,), digest),
        Case("get_password_hash", "long password", (long_pw,), digest),
        Case("gen_auth_token", "%d B token" % json_size(small), (small, key, iv), token),
        Case("gen_auth_token", "%d B token" % json_size(large), (large, key, iv), token),
    ] + [
        Case("gen_auth_token", label, (value, key, iv), token) for label, value in real_documents()
    ] + [
        Case("decrypt_auth_token", label, (ct, key, iv), decrypt) for _, label, ct in decrypting
    ] + [
        Case("encode_signature", "%d B record" % json_size(small), (small,), encode),
        Case("encode_signature", "%d B record" % json_size(large), (large,), encode),
        Case("encode_signature", "200 full-precision floats", (full_floats(200),), encode),
        Case("encode_signature", "nesting depth 150", (nested(150),), encode),
        Case("encode_signature", "nesting depth 199", (nested(199),), encode),
        Case("encode_signature", "600 small ints", (small_ints(600),), encode),
        Case("encode_signature", "64 KB ASCII string", (one_string("text", 64 << 10),), encode),
        Case("encode_signature", "100 strings with escapes", (escaped_strings(100),), encode),
        Case("encode_signature", "100 ASCII texts of 75-200 chars", (ascii_texts(100),), encode),
        Case("encode_signature", "%d B record of quoted notes" % json_size(noted_record(2000)),
             (noted_record(2000),), encode),
        Case("encode_signature", "the same, its UTF-8 held", (noted_record(2000, held=True),), encode),
    ] + [
        Case("encode_signature", label, (value,), encode) for label, value in real_documents()
    ] + [
        Case("rest_decrypt", "P-256 key file", (key_file, record)),
        Case("display_time", "int seconds", (93784,)),
        Case("display_time", "int seconds, 3 parts", (1234567, 3)),
        Case("display_time", "float seconds", (93784.25, 3)),
        Case("display_time", "big int seconds, 3 parts", (2 ** 70 + 1234567, 3)),
        Case("display_time", "10**30 seconds", (10 ** 30,)),
        Case("display_time", "10**400 seconds", (10 ** 400,)),
        Case("display_time", "2**2600 seconds", (2 ** 2600,)),
        Case("display_time", "2**10000 seconds, 3 parts", (2 ** 10000, 3)),
    ])


def scaling_cases(sizes, floors, key, iv):
    """The size-dependent functions at each size, `size` being the bytes
    each call works through: the password's, the token's (filled) and the
    record's JSON text."""
    rows = []
    for size in sizes:
        rows.append(Case("get_password_hash", "ASCII password", (ascii_text(size),),
                         floors.get("get_password_hash"), size))
    for size in sizes:
        ct, value = filled_token(size, key, iv)
        rows.append(Case("gen_auth_token", "one-string token", (value, key, iv), floors.get("gen_auth_token"), size))
    for size in sizes:
        ct, value = filled_token(size, key, iv)
        rows.append(Case("decrypt_auth_token", "one-string token", (ct, key, iv),
                         floors.get("decrypt_auth_token"), size))
    for size in sizes:
        rows.append(Case("encode_signature", "one-string record", (one_string("text", size),),
                         floors.get("encode_signature"), size))
    return rows


def check(case):
    """The module gives what the peer gives, and the floor (where it can be
    told) what the job needs."""
    expected = case.peer(*case.args)
    if case.module(*case.args) != expected:
        sys.exit("%s (%s): the module and the peer disagree" % (case.name, case.label))
    floor = case.floor
    if floor is not None and floor.right is not None and not floor.right(case.args, floor.function(*case.args)):
        sys.exit("%s (%s): the floor's result is wrong: %s" % (case.name, case.label, floor.what))


# ---------------------------------------------------------------- other builds

def other_build(path):
    """The module of another build, loaded from its extension file under
    the same name, with its own state, without replacing the one imported."""
    spec = importlib.util.spec_from_file_location("quillon", path)
    if spec is None:
        sys.exit("%s: not a module file" % path)
    module = importlib.util.module_from_spec(spec)
    imported = sys.modules["quillon"]
    sys.modules["quillon"] = module
    try:
        spec.loader.exec_module(module)
    finally:
        sys.modules["quillon"] = imported
    return module


# ---------------------------------------------------------------- timing

def make_loop(args):
    """A loop that calls `f(*args)` with the arguments spelled out, so that
    module, peer and floor pay the same, small, calling cost."""
    names = ", ".join("a%d" % i for i in range(len(args)))
    source = "def loop(n, f, %s):\n    for _ in range(n):\n        f(%s)\n" % (names, names)
    namespace = {}
    exec(source, namespace)
    return namespace["loop"]


def timer(function, args):
    """ns per call of `function(*args)` over `number` calls."""
    loop = make_loop(args)

    def per_call(number):
        start = time.perf_counter_ns()
        loop(number, function, *args)
        return (time.perf_counter_ns() - start) / number

    return per_call


def calibrate(per_call, target_ns):
    number = 1
    while True:
        elapsed = per_call(number) * number
        if elapsed >= target_ns / 4 or number >= 1 << 22:
            return max(1, int(number * target_ns / max(elapsed, 1)))
        number *= 4


def one_thread(case, rounds, target):
    """Median ns per call of module, peer and floor (or None)."""
    timers = [timer(case.module, case.args), timer(case.peer, case.args)]
    if case.floor is not None:
        timers.append(timer(case.floor.function, case.args))
    numbers = [calibrate(t, target) for t in timers]
    times = [[] for _ in timers]
    for _ in range(rounds):
        for t, n, seen in zip(timers, numbers, times):
            seen.append(t(n))
    medians = [statistics.median(seen) for seen in times]
    return medians[0], medians[1], medians[2] if case.floor is not None else None


def calls_per_second(function, args, threads, seconds, batch):
    """Calls per second in total while `threads` threads call
    `function(*args)` for about `seconds`, in batches of `batch` calls."""
    loop = make_loop(args)
    start_line = threading.Barrier(threads + 1)
    counts = [0] * threads
    running = [True]

    def work(slot):
        start_line.wait()
        # At least one batch each, however late a thread starts: a short
        # measurement on a busy machine counts no thread as idle.
        done = 0
        while True:
            loop(batch, function, *args)
            done += batch
            if not running[0]:
                break
        counts[slot] = done

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    start_line.wait()
    start = time.perf_counter()
    time.sleep(seconds)
    running[0] = False
    for worker in workers:
        worker.join()
    return sum(counts) / (time.perf_counter() - start)


def threaded(case, counts, rounds, seconds, module_ns, peer_ns):
    """Median calls per second of module and peer for each thread count:
    {threads: (module, peer)}.  A batch is about a millisecond of calls."""
    batches = [max(1, int(1e6 / module_ns)), max(1, int(1e6 / peer_ns))]
    rates = {n: ([], []) for n in counts}
    for _ in range(rounds):
        for n in counts:
            for side, function in enumerate((case.module, case.peer)):
                rates[n][side].append(calls_per_second(function, case.args, n, seconds, batches[side]))
    return {n: (statistics.median(m), statistics.median(p)) for n, (m, p) in rates.items()}


# ---------------------------------------------------------------- memory

# The child that measures one call: it builds what `setup` makes, then
# takes the resident size just before the call and the peak resident size
# during it.  On Linux the peak is VmHWM, reset to the resident size just
# before the call (clear_refs), so that neither the setup nor the process
# it was started from counts; elsewhere it is ru_maxrss, which the setup's
# own peak may hide.
MEMORY_CHILD = r"""
import gc, json, os, resource, sys
sys.path[:0] = json.loads(sys.argv[1])
namespace = {}
exec(sys.argv[2], namespace)
call = eval("lambda: " + sys.argv[3], namespace)

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(field)

def max_rss():
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024

gc.collect()
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    result = call()
    peak, how = status("VmHWM"), "VmHWM reset before the call"
except (OSError, LookupError):
    before = max_rss()
    result = call()
    peak, how = max_rss(), "ru_maxrss"
print(json.dumps({"extra": peak - before, "before": before, "result": len(result), "how": how}))
"""


def extra_peak(setup, call, paths=()):
    """The extra peak resident size of one call over the resident size just
    before it, in a fresh interpreter: `setup` is the source that imports
    what the call needs and makes its input, `call` the expression of the
    call itself, `paths` what goes ahead of sys.path.  A dictionary: "extra"
    and "before" in bytes, "result" the length of what the call returned,
    and "how" the measure taken; or None (the call could not be made)."""
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, json.dumps(list(paths)), setup, call],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=900)
    if done.returncode != 0:
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def memory_rows(functions, size, floors, folder):
    """The extra peak of encode_signature and gen_auth_token on a record of
    about `size` bytes, for the module, the peer and the floor: [(function,
    label, {side: extra_peak(...)})]."""
    paths = [HERE, os.path.join(os.path.dirname(HERE), "tests")]
    make = "import run\nvalue = run.record_of_size(%d)\nkey, iv = bytes(range(32)), bytes(range(16))\n" % size
    sides = {
        "encode_signature": [
            ("quillon", "import quillon", "quillon.encode_signature(value)"),
            ("Python", "import reference", "reference.encode_signature(value)"),
            ("floor", "import orjson, pybase64", "pybase64.b64encode(orjson.dumps(value))"),
        ],
        "gen_auth_token": [
            ("quillon", "import quillon", "quillon.gen_auth_token(value, key, iv)"),
            ("Python", "import reference", "reference.gen_auth_token(value, key, iv)"),
            ("floor", "import sys, orjson\nsys.path.insert(0, %r)\nimport cipher_floor\n"
                      "cipher_floor.use_dumps(orjson.dumps)" % folder, "cipher_floor.token(value, key, iv)"),
        ],
    }
    rows = []
    for name in ("encode_signature", "gen_auth_token"):
        if name not in functions:
            continue
        measured = {}
        for side, imports, call in sides[name]:
            if side == "floor" and floors.get(name) is None:
                measured[side] = None
                continue
            measured[side] = extra_peak(imports + "\n" + make, call, paths)
        rows.append((name, "%s record" % size_text(size), measured))
    return rows


MEMORY_FLOORS = {
    "encode_signature": "pybase64.b64encode(orjson.dumps(v))",
    "gen_auth_token": "orjson.dumps(v), the fill and one EVP AES-CBC update (cipher_floor.token)",
}


def print_memory(rows):
    def multiple(found):
        return "" if found is None else "%.2f" % (found["extra"] / max(found["result"], 1))

    print("| function | input | result (MB) | quillon (×) | Python (×) | floor (×) |")
    print("|---|---|---:|---:|---:|---:|")
    hows = set()
    for name, label, measured in rows:
        result = next((found["result"] for found in measured.values() if found is not None), None)
        hows.update(found["how"] for found in measured.values() if found is not None)
        print("| %s | %s | %s | %s | %s | %s |" % (
            name, label, "" if result is None else "%.1f" % (result / 2 ** 20),
            multiple(measured["quillon"]), multiple(measured["Python"]), multiple(measured["floor"])))
    print("\n×: the extra peak resident size during one call, over the resident size just before it, as a multiple"
          " of the result's size; each call in a fresh child process (%s). Floors:"
          % (", ".join(sorted(hows)) or "not measured"))
    for name, _, measured in rows:
        print("- %s: %s%s" % (name, MEMORY_FLOORS[name], "" if measured["floor"] is not None else " (not had)"))


# ---------------------------------------------------------------- the report

def reproduce(options, *extra):
    """The command that reproduces a table of this run."""
    words = ["python", "bench/run.py", "--rounds", str(options.rounds), "--target-ms", "%g" % options.target_ms]
    for name in options.only or ():
        words += ["--only", name]
    words += list(extra)
    print("\nto reproduce this table: " + " ".join(shlex.quote(word) for word in words))


def rate_text(rate):
    if rate >= 1e6:
        return "%.2fM" % (rate / 1e6)
    return "%.0fk" % (rate / 1e3) if rate >= 1e4 else "%.1fk" % (rate / 1e3)


def per_byte_text(value):
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    return "%.2f" % value if value >= 1 else "%.3f" % value


def cpu_facts():
    """The processor's model and the instruction sets the kernels may use,
    as far as the system tells."""
    model, flags = None, set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and model is None:
                    model = value.strip()
                elif key in ("flags", "Features") and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    wanted = ["ssse3", "avx2", "avx512f", "avx512bw", "aes", "vaes", "vpclmulqdq", "sha_ni", "asimd", "sha2"]
    return model or platform.processor() or "unknown", [name for name in wanted if name in flags]


def mapped_libcrypto():
    """The libcrypto files mapped into this process (Linux), or None."""
    try:
        with open("/proc/self/maps") as f:
            paths = {line.split()[-1] for line in f if "libcrypto" in line and "/" in line}
    except OSError:
        return None
    return sorted(paths)


def machine_facts(floor_libcrypto):
    """Lines that say what was measured and where."""
    import cryptography

    lines = []
    lines.append("quillon %s (record mask %d, native paths %s, libcrypto %s), %s" % (
        quillon_peer.__version__, quillon_peer.RECORD_MASK, "on" if quillon_peer.NATIVE_PATHS else "off",
        "in" if quillon_peer.LIBCRYPTO else "out", quillon.__file__))
    lines.append("interpreter: %s %s (%s)" % (platform.python_implementation(), sys.version.replace("\n", " "),
                                               sys.executable))
    try:
        from cryptography.hazmat.backends.openssl import backend
        inside = backend.openssl_version_text()
    except Exception as exc:  # the text is a fact to show, never a reason to stop
        inside = "its OpenSSL unknown (%s)" % exc
    lines.append("cryptography %s, on %s" % (cryptography.__version__, inside))
    try:
        import ssl
        lines.append("the interpreter's OpenSSL (hashlib): %s" % ssl.OPENSSL_VERSION)
    except ImportError:
        lines.append("the interpreter has no ssl module")
    if floor_libcrypto is not None:
        lines.append("the cipher floors' libcrypto: %s" % floor_libcrypto)
    mapped = mapped_libcrypto()
    if mapped:
        lines.append("libcrypto mapped in this process: %s" % ", ".join(mapped))
    model, flags = cpu_facts()
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    lines.append("processor: %s, %d CPUs for this process of %s, %s %s%s" % (
        model, cpus, os.cpu_count(), platform.system(), platform.machine(),
        ", with " + " ".join(flags) if flags else ""))
    if hasattr(os, "getloadavg"):
        lines.append("load average at start: %.2f %.2f %.2f" % os.getloadavg())
    return lines


def floor_notes(rows, floors, notes):
    """What each floor in the table is and why any is missing (where
    `floors` is given), and where the peer beats its floor."""
    names = []
    for case, _ in rows:
        if case.name not in names:
            names.append(case.name)
    if floors is not None:
        said = ["- %s: %s" % (name, floors[name].what) for name in names if floors.get(name) is not None]
        said += ["- " + note for note in notes if any(name in note for name in names)]
        print()
        print("ratio: Python / quillon; quillon / floor: quillon's time over the floor's%s"
              % (". Floors:" if said else ""))
        for line in said:
            print(line)
    beaten = ["%s (%s)" % (case.name, size_text(case.size) if case.size else case.label)
              for case, (_, p, f) in rows if f is not None and p < f]
    if beaten:
        print("- the peer is faster than its floor at %s: there cryptography's own OpenSSL (see above) is"
              " faster than the libcrypto the floor runs on" % ", ".join(beaten))


def plot(path, rows, thread_rows, counts, scaling_rows, title):
    try:
        import matplotlib
    except ImportError:
        sys.exit("--plot needs matplotlib: pip install \".[bench]\"")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = []
    for case, _ in scaling_rows:
        if case.name not in names:
            names.append(case.name)
    height = max(5.2, 0.2 * len(rows) + 1.5)
    figure = plt.figure(figsize=(11, height + (3.2 if names else 0)))
    # Twelve columns: the top row splits them 7 and 5, the bottom row among
    # up to four functions.
    grid = figure.add_gridspec(2 if names else 1, 12, height_ratios=[height, 3.2] if names else None)
    left = figure.add_subplot(grid[0, :7])
    right = figure.add_subplot(grid[0, 7:])

    labels = ["%s, %s" % (case.name, case.label) for case, _ in rows]
    ratios = [p / m for _, (m, p, _) in rows]
    places = list(range(len(rows)))[::-1]
    # From 0.5 to 150 and more: a logarithmic axis keeps the small ratios
    # readable, with the bars starting at 1 (as fast as the Python).
    left.barh(places, [r - 1 for r in ratios], left=1, color="#3b6ea5")
    left.set_xscale("log")
    left.set_yticks(places)
    left.set_yticklabels(labels, fontsize=6 if len(rows) > 14 else 7)
    left.axvline(1.0, color="#999999", linewidth=0.8)
    left.set_xlabel("Python time / quillon time, one thread")
    left.set_title("How many times faster than the Python", fontsize=10)
    for place, ratio in zip(places, ratios):
        left.text(max(ratio, 1), place, " %.1f" % ratio, va="center", fontsize=6)
    left.set_xlim(min(min(ratios), 1) * 0.8, max(ratios) * 1.6)

    for case, rates in thread_rows:
        if case.name == "rest_decrypt":
            right.plot(counts, [rates[n][0] / 1000 for n in counts], "o-", color="#3b6ea5", label="quillon")
            right.plot(counts, [rates[n][1] / 1000 for n in counts], "s--", color="#c0504d", label="Python")
            right.set_title("rest_decrypt from several threads", fontsize=10)
            right.set_xlabel("threads")
            right.set_ylabel("calls per second in total (thousands)")
            right.set_xticks(counts)
            right.set_ylim(0, None)
            right.legend(fontsize=8)
            right.grid(alpha=0.3)
            break
    else:
        right.set_axis_off()

    for column, name in enumerate(names):
        width = 12 // len(names)
        axes = figure.add_subplot(grid[1, column * width:(column + 1) * width])
        mine = [(case.size, times) for case, times in scaling_rows if case.name == name]
        sizes = [size for size, _ in mine]
        for side, (style, colour, label) in enumerate(
                (("o-", "#3b6ea5", "quillon"), ("s--", "#c0504d", "Python"), ("^:", "#555555", "floor"))):
            points = [(size, times[side] / size) for size, times in mine if times[side] is not None]
            if points:
                axes.plot([s for s, _ in points], [v for _, v in points], style, color=colour, label=label,
                          markersize=3)
        axes.set_xscale("log", base=2)
        axes.set_yscale("log")
        axes.set_xticks(sizes)
        axes.set_xticklabels([size_text(size).replace(" ", "") for size in sizes], fontsize=6, rotation=60)
        axes.tick_params(axis="y", labelsize=6)
        axes.set_title(name, fontsize=8)
        axes.grid(alpha=0.3)
        if column == 0:
            axes.set_ylabel("ns per byte", fontsize=8)
            axes.legend(fontsize=6)
    figure.suptitle(title, fontsize=9)
    figure.tight_layout()
    figure.savefig(path, dpi=80)


def sizes_option(text):
    try:
        sizes = [int(n) for n in text.split(",") if n.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError("sizes are whole numbers of bytes, comma-separated: %r" % text)
    if not sizes or any(size < 64 or size % 64 for size in sizes):
        raise argparse.ArgumentTypeError("every size is a multiple of 64 bytes: %r" % text)
    return sizes


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--target-ms", type=float, default=20.0, help="time per measurement")
    parser.add_argument("--threads", default="1,2,4,8",
                        help="thread counts of the threads table, comma-separated; empty for none")
    parser.add_argument("--thread-rounds", type=int, default=5)
    parser.add_argument("--thread-ms", type=float, default=250.0, help="time per threaded measurement")
    parser.add_argument("--only", action="append", metavar="NAME", help="time only this function (repeatable)")
    parser.add_argument("--scaling", action="store_true",
                        help="add a table of ns per byte by size for the size-dependent functions")
    parser.add_argument("--sizes", type=sizes_option, default=SCALING_SIZES, metavar="64,256,...",
                        help="the sizes of the scaling table, in bytes (multiples of 64)")
    parser.add_argument("--memory-mb", type=float, default=29.0, metavar="MB",
                        help="the size of the record of the memory table, in MB (0 for no memory table)")
    parser.add_argument("--plot", metavar="FILE.png",
                        help="draw the ratios, the threads curve of rest_decrypt and the scaling table")
    options = parser.parse_args(argv)
    target = options.target_ms * 1e6
    counts = [int(n) for n in options.threads.split(",") if n.strip()]
    functions = [name for name in ("get_password_hash", "gen_auth_token", "decrypt_auth_token", "encode_signature",
                                   "rest_decrypt", "display_time") if not options.only or name in options.only]
    for name in options.only or ():
        if name not in functions:
            parser.error("--only: no function %r" % name)
    key, iv = bytes(range(32)), bytes(range(16))

    rows, thread_rows, scaling_rows = [], [], []
    with tempfile.TemporaryDirectory() as folder:
        notes = []
        floors = {"get_password_hash": digest_floor(), "encode_signature": record_floor(notes)}
        floor_libcrypto = None
        if "gen_auth_token" in functions or "decrypt_auth_token" in functions:
            floors["gen_auth_token"], floors["decrypt_auth_token"], floor_libcrypto = cipher_floors(folder, notes)

        facts = machine_facts(floor_libcrypto)
        for line in facts:
            print(line)
        print("\nmedian of %d interleaved rounds, ns per call, one thread\n" % options.rounds)
        print("| function | input | quillon (ns) | Python (ns) | ratio (×) | floor (ns) | quillon / floor |")
        print("|---|---|---:|---:|---:|---:|---:|")
        for case in cases(folder, floors, key, iv):
            if case.name not in functions:
                continue
            check(case)
            m, p, f = one_thread(case, options.rounds, target)
            rows.append((case, (m, p, f)))
            print("| %s | %s | %.0f | %.0f | %.1f | %s | %s |" % (
                case.name, case.label, m, p, p / m, "" if f is None else "%.0f" % f,
                "" if f is None else "%.2f" % (m / f)))
            sys.stdout.flush()
        floor_notes(rows, floors, notes)
        reproduce(options, "--threads", "", "--memory-mb", "0")

        if options.scaling:
            chosen = [case for case in scaling_cases(options.sizes, floors, key, iv) if case.name in functions]
            if chosen:
                print("\nnanoseconds per byte by size, median of %d interleaved rounds, one thread\n"
                      % options.rounds)
                print("| function | input | size | quillon (ns/B) | Python (ns/B) | ratio (×) | floor (ns/B) |"
                      " quillon / floor |")
                print("|---|---|---:|---:|---:|---:|---:|---:|")
            for case in chosen:
                check(case)
                m, p, f = one_thread(case, options.rounds, target)
                scaling_rows.append((case, (m, p, f)))
                print("| %s | %s | %s | %s | %s | %.1f | %s | %s |" % (
                    case.name, case.label, size_text(case.size), per_byte_text(m / case.size),
                    per_byte_text(p / case.size), p / m, "" if f is None else per_byte_text(f / case.size),
                    "" if f is None else "%.2f" % (m / f)))
                sys.stdout.flush()
            if chosen:
                print("\nsize: the bytes a call works through (the password, the filled token, the record's JSON"
                      " text); the floors as above")
                floor_notes(scaling_rows, None, notes)
                reproduce(options, "--threads", "", "--memory-mb", "0", "--scaling", "--sizes",
                          ",".join(str(size) for size in options.sizes))

        memory_size = int(options.memory_mb * 2 ** 20)
        if memory_size > 0 and any(name in functions for name in ("encode_signature", "gen_auth_token")):
            print("\nextra peak memory of one call on a large record\n")
            print_memory(memory_rows(functions, memory_size, floors, folder))
            reproduce(options, "--threads", "", "--memory-mb", "%g" % options.memory_mb)

        if counts:
            print("\ncalls per second in total from 1 to %d threads calling at once, median of %d rounds of"
                  " %.0f ms\n" % (max(counts), options.thread_rounds, options.thread_ms))
            heads = ["quillon %d" % n for n in counts] + ["Python %d" % n for n in counts]
            print("| function | input | " + " | ".join(heads) + " | ratio at %d |" % max(counts))
            print("|---|---|" + "---:|" * (len(heads) + 1))
            for case, (m, p, _) in rows:
                rates = threaded(case, counts, options.thread_rounds, options.thread_ms / 1000, m, p)
                thread_rows.append((case, rates))
                cells = [rate_text(rates[n][0]) for n in counts] + [rate_text(rates[n][1]) for n in counts]
                top = rates[max(counts)]
                print("| %s | %s | %s | %.1f |" % (case.name, case.label, " | ".join(cells), top[0] / top[1]))
                sys.stdout.flush()
            print("\nk, M: thousand, million calls per second, all threads together;"
                  " ratio: quillon / Python at %d threads" % max(counts))
            reproduce(options, "--threads", options.threads, "--thread-rounds", str(options.thread_rounds),
                      "--thread-ms", "%g" % options.thread_ms, "--memory-mb", "0")
    if options.plot:
        title = "quillon beside its plain-Python peer: CPython %s, cryptography %s, %s %s" % (
            platform.python_version(), __import__("cryptography").__version__, platform.system(),
            platform.machine())
        plot(options.plot, rows, thread_rows, counts, scaling_rows, title)
        print("\nplot written to %s" % options.plot)


if __name__ == "__main__":
    main()
