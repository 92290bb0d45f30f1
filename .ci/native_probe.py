"""Prints "on" when the installed module takes its native paths for plain
arguments (no interpreter-level code runs during the calls), else "off"."""

import sys

import quillon

KEY, IV = b"k" * 16, b"i" * 16
CALLS = [
    lambda: quillon.get_password_hash("pw"),
    lambda: quillon.gen_auth_token({"a": [1, 2.5, None]}, KEY, IV),
    lambda: quillon.decrypt_auth_token(b"d" * 32, KEY, IV),
    lambda: quillon.encode_signature({"a": [1, 2.5, None]}),
    lambda: quillon.display_time(3661),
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
