"""The module and its two classes: initialisation, docstrings, method table, type flags, PanicException."""

import gc
import importlib.metadata
import importlib.util
import json
import shutil
import subprocess
import weakref

import pytest

import nodeweave
from conftest import run_python
from nodeweave import PyDag, PyGraph


def test_module_attributes():
    assert nodeweave.__name__ == "nodeweave"
    assert nodeweave.__doc__ == "Initialize the Python module"
    assert type(nodeweave.__all__) is list
    assert nodeweave.__all__ == ["PyGraph", "PyDag"]
    # No module-level functions, and PanicException is not exported; the three
    # record types, Cache, CacheWarning, File, RunErrors, Timeline and
    # WiringError are there outside __all__.
    assert [name for name in dir(nodeweave) if not name.startswith("__")] == [
        "Cache", "CacheWarning", "Failure", "File", "NodeEvent", "NodeInfo", "PyDag", "PyGraph", "RunErrors",
        "Timeline", "WiringError"]
    assert not hasattr(nodeweave, "PanicException")


def test_version_is_the_distribution_version():
    # Set by the build from pyproject.toml: the two cannot disagree.
    assert type(nodeweave.__version__) is str
    assert nodeweave.__version__ == importlib.metadata.version("nodeweave")


@pytest.mark.parametrize(
    ("cls", "name", "doc"),
    [
        (PyGraph, "PyGraph", "Python wrapper for Graph builder"),
        (PyDag, "PyDag", "Python wrapper for DAG executor"),
    ],
)
def test_class_identity_and_docstring(cls, name, doc):
    assert cls.__doc__ == doc
    assert cls.__module__ == "nodeweave"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'nodeweave.{name}'>"
    assert cls.__bases__ == (object,)


def test_class_names_and_import_emit_no_warning():
    result = run_python(
        """
        import nodeweave
        for cls in (nodeweave.PyGraph, nodeweave.PyDag):
            print(cls.__module__, cls.__name__, cls.__qualname__, repr(cls))
        """,
        warnings_as_errors=True,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.splitlines() == [
        "nodeweave PyGraph PyGraph <class 'nodeweave.PyGraph'>",
        "nodeweave PyDag PyDag <class 'nodeweave.PyDag'>",
    ]


ADD_DOC = (
    "Add a node to the graph\n\nArgs:\n"
    "    function: Optional Python callable. If None, creates a no-op node.\n"
    "    label: Optional string label for the node\n"
    "    inputs: Optional list of (broadcast_var, impl_var) tuples or dict\n"
    "    outputs: Optional list of (impl_var, broadcast_var) tuples or dict\n\n"
    "Returns:\n    Self for method chaining"
)
BRANCH_DOC = (
    "Create a branch in the graph\n\nArgs:\n"
    "    subgraph: PyGraph instance representing the branch\n\n"
    "Returns:\n    Branch ID (usize)"
)
BUILD_DOC = "Build the DAG from the graph\n\nReturns:\n    PyDag instance ready for execution"
EXECUTE_DOC = (
    "Execute the DAG\n\nArgs:\n"
    "    parallel (bool): If True, execute nodes at the same level concurrently. Default: False\n"
    "    max_threads (Optional[int]): Maximum number of threads to use per level. None = unlimited. Default: None\n\n"
    "Returns:\n    Dictionary containing the execution context"
)
TO_MERMAID_DOC = "Get Mermaid diagram representation\n\nReturns:\n    String containing the Mermaid diagram"
RUN_DOC = (
    "Run the DAG from the given inputs and return the final context\n\nArgs:\n"
    "    inputs (Optional[Mapping[str, Any]]): Variables the context starts with. Default: None\n"
    "    parallel (bool): If True, run each node on a pooled thread as soon as the nodes it\n"
    "        waits for have ended, with the result of running the levels in order. Default: False\n"
    "    max_threads (Optional[int]): Maximum number of nodes running at once. None = unlimited. Default: None\n"
    "    errors (str): 'raise': after the first failure no node starts (nodes already running\n"
    "        finish; a sequential run first runs those before it in execution_order(), and\n"
    "        raises the first failure there), then its exception is raised with a note naming\n"
    "        the node (an ExceptionGroup\n"
    "        when several running nodes failed); 'print' reports failures on sys.stderr and goes\n"
    "        on, as execute does; 'collect' runs every node but those that read what a failed or\n"
    "        skipped node may write, which are skipped, then raises an ExceptionGroup of the\n"
    "        failures in node-id order if any node failed: a RunErrors, whose result holds the context\n"
    "        as the run ended (with outputs, those of them that exist). Default: 'raise'\n"
    "    on_node (Optional[Callable[[NodeEvent], object]]): Called with a NodeEvent as each node\n"
    "        finishes or is skipped; an exception it raises ends the run and is raised. Default: None\n"
    "    outputs (Optional[Iterable[str]]): The variables to return, those of them that exist at the\n"
    "        end; every other value is released as soon as no node that may still run reads it.\n"
    "        None = the whole context. Default: None\n"
    "    by_levels (bool): Run the levels in order as execute does: with parallel=True, each\n"
    "        level's nodes on new threads and a barrier after each level; without, the nodes in\n"
    "        execution_order() rather than an order that finishes a branch before starting the\n"
    "        next (with the same result). Default: False\n"
    "    prune (bool): With outputs, call only the nodes the outputs need (PyDag.needed); False\n"
    "        calls every node, for nodes run for their side effects. Default: True\n"
    "    cache (Optional[Cache]): Look each node's results up there before calling it, by what it\n"
    "        calls and the values it reads, and store them there after a call that succeeded; a\n"
    "        node found is not called. Default: None\n"
    "    check (bool): Before any node runs, raise the WiringError that build(check=True) raises for\n"
    "        the findings of check(inputs) that fail every run given these inputs: a read that a call\n"
    "        node needs and nothing provides, a gathered variable that nothing writes, annotations\n"
    "        that disagree. Worked out once per set of input names. Default: True\n\n"
    "Returns:\n    Dictionary containing the execution context"
)


@pytest.mark.parametrize(
    ("cls", "name", "signature", "doc"),
    [
        (PyGraph, "add", "($self, function=..., label=..., inputs=..., outputs=...)", ADD_DOC),
        (PyGraph, "branch", "($self, subgraph)", BRANCH_DOC),
        (PyGraph, "build", "($self)", BUILD_DOC),
        (PyDag, "execute", "($self, parallel=..., max_threads=...)", EXECUTE_DOC),
        (PyDag, "run",
         "($self, inputs=None, *, parallel=False, max_threads=None, errors='raise', on_node=None, outputs=None, by_levels=False, prune=True, cache=None, check=True)",
         RUN_DOC),
        (PyDag, "to_mermaid", "($self)", TO_MERMAID_DOC),
    ],
)
def test_method_table(cls, name, signature, doc):
    method = cls.__dict__[name]
    assert type(method).__name__ == "method_descriptor"
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.parametrize(
    ("cls", "methods"),
    [
        (PyGraph, ["add", "branch", "build", "call", "join", "map"]),
        (PyDag, ["execute", "run", "to_mermaid", "mermaid", "nodes", "levels", "execution_order", "needed",
                 "_data_flow", "_check_run", "_node_step", "_restore_node_step", "_failure_group", "check", "_repr_mimebundle_"]),
    ],
)
def test_methods_in_table_order_and_nothing_else(cls, methods):
    assert [name for name in cls.__dict__ if not name.startswith("__")] == methods


@pytest.mark.parametrize("call", [lambda: PyDag(), lambda: PyDag(1, x=2)], ids=["no-args", "with-args"])
def test_pydag_has_no_constructor(call):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == "No constructor defined"


@pytest.mark.parametrize("cls", [PyGraph, PyDag])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError) as excinfo:
        type("Sub", (cls,), {})
    assert str(excinfo.value) == f"type '{cls.__name__}' is not an acceptable base type"


