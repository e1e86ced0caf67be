"""PyDag.execute and PyDag.to_mermaid: argument extraction and conversion, and the basics of their results."""

import operator

import pytest

from nodeweave import PyDag, PyGraph


def sample_dag():
    """Two chained nodes: the first writes a and b, the second reads a and writes c."""
    graph = PyGraph()
    graph.add(lambda i, p: {"x": 1, "y": [2]}, outputs={"x": "a", "y": "b"})
    graph.add(lambda i, p: {"z": i["v"] + 10}, inputs={"a": "v"}, outputs={"z": "c"})
    return graph.build()


SAMPLE_CONTEXT = {"a": 1, "b": [2], "c": 11}


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexNotInt:
    def __index__(self):
        return "3"


class IndexTypeErrorWithCause:
    cause = ValueError("inner")

    def __index__(self):
        raise TypeError("boom") from self.cause


class IndexTypeErrorSubclass:
    class Refused(TypeError):
        pass

    def __index__(self):
        raise self.Refused("refused")


class IndexValueError:
    def __index__(self):
        raise ValueError("bad index")


def index_error(value):
    """The interpreter's own TypeError text for PyNumber_Index(value)."""
    with pytest.raises(TypeError) as excinfo:
        operator.index(value)
    return str(excinfo.value)


MAX_THREADS = "argument 'max_threads': "
PARALLEL = "argument 'parallel': "

ERRORS = [
    # Argument extraction.
    ("3-positional", (None, None, None), {}, TypeError,
     "PyDag.execute() takes from 0 to 2 positional arguments but 3 were given"),
    ("unexpected", (), {"threads": 2}, TypeError, "PyDag.execute() got an unexpected keyword argument 'threads'"),
    # The whole name, as the interpreter's own message gives it.
    ("unexpected-with-nul", (), {"parallel\0x": 1}, TypeError,
     "PyDag.execute() got an unexpected keyword argument 'parallel\0x'"),
    ("unexpected-lone-surrogate", (), {"x\udc80": 1}, TypeError,
     "PyDag.execute() got an unexpected keyword argument 'x\udc80'"),
    ("multiple-parallel", (True,), {"parallel": True}, TypeError,
     "PyDag.execute() got multiple values for argument 'parallel'"),
    ("multiple-max-threads", (False, None), {"max_threads": 1}, TypeError,
     "PyDag.execute() got multiple values for argument 'max_threads'"),
    # parallel: exactly True or False.
    ("parallel-none", (), {"parallel": None}, TypeError,
     PARALLEL + "'NoneType' object cannot be converted to 'PyBool'"),
    ("parallel-int", (1,), {}, TypeError, PARALLEL + "'int' object cannot be converted to 'PyBool'"),
    ("parallel-zero", (0,), {}, TypeError, PARALLEL + "'int' object cannot be converted to 'PyBool'"),
    ("parallel-str", ("yes",), {}, TypeError, PARALLEL + "'str' object cannot be converted to 'PyBool'"),
    # max_threads: PyNumber_Index, then an unsigned 64-bit value.
    ("max-threads-float", (), {"max_threads": 2.0}, TypeError, MAX_THREADS + index_error(2.0)),
    ("max-threads-str", (False, "3"), {}, TypeError, MAX_THREADS + index_error("3")),
    ("max-threads-index-not-int", (), {"max_threads": IndexNotInt()}, TypeError,
     MAX_THREADS + index_error(IndexNotInt())),
    ("max-threads-index-type-error", (), {"max_threads": IndexTypeErrorWithCause()}, TypeError, MAX_THREADS + "boom"),
    ("max-threads-index-type-error-subclass", (), {"max_threads": IndexTypeErrorSubclass()},
     IndexTypeErrorSubclass.Refused, "refused"),
    ("max-threads-index-value-error", (), {"max_threads": IndexValueError()}, ValueError, "bad index"),
    ("max-threads-negative", (), {"max_threads": -1}, OverflowError, "can't convert negative int to unsigned"),
    ("max-threads-2**64", (True, 2**64), {}, OverflowError, "int too big to convert"),
    # Order: extraction, then parallel, then max_threads.
    ("extraction-first", (None, 2.0), {"bogus": 1}, TypeError,
     "PyDag.execute() got an unexpected keyword argument 'bogus'"),
    ("parallel-before-max-threads", (None, 2.0), {}, TypeError,
     PARALLEL + "'NoneType' object cannot be converted to 'PyBool'"),
    ("parallel-before-overflow", (), {"max_threads": -1, "parallel": 1}, TypeError,
     PARALLEL + "'int' object cannot be converted to 'PyBool'"),
]


@pytest.mark.parametrize(
    ("args", "kwargs", "exception", "message"), [pytest.param(*row[1:], id=row[0]) for row in ERRORS]
)
def test_execute_errors(args, kwargs, exception, message):
    with pytest.raises(BaseException) as excinfo:
        sample_dag().execute(*args, **kwargs)
    assert type(excinfo.value) is exception
    assert str(excinfo.value) == message


