"""Draws the timelines of docs/running.md: bench/'s first pipeline of uneven branches, run
without barriers and level by level, as Timeline's gantt charts rendered to SVG
by mermaid.js in headless Chromium (the renderer the diagram tests use).

    python docs/draw_timelines.py    # writes docs/timeline-*.svg
"""

import html
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import nodeweave

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "examples")]
from diagram_page import mermaid_js_path  # noqa: E402
from workloads import _pipeline  # noqa: E402

RUNS = {
    "timeline-run-parallel.svg": {"parallel": True},
    # execute(parallel=True)'s engine, which takes no on_node of its own.
    "timeline-by-levels.svg": {"parallel": True, "by_levels": True},
}

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>drawing</title></head><body>
<pre class="mermaid">{chart}</pre>
<script>{script}</script>
<script>
mermaid.initialize({{startOnLoad: false, securityLevel: "strict"}});
mermaid.run().then(() => {{ document.title = "drawn"; }});
</script></body></html>"""


def render_svg(chart: str) -> str:
    script = mermaid_js_path().read_text("utf-8").replace("</script", "<\\/script")
    with tempfile.TemporaryDirectory() as directory:
        page = Path(directory) / "page.html"
        page.write_text(PAGE.format(chart=html.escape(chart), script=script), encoding="utf-8")
        chromium = "/usr/bin/chromium-headless-shell"
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        dom = subprocess.run(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-proxy-server",
             f"--user-data-dir={directory}/profile", "--virtual-time-budget=20000", "--dump-dom", page.as_uri()],
            capture_output=True, text=True, timeout=180, env=env, check=True,
        ).stdout
    assert "<title>drawn</title>" in dom, "mermaid.js did not finish drawing"
    svg = re.search(r"<svg .*?</svg>", dom, re.S)[0]
    # A standalone file, on white whatever the page around it.
    return re.sub(r'style="max-width: ([0-9.]+px);"', r'style="max-width: \1; background-color: white;"', svg, count=1)


ROUNDS = 7


def span(timeline: nodeweave.Timeline) -> float:
    return max(e.started + e.seconds for e in timeline.events)


def main() -> None:
    dag, _, wanted = _pipeline(0)
    for name, options in RUNS.items():
        dag.run(**options)  # the pool's threads started, as in a program's later runs
        # The shortest of a few runs, as a benchmark takes its best round: on a
        # busy machine a run may wait for a core, which is not the engine's doing.
        timelines = []
        for _ in range(ROUNDS):
            timelines.append(nodeweave.Timeline())
            assert dag.run(on_node=timelines[-1], **options) == wanted
        timeline = min(timelines, key=span)
        (ROOT / "docs" / name).write_text(render_svg(timeline.to_mermaid()), encoding="utf-8")
        print(f"docs/{name}: {span(timeline) * 1e3:.0f} ms, {len({e.thread for e in timeline.events})} threads")


if __name__ == "__main__":
    main()
