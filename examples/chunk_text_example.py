"""Splits the sample texts into overlapping token windows and prints them."""

from pathlib import Path

from quillfen import chunk_text

for path in sorted((Path(__file__).parent / "sample").iterdir()):
    chunks = chunk_text(path.read_text(encoding="utf-8"), window_tokens=40, overlap_tokens=8)
    print(f"{path.name}: {len(chunks)} chunks")
    for chunk in chunks:
        print(f"  [{chunk.start_token:3}-{chunk.end_token:3}) {chunk.text[:70]}...")
