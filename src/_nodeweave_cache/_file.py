"""nodeweave.File: a path that a run's cache keys by the file's content.

A node's key sees the values it reads; a path is a str, so a file edited under
the same name was a stale hit. A File is a path all the same (os.PathLike: open()
and the libraries that read files take it as it is), and a cache fingerprints
it by its path and the bytes it names. Nothing here hashes: a run without a
cache pays for nothing, and the fingerprint (_fingerprint.py) reads the file
through the run's memo of file digests (_file_digests.py).
"""

from __future__ import annotations

import os
from typing import Any, NoReturn, final

__all__ = ["File"]


@final
class File:
    """A file that a node reads, named by its path: a cache keys it by its content

        files = [nodeweave.File(path) for path in sorted(glob.glob("data/*.csv"))]
        graph.map(per_file, over="files", item="path", gather=["summary"])

    It is os.PathLike, so a node opens it as it would the path (open(path),
    pandas.read_csv(path)). In a run given a cache, a node that reads it is
    found again only while the file holds the same bytes under the same path;
    without a cache it is only a path. Equal, and hashed, by its path as given.
    """

    __slots__ = ("_path",)
    __module__ = "nodeweave"

    _path: str

    def __init__(self, path: str | os.PathLike[str]) -> None:
        """The file at `path`, which need not exist yet"""
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"argument 'path': expected a str or os.PathLike, not {type(path).__name__}")
        text = os.fspath(path)
        if not isinstance(text, str):
            raise TypeError(f"argument 'path': expected a path as a str, not {type(text).__name__}: decode it "
                            f"with os.fsdecode")
        if not text:
            raise ValueError("argument 'path': must not be empty")
        object.__setattr__(self, "_path", text)

    @property
    def path(self) -> str:
        """The path, as given"""
        return self._path

    def __fspath__(self) -> str:
        """The path, as given: what open() and os.fspath() take"""
        return self._path

    def __str__(self) -> str:
        return self._path

    def __repr__(self) -> str:
        return f"nodeweave.File({self._path!r})"

    def __eq__(self, other: object) -> bool:
        if type(other) is not File:
            return NotImplemented
        return self._path == other._path

    def __hash__(self) -> int:
        return hash((File, self._path))

    def __reduce__(self) -> tuple[type[File], tuple[str]]:
        return File, (self._path,)

    def __setattr__(self, name: str, value: Any) -> NoReturn:
        raise AttributeError(f"nodeweave.File is immutable: make a new one for another path, not {name} = ...")

    def __delattr__(self, name: str) -> NoReturn:
        raise AttributeError("nodeweave.File is immutable")
