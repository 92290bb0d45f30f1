"""bench/run.py, run as a reader runs it but with one short round: the
facts it states, every table it prints and the command printed to
reproduce each, each floor (or the note that says why it is missing),
--scaling, the memory table, --only and --plot; and bench/compare_builds.py
on two copies of the installed build.  What they print is checked, never a
figure in it."""

import os
import pkgutil
import shlex
import shutil
import subprocess
import sys

import pytest
import quillon
from conftest import cpu_flags

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
BENCH = os.path.join(ROOT, "bench", "run.py")
COMPARE = os.path.join(ROOT, "bench", "compare_builds.py")
QUICK = ["--rounds", "1", "--target-ms", "0.05", "--thread-rounds", "1", "--thread-ms", "2", "--memory-mb", "1"]

FUNCTIONS = ["get_password_hash", "gen_auth_token", "decrypt_auth_token", "encode_signature", "rest_decrypt",
             "display_time"]
SIZED = ["get_password_hash", "gen_auth_token", "decrypt_auth_token", "encode_signature"]
SHAPES = ["200 full-precision floats", "nesting depth 150", "nesting depth 199", "600 small ints",
          "64 KB ASCII string", "100 strings with escapes", "100 ASCII texts of 75-200 chars"]
DURATIONS = ["int seconds", "int seconds, 3 parts", "float seconds", "big int seconds, 3 parts", "10**30 seconds"]
DOCUMENTS = ["geography document", "catalogue document", "tweets document"]
TOKENS = ["64 B token", "1 KB token", "16 KB token", "64 KB token", "256 KB token", "1 MB token"]


def has(*names):
    """Whether the packages are installed (none is imported)."""
    installed = {module.name for module in pkgutil.iter_modules()}
    return all(name in installed for name in names)


def run_bench(folder, *args, script=BENCH, quick=QUICK):
    """What the script prints, after checking that it ended well."""
    env = dict(os.environ)
    # Under the sanitizer build, the child is checked for what it prints,
    # not for what a process this large leaves behind at exit.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    done = subprocess.run([sys.executable, script] + quick + list(args), cwd=str(folder), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=env, timeout=900)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def tables(text):
    """{first heading cell: [row cells, ...]} of the Markdown tables."""
    found = {}
    lines = text.splitlines()
    for at, line in enumerate(lines):
        if line.startswith("|---"):
            head = [cell.strip() for cell in lines[at - 1].strip("|").split("|")]
            rows = []
            for row in lines[at + 1:]:
                if not row.startswith("|"):
                    break
                rows.append([cell.strip() for cell in row.strip().strip("|").split("|")])
                assert len(rows[-1]) == len(head), row
            found[" | ".join(head)] = rows
    return found


def table_with(found, *words):
    (rows,) = [rows for head, rows in found.items() if all(word in head for word in words)]
    return rows


def floor_or_note(text, rows, name, *notes):
    """The function's rows all have a floor, or none has and one of the
    notes that say why is printed."""
    cells = [row[-2] for row in rows if row[0] == name]
    assert cells
    if all(cells):
        return True
    assert not any(cells) and any("- %s: " % note in text for note in notes), (name, cells)
    return False


@pytest.fixture(scope="module")
def full_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bench")
    return run_bench(folder, "--scaling", "--sizes", "64,1024", "--threads", "1,2")


def test_the_facts_of_the_machine(full_run):
    for start in ("quillon ", "interpreter: ", "cryptography ", "processor: "):
        assert any(line.startswith(start) for line in full_run.splitlines()), start
    if hasattr(os, "getloadavg"):
        assert "load average at start: " in full_run


