"""The cache's folder: an index in SQLite and one file per stored result.

    <folder>/index.sqlite          key -> size, last use (WAL mode: readers never wait);
                                   a file's path and status -> its content's digest
    <folder>/entries/ab/ab12...    one entry: the results' pickle and its buffers

An entry's file is written under a temporary name and renamed into place before
the index names it, so that a crash leaves at most a file no row names, never a
row whose file is half written. The index files a run's entries together, at
the run's end (or every FILED_AT_ONCE entries): until then only this process
finds them. Each file carries its length and an XXH3-128
checksum of its contents: a truncated or corrupt file is found before its pickle
is loaded, and reads as a miss.

Several processes may use one folder at once: SQLite's locks order their writes
to the index, and two processes that store one key write the same results under
one name. The entries are pickles, which run code when loaded, so the folder is
its user's alone: made with mode 0700, and refused when another user owns it or
may write it, or its index or entries. A store holds its entries folder open and
reaches every entry through it, never through a symbolic link: a folder renamed
away and replaced leaves it reading the one it checked.
"""

from __future__ import annotations

import contextlib
import errno
import os
import pickle
import shlex
import sqlite3
import stat
import struct
import threading
import time
import weakref
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import Any, TypeVar

import xxhash

__all__ = ["Store", "StoreUnavailable", "IndexClosed", "check_private", "INDEX_NAME"]

INDEX_NAME = "index.sqlite"
ENTRIES_NAME = "entries"
_PREFIXES = frozenset(f"{prefix:02x}" for prefix in range(256))
_KEY_CHARACTERS = frozenset("0123456789abcdef")  # a key is a hex digest

# What the store opens inside its folder is never a symbolic link's target, nor
# left open in a program the process runs. A FIFO planted for an entry opens at
# once (and reads as a broken entry) rather than block the look-up.
_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
_INNER_FOLDER_FLAGS = _FOLDER_FLAGS | os.O_NOFOLLOW
_READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
_CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC

# An entry: MAGIC, the checksum of all that follows it, the count of buffers,
# the lengths of the pickle and of each buffer, the pickle, the buffers.
MAGIC = b"nodeweave-entry1"
_CHECKSUM = struct.Struct("<16s")
_COUNT = struct.Struct("<I")
_LENGTH = struct.Struct("<Q")
_HEADER_SIZE = len(MAGIC) + _CHECKSUM.size + _COUNT.size

SCHEMA = """
CREATE TABLE IF NOT EXISTS entries (
    key TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    last_used REAL NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS entries_by_use ON entries (last_used);
CREATE TABLE IF NOT EXISTS files (
    path BLOB PRIMARY KEY,
    status BLOB NOT NULL,
    digest BLOB NOT NULL
) WITHOUT ROWID;
"""


# Seconds a process waits for another's lock on the index before it gives up.
_LOCK_PATIENCE = 60.0

# Seconds SQLite itself waits for such a lock before a statement fails with
# "database is locked". It waits in C, where no Python signal handler runs: a
# Ctrl-C would wait with it. So it waits briefly, and _patiently the rest.
_BUSY_TIMEOUT = 0.02

# Entries written before the index files them at once, at the latest.
FILED_AT_ONCE = 64


class StoreUnavailable(Exception):
    """The folder cannot be written (read-only, missing permissions, a full disk
    at its creation): a run goes uncached. Its argument says why."""


class IndexClosed(Exception):
    """The store's index is closed, as it is once Python exits: a daemon thread's
    run may still go on then."""

    def __init__(self) -> None:
        super().__init__("the cache's index is closed: this process is exiting")


def _exposure(status: os.stat_result) -> str | None:
    """Why another user could have written what `status` describes, or None."""
    me = os.geteuid()
    if status.st_uid != me:
        return f"belongs to user id {status.st_uid}, not to this process's user (id {me})"
    if stat.S_ISLNK(status.st_mode):
        return "is a symbolic link, which the cache never makes"
    if status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return f"may be written by other users (mode {stat.S_IMODE(status.st_mode):04o})"
    return None


