"""Benchmark harness for quillfen: `python -m bench --quick | --full | --smoke`.

Every speed figure is reported next to a baseline measured in the same run, as a
ratio, with the raw medians beside it. Results go to bench/results/ as Markdown,
JSON and a recall/QPS plot for the dense comparison.
"""
