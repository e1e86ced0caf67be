"""When and where a run's nodes ran: NodeEvent.started and .thread, and
nodeweave.Timeline's gantt chart (in the real renderer) and Chrome trace."""
import json
import re
import threading
import time
from html.parser import HTMLParser

import pytest

import nodeweave
from test_diagrams import rendered_dom

# The run's modes: sequential, each node as soon as it may start, level by level.
MODES = {"sequential": {}, "parallel": {"parallel": True}, "by levels": {"parallel": True, "by_levels": True}}
NAP_S = 0.02


def nap(inputs, params):
    time.sleep(NAP_S)  # the interpreter lock is let go: the level's naps overlap
    return {}


def level_dag(width=4, labels=None, together=None):
    """A root, `width` napping nodes in one level, and a join; the naps wait for
    each other at the barrier `together` before they nap, if one is given."""
    labels = labels or [f"nap {i}" for i in range(width)]
    graph = nodeweave.PyGraph()
    graph.add(lambda inputs, params: {}, label="root")
    for label in labels:
        side = nodeweave.PyGraph()
        side.add(nap if together is None else lambda inputs, params: (together.wait(), nap(inputs, params))[1],
                 label=label)
        graph.branch(side)
    graph.join(lambda inputs, params: {}, label="join")
    return graph.build()


def chain_dag(length=6):
    graph = nodeweave.PyGraph()
    for i in range(length):
        graph.add(lambda inputs, params: {}, label=f"step {i}")
    return graph.build()


def assert_no_overlap_per_thread(intervals):
    """`intervals`: (thread, start, end) triples; a thread's never overlap."""
    by_thread = {}
    for thread, start, end in intervals:
        by_thread.setdefault(thread, []).append((start, end))
    for spans in by_thread.values():
        spans.sort()
        for (_, end), (start, _) in zip(spans, spans[1:]):
            assert end <= start + 1e-9, spans


@pytest.mark.parametrize("mode", MODES)
def test_a_chain_runs_on_the_caller_in_order(mode):
    # The fields kept, not the records: a record the callback lets go is
    # filled anew for the next node, which must leave what it kept alone.
    seen = []
    chain_dag().run(on_node=lambda e: seen.append((e.label, e.started, e.seconds, e.thread, e[:])), **MODES[mode])
    assert [label for label, *_ in seen] == [f"step {i}" for i in range(6)]
    assert {thread for *_, thread, _ in seen} == {0}
    for (_, started, seconds, _, _), (_, next_started, _, _, _) in zip(seen, seen[1:]):
        assert next_started >= started + seconds
    # Beyond the tuple, as NodeInfo.params is: the record is still a 4-tuple.
    assert [as_tuple for *_, as_tuple in seen] == [
        (i, label, seconds, None) for i, (label, _, seconds, _, _) in enumerate(seen)]


@pytest.mark.parametrize("mode", MODES)
def test_an_id_kept_from_a_record_keeps_its_value(mode):
    # Ids past the interpreter's own small ints, some kept by the callback and
    # some not: a record refilled for the next node must leave a kept one alone.
    dag = chain_dag(length=600)
    seen, kept = [], []

    def watch(event):
        seen.append(event.id + 0)  # a new int of the value, whatever happens to the record's
        if event.id % 3 == 0:
            kept.append(event.id)

    dag.run(on_node=watch, **MODES[mode])
    ids = sorted(info.id for info in dag.nodes())
    assert sorted(seen) == ids
    assert sorted(kept) == [i for i in ids if i % 3 == 0]


@pytest.mark.parametrize("mode", ["parallel", "by levels"])
def test_a_level_runs_on_numbered_threads_at_once(mode):
    events = []
    level_dag(together=threading.Barrier(4, timeout=30)).run(on_node=events.append, **MODES[mode])
    by_label = {e.label: e for e in events}
    # The root has a level of its own: the caller runs it.
    assert by_label["root"].thread == 0 and by_label["root"].started >= 0
    naps = [by_label[f"nap {i}"] for i in range(4)]
    # The naps ran at once, so each had a thread of its own; the numbers are
    # the run's own, from 0 up without a gap.
    assert len({e.thread for e in naps}) == 4
    threads = {e.thread for e in events}
    assert threads == set(range(len(threads)))
    assert all(e.started >= by_label["root"].started + by_label["root"].seconds for e in naps)
    assert by_label["join"].started >= max(e.started + e.seconds for e in naps)
    assert_no_overlap_per_thread((e.thread, e.started, e.started + e.seconds) for e in events)