def test_prefixed_error_takes_over_the_original_cause():
    with pytest.raises(TypeError) as excinfo:
        sample_dag().execute(max_threads=IndexTypeErrorWithCause())
    assert excinfo.value.__cause__ is IndexTypeErrorWithCause.cause
    with pytest.raises(TypeError) as excinfo:
        sample_dag().execute(max_threads=2.0)
    assert excinfo.value.__cause__ is None


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize(
    "max_threads",
    [None, 0, 1, 2, 2**64 - 1, True, type("Count", (int,), {})(2), Index(3)],
    ids=["none", "0", "1", "2", "2**64-1", "true", "int-subclass", "__index__"],
)
def test_execute_accepted_arguments(parallel, max_threads):
    dag = sample_dag()
    assert dag.execute(parallel, max_threads) == SAMPLE_CONTEXT
    assert dag.execute(max_threads=max_threads, parallel=parallel) == SAMPLE_CONTEXT


def test_execute_defaults():
    dag = sample_dag()
    results = [
        dag.execute(),
        dag.execute(False),
        dag.execute(parallel=False, max_threads=None),
        dag.execute(False, None),
    ]
    assert results == [SAMPLE_CONTEXT] * 4


def test_two_executes_give_equal_but_distinct_dicts():
    dag = sample_dag()
    first, second = dag.execute(), dag.execute()
    assert type(first) is dict and first == second and first is not second
    first["a"] = "changed"
    del first["c"]
    assert second == SAMPLE_CONTEXT
    assert dag.execute() == SAMPLE_CONTEXT


def test_shared_borrow_allows_nested_calls_during_conversion():
    dag = sample_dag()
    nested = []

    class Reentrant:
        def __index__(self):
            nested.append((dag.execute(), dag.to_mermaid()))
            return 1

    assert dag.execute(True, Reentrant()) == SAMPLE_CONTEXT
    assert nested == [(SAMPLE_CONTEXT, dag.to_mermaid())]


def test_empty_dag():
    dag = PyGraph().build()
    assert dag.execute() == {}
    assert dag.execute(True) == {}
    assert dag.to_mermaid() == "graph TD\n"


def test_to_mermaid_returns_the_same_str_each_time():
    dag = sample_dag()
    text = dag.to_mermaid()
    assert type(text) is str
    assert text.startswith("graph TD\n")
    assert dag.to_mermaid() == text


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda dag: dag.to_mermaid(1), "PyDag.to_mermaid() takes no arguments (1 given)"),
        (lambda dag: dag.to_mermaid(x=1), "PyDag.to_mermaid() takes no keyword arguments"),
    ],
    ids=["positional", "keyword"],
)
def test_to_mermaid_takes_no_arguments(call, message):
    with pytest.raises(TypeError) as excinfo:
        call(sample_dag())
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    ("call", "exception", "message"),
    [
        (lambda dag: dag.mermaid("LR"), TypeError, "PyDag.mermaid() takes 0 positional arguments but 1 was given"),
        (lambda dag: dag.mermaid(direction="XY"), ValueError,
         "argument 'direction': must be one of 'TD', 'TB', 'BT', 'LR', 'RL', not 'XY'"),
        (lambda dag: dag.mermaid(direction="lr"), ValueError,
         "argument 'direction': must be one of 'TD', 'TB', 'BT', 'LR', 'RL', not 'lr'"),
        (lambda dag: dag.mermaid(direction=None), TypeError, "argument 'direction': must be str, not NoneType"),
        (lambda dag: dag.mermaid(flows=True), TypeError, "PyDag.mermaid() got an unexpected keyword argument 'flows'"),
        (lambda dag: dag.mermaid(flow="LR"), TypeError, "argument 'flow': 'str' object cannot be converted to 'PyBool'"),
    ],
    ids=["positional", "unknown", "lower-case", "none", "keyword", "flow-not-a-flag"],
)
def test_mermaid_errors(call, exception, message):
    with pytest.raises(exception) as excinfo:
        call(sample_dag())
    assert str(excinfo.value) == message


@pytest.mark.parametrize("direction", ["TD", "TB", "BT", "LR", "RL"])
def test_mermaid_is_to_mermaid_flowing_the_given_way(direction):
    dag = sample_dag()
    assert dag.mermaid() == dag.to_mermaid()
    assert dag.mermaid(direction=direction) == dag.to_mermaid().replace("graph TD\n", f"graph {direction}\n", 1)


@pytest.mark.parametrize(
    ("method", "args"), [("execute", (PyGraph(),)), ("to_mermaid", (5,)), ("execute", (None, True))]
)
def test_self_check_through_the_class(method, args):
    with pytest.raises(TypeError):
        getattr(PyDag, method)(*args)
