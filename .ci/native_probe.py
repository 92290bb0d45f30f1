"""Prints "on" when the installed module takes its native paths for plain
arguments (no interpreter-level code runs during the calls), else "off".
A build without libcrypto keeps the digest and the token cipher on the
interpreter route by design, and so do releases of cryptography whose
hash (before 41) or cipher (before 43) runs its backend's Python code:
those calls are left out there."""

import sys

import cryptography

import quillon
import quillon_peer

RELEASE = tuple(int(part) for part in cryptography.__version__.split(".")[:1])

KEY, IV = b"k" * 16, b"i" * 16
CALLS = [
    lambda: quillon.encode_signature({"a": [1, 2.5, None]}),
    lambda: quillon.display_time(3661),
]
if quillon_peer.LIBCRYPTO and RELEASE >= (41,):
    CALLS.append(lambda: quillon.get_password_hash("pw"))
if quillon_peer.LIBCRYPTO and RELEASE >= (43,):
    CALLS += [
        lambda: quillon.gen_auth_token({"a": [1, 2.5, None]}, KEY, IV),
        lambda: quillon.decrypt_auth_token(b"d" * 32, KEY, IV),
    ]


def main():
    entered = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name != "<lambda>":
            entered.append(frame.f_code.co_name)

    for call in CALLS:
        call()
        sys.setprofile(profile)
        try:
            call()
        finally:
            sys.setprofile(None)
    print("off" if entered else "on")


if __name__ == "__main__":
    main()