def test_threads_are_numbered_anew_for_each_run():
    dag = level_dag()
    first, second = [], []
    dag.run(parallel=True, on_node=first.append)
    dag.run(parallel=True, on_node=second.append)
    assert {e.thread for e in second} == set(range(len({e.thread for e in second})))
    assert max(e.thread for e in second) <= 4


def test_by_levels_is_a_flag():
    with pytest.raises(TypeError, match=r"^argument 'by_levels': 'int' object cannot be converted to 'PyBool'$"):
        level_dag().run(by_levels=1)


# Names that break a gantt chart's text, or are drawn other than written, unless escaped.
HOSTILE_LABELS = [
    "a: b",  # a task's name ends at ':'
    "50% done",  # '%' starts a comment
    "x%%{init: {'theme':'dark'}}%%y",  # a directive
    "a#59;b #amp;",  # the renderer's entity codes
    "<b>bold</b> & <i",  # markup and a character reference
    "ﬂ°x¶ß",  # the renderer's own placeholders of '&' and ';'
    "section s",  # keywords at the start of a line
    "click me",
    "2024-01-01 day",
    "  padded  ",
    "日本 ünï 😀",
    "",
    "c1 \x80\x85\x9f",  # as codes, the browser remaps most C1 controls (#128; is drawn as the euro sign)
]


