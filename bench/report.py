#!/usr/bin/env python3
"""Builds one table from the Google Benchmark JSON files of a bench run.

Usage: report.py RESULTS_DIR [--facts FILE] [--readme FILE]

Every row sets one of our benchmarks beside its reference from the same run, using the median of
the repetitions of each. The ratio is written the way its goal is: "speed" rows divide our
throughput by the reference's (higher is better), "time" rows divide our time by the reference's
(lower is better). Rows without a goal from the issues are reported only. With --readme, the
table and the machine's facts replace the part of that file between the bench-table markers.
"""
import argparse
import glob
import json
import os
import sys

FRAME_MS = 1000.0 / 60.0

# (label, ours, reference, metric, sense, goal)
#   ours/reference: run names (without the aggregate suffix), or a number for a fixed yardstick, or
#           (run name, metric) for a figure of a run other than the row's metric (two counters of one run)
#   metric: "items_per_second", "bytes_per_second", "time" (the benchmark's own time), "cpu_time" (its CPU
#           time per iteration, summed over its threads) or a counter
#   sense: "speed" (ratio = ours/ref of a rate), "time" (ratio = ours/ref of a time)
#   goal: None (report), ("ratio>=", x), ("ratio<=", x), ("ms<=", x) or ("pct<=", x) on our figure,
#   ("abs us<=", x) on our figure when it is a difference (ours minus the reference, with the reference None),
#   ("us<=", x) on our figure, in microseconds
ROWS = [
    ("log, 1 thread, vs write() + watch read per line", "BM_DebugerLog/real_time/threads:1",
     "BM_PlainWriteWithWatchReadPerLine/real_time/threads:1", "items_per_second", "speed", ("ratio>=", 1.0)),
    ("log, 1 thread, vs spdlog flush per line", "BM_DebugerLog/real_time/threads:1",
     "BM_SpdlogFlushEveryLine/real_time/threads:1", "items_per_second", "speed", ("ratio>=", 0.9)),
    ("log, 8 threads, vs spdlog flush per line", "BM_DebugerLog/real_time/threads:8",
     "BM_SpdlogFlushEveryLine/real_time/threads:8", "items_per_second", "speed", ("ratio>=", 1.3)),
    ("log, 8 threads, CPU time per line vs spdlog flush per line", "BM_DebugerLog/real_time/threads:8",
     "BM_SpdlogFlushEveryLine/real_time/threads:8", "cpu_time", "time", ("ratio<=", 1.0)),
    ("log call p99, 1 thread, vs spdlog flush per line", "BM_DebugerLogCallTime/real_time/threads:1",
     "BM_SpdlogFlushEveryLineCallTime/real_time/threads:1", "p99_us", "time", ("ratio<=", 1.0)),
    ("log call p99, 8 threads, vs spdlog flush per line", "BM_DebugerLogCallTime/real_time/threads:8",
     "BM_SpdlogFlushEveryLineCallTime/real_time/threads:8", "p99_us", "time", ("ratio<=", 1.0)),
    ("log, 1 thread, vs write() between two watch reads per line (our checks' system calls)",
     "BM_DebugerLog/real_time/threads:1", "BM_PlainWriteBetweenTwoWatchReadsPerLine/real_time/threads:1",
     "items_per_second", "speed", None),
    ("log, 8 threads, vs write() + watch read per line", "BM_DebugerLog/real_time/threads:8",
     "BM_PlainWriteWithWatchReadPerLine/real_time/threads:8", "items_per_second", "speed", None),
    ("log, 1 thread, vs one write() per line", "BM_DebugerLog/real_time/threads:1",
     "BM_PlainWritePerLine/real_time/threads:1", "items_per_second", "speed", None),
    ("log, 8 threads, vs one write() per line", "BM_DebugerLog/real_time/threads:8",
     "BM_PlainWritePerLine/real_time/threads:8", "items_per_second", "speed", None),
    ("frame parsing, 1 KiB bodies, vs memcpy", "BM_ReadFrames/1024", "BM_MemcpyReference/1024",
     "bytes_per_second", "speed", ("ratio>=", 0.5)),
    ("frame parsing, 1 KiB, 4 KiB segments, vs memcpy", "BM_ReadFramesSegmented/1024", "BM_MemcpyReference/1024",
     "bytes_per_second", "speed", None),
    ("heartbeat latency p50 vs raw TCP ping-pong", "BM_SocketHeartbeatLatency/iterations:1000/manual_time",
     "BM_RawTcpPingPong/manual_time", "p50_us", "time", None),
    ("heartbeat reported minus wire, median, fast pace", "BM_HeartbeatAccuracyFast/iterations:2000/manual_time",
     None, "minus_wire_p50_us", "difference", ("abs us<=", 10)),
    ("heartbeat reported minus wire, p99, fast pace", "BM_HeartbeatAccuracyFast/iterations:2000/manual_time",
     None, "minus_wire_p99_us", "difference", ("abs us<=", 50)),
    ("heartbeat reported minus wire, median, fast, cores busy",
     "BM_HeartbeatAccuracyFastBusyCores/iterations:1000/manual_time", None, "minus_wire_p50_us", "difference",
     ("abs us<=", 10)),
    ("heartbeat reported minus wire, p99, fast, cores busy",
     "BM_HeartbeatAccuracyFastBusyCores/iterations:1000/manual_time", None, "minus_wire_p99_us", "difference",
     ("abs us<=", 50)),
    ("heartbeat reported minus wire, median, console every 5 s",
     "BM_HeartbeatAccuracyConsole/12/iterations:1/repeats:1/manual_time", None, "minus_wire_p50_us", "difference",
     ("abs us<=", 10)),
    ("heartbeat reported minus wire, p99, console every 5 s",
     "BM_HeartbeatAccuracyConsole/12/iterations:1/repeats:1/manual_time", None, "minus_wire_p99_us", "difference",
     ("abs us<=", 50)),
    ("heartbeat reported minus wire, median, console, cores busy",
     "BM_HeartbeatAccuracyConsoleBusyCores/12/iterations:1/repeats:1/manual_time", None, "minus_wire_p50_us", "difference",
     ("abs us<=", 10)),
    ("heartbeat reported minus wire, p99, console, cores busy",
     "BM_HeartbeatAccuracyConsoleBusyCores/12/iterations:1/repeats:1/manual_time", None, "minus_wire_p99_us", "difference",
     ("abs us<=", 50)),
    ("heartbeat reported minus wire, median, window under Xvfb every 5 s",
     "BM_HeartbeatAccuracyWindow/12/iterations:1/repeats:1/manual_time", None, "minus_wire_p50_us", "difference",
     ("abs us<=", 10)),
    ("heartbeat reported minus wire, p99, window under Xvfb every 5 s",
     "BM_HeartbeatAccuracyWindow/12/iterations:1/repeats:1/manual_time", None, "minus_wire_p99_us", "difference",
     ("abs us<=", 50)),
    ("heartbeat reported minus wire, median, window, cores busy",
     "BM_HeartbeatAccuracyWindowBusyCores/12/iterations:1/repeats:1/manual_time", None, "minus_wire_p50_us", "difference",
     ("abs us<=", 10)),
    ("heartbeat reported minus wire, p99, window, cores busy",
     "BM_HeartbeatAccuracyWindowBusyCores/12/iterations:1/repeats:1/manual_time", None, "minus_wire_p99_us", "difference",
     ("abs us<=", 50)),
    ("heartbeat CPU time per heartbeat, fast pace (in process)", "BM_HeartbeatAccuracyFast/iterations:2000/manual_time",
     None, "cpu_us_per_hb", "time", None),
    ("heartbeat CPU time per heartbeat, console every 5 s", "BM_HeartbeatAccuracyConsole/12/iterations:1/repeats:1/manual_time",
     None, "cpu_us_per_hb", "time", None),
    ("heartbeat CPU time per heartbeat, window under Xvfb every 5 s", "BM_HeartbeatAccuracyWindow/12/iterations:1/repeats:1/manual_time",
     None, "cpu_us_per_hb", "time", None),
    ("connect + handshake p50 vs raw connect + round trip", "BM_SocketConnectAndHandshake/iterations:1000/manual_time",
     "BM_RawConnectAndHandshake/iterations:1000/manual_time", "p50_us", "time", ("ratio<=", 2.0)),
    ("redaction, 500 lines, no cache, vs std::regex", "BM_Redact_Console", "BM_Redact_StdRegex",
     "time", "time", ("ms<=", 0.2)),
    ("headless GUI pass, 500 lines, vs 60 fps frame", "BM_GuiPass500Lines", FRAME_MS,
     "time", "time", ("ms<=", 2.0)),
    ("headless GUI pass, 500 new lines, vs 60 fps frame", "BM_GuiPass500NewLines", FRAME_MS,
     "time", "time", None),
    ("main-thread hop vs condition-variable ping-pong", "BM_PostToMainThreadAndBack/real_time",
     "BM_CondVarPingPong/real_time", "time", "time", None),
    ("window, 500 lines, 60 fps: main-thread CPU/frame vs empty window",
     "BM_WindowConsole500Lines60Fps/everyFrame:0/iterations:180/real_time",
     "BM_WindowEmptyFrame60Fps/everyFrame:0/iterations:180/real_time", "main_cpu_ms", "time", None),
    ("window, 500 lines, 60 fps: main-thread CPU/frame vs 60 fps frame",
     "BM_WindowConsole500Lines60Fps/everyFrame:0/iterations:180/real_time", FRAME_MS, "main_cpu_ms", "time", None),
    ("window, 500 lines, 60 fps: process CPU/frame (with software GL) vs drawing every frame",
     "BM_WindowConsole500Lines60Fps/everyFrame:0/iterations:180/real_time",
     "BM_WindowConsole500Lines60Fps/everyFrame:1/iterations:180/real_time", "cpu_ms", "time", None),
    ("window, connected, idle: process CPU, share of a core, vs drawing every frame",
     "BM_WindowConnectedIdle60Fps/everyFrame:0/iterations:360/real_time",
     "BM_WindowConnectedIdle60Fps/everyFrame:1/iterations:360/real_time", "budget_pct", "time", ("pct<=", 5)),
    ("window, connected, 20 new lines/s: process CPU, share of a core, vs drawing every frame",
     "BM_WindowConnectedLines20PerSecond/everyFrame:0/iterations:360/real_time",
     "BM_WindowConnectedLines20PerSecond/everyFrame:1/iterations:360/real_time", "budget_pct", "time", ("pct<=", 30)),
    ("window, connected: input event to the frame that shows it, vs drawing every frame",
     "BM_WindowConnectedInputToFrame/everyFrame:0/iterations:180/real_time",
     "BM_WindowConnectedInputToFrame/everyFrame:1/iterations:180/real_time", "input_to_frame_ms", "time", None),
    ("game at 60 fps, console closed: main-thread CPU/frame vs the game alone",
     ("BM_GameFrame60Fps/iterations:12/real_time", "closed_us"), ("BM_GameFrame60Fps/iterations:12/real_time", "game_us"),
     None, "time", None),
    ("game at 60 fps, console open, 500 lines: main-thread CPU/frame vs the game alone",
     ("BM_GameFrame60Fps/iterations:12/real_time", "open_us"), ("BM_GameFrame60Fps/iterations:12/real_time", "game_us"),
     None, "time", None),
    ("game at 60 fps, console closed: main-thread CPU/frame over the game alone",
     "BM_GameFrame60Fps/iterations:12/real_time", None, "closed_cost_us", "difference", ("us<=", 17)),
    ("game at 60 fps, console open, 500 lines: main-thread CPU/frame over the game alone",
     "BM_GameFrame60Fps/iterations:12/real_time", None, "open_cost_us", "difference", ("us<=", 1000)),
    ("game at 60 fps, the console's step alone (no GUI pass): main-thread CPU/frame over the game alone",
     "BM_GameFrame60Fps/iterations:12/real_time", None, "step_cost_us", "difference", None),
    ("metrics scrape, full monitor record, vs empty exposer", "BM_MetricsScrapeFullRecord/real_time",
     "BM_ScrapeEmptyExposer/real_time", "time", "time", ("ms<=", 5.0)),
    ("metrics scrape, process CPU per scrape, vs 1% of a 1 s interval", "BM_MetricsScrapeFullRecord/real_time",
     10.0, "cpu_ms", "time", ("ratio<=", 1.0)),
    ("metrics snapshot + text, no HTTP, vs empty exposer scrape", "BM_MetricsCollectAndSerialize",
     "BM_ScrapeEmptyExposer/real_time", "time", "time", None),
    ("start to first frame, headless, vs spawning echo", "BM_StartToFirstFrameHeadless/iterations:40/manual_time",
     "BM_SpawnEchoFirstLine/iterations:40/manual_time", "p50_ms", "time", None),
    ("start to first frame, window, vs spawning echo", "BM_StartToFirstFrameWindow/iterations:20/manual_time",
     "BM_SpawnEchoFirstLine/iterations:40/manual_time", "p50_ms", "time", None),
]

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
COUNTER_UNITS = {"p50_us": "us", "p99_us": "us", "p90_us": "us", "p50_ms": "ms", "p90_ms": "ms", "cpu_ms": "ms", "main_cpu_ms": "ms",
                 "minus_wire_p50_us": "us", "minus_wire_p99_us": "us", "minus_wire_max_us": "us",
                 "cpu_us_per_hb": "us", "input_to_frame_ms": "ms", "budget_pct": "%",
                 "game_us": "us", "closed_us": "us", "open_us": "us", "closed_cost_us": "us", "open_cost_us": "us",
                 "step_us": "us", "step_cost_us": "us"}


