"""The distributions: a wheel for the running interpreter that installs and works in a fresh
environment, and a source archive that holds everything a build needs (and nothing else)."""
import os
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

import pytest
from packaging.tags import sys_tags
from packaging.utils import parse_wheel_filename

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "python_bindings" / "nodeweave.pyi"
TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"
PLATFORM = sysconfig.get_platform().replace("-", "_").replace(".", "_")


def clean_env():
    # Instrumented test runs point PYTHONPATH at a sanitizer build and preload its runtime;
    # neither belongs in a build or in a fresh environment.
    drop = {"PYTHONPATH", "PYTHONHOME", "PYTHONMALLOC", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"}
    return {k: v for k, v in os.environ.items() if k not in drop}


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=600, env=clean_env(), **kwargs)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return result


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    run([sys.executable, "-m", "pip", "wheel", ".", "--no-build-isolation", "--no-deps",
         "--disable-pip-version-check", "-w", str(out)], cwd=ROOT)
    wheels = list(out.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_is_for_this_interpreter(wheel):
    name, version, _, tags = parse_wheel_filename(wheel.name)
    assert (name, str(version)) == ("nodeweave", "0.1.0")
    assert {str(tag) for tag in tags} == {f"{TAG}-{TAG}-{PLATFORM}"}
    assert tags & set(sys_tags()), "the running interpreter could not install it"


def test_wheel_holds_the_module_its_stubs_and_metadata_only(wheel):
    extension = "nodeweave" + sysconfig.get_config_var("EXT_SUFFIX")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        assert {name.split("/")[0] for name in names} == {
            extension, "nodeweave-stubs", "nodeweave-0.1.0.dist-info"}
        assert archive.read("nodeweave-stubs/__init__.pyi") == STUB.read_bytes()
        assert {"METADATA", "WHEEL", "RECORD"} <= {
            name.split("/")[1] for name in names if name.startswith("nodeweave-0.1.0.dist-info/")}
        assert "Root-Is-Purelib: false" in archive.read("nodeweave-0.1.0.dist-info/WHEEL").decode()


def test_wheel_installs_and_runs_in_a_fresh_environment(wheel, tmp_path):
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--without-pip", str(venv)])
    python = venv / "bin" / "python"
    run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-index", "--no-deps",
         "--disable-pip-version-check", str(wheel)])
    program = (
        "import sys, sysconfig, pathlib, nodeweave\n"
        "site = pathlib.Path(sysconfig.get_paths()['platlib'])\n"
        "assert pathlib.Path(nodeweave.__file__).parent == site, nodeweave.__file__\n"
        "assert (site / 'nodeweave-stubs' / '__init__.pyi').is_file()\n"
        "g = nodeweave.PyGraph()\n"
        "g.add(lambda i, p: {'v': 20}, 'source', outputs={'v': 'x'})\n"
        "side = nodeweave.PyGraph()\n"
        "side.add(lambda i, p: {'v': i['x'] + 1}, 'side', inputs={'x': 'x'}, outputs={'v': 'y'})\n"
        "assert g.branch(side) == 1\n"
        "g.add(lambda i, p: {'v': i['x'] * 2}, 'double', inputs={'x': 'x'}, outputs={'v': 'z'})\n"
        "dag = g.build()\n"
        "for parallel in (False, True):\n"
        "    assert dag.execute(parallel=parallel) == {'x': 20, 'y': 21, 'z': 40}\n"
        "print(dag.to_mermaid(), end='')\n"
    )
    result = run([str(python), "-c", program], cwd=tmp_path)
    assert result.stdout.startswith('graph TD\n    0["source"]\n')
    assert result.stderr == ""


def test_sdist_holds_what_a_build_needs_and_nothing_local(tmp_path):
    result = run([sys.executable, "-c",
                  "import sys; from scikit_build_core.build import build_sdist; print(build_sdist(sys.argv[1]))",
                  str(tmp_path)], cwd=ROOT)
    archive = tmp_path / result.stdout.strip().splitlines()[-1]
    assert archive.name == "nodeweave-0.1.0.tar.gz"
    with tarfile.open(archive) as tar:
        members = {name.removeprefix("nodeweave-0.1.0/") for name in tar.getnames()}
    needed = {"pyproject.toml", "CMakeLists.txt", "README.md", "src/python_bindings/exports.map",
              "src/python_bindings/nodeweave.pyi"}
    sources = {str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp")}
    assert {path.split("/")[1] for path in sources} == {"values", "graph", "dag", "mermaid", "python_bindings"}
    assert needed | sources <= members, sorted((needed | sources) - members)
    # Virtual environments, build trees and caches of the working copy are not sources.
    local = sorted(name for name in members
                   if name.split("/")[0] in ("build", "dist") or name.startswith(".venv")
                   or "__pycache__" in name.split("/") or ".mypy_cache" in name)
    assert local == [], f"{len(local)} local files, e.g. {local[:5]}"