class GanttReader(HTMLParser):
    """The bars of each rendered chart: rect id -> (row y, x, width, classes), and text id -> name."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.title, self.summary = "", ""
        self.charts = {}
        self._chart = None
        self._capture = None
        self._tick = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "title":
            self._capture = "title"
        elif tag == "pre" and a.get("id") == "summary":
            self._capture = "summary"
        elif tag == "section" and (m := re.fullmatch(r"diagram-(\d+)", a.get("id", ""))):
            self._chart = self.charts[int(m[1])] = {"bars": {}, "names": {}, "ticks": []}
        elif self._chart is not None and tag == "g" and "tick" in (a.get("class") or "").split():
            self._tick = ""
        elif self._chart is not None and tag == "rect" and "task" in (a.get("class") or "").split():
            self._chart["bars"][a["id"]] = (float(a["y"]), float(a["x"]), float(a["width"]), a["class"].split())
        elif self._chart is not None and tag == "text" and (a.get("id") or "").endswith("-text"):
            self._capture = a["id"].removesuffix("-text")
            self._chart["names"][self._capture] = ""

    def handle_endtag(self, tag):
        if tag == "g" and self._tick is not None:
            self._chart["ticks"].append(self._tick)
            self._tick = None
        if tag in ("title", "pre", "text"):
            self._capture = None
        elif tag == "section":
            self._chart = None

    def handle_data(self, data):
        if self._capture == "title":
            self.title += data
        elif self._capture == "summary":
            self.summary += data
        elif self._capture is not None and self._chart is not None:
            self._chart["names"][self._capture] += data
        elif self._tick is not None:
            self._tick += data


def render_charts(texts, directory, timezone=None):
    reader = GanttReader()
    reader.feed(rendered_dom(texts, directory / "gantt.html", timezone))
    assert reader.title == "rendered"
    assert json.loads(reader.summary) == [{"ok": True}] * len(texts)
    return [reader.charts[i] for i in range(len(texts))]


def fail(inputs, params):
    raise ConnectionError("down")


def drawn_names(chart):
    """The names the chart draws, sorted: the renderer writes a space after each, and draws the empty name as a
    blank one."""
    return sorted(name.removesuffix(" ") for name in chart["names"].values() if name.strip())


def test_gantt_draws_every_node_by_name_failures_marked_and_no_bars_overlap_on_a_thread(tmp_path):
    timelines = {mode: nodeweave.Timeline() for mode in MODES}
    for mode, timeline in timelines.items():
        level_dag(labels=HOSTILE_LABELS).run(on_node=timeline, **MODES[mode])
    failing = nodeweave.PyGraph()
    failing.add(lambda inputs, params: {}, label="fine")
    failing.add(fail, label="broken")
    failed = nodeweave.Timeline()
    with pytest.raises(ConnectionError):
        failing.build().run(on_node=failed)
    # Two runs in one timeline: the second starts where the first ended.
    twice = nodeweave.Timeline()
    level_dag().run(on_node=twice, parallel=True)
    level_dag().run(on_node=twice)
    assert repr(twice) == "<nodeweave.Timeline: 12 nodes in 2 runs>"

    charts = render_charts([t.to_mermaid() for t in [*timelines.values(), failed, twice]], tmp_path)
    for chart, timeline in zip(charts, [*timelines.values(), failed, twice]):
        # The renderer writes a space after each name; a task must have one, and
        # the empty name is drawn as a space.
        names = sorted(name.removesuffix(" ") for name in chart["names"].values())
        assert names == sorted(e.label or " " for e in timeline.events)
        # One row per thread, and a row's bars side by side.
        rows = {y for y, _, _, _ in chart["bars"].values()}
        assert len(rows) == len({e.thread for e in timeline.events})
        assert_no_overlap_per_thread((y, x, x + width) for y, x, width, _ in chart["bars"].values())
    *_, failed_chart, _ = charts
    crit = {failed_chart["names"][bar].removesuffix(" ") for bar, (*_, classes) in failed_chart["bars"].items()
            if any(c.startswith("crit") for c in classes)}
    assert crit == {"broken"}


def test_chrome_trace_has_a_complete_event_per_node():
    timeline = nodeweave.Timeline()
    level_dag().run(parallel=True, on_node=timeline)
    trace = json.loads(timeline.to_chrome_trace())
    complete = [e for e in trace["traceEvents"] if e["ph"] == "X"]
    assert sorted(e["name"] for e in complete) == sorted(e.label for e in timeline.events)
    for event in complete:
        assert {"name", "ph", "ts", "dur", "pid", "tid", "args"} <= event.keys()
        assert event["ts"] >= 0 and event["dur"] >= 0
        assert isinstance(event["pid"], int) and isinstance(event["tid"], int)
    naps = [e for e in complete if e["name"].startswith("nap")]
    assert all(e["dur"] >= NAP_S * 1e6 for e in naps)
    assert_no_overlap_per_thread((e["tid"], e["ts"], e["ts"] + e["dur"]) for e in complete)
    # Each thread's track is named.
    named = {e["tid"] for e in trace["traceEvents"] if e["ph"] == "M" and e["name"] == "thread_name"}
    assert named == {e["tid"] for e in complete}


def test_notebook_shows_the_gantt():
    timeline = nodeweave.Timeline()
    assert timeline._repr_mimebundle_() == {"text/plain": "<nodeweave.Timeline: 0 nodes in 0 runs>"}
    chain_dag().run(on_node=timeline)
    bundle = timeline._repr_mimebundle_(include=None, exclude=None)
    assert bundle == {"text/plain": "<nodeweave.Timeline: 6 nodes in 1 run>",
                      "text/vnd.mermaid": timeline.to_mermaid()}


def skipping_dag():
    """A node that fails, one that reads what it writes (skipped), and one that runs."""
    graph = nodeweave.PyGraph()
    graph.add(fail, label="broken", outputs={"v": "x"})
    graph.add(lambda inputs, params: {}, label="reads x", inputs={"x": "x"})
    graph.add(lambda inputs, params: {}, label="fine")
    return graph.build()


def test_skipped_nodes_are_marked_in_the_trace_and_the_gantt(tmp_path):
    timeline = nodeweave.Timeline()
    with pytest.raises(ExceptionGroup):
        skipping_dag().run(errors="collect", on_node=timeline)
    complete = [e for e in json.loads(timeline.to_chrome_trace())["traceEvents"] if e["ph"] == "X"]
    assert {e["name"]: (e["args"]["skipped"], e["cat"]) for e in complete} == {
        "broken": (False, "node,failed"), "reads x": (True, "node,skipped"), "fine": (False, "node")}
    (chart,) = render_charts([timeline.to_mermaid()], tmp_path)
    # The renderer numbers its classes: done0, crit0, task0 ...
    kinds = {chart["names"][bar].removesuffix(" "): {re.sub(r"\d+$", "", c) for c in classes} & {"done", "crit"}
             for bar, (*_, classes) in chart["bars"].items()}
    assert kinds == {"broken": {"crit"}, "reads x": {"done"}, "fine": set()}


def test_nodes_found_in_the_cache_are_marked_apart_in_the_trace_and_the_gantt(tmp_path):
    graph = nodeweave.PyGraph()
    graph.call(lambda: 1, "kept", returns="x")
    graph.call(lambda x: x + 1, "not kept", returns="y", cache=False)
    dag = graph.build()
    cache = nodeweave.Cache(tmp_path / "cache")
    dag.run(cache=cache)
    timeline = nodeweave.Timeline()
    dag.run(cache=cache, on_node=timeline)
    complete = [e for e in json.loads(timeline.to_chrome_trace())["traceEvents"] if e["ph"] == "X"]
    assert {e["name"]: (e["args"]["cached"], e["cat"]) for e in complete} == {
        "kept": (True, "node,cached"), "not kept": (False, "node")}
    (chart,) = render_charts([timeline.to_mermaid()], tmp_path)
    kinds = {chart["names"][bar].removesuffix(" "): {re.sub(r"\d+$", "", c) for c in classes} & {"active", "done"}
             for bar, (*_, classes) in chart["bars"].items()}
    assert kinds == {"kept": {"active"}, "not kept": set()}


def branches_dag(width=4):
    """`width` napping nodes that hang from no node: a parallel run starts them all on pooled threads."""
    graph = nodeweave.PyGraph()
    for i in range(width):
        side = nodeweave.PyGraph()
        side.add(nap, label=f"nap {i}")
        graph.branch(side)
    return graph.build()


def test_each_node_is_filed_under_the_run_it_belongs_to():
    timeline = nodeweave.Timeline()
    chain_dag().run(on_node=timeline)
    branches_dag().run(parallel=True, on_node=timeline)
    assert repr(timeline) == "<nodeweave.Timeline: 10 nodes in 2 runs>"
    complete = [e for e in json.loads(timeline.to_chrome_trace())["traceEvents"] if e["ph"] == "X"]
    assert [e["args"]["run"] for e in complete] == [0] * 6 + [1] * 4
    # The second run starts where the first ended.
    first_end = max(e["ts"] + e["dur"] for e in complete[:6])
    assert all(e["ts"] >= first_end for e in complete[6:])


def long_run_timeline(minutes):
    """A timeline of one node that ran for `minutes` (its record made here, its run left unnamed)."""
    timeline = nodeweave.Timeline()
    timeline(nodeweave.NodeEvent((0, "long", minutes * 60.0, None, False, 0.0, 0)))
    return timeline


def test_the_axis_reads_the_same_in_every_time_zone(tmp_path):
    # India's offset is 5:30: an axis formatted in the viewer's zone reads 30 minutes off there.
    texts = [long_run_timeline(minutes).to_mermaid() for minutes in (2, 10, 50)]
    ticks = {}
    for zone in ("UTC", "Asia/Kolkata", "America/St_Johns"):
        directory = tmp_path / zone.replace("/", "-")
        directory.mkdir()
        ticks[zone] = [chart["ticks"] for chart in render_charts(texts, directory, zone)]
    assert ticks["UTC"] == ticks["Asia/Kolkata"] == ticks["America/St_Johns"]
    # Ticks count the minutes from the run's start.
    assert ticks["UTC"][1][0] == "00.000 min" and "05.000 min" in ticks["UTC"][1]


def mapped_dag(file_key=None, row_key=None):
    """Two files, each mapped through a pipeline that maps its two rows through a node without a label; the maps
    name their items by the keys given."""
    per_row = nodeweave.PyGraph()
    per_row.add(lambda inputs, params: {"score": inputs["row"] * 10}, inputs={"row": "row"}, outputs={"score": "score"})
    per_file = nodeweave.PyGraph()
    per_file.add(lambda inputs, params: {"rows": [1, 2]}, label="rows", inputs={"path": "path"},
                 outputs={"rows": "rows"})
    per_file.map(per_row, over="rows", item="row", gather={"score": "scores"}, label="per row", key=row_key)
    per_file.add(lambda inputs, params: {"total": sum(inputs["scores"])}, label="sum", inputs={"scores": "scores"},
                 outputs={"total": "total"})
    graph = nodeweave.PyGraph()
    graph.add(lambda inputs, params: {"files": ["a", "b"]}, label="files", outputs={"files": "files"})
    graph.map(per_file, over="files", item="path", gather={"total": "totals"}, label="per file", key=file_key)
    return graph.build()


# Each node of a pipeline once per item, named by its item: outermost map first.
MAPPED_BARS = sorted([
    "files", "per file",
    *(f"{name} [{file}]" for file in (0, 1) for name in ("rows", "per row", "sum")),
    *(f"node 0 [{file}, {row}]" for file in (0, 1) for row in (0, 1)),
])


def test_a_maps_bars_are_named_and_traced_by_their_items(tmp_path):
    timelines = {mode: nodeweave.Timeline() for mode in MODES}
    for mode, timeline in timelines.items():
        assert mapped_dag().run(on_node=timeline, **MODES[mode])["totals"] == [30, 30]
    for chart in render_charts([timeline.to_mermaid() for timeline in timelines.values()], tmp_path):
        assert sorted(name.removesuffix(" ") for name in chart["names"].values()) == MAPPED_BARS
    for timeline in timelines.values():
        complete = [e for e in json.loads(timeline.to_chrome_trace())["traceEvents"] if e["ph"] == "X"]
        assert sorted(e["name"] for e in complete) == MAPPED_BARS
        # The id repeats for each item: with the item, it names one node of the run.
        keys = [(e["args"]["id"], tuple(e["args"]["item"])) for e in complete]
        assert len(set(keys)) == len(keys) == len(MAPPED_BARS)
        assert {(event.id, event.item) for event in timeline.events} == set(keys)


def upper_key(path):
    return path.upper()


def broken_key(path):
    return 1 / 0


# The maps' keys of mapped_dag, and the text that names each file's and each row's item.
KEYS = {
    "outer key": (upper_key, None, ["'A'", "'B'"], ["0", "1"]),
    "both keys": (upper_key, "row {}".format, ["'A'", "'B'"], ["'row 1'", "'row 2'"]),
    "a key that fails": (broken_key, None, ["'<key failed: ZeroDivisionError: division by zero>'"] * 2, ["0", "1"]),
}


def keyed_bars(files, rows):
    return sorted([
        "files", "per file",
        *(f"{name} [{file}]" for file in files for name in ("rows", "per row", "sum")),
        *(f"node 0 [{file}, {row}]" for file in files for row in rows),
    ])


def test_a_maps_bars_are_named_by_its_key(tmp_path):
    timelines = {}
    for keys, (file_key, row_key, files, rows) in KEYS.items():
        for mode in MODES:
            timeline = timelines[keys, mode] = nodeweave.Timeline()
            assert mapped_dag(file_key, row_key).run(on_node=timeline, **MODES[mode])["totals"] == [30, 30]
            complete = [e for e in json.loads(timeline.to_chrome_trace())["traceEvents"] if e["ph"] == "X"]
            assert sorted(e["name"] for e in complete) == keyed_bars(files, rows)
            # The records give the keys' texts beside the indices, outermost first.
            file_texts, row_texts = ([None if name.isdigit() else eval(name) for name in names]
                                     for names in (files, rows))
            assert {(e.item, e.item_keys) for e in timeline.events} == {
                ((), ()),
                *(((file,), (file_texts[file],)) for file in (0, 1)),
                *(((file, row), (file_texts[file], row_texts[row])) for file in (0, 1) for row in (0, 1))}
            assert {(tuple(e["args"]["item"]), tuple(e["args"]["item_keys"])) for e in complete} == {
                (e.item, e.item_keys) for e in timeline.events}
    charts = render_charts([timeline.to_mermaid() for timeline in timelines.values()], tmp_path)
    for chart, (keys, _) in zip(charts, timelines):
        _, _, files, rows = KEYS[keys]
        assert drawn_names(chart) == keyed_bars(files, rows)


def test_a_key_is_drawn_exactly_in_the_gantt(tmp_path):
    # Items that nap on threads of their own: each bar is long enough for its name.
    per_path = nodeweave.PyGraph()
    per_path.add(nap, label="nap")
    graph = nodeweave.PyGraph()
    graph.map(per_path, over="paths", item="path", gather=(), label="per path", key=lambda path: f"{path}: 50%")
    timeline = nodeweave.Timeline()
    graph.build().run({"paths": ["<b>a", "b#59;"]}, parallel=True, on_node=timeline)
    (chart,) = render_charts([timeline.to_mermaid()], tmp_path)
    assert drawn_names(chart) == sorted(["per path", "nap ['<b>a: 50%']", "nap ['b#59;: 50%']"])


def calls_recorded(calls):
    """A key that records the items it is called with."""
    def key(path):
        calls.append(path)
        return path.upper()
    return key


def failing_pipeline():
    """One node that fails for the item "b"."""
    def parse(path):
        if path == "b":
            raise ValueError(path)
        return path
    return [parse]


@pytest.mark.parametrize("mode", MODES)
def test_a_key_is_called_once_per_item_and_only_for_a_watched_run_or_a_failed_item(mode):
    calls = []
    dag = mapped_dag(file_key=calls_recorded(calls))
    dag.run(**MODES[mode])
    assert calls == []  # a run that nobody watches names no item
    dag.run(on_node=lambda event: None, **MODES[mode])
    assert sorted(calls) == ["a", "b"]

    # A failed item of a watched run is named in its note by the text its nodes were told by.
    calls.clear()
    graph = nodeweave.PyGraph()
    graph.map(failing_pipeline(), over="paths", item="path", gather=["parse"], key=calls_recorded(calls))
    with pytest.raises(ExceptionGroup) as raised:
        graph.build().run({"paths": ["a", "b"]}, errors="collect", on_node=lambda event: None, **MODES[mode])
    assert sorted(calls) == ["a", "b"]
    assert raised.value.exceptions[0].__notes__ == ["in node 0 'parse' of item 1 ('B') of node 0"]
