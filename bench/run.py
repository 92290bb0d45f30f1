"""Times quillon beside its plain-Python peer (bench/reference.py), in one
process, interleaved over several rounds, and prints a table.

    python bench/run.py [--rounds N] [--target-ms MS]

For every function and input it prints the median time per call of the
module and of the peer, and their ratio (peer / module); for the password
digest it adds hashlib's `sha256(p.encode()).hexdigest()` as a floor.
"""

import argparse
import base64
import hashlib
import json
import os
import platform
import statistics
import sys
import tempfile
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quillon  # noqa: E402
import reference  # noqa: E402


def signed_record(private_key, value):
    """A payload record as `rest_decrypt` accepts it."""
    public = private_key.public_key()
    key = public.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)[:32]
    plaintext = json.dumps(value).encode()
    plaintext += b" " * (-len(plaintext) % 16)
    iv = os.urandom(16)
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    data = base64.urlsafe_b64encode(iv + encryptor.update(plaintext) + encryptor.finalize()).decode()
    signature = private_key.sign(data.encode("ascii"), ec.ECDSA(hashes.SHA256()))
    return {"signature": base64.urlsafe_b64encode(signature).decode(), "data": data}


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


def cases(folder):
    key, iv = bytes(range(32)), bytes(range(16))
    small, large = token_of_size(100), token_of_size(2000)
    private_key = ec.generate_private_key(ec.SECP256R1())
    key_file = os.path.join(folder, "public.pem")
    with open(key_file, "wb") as f:
        f.write(private_key.public_key().public_bytes(serialization.Encoding.PEM,
                                                      serialization.PublicFormat.SubjectPublicKeyInfo))
    record = signed_record(private_key, small)
    short_pw, long_pw = "hunter2!", "correct horse battery staple, Ünïcødé and more " * 3
    small_ct = quillon.gen_auth_token(small, key, iv)
    large_ct = quillon.gen_auth_token(large, key, iv)
    def size(value):
        return len(json.dumps(value, ensure_ascii=False).encode("utf8"))

    def hexdigest(p):
        return hashlib.sha256(p.encode()).hexdigest()

    return [
        ("get_password_hash", "short password", (short_pw,), hexdigest),
        ("get_password_hash", "long password", (long_pw,), hexdigest),
        ("gen_auth_token", "%d B token" % size(small), (small, key, iv), None),
        ("gen_auth_token", "%d B token" % size(large), (large, key, iv), None),
        ("decrypt_auth_token", "%d B token" % len(small_ct), (small_ct, key, iv), None),
        ("decrypt_auth_token", "%d B token" % len(large_ct), (large_ct, key, iv), None),
        ("encode_signature", "%d B record" % size(small), (small,), None),
        ("encode_signature", "%d B record" % size(large), (large,), None),
        ("rest_decrypt", "P-256 key file", (key_file, record), None),
        ("display_time", "int seconds", (93784,), None),
        ("display_time", "float seconds", (93784.25, 3), None),
    ]


def timer(function, args):
    """A loop that calls `function(*args)` with the arguments spelled out,
    so that module and peer pay the same, small, calling cost."""
    names = ", ".join("a%d" % i for i in range(len(args)))
    source = "def loop(n, f, %s):\n    for _ in range(n):\n        f(%s)\n" % (names, names)
    namespace = {}
    exec(source, namespace)
    loop = namespace["loop"]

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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--target-ms", type=float, default=20.0, help="time per measurement")
    args = parser.parse_args(argv)
    target = args.target_ms * 1e6
    rounds = args.rounds

    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("quillon beside its plain-Python peer: CPython %s, cryptography %s, %s %s, %d CPUs" % (
        platform.python_version(), __import__("cryptography").__version__, platform.system(),
        platform.machine(), cpus))
    print("median of %d interleaved rounds, ns per call\n" % args.rounds)
    print("| function | input | quillon | Python | ratio | floor |")
    print("|---|---|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as folder:
        for name, label, args, floor in cases(folder):
            module_function, peer_function = getattr(quillon, name), getattr(reference, name)
            assert module_function(*args) == peer_function(*args), name
            timers = [timer(module_function, args), timer(peer_function, args)]
            if floor is not None:
                timers.append(timer(floor, args))
            numbers = [calibrate(t, target) for t in timers]
            times = [[] for _ in timers]
            for _ in range(rounds):
                for t, n, seen in zip(timers, numbers, times):
                    seen.append(t(n))
            medians = [statistics.median(seen) for seen in times]
            m, p = medians[0], medians[1]
            f = "%.0f" % medians[2] if floor is not None else ""
            print("| %s | %s | %.0f | %.0f | %.1f | %s |" % (name, label, m, p, p / m, f))
            sys.stdout.flush()
    print("\nratio: Python / quillon; floor: hashlib.sha256(p.encode()).hexdigest(), for the digest rows")


if __name__ == "__main__":
    main()
