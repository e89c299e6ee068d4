"""quillfen ingest over folders holding entries that are not text files: each is
skipped with a warning, none hangs or aborts the ingest, and nothing prints a
traceback. Each run is a child process with a timeout, since a hang is the fault."""

from __future__ import annotations

import os
import socket
import sqlite3
import subprocess
import sys

import pytest

from test_cli import SCRIPT

TIMEOUT = 60


def stored_ids(db):
    with sqlite3.connect(db) as connection:
        return sorted(row[0] for row in connection.execute("SELECT document_id FROM documents"))


def fifo(notes):
    os.mkfifo(notes / "pipe.txt")
    return "pipe.txt"


def unix_socket(notes):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    cwd = os.getcwd()
    os.chdir(notes)  # socket paths are short; the test folder's may not be
    try:
        sock.bind("sock.txt")
    finally:
        os.chdir(cwd)
        sock.close()
    return "sock.txt"


def symlink(target, name):
    def make(notes):
        os.symlink(target, notes / name)
        return name

    return make


def non_utf8_file(notes):
    (notes / os.fsdecode(b"caf\xe9.txt")).write_text("a cafe note")
    return os.fsdecode(b"caf\xe9.txt")


def non_utf8_folder(notes):
    folder = notes / os.fsdecode(b"dir\xff")
    folder.mkdir()
    (folder / "inner.txt").write_text("an inner note")
    return os.fsdecode(b"dir\xff")


def binary(notes):
    (notes / "blob.bin").write_bytes(b"\x00\x01\x02binary")
    return "blob.bin"


def not_utf8_text(notes):
    (notes / "latin1.txt").write_bytes("caf\xe9 au lait".encode("latin-1"))
    return "latin1.txt"


# (maker, expected warning, exit status): skipped entries leave the status at 0, a
# file that cannot be read makes it 1 once every other file is stored.
CASES = {
    "fifo": (fifo, "skipping: 'notes/pipe.txt' is a FIFO, not a regular file", 0),
    "socket": (unix_socket, "skipping: 'notes/sock.txt' is a socket, not a regular file", 0),
    "device": (symlink("/dev/null", "null.txt"), "skipping: 'notes/null.txt' is a character device", 0),
    "broken-link": (symlink("nowhere.txt", "gone.txt"), "skipping: 'notes/gone.txt' is a broken symbolic link", 0),
    "link-loop": (symlink("loop.txt", "loop.txt"), "skipping: 'notes/loop.txt' is a broken symbolic link", 0),
    "non-utf8-name": (non_utf8_file, "skipping 'notes/caf\\xe9.txt': its name is not valid UTF-8", 0),
    "non-utf8-folder": (non_utf8_folder, "skipping 'notes/dir\\xff': its name is not valid UTF-8", 0),
    "binary": (binary, "skipping: 'notes/blob.bin' looks binary", 0),
    "not-utf8-text": (not_utf8_text, "skipping: 'notes/latin1.txt' is not UTF-8 text", 0),
    # Reading /proc/self/mem from its start fails with an I/O error, even for root.
    "read-error": (symlink("/proc/self/mem", "mem.txt"), "cannot read 'notes/mem.txt': Input/output error", 1),
}


def ingest(cwd, *paths):
    return subprocess.run([SCRIPT, "ingest", *paths, "--dim", "16"], cwd=cwd, capture_output=True, text=True,
                          errors="backslashreplace", timeout=TIMEOUT)


@pytest.mark.parametrize("name", list(CASES))
def test_a_bad_entry_in_a_folder_is_skipped_and_the_rest_stored(tmp_path, name):
    make, warning, status = CASES[name]
    notes = tmp_path / "notes"
    notes.mkdir()
    (notes / "good.txt").write_text("green tea at eighty degrees")
    (notes / "zz-last.txt").write_text("after the bad entry in walk order")
    make(notes)

    proc = ingest(tmp_path, "notes")
    assert "Traceback" not in proc.stderr
    assert warning in proc.stderr
    assert proc.returncode == status, proc.stderr
    if status:
        assert proc.stderr.splitlines()[-1] == (
            "quillfen: error: 1 file could not be stored (see the warnings above); the others were")
    assert stored_ids(tmp_path / "quillfen.db") == ["notes/good.txt", "notes/zz-last.txt"]


def test_bad_entries_named_directly_are_skipped_too(tmp_path):
    notes = tmp_path / "notes"
    notes.mkdir()
    (notes / "good.txt").write_text("green tea at eighty degrees")
    named = [os.path.join("notes", make(notes)) for make, _, _ in CASES.values()]
    proc = ingest(tmp_path, *named, "notes/good.txt")
    assert "Traceback" not in proc.stderr
    assert proc.returncode == 1
    for _, warning, _ in CASES.values():
        assert warning.split("'")[1] in proc.stderr
    assert stored_ids(tmp_path / "quillfen.db") == ["notes/good.txt"]