def test_the_one_thread_table(full_run):
    rows = table_with(tables(full_run), "quillon (ns)")
    assert sorted({row[0] for row in rows}) == sorted(FUNCTIONS)
    labels = [row[1] for row in rows]
    for label in SHAPES + TOKENS + DURATIONS:
        assert label in labels
    # The real documents, for the record and the token alike.
    for name in ("encode_signature", "gen_auth_token"):
        documents = [row[1].split(",")[0] for row in rows if row[0] == name and " document, " in row[1]]
        assert documents == DOCUMENTS, name
    for row in rows:
        assert float(row[2]) > 0 and float(row[3]) > 0, row
    assert all(row[-2] for row in rows if row[0] == "get_password_hash")
    assert not any(row[-2] for row in rows if row[0] in ("rest_decrypt", "display_time"))
    record = floor_or_note(full_run, rows, "encode_signature", "encode_signature has no floor")
    assert record == has("orjson", "pybase64")
    both = "gen_auth_token and decrypt_auth_token have no floor"
    decrypt = floor_or_note(full_run, rows, "decrypt_auth_token", both)
    token = floor_or_note(full_run, rows, "gen_auth_token", both, "gen_auth_token has no floor")
    # A floor may be missing where it cannot be built, never for being wrong.
    assert "gives what EVP or the peer does not" not in full_run and "misses the known answer" not in full_run
    assert token == (decrypt and has("orjson"))
    if decrypt:
        assert "the cipher floors' libcrypto: " in full_run
        assert "- decrypt_auth_token: cipher_floor.decrypt: AES-CBC decryption into a new bytes object" in full_run
        assert "its key stays scheduled between calls" in full_run
        assert decryption_path(full_run) == widest_decryption_path()
    if token:
        assert "keyed and given the IV at every call (a key schedule and a chain of its own per call" in full_run


def widest_decryption_path():
    """The decryption path of the floor that the processor's flags call for
    (where Linux tells them and the machine is x86)."""
    flags = cpu_flags()
    if flags is None or "sse2" not in flags:
        return None
    if {"vaes", "avx512f"} <= flags:
        return "vaes512"
    if {"vaes", "avx2"} <= flags:
        return "vaes256"
    return "aesni" if "aes" in flags else "evp"


def decryption_path(text):
    said = text.split("this processor runs: ", 1)[1]
    path = said.split(" ", 1)[0]
    assert path in ("vaes512", "vaes256", "aesni", "evp")
    return path if widest_decryption_path() is not None else None


def test_the_scaling_table(full_run):
    rows = table_with(tables(full_run), "quillon (ns/B)")
    assert [(row[0], row[2]) for row in rows] == [(name, size) for name in SIZED for size in ("64 B", "1 KB")]
    for row in rows:
        assert float(row[3]) > 0 and float(row[4]) > 0, row


def test_the_threads_table(full_run):
    found = tables(full_run)
    one = table_with(found, "quillon (ns)")
    rows = table_with(found, "quillon 1", "quillon 2", "Python 2")
    assert [row[:2] for row in rows] == [row[:2] for row in one]


def test_the_memory_table(full_run):
    rows = table_with(tables(full_run), "result (MB)")
    assert [row[:2] for row in rows] == [["encode_signature", "1 MB record"], ["gen_auth_token", "1 MB record"]]
    for row in rows:
        assert float(row[2]) > 0 and float(row[3]) >= 0 and float(row[4]) >= 0, row
    floors = {"encode_signature": has("orjson", "pybase64"),
              "gen_auth_token": "- gen_auth_token: cipher_floor.token: " in full_run}
    for row in rows:
        assert bool(row[5]) == floors[row[0]], row
        if not row[5]:
            assert "- %s: " % row[0] in full_run and "(not had)" in full_run
    assert "each call in a fresh child process (VmHWM reset before the call)" in full_run or \
        "each call in a fresh child process (ru_maxrss)" in full_run


def test_the_extra_peak_of_one_call():
    # A call that writes 64 MB shows at least those 64 MB over the size
    # before it, whatever the setup left behind.
    sys.path.insert(0, os.path.dirname(BENCH))
    try:
        import run
    finally:
        sys.path.pop(0)
    found = run.extra_peak("size = 64 << 20\nwaste = bytes(b'y' * (32 << 20))\ndel waste", "b'x' * size")
    assert found["result"] == 64 << 20
    assert found["extra"] >= 64 << 20
    assert found["how"] in ("VmHWM reset before the call", "ru_maxrss")
    assert run.extra_peak("import not_a_module_anywhere", "1") is None


def reproducing_commands(text):
    """The command printed after each table: {table's head: command}."""
    found = {}
    lines = text.splitlines()
    head = None
    for at, line in enumerate(lines):
        if line.startswith("|---"):
            head = lines[at - 1]
        elif line.startswith("to reproduce this table: "):
            assert head is not None and head not in found, line
            found[head] = line[len("to reproduce this table: "):]
    return found


