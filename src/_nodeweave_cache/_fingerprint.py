"""Fingerprints: 128-bit digests of the values a node reads and of what it calls.

The hash is xxHash's XXH3-128 (the ``xxhash`` package): a cache key needs no
resistance to a forger, who could as well write the cache's folder, only a
collision chance that no run will meet (2**-64 at 2**32 entries), and XXH3 hashes
memory at many GB/s on one core, so that fingerprinting a large array costs a
fraction of reading it from disk.

Every value is written to the hash as a tagged, length-prefixed encoding, so that
no two distinct values (a str and its bytes, [1, 2] and (1, 2), 1 and 1.0 and True)
write the same stream. Plain data is encoded directly; a buffer of known layout
(bytes, bytearray, memoryview, array.array, a numpy array of plain numbers) is
hashed in place with its type, format and shape; any other object through its
pickle (protocol 5, its out-of-band buffers hashed in place). A type may give its
own fingerprint with a ``__nodeweave_fingerprint__(self)`` method returning plain
data. A nodeweave.File is written as its path and the digest of the file's bytes.
"""

from __future__ import annotations

import array
import functools
import io
import pickle
import struct
import sys
import types
from collections.abc import Callable
from typing import Any

import xxhash

from ._file import File
from ._file_digests import FileDigests

__all__ = ["Unfingerprintable", "UnreadableFile", "Fingerprint", "digest_of"]

# The method a type defines to give its own fingerprint.
FINGERPRINT_METHOD = "__nodeweave_fingerprint__"

_PACK_DOUBLE = struct.Struct("<d").pack
_PACK_COMPLEX = struct.Struct("<dd").pack

# Code attributes that change what a function does; its file name and line
# numbers do not, and a function moved within its file keeps its entries.
_CODE_NUMBERS = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_flags")
_CODE_NAMES = ("co_names", "co_varnames", "co_freevars", "co_cellvars")


class Unfingerprintable(Exception):
    """A value that no fingerprint can be taken of; its one argument says which
    (e.g. "a socket object: cannot pickle 'socket' object")."""


class UnreadableFile(Unfingerprintable):
    """A nodeweave.File whose file cannot be read (missing, not a regular file,
    not this user's to read): the node that reads it will meet the same."""


def qualified_name(kind: type) -> str:
    return f"{kind.__module__}.{kind.__qualname__}"


def _numpy_array_type(value: object) -> bool:
    # Only the exact type: a subclass (a masked array) holds more than its buffer.
    kind = type(value)
    return kind.__name__ == "ndarray" and kind.__module__ == "numpy"


class Memo:
    """Digests a run has worked out, by id, each with its object (which keeps
    the id from being reused): of what callables run, and of the values that
    functions name; and, by path and status, of the files changed too lately
    for the run's FileDigests to keep. They hold while those values stay as
    they are: a run takes a new memo after it calls a node, which may have
    changed a global in place, or written a file."""

    __slots__ = ("callables", "values", "files", "fresh_files")

    def __init__(self, files: FileDigests | None = None) -> None:
        self.callables: dict[int, tuple[Any, bytes]] = {}
        self.values: dict[int, tuple[Any, bytes]] = {}
        self.files = files  # the run's; None: each file is read at each look
        self.fresh_files: dict[str, Any] = {}


def _memoised(digests: dict[int, tuple[Any, bytes]], value: Any, work_out: Callable[[Any], bytes]) -> bytes:
    """The digest of `value` in `digests`, by its id, else worked out and kept
    there with the value, which keeps the id from being reused."""
    known = digests.get(id(value))
    if known is not None and known[0] is value:
        return known[1]
    digest = work_out(value)
    digests[id(value)] = (value, digest)
    return digest


