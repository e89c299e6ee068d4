"""Reading files for ingestion through the API: entries that are not regular files are
refused at once (a FIFO must never block), and walks report what they pass over."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from quillfen.files import NotTextError, iter_files, read_text_file


def test_add_files_refuses_a_fifo_without_blocking(tmp_path):
    os.mkfifo(tmp_path / "pipe.txt")
    (tmp_path / "note.txt").write_text("a note")
    script = textwrap.dedent(f"""
        import quillfen
        with quillfen.Engine(":memory:", 8, embedder="hashing") as engine:
            try:
                engine.add_files([{str(tmp_path / 'note.txt')!r}, {str(tmp_path / 'pipe.txt')!r}])
            except quillfen.NotTextError as exc:
                print("refused:", exc, "stored:", len(engine))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == f"refused: '{tmp_path / 'pipe.txt'}' is a FIFO, not a regular file stored: 0"


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda p: os.symlink("missing", p), "is a broken symbolic link"),
        (lambda p: os.symlink("/dev/zero", p), "is a character device, not a regular file"),
        (lambda p: os.mkdir(p), "is a folder, not a regular file"),
        (lambda p: p.write_bytes(b"\xff\xfe text"), r"is not UTF-8 text \(invalid start byte at byte 0\)"),
    ],
)
def test_read_text_file_refusals(tmp_path, make, message):
    path = tmp_path / "entry"
    make(path)
    with pytest.raises(NotTextError, match=message):
        read_text_file(path)


def test_walks_report_what_they_pass_over(tmp_path):
    (tmp_path / "a.txt").write_text("a")
    (tmp_path / ".hidden.txt").write_text("h")
    (tmp_path / os.fsdecode(b"bad\xff.txt")).write_text("b")
    (tmp_path / os.fsdecode(b"dir\xfe")).mkdir()
    (tmp_path / os.fsdecode(b"dir\xfe") / "inner.txt").write_text("i")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "b.txt").write_text("b")
    skipped = []
    found = list(iter_files([tmp_path], on_skip=lambda path, why: skipped.append((path, why))))
    assert found == [tmp_path / "a.txt", tmp_path / "sub" / "b.txt"]
    assert skipped == [
        (f"{tmp_path}/dir\\xfe", "its name is not valid UTF-8 (folder not walked)"),
        (f"{tmp_path}/bad\\xff.txt", "its name is not valid UTF-8"),
    ]
    with pytest.raises(FileNotFoundError, match="no such file or folder"):
        list(iter_files([tmp_path / "missing"]))
