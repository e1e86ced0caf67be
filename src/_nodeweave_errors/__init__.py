"""nodeweave.RunErrors: the group a run that collects its failures raises, with
what the run made.

Pure Python beside the extension, which exports RunErrors as nodeweave.RunErrors:
an exception group's derive() and pickling are a few plain lines here. Nothing
here imports nodeweave, since the extension imports this module while it
initialises.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

__all__ = ["RunErrors"]


class RunErrors(BaseExceptionGroup[BaseException]):
    """The failures of a run with errors="collect", as a group in node-id order,
    and ``result``: the context as the run ended (with ``outputs``, those of them
    that exist), in which the variables that failed and skipped nodes would have
    written are absent or hold an earlier node's value.

    Made with failures that are all ``Exception`` it is an ``ExceptionGroup``
    too, as ``BaseExceptionGroup`` itself gives one: ``except ExceptionGroup``
    and ``except*`` catch it, and the groups that ``split()``, ``subgroup()``
    and ``except*`` make of it are RunErrors with the same ``result``.
    """

    result: dict[str, Any]

    def __new__(cls, message: str, exceptions: Sequence[BaseException],
                result: dict[str, Any] | None = None) -> RunErrors:
        if cls is RunErrors and all(isinstance(error, Exception) for error in exceptions):
            cls = _RunExceptionErrors
        group: RunErrors = super().__new__(cls, message, exceptions)
        group.result = {} if result is None else result
        return group

    def __init__(self, message: str, exceptions: Sequence[BaseException],
                 result: dict[str, Any] | None = None) -> None:
        """A group of `exceptions` with the run's `result`; its args stay (message, exceptions)"""
        super().__init__(message, exceptions)

    def derive(self, excs: Sequence[BaseException]) -> RunErrors:  # type: ignore[override]
        """A RunErrors of `excs` with this one's message and result: the groups that
        split(), subgroup() and except* make"""
        return RunErrors(self.message, excs, self.result)

    def __reduce__(self) -> tuple[Any, ...]:
        # By the public class: the one made of Exceptions only is found again by __new__.
        return RunErrors, (self.message, list(self.exceptions), self.result), self.__dict__


class _RunExceptionErrors(RunErrors, ExceptionGroup[Exception]):
    """A RunErrors whose failures are all Exceptions: an ExceptionGroup as well."""


# Both print and pickle as nodeweave.RunErrors, the one name a user meets.
for _type in (RunErrors, _RunExceptionErrors):
    _type.__module__ = "nodeweave"
    _type.__qualname__ = _type.__name__ = "RunErrors"
del _type