class Fingerprint:
    """One digest in the making: feed values, then take digest().

    Not thread-safe: each look-up makes its own. `memo` is the run's, shared
    by its fingerprints."""

    __slots__ = ("_hasher", "_update", "_containers", "_functions", "_memo")

    def __init__(self, domain: bytes, memo: Memo | None = None) -> None:
        self._hasher = xxhash.xxh3_128(domain)
        self._update = self._hasher.update
        self._containers: list[int] = []  # ids of the containers being written, outermost first
        self._functions: list[int] = []  # ids of the functions, classes and objects being written
        self._memo = Memo() if memo is None else memo

    def digest(self) -> bytes:
        return self._hasher.digest()

    def hexdigest(self) -> str:
        return self._hasher.hexdigest()

    def digest_of(self, value: Any) -> bytes:
        """The digest of `value` alone, with this fingerprint's memo."""
        fingerprint = Fingerprint(b"value", self._memo)
        fingerprint.value(value)
        return fingerprint.digest()

    def callable_digest(self, function: Any) -> bytes:
        """The digest of what calling `function` runs, worked out once a memo."""
        return _memoised(self._memo.callables, function, self._callable_alone)

    def _callable_alone(self, function: Any) -> bytes:
        fingerprint = Fingerprint(b"callable", self._memo)
        fingerprint.callable(function)
        return fingerprint.digest()

    def _named_digest(self, value: Any) -> bytes:
        """The digest of a value a function names, worked out once a memo: many
        nodes' functions may name one large array."""
        return _memoised(self._memo.values, value, self.digest_of)

    def text(self, text: str) -> None:
        """A name or a short text of the key's own (not a value read)."""
        data = text.encode("utf-8", "surrogatepass")
        self._update(b"t%d:" % len(data))
        self._update(data)

    # ---- values ----------------------------------------------------------------

    def value(self, value: Any) -> None:
        """Feeds `value`; raises Unfingerprintable when it cannot be."""
        update = self._update
        kind = type(value)
        if value is None:
            update(b"N")
        elif kind is bool:
            update(b"T" if value else b"F")
        elif kind is int:
            update(b"i%d:" % value.bit_length())
            update(value.to_bytes(value.bit_length() // 8 + 1, "little", signed=True))
        elif kind is float:
            update(b"f" + _PACK_DOUBLE(value))
        elif kind is str:
            data = value.encode("utf-8", "surrogatepass")
            update(b"s%d:" % len(data))
            update(data)
        elif kind is bytes:
            update(b"b%d:" % len(value))
            update(value)
        elif kind is tuple or kind is list or kind is dict:
            self._container(value, kind)
        elif kind is complex:
            update(b"c" + _PACK_COMPLEX(value.real, value.imag))
        elif kind is set or kind is frozenset:
            self._set(value)
        else:
            self._object(value, kind)

    def _container(self, value: Any, kind: type) -> None:
        update = self._update
        if len(value) > _WALKED_LENGTH:
            # Through the pickler, which writes plain data at C speed: a list
            # of a million rows in a fraction of a second.
            update(b"P")
            self._pickle(value, kind)
            return
        identity = id(value)
        if identity in self._containers:
            # A container that holds itself: a reference back to it, by depth.
            update(b"@%d:" % self._containers.index(identity))
            return
        self._containers.append(identity)
        try:
            if kind is dict:
                update(b"{%d:" % len(value))
                for key, item in value.items():
                    self.value(key)
                    self.value(item)
            else:
                update((b"(%d:" if kind is tuple else b"[%d:") % len(value))
                for item in value:
                    self.value(item)
        finally:
            self._containers.pop()

    def _set(self, value: set[Any] | frozenset[Any]) -> None:
        # Iteration order follows the string hash, which differs between
        # processes: the members' own digests, sorted, are order-free.
        members = sorted(self.digest_of(member) for member in value)
        self._update(b"%s%d:" % (b"S" if type(value) is set else b"Z", len(members)))
        for member in members:
            self._update(member)

    def _object(self, value: Any, kind: type) -> None:
        update = self._update
        if kind is File:
            self._file(value)
            return
        own = getattr(kind, FINGERPRINT_METHOD, None)
        if own is not None:
            update(b"u")
            self.text(qualified_name(kind))
            try:
                given = own(value)
            except Exception as error:
                raise Unfingerprintable(f"a {qualified_name(kind)} whose {FINGERPRINT_METHOD} raised "
                                        f"{type(error).__name__}: {error}") from error
            self.value(given)
            return
        if kind in (bytearray, memoryview, array.array) or _numpy_array_type(value):
            if self._buffer(value, kind):
                return
        if isinstance(value, (types.FunctionType, types.MethodType, functools.partial)):
            # By what it runs: a pickle would name it only.
            update(b"x")
            update(self.callable_digest(value))
            return
        self._pickle(value, kind)

    def _file(self, file: File) -> None:
        """A File: its path as given, which the node sees (it may name its
        results by it), and the digest of the bytes it names."""
        files = self._memo.files or FileDigests(None)
        try:
            digest = files.digest(file.path, self._memo.fresh_files)
        except (OSError, ValueError) as error:  # ValueError: a NUL in the path
            why = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
            raise UnreadableFile(f"the file {file.path!r}, which cannot be read ({why})") from error
        self._update(b"G")
        self.text(file.path)
        self._update(digest)

    def _buffer(self, value: Any, kind: type) -> bool:
        """Hashes a buffer of known layout in place; False when it is not one to."""
        try:
            view = memoryview(value)
        except (TypeError, ValueError):
            return False  # a dtype that has no buffer format (datetime64)
        if not view.c_contiguous or "O" in view.format:
            return False  # scattered, or pointers to objects: the pickle says it all
        update = self._update
        update(b"m")
        self.text(qualified_name(kind))
        if kind is bytearray or kind is memoryview or kind is array.array:
            self.text(view.format)
        else:
            # A numpy array's buffer format spells one dtype several ways ('l',
            # '=q', '<i8'); its descr is one spelling, with byte order and fields.
            self.text(str(value.dtype.descr))
        update(b"%d:%r" % (view.itemsize, view.shape))
        update(b"%d:" % view.nbytes)
        update(view)
        return True

    def _pickle(self, value: Any, kind: type) -> None:
        buffers: list[pickle.PickleBuffer] = []
        stream = io.BytesIO()
        try:
            _KeyPickler(stream, buffers, self).dump(value)
        except RecursionError:
            raise
        except Exception as error:
            raise Unfingerprintable(f"a {qualified_name(kind)} object: {error}") from error
        data = stream.getbuffer()
        update = self._update
        update(b"p%d:%d:" % (len(data), len(buffers)))
        update(data)
        for buffer in buffers:
            try:
                raw = buffer.raw()
            except BufferError:
                raw = memoryview(bytes(buffer))  # not contiguous: pickled in band would copy too
            update(b"%d:" % raw.nbytes)
            update(raw)

    # ---- what a node calls ----------------------------------------------------

    def callable(self, function: Callable[..., Any]) -> None:
        """Feeds what calling `function` runs: its code, recursively through nested
        code, its defaults, the values in its closure, and the globals it names
        (data, and the functions, classes and wrappers of its own module, by what
        they run in turn); raises Unfingerprintable for a closure value or a bound
        object that cannot be fingerprinted, and for a wrapper whose code cannot
        be found."""
        update = self._update
        if isinstance(function, types.FunctionType):
            self._function(function)
        elif isinstance(function, types.MethodType):
            update(b"Mb")
            self._method(function, getattr(function.__func__, "__module__", None))
        elif isinstance(function, functools.partial):
            update(b"Mp")
            self._callee(function.func)
            self.value(function.args)
            self.value(function.keywords)
        elif isinstance(function, (types.BuiltinFunctionType, types.BuiltinMethodType)):
            update(b"Mc")
            self.text(f"{getattr(function, '__module__', None)}.{function.__qualname__}")
            bound = function.__self__
            if bound is not None and not isinstance(bound, types.ModuleType):
                self.value(bound)
        elif isinstance(function, type):
            update(b"Mt")
            self._class(function, function.__module__)
        elif _wrapped_by(function) is not _NOT_A_WRAPPER:
            # functools.cache's, a decorator's: by what it wraps, as its pickle
            # would name it only.
            update(b"Mw")
            self._object_code(function, None)
        else:
            # An object with __call__: its class's code and its own state.
            update(b"Mo")
            self._class(type(function), type(function).__module__)
            self._pickle(function, type(function))

    def _callee(self, function: Any) -> None:
        """What a method or a partial calls: by its digest from the run's memo
        where no function is being written (a node's own: many partials of one
        function are worked out once), in place otherwise, where a way back to
        a function being written is seen."""
        if self._functions:
            self.callable(function)
        else:
            self._update(b"x")
            self._update(self.callable_digest(function))

    def _method(self, method: types.MethodType, module: str | None) -> None:
        """A bound method: its function, its object, and, where the object's
        class (or the class it is bound to) is of `module`, that class's code:
        its other methods, which it may call through self."""
        bound = method.__self__
        self._callee(method.__func__)
        owner = bound if isinstance(bound, type) else type(bound)
        if owner.__module__ == module:
            self._class(owner, module)
        self.value(bound)

    def _function(self, function: types.FunctionType) -> None:
        update = self._update
        identity = id(function)
        if identity in self._functions:
            update(b"@f")  # recursion: the function is being written already
            self.text(function.__qualname__)
            return
        self._functions.append(identity)
        try:
            update(b"F")
            self.text(f"{function.__module__}.{function.__qualname__}")
            code = function.__code__
            self._code(code)
            self.value(function.__defaults__)
            self.value(function.__kwdefaults__)
            for cell in function.__closure__ or ():
                try:
                    content = cell.cell_contents
                except ValueError:
                    update(b"e")  # a cell not filled yet
                    continue
                self._referenced(content, function.__module__, closure=True)
            module_globals = function.__globals__
            for name in sorted(_names_in(code)):
                if name in module_globals:
                    self.text(name)
                    self._referenced(module_globals[name], function.__module__, closure=False)
        finally:
            self._functions.pop()

    def _code(self, code: types.CodeType) -> None:
        update = self._update
        update(b"K")
        for attribute in _CODE_NUMBERS:
            update(b"%d," % getattr(code, attribute))
        update(b"%d:" % len(code.co_code))
        update(code.co_code)
        exception_table = getattr(code, "co_exceptiontable", b"")
        update(b"%d:" % len(exception_table))
        update(exception_table)
        for attribute in _CODE_NAMES:
            self.value(getattr(code, attribute))
        update(b"%d:" % len(code.co_consts))
        for constant in code.co_consts:
            if isinstance(constant, types.CodeType):
                self._code(constant)
            else:
                self.value(constant)

    def _referenced(self, value: Any, module: str, *, closure: bool) -> None:
        """A value a function refers to by a global name or holds in its closure."""
        update = self._update
        if isinstance(value, types.FunctionType):
            if closure or value.__module__ == module:
                self._function(value)
            else:
                update(b"rf")  # another module's: named, not read (its code is that module's)
                self.text(f"{value.__module__}.{value.__qualname__}")
        elif isinstance(value, types.ModuleType):
            update(b"rm")
            self.text(value.__name__)
        elif isinstance(value, type):
            if value.__module__ == module:
                self._class(value, module)
            else:
                update(b"rt")
                self.text(qualified_name(value))
        elif isinstance(value, types.MethodType):
            update(b"rb")
            self._method(value, module)
        elif isinstance(value, (functools.partial, types.BuiltinFunctionType)):
            update(b"rc")
            self.callable(value)
        elif callable(value) and (_wrapped_by(value) is not _NOT_A_WRAPPER
                                  or not closure and _runs_code_of(value, module)):
            update(b"rw")
            self._object_code(value, module, closure=closure)
        elif closure or _data(value):
            update(b"rv")
            self._named_value(value)
        else:
            # A global object of another kind (a logger, a connection, a compiled
            # pattern): outside the key, by its type's name.
            update(b"ro")
            self.text(qualified_name(type(value)))

    def _named_value(self, value: Any) -> None:
        """A value a function names, by its digest from the run's memo but for a
        scalar, which costs less to write than to look up."""
        if type(value) in _WRITTEN_IN_PLACE:
            self.value(value)
        else:
            self._update(b"d")
            self._update(self._named_digest(value))

    def _object_code(self, value: Any, module: str | None, *, closure: bool = False) -> None:
        """A callable object that runs code a function's key must see: a wrapper
        (functools.cache's, a decorator's), an instance of a class of `module`,
        or an object holding one of its functions (np.vectorize's). Written by
        its class (by its code where of `module`, or of any module for a node's
        own callable, `module` None; by its name otherwise), its own attributes,
        and what it wraps. Raises Unfingerprintable for a wrapper whose code
        cannot be found."""
        update = self._update
        identity = id(value)
        if identity in self._functions:
            update(b"@o")  # recursion: a memoised function that calls itself
            self.text(qualified_name(type(value)))
            return
        wrapped = _wrapped_by(value)
        if wrapped is not _NOT_A_WRAPPER:
            _check_wrapped(value)
        self._functions.append(identity)
        try:
            update(b"O")
            kind = type(value)
            if module is None or kind.__module__ == module:
                self._class(kind, kind.__module__)
            else:
                self.text(qualified_name(kind))
            # Its own attributes (a decorator's options, np.vectorize's function),
            # but those functools.update_wrapper copied from the function it wraps.
            own = [item for item in _own_state(value).items() if item[0] not in _COPIED]
            update(b"%d:" % len(own))
            for name, attribute in own:
                self.value(name)
                if module is None:
                    self.value(attribute)
                else:
                    self._referenced(attribute, module, closure=closure)
            if wrapped is not _NOT_A_WRAPPER:
                update(b"w")
                if module is None:
                    self.callable(wrapped)
                else:
                    self._referenced(wrapped, module, closure=closure)
        finally:
            self._functions.pop()

    def _class(self, kind: type, module: str) -> None:
        update = self._update
        identity = id(kind)
        if identity in self._functions:
            update(b"@c")
            self.text(kind.__qualname__)
            return
        self._functions.append(identity)
        try:
            update(b"C")
            self.text(qualified_name(kind))
            for base in kind.__mro__[1:]:
                if base.__module__ == module:
                    # What it inherits runs as its own: a base of its module by its code.
                    self._class_body(base, module)
                else:
                    self.text(qualified_name(base))
            self._class_body(kind, module)
        finally:
            self._functions.pop()

    def _class_body(self, kind: type, module: str) -> None:
        """The code and data a class defines itself: its methods, properties,
        wrapped methods (functools.cache's) and plain attributes."""
        update = self._update
        update(b"B")
        self.text(qualified_name(kind))
        attributes: list[tuple[str, Any]] = []
        for name, attribute in sorted(vars(kind).items()):
            if name in _CLASS_POSITION:
                continue
            if isinstance(attribute, (staticmethod, classmethod)):
                attribute = attribute.__func__
            if isinstance(attribute, property):
                attributes.extend((name, accessor) for accessor in (attribute.fget, attribute.fset, attribute.fdel)
                                  if accessor is not None)
            elif (isinstance(attribute, types.FunctionType) or _data(attribute)
                  or callable(attribute) and _wrapped_by(attribute) is not _NOT_A_WRAPPER):
                attributes.append((name, attribute))
        update(b"%d:" % len(attributes))
        for name, attribute in attributes:
            self.text(name)
            self._referenced(attribute, module, closure=False)


# What a class records of where it stands in its file (from CPython 3.13 on):
# like a function's line numbers, outside the key, so that a class moved
# within its file keeps its entries.
_CLASS_POSITION = frozenset({"__firstlineno__"})

# Containers longer than this are written through the pickler rather than
# item by item: a shared item or a set's order may then make an equal value a
# miss (never a hit of another value), and a long value is hashed fast.
_WALKED_LENGTH = 32


def _fingerprinted(type_name: str, digest: bytes) -> None:
    """What an object that gives its own fingerprint pickles to, in a key."""


class _KeyPickler(pickle.Pickler):
    """A pickler for keys, never for loading: a File, an object that gives its
    own fingerprint, and a function, pickle as their fingerprints. The pickler asks
    reducer_override for objects other than plain data only."""

    def __init__(self, stream: io.BytesIO, buffers: list[pickle.PickleBuffer], owner: Fingerprint) -> None:
        super().__init__(stream, protocol=5, buffer_callback=buffers.append)
        self._owner = owner

    def reducer_override(self, obj: Any) -> Any:
        if obj is _fingerprinted:
            return NotImplemented
        kind = type(obj)
        if kind is File or getattr(kind, FINGERPRINT_METHOD, None) is not None:
            return _fingerprinted, (qualified_name(kind), self._owner.digest_of(obj))
        if isinstance(obj, (types.FunctionType, types.MethodType, functools.partial)):
            # Functions in values, and the functions that pickles name to
            # rebuild values (numpy's), the latter worked out once a run.
            return _fingerprinted, ("callable", self._owner.callable_digest(obj))
        return NotImplemented


def _names_in(code: types.CodeType) -> set[str]:
    """The global (and attribute) names of `code` and of the code nested in it."""
    names = set(code.co_names)
    for constant in code.co_consts:
        if isinstance(constant, types.CodeType):
            names |= _names_in(constant)
    return names


_PLAIN_SCALARS = (type(None), bool, int, float, complex, str, bytes)

# Values a function names that are written in place rather than by a digest
# from the run's memo.
_WRITTEN_IN_PLACE = frozenset((type(None), bool, int, float, complex))


def _data(value: Any, depth: int = 0) -> bool:
    """Whether `value` is data: scalars, str, bytes, arrays of numbers
    (bytearray, array.array, numpy's), nodeweave.File, and tuples, lists, dicts
    and sets of them (a few levels deep)."""
    kind = type(value)
    if (kind in _PLAIN_SCALARS or kind is bytearray or kind is array.array or kind is File
            or _numpy_array_type(value)):
        return True
    if depth > 8:
        return False
    if kind is tuple or kind is list or kind is set or kind is frozenset:
        return all(_data(item, depth + 1) for item in value)
    if kind is dict:
        return all(_data(key, depth + 1) and _data(item, depth + 1) for key, item in value.items())
    return False


_NOT_A_WRAPPER = object()

# Kinds of callable written as themselves, though they may carry a __wrapped__
# (a function made by functools.wraps holds what it wraps in its closure).
_SELF_DESCRIBED = (types.FunctionType, types.MethodType, functools.partial, type, types.BuiltinFunctionType,
                   types.BuiltinMethodType)

# The attributes functools.update_wrapper copies onto a wrapper: its name, not
# its state.
_COPIED = frozenset(functools.WRAPPER_ASSIGNMENTS) | {"__wrapped__"}

# A chain of __wrapped__ longer than this is taken for one that never ends.
_WRAPPED_DEPTH = 64


def _wrapped_by(value: Any) -> Any:
    """What `value` wraps, by its __wrapped__, or _NOT_A_WRAPPER."""
    if isinstance(value, _SELF_DESCRIBED):
        return _NOT_A_WRAPPER
    try:
        return getattr(value, "__wrapped__", _NOT_A_WRAPPER)
    except Exception:
        return _NOT_A_WRAPPER  # an attribute look-up that fails (a proxy's): not a wrapper


def _check_wrapped(wrapper: Any) -> None:
    """Raises Unfingerprintable where the chain of __wrapped__ from `wrapper`
    comes back on itself, does not end, or ends in something not callable: the
    code calling it runs cannot be found, and a key without it would be a guess."""
    chain = [wrapper]
    while True:
        inner = _wrapped_by(chain[-1])
        if inner is _NOT_A_WRAPPER:
            return
        if not callable(inner):
            problem = f"ends in a {qualified_name(type(inner))}, which is not callable"
        elif any(inner is earlier for earlier in chain):
            problem = "comes back on itself"
        elif len(chain) == _WRAPPED_DEPTH:
            problem = "does not end"
        else:
            chain.append(inner)
            continue
        raise Unfingerprintable(f"a {qualified_name(type(wrapper))} whose chain of __wrapped__ {problem}: the "
                                f"code it runs cannot be found")


def _runs_code_of(value: Any, module: str) -> bool:
    """Whether a callable object, not a wrapper, runs code of `module`: an
    instance of one of its classes, or an object that holds one of its
    functions in an attribute (np.vectorize's)."""
    if type(value).__module__ == module:
        return True
    return any(isinstance(item, types.FunctionType) and item.__module__ == module
               for item in _own_state(value).values())


def _own_state(value: Any) -> dict[str, Any]:
    """An object's own attributes, its __dict__; none where it has none."""
    try:
        state = getattr(value, "__dict__", None)
    except Exception:
        return {}  # a proxy's look-up that fails
    return state if type(state) is dict else {}


def digest_of(value: Any) -> bytes:
    """The digest of one value alone."""
    return Fingerprint(b"value").digest_of(value)


# Keys made by another interpreter version, whose bytecode and pickles differ, or
# by another layout of the key, are other keys.
KEY_DOMAIN = f"nodeweave-cache-2 {sys.implementation.cache_tag}".encode()
