"""Command line of the companion: `python -m quillon_peer --help`.

Every failure is one line on standard error, never a traceback, and the
exit status says which kind it was:

    0  done (keygen also when a path had to be shown with escapes, because
       the standard output's encoding cannot show the folder's name: it
       says so on standard error)
    1  the command could not be carried out: a file that cannot be read or
       made, a key that cannot sign, input that is no JSON or no record,
       JSON nested too deep, no standard input
    2  a wrong command line (argparse's own status)
    3  the result could not be written: the standard output is closed, its
       reader went away, its disk is full, or it hit a file size limit.
       A key pair that keygen made stays made; it says so.
  130  interrupted (Ctrl-C)
"""

import argparse
import json
import os
import sys
from typing import IO, TYPE_CHECKING, List, NoReturn, Optional, Sequence, Tuple

from cryptography.exceptions import UnsupportedAlgorithm

if TYPE_CHECKING:  # for the types alone: typeshed's own protocol
    from _typeshed import SupportsWrite

from . import (
    AES_KERNEL,
    LIBCRYPTO,
    NATIVE_PATHS,
    RECORD_MASK,
    __version__,
    load_private_pem,
    make_key_pair,
    private_pem,
    public_pem,
    record_text,
    sign_payload,
)

PROG = "python -m quillon_peer"

# The exit statuses, as the module docstring describes them.
EXIT_DONE = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_OUTPUT = 3
EXIT_INTERRUPTED = 130

# Files are written as bytes on every system.
_BINARY = getattr(os, "O_BINARY", 0)


class Failure(Exception):
    """A command that cannot be carried out: the message says why."""

    status = EXIT_FAILED


class OutputFailure(Failure):
    """The result cannot be written to the standard output."""

    status = EXIT_OUTPUT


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
    except (OSError, ValueError) as exc:
        raise Failure("cannot create %s: %s" % (path, reason(exc) if isinstance(exc, OSError) else exc)) from None
    return os.fdopen(fd, "wb")


# ---------------------------------------------------------------- standard streams


def standard_output() -> IO[bytes]:
    """The standard output as bytes; a closed one is an output failure."""
    if sys.stdout is None:
        raise OutputFailure("cannot write the result: the standard output is closed")
    try:
        sys.stdout.flush()
    except OSError as exc:
        raise output_failure(exc) from None
    return sys.stdout.buffer


def output_failure(exc: OSError) -> OutputFailure:
    """The failure for an error writing to the standard output.  The
    standard output is pointed at the null device first, so that the
    interpreter's own flush at exit finds nothing left to fail on."""
    discard_standard_output()
    if isinstance(exc, BrokenPipeError):
        return OutputFailure("cannot write the result: the standard output was closed by its reader")
    return OutputFailure("cannot write the result to the standard output: %s" % reason(exc))


def discard_standard_output() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (AttributeError, OSError, ValueError):
        pass


def write_output(data: bytes) -> None:
    """Writes `data` to the standard output and flushes it."""
    out = standard_output()
    try:
        out.write(data)
        out.flush()
    except OSError as exc:
        raise output_failure(exc) from None


def read_standard_input() -> bytes:
    if sys.stdin is None:
        raise Failure("cannot read the standard input: it is closed")
    try:
        return sys.stdin.buffer.read()
    except OSError as exc:
        raise Failure("cannot read the standard input: %s" % reason(exc)) from None


def shown_path(path: str, encoding: str) -> Tuple[bytes, bool]:
    """`path` as a line in `encoding`, and whether characters had to be
    written as backslash escapes (bytes that the file system's encoding
    cannot decode, or characters that `encoding` cannot encode)."""
    try:
        return path.encode(encoding) + b"\n", False
    except UnicodeError:
        raw = os.fsencode(path)
        text = raw.decode(sys.getfilesystemencoding(), "backslashreplace")
        return text.encode(encoding, "backslashreplace") + b"\n", True


# ---------------------------------------------------------------- commands


