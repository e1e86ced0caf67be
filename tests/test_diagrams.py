"""The Mermaid text of real DAGs renders in the real renderer: mermaid.js in headless Chromium.

All diagrams go into one page, so one browser launch renders them all; each SVG
lands in its own <section>, and a JSON summary records which renders failed.
"""
import base64
import html
import json
import os
import re
import runpy
import shutil
import subprocess
from html.parser import HTMLParser
from pathlib import Path
from typing import NamedTuple

import pytest

import dag_shapes
from nodeweave import PyGraph

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
BRANCH_FILL = "#e1f5ff"
# The example scripts' page helper: it also knows where the vendored mermaid.js is.
DIAGRAM_PAGE = runpy.run_path(str(EXAMPLES / "diagram_page.py"))


def chromium():
    path = shutil.which("chromium-headless-shell") or "/usr/bin/chromium-headless-shell"
    assert os.access(path, os.X_OK), "no headless Chromium: scripts/install-system-packages installs it"
    return path


def mermaid_js():
    return DIAGRAM_PAGE["mermaid_js_path"]().read_text("utf-8")


def dump_dom(page: Path, timezone=None) -> str:
    """Loads a file:// page in headless Chromium, without network, and returns the DOM after its scripts ran,
    in the time zone `timezone` (the machine's when None)."""
    # The sanitizer runtime that the instrumented test runs preload must not reach the browser.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    if timezone is not None:
        env["TZ"] = timezone
    result = subprocess.run(
        [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-proxy-server",
         f"--user-data-dir={page.parent / 'profile'}", "--virtual-time-budget=20000",
         "--dump-dom", page.as_uri()],
        capture_output=True, text=True, timeout=180, env=env,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


RENDER_ALL = """
const texts = JSON.parse(document.getElementById("diagrams").textContent);
mermaid.initialize({startOnLoad: false, securityLevel: "strict"});
(async () => {
  const summary = [];
  for (let i = 0; i < texts.length; i++) {
    const section = document.createElement("section");
    section.id = "diagram-" + i;
    document.body.appendChild(section);
    try {
      const r = await mermaid.render("d" + i, texts[i]);
      section.innerHTML = r.svg;
      summary.push({ok: true});
    } catch (e) {
      summary.push({ok: false, error: String(e)});
    }
  }
  const pre = document.createElement("pre");
  pre.id = "summary";
  pre.textContent = JSON.stringify(summary);
  document.body.appendChild(pre);
  document.title = "rendered";
})();
"""


def rendered_dom(texts, page: Path, timezone=None) -> str:
    """Writes `page`, which renders each text with mermaid.js, and returns its DOM once rendered."""
    script = mermaid_js().replace("</script", "<\\/script")
    data = json.dumps(texts).replace("<", "\\u003c")
    page.write_text(
        '<!DOCTYPE html><html><head><meta charset="utf-8"><title>rendering</title></head><body>'
        f'<script type="application/json" id="diagrams">{data}</script>'
        f"<script>{script}</script><script>{RENDER_ALL}</script></body></html>",
        encoding="utf-8",
    )
    return dump_dom(page, timezone)


def render_all(texts, directory: Path):
    """Renders each text with mermaid.js; returns a list of (error or None, parsed SVG)."""
    dom = SvgReader()
    dom.feed(rendered_dom(texts, directory / "render.html"))
    assert dom.title == "rendered", f"the page did not finish rendering (title {dom.title!r})"
    summary = json.loads(dom.summary)
    assert len(summary) == len(texts)
    return [(None if s["ok"] else s["error"], dom.sections.get(i)) for i, s in enumerate(summary)]


class Svg:
    def __init__(self):
        self.nodes = {}  # Mermaid node id -> label text
        self.fills = {}  # Mermaid node id -> style of its box
        self.edges = []  # (from id, to id), one per drawn arrow
        self.edge_labels = {}  # (from id, to id) -> label text, lines joined by "\n"
        self.exact = {}  # node id or (from id, to id) -> its label's text as drawn, ends untrimmed
        self.positions = {}  # Mermaid node id -> (x, y) of its box's centre, in the picture's coordinates
        self.patterns = {}  # (from id, to id) -> "solid" or "dotted", as the arrow is drawn
        self.titles = {}  # subgraph id -> its title as drawn, ends untrimmed
        self.boxes = {}  # subgraph id -> (left, top, right, bottom) of its frame
        self.box_styles = {}  # subgraph id -> style of its frame
        self.ends = {}  # (from id, to id) -> the arrow's first and last points


def inside(point, box):
    (x, y), (left, top, right, bottom) = point, box
    return left <= x <= right and top <= y <= bottom


def on_border(point, box, tolerance=1.0):
    (x, y), (left, top, right, bottom) = point, box
    near = lambda a, b: abs(a - b) <= tolerance  # noqa: E731
    return (inside(point, (left - tolerance, top - tolerance, right + tolerance, bottom + tolerance))
            and (near(x, left) or near(x, right) or near(y, top) or near(y, bottom)))


class SvgReader(HTMLParser):
    """Picks nodes, arrows and labels out of the SVGs of a dumped DOM, per <section id="diagram-N">."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.title = None
        self.summary = None
        self.sections = {}
        self._svg = None
        self._node = None
        self._edge = None
        self._text = None  # (kind, key, parts) while inside a label span
        self._capture = None  # "title" or "summary"
        self._subgraph = None  # while inside a subgraph's frame
        # Where each open <g> puts (0, 0): a subgraph's contents are drawn in a group moved into its frame.
        self._origins = [(0.0, 0.0)]

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        classes = (a.get("class") or "").split()
        if tag == "title" and self.title is None:
            self._capture, self.title = "title", ""
        elif tag == "pre" and a.get("id") == "summary":
            self._capture, self.summary = "summary", ""
        elif tag == "section" and (m := re.fullmatch(r"diagram-(\d+)", a.get("id", ""))):
            self._svg = self.sections[int(m[1])] = Svg()
        elif self._svg is None:
            return
        if tag == "g":
            x, y = self._origins[-1]
            if moved := re.fullmatch(r"translate\(([-\d.e]+),\s*([-\d.e]+)\)", a.get("transform") or ""):
                x, y = x + float(moved[1]), y + float(moved[2])
            self._origins.append((x, y))
        if tag == "g" and "node" in classes and (m := re.search(r"-flowchart-(.+)-\d+$", a.get("id", ""))):
            self._node = m[1]
            self._svg.nodes[self._node] = ""
            if a.get("transform"):
                self._svg.positions[self._node] = self._origins[-1]
        elif tag == "g" and "cluster" in classes and (m := re.fullmatch(r"d\d+-(.+)", a.get("id", ""))):
            self._subgraph = m[1]
        elif tag == "rect" and self._subgraph is not None and self._subgraph not in self._svg.boxes:
            x, y = self._origins[-1]
            left, top = x + float(a["x"]), y + float(a["y"])
            self._svg.boxes[self._subgraph] = (left, top, left + float(a["width"]), top + float(a["height"]))
            self._svg.box_styles[self._subgraph] = a.get("style") or ""
        elif tag == "span" and "nodeLabel" in classes and self._subgraph is not None:
            self._text = ("subgraph", self._subgraph, [])
        elif tag == "rect" and self._node is not None and "label-container" in classes:
            self._svg.fills[self._node] = a.get("style") or ""
        elif tag == "path" and a.get("data-edge") == "true":
            self._svg.edges.append(edge_key(a["data-id"]))
            for pattern in ("solid", "dotted"):
                if f"edge-pattern-{pattern}" in classes:
                    self._svg.patterns[edge_key(a["data-id"])] = pattern
            x, y = self._origins[-1]
            points = json.loads(base64.b64decode(a["data-points"]))
            self._svg.ends[edge_key(a["data-id"])] = [(x + p["x"], y + p["y"]) for p in (points[0], points[-1])]
        elif tag == "g" and "label" in classes and (a.get("data-id") or "").startswith("L_"):
            self._edge = edge_key(a["data-id"])
        elif tag == "span" and "nodeLabel" in classes and self._node is not None:
            self._text = ("node", self._node, [])
        elif tag == "span" and "edgeLabel" in classes and self._edge is not None:
            self._text = ("edge", self._edge, [])
        elif tag == "br" and self._text:
            self._text[2].append("\n")

    def handle_endtag(self, tag):
        if tag in ("title", "pre"):
            self._capture = None
        elif tag == "section":
            self._svg = self._node = self._edge = self._subgraph = None
            self._origins = [(0.0, 0.0)]
        elif tag == "g" and self._svg is not None:
            self._origins.pop()
        elif tag == "span" and self._text:
            kind, key, parts = self._text
            self._text = None
            if kind == "subgraph":
                self._svg.titles[key] = "".join(parts)
                self._subgraph = None
                return
            target = self._svg.nodes if kind == "node" else self._svg.edge_labels
            target[key] = "".join(parts).strip()
            self._svg.exact[key] = "".join(parts)
            if kind == "node":
                self._node = None
            else:
                self._edge = None

    def handle_data(self, data):
        if self._capture == "title":
            self.title += data
        elif self._capture == "summary":
            self.summary += data
        elif self._text:
            self._text[2].append(data)


def edge_key(data_id):
    m = re.fullmatch(r"L_(.+)_(.+)_\d+", data_id)
    assert m, data_id
    return (m[1], m[2])


class Chart(NamedTuple):
    direction: str
    nodes: dict  # id -> label as written
    edges: list  # ((from id, to id), frozenset of the label's lines)
    fills: dict  # id -> colour
    titles: dict  # subgraph id -> its title as written
    parents: dict  # node or subgraph id -> the id of the subgraph that holds it; None at the top
    dotted: set  # (from id, to id) of the dotted arrows


def read_chart(text):
    """What the text asks for, each line checked: boxes, arrows with their label sets, styles, and subgraphs,
    each holding the lines indented below it."""
    first, *lines = text.splitlines()
    direction = re.fullmatch(r"graph (TD|TB|BT|LR|RL)", first)[1]
    chart = Chart(direction, {}, [], {}, {}, {}, set())
    ident = r"(\d+(?:\.\d+)*)"
    open_subgraphs = []
    for line in lines:
        indent = "    " * (len(open_subgraphs) + 1)
        parent = open_subgraphs[-1] if open_subgraphs else None
        if m := re.fullmatch(indent + ident + r'\["(.*)"\]', line):
            chart.nodes[m[1]] = m[2]
            chart.parents[m[1]] = parent
        elif m := re.fullmatch(indent + "subgraph " + ident + r' \["(.*)"\]', line):
            chart.titles[m[1]] = m[2]
            chart.parents[m[1]] = parent
            open_subgraphs.append(m[1])
        elif open_subgraphs and line == indent + "direction " + direction:
            pass
        elif open_subgraphs and line == indent[4:] + "end":
            open_subgraphs.pop()
        elif m := re.fullmatch(r"    " + ident + r" (-->|-\.->)(?:\|(.*)\|)? " + ident, line):
            chart.edges.append(((m[1], m[4]), frozenset(m[3].split("<br/>")) if m[3] else frozenset()))
            if m[2] == "-.->":
                chart.dotted.add((m[1], m[4]))
        elif m := re.fullmatch(r"    style " + ident + r" fill:(#[0-9a-f]{6})", line):
            chart.fills[m[1]] = m[2]
        else:
            pytest.fail(f"unexpected line {line!r}")
    assert not open_subgraphs
    # A node or subgraph is declared once: ids are unique across the chart.
    assert len(chart.parents) == len(chart.nodes) + len(chart.titles)
    return chart


def parse_mermaid(text):
    """What the text asks for: node labels, arrows with their label sets, and styled nodes."""
    chart = read_chart(text)
    assert chart.direction == "TD"
    return chart.nodes, chart.edges, chart.fills


def example_dags():
    pipeline = runpy.run_path(str(EXAMPLES / "pipeline.py"))
    io_fanout = runpy.run_path(str(EXAMPLES / "io_fanout.py"))
    cpu_fanout = runpy.run_path(str(EXAMPLES / "cpu_fanout.py"))
    return {
        "pipeline": pipeline["build_pipeline"](),
        "io_fanout": io_fanout["build"](6, 0.0),
        "cpu_fanout": cpu_fanout["build"](4, 1024),
    }


def hand_made_dag():
    graph = PyGraph()
    graph.add(label="load", outputs={"a": "a", "b": "b", "c": "c"})
    side = PyGraph()
    side.add(label="left", inputs={"a": "x", "b": "y"}, outputs={"l": "l"})  # two labels on one arrow
    inner = PyGraph()
    inner.add(label="deep", inputs={"l": "l"})
    side.branch(inner)  # a branch inside a branch
    side.add(inputs={"c": "z"})  # no label, and reads nothing that "left" writes
    graph.branch(side)
    graph.add(label="after", inputs={"c": "c"})
    return graph.build()


def diamonds_dag():
    """A diamond whose first branch is itself a diamond: joins at two depths."""
    inner = PyGraph()
    inner.add(label="split", inputs={"a": "a"}, outputs={"p": "p"})
    for name in ("p1", "p2"):
        part = PyGraph()
        part.add(label=name, inputs={"p": "p"}, outputs={"r": name})
        inner.branch(part)
    inner.join(label="inner merge", inputs={"p1": "x", "p2": "y"}, outputs={"m": "m"})
    graph = PyGraph()
    graph.add(label="load", outputs={"a": "a"})
    graph.branch(inner)
    other = PyGraph()
    other.add(label="other", inputs={"a": "a"}, outputs={"o": "o"})
    graph.branch(other)
    graph.join(label="merge", inputs={"m": "m", "o": "o"})
    return graph.build()


# Graphs whose text check() says breaks the diagram, each by its second node.
UNPARSEABLE = {
    "quote_in_label": (PyGraph.add, {"label": 'say "hi"'}),
    "empty_label": (PyGraph.add, {"label": ""}),
    "comment_after_line_break": (PyGraph.add, {"label": "two\n%% lines"}),
    "bracket_in_name": (PyGraph.add, {"label": "g", "inputs": {"f(x)": "v"}}),
    "tilde_start": (PyGraph.add, {"label": "g", "inputs": {"~~~x": "v"}}),
    "at_in_first_word": (PyGraph.add, {"label": "g", "inputs": {"a@b": "v"}}),
}


def unparseable_dag(name):
    """A first node writing every odd name, then the node that UNPARSEABLE describes."""
    graph = PyGraph()
    graph.add(label="f", outputs={"v": "f(x)", "w": "~~~x", "u": "a@b"})
    add, options = UNPARSEABLE[name]
    add(graph, **options)
    return graph.build()


def quoted_label_dag():
    graph = PyGraph()
    graph.add(label='say "hi" twice')
    return graph.build()


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    dags = {**example_dags(), "hand_made": hand_made_dag(), "quoted_label": quoted_label_dag(),
            "diamonds": diamonds_dag(), **{name: unparseable_dag(name) for name in UNPARSEABLE}}
    texts = {name: dag.to_mermaid() for name, dag in dags.items()}
    results = render_all(list(texts.values()), tmp_path_factory.mktemp("diagrams"))
    return {name: (text, *result) for (name, text), result in zip(texts.items(), results)}


def test_hand_made_graph_has_what_the_rendering_test_needs():
    nodes, edges, fills = parse_mermaid(hand_made_dag().to_mermaid())
    assert sorted(nodes.values()) == ["Node 3", "after", "deep", "left", "load"]
    assert any(len(labels) == 2 for _, labels in edges)
    assert any(not labels for _, labels in edges)
    assert len(fills) == 2  # the branch and the branch inside it


@pytest.mark.parametrize("name, boxes, arrows, labelled", [
    ("pipeline", 2, 1, 1),
    ("io_fanout", 8, 13, 12),
    ("cpu_fanout", 6, 9, 8),
    ("hand_made", 5, 4, 3),
    ("diamonds", 7, 10, 8),
])
def test_diagram_renders_with_every_node_arrow_and_label(rendered, name, boxes, arrows, labelled):
    text, error, svg = rendered[name]
    assert error is None, error
    assert (len(svg.nodes), len(svg.edges), sum(1 for label in svg.edge_labels.values() if label)) == (
        boxes, arrows, labelled)
    nodes, edges, fills = parse_mermaid(text)
    assert svg.nodes == nodes
    assert sorted(svg.edges) == sorted(key for key, _ in edges)
    for key, labels in edges:
        drawn = svg.edge_labels.get(key, "")
        assert (frozenset(drawn.split("\n")) if drawn else frozenset()) == labels, key
    styled = {node for node, style in svg.fills.items() if BRANCH_FILL in style}
    assert styled == {node for node, colour in fills.items() if colour == BRANCH_FILL}
    # The batch's branches hang from no node, so nothing marks where they start.
    assert styled or name == "pipeline", "every other diagram here has branch entries"


def test_label_with_a_double_quote_breaks_the_diagram(rendered):
    # Labels are inserted unescaped; docs/diagrams.md tells users to keep quotes out.
    text, error, svg = rendered["quoted_label"]
    assert '0["say "hi" twice"]' in text
    assert error is not None and not svg.nodes
    assert "Parse error" in error, error


@pytest.mark.parametrize("name", UNPARSEABLE)
def test_what_check_says_breaks_the_diagram_does(rendered, name):
    (finding,) = unparseable_dag(name).check()
    assert "breaks the Mermaid diagram" in finding
    text, error, svg = rendered[name]
    # Fails to parse, or (a quote at the end of a label) is drawn without it.
    label = UNPARSEABLE[name][1]["label"]
    assert error is not None or svg.nodes.get("1") != label, text


@pytest.mark.parametrize("name", ["pipeline", "io_fanout", "cpu_fanout", "hand_made", "diamonds"])
def test_what_renders_passes_checks_mermaid_findings(rendered, name):
    text, error, svg = rendered[name]
    assert error is None
    dags = {**example_dags(), "hand_made": hand_made_dag(), "diamonds": diamonds_dag()}
    assert not [finding for finding in dags[name].check() if "Mermaid" in finding]


def test_example_page_draws_the_diagram_offline(tmp_path):
    diagram = runpy.run_path(str(EXAMPLES / "pipeline.py"))["build_pipeline"]().to_mermaid()
    page = tmp_path / "pipeline.html"
    DIAGRAM_PAGE["write_page"](diagram, "pipeline", str(page))
    dom = dump_dom(page)
    svg = re.search(r'<pre class="mermaid"[^>]*>(.*?)</pre>', dom, re.S)
    assert svg and "<svg" in svg[1], "mermaid.js did not replace the diagram text with a drawing"
    labels = re.findall(r'<span class="nodeLabel"[^>]*><p>([^<]*)</p>', svg[1])
    assert sorted(html.unescape(label) for label in labels) == sorted(parse_mermaid(diagram)[0].values())


# ---- Hostile names: mermaid() draws them exactly, check() knows where to_mermaid() does not ----

# A name for each trap of the renderer, each a row of MERMAID.md's tables, and
# names that are fine; each goes into every place a name can stand.
HOSTILE = {
    "quote": 'say "hi"',
    "empty": "",
    "backtick_start": "`code`",
    "html_tag": "a<b>c",
    "html_closing_tag": "x</y",
    "html_comment": "x<!y",
    "html_entity": "a &lt; b &amp c",
    "numeric_reference": "&#65;",
    "named_reference": "&amp;",
    "long_named_reference": "a &notin; b",
    "reference_in_unknown_name": "&notit;",  # "&not" is decoded even without ';'
    "entity_code": "#35; and #quot;",
    "backslash_n": "one\\ntwo",
    "directive": "a %%{init: {'theme':'dark'}}%% b",
    "comment_line": "two\n%% lines",
    "comment_line_after_spaces": "two\n  %% lines",
    "comment_line_after_cr": "two\r%% lines",
    "nul": "a\0b",
    "placeholder_of_ampersand": "a\ufb02\u00b0b",
    "placeholder_of_semicolon": "a\u00b6\u00dfb",
    "style_statement": "style a:b#c;",
    "class_definition": "classDef x:y#z;",
    "spaces_at_ends": " padded ",
    "tab_at_start": "\tx",
    "no_break_space_at_end": "x\u00a0",
    "parenthesis": "f(x)",
    "bar": "a|b",
    "braces": "{k}",
    "brackets": "[i]",
    "tildes": "~~~x",
    "tildes_after_space": " ~~~x",
    "at_sign": "a@b",
    "at_start": "@a",
    "c1_control": "a\x85b",
    "line_break": "two\nlines",
    "cr_lf": "a\r\nb",
    "cr": "a\rb",
    "icon": "x fa:fa-car y",
    "icon_of_a_brand": "fab:fa-x",
    "icon_after_line_break": "a\nfas:fa--",
    "math": "$$x^2$$",
    "invalid_math": "$$_$$",
    "math_after_line_break": "a\n$$x$$",
    "direction": "x direction LR y",
    "direction_across_line_break": "direction\nTB",
    "direction_after_no_break_space": "direction\u00a0BT",
    "direction_on_a_later_line": "a\ndirection RL",
    "comment_line_after_no_break_space": "two\n\u00a0%% lines",
    "comment_line_after_ideographic_space": "two\n\u3000%% lines",
    "comment_line_after_em_space": "two\n\u2003%% lines",
    "comment_line_after_byte_order_mark": "two\n\ufeff%% lines",
    "comment_line_after_vertical_tab": "two\n\v%% lines",
    "comment_line_after_form_feed": "two\n\f%% lines",
    "comment_line_after_line_separator": "two\u2028%% lines",
    "comment_line_after_paragraph_separator": "two\u2029%% lines",
    # Raw characters beside escaped ones, which start with '#' and end with ';'.
    "ampersand_beside_escapes": "a&<b>&#",
    "hash_beside_escapes": 'x#a"b#c;',
}
ORDINARY = {"words": "load data", "punctuation": "x: y; #1 -> z", "less_than": "a < 3", "unicode": "naïve ✓ 数据",
            "unknown_reference": "&foo;", "near_traps": "fa:fab directionLR direction lr $ $ x= fa-car"}
# The inputs of the node an arrow of two labels goes into, with the name in each place.
PLACES = {
    "first_source": lambda name: {name: "x", "v": "y"},
    "first_target": lambda name: {"v": name, "w": "y"},
    "second_source": lambda name: {"v": "y", name: "x"},
    "second_target": lambda name: {"w": "y", "v": name},
}


def drawn(name):
    """What a picture can show of a name: a NUL as U+FFFD, a CR as a line break; an empty box shows a space."""
    return name.replace("\r\n", "\n").replace("\r", "\n").replace("\0", "\ufffd") or " "


def arrow_text(inputs):
    return "\n".join(f"{source} → {target}" for source, target in inputs.items())


def name_dag(name, places):
    """A source labelled `name` when "label" is among `places`, and an arrow into a node of its own for each other place."""
    graph = PyGraph()
    graph.add(label=name if "label" in places else "source", outputs={"a": "v", "b": "w", "c": name})
    for place in places:
        if place != "label":
            side = PyGraph()
            side.add(label=place, inputs=PLACES[place](name))
            graph.branch(side)
    return graph.build()


def drawn_exactly(result, name, places):
    """Whether a rendering of name_dag(name, places) shows every box and arrow label as the DAG holds it."""
    error, svg = result
    if error is not None:
        return False
    expected = {"0": drawn(name) if "label" in places else "source"}
    others = [place for place in places if place != "label"]
    for index, place in enumerate(others, start=1):
        expected[str(index)] = place
        expected[("0", str(index))] = drawn(arrow_text(PLACES[place](name)))
    return svg.exact == expected


MERMAID_DIRECTIONS = ("TD", "TB", "BT", "LR", "RL")
EVERY_PLACE = ("label", *PLACES)


@pytest.fixture(scope="module")
def hostile_rendered(tmp_path_factory):
    """One page for all: mermaid() of each name in every place, to_mermaid() of each name in each place alone,
    and a small DAG in each direction."""
    texts = {}
    for kind, name in {**HOSTILE, **ORDINARY}.items():
        texts["mermaid", kind] = name_dag(name, EVERY_PLACE).mermaid()
        for place in EVERY_PLACE:
            texts["to_mermaid", kind, place] = name_dag(name, (place,)).to_mermaid()
    for direction in MERMAID_DIRECTIONS:
        texts["direction", direction] = diamonds_dag().mermaid(direction=direction)
    for kind, name in {**HOSTILE, **ORDINARY}.items():
        texts["map", kind] = map_name_dag(name).mermaid()
    results = render_all(list(texts.values()), tmp_path_factory.mktemp("hostile"))
    return dict(zip(texts, results))


@pytest.mark.parametrize("kind", [*HOSTILE, *ORDINARY])
def test_mermaid_draws_every_name_exactly_wherever_it_stands(hostile_rendered, kind):
    result = hostile_rendered["mermaid", kind]
    assert result[0] is None, result[0]
    assert drawn_exactly(result, {**HOSTILE, **ORDINARY}[kind], EVERY_PLACE), result[1].exact


@pytest.mark.parametrize("kind", ORDINARY)
def test_ordinary_names_read_the_same_in_both_texts(kind):
    dag = name_dag(ORDINARY[kind], EVERY_PLACE)
    assert dag.mermaid() == dag.to_mermaid()
    assert dag.mermaid(direction="LR") == dag.to_mermaid().replace("graph TD", "graph LR", 1)


def mermaid_findings(dag):
    return [finding for finding in dag.check() if "Mermaid" in finding]


@pytest.mark.parametrize("kind", [*HOSTILE, *ORDINARY])
def test_check_flags_exactly_the_names_that_to_mermaid_draws_wrong(hostile_rendered, kind):
    name = {**HOSTILE, **ORDINARY}[kind]
    for place in EVERY_PLACE:
        findings = mermaid_findings(name_dag(name, (place,)))
        right = drawn_exactly(hostile_rendered["to_mermaid", kind, place], name, (place,))
        assert len(findings) == (0 if right else 1), (place, findings, hostile_rendered["to_mermaid", kind, place])
        for finding in findings:
            assert "mermaid()" in finding, finding


def test_every_hostile_name_is_drawn_wrong_somewhere_and_ordinary_ones_nowhere(hostile_rendered):
    # The table above is only as strong as its names: each must be a trap in some place.
    wrong = {kind for kind in {**HOSTILE, **ORDINARY} for place in EVERY_PLACE
             if not drawn_exactly(hostile_rendered["to_mermaid", kind, place], {**HOSTILE, **ORDINARY}[kind], (place,))}
    # mermaid() writes these otherwise, though to_mermaid() draws them: a line break becomes <br/>, and after
    # it on the same line of the text "direction RL" would swallow the box.
    assert wrong == set(HOSTILE) - {"cr", "cr_lf", "line_break", "c1_control", "direction_on_a_later_line"}


@pytest.mark.parametrize("direction, axis, sign", [
    ("TD", 1, 1), ("TB", 1, 1), ("BT", 1, -1), ("LR", 0, 1), ("RL", 0, -1),
])
def test_mermaid_direction_sets_where_the_arrows_point(hostile_rendered, direction, axis, sign):
    error, svg = hostile_rendered["direction", direction]
    assert error is None, error
    text = diamonds_dag().mermaid(direction=direction)
    assert text.startswith(f"graph {direction}\n")
    nodes, edges, _ = parse_mermaid(text.replace(f"graph {direction}", "graph TD", 1))
    assert svg.nodes == nodes
    assert sorted(svg.edges) == sorted(key for key, _ in edges)
    for source, target in svg.edges:
        assert sign * (svg.positions[target][axis] - svg.positions[source][axis]) > 0, (source, target)


# Labels of a chain, each fine alone, that to_mermaid() draws wrong together: '<' and a word character open what the
# renderer takes for an HTML tag up to the next '>', whose '="..."' it rewrites to "='...'", across box lines.
QUOTE_REWRITES = {
    "digit": (["<1", "x=", "c"], [(0, 1)]),
    "underscore": (["a", "<_", "y", "x=", "c"], [(1, 3)]),
    "in_one_label": (["<1=", "c"], [(0, 0)]),
    "tag": (["<b", "x=", "c"], [(0, 1)]),  # also '<b', HTML of its own
    "closed_before": (["<1>", "x=", "c"], []),
    "nothing_after": (["<1", "x="], []),
}


def chain_dag(labels):
    graph = PyGraph()
    graph.add(label=labels[0], outputs={"a": "a"})
    for label in labels[1:]:
        graph.add(label=label, inputs={"a": "a"})
    return graph.build()


@pytest.fixture(scope="module")
def quote_rewrites_rendered(tmp_path_factory):
    texts = {(kind, method): getattr(chain_dag(labels), method)()
             for kind, (labels, _) in QUOTE_REWRITES.items() for method in ("to_mermaid", "mermaid")}
    return dict(zip(texts, render_all(list(texts.values()), tmp_path_factory.mktemp("quotes"))))


@pytest.mark.parametrize("kind", QUOTE_REWRITES)
def test_check_judges_the_whole_text_where_two_labels_rewrite_its_quotes(quote_rewrites_rendered, kind):
    labels, pairs = QUOTE_REWRITES[kind]
    boxes = {str(i): label for i, label in enumerate(labels)}
    error, svg = quote_rewrites_rendered[kind, "mermaid"]
    assert error is None and svg.nodes == boxes, svg.nodes
    error, svg = quote_rewrites_rendered[kind, "to_mermaid"]
    assert (error is None and svg.nodes == boxes) == (not pairs), svg.nodes
    rewrites = [finding for finding in mermaid_findings(chain_dag(labels)) if "rewrites its quotes" in finding]
    assert [(re.findall(r"node (\d+)", finding)) for finding in rewrites] == [
        [str(opening), str(closing)] for opening, closing in pairs]


# ---- The data flow: mermaid(flow=True) draws an arrow from each node a read may take its value from ----

def keep(inputs, params):
    return {}


def lineage_dag(name):
    """Two nodes that may write the variable `name` (the second only may, so a read lists both), a node
    after them that reads it, and a node after that one which reads it again from the same two."""
    graph = PyGraph()
    graph.add(keep, label="load", outputs={"v": name})
    graph.add(keep, label="maybe", outputs={"v": name})
    graph.add(keep, label="use", inputs={name: "x"})
    graph.add(keep, label="after", inputs={name: "y"})
    return graph.build()


def lineage_drawn(name):
    """(from, to) -> (pattern, label text as drawn): dotted where the writer is not a dependency, and the
    dependencies that carry none of the reads as unlabelled solid arrows."""
    read_in_use, read_after = drawn(f"{name} → x"), drawn(f"{name} → y")
    return {("0", "1"): ("solid", ""), ("1", "2"): ("solid", read_in_use), ("0", "2"): ("dotted", read_in_use),
            ("2", "3"): ("solid", ""), ("1", "3"): ("dotted", read_after), ("0", "3"): ("dotted", read_after)}


@pytest.fixture(scope="module")
def lineage_rendered(tmp_path_factory):
    names = {**HOSTILE, **ORDINARY}
    texts = [lineage_dag(name).mermaid(flow=True) for name in names.values()]
    return dict(zip(names, render_all(texts, tmp_path_factory.mktemp("lineage"))))


@pytest.mark.parametrize("kind", [*HOSTILE, *ORDINARY])
def test_mermaid_flow_draws_an_arrow_from_each_possible_writer_labelled_exactly(lineage_rendered, kind):
    error, svg = lineage_rendered[kind]
    assert error is None, error
    assert svg.nodes == {"0": "load", "1": "maybe", "2": "use", "3": "after"}
    drawn_arrows = {key: (svg.patterns[key], svg.exact.get(key, "")) for key in svg.edges}
    assert len(svg.edges) == len(drawn_arrows)
    assert drawn_arrows == lineage_drawn({**HOSTILE, **ORDINARY}[kind])


def test_mermaid_flow_writes_names_as_mermaid_does():
    # The same writer: an arrow that carries a read is labelled as mermaid() labels it.
    for name in {**HOSTILE, **ORDINARY}.values():
        dag = lineage_dag(name)
        labels = set(re.findall(r"\|(.*)\| 2$", dag.mermaid(), re.MULTILINE))
        assert labels == set(re.findall(r"-->\|(.*)\| 2$", dag.mermaid(flow=True), re.MULTILINE)), name


# ---- Map nodes: mermaid() draws each map's pipeline inside a subgraph under the map node's id ----

per_file_dag = dag_shapes.per_file_map_dag


def nested_map_dag():
    """A map whose pipeline maps each file's rows, between a node before and a node after; the inner map has
    no label, and its pipeline a branch."""
    per_row = PyGraph()
    per_row.add(keep, label="check row", inputs={"row": "row"}, outputs={"ok": "ok"})
    per_row.add(keep, label="score row", inputs={"ok": "ok"}, outputs={"score": "score"})
    log = PyGraph()
    log.add(keep, label="log row", inputs={"ok": "ok"})
    per_row.branch(log)
    per_file = PyGraph()
    per_file.add(keep, label="read rows", inputs={"path": "path"}, outputs={"rows": "rows"})
    per_file.map(per_row, over="rows", item="row", gather={"score": "scores"})
    per_file.add(keep, label="sum", inputs={"scores": "scores"}, outputs={"total": "total"})
    graph = PyGraph()
    graph.add(keep, label="list", outputs={"paths": "paths"})
    graph.map(per_file, over="paths", item="path", gather={"total": "totals"}, label="per file")
    graph.add(keep, label="report", inputs={"totals": "totals"})
    return graph.build()


def map_after_a_join_dag():
    """A map that starts a branch beside a plain one, their join, and a map after it that also reads what the
    plain branch wrote; a node without inputs after that."""
    graph = PyGraph()
    graph.add(keep, label="load", outputs={"rows": "rows"})
    per_row = PyGraph()
    per_row.add(keep, label="clean row", inputs={"row": "row"}, outputs={"clean": "clean"})
    mapped = PyGraph()
    mapped.map(per_row, over="rows", item="row", gather={"clean": "cleaned"}, label="per row")
    graph.branch(mapped)
    other = PyGraph()
    other.add(keep, label="count", inputs={"rows": "rows"}, outputs={"n": "n"})
    graph.branch(other)
    graph.join(keep, label="merge", inputs={"cleaned": "cleaned", "n": "n"}, outputs={"parts": "parts"})
    per_part = PyGraph()
    per_part.add(keep, label="split", inputs={"part": "part"}, outputs={"pieces": "pieces"})
    per_part.add(keep, label="store", inputs={"pieces": "pieces", "n": "n"}, outputs={"stored": "stored"})
    graph.map(per_part, over="parts", item="part", gather={"stored": "stored"}, label="per part")
    graph.add(keep, label="done")
    return graph.build()


def nested_maps_dag(depth):
    """Maps nested `depth` deep, each pipeline a node, then the next map."""
    pipeline = PyGraph()
    pipeline.add(keep, label="leaf", inputs={"x": "x"}, outputs={"y": "y"})
    for level in range(depth):
        outer = PyGraph()
        outer.add(keep, label=f"before {level}", inputs={"x": "x"}, outputs={"xs": "xs"})
        outer.map(pipeline, over="xs", item="x", gather={"y": "y"}, label=f"map {level}")
        pipeline = outer
    return pipeline.build()


MAP_DAGS = {"per_file": per_file_dag, "nested": nested_map_dag, "after_a_join": map_after_a_join_dag}
# What the renderer draws: subgraphs nested 21 deep, not 22 (check() says so).
DEEPEST_DRAWN = 21


@pytest.fixture(scope="module")
def maps_rendered(tmp_path_factory):
    texts = {(name, direction, flow): build().mermaid(direction=direction, flow=flow)
             for name, build in MAP_DAGS.items() for direction in ("TD", "LR") for flow in (False, True)}
    for depth in (DEEPEST_DRAWN, DEEPEST_DRAWN + 1):
        texts["deep", depth] = nested_maps_dag(depth).mermaid()
    results = render_all(list(texts.values()), tmp_path_factory.mktemp("maps"))
    return {key: (text, *result) for (key, text), result in zip(texts.items(), results)}


def holders(chart, node):
    """The subgraphs around a node or subgraph, innermost first."""
    around = []
    while (node := chart.parents[node]) is not None:
        around.append(node)
    return around


MAP_VARIANTS = [(name, direction, flow) for name in MAP_DAGS for direction in ("TD", "LR") for flow in (False, True)]


@pytest.mark.parametrize("name, boxes, subgraphs, arrows", [
    ("per_file", 5, 1, 4),
    ("nested", 7, 2, 6),
    ("after_a_join", 7, 2, 8),
])
def test_map_pipelines_are_drawn_inside_their_subgraphs(maps_rendered, name, boxes, subgraphs, arrows):
    for direction in ("TD", "LR"):
        text, error, svg = maps_rendered[name, direction, False]
        assert error is None, error
        chart = read_chart(text)
        assert (len(chart.nodes), len(chart.titles), len(chart.edges)) == (boxes, subgraphs, arrows)
        # Every box with its label, inner ones too, and every subgraph with its title.
        assert svg.nodes == chart.nodes
        assert svg.titles == chart.titles
        assert sorted(svg.edges) == sorted(key for key, _ in chart.edges)
        for key, labels in chart.edges:
            label = svg.edge_labels.get(key, "")
            assert (frozenset(label.split("\n")) if label else frozenset()) == labels, key
        # A box lies inside the frames of exactly the subgraphs around it, and a frame inside the one around it.
        for node, centre in svg.positions.items():
            assert {sub for sub, box in svg.boxes.items() if inside(centre, box)} == set(holders(chart, node)), node
        for sub, box in svg.boxes.items():
            if (parent := chart.parents[sub]) is not None:
                assert inside(box[:2], svg.boxes[parent]) and inside(box[2:], svg.boxes[parent]), sub
        # Branch entries are coloured, a map among them, a node inside a pipeline too.
        styled = {key for key, style in [*svg.box_styles.items(), *svg.fills.items()] if BRANCH_FILL in style}
        assert styled == {key for key, colour in chart.fills.items() if colour == BRANCH_FILL}
        assert styled or name == "per_file"


@pytest.mark.parametrize("name, direction, flow", MAP_VARIANTS)
def test_arrows_meet_a_maps_frame_and_flow_in_the_charts_direction(maps_rendered, name, direction, flow):
    text, error, svg = maps_rendered[name, direction, flow]
    assert error is None, error
    chart = read_chart(text)
    assert sorted(svg.edges) == sorted(key for key, _ in chart.edges)
    axis = 1 if direction == "TD" else 0
    for (source, target), (start, end) in svg.ends.items():
        if target in chart.titles:
            assert on_border(end, svg.boxes[target]), (source, target)
        if source in chart.titles:
            assert on_border(start, svg.boxes[source]), (source, target)
        assert end[axis] > start[axis], (source, target)
    # Each map here reads what a node before it writes.
    assert {target for _, target in svg.edges if target in chart.titles} == set(chart.titles)
    assert {key for key, pattern in svg.patterns.items() if pattern == "dotted"} == chart.dotted
    for key, labels in chart.edges:
        label = svg.edge_labels.get(key, "")
        assert (frozenset(label.split("\n")) if label else frozenset()) == labels, key


@pytest.mark.parametrize("depth", [DEEPEST_DRAWN, DEEPEST_DRAWN + 1])
def test_check_names_maps_nested_deeper_than_the_renderer_draws(maps_rendered, depth):
    text, error, svg = maps_rendered["deep", depth]
    dag = nested_maps_dag(depth)
    drawn_whole = error is None and svg.nodes == read_chart(text).nodes and len(svg.titles) == depth
    assert drawn_whole == (depth <= DEEPEST_DRAWN), error
    assert mermaid_findings(dag) == ([] if drawn_whole else [
        f"mermaid() draws maps nested {depth} deep, each map's pipeline a subgraph inside the one before; "
        f"Mermaid draws at most {DEEPEST_DRAWN}"])
    assert ("text/vnd.mermaid" in dag._repr_mimebundle_()) == drawn_whole


def map_name_dag(name):
    """A map labelled `name` over a variable `name`, each item named `name`, whose pipeline's one node is labelled
    `name` too."""
    pipeline = PyGraph()
    pipeline.add(label=name, inputs={name: "x"})
    graph = PyGraph()
    graph.add(label="source", outputs={"v": name})
    graph.map(pipeline, over=name, item=name, gather=[], label=name)
    return graph.build()


@pytest.mark.parametrize("kind", [*HOSTILE, *ORDINARY])
def test_mermaid_draws_a_maps_title_and_pipeline_exactly(hostile_rendered, kind):
    name = {**HOSTILE, **ORDINARY}[kind]
    error, svg = hostile_rendered["map", kind]
    assert error is None, error
    # The title is one text, escaped whole: a trap spelt across its parts is escaped too.
    assert svg.titles == {"1": drawn(f"{name}: each {name} in {name}")}
    assert svg.exact == {"0": "source", "1.0": drawn(name), ("0", "1"): drawn(f"{name} → {name}")}
