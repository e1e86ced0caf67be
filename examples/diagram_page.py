"""Writes a self-contained HTML page that draws a Mermaid diagram offline.

The page embeds mermaid.js from the artoo-mermaid package (a vendored, pinned
copy; `pip install --no-deps artoo-mermaid`), so it opens without network access.
"""

from __future__ import annotations

import html
import importlib.util
from pathlib import Path


def mermaid_js_path() -> Path:
    spec = importlib.util.find_spec("artoo_mermaid")
    if spec is None or not spec.submodule_search_locations:
        raise RuntimeError("mermaid.js not found: pip install --no-deps artoo-mermaid")
    return Path(next(iter(spec.submodule_search_locations))) / "assets" / "mermaid.min.js"


def page(diagram: str, title: str) -> str:
    script = mermaid_js_path().read_text(encoding="utf-8").replace("</script", "<\\/script")
    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{html.escape(title)}</title></head>
<body>
<h1>{html.escape(title)}</h1>
<pre class="mermaid">
{html.escape(diagram)}</pre>
<script>{script}</script>
<script>mermaid.initialize({{startOnLoad: true, securityLevel: "strict"}});</script>
</body></html>
"""


def write_page(diagram: str, title: str, path: str) -> None:
    Path(path).write_text(page(diagram, title), encoding="utf-8")
    print(f"diagram page written to {path}")
