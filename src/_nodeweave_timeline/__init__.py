"""nodeweave.Timeline: the nodes of runs as PyDag.run's on_node reports them,
drawn as a Mermaid gantt chart or written as a trace for Perfetto.

Pure Python beside the extension, which exports Timeline as nodeweave.Timeline:
it only formats text, once per run, and the formats' escaping is easiest to get
right where json and str are at hand. Nothing here imports nodeweave at run
time, since the extension imports this module while it initialises.
"""

from __future__ import annotations

import json
import os
import threading
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, NamedTuple, final

if TYPE_CHECKING:
    from nodeweave import NodeEvent

__all__ = ["Timeline"]

# The renderer draws nothing but an error box for a longer text (its maxTextSize).
MERMAID_TEXT_LIMIT = 50_000

# A NodeEvent's flags that mark its bar: a tag of the gantt chart's own (grey
# for done, light for active) and a key of the trace event's args. A node that
# is not called (skipped, or found in the run's cache) draws as a short bar,
# which without a mark looks like a fast one.
MARKS = {"skipped": "done", "cached": "active"}


def gantt_tags(event: NodeEvent) -> list[str]:
    """The gantt tags of a node's bar: crit when it failed, then its marks."""
    tags = ["crit"] if event.error is not None else []
    tags.extend(tag for flag, tag in MARKS.items() if getattr(event, flag))
    return tags


class Bar(NamedTuple):
    """One node on the timeline's axis, where each run starts as the one before ended."""

    run: int  # 0 for the first run recorded
    thread: int
    start: float  # seconds
    end: float
    name: str
    event: NodeEvent


@final
class Timeline:
    """Records the nodes of one or more runs: pass it as PyDag.run's on_node

        timeline = nodeweave.Timeline()
        dag.run(parallel=True, on_node=timeline)
        timeline.to_mermaid()  # a gantt chart: a section per thread, a bar per node

    Runs recorded one after another share one time axis, each starting where the
    one before ended; each node is filed under the run its NodeEvent names.
    Calls may come from several threads at once.
    """

    __slots__ = ("_lock", "_events")
    __module__ = "nodeweave"

    def __init__(self) -> None:
        """An empty timeline"""
        self._lock = threading.Lock()
        self._events: list[NodeEvent] = []

    def __call__(self, event: NodeEvent) -> None:
        """Record one node's event, as PyDag.run's on_node"""
        with self._lock:
            self._events.append(event)

    @property
    def events(self) -> tuple[NodeEvent, ...]:
        """The NodeEvents recorded, in the order they came"""
        with self._lock:
            return tuple(self._events)

    def to_mermaid(self) -> str:
        """The Mermaid gantt chart: a section per thread, a bar per node named by
        its label (its id when it has none) and, in a map's pipeline, the item it
        ran for ("parse [3]", "parse ['b.csv']" by the map's key; "parse [1, 4]"
        in nested maps), failed nodes marked crit, skipped ones done and those
        whose results came from the cache active"""
        bars = list(self._bars())
        span = max((bar.end for bar in bars), default=0.0)
        unit_s, axis = axis_scale(span)
        # Compact: a thread's bars share one row, which a bar would leave only
        # if it overlapped another.
        lines = ["---", "displayMode: compact", "---", "gantt", "    dateFormat x", f"    axisFormat {axis}",
                 "    todayMarker off"]
        # One pass over the bars: a level-by-level run has a thread per node.
        sections: dict[int, list[str]] = {}
        for bar in bars:
            # Rounding keeps the order of the ends, so bars that do not
            # overlap still do not.
            start, end = round(bar.start / unit_s), round(bar.end / unit_s)
            tags = "".join(f"{tag}, " for tag in gantt_tags(bar.event))
            sections.setdefault(bar.thread, []).append(f"    {gantt_text(bar.name)} :{tags}{start}, {end}")
        for thread in sorted(sections):
            # Short: the chart keeps a narrow margin for it.
            lines.append(f"    section thread {thread}")
            lines.extend(sections[thread])
        return "\n".join(lines) + "\n"

    def to_chrome_trace(self) -> str:
        """The Trace Event Format's JSON, which Perfetto and chrome://tracing load:
        a complete event per node, on a track per thread"""
        pid = os.getpid()
        bars = list(self._bars())
        events: list[dict[str, object]] = [
            {"name": "process_name", "ph": "M", "pid": pid, "tid": 0, "args": {"name": "nodeweave runs"}}
        ]
        for thread in sorted({bar.thread for bar in bars}):
            events.append({"name": "thread_name", "ph": "M", "pid": pid, "tid": thread,
                           "args": {"name": thread_name(thread)}})
        for bar in bars:
            error = bar.event.error
            marks = {flag: getattr(bar.event, flag) for flag in MARKS}
            events.append({
                "name": bar.name,
                "cat": ",".join(["node", *(["failed"] if error is not None else []),
                                 *(flag for flag, marked in marks.items() if marked)]),
                "ph": "X",
                "ts": microseconds(bar.start),
                "dur": microseconds(bar.end) - microseconds(bar.start),
                "pid": pid,
                "tid": bar.thread,
                # A node is one id and item in a run: its id alone repeats for each item of a map.
                "args": {"id": bar.event.id, "item": list(item_of(bar.event)),
                         "item_keys": list(item_keys_of(bar.event)), "run": bar.run,
                         "error": None if error is None else repr(error), **marks},
            })
        return json.dumps({"traceEvents": events, "displayTimeUnit": "ms"})

    def _repr_mimebundle_(
        self, include: Iterable[str] | None = None, exclude: Iterable[str] | None = None
    ) -> dict[str, str]:
        """The chart and the text for a notebook to show"""
        # As PyDag's: the notebook filters by include and exclude itself, and a
        # chart beyond the renderer's limit shows as text alone.
        bundle = {"text/plain": repr(self)}
        chart = self.to_mermaid()
        if self.events and len(chart) <= MERMAID_TEXT_LIMIT:
            bundle["text/vnd.mermaid"] = chart
        return bundle

    def __repr__(self) -> str:
        bars = list(self._bars())
        runs = bars[-1].run + 1 if bars else 0
        return f"<nodeweave.Timeline: {len(bars)} nodes in {runs} run{'' if runs == 1 else 's'}>"

    def _bars(self) -> Iterator[Bar]:
        # Each event names its run; runs are laid out in the order their first
        # nodes came, each starting where the one before ended.
        events = self.events
        runs: dict[int, int] = {}  # an event's run -> its index on the axis
        ends: list[float] = []
        for event in events:
            index = runs.setdefault(event.run, len(runs))
            if index == len(ends):
                ends.append(0.0)
            ends[index] = max(ends[index], event.started + event.seconds)
        offsets = [0.0] * len(ends)
        for index in range(1, len(ends)):
            offsets[index] = offsets[index - 1] + ends[index - 1]
        for event in events:
            run = runs[event.run]
            offset, end = offsets[run], event.started + event.seconds
            yield Bar(run, event.thread, offset + event.started, offset + end, bar_name(event), event)


