"""Command line of the companion: `python -m quillon_peer --help`.

Commands fail with a one-line message on standard error: exit status 2 for
a wrong command line (argparse's own), 1 for anything else."""

import argparse
import json
import os
import sys
from typing import IO, Optional, Sequence

from . import RECORD_MASK, load_private_pem, make_key_pair, private_pem, public_pem, record_text, sign_payload

PROG = "python -m quillon_peer"

# Files are written as bytes on every system.
_BINARY = getattr(os, "O_BINARY", 0)


class Failure(Exception):
    """A command that cannot be carried out: the message says why."""


def reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


def create_exclusive(path: str, mode: int) -> IO[bytes]:
    """A new file at `path`, opened for writing bytes, with permission bits
    `mode` (less the umask).  An existing file, or a link where the file
    would be, is never written through: the call fails instead."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _BINARY, mode)
    except FileExistsError:
        raise Failure("%s exists already: keys are never replaced" % path) from None
    except OSError as exc:
        raise Failure("cannot create %s: %s" % (path, reason(exc))) from None
    return os.fdopen(fd, "wb")


def keygen(args: argparse.Namespace) -> int:
    folder = args.folder
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as exc:
        raise Failure("cannot make the folder %s: %s" % (folder, reason(exc))) from None
    private_path = os.path.join(folder, "private.pem")
    public_path = os.path.join(folder, "public.pem")
    for path in (private_path, public_path):
        if os.path.lexists(path):
            raise Failure("%s exists already: keys are never replaced" % path)
    key = make_key_pair()
    made = []
    try:
        # The private key is readable by its owner alone from the moment
        # the file exists.
        for path, mode, pem in ((private_path, 0o600, private_pem), (public_path, 0o644, public_pem)):
            with create_exclusive(path, mode) as f:
                made.append(path)
                try:
                    f.write(pem(key))
                except OSError as exc:
                    raise Failure("cannot write %s: %s" % (path, reason(exc))) from None
    except BaseException:
        # Half a key pair is no key pair.
        for path in made:
            os.remove(path)
        raise
    print(private_path)
    print(public_path)
    return 0


def read_file(path: str, what: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as exc:
        raise Failure("cannot read the %s %s: %s" % (what, path, reason(exc))) from None


def sign(args: argparse.Namespace) -> int:
    pem = read_file(args.key, "key file")
    try:
        key = load_private_pem(pem)
    except ValueError:
        raise Failure("%s holds no PEM private key" % args.key) from None
    except TypeError as exc:  # an encrypted key, or no elliptic-curve key
        raise Failure("%s: %s" % (args.key, exc)) from None
    # The value is read as bytes, so that its encoding is the JSON text's
    # own (UTF-8, UTF-16 or UTF-32), whatever the terminal's is.
    if args.json in (None, "-"):
        source, text = "the standard input", sys.stdin.buffer.read()
    else:
        source, text = args.json, read_file(args.json, "JSON file")
    try:
        value = json.loads(text)
    except ValueError as exc:
        raise Failure("%s holds no JSON value: %s" % (source, exc)) from None
    # One line of ASCII, with the same line end on every system.
    sys.stdout.flush()
    sys.stdout.buffer.write(json.dumps(sign_payload(key, value)).encode("ascii") + b"\n")
    sys.stdout.buffer.flush()
    return 0


def decode(args: argparse.Namespace) -> int:
    if args.record in (None, "-"):
        encoded = sys.stdin.buffer.read().strip()
    else:
        encoded = args.record.encode("ascii", "replace")
    try:
        text = record_text(encoded, args.mask)
    except UnicodeDecodeError as exc:
        raise Failure("not a record encoded with the mask %d: %s" % (args.mask, exc)) from None
    except ValueError as exc:
        raise Failure(str(exc)) from None
    try:
        json.loads(text)
    except ValueError as exc:
        raise Failure("not a record encoded with the mask %d: %s" % (args.mask, exc)) from None
    # The JSON text exactly as the record holds it, in UTF-8 as JSON is
    # exchanged, whatever the terminal's encoding.
    sys.stdout.flush()
    sys.stdout.buffer.write(text.encode("utf-8") + b"\n")
    sys.stdout.buffer.flush()
    return 0


def mask_value(text: str) -> int:
    """A record mask from the command line: decimal, or hexadecimal after
    0x."""
    try:
        value = int(text[2:], 16) if text.lower().startswith("0x") else int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    if not 0 <= value <= 255:
        raise argparse.ArgumentTypeError("a mask is a byte value, 0 to 255, not %s" % text)
    return value


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog=PROG,
        description="The other side of quillon's formats: key pairs and signed payload records "
        "for rest_decrypt, and the decoding of the records that encode_signature writes.",
    )
    commands = top.add_subparsers(dest="command", metavar="command")
    commands.required = True

    p = commands.add_parser(
        "keygen",
        help="make a P-256 key pair: private.pem (mode 0600) and public.pem",
        description="Make a P-256 key pair in FOLDER: private.pem, readable by its owner alone, and "
        "public.pem, the key file of rest_decrypt.  Prints the two paths.",
    )
    p.add_argument("folder", metavar="FOLDER",
                   help="folder for the two files (made if missing; existing keys are never replaced)")
    p.set_defaults(run=keygen)

    p = commands.add_parser(
        "sign",
        help="sign a JSON value into a payload record that rest_decrypt accepts",
        description="Read a JSON value and print the signed payload record of it, one line of JSON "
        'with the fields "signature" and "data".',
    )
    p.add_argument("--key", required=True, metavar="PRIVATE_PEM", help="the private key, PEM (as keygen writes it)")
    p.add_argument("json", nargs="?", metavar="JSON_FILE",
                   help="file holding the JSON value (default, or -: standard input)")
    p.set_defaults(run=sign)

    p = commands.add_parser(
        "decode-record",
        help="decode a record that encode_signature wrote",
        description="Print the JSON text inside a record that encode_signature wrote.",
    )
    p.add_argument("record", nargs="?", metavar="RECORD",
                   help="the record's Base64 text (default, or -: standard input)")
    p.add_argument("--mask", type=mask_value, default=RECORD_MASK,
                   help="the record mask, 0 to 255 (default: this build's, %d)" % RECORD_MASK)
    p.set_defaults(run=decode)
    return top


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    try:
        status: int = args.run(args)
    except Failure as exc:
        sys.stderr.write("%s %s: error: %s\n" % (PROG, args.command, exc))
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