def load(results_dir):
    """Run name -> {"median": entry, "error": message}: the median aggregate, or the error of a skipped run."""
    runs = {}
    for path in sorted(glob.glob(os.path.join(results_dir, "*.json"))):
        if os.path.basename(path) == "facts.json":
            continue
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"report: cannot read {path}: {e}", file=sys.stderr)
            continue
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b.get("name"))
            slot = runs.setdefault(name, {})
            if b.get("error_occurred"):
                slot["error"] = b.get("error_message", "skipped")
            elif b.get("run_type") == "aggregate" and b.get("aggregate_name") in ("median", "cv"):
                slot[b["aggregate_name"]] = b
            elif b.get("run_type") == "iteration" and "single" not in slot:
                slot["single"] = b  # a run without repetitions has no aggregates
    return runs


def figure(runs, name, metric):
    """(value, unit) of a run's median, or (None, why)."""
    if isinstance(name, float):
        return name, "ms"
    if name is None:
        return None, "-"
    if isinstance(name, tuple):
        name, metric = name
    slot = runs.get(name)
    if slot is None:
        return None, "not run"
    entry = slot.get("median") or slot.get("single")
    if entry is None:
        return None, "skipped: " + slot.get("error", "no result")
    if metric == "time":
        return entry["real_time"] * TO_MS[entry.get("time_unit", "ns")], "ms"
    if metric == "cpu_time":
        return entry["cpu_time"] * TO_MS[entry.get("time_unit", "ns")], "ms"
    if metric not in entry:
        return None, f"no {metric}"
    value = float(entry[metric])
    unit = COUNTER_UNITS.get(metric)
    if unit == "us":
        return value / 1e3, "ms"
    if unit == "ms":
        return value, "ms"
    if unit == "%":
        return value, "%"
    return value, metric