def check_private(status: os.stat_result, path: Path | str, what: str, remedy: str) -> None:
    """Raises PermissionError, ending with `remedy`, when what `status` describes
    (the `what` at `path`) is another user's or others may write it."""
    exposure = _exposure(status)
    if exposure is not None:
        raise PermissionError(
            f"nodeweave.Cache: the {what} {path} {exposure}: its entries are pickles, which run code when they are "
            f"loaded, so a cache folder must be its user's alone; {remedy}")


def _unlink(path: str, folder_fd: int) -> None:
    try:
        os.unlink(path, dir_fd=folder_fd)
    except FileNotFoundError:
        pass


def _make_folder(path: str, folder_fd: int) -> None:
    try:
        os.mkdir(path, 0o700, dir_fd=folder_fd)
    except FileExistsError:  # another process of this user's made it meanwhile
        pass


def _make_entries(folder_fd: int) -> int:
    """A descriptor of the entries folder, made with every prefix's folder at
    once: a store then makes none, and a run on a new folder pays no mkdir for
    each of its first entries."""
    _make_folder(ENTRIES_NAME, folder_fd)
    entries_fd = os.open(ENTRIES_NAME, _INNER_FOLDER_FLAGS, dir_fd=folder_fd)
    try:
        for prefix in _PREFIXES:
            _make_folder(prefix, entries_fd)
    except BaseException:
        os.close(entries_fd)
        raise
    return entries_fd


@contextlib.contextmanager
def _opened_folder(path: Path | str, folder_fd: int | None = None) -> Iterator[int]:
    """A descriptor of its own on the folder `path` (relative to `folder_fd`),
    to list it from its start: a listing moves the position of the open file
    it reads, which descriptors copied from one another share."""
    fd = os.open(path, _INNER_FOLDER_FLAGS, dir_fd=folder_fd)
    try:
        yield fd
    finally:
        os.close(fd)


def _write_all(fd: int, data: memoryview) -> None:
    while data:
        written = os.write(fd, data)
        data = data[written:]


def _read_all(fd: int, size: int) -> bytearray:
    content = bytearray(size)
    view = memoryview(content)
    filled = 0
    while filled < size:
        got = os.readv(fd, [view[filled:]])
        if not got:
            break
        filled += got
    if filled != size:
        raise EOFError(f"read {filled} of {size} bytes")
    return content


def _read_entry(fd: int, size: int) -> dict[str, Any] | None:
    """The results in the open entry file, or None when it is not whole and as
    written: truncated, corrupt, not a file, or a pickle whose classes are gone."""
    try:
        return decode_entry(_read_all(fd, size))
    except Exception:
        return None


_T = TypeVar("_T")


def _is_busy(error: sqlite3.OperationalError) -> bool:
    """Whether `error` is "database is locked": another process holds the lock."""
    return error.sqlite_errorcode & 0xFF == sqlite3.SQLITE_BUSY


def _never() -> bool:
    return False


def _patiently(attempt: Callable[[], _T], patience: float, closed: Callable[[], bool] = _never) -> _T:
    """attempt()'s result, trying again while another process holds the lock it
    needs, for up to `patience` seconds (then its "database is locked" error),
    or until closed() says the store closed meanwhile (then IndexClosed).

    The waits between tries are Python sleeps, which a signal interrupts: a
    Ctrl-C on the main thread lands within a try's brief wait in C."""
    deadline = time.monotonic() + patience
    pause = 0.001
    while True:
        try:
            return attempt()
        except sqlite3.OperationalError as error:
            if not _is_busy(error) or time.monotonic() >= deadline:
                raise
        if closed():
            raise IndexClosed
        time.sleep(pause)
        pause = min(2 * pause, 0.05)


