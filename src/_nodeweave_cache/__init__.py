"""nodeweave.Cache: node results kept in a folder, found again by a key of what
the node calls and what it reads, so that a run redoes only what changed.

Pure Python beside the extension, which exports Cache, CacheWarning and File
as nodeweave.Cache, nodeweave.CacheWarning and nodeweave.File. A run given a
cache opens a _CacheRun on it, which the extension asks around each node step:
the node's key (once a run), then a look-up with the values the node reads,
and, after a miss that succeeded, a store of what it wrote. Nothing here imports nodeweave,
since the extension imports this module while it initialises; xxhash, the
[cache] extra's, is imported when the first Cache is made.
"""

from __future__ import annotations

import functools
import os
import pathlib
import sqlite3
import threading
import time
import warnings
import weakref
from collections.abc import Callable
from typing import Any, final

from ._file import File

__all__ = ["Cache", "CacheWarning", "File"]


class CacheWarning(UserWarning):
    """A run could not use its cache wholly: a value it could not fingerprint,
    results it could not store, a folder it could not write. The run's results
    are right all the same: what could not be cached ran."""

    __module__ = "nodeweave"


def _require_xxhash() -> None:
    try:
        import xxhash  # noqa: F401
    except ImportError as error:
        raise ImportError("nodeweave.Cache needs xxhash: install it with pip install 'nodeweave[cache]'") from error


# One Cache per folder in a process that unpickles them (a dask worker gets one
# with every task): they share its open index.
_unpickled: dict[tuple[str, int | None], Cache] = {}
_unpickled_lock = threading.Lock()


def _cache_at(path: str, max_bytes: int | None) -> Cache:
    with _unpickled_lock:
        cache = _unpickled.get((path, max_bytes))
        if cache is None:
            cache = _unpickled[(path, max_bytes)] = Cache(path, max_bytes=max_bytes)
        return cache


# The caches made in this process, for a forked child to renew their locks.
_caches: weakref.WeakSet[Cache] = weakref.WeakSet()


def _renew_locks_in_child() -> None:
    # Only the thread that forked goes on in the child: a lock that another
    # thread held at that moment (opening a store, unpickling a cache) would
    # stay held for ever.
    global _unpickled_lock
    _unpickled_lock = threading.Lock()
    for cache in _caches:
        cache._lock = threading.Lock()


os.register_at_fork(after_in_child=_renew_locks_in_child)


@final
class Cache:
    """A content-addressed cache of node results in a folder: pass it as PyDag.run's cache

        cache = nodeweave.Cache(".nodeweave-cache")
        result = dag.run(inputs, cache=cache)   # again: only what changed runs

    Before a node runs, its results are looked up by a key of what it calls (its
    function's code, defaults, closure, the globals it names, its params and
    wiring, call's cache_version) and of the values it reads; a hit writes the
    stored results instead of calling it. The folder, made on first use with
    mode 0700, holds an index in SQLite and a file per entry; several processes
    may share it. With max_bytes, the least recently used entries go once the
    entries take more.
    """

    __slots__ = ("_path", "_max_bytes", "_store", "_lock", "__weakref__")
    __module__ = "nodeweave"

    def __init__(self, path: str | os.PathLike[str], *, max_bytes: int | None = None) -> None:
        """A cache in the folder `path`, made on first use; max_bytes bounds its entries' size"""
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError(f"argument 'path': expected a str or os.PathLike, not {type(path).__name__}")
        if max_bytes is not None:
            if isinstance(max_bytes, bool) or not isinstance(max_bytes, int):
                raise TypeError(f"argument 'max_bytes': expected an int or None, not {type(max_bytes).__name__}")
            if max_bytes < 0:
                raise ValueError(f"argument 'max_bytes': must be at least 0, not {max_bytes}")
        _require_xxhash()
        self._path = pathlib.Path(os.fspath(path)).absolute()
        self._max_bytes = max_bytes
        self._store: Any = None  # the open _store.Store, once used
        self._lock = threading.Lock()
        _caches.add(self)

    @property
    def path(self) -> pathlib.Path:
        """The cache's folder"""
        return self._path

    @property
    def max_bytes(self) -> int | None:
        """The bound on the entries' size in bytes, or None"""
        return self._max_bytes

    def __len__(self) -> int:
        """The number of entries"""
        store = self._existing_store()
        return 0 if store is None else store.count()

    def size(self) -> int:
        """The bytes the entries' files take"""
        store = self._existing_store()
        return 0 if store is None else store.size()

    def clear(self) -> None:
        """Removes every entry, and the digests of files kept to find unchanged ones"""
        store = self._existing_store()
        if store is not None:
            store.clear()

    def __repr__(self) -> str:
        bound = "" if self._max_bytes is None else f", max_bytes={self._max_bytes}"
        return f"nodeweave.Cache({str(self._path)!r}{bound})"

    def __reduce__(self) -> tuple[Callable[..., Cache], tuple[str, int | None]]:
        # By folder: a process that unpickles it (a dask worker) opens the same one.
        return _cache_at, (str(self._path), self._max_bytes)

    # ---- for the extension and the runs ---------------------------------------

    def _open_store(self) -> Any:
        """The open store; raises PermissionError or _store.StoreUnavailable."""
        from . import _store

        with self._lock:
            if self._store is None:
                self._store = _store.Store(self._path)
            return self._store

    def _existing_store(self) -> Any:
        if self._store is None and not self._path.exists():
            return None  # not made yet: nothing to count, and a query makes nothing
        return self._open_store()

    def _begin_run(self) -> _CacheRun:
        """The use of this cache by one run (or one dask task). Raises
        PermissionError for a folder that another user may write."""
        return _CacheRun(self)