def spread(runs, name, metric):
    """The coefficient of variation of a run's repetitions as text ("" when unknown)."""
    if isinstance(name, float) or name is None:
        return ""
    if isinstance(name, tuple):
        name, metric = name
    entry = runs.get(name, {}).get("cv")
    if entry is None:
        return ""
    # Rates come from the time; counters have their own.
    key = metric if metric in entry and metric not in ("time", "items_per_second", "bytes_per_second") else "real_time"
    return f"{float(entry[key]) * 100:.0f}%"


def show(value, unit):
    if value is None:
        return unit
    if value < 0:
        return "-" + show(-value, unit)
    if unit == "items_per_second":
        return f"{value / 1e3:,.0f} k lines/s"
    if unit == "bytes_per_second":
        return f"{value / 2**30:,.2f} GiB/s"
    if unit == "%":
        return f"{value:.1f} %"
    if value >= 100:
        return f"{value:,.0f} ms"
    if value >= 1:
        return f"{value:.2f} ms"
    if value >= 0.001:
        return f"{value * 1e3:.1f} us"
    return f"{value * 1e6:.0f} ns"


def goal_text(goal, sense):
    if goal is None:
        return "report"
    kind, x = goal
    if kind == "ratio>=":
        return f">= {x:.1f}x {sense}"
    if kind == "ratio<=":
        return f"<= {x:.1f}x {sense}"
    if kind == "abs us<=":
        return f"within +-{x:g} us"
    if kind == "pct<=":
        return f"<= {x:g} % of a core"
    if kind == "us<=":
        return f"<= {x:g} us"
    return f"<= {x:g} ms"


