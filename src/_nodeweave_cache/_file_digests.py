"""The digests of the files that a run's Files name: XXH3-128 of their bytes,
each read once and then found again by the file's status.

A file's status here is its device, inode, size, mtime and ctime. A digest
taken by a run holds while the file keeps that status: for the rest of the
run, and, kept in the cache's index (_store.Store.file_digest), for the runs
after it, so that an unchanged file is not read again. The ctime is part of it
because no program can set it: a file rewritten and given its old mtime back
(cp -p, rsync -t, tar) has a new ctime.

A status can look unchanged after a change all the same: a file system stamps
a change with a clock of coarse steps (milliseconds; two seconds on FAT), so
two writes of one size within a step leave the same status. A digest is kept
past the moment it was taken only for a file whose last change (mtime and
ctime) lay SETTLED_NS before that moment: any later change is stamped later,
and shows. A file changed more lately is read again at each look-up after the
run calls a node (which may have written it): the fingerprint's memo keeps it
until then.
"""

from __future__ import annotations

import os
import sqlite3
import stat
import struct
import time
from typing import Any

import xxhash

__all__ = ["FileDigests", "SETTLED_NS"]

SETTLED_NS = 2_000_000_000

# Reads of this size keep the buffer in the core's cache while XXH3 goes over it.
_CHUNK = 1 << 18

_OPEN_FLAGS = os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK  # a FIFO put in a file's place opens, then is refused

# The status as the index keeps it: a blob, since a device or inode number may
# not fit SQLite's signed 64-bit integers.
_STATUS = struct.Struct("<QQQqq")

Status = tuple[int, int, int, int, int]


def _status(result: os.stat_result) -> Status:
    return result.st_dev, result.st_ino, result.st_size, result.st_mtime_ns, result.st_ctime_ns


def _check_regular(result: os.stat_result) -> None:
    """Raises OSError for what is not a regular file: reading a FIFO or a device
    would take the bytes the node was to read, or never end."""
    if stat.S_ISDIR(result.st_mode):
        raise IsADirectoryError(21, "Is a directory")
    if not stat.S_ISREG(result.st_mode):
        raise OSError("not a regular file")


def content_digest(path: str) -> tuple[bytes, Status, bool]:
    """(XXH3-128 of the file's bytes, its status, whether the digest may be kept
    past now). Raises OSError when the file cannot be read."""
    started = time.time_ns()  # before the first byte: a change after it is stamped later
    fd = os.open(path, _OPEN_FLAGS)
    try:
        before = os.fstat(fd)
        _check_regular(before)
        hasher = xxhash.xxh3_128()
        update = hasher.update
        # One buffer for the whole file; a small file's no larger than the file.
        buffer = bytearray(min(_CHUNK, before.st_size + 1))
        view = memoryview(buffer)
        while read := os.readv(fd, [buffer]):
            update(view[:read])
        after = os.fstat(fd)
    finally:
        os.close(fd)
    status = _status(before)
    last_change = max(before.st_mtime_ns, before.st_ctime_ns)
    # A status that moved while it was read belongs to no one content.
    settled = status == _status(after) and started - last_change >= SETTLED_NS
    return hasher.digest(), status, settled


class FileDigests:
    """One run's digests of files, by absolute path: those of settled files for
    the whole run, found in the cache's index or taken and then kept there at
    the run's end. Called under the interpreter lock from the run's threads;
    two threads may read one file at once, and take one digest."""

    __slots__ = ("_store", "_settled")

    def __init__(self, store: Any) -> None:
        """`store`: the cache's open _store.Store, or None to keep nothing past the run."""
        self._store = store
        self._settled: dict[str, tuple[Status, bytes]] = {}

    def digest(self, path: str, fresh: dict[str, tuple[Status, bytes]]) -> bytes:
        """The digest of the bytes of the file at `path`; `fresh` keeps those of
        files changed lately, for as long as its owner (a fingerprint memo) lives.
        Raises OSError when the file cannot be read."""
        # Absolute as the open below finds it: joined to the working folder, not
        # normalised (a/.. is not . when a is a link).
        absolute = os.path.join(os.getcwd(), path)
        result = os.stat(absolute)
        _check_regular(result)
        status = _status(result)
        for known in (self._settled.get(absolute), fresh.get(absolute)):
            if known is not None and known[0] == status:
                return known[1]
        remembered = self._remembered(absolute, status)
        if remembered is not None:
            self._settled[absolute] = (status, remembered)
            return remembered
        digest, status, settled = content_digest(absolute)
        if settled:
            self._settled[absolute] = (status, digest)
            if self._store is not None:
                self._store.remember_file(os.fsencode(absolute), _STATUS.pack(*status), digest)
        else:
            fresh[absolute] = (status, digest)
        return digest

    def _remembered(self, absolute: str, status: Status) -> bytes | None:
        if self._store is None:
            return None
        try:
            found: bytes | None = self._store.file_digest(os.fsencode(absolute), _STATUS.pack(*status))
        except sqlite3.Error:
            return None  # an index that cannot be read: the file is read instead
        return found
