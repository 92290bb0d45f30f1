"""Every object that a native path's interpreter route touches is covered by
its guard: changed the way a host could change it, it takes the call off
the native path, and undone, the native path is back.

The route is found by recording it, not from a list: tests/route_recorder.py
runs the plain-Python peer under a profile hook and recording stand-ins
(every module's class and every class touched swapped for subclasses that
note each attribute read), then changes each object recorded, one at a time.
So a lookup that a future release of the package adds to a route is
recorded, changed and checked like the others.  It runs in a child process,
since it swaps the classes of every module while it records."""

import importlib
import json
import os
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
NATIVE = os.environ.get("QUILLON_EXPECT_NATIVE", "1") != "0"
LIBCRYPTO = importlib.import_module("quillon_peer._build").LIBCRYPTO
# What of each native path runs on libcrypto, and is left out without it.
ON_LIBCRYPTO = {"get_password_hash": "digest", "gen_auth_token": "token cipher",
                "decrypt_auth_token": "token cipher", "rest_decrypt": "payload's decryption"}
PATHS = ["get_password_hash", "gen_auth_token", "decrypt_auth_token", "encode_signature", "display_time",
         "rest_decrypt"]


@pytest.fixture(scope="module")
def report():
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    done = subprocess.run([sys.executable, os.path.join(TESTS, "route_recorder.py")], capture_output=True,
                          text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off: no call is ever on one")
def test_the_checker_sees_a_change_and_ignores_an_unrelated_one(report):
    """Before its findings are trusted: rebinding a name in the module's
    namespace is told as the native path left, and an attribute that no
    route reads, set on a class the guard relies on, is not."""
    assert report["controls"] == {"a rebound name is seen": True, "an unrelated attribute is not": True}


@pytest.mark.skipif(not NATIVE, reason="this build has the native paths off")
@pytest.mark.parametrize("path", PATHS)
def test_every_object_the_route_touches_is_covered(report, path):
    found = report["paths"][path]
    if not found["native"]:
        if not LIBCRYPTO and path in ON_LIBCRYPTO:
            pytest.skip("this build has no libcrypto: the %s keeps to the interpreter route" % ON_LIBCRYPTO[path])
        pytest.skip("the native path is not taken with this release of the package: it stands in for nothing")
    assert found["missed"] == [], "changes that leave the native path taken"
    assert found["sticky"] == [], "changes after which the native path does not come back"
    if path != "display_time":
        assert found["recorded"]["python functions"] > 0 and found["tried"], "the route was recorded"
