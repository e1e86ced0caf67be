"""Builds and loads floor.c: the design floor of a parallel level of Python nodes."""

import ctypes
import subprocess
import sysconfig
import tempfile
from pathlib import Path


def load():
    """The compiled helper's run_floor(callable, count), or None without a C compiler."""
    out = Path(tempfile.mkdtemp(prefix="nodeweave-floor-")) / "floor.so"
    source = Path(__file__).with_name("floor.c")
    command = ["cc", "-O2", "-shared", "-fPIC", f"-I{sysconfig.get_paths()['include']}",
               str(source), "-o", str(out), "-lpthread"]
    if subprocess.run(command, capture_output=True).returncode != 0:
        return None
    library = ctypes.PyDLL(str(out))  # PyDLL: called with the lock held, as the C code expects
    library.run_floor.argtypes = [ctypes.py_object, ctypes.c_int]
    library.run_floor.restype = ctypes.c_int
    library.worker_stack_bytes.restype = ctypes.c_size_t

    def run_floor(callable_, count):
        if library.run_floor(callable_, count) != 0:
            raise RuntimeError("floor helper could not start its threads")

    run_floor.stack_bytes = library.worker_stack_bytes()
    return run_floor
