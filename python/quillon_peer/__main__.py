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
  130  interrupted (Ctrl-C), at any moment from the program's first line
       on, while it starts (cryptography is imported) as well as in a
       command
"""

import os
import sys

# `signal` itself is this C module with enumerations on top, whose import
# (enum's, some milliseconds) would come before the handling below.
# (`typing` is not imported for its TYPE_CHECKING either: type checkers
# know the name.)
TYPE_CHECKING = False
if TYPE_CHECKING:
    import signal
else:
    import _signal as signal

PROG = "python -m quillon_peer"

# The exit statuses, as the module docstring describes them.
EXIT_DONE = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_OUTPUT = 3
EXIT_INTERRUPTED = 130

# ---------------------------------------------------------------- interrupts
#
# The program (not this module imported) handles SIGINT itself, from the
# `if` below on, before anything heavy is imported (the package's own
# import is light): while it starts, an interrupt ends it at once, since
# nothing is made yet; in a command, the first one is raised as
# KeyboardInterrupt where the command is, so that it undoes what it made
# half, and later ones are ignored, so that the undoing and the one line
# that tells of it are not cut short.  An interrupt that the program
# inherits as ignored (as in a shell's background job) stays ignored.


def interrupted_while_starting(signum: int, frame: object) -> None:
    try:
        os.write(2, ("%s: interrupted\n" % PROG).encode("ascii"))
    except OSError:
        pass
    os._exit(EXIT_INTERRUPTED)


def interrupted_in_a_command(signum: int, frame: object) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise KeyboardInterrupt


if __name__ == "__main__" and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    signal.signal(signal.SIGINT, interrupted_while_starting)

import argparse  # noqa: E402  (after the interrupts' handling: see above)
import errno  # noqa: E402
import json  # noqa: E402
import warnings  # noqa: E402
from typing import IO, List, NoReturn, Optional, Sequence, Tuple  # noqa: E402


def ignore_the_interpreters_deprecation() -> None:
    """cryptography warns when it is imported on an interpreter that it is
    about to drop ("Python 3.8 is no longer supported by the Python core
    team and support for it is deprecated in cryptography. ..."): two lines
    before every command's output, about the interpreter rather than the
    command, and a traceback under `-W error`.  The program ignores that
    one warning, for this interpreter's version; every other warning is
    shown, or raised, as the warning options say."""
    warnings.filterwarnings(
        "ignore", r"Python %d\.%d is no longer supported by the Python core team" % sys.version_info[:2], UserWarning)


if __name__ == "__main__":
    ignore_the_interpreters_deprecation()

from cryptography.exceptions import UnsupportedAlgorithm  # noqa: E402

if TYPE_CHECKING:  # for the types alone: typeshed's own protocol
    from _typeshed import SupportsWrite

from . import (  # noqa: E402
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


def quoted(name: str) -> str:
    """A file or folder name in a message, quoted as Python quotes a text:
    an empty name shows, and one with a line break or a character that
    cannot be shown keeps the message on its one line."""
    return repr(name)


def create_exclusive(path: str, mode: int) -> IO[bytes]:
    """A new file at `path`, opened for writing bytes, with permission bits
    `mode` (less the umask).  An existing file, or a link where the file
    would be, is never written through: the call fails instead."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _BINARY, mode)
    except FileExistsError:
        raise Failure("%s exists already: keys are never replaced" % quoted(path)) from None
    except (OSError, ValueError) as exc:
        raise Failure("cannot create %s: %s" % (quoted(path), reason(exc) if isinstance(exc, OSError) else exc)) from None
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
    # A non-blocking standard output that is full: the system's words,
    # buffered or not (the buffered writer has words of its own).
    text = os.strerror(errno.EAGAIN) if isinstance(exc, BlockingIOError) else reason(exc)
    return OutputFailure("cannot write the result to the standard output: %s" % text)


def discard_standard_output() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (AttributeError, OSError, ValueError):
        pass


def write_output(data: bytes) -> None:
    """Writes all of `data` to the standard output and flushes it, or
    fails.  A write may take less than it is given: the unbuffered
    standard output of `python -u` (or PYTHONUNBUFFERED) takes what one
    system call took, so that a reader that goes away part-way leaves a
    count short of the whole.  The rest goes in further writes, the
    first of which then fails."""
    out = standard_output()
    rest = memoryview(data)
    try:
        while rest:
            written = out.write(rest)
            # An unbuffered standard output that is non-blocking and full
            # returns None where a buffered one raises.
            if written is None:
                raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN))
            rest = rest[written:]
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
        raise Failure("cannot make the folder %s: %s" % (quoted(folder), reason(exc) if isinstance(exc, OSError) else exc)) from None
    private_path = os.path.join(folder, "private.pem")
    public_path = os.path.join(folder, "public.pem")
    for path in (private_path, public_path):
        if os.path.lexists(path):
            raise Failure("%s exists already: keys are never replaced" % quoted(path))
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
                raise Failure("cannot write %s: %s" % (quoted(path), reason(exc))) from None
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
        raise Failure("cannot read the %s %s: %s" % (what, quoted(path), reason(exc))) from None


