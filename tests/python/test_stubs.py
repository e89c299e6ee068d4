"""The checked-in type stubs of _quillfen_ext match the extension as built."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import _quillfen_ext

CHECKED_IN = Path(__file__).resolve().parents[2] / "python" / "_quillfen_ext.pyi"


def test_installed_stub_matches_the_checked_in_copy():
    installed = Path(_quillfen_ext.__file__).with_name("_quillfen_ext.pyi")
    assert installed.is_file(), "the wheel installs _quillfen_ext.pyi beside the extension"
    assert installed.read_text() == CHECKED_IN.read_text(), (
        "python/_quillfen_ext.pyi is stale: copy the generated stub over it"
    )


def test_stub_regenerated_from_the_extension_is_the_same(tmp_path):
    out = tmp_path / "_quillfen_ext.pyi"
    subprocess.run(
        [sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "_quillfen_ext", "-o", str(out)], check=True
    )
    assert out.read_text() == CHECKED_IN.read_text()
