"""bench/run.py, run as a reader runs it but with one short round: the
facts it states, every table it prints, each floor (or the note that says
why it is missing), --scaling, --only and --plot; and bench/compare_builds.py
on two copies of the installed build.  What they print is checked, never a
figure in it."""

import os
import pkgutil
import shutil
import subprocess
import sys

import pytest
import quillon

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
BENCH = os.path.join(ROOT, "bench", "run.py")
COMPARE = os.path.join(ROOT, "bench", "compare_builds.py")
QUICK = ["--rounds", "1", "--target-ms", "0.05", "--thread-rounds", "1", "--thread-ms", "2"]

FUNCTIONS = ["get_password_hash", "gen_auth_token", "decrypt_auth_token", "encode_signature", "rest_decrypt",
             "display_time"]
SIZED = ["get_password_hash", "gen_auth_token", "decrypt_auth_token", "encode_signature"]
SHAPES = ["200 full-precision floats", "nesting depth 150", "nesting depth 199", "600 small ints",
          "64 KB ASCII string"]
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
    for label in SHAPES + TOKENS:
        assert label in labels
    for row in rows:
        assert float(row[2]) > 0 and float(row[3]) > 0, row
    assert all(row[-2] for row in rows if row[0] == "get_password_hash")
    assert not any(row[-2] for row in rows if row[0] in ("rest_decrypt", "display_time"))
    record = floor_or_note(full_run, rows, "encode_signature", "encode_signature has no floor")
    assert record == has("orjson", "pybase64")
    both = "gen_auth_token and decrypt_auth_token have no floor"
    decrypt = floor_or_note(full_run, rows, "decrypt_auth_token", both)
    token = floor_or_note(full_run, rows, "gen_auth_token", both, "gen_auth_token has no floor")
    assert token == (decrypt and has("orjson"))
    if decrypt:
        assert "the cipher floors' libcrypto: " in full_run
        assert "- decrypt_auth_token: cipher_floor.decrypt: one EVP AES-CBC update" in full_run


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