def sign(args: argparse.Namespace) -> int:
    pem = read_file(args.key, "key file")
    try:
        key = load_private_pem(pem)
    except ValueError:
        raise Failure("%s holds no PEM private key" % quoted(args.key)) from None
    except (TypeError, UnsupportedAlgorithm) as exc:  # encrypted, or no elliptic-curve key it can use
        raise Failure("%s: %s" % (quoted(args.key), exc)) from None
    # The value is read as bytes, so that its encoding is the JSON text's
    # own (UTF-8, UTF-16 or UTF-32), whatever the terminal's is.
    if args.json in (None, "-"):
        source, text = "the standard input", read_standard_input()
    else:
        source, text = quoted(args.json), read_file(args.json, "JSON file")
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
    """One line of what this build holds: what a bug report needs, and what
    tells one wheel or build from another."""
    from . import _build

    if LIBCRYPTO:
        libcrypto = "libcrypto %s %s" % (_build.LIBCRYPTO_VERSION, "linked in" if _build.LIBCRYPTO_LINKED == "static"
                                         else "beside it")
    else:
        libcrypto = "libcrypto not in"
    return "%s %s (record mask %d, native paths %s, %s, AES-NI kernel %s, float digits from %s, key-file read %s)" % (
        PROG, __version__, RECORD_MASK, "on" if NATIVE_PATHS else "off", libcrypto, "in" if AES_KERNEL else "not in",
        "dragonbox" if _build.DRAGONBOX else "the standard library", "native" if _build.KEY_FILE_READ else "by open")


# The texts of the top-level help, wrapped here: argparse would wrap the
# version line too, which stays one line whatever its length.
DESCRIPTION = """\
The other side of quillon's formats: key pairs and signed payload records for
rest_decrypt, and the decoding of the records that encode_signature writes."""

EPILOG = """\
exit status: 0 done; 1 the command could not be carried out; 2 a wrong
command line; 3 the result could not be written (a key pair that keygen made
stays made); 130 interrupted.  A failure is one line on standard error."""


class Parser(argparse.ArgumentParser):
    """argparse, with its messages written as the commands write theirs:
    a wrong command line is one line on standard error (no usage line
    before it), and a failure to write them changes nothing but the
    message."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, "%s: error: %s\n" % (self.prog, message))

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
        description=DESCRIPTION,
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
    """The program: main() with the interrupts handled as the section on
    them says, from the start to the exit."""
    status = EXIT_INTERRUPTED
    try:
        if signal.getsignal(signal.SIGINT) is interrupted_while_starting:
            signal.signal(signal.SIGINT, interrupted_in_a_command)
        status = main()
        # Done: an interrupt now changes nothing.
        if signal.getsignal(signal.SIGINT) is interrupted_in_a_command:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
    except KeyboardInterrupt:  # just before main's own handling, or just after it
        say("%s: interrupted\n" % PROG)
        status = EXIT_INTERRUPTED
    sys.exit(status)


if __name__ == "__main__":
    run()
