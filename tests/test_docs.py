"""The documents a user reads, held against the module: the README's
examples and docs/reference.md (its doctests, and every row of its
exception tables called and checked)."""

import doctest
import os
import re
import subprocess
import sys

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

import quillon
import quillon_peer
import signed_records as records
from conftest import entries, nested

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
README = os.path.join(ROOT, "README.md")
REFERENCE = os.path.join(ROOT, "docs", "reference.md")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


@pytest.mark.skipif(quillon_peer.RECORD_MASK != 90, reason="the README's encoded record is of the default mask")
def test_the_readme_examples_pass_doctest(tmp_path):
    """`python -m doctest README.md`, as a reader runs it, in a folder of
    its own: nothing printed, status 0, and no file left open (warnings
    are errors)."""
    # cryptography warns at import on interpreters it is about to drop.
    env = dict(os.environ, PYTHONWARNINGS="error::ResourceWarning,ignore:Python %d.%d is no longer supported"
               % sys.version_info[:2])
    done = subprocess.run([sys.executable, "-m", "doctest", os.path.abspath(README)], cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=300)
    assert (done.returncode, done.stdout.decode("utf-8", "replace")) == (0, "")


def test_the_reference_examples_pass_doctest():
    failures, tried = doctest.testfile(REFERENCE, module_relative=False, encoding="utf-8", report=False,
                                       optionflags=doctest.ELLIPSIS)
    assert tried > 0
    assert failures == 0


@pytest.mark.skipif(quillon_peer.RECORD_MASK != 90, reason="the worked example is of the default mask")
def test_the_encoded_record_example_is_the_modules():
    assert quillon.encode_signature({"id": 7, "name": "é"}) == b"IXgzPnhgem12eng0Ozc/eGB6eJnzeCc="


def exception_rows():
    """(function, exception, lines, example) of every row of the
    reference's exception tables."""
    text = read(REFERENCE).split("## Wire formats")[0]
    rows = []
    for section in re.split(r"^### ", text, flags=re.M)[1:]:
        name = re.match(r"`(\w+)\(", section).group(1)
        for line in section.splitlines():
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if len(cells) != 4 or cells[0] in ("exception", "---"):
                continue
            exception, _, lines, example = cells
            rows.append((name, exception.strip("`"), [int(n) for n in lines.split(", ")], example.strip("`")))
    return rows


ROWS = exception_rows()


def test_every_function_has_a_table():
    assert sorted({row[0] for row in ROWS}) == sorted(
        ["get_password_hash", "gen_auth_token", "decrypt_auth_token", "encode_signature", "rest_decrypt", "display_time"])


@pytest.fixture(scope="module")
def namespace(tmp_path_factory):
    folder = tmp_path_factory.mktemp("reference")
    key_file = folder / "public.pem"
    signer = records.Signer(key_file)
    rsa_key_file = folder / "rsa.pem"
    rsa_key_file.write_bytes(rsa.generate_private_key(65537, 2048).public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    not_pem = folder / "not.pem"
    not_pem.write_bytes(b"no key here\n")
    circular = []
    circular.append(circular)

    def signed(raw):
        return signer.record(block=raw)

    def encrypted(plaintext):
        return signer.encrypt(plaintext, iv=bytes(16))

    names = {name: getattr(quillon, name) for name in
             ("get_password_hash", "gen_auth_token", "decrypt_auth_token", "encode_signature", "rest_decrypt",
              "display_time")}
    names.update(K=bytes(16), IV=bytes(16), circular=circular, key_file=str(key_file), rsa_key_file=str(rsa_key_file),
                 not_pem=str(not_pem), folder=str(folder), record=quillon_peer.sign_payload(signer.private_key, {"a": 1}),
                 signed=signed, encrypted=encrypted, nested=nested)
    return names


def exception_name(exc):
    cls = type(exc)
    return cls.__name__ if cls.__module__ == "builtins" else "%s.%s" % (cls.__module__.split(".")[0], cls.__name__)


@pytest.mark.parametrize("function, exception, lines, example", ROWS,
                         ids=["%s %s line %s" % (r[0], r[1], r[2][-1]) for r in ROWS])
def test_the_exception_tables(namespace, function, exception, lines, example):
    """Each row's example raises the row's exception, with the row's
    traceback lines in the row's function."""
    assert example.startswith(function + "(")
    with pytest.raises(Exception) as info:
        eval(example, dict(namespace))
    assert exception_name(info.value) == exception
    assert entries(info) == [(line, "quillon." + function) for line in lines]


def stub_docstrings():
    import ast

    path = os.path.join(os.path.dirname(quillon.__file__), "quillon-stubs", "__init__.pyi")
    tree = ast.parse(read(path), path)
    return {node.name: ast.get_docstring(node) for node in tree.body if isinstance(node, ast.FunctionDef)}


@pytest.mark.parametrize("function", sorted({row[0] for row in ROWS}))
def test_the_stub_docstrings_name_the_tables_lines(function):
    """What help() shows and what the reference lists are the same
    traceback lines."""
    raises = stub_docstrings()[function].split("\nRaises:\n")[1]
    mentioned = {int(n) for n in re.findall(r"\bline ([0-9]+)", raises)}
    assert mentioned == {row[2][-1] for row in ROWS if row[0] == function}
