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
    return [
        ("get_password_hash", "short password", lambda m: m.get_password_hash(short_pw),
         lambda: hashlib.sha256(short_pw.encode()).hexdigest()),
        ("get_password_hash", "long password", lambda m: m.get_password_hash(long_pw),
         lambda: hashlib.sha256(long_pw.encode()).hexdigest()),
        ("gen_auth_token", "%d B token" % len(json.dumps(small, ensure_ascii=False)),
         lambda m: m.gen_auth_token(small, key, iv), None),
        ("gen_auth_token", "%d B token" % len(json.dumps(large, ensure_ascii=False)),
         lambda m: m.gen_auth_token(large, key, iv), None),
        ("decrypt_auth_token", "%d B token" % len(small_ct), lambda m: m.decrypt_auth_token(small_ct, key, iv), None),
        ("decrypt_auth_token", "%d B token" % len(large_ct), lambda m: m.decrypt_auth_token(large_ct, key, iv), None),
        ("encode_signature", "%d B record" % len(json.dumps(small, ensure_ascii=False)),
         lambda m: m.encode_signature(small), None),
        ("encode_signature", "%d B record" % len(json.dumps(large, ensure_ascii=False)),
         lambda m: m.encode_signature(large), None),
        ("rest_decrypt", "P-256 key file", lambda m: m.rest_decrypt(key_file, record), None),
        ("display_time", "int seconds", lambda m: m.display_time(93784), None),
        ("display_time", "float seconds", lambda m: m.display_time(93784.25, 3), None),
    ]


def per_call(call, number):
    start = time.perf_counter_ns()
    for _ in range(number):
        call()
    return (time.perf_counter_ns() - start) / number


def calibrate(call, target_ns):
    number = 1
    while True:
        elapsed = per_call(call, number) * number
        if elapsed >= target_ns / 4 or number >= 1 << 22:
            return max(1, int(number * target_ns / max(elapsed, 1)))
        number *= 4


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--target-ms", type=float, default=20.0, help="time per measurement")
    args = parser.parse_args(argv)
    target = args.target_ms * 1e6

    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("quillon beside its plain-Python peer: CPython %s, cryptography %s, %s %s, %d CPUs" % (
        platform.python_version(), __import__("cryptography").__version__, platform.system(),
        platform.machine(), cpus))
    print("median of %d interleaved rounds, ns per call\n" % args.rounds)
    print("| function | input | quillon | Python | ratio | floor |")
    print("|---|---|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as folder:
        for name, label, call, floor in cases(folder):
            module_call, peer_call = (lambda: call(quillon)), (lambda: call(reference))
            assert module_call() == peer_call(), name
            n_module, n_peer = calibrate(module_call, target), calibrate(peer_call, target)
            n_floor = calibrate(floor, target) if floor else 0
            module_times, peer_times, floor_times = [], [], []
            for _ in range(args.rounds):
                module_times.append(per_call(module_call, n_module))
                peer_times.append(per_call(peer_call, n_peer))
                if floor:
                    floor_times.append(per_call(floor, n_floor))
            m, p = statistics.median(module_times), statistics.median(peer_times)
            f = "%.0f" % statistics.median(floor_times) if floor else ""
            print("| %s | %s | %.0f | %.0f | %.1f | %s |" % (name, label, m, p, p / m, f))
            sys.stdout.flush()
    print("\nratio: Python / quillon; floor: hashlib.sha256(p.encode()).hexdigest(), for the digest rows")


if __name__ == "__main__":
    main()