@final
class _NodeKey:
    """What a run knows of a node it may cache: the digest of what it calls, and
    how messages name it. None of it depends on the values it reads."""

    __slots__ = ("digest", "name")

    def __init__(self, digest: bytes, name: str) -> None:
        self.digest = digest
        self.name = name


@final
class _CacheRun:
    """One run's use of a Cache: its node keys, its look-ups and stores, and the
    warnings it says once at its end. Called from the run's threads, each call
    under the interpreter lock.

    What the nodes' functions call and the values they name are fingerprinted
    once into a memo, which holds until the run calls a node: a node called may
    change a global in place, and the nodes looked up after it see the change.
    A run that finds every node in the cache calls none, and fingerprints a
    value that many nodes name once."""

    __slots__ = ("_cache", "_store", "_warned", "_used", "_memo", "_storing", "_max_bytes", "_fingerprints",
                 "_files")

    def __init__(self, cache: Cache) -> None:
        from . import _file_digests, _fingerprint, _store

        self._fingerprints = _fingerprint  # imported once here, not on every node's way
        self._cache = cache
        self._warned: dict[str, None] = {}  # said once each, in order, at the end
        self._used: dict[str, float] = {}  # hits: key -> when, for eviction's order
        self._storing = True
        self._max_bytes = cache.max_bytes
        try:
            self._store = cache._open_store()
        except _store.StoreUnavailable as error:
            self._store = None
            self._warn(f"cannot use the cache folder {cache.path} ({error}): the run went uncached")
        # For the whole run, across the memos it takes anew.
        self._files = _file_digests.FileDigests(self._store)
        self._memo = _fingerprint.Memo(self._files)

    def _warn(self, message: str) -> None:
        self._warned.setdefault(message)

    def _node_will_be_called(self) -> None:
        """Forgets the digests of what functions name: the node called may change
        a global in place, or write a file, which the next look-ups must see."""
        self._memo = self._fingerprints.Memo(self._files)

    def node(self, name: str, kind: str, function: object, params: dict[str, Any],
             inputs: tuple[tuple[str, str], ...], outputs: tuple[tuple[str, str], ...],
             plan: object, version: str | None) -> _NodeKey | None:
        """The key of what a node calls, or None when it runs uncached (said once)."""
        fingerprints = self._fingerprints
        if self._store is None:
            return None
        what = self._callable_digest(function)
        if isinstance(what, str):
            self._node_will_be_called()
            self._warn(f"{name} calls {what}")
            return None
        fingerprint = fingerprints.Fingerprint(fingerprints.KEY_DOMAIN + b" node", self._memo)
        fingerprint.value(what)
        fingerprint.value(_wiring_digest(kind, inputs, outputs, plan, version))
        if not params:
            return _NodeKey(fingerprint.digest(), name)
        try:
            fingerprint.value(sorted(params.items()))
        except (fingerprints.Unfingerprintable, RecursionError) as error:
            self._node_will_be_called()
            self._warn(f"{name} has a param that cannot be fingerprinted ({_why(error)}): {_uncached(error)}")
            return None
        return _NodeKey(fingerprint.digest(), name)

    def _callable_digest(self, function: object) -> bytes | str:
        """The digest of what calling `function` runs, or what to say of it
        where there is none."""
        fingerprints = self._fingerprints
        try:
            digest: bytes = fingerprints.Fingerprint(b"callable", self._memo).callable_digest(function)
            return digest
        except (fingerprints.Unfingerprintable, RecursionError) as error:
            return (f"{getattr(function, '__qualname__', type(function).__qualname__)} ({_why(error)}), which "
                    f"cannot be fingerprinted: {_uncached(error)}")

    def look_up(self, node: _NodeKey, reads: dict[str, Any]) -> tuple[str, dict[str, Any] | None] | None:
        """(key, the stored results or None) for the node reading `reads`, by the
        names it reads them under; None when a value cannot be fingerprinted."""
        fingerprints = self._fingerprints
        fingerprint = fingerprints.Fingerprint(fingerprints.KEY_DOMAIN, self._memo)
        fingerprint.value(node.digest)
        for name in sorted(reads):
            fingerprint.text(name)
            try:
                fingerprint.value(reads[name])
            except (fingerprints.Unfingerprintable, RecursionError) as error:
                self._node_will_be_called()
                if isinstance(error, fingerprints.UnreadableFile):
                    # The node itself will fail as its open() does, or not read it.
                    self._warn(f"{node.name} reads '{name}', {_why(error)}: it ran uncached")
                else:
                    self._warn(f"{node.name} reads '{name}', {_why(error)}, which cannot be fingerprinted: "
                               f"{_uncached(error)}")
                return None
        key = fingerprint.hexdigest()
        store = self._store
        if store is None:
            return None
        try:
            found = store.load(key)
        except sqlite3.Error as error:
            found = None
            self._warn(f"cannot read the cache index in {self._cache.path} ({error}): nodes ran uncached")
        if found is None:
            self._node_will_be_called()
        else:
            self._used[key] = time.time()
        return key, found

    def store(self, node: _NodeKey, key: str, writes: dict[str, Any]) -> None:
        """Stores what the node wrote after a miss; a fault is said once, never raised."""
        # Look-ups made while it ran, on other threads, saw what it may have changed half done.
        self._node_will_be_called()
        store = self._store
        if store is None or not self._storing:
            return
        try:
            store.save(key, writes)
        except (OSError, sqlite3.Error) as error:
            # A full disk, a folder made read-only meanwhile: the run goes on, unstored.
            self._storing = False
            self._warn(f"cannot store results in the cache folder {self._cache.path} ({_why(error)}): the rest "
                       f"of the run was not stored")
        except Exception as error:
            self._warn(f"{node.name} wrote results that cannot be pickled ({_why(error)}): they were not stored")

    def close(self, finished: bool = True) -> None:
        """Ends the run's use: files its entries, marks its hits as used, keeps
        the folder within max_bytes, and says each warning once. A run cut short
        (`finished` false: an interruption) only files its entries, and only if
        no other process holds the index: waiting there would hold the
        interruption up."""
        store = self._store
        if store is not None:
            try:
                store.file(wait=finished)
                if finished and self._used:
                    used, self._used = self._used, {}
                    store.touch((when, key) for key, when in used.items())
                if finished and self._max_bytes is not None and self._storing:
                    store.evict(self._max_bytes)
            except (OSError, sqlite3.Error) as error:
                self._warn(f"cannot update the cache index in {self._cache.path} ({error})")
        warned, self._warned = self._warned, {}
        for message in warned:
            warnings.warn(f"nodeweave.Cache: {message}", CacheWarning, stacklevel=2)


@functools.lru_cache(maxsize=1 << 16)
def _wiring_digest(kind: str, inputs: tuple[tuple[str, str], ...], outputs: tuple[tuple[str, str], ...],
                   plan: object, version: str | None) -> bytes:
    """The digest of how a node is wired: what its mappings and call's plan say,
    which never change for a built node. Kept across runs: a run of many nodes
    wired alike (a chain, a batch's branches) works each out once."""
    from ._fingerprint import Fingerprint

    fingerprint = Fingerprint(b"wiring")
    fingerprint.text(kind)
    fingerprint.value(sorted(inputs))
    fingerprint.value(sorted(outputs))
    fingerprint.value(plan)
    fingerprint.value(version)
    return fingerprint.digest()


def _uncached(error: BaseException) -> str:
    """What became of a node whose key `error` kept from being made, and what to do."""
    from ._fingerprint import UnreadableFile

    if isinstance(error, UnreadableFile):
        return "it ran uncached"  # nothing to give: the file is back once it can be read
    return ("it ran uncached. Give its type a __nodeweave_fingerprint__ method that returns plain data, or add the "
            "node with call(..., cache=False)")


def _why(error: BaseException) -> str:
    if isinstance(error, RecursionError):
        return "nested too deeply"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__