@pytest.mark.parametrize("make", [PyGraph, lambda: PyGraph().build()], ids=["PyGraph", "PyDag"])
def test_instances_have_no_dict_no_weakref_and_take_part_in_gc(make):
    instance = make()
    name = type(instance).__name__
    assert not hasattr(instance, "__dict__")
    with pytest.raises(AttributeError):
        instance.x = 1
    with pytest.raises(TypeError) as excinfo:
        weakref.ref(instance)
    assert str(excinfo.value) == f"cannot create weak reference to '{name}' object"
    assert gc.is_tracked(instance)  # a callable may refer back to its own graph or DAG


def test_second_initialisation_fails_and_first_module_stays_usable():
    result = run_python(
        """
        import sys
        import nodeweave
        first = nodeweave
        del sys.modules["nodeweave"]
        try:
            import nodeweave
        except ImportError as error:
            print("ImportError:", error)
        else:
            print("imported twice")
        g = first.PyGraph()
        g.add(lambda inputs, params: {"out": 42}, outputs={"out": "answer"})
        print(g.build().execute())
        """,
        warnings_as_errors=True,
    )
    assert result.returncode == 0, result.stderr
    first_line, second_line = result.stdout.splitlines()
    assert first_line.startswith("ImportError: ")
    message = first_line.lower()
    assert "only" in message and "once per interpreter process" in message and "initiali" in message
    assert second_line == "{'answer': 42}"


@pytest.mark.lowers_address_space
def test_panic_exception_from_thread_spawn_failure():
    # 200 one-node branches fork from the root: one level of 200 nodes, one
    # worker thread each with an 8 MiB stack, more than the address space left
    # even for the first (and no worker runs short of memory).
    result = run_python(
        """
        import json, resource
        import nodeweave
        from nodeweave import PyGraph

        g = PyGraph()
        g.add()
        for _ in range(200):
            s = PyGraph()
            s.add()
            g.branch(s)
        dag = g.build()

        with open("/proc/self/statm") as statm:
            in_use = int(statm.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (in_use + 4 * 2**20, hard))
        caught_by_exception = False
        panic = None
        try:
            try:
                dag.execute(parallel=True)
            except Exception as error:
                caught_by_exception, panic = True, error
        except BaseException as error:
            panic = error
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert panic is not None, "execute(parallel=True) did not fail"
        kind = type(panic)
        print(json.dumps({
            "caught_by_exception": caught_by_exception,
            "name": kind.__name__,
            "bases": [base.__name__ for base in kind.__bases__],
            "is_exception": isinstance(panic, Exception),
            "message": str(panic),
            "args": list(panic.args),
            "doc": kind.__doc__,
            "module_attribute": hasattr(nodeweave, "PanicException"),
            "after": dag.execute(parallel=True),
        }))
        """,
        warnings_as_errors=True,
    )
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["caught_by_exception"] is False
    assert report["name"] == "PanicException"
    assert report["bases"] == ["BaseException"]
    assert report["is_exception"] is False
    assert report["message"].startswith("failed to spawn thread: ")
    assert report["args"] == [report["message"]]
    assert "BaseException" in report["doc"] and "SystemExit" in report["doc"]
    assert report["module_attribute"] is False
    # The shared borrow was released on the way out: the DAG still runs.
    assert report["after"] == {}


def test_only_pyinit_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed: cannot list the extension's dynamic symbols")
    origin = importlib.util.find_spec("nodeweave").origin
    listing = subprocess.run([nm, "-D", "--defined-only", origin], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_nodeweave"]