def keygen(args: argparse.Namespace) -> int:
    folder = args.folder
    try:
        os.makedirs(folder, exist_ok=True)
    except (OSError, ValueError) as exc:
        raise Failure("cannot make the folder %s: %s" % (folder, reason(exc) if isinstance(exc, OSError) else exc)) from None
    private_path = os.path.join(folder, "private.pem")
    public_path = os.path.join(folder, "public.pem")
    for path in (private_path, public_path):
        if os.path.lexists(path):
            raise Failure("%s exists already: keys are never replaced" % path)
    key = make_key_pair()
    made: List[str] = []
    try:
        # The private key is readable by its owner alone from the moment
        # the file exists.
        for path, mode, pem in ((private_path, 0o600, private_pem), (public_path, 0o644, public_pem)):
            f = create_exclusive(path, mode)
            made.append(path)
            # The bytes reach the file at the latest when it is closed
            # (a full disk, a file size limit), so the close is checked too.
            try:
                with f:
                    f.write(pem(key))
            except OSError as exc:
                raise Failure("cannot write %s: %s" % (path, reason(exc))) from None
    except BaseException:
        # Half a key pair is no key pair.
        for path in made:
            try:
                os.remove(path)
            except OSError:
                pass
        raise
    encoding = getattr(sys.stdout, "encoding", None) or "utf-8"
    lines = [shown_path(path, encoding) for path in (private_path, public_path)]
    try:
        write_output(b"".join(line for line, _ in lines))
    except OutputFailure as exc:
        raise OutputFailure("the key pair is made, but %s" % exc) from None
    if any(escaped for _, escaped in lines):
        note("the key pair is made; its paths are shown with backslash escapes, as the standard output's "
             "encoding (%s) cannot show the folder's name" % encoding, args)
    return EXIT_DONE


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
    except (TypeError, UnsupportedAlgorithm) as exc:  # encrypted, or no elliptic-curve key it can use
        raise Failure("%s: %s" % (args.key, exc)) from None
    # The value is read as bytes, so that its encoding is the JSON text's
    # own (UTF-8, UTF-16 or UTF-32), whatever the terminal's is.
    if args.json in (None, "-"):
        source, text = "the standard input", read_standard_input()
    else:
        source, text = args.json, read_file(args.json, "JSON file")
    try:
        value = json.loads(text)
    except RecursionError:
        raise Failure("%s holds JSON nested too deep to read" % source) from None
    except ValueError as exc:
        raise Failure("%s holds no JSON value: %s" % (source, exc)) from None
    try:
        record = sign_payload(key, value)
    except RecursionError:
        raise Failure("%s holds JSON nested too deep to sign" % source) from None
    # One line of ASCII, with the same line end on every system.
    write_output(json.dumps(record).encode("ascii") + b"\n")
    return EXIT_DONE


def decode(args: argparse.Namespace) -> int:
    if args.record in (None, "-"):
        encoded = read_standard_input().strip()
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
    except RecursionError:
        raise Failure("the record holds JSON nested too deep to read") from None
    except ValueError as exc:
        raise Failure("not a record encoded with the mask %d: %s" % (args.mask, exc)) from None
    # The JSON text exactly as the record holds it, in UTF-8 as JSON is
    # exchanged, whatever the terminal's encoding.
    write_output(text.encode("utf-8") + b"\n")
    return EXIT_DONE


# ---------------------------------------------------------------- the parser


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


def version_text() -> str:
    return "%s %s (record mask %d, native paths %s, libcrypto %s, AES-NI kernel %s)" % (
        PROG, __version__, RECORD_MASK, "on" if NATIVE_PATHS else "off", "in" if LIBCRYPTO else "not in",
        "in" if AES_KERNEL else "not in")


EPILOG = """\
exit status: 0 done; 1 the command could not be carried out; 2 a wrong
command line; 3 the result could not be written (a key pair that keygen made
stays made); 130 interrupted.  A failure is one line on standard error."""


class Parser(argparse.ArgumentParser):
    """argparse, with its messages written as the commands write theirs:
    a failure to write them changes nothing but the message."""

    def _print_message(self, message: str, file: "Optional[SupportsWrite[str]]" = None) -> None:
        if not message:
            return
        if file is sys.stderr:
            say(message)
            return
        # Help and version text, for the standard output.
        if file is None:
            raise OutputFailure("cannot write the result: the standard output is closed")
        try:
            file.write(message)
            flush = getattr(file, "flush", None)
            if flush is not None:
                flush()
        except OSError as exc:
            raise output_failure(exc) from None


def parser() -> argparse.ArgumentParser:
    top = Parser(
        prog=PROG,
        description="The other side of quillon's formats: key pairs and signed payload records "
        "for rest_decrypt, and the decoding of the records that encode_signature writes.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    top.add_argument("--version", action="version", version=version_text())
    commands = top.add_subparsers(dest="command", metavar="command", parser_class=Parser)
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


# ---------------------------------------------------------------- messages


def say(text: str) -> None:
    """Writes `text` to standard error.  Where standard error is closed or
    cannot be written, the exit status alone tells."""
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass


def note(text: str, args: argparse.Namespace) -> None:
    say("%s %s: note: %s\n" % (PROG, args.command, text))


def main(argv: Optional[Sequence[str]] = None) -> int:
    command = ""
    try:
        try:
            args = parser().parse_args(argv)
        except SystemExit as exc:  # --help, --version, or a wrong command line
            status = exc.code if isinstance(exc.code, int) else EXIT_USAGE if exc.code else EXIT_DONE
            return status
        command = " " + args.command
        status = args.run(args)
        return int(status)
    except Failure as exc:
        say("%s%s: error: %s\n" % (PROG, command, exc))
        return exc.status
    except KeyboardInterrupt:
        say("%s%s: interrupted\n" % (PROG, command))
        return EXIT_INTERRUPTED


def run() -> NoReturn:
    sys.exit(main())


if __name__ == "__main__":
    run()