def build(runs):
    table = []
    for label, ours, ref, metric, sense, goal in ROWS:
        ov, ou = figure(runs, ours, metric)
        rv, ru = figure(runs, ref, metric)
        ratio = None
        if ov is not None and rv is not None and rv > 0:
            ratio = ov / rv
        if ratio is None:
            ratio_text = "-"
        else:
            ratio_text = f"{ratio:.2f}x {sense}" if ratio >= 0.1 else f"{ratio:.4f}x {sense}"
        if goal is None:
            result = "-" if ov is not None else "no figure"
        elif ov is None or (goal[0] not in ("ms<=", "abs us<=", "pct<=", "us<=") and ratio is None):
            result = "no figure"
        else:
            kind, x = goal
            if kind == "abs us<=":
                ok = abs(ov) * 1e3 <= x
            elif kind == "us<=":
                ok = ov * 1e3 <= x
            else:
                ok = ratio >= x if kind == "ratio>=" else ratio <= x if kind == "ratio<=" else ov <= x
            result = "met" if ok else "MISSED"
        table.append([label, show(ov, ou), spread(runs, ours, metric),
                      show(rv, ru) if not isinstance(ref, float) else f"{ref:.1f} ms" + (" (frame)" if ref == FRAME_MS else ""), spread(runs, ref, metric),
                      ratio_text, goal_text(goal, sense), result])
    return table