def test_every_table_says_how_to_reproduce_it(full_run):
    commands = reproducing_commands(full_run)
    assert len(commands) == len(tables(full_run))
    for command in commands.values():
        words = shlex.split(command)
        assert words[:6] == ["python", "bench/run.py", "--rounds", "1", "--target-ms", "0.05"], command
    by_head = {}
    for head, command in commands.items():
        cells = [cell.strip() for cell in head.strip("|").split("|")]
        (key,) = [cell for cell in cells if cell.startswith("quillon") or cell == "result (MB)"][:1]
        by_head[key] = shlex.split(command)
    assert by_head["quillon (ns)"][6:] == ["--threads", "", "--memory-mb", "0"]
    assert by_head["quillon (ns/B)"][6:] == ["--threads", "", "--memory-mb", "0", "--scaling", "--sizes", "64,1024"]
    assert by_head["result (MB)"][6:] == ["--threads", "", "--memory-mb", "1"]
    assert by_head["quillon 1"][6:] == ["--threads", "1,2", "--thread-rounds", "1", "--thread-ms", "2",
                                        "--memory-mb", "0"]


def test_the_printed_command_reproduces_its_table(tmp_path):
    text = run_bench(tmp_path, "--only", "display_time", "--threads", "")
    ((head, command),) = reproducing_commands(text).items()
    words = shlex.split(command)
    assert words[:2] == ["python", "bench/run.py"] and "--only" in words
    again = run_bench(tmp_path, *words[2:], quick=[])
    assert [row[:2] for row in table_with(tables(again), "quillon (ns)")] == [
        row[:2] for row in table_with(tables(text), "quillon (ns)")]


def test_only_one_function_without_threads(tmp_path):
    text = run_bench(tmp_path, "--only", "display_time", "--threads", "", "--scaling")
    found = tables(text)
    assert list(found) == ["function | input | quillon (ns) | Python (ns) | ratio (×) | floor (ns) | quillon / floor"]
    assert {row[0] for row in found[list(found)[0]]} == {"display_time"}
    assert "cipher floors" not in text


def test_a_function_that_does_not_exist(tmp_path):
    done = subprocess.run([sys.executable, BENCH, "--only", "encode"], cwd=str(tmp_path), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    assert done.returncode == 2
    assert "--only: no function 'encode'" in done.stderr


@pytest.mark.skipif(not has("matplotlib"), reason="--plot needs matplotlib (the bench extra)")
def test_the_plot(tmp_path):
    picture = tmp_path / "bench.png"
    text = run_bench(tmp_path, "--only", "encode_signature", "--only", "rest_decrypt", "--threads", "1",
                     "--scaling", "--sizes", "64", "--plot", str(picture))
    assert "plot written to %s" % picture in text
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_two_builds_compared(tmp_path):
    # The installed build twice, from two files: each is loaded with its own
    # state, and both must give the same results before they are timed.
    copies = []
    for name in ("old", "new"):
        folder = tmp_path / name
        folder.mkdir()
        copies.append(str(folder / os.path.basename(quillon.__file__)))
        shutil.copy(quillon.__file__, copies[-1])
    text = run_bench(tmp_path, *copies, script=COMPARE, quick=["--rounds", "1", "--target-ms", "0.05"])
    rows = tables(text)["function, input | old (ns) | new (ns) | new / old"]
    assert [row[0].split(",")[0] for row in rows] == [
        "gen_auth_token", "gen_auth_token", "decrypt_auth_token", "encode_signature", "encode_signature",
        "get_password_hash", "display_time"]
    for row in rows:
        assert float(row[1]) > 0 and float(row[2]) > 0 and float(row[3]) > 0, row


def test_compare_refuses_a_file_that_is_no_module(tmp_path):
    other = tmp_path / "notes.txt"
    other.write_text("not a module")
    done = subprocess.run([sys.executable, COMPARE, str(other), str(other)], cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    assert done.returncode == 1
    # The last line: on old interpreters cryptography warns first.
    assert done.stderr.splitlines()[-1] == "%s: not a module file" % other
