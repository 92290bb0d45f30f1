"""A tour of quillon: every function, called the way a host calls it."""

import quillon


def show(title, value):
    print("%-28s %s" % (title, value))


def tour_password_digest():
    print("== get_password_hash: SHA-256 of the UTF-8 bytes, in hex")
    for password in ["", "correct horse battery staple", "pässwörd"]:
        show(repr(password), quillon.get_password_hash(password))


def main():
    tour_password_digest()


if __name__ == "__main__":
    main()