HEADER = ["benchmark", "ours", "cv", "reference", "cv", "ratio", "goal", "result"]


def text_table(table):
    widths = [max(len(r[i]) for r in [HEADER] + table) for i in range(len(HEADER))]
    lines = ["  ".join(h.ljust(w) for h, w in zip(HEADER, widths))]
    lines.append("  ".join("-" * w for w in widths))
    for r in table:
        lines.append("  ".join(c.ljust(w) for c, w in zip(r, widths)))
    return "\n".join(lines)


def markdown_table(table):
    lines = ["| " + " | ".join(HEADER) + " |", "|" + "|".join("---" for _ in HEADER) + "|"]
    for r in table:
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in r) + " |")
    return "\n".join(lines)


def facts_text(facts):
    order = [("date", "date"), ("host_cpus", "nproc"), ("cpu_model", "CPU"), ("load_before", "load before"),
             ("load_after", "load after"), ("kernel", "kernel"), ("compiler", "compiler"),
             ("build_type", "build type"), ("repetitions", "repetitions"), ("display", "display")]
    return "\n".join(f"- {title}: {facts[key]}" for key, title in order if key in facts)


BEGIN = "<!-- bench-table:begin -->"
END = "<!-- bench-table:end -->"


def update_readme(path, table, facts):
    with open(path) as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        raise SystemExit(f"report: {path} has no {BEGIN} ... {END} section")
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    body = f"{BEGIN}\n{facts_text(facts)}\n\n{markdown_table(table)}\n{END}"
    with open(path, "w") as f:
        f.write(head + body + tail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("--facts", help="JSON file with the machine's facts")
    parser.add_argument("--readme", help="file whose bench-table section gets the table")
    args = parser.parse_args()
    runs = load(args.results)
    if not runs:
        raise SystemExit(f"report: no benchmark results in {args.results}")
    table = build(runs)
    facts = {}
    if args.facts:
        with open(args.facts) as f:
            facts = json.load(f)
    if facts:
        print(facts_text(facts))
        print()
    print(text_table(table))
    if args.readme:
        update_readme(args.readme, table, facts)
        print(f"\nreport: table written to {args.readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
