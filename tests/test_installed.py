"""Which module the suite tests.  Run against an installed wheel
(QUILLON_EXPECT_INSTALLED=1, as CI runs the release wheels in fresh roots),
the module and its companion must be the files that the wheel installed in
the interpreter's site-packages, never anything of the source tree that
the tests run from."""

import glob
import os
import sysconfig

import pytest

import quillon
import quillon_peer

pytestmark = pytest.mark.skipif(os.environ.get("QUILLON_EXPECT_INSTALLED") != "1",
                                reason="only where the suite runs against an installed wheel")

TREE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SITE = sorted({os.path.realpath(sysconfig.get_path(name)) for name in ("platlib", "purelib")})


def test_the_module_and_the_companion_are_the_installed_files():
    for module in (quillon, quillon_peer):
        path = os.path.realpath(module.__file__)
        assert not path.startswith(TREE + os.sep), path
        assert any(path.startswith(site + os.sep) for site in SITE), (path, SITE)


def test_a_wheel_of_this_machine_installed_them():
    """pip recorded a wheel install: the distribution's WHEEL file names a
    manylinux tag of this interpreter, and RECORD lists the module file."""
    found = [path for site in SITE for path in glob.glob(os.path.join(site, "quillon-*.dist-info"))]
    assert len(found) == 1, found
    with open(os.path.join(found[0], "WHEEL")) as f:
        tags = [line.split(":", 1)[1].strip() for line in f if line.startswith("Tag:")]
    assert tags and all("-manylinux_" in tag for tag in tags), tags
    with open(os.path.join(found[0], "RECORD")) as f:
        recorded = {line.split(",", 1)[0] for line in f}
    assert os.path.basename(quillon.__file__) in recorded
    assert sysconfig.get_config_var("EXT_SUFFIX") and quillon.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
