"""chunk_text: token windows, their positions, and argument errors."""

import threading

import pytest

from _quillfen_ext import Chunk, chunk_text


def windows(text, window, overlap):
    return [(c.text, c.start_token, c.end_token) for c in chunk_text(text, window, overlap)]


@pytest.mark.parametrize(
    ("text", "window", "overlap", "expected"),
    [
        ("", 3, 1, []),
        ("  \n\t ", 3, 1, []),
        ("a b c d e", 3, 1, [("a b c", 0, 3), ("c d e", 2, 5)]),
        ("a b c d", 3, 0, [("a b c", 0, 3), ("d", 3, 4)]),
        ("a b c d e f", 4, 3, [("a b c d", 0, 4), ("b c d e", 1, 5), ("c d e f", 2, 6)]),
        ("  alpha\n\n\tbeta  ", 8, 0, [("alpha beta", 0, 2)]),
        ("x" * 5000, 2, 1, [("x" * 5000, 0, 1)]),
        ("nul\0inside no\u00a0break", 8, 0, [("nul\0inside no\u00a0break", 0, 2)]),
        ("a b c", 3, 2, [("a b c", 0, 3)]),
        ("a b c d e f g", 2, 0, [("a b", 0, 2), ("c d", 2, 4), ("e f", 4, 6), ("g", 6, 7)]),
        ("a b", 2**64 - 1, 0, [("a b", 0, 2)]),
    ],
)
def test_windows(text, window, overlap, expected):
    assert windows(text, window, overlap) == expected


def test_consecutive_windows_share_exactly_the_overlap():
    words = [f"w{i}" for i in range(103)]
    chunks = chunk_text(" ".join(words), 10, 3)
    assert chunks[0].start_token == 0 and chunks[-1].end_token == len(words)
    # 1 + ceil((n - window) / stride) windows
    assert len(chunks) == 1 + -(-(len(words) - 10) // 7)
    for i, (a, b) in enumerate(zip(chunks, chunks[1:])):
        assert b.start_token == (i + 1) * 7
        assert a.end_token - b.start_token == 3
    for c in chunks:
        assert c.text.split(" ") == words[c.start_token : c.end_token]


@pytest.mark.parametrize(
    ("window", "overlap", "message"),
    [
        (0, 0, "chunk_text: window_tokens must be greater than zero"),
        (0, 5, "chunk_text: window_tokens must be greater than zero"),
        (2, 2, "chunk_text: overlap_tokens must be less than window_tokens"),
        (2, 5, "chunk_text: overlap_tokens must be less than window_tokens"),
    ],
)
def test_argument_errors_in_order_even_for_empty_text(window, overlap, message):
    for text in ("a", ""):
        with pytest.raises(ValueError) as info:
            chunk_text(text, window, overlap)
        assert str(info.value) == message


def test_keywords_and_conversion_errors():
    chunks = chunk_text(text="a b", window_tokens=1, overlap_tokens=0)
    assert [(c.text, c.start_token, c.end_token) for c in chunks] == [("a", 0, 1), ("b", 1, 2)]
    for args in [(b"a b", 2, 0), ("a", -1, 0), ("a", 2, -1), ("a", 2**64, 0), ("\ud800", 2, 0)]:
        with pytest.raises(TypeError):
            chunk_text(*args)
    with pytest.raises(TypeError):
        chunk_text("a b", 2)


def test_chunks_are_read_only_results():
    chunk = chunk_text("a b", 2, 0)[0]
    assert isinstance(chunk, Chunk)
    with pytest.raises(AttributeError):
        chunk.text = "other"
    with pytest.raises(TypeError):
        Chunk()


def test_docstring_and_parallel_calls():
    assert chunk_text.__doc__.splitlines()[-1] == (
        "Split `text` into overlapping token windows. See chunking for the exact contract."
    )
    text = " ".join(f"t{i}" for i in range(20000))
    expected = windows(text, 64, 8)
    results = []

    def run():
        results.append(windows(text, 64, 8))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4
