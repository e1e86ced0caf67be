"""nodeweave.RunErrors: the group a run that collects its failures raises, with
what the run made; nodeweave.Failure, the record of one node's failure, which
Failure.of gives for any failure a run raised.

Pure Python beside the extension, which exports RunErrors and Failure from the
nodeweave module: an exception group's derive() and pickling, and a record
class, are a few plain lines here. Nothing here imports nodeweave, since the
extension imports this module while it initialises.
"""

from __future__ import annotations

import pickle
from collections.abc import Sequence
from typing import Any, NamedTuple

__all__ = ["RunErrors", "Failure"]


class Failure(NamedTuple):
    """One node's failure in a run: which node, in which items of which maps,
    and its exception.

    ``id`` and ``label`` are the node's that failed, in its own pipeline when it
    ran in a map's item, as ``NodeEvent`` gives them. ``item`` is the path of
    item indices it ran in, outermost map first (``()`` outside maps), ``key``
    what each of those maps' ``key=`` callable gave that item, outermost first
    (``None`` for a map without a key, or whose key failed), and ``maps`` the
    ``(id, label)`` of each of those map nodes, outermost first: ``maps[0]`` is
    a node of the DAG run. ``error`` is the exception.

    ``Failure.of(error)`` gives the record of a failure a run raised; a
    collecting run's RunErrors holds the records of its failures in ``failures``.
    """

    id: int
    label: str | None
    item: tuple[int, ...]
    key: tuple[Any, ...]
    maps: tuple[tuple[int, str | None], ...]
    error: BaseException

    @classmethod
    def of(cls, error: BaseException) -> Failure | None:
        """The record of a node's failure that a run raised: the exception itself
        (errors="raise"), or one of a group's. None for any other exception, and
        for one that on_node raised.

        A run gives a failure its note ("in node 0 'parse' of item 2 of node 1
        'per file'") as it raises it; the note also carries where the failure
        happened, so the record travels with the exception wherever it goes
        (pickled to another process, copied into a group that except* makes).
        An exception that failed several times has the record of its latest
        failure.
        """
        notes = getattr(error, "__notes__", None)
        if not isinstance(notes, (list, tuple)):
            return None
        for note in reversed(notes):
            if isinstance(note, _FailureNote):
                return cls(*note.where, error)
        return None


class _FailureNote(str):
    """The note a run adds to a node's failure, a str like any note, that also
    holds where the failure happened: a Failure without its error, which the
    note's exception is (held apart, the note makes no cycle with it)."""

    where: tuple[int, str | None, tuple[int, ...], tuple[Any, ...], tuple[tuple[int, str | None], ...]]

    def __new__(cls, text: str, where: tuple[Any, ...]) -> _FailureNote:
        note = super().__new__(cls, text)
        note.where = where
        return note

    def __reduce__(self) -> tuple[Any, ...]:
        # A key that cannot be pickled travels as its text: the failure it
        # names must reach the process that raises it all the same.
        node, label, item, keys, maps = self.where
        return _FailureNote, (str(self), (node, label, item, tuple(map(_picklable_key, keys)), maps))


def _picklable_key(key: Any) -> Any:
    try:
        pickle.dumps(key)
    except Exception:
        return str(key)
    return key


class RunErrors(BaseExceptionGroup[BaseException]):
    """The failures of a run with errors="collect", as a group in node-id order,
    and ``result``: the context as the run ended (with ``outputs``, those of them
    that exist), in which the variables that failed and skipped nodes would have
    written are absent or hold an earlier node's value. ``failures`` holds the
    ``Failure`` record of each exception, in the order of ``exceptions``.

    Made with failures that are all ``Exception`` it is an ``ExceptionGroup``
    too, as ``BaseExceptionGroup`` itself gives one: ``except ExceptionGroup``
    and ``except*`` catch it, and the groups that ``split()``, ``subgroup()``
    and ``except*`` make of it are RunErrors with the same ``result`` and the
    records of their exceptions.
    """

    result: dict[str, Any]
    failures: tuple[Failure, ...]

    def __new__(cls, message: str, exceptions: Sequence[BaseException],
                result: dict[str, Any] | None = None, *, failures: Sequence[Failure] | None = None) -> RunErrors:
        if cls is RunErrors and all(isinstance(error, Exception) for error in exceptions):
            cls = _RunExceptionErrors
        group: RunErrors = super().__new__(cls, message, exceptions)
        group.result = {} if result is None else result
        group.failures = tuple(failures) if failures is not None else _records_of(exceptions, ())
        return group

    def __init__(self, message: str, exceptions: Sequence[BaseException],
                 result: dict[str, Any] | None = None, *, failures: Sequence[Failure] | None = None) -> None:
        """A group of `exceptions` with the run's `result` and the `failures` that
        are their records (by default, those their notes carry: Failure.of); its
        args stay (message, exceptions)"""
        super().__init__(message, exceptions)

    def derive(self, excs: Sequence[BaseException]) -> RunErrors:  # type: ignore[override]
        """A RunErrors of `excs` with this one's message and result, and their
        records: the groups that split(), subgroup() and except* make"""
        return RunErrors(self.message, excs, self.result, failures=_records_of(excs, self.failures))

    def __reduce__(self) -> tuple[Any, ...]:
        # By the public class: the one made of Exceptions only is found again by __new__.
        return RunErrors, (self.message, list(self.exceptions), self.result), self.__dict__


def _records_of(exceptions: Sequence[BaseException], known: Sequence[Failure]) -> tuple[Failure, ...]:
    """The record of each of `exceptions` that has one, in order: the first
    unused of `known` whose error it is (an exception two nodes raised is in a
    group twice, once per record), else the one its notes carry."""
    waiting: dict[int, list[Failure]] = {}
    for record in reversed(known):
        waiting.setdefault(id(record.error), []).append(record)
    records = []
    for error in exceptions:
        same = waiting.get(id(error))
        record = same.pop() if same else Failure.of(error)
        if record is not None:
            records.append(record)
    return tuple(records)


class _RunExceptionErrors(RunErrors, ExceptionGroup[Exception]):
    """A RunErrors whose failures are all Exceptions: an ExceptionGroup as well."""


# Each prints and pickles as nodeweave's, the one name a user meets.
for _type in (RunErrors, _RunExceptionErrors):
    _type.__module__ = "nodeweave"
    _type.__qualname__ = _type.__name__ = "RunErrors"
Failure.__module__ = "nodeweave"
del _type