def bar_name(event: NodeEvent) -> str:
    """A node's label (its id when it has none), and inside a map the item it ran
    for: a pipeline's node runs once per item, under one id and label, so
    "parse [3]" is parse on item 3, and "parse [1, 4]" on item 4 of an inner map
    that ran on item 1 of the outer one. An item whose map has a key is named by
    the key's text, quoted: "parse ['b.csv']"."""
    name = event.label if event.label is not None else f"node {event.id}"
    item = item_of(event)
    if not item:
        return name
    keys = item_keys_of(event)
    return f"{name} [{', '.join(str(index) if key is None else repr(key) for index, key in zip(item, keys))}]"


def item_of(event: NodeEvent) -> tuple[int, ...]:
    # A record made by hand, not by a run, may leave it unset.
    return event.item or ()


def item_keys_of(event: NodeEvent) -> tuple[str | None, ...]:
    """The keys' texts of the node's items, None for an item whose map has no key."""
    # A record made by hand may leave them unset, or have fewer than its items.
    keys = event.item_keys or ()
    return keys + (None,) * (len(item_of(event)) - len(keys))


def thread_name(thread: int) -> str:
    return "thread 0 (called run)" if thread == 0 else f"thread {thread}"


def microseconds(seconds: float) -> float:
    return round(seconds * 1e6, 3)


def axis_scale(span: float) -> tuple[float, str]:
    """The seconds that one unit of the chart's dates stands for, and the axis
    format that reads those dates as elapsed time. The dates are milliseconds
    since 1970, so %S.%L counts up to 60 of the unit above: the axis counts
    milliseconds of microseconds for a short run, and minutes in thousandths
    (a unit of 60 ms) for one of up to an hour. %M and %H are never used: the
    renderer formats them in the viewer's time zone, which shifts them by the
    zone's offset (30 minutes in India)."""
    if span < 0.06:
        return 1e-6, "%S.%L ms"
    if span < 60:
        return 1e-3, "%S.%L s"
    if span < 3600:
        return 0.06, "%S.%L min"
    return 1.0, "%S.%L ks"


# Words the chart's grammar reads at the start of a line, whatever their case.
GANTT_KEYWORDS = (
    "gantt", "dateformat", "inclusiveenddates", "topaxis", "axisformat", "tickinterval", "includes",
    "excludes", "todaymarker", "weekday", "weekend", "title", "section", "click", "href", "call",
    "acctitle", "accdescr",
)

# Drawn as they are wherever they stand in a task's name.
PLAIN = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,()")


def gantt_text(name: str) -> str:
    """`name` as a gantt task's name that the renderer draws as that very text.

    A name ends at ':' or a line break, a '%' starts a comment, a leading
    keyword or date is read as a statement, and '#', ';', '<' and '&' are read
    as entity codes or markup: everything but letters, digits, a few marks and
    inner spaces is written as the renderer's own entity code, #<decimal>;.
    C1 controls (U+0080-U+009F) stay raw: as codes, the browser remaps most of
    them (#128; is drawn as the euro sign). NUL, which no text can hold,
    becomes U+FFFD, as a browser shows it; a task must have a name, and the
    empty one is drawn as a space.
    """
    name = name.replace("\0", "\ufffd")
    if not name:
        return "#32;"
    out = [
        char if char in PLAIN or (char == " " and 0 < i < len(name) - 1) or is_c1_control(char)
        else f"#{ord(char)};"
        for i, char in enumerate(name)
    ]
    lowered = name.lower()
    if name[0].isdigit() or any(lowered.startswith(word) for word in GANTT_KEYWORDS):
        out[0] = f"#{ord(name[0])};"
    return "".join(out)


def is_c1_control(char: str) -> bool:
    return "\x80" <= char <= "\x9f"