def _switch_to_wal(connection: sqlite3.Connection) -> None:
    """Puts a new index in WAL mode, waiting as long as a transaction would.

    The switch takes the index's exclusive lock from inside a read, where SQLite
    does not wait for a lock but fails at once ("database is locked"): so it
    fails whenever another process opens the same new folder at that moment."""
    _patiently(lambda: connection.execute("PRAGMA journal_mode=WAL"), _LOCK_PATIENCE)


def encode_entry(writes: dict[str, Any]) -> list[memoryview]:
    """The pieces of an entry's file, in order: large buffers (numpy arrays,
    PickleBuffers) are written from where they lie, never copied into the pickle."""
    buffers: list[pickle.PickleBuffer] = []
    data = pickle.dumps(writes, protocol=5, buffer_callback=buffers.append)
    raws = []
    for buffer in buffers:
        try:
            raws.append(buffer.raw())
        except BufferError:
            raws.append(memoryview(bytes(buffer)))  # not contiguous: one copy, as in band
    lengths = b"".join(_LENGTH.pack(len(piece)) for piece in [memoryview(data), *raws])
    checked = [memoryview(_COUNT.pack(len(raws))), memoryview(lengths), memoryview(data), *raws]
    checksum = xxhash.xxh3_128()
    for piece in checked[1:]:
        checksum.update(piece)
    head = MAGIC + _CHECKSUM.pack(checksum.digest()) + bytes(checked[0])
    return [memoryview(head), *checked[1:]]


def decode_entry(content: bytearray) -> dict[str, Any]:
    """The results an entry's file holds; ValueError when it is not a whole entry."""
    view = memoryview(content)
    if len(view) < _HEADER_SIZE or view[:len(MAGIC)] != MAGIC:
        raise ValueError("not an entry")
    (expected,) = _CHECKSUM.unpack_from(view, len(MAGIC))
    (count,) = _COUNT.unpack_from(view, len(MAGIC) + _CHECKSUM.size)
    at = _HEADER_SIZE
    lengths = []
    for _ in range(count + 1):
        if at + _LENGTH.size > len(view):
            raise ValueError("truncated")
        lengths.append(_LENGTH.unpack_from(view, at)[0])
        at += _LENGTH.size
    if at + sum(lengths) != len(view):
        raise ValueError("truncated")
    checksum = xxhash.xxh3_128()
    checksum.update(view[len(MAGIC) + _CHECKSUM.size + _COUNT.size:])
    if checksum.digest() != expected:
        raise ValueError("checksum mismatch")
    pieces = []
    for length in lengths:
        pieces.append(view[at:at + length])
        at += length
    writes = pickle.loads(pieces[0], buffers=pieces[1:])
    if not isinstance(writes, dict):
        raise ValueError("not a dict of results")
    return writes


# Index connections a forked child inherited: never closed there (the parent's
# to close), and kept, since letting one go closes it.
_inherited_connections: list[sqlite3.Connection] = []


def _close_connection(connection: sqlite3.Connection, lock: threading.Lock, pid: int) -> None:
    if os.getpid() != pid:
        _inherited_connections.append(connection)
        return
    # Under the store's lock: closing the connection while another thread steps
    # a statement on it crashes the process, as at exit with a daemon thread's
    # run going on. The store is closed to the threads that take the lock next.
    with lock:
        connection.close()


# The stores open in this process, and those whose locks a fork holds.
_open_stores: weakref.WeakSet[Store] = weakref.WeakSet()
_held_across_fork: list[Store] = []


def _hold_stores_for_fork() -> None:
    # A fork waits for every store's lock, so that no other thread is inside
    # SQLite then: the child would inherit its mutexes held and its record of
    # the file's locks mid-change, and block in its first statement. Only the
    # thread that forks goes on in the child, and lets the locks go there.
    _held_across_fork.extend(_open_stores)  # held strongly: one let go of now would close, under its lock
    for store in _held_across_fork:
        store._lock.acquire()


def _release_stores_after_fork() -> None:
    for store in _held_across_fork:
        store._lock.release()
    _held_across_fork.clear()


