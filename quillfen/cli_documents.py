"""The command line's document commands: ``quillfen delete`` and ``quillfen get``."""

from __future__ import annotations

import argparse
import json
import time
from typing import Any, Callable, Dict

from rich.console import Console
from rich.markup import escape

from .cli_support import CliError, closing, open_existing
from .where_options import add_where_options, combined_filter

Command = Callable[[argparse.Namespace, Console, Console], int]


def add_document_commands(commands: Any, common: argparse.ArgumentParser) -> None:
    """Adds ``delete`` and ``get`` to the subcommands ``commands``; ``common`` holds --db."""
    delete = commands.add_parser("delete", parents=[common], help="delete stored documents by id or by filter")
    delete.add_argument("ids", nargs="*", metavar="ID", help="ids of the documents (for files: their paths)")
    add_where_options(delete, "documents")
    delete.add_argument("--json", action="store_true", help="print the count as JSON")

    get = commands.add_parser("get", parents=[common], help="show stored documents: metadata and chunks")
    get.add_argument("ids", nargs="+", metavar="ID", help="ids of the documents (for files: their paths)")
    get.add_argument("--json", action="store_true", help="print as JSON")


def command_delete(args: argparse.Namespace, out: Console, err: Console) -> int:
    where = combined_filter(args.where, args.where_json)
    if not args.ids and where is None:
        raise CliError("name the documents to delete: IDs, --where KEY=VALUE or --where-json")
    with closing(open_existing(args.db, writable=True), err) as engine:
        deleted = engine.delete(args.ids or None, where=where)
    if args.json:
        out.print_json(json.dumps({"deleted": deleted}))
    else:
        out.print(f"deleted {deleted} document{'' if deleted == 1 else 's'}", highlight=False)
    return 0


def _when(seconds: float) -> str:
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))
    except (OverflowError, OSError, ValueError):
        return f"at {seconds:.0f} s since 1970"  # beyond what the platform's calendar shows


def command_get(args: argparse.Namespace, out: Console, err: Console) -> int:
    with closing(open_existing(args.db), err) as engine:
        documents = engine.get(args.ids)
    if args.json:
        out.print_json(json.dumps([document.to_dict() for document in documents]))
    else:
        for document in documents:
            chunks = f"{len(document.texts)} chunk{'' if len(document.texts) == 1 else 's'}"
            out.print(f"[bold]{escape(document.id)}[/]  [dim]{chunks}[/]", highlight=False)
            if document.metadata is not None:
                metadata = document.metadata if isinstance(document.metadata, str) else json.dumps(document.metadata)
                out.print(f"  metadata: {metadata}", markup=False, highlight=False)
            for index, (text, (start, end), created) in enumerate(
                zip(document.texts, document.spans, document.created_at)
            ):
                out.print(f"  #{index}  tokens {start}-{end}  stored {_when(created)}", markup=False, highlight=False)
                out.print(f"     {text}", markup=False, highlight=False)
    missing = [document_id for document_id in dict.fromkeys(args.ids) if document_id not in
               {document.id for document in documents}]
    if missing:
        raise CliError("no document " + ", ".join(f"'{document_id}'" for document_id in missing))
    return 0


DOCUMENT_COMMANDS: Dict[str, Command] = {"delete": command_delete, "get": command_get}
