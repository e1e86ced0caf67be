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

# Node times come from one clock but in two sums (started + seconds, and the
# next node's started), which may differ in the last bit.
SAME_INSTANT_S = 1e-9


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
    one before ended. A run is told from the next by its threads: the nodes of
    one run never overlap on a thread, so a node that starts on a thread before
    that thread's previous node ended begins the next run. Calls may come from
    several threads at once.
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
        its label (its id when it has none), failed nodes marked crit"""
        bars = list(self._bars())
        span = max((bar.end for bar in bars), default=0.0)
        unit_s, axis = axis_scale(span)
        # Compact: a thread's bars share one row, which a bar would leave only
        # if it overlapped another.
        lines = ["---", "displayMode: compact", "---", "gantt", "    dateFormat x", f"    axisFormat {axis}",
                 "    todayMarker off"]
        for thread in sorted({bar.thread for bar in bars}):
            # Short: the chart keeps a narrow margin for it.
            lines.append(f"    section thread {thread}")
            for bar in bars:
                if bar.thread == thread:
                    # Rounding keeps the order of the ends, so bars that do not
                    # overlap still do not.
                    start, end = round(bar.start / unit_s), round(bar.end / unit_s)
                    tags = "crit, " if bar.event.error is not None else ""
                    lines.append(f"    {gantt_text(bar.name)} :{tags}{start}, {end}")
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
            events.append({
                "name": bar.name,
                "cat": "node" if error is None else "node,failed",
                "ph": "X",
                "ts": microseconds(bar.start),
                "dur": microseconds(bar.end) - microseconds(bar.start),
                "pid": pid,
                "tid": bar.thread,
                "args": {"id": bar.event.id, "run": bar.run, "error": None if error is None else repr(error)},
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
        run, offset, run_end = 0, 0.0, 0.0
        thread_ends: dict[int, float] = {}
        for event in self.events:
            if event.started < thread_ends.get(event.thread, 0.0) - SAME_INSTANT_S:
                run, offset, thread_ends = run + 1, run_end, {}
            end = event.started + event.seconds
            thread_ends[event.thread] = end
            run_end = max(run_end, offset + end)
            name = event.label if event.label is not None else f"node {event.id}"
            yield Bar(run, event.thread, offset + event.started, offset + end, name, event)


def thread_name(thread: int) -> str:
    return "thread 0 (called run)" if thread == 0 else f"thread {thread}"


def microseconds(seconds: float) -> float:
    return round(seconds * 1e6, 3)


def axis_scale(span: float) -> tuple[float, str]:
    """The seconds that one unit of the chart's dates stands for, and the axis
    format that reads those dates as elapsed time. The dates are milliseconds
    since 1970, so %S.%L counts up to 60 of the unit above: the axis counts
    milliseconds of microseconds for a short run. (%M and %H would be shifted
    by the reader's time zone, which is why neither is used below an hour.)"""
    if span < 0.06:
        return 1e-6, "%S.%L ms"
    if span < 60:
        return 1e-3, "%S.%L s"
    if span < 3600:
        return 1e-3, "%M:%S"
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
    NUL, which no text can hold, becomes U+FFFD, as a browser shows it; a task
    must have a name, and the empty one is drawn as a space.
    """
    name = name.replace("\0", "\ufffd")
    if not name:
        return "#32;"
    out = [
        char if char in PLAIN or (char == " " and 0 < i < len(name) - 1) else f"#{ord(char)};"
        for i, char in enumerate(name)
    ]
    lowered = name.lower()
    if name[0].isdigit() or any(lowered.startswith(word) for word in GANTT_KEYWORDS):
        out[0] = f"#{ord(name[0])};"
    return "".join(out)
