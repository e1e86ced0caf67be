"""nodeweave.WiringError, and what PyDag.check() makes of call nodes' annotations.

Pure Python beside the extension, which exports WiringError as
nodeweave.WiringError and asks annotation_mismatches about each read that a
call node takes from another call node's result, or from the lists a map node
gathers (asked with list as their writer: a class returns its instances), in
the DAG and in its maps' pipelines. Annotations are Python objects, which
typing and inspect read best: the DAG's core knows nothing of them. Nothing
here imports nodeweave, since the extension imports this module while it
initialises.

Two annotations disagree only when both are understood: a class, a typing
generic (compared by its origin: list[int] is a list), a union of those, or None.
A missing annotation, Any, a type variable, a string that does not resolve in
the function's globals, and anything else give no finding.
"""

from __future__ import annotations

import builtins
import types
import typing
from collections.abc import Callable, Iterable, Sequence

__all__ = ["WiringError", "annotation_mismatches"]


class WiringError(ValueError):
    """Raised by PyGraph.build(check=True) when check() finds wiring mistakes

    PyDag.run() raises it too, before any node runs, for those that fail every run given its inputs.
    Its message holds the findings one per line; findings holds them as a list of str."""

    __module__ = "nodeweave"

    def __init__(self, findings: Iterable[str]) -> None:
        """One finding per str, in the order check() gives them"""
        self.findings = list(findings)
        super().__init__("\n".join(self.findings))

    def __reduce__(self) -> tuple[type[WiringError], tuple[list[str]], dict[str, object]]:
        # A copy or an unpickled error is made from its findings, not from its
        # message, and keeps its notes.
        return type(self), (self.findings,), vars(self)


# What cannot be judged: no finding comes of it.
_UNKNOWN: typing.Final = object()


def _resolve(annotation: object, namespace: dict[str, object] | None) -> object:
    """The annotation, a string one evaluated in the function's globals."""
    if not isinstance(annotation, str):
        return annotation
    if namespace is None:
        return _UNKNOWN
    if "__builtins__" not in namespace:
        namespace = {**namespace, "__builtins__": builtins}  # eval would add it to the function's own
    try:
        return eval(annotation, namespace)  # as typing.get_type_hints evaluates it
    except Exception:
        return _UNKNOWN


def _globals_of(function: object) -> dict[str, object] | None:
    """The namespace a callable's string annotations were written in: its
    function's globals, seen through partials and decorators, or its class's module."""
    import functools
    import inspect
    import sys

    while isinstance(function, functools.partial):
        function = function.func
    if isinstance(function, type):
        module = sys.modules.get(function.__module__)
        return vars(module) if module is not None else None
    if callable(function):
        function = inspect.unwrap(function)
    if not isinstance(function, (types.FunctionType, types.MethodType)):
        function = getattr(type(function), "__call__", None)  # a callable object
    namespace = getattr(function, "__globals__", None)
    return namespace if isinstance(namespace, dict) else None


class _Signature:
    """What one function's annotations say: each parameter's and the return's."""

    def __init__(self, function: Callable[..., object]) -> None:
        import inspect

        self.parameters: dict[str, object] = {}
        self.returns: object = _UNKNOWN
        if isinstance(function, type):
            # Calling a class returns an instance of it, whatever __init__ says.
            self.returns = function
        try:
            signature = inspect.signature(function)
        except Exception:
            return  # call() read it when the node was added; a callable may still change
        namespace = _globals_of(function)
        for name, parameter in signature.parameters.items():
            if parameter.annotation is not inspect.Parameter.empty:
                self.parameters[name] = _resolve(parameter.annotation, namespace)
        if self.returns is _UNKNOWN and signature.return_annotation is not inspect.Signature.empty:
            self.returns = _resolve(signature.return_annotation, namespace)


def _classes(annotation: object) -> tuple[type, ...] | None:
    """The classes a value of the annotation is an instance of (one of a union's
    members), or None when it cannot be told."""
    if annotation is None:
        return (type(None),)
    origin = typing.get_origin(annotation)
    if origin is typing.Annotated:
        return _classes(typing.get_args(annotation)[0])
    if origin in (typing.Union, types.UnionType):
        members = [_classes(member) for member in typing.get_args(annotation)]
        if any(member is None for member in members):
            return None
        return tuple(cls for member in members if member is not None for cls in member)
    if isinstance(origin, type):
        return (origin,)  # list[int] is a list: the items are not compared
    if isinstance(annotation, type) and annotation is not typing.Any:
        return (annotation,)
    return None  # Any, a TypeVar, Literal[...], a NewType...


# What a type checker takes for a float or a complex: an int is a float too.
_PROMOTED: dict[type, tuple[type, ...]] = {float: (int,), complex: (float, int)}


def _fits(returned: type, expected: type) -> bool:
    try:
        return any(issubclass(returned, target) for target in (expected, *_PROMOTED.get(expected, ())))
    except TypeError:
        return True  # a protocol or TypedDict that issubclass cannot test: no finding


def _accepts(expected: object, returned: object) -> bool:
    """Whether a value of the returned annotation may be passed for the expected one."""
    expected_classes, returned_classes = _classes(expected), _classes(returned)
    if expected_classes is None or returned_classes is None:
        return True
    # Every value the producer may return must be one the consumer takes:
    # a producer of Optional[int] may hand None to an int parameter.
    return all(any(_fits(r, e) for e in expected_classes) for r in returned_classes)


def _item(returned: object, index: int, count: int) -> object:
    """The annotation of item `index` of a return unpacked into `count` variables."""
    if typing.get_origin(returned) is not tuple:
        return _UNKNOWN
    items = typing.get_args(returned)
    if len(items) == 2 and items[1] is Ellipsis:
        return items[0]
    if len(items) != count:
        return _UNKNOWN  # the run fails on the length, not on a type
    return items[index]


def _text(annotation: object) -> str:
    if annotation is None or annotation is type(None):
        return "None"
    if isinstance(annotation, type) and typing.get_origin(annotation) is None:
        return annotation.__qualname__
    return repr(annotation).removeprefix("typing.")


def annotation_mismatches(
    reads: Sequence[tuple[Callable[..., object], str, Callable[..., object], int, int]],
) -> list[tuple[str, str] | None]:
    """For each (reader, parameter, writer, item, items): None when the writer's
    return annotation fits the reader's parameter annotation or either cannot be
    judged, else the two as text (expected, returned). item is -1 when the
    variable takes the whole return value, else its index among the `items`
    variables the return value is unpacked into.

    A fan-out of many nodes of one function asks the same questions many times:
    each function's annotations are read once, and each question answered once."""
    signatures: dict[int, _Signature] = {}
    answers: dict[tuple[int, str, int, int], tuple[str, str] | None] = {}

    def signature(function: Callable[..., object]) -> _Signature:
        found = signatures.get(id(function))  # the DAG keeps every function alive meanwhile
        if found is None:
            found = signatures[id(function)] = _Signature(function)
        return found

    result: list[tuple[str, str] | None] = []
    for reader, parameter, writer, item, items in reads:
        key = (id(reader), parameter, id(writer), item)
        if key not in answers:
            expected = signature(reader).parameters.get(parameter, _UNKNOWN)
            returned = signature(writer).returns
            if item >= 0 and returned is not _UNKNOWN:
                returned = _item(returned, item, items)
            answers[key] = None if _accepts(expected, returned) else (_text(expected), _text(returned))
        result.append(answers[key])
    return result