os.register_at_fork(before=_hold_stores_for_fork, after_in_parent=_release_stores_after_fork,
                    after_in_child=_release_stores_after_fork)


class Store:
    """One process's handle on a cache folder, shared by the threads of its runs.
    Its index connection and its entries folder's descriptor close when the
    store goes (with its Cache); at exit, the connection closes, and the
    descriptor goes with the process."""

    def __init__(self, path: Path) -> None:
        """Opens (and first makes) the folder and its index. Raises PermissionError
        for a folder that is not its user's alone, StoreUnavailable for one that
        cannot be written."""
        self.path = path
        self._entries = path / ENTRIES_NAME
        self._entries_text = str(self._entries)  # a look-up names its entry from it at a str's speed
        self._index = path / INDEX_NAME
        # What others wrote into the entries stays once their modes are put
        # right: only removing them undoes it.
        self._entries_remedy = (
            f"the folder's entries may have been written by someone else: remove them and make it private with "
            f"rm -rf {shlex.quote(self._entries_text)} && chmod -R go-w {shlex.quote(str(path))}")
        self._lock = threading.Lock()
        self._pid = os.getpid()
        _open_stores.add(self)
        # Rows of entries this process wrote and has not filed yet: a commit
        # for every entry would cost a write to the index each. So with the
        # digests of files it read.
        self._unfiled: dict[str, tuple[int, float]] = {}
        self._unfiled_files: dict[bytes, tuple[bytes, bytes]] = {}
        try:
            path.mkdir(mode=0o700, parents=True)
            made = True
        except FileExistsError:
            made = False
        except OSError as error:
            raise StoreUnavailable(f"cannot make the folder: {error.strerror or error}") from error
        try:
            folder_fd = os.open(path, _FOLDER_FLAGS)
        except NotADirectoryError as error:
            raise StoreUnavailable("it is not a folder") from error
        except OSError as error:
            raise StoreUnavailable(f"cannot open the folder: {error.strerror or error}") from error
        try:
            if made:
                os.fchmod(folder_fd, 0o700)  # whatever the umask left
            entries_fd = self._open_entries(folder_fd)
        finally:
            os.close(folder_fd)
        # Every entry is reached through this descriptor, until the store closes.
        self._entries_fd = entries_fd
        self._entries_closer = weakref.finalize(self, os.close, entries_fd)
        # Not at exit, where a daemon thread's run may still reach its entries
        # through it: the process's end closes it.
        self._entries_closer.atexit = False
        try:
            with self._lock:  # a fork waits for it (_hold_stores_for_fork)
                self._open_index()
        except (OSError, sqlite3.Error) as error:
            self._entries_closer()
            raise StoreUnavailable(str(error)) from error

    def _open_entries(self, folder_fd: int) -> int:
        """A descriptor of the entries folder, made if new, once the folder, its
        index and its entries' folders are found to be this user's alone."""
        try:
            entries_fd: int | None = os.open(ENTRIES_NAME, _INNER_FOLDER_FLAGS, dir_fd=folder_fd)
        except FileNotFoundError:
            entries_fd = None
        except OSError as error:  # a file or a link in its place
            raise StoreUnavailable(f"cannot open {self._entries}: {error.strerror or error}") from error
        try:
            self._check_private(folder_fd, entries_fd)
            if not os.access(self.path, os.W_OK):
                raise StoreUnavailable("the folder is read-only")
            if entries_fd is None:
                try:
                    entries_fd = _make_entries(folder_fd)
                except OSError as error:
                    raise StoreUnavailable(str(error)) from error
        except BaseException:
            if entries_fd is not None:
                os.close(entries_fd)
            raise
        return entries_fd

    def _check_private(self, folder_fd: int, entries_fd: int | None) -> None:
        """Raises PermissionError unless the folder, its index (and SQLite's files
        beside it), and its entries folder and each prefix's folder in it are
        this user's alone."""
        index = []
        for name in (INDEX_NAME, f"{INDEX_NAME}-wal", f"{INDEX_NAME}-shm"):
            with contextlib.suppress(FileNotFoundError):
                index.append((os.stat(name, dir_fd=folder_fd, follow_symlinks=False), f"{self.path}/{name}"))
        tree = []
        if entries_fd is not None:
            tree.append((os.fstat(entries_fd), self._entries_text))
            with _opened_folder(".", entries_fd) as listing_fd, os.scandir(listing_fd) as listing:
                tree.extend((item.stat(follow_symlinks=False), f"{self._entries_text}/{item.name}")
                            for item in listing if item.name in _PREFIXES)
        if any(_exposure(status) for status, _ in tree):
            remedy = self._entries_remedy
        else:
            remedy = (f"give the Cache a folder of yours, or make this one private with chmod -R go-w "
                      f"{shlex.quote(str(self.path))}")
        check_private(os.fstat(folder_fd), self.path, "cache folder", remedy)
        for status, path in index:
            check_private(status, path, "cache index", remedy)
        for status, path in tree:
            check_private(status, path, "cache entries folder", remedy)

    def _open_index(self) -> None:
        self._connection = self._connect()
        self._closer = weakref.finalize(self, _close_connection, self._connection, self._lock, self._pid)

    def _connect(self) -> sqlite3.Connection:
        created = not self._index.exists()
        connection = sqlite3.connect(self._index, timeout=_BUSY_TIMEOUT, isolation_level=None, check_same_thread=False)
        try:
            if created:
                os.chmod(self._index, 0o600)
            # Commits without an fsync each (in WAL mode, and while a new index
            # switches to it): a crash may lose the latest rows, never corrupt
            # the index, and an entry lost is a miss.
            connection.execute("PRAGMA synchronous=NORMAL")
            _switch_to_wal(connection)
            _patiently(lambda: connection.executescript(SCHEMA), _LOCK_PATIENCE)
        except BaseException:
            connection.close()
            raise
        return connection

    def _db(self) -> sqlite3.Connection:
        """The index's connection, for a thread that holds the store's lock.
        Raises IndexClosed once the store is closed, or closing."""
        if os.getpid() != self._pid:
            # A forked child: the parent's connection is not its to use, nor to close.
            self._pid = os.getpid()
            self._closer.detach()
            _inherited_connections.append(self._connection)
            self._open_index()
        if self._closing():
            raise IndexClosed
        return self._connection

    def _closing(self) -> bool:
        """Whether the index is closed, or about to be: its closer is under way."""
        return not self._closer.alive

    def _write(self, write: Callable[[sqlite3.Connection], _T], *, wait: bool = True) -> _T:
        """write(db)'s result, in a transaction that holds the index's write lock
        from its start, so that what it reads stays true until it commits. Waits
        for another process's lock up to _LOCK_PATIENCE; without `wait`, not at
        all ("database is locked"). Leaves no transaction open, however it ends:
        one left open would hold off every other process's writes."""
        db = self._db()
        try:
            db.rollback()  # one left open all the same (a ROLLBACK that failed): a BEGIN would fail on it
            _patiently(lambda: db.execute("BEGIN IMMEDIATE"), _LOCK_PATIENCE if wait else 0.0, self._closing)
            written = write(db)
            db.execute("COMMIT")
            return written
        finally:
            # One call, a no-op after the COMMIT. Python runs a signal handler only
            # where a call returns, a function starts or a loop turns: a Ctrl-C's
            # KeyboardInterrupt may land anywhere above, right after the BEGIN
            # too, but not between here and this call.
            db.rollback()

    @staticmethod
    def entry_path(key: str) -> str:
        """The entry's path within the entries folder (the store's descriptor)."""
        return f"{key[:2]}/{key}"

    # ---- entries ---------------------------------------------------------------

    def load(self, key: str) -> dict[str, Any] | None:
        """The results stored under `key`, or None. An entry that cannot be read
        whole and as written is removed, and is a miss. Raises PermissionError
        for an entry file that is not this user's alone."""
        with self._lock:
            if key not in self._unfiled:
                try:
                    row = self._db().execute("SELECT size FROM entries WHERE key = ?", (key,)).fetchone()
                except IndexClosed:
                    return None  # Python is exiting: a daemon thread's run goes on uncached
                if row is None:
                    return None
        name = self.entry_path(key)
        # Before a byte of its pickle is read, a file another user could have
        # written, or a link to one, refuses the run, and stays for its user to see.
        try:
            fd = os.open(name, _READ_FLAGS, dir_fd=self._entries_fd)
        except OSError as error:
            if error.errno == errno.ELOOP:
                link = os.stat(name, dir_fd=self._entries_fd, follow_symlinks=False)
                check_private(link, f"{self._entries_text}/{name}", "cache entry", self._entries_remedy)
            self.remove(key)  # missing
            return None
        try:
            status = os.fstat(fd)
            check_private(status, f"{self._entries_text}/{name}", "cache entry", self._entries_remedy)
            writes = _read_entry(fd, status.st_size)
        finally:
            os.close(fd)
        if writes is None:
            self.remove(key)
        return writes

    def save(self, key: str, writes: dict[str, Any]) -> None:
        """Stores `writes` under `key`. Raises pickle's errors for results that
        cannot be pickled, OSError and sqlite3.Error when the folder cannot take it."""
        pieces = encode_entry(writes)
        final = self.entry_path(key)
        # A name no one can guess, made anew: nothing planted under it is
        # written through.
        temporary = f"{key[:2]}/.{key}.{os.urandom(8).hex()}.tmp"
        try:
            fd = os.open(temporary, _CREATE_FLAGS, 0o600, dir_fd=self._entries_fd)
        except FileNotFoundError:  # its prefix's folder removed (clear() while a run stored)
            _make_folder(key[:2], self._entries_fd)
            fd = os.open(temporary, _CREATE_FLAGS, 0o600, dir_fd=self._entries_fd)
        try:
            try:
                for piece in pieces:
                    _write_all(fd, piece)
            finally:
                os.close(fd)
            os.replace(temporary, final, src_dir_fd=self._entries_fd, dst_dir_fd=self._entries_fd)
        except BaseException:
            _unlink(temporary, self._entries_fd)
            raise
        with self._lock:
            self._unfiled[key] = (sum(piece.nbytes for piece in pieces), time.time())
            if len(self._unfiled) % FILED_AT_ONCE == 0:
                # Without waiting for another process's lock: on a worker thread
                # such a wait would hold up the run's end, even after a Ctrl-C.
                # What another process keeps from filing here, the run's end files.
                self._file(wait=False)

    def file(self, *, wait: bool = True) -> None:
        """Files the entries written so far in the index, where other processes
        find them (each run's end does), and the digests of files remembered.
        Without `wait`, only if no other process holds the index's lock: else
        they stay unfiled until a later call."""
        with self._lock:
            self._file(wait=wait)

    def _file(self, *, wait: bool = True) -> None:
        if not self._unfiled and not self._unfiled_files:
            return
        rows = [(key, size, when) for key, (size, when) in self._unfiled.items()]
        file_rows = [(path, status, digest) for path, (status, digest) in self._unfiled_files.items()]

        def write(db: sqlite3.Connection) -> None:
            db.executemany("INSERT OR REPLACE INTO entries (key, size, last_used) VALUES (?, ?, ?)", rows)
            db.executemany("INSERT OR REPLACE INTO files (path, status, digest) VALUES (?, ?, ?)", file_rows)

        try:
            self._write(write, wait=wait)
        except IndexClosed:
            return  # Python is exiting: what a daemon thread's run stored stays unfiled
        except sqlite3.OperationalError as error:
            if wait or not _is_busy(error):
                raise
            return
        self._unfiled.clear()
        self._unfiled_files.clear()

    # ---- digests of files -------------------------------------------------------

    def file_digest(self, path: bytes, status: bytes) -> bytes | None:
        """The digest remembered for the file at the absolute `path` while it
        has `status` (_file_digests' packing), or None."""
        with self._lock:
            pending = self._unfiled_files.get(path)
            if pending is not None:
                return pending[1] if pending[0] == status else None
            try:
                row = self._db().execute("SELECT status, digest FROM files WHERE path = ?", (path,)).fetchone()
            except IndexClosed:
                return None
        if row is None or row[0] != status:
            return None
        digest: bytes = row[1]
        return digest

    def remember_file(self, path: bytes, status: bytes, digest: bytes) -> None:
        """Keeps `digest` for the file at `path` while it has `status`: filed in
        the index with the entries."""
        with self._lock:
            self._unfiled_files[path] = (status, digest)

    def remove(self, key: str) -> None:
        try:
            with self._lock:
                self._unfiled.pop(key, None)
                self._write(lambda db: db.execute("DELETE FROM entries WHERE key = ?", (key,)), wait=False)
            _unlink(self.entry_path(key), self._entries_fd)
        except (OSError, sqlite3.Error, IndexClosed):
            pass  # a folder that cannot be written, or an index busy, keeps it: it stays a miss

    def touch(self, used: Iterable[tuple[float, str]]) -> None:
        """Marks entries as used at the given times, for eviction's order."""
        with self._lock:
            try:
                self._write(lambda db: db.executemany(
                    "UPDATE entries SET last_used = max(last_used, ?) WHERE key = ?", used))
            except IndexClosed:
                pass  # Python is exiting: the order stays as it was

    # ---- the whole ------------------------------------------------------------

    def count(self) -> int:
        with self._lock:
            self._file()
            return int(self._db().execute("SELECT count(*) FROM entries").fetchone()[0])

    def size(self) -> int:
        with self._lock:
            self._file()
            return int(self._db().execute("SELECT coalesce(sum(size), 0) FROM entries").fetchone()[0])

    def evict(self, max_bytes: int) -> None:
        """Removes the least recently used entries until the rest take at most `max_bytes`."""
        def evict_rows(db: sqlite3.Connection) -> list[str]:
            evicted = []
            total = db.execute("SELECT coalesce(sum(size), 0) FROM entries").fetchone()[0]
            if total > max_bytes:
                for key, size in db.execute("SELECT key, size FROM entries ORDER BY last_used, key"):
                    evicted.append(key)
                    total -= size
                    if total <= max_bytes:
                        break
                db.executemany("DELETE FROM entries WHERE key = ?", ((key,) for key in evicted))
            return evicted

        with self._lock:
            self._file()
            try:
                evicted = self._write(evict_rows)
            except IndexClosed:
                return  # Python is exiting: the next run's end evicts
        for key in evicted:
            # A row written while others could write the index may name any path.
            if key and _KEY_CHARACTERS.issuperset(key):
                _unlink(self.entry_path(key), self._entries_fd)

    def clear(self) -> None:
        def clear_rows(db: sqlite3.Connection) -> None:
            db.execute("DELETE FROM entries")
            db.execute("DELETE FROM files")

        with self._lock:
            self._unfiled.clear()
            self._unfiled_files.clear()
            self._write(clear_rows)
        with _opened_folder(".", self._entries_fd) as entries_fd, os.scandir(entries_fd) as listing:
            for item in listing:
                if item.is_dir(follow_symlinks=False):
                    with _opened_folder(item.name, entries_fd) as folder_fd, os.scandir(folder_fd) as entries:
                        for entry in entries:
                            _unlink(entry.name, folder_fd)
                else:
                    _unlink(item.name, entries_fd)

    def close(self) -> None:
        self._closer()  # under the lock, and only in the process that opened the index
        with self._lock:
            # A look-up after this fails, rather than read whatever folder
            # comes to have the descriptor's number.
            self._entries_fd = -1
            self._entries_closer()

