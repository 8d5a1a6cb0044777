"""The checks and figures of a campaign with the IRIS Archive beside the
queue (campaign --archive), beside report.py's.

  files stored once      every file put in the archive (those also sent live
                         and those only the archive has, less the ones it
                         lost before a gap fill brought them) in the ledger
                         once under its file name, its records once; the
                         ledger's entries as many as its distinct ids
  lost files not stored  a file the archive lost after listing it (the
                         vanish fault) that only the archive had is neither
                         stored nor in the ledger; one also sent live is
                         stored once (the good-message checks)
  gone files counted     each run whose gap fill ended with its summary
                         counted as gone exactly the files whose download
                         the archive answered 404 during that run
  live went on           during each outage of the archive (the archive-down
                         fault) in which live messages were published once
                         the new run had had 2 s to start, and no table lock
                         was held, some live message was stored before the
                         archive came back
  no exit for the archive  no run ended by itself with an archive error as
                         its last error
"""
import re
from collections import Counter

from iris_chaos_messages import ARCHIVE_ONLY, GONE

SUMMARY = re.compile(r"IRIS Archive \S+ to \S+: (\d+) files listed, (\d+) stored, (\d+) already stored "
                     r"\((\d+) skipped without a download\), (\d+) quarantined, (\d+) gone, (\d+) failed")
FILLING = re.compile(r"filling gaps: the last message was stored at \S+; filling")
START_SECONDS = 2.0  # a new run's time to connect before its live messages are looked for


def _check(name, problems, total=None):
    from report import _check as check  # one way of writing a check
    return check(name, problems, total)


def _summaries(run):
    """[(listed, stored, already, skipped, quarantined, gone, failed)] of a run's gap-fill summaries."""
    return [tuple(int(g) for g in m.groups()) for m in (SUMMARY.search(line) for line in run.program.lines["err"]) if m]


def _files_once(c, found, ledger, rows):
    archived = [m for m in c.messages if m.archived and m.fate != GONE]
    problems = []
    for m in archived:
        if ledger is None or m.message_id not in ledger:
            problems.append(f"{m.token} ({m.kind}) not in the ledger")
        groups = rows.get(m.token, [])
        if len(groups) != 1 or groups[0][1] != m.rows:
            problems.append(f"{m.token} ({m.kind}) rows {[(g[0][:40], g[1]) for g in groups]}, expected {m.rows}")
    counted = found.q("SELECT count(*), count(DISTINCT coalesce(full_message_id, message_id)) FROM voltarine_ingested")
    if counted and counted[0][0] != counted[0][1]:
        problems.append(f"ledger: {counted[0][0]} entries for {counted[0][1]} ids")
    return _check("archive: every file stored once", problems, len(archived))


def _lost_not_stored(c, ledger, rows):
    gone = [m for m in c.messages if m.fate == GONE]
    problems = [f"{m.token} stored" for m in gone if m.token in rows]
    problems += [f"{m.token} in the ledger" for m in gone if ledger and m.message_id in ledger]
    return _check("archive: lost files never stored", problems, len(gone))


def _gone_counted(c, log):
    """Files, not answers: a 404 whose body the cut fault cut short is tried
    again and answered 404 once more, one file gone."""
    not_found = [(r["time"], r["path"]) for r in log if r["op"] == "get" and r["status"] == 404]
    problems, compared = [], 0
    for n, run in enumerate(c.supervisor.runs, 1):
        sums = _summaries(run)
        if not sums:
            continue
        compared += 1
        end = run.ended or float("inf")
        answered = len({path for t, path in not_found if run.started <= t <= end})
        counted = sum(s[5] for s in sums)
        if counted != answered:
            problems.append(f"run {n}: {counted} gone counted, {answered} files answered 404")
    return _check("archive: gone files counted", problems, compared)


def _live_went_on(c, ledger):
    locks = [(r["began"], r["cleared"] or float("inf")) for r in c.injector.records if r["kind"] == "table-lock"
             and "began" in r]
    problems, windows, stored_in = [], 0, 0
    for r in c.injector.records:
        if r["kind"] != "archive-down" or not r.get("restarted") or not r.get("up"):
            continue
        start, up = r["restarted"], r["up"]
        if any(b <= up and e >= start for b, e in locks):
            continue
        published = [m for m in c.messages if m.live and m.published_at and start + START_SECONDS <= m.published_at
                     < up - 0.5]
        if not published:
            continue
        windows += 1
        stored = [m for m in c.messages if m.live and ledger and m.stored_id in ledger
                  and start <= ledger[m.stored_id][1] <= up]
        stored_in += len(stored)
        if not stored:
            problems.append(f"outage at {r['began'] - c.injector.start:.1f} s: {len(published)} published, "
                            "none stored before the archive came back")
    c.live_during_outages = (stored_in, windows)
    return _check("archive: live stored while the archive was down", problems, windows)


ERROR_LINE = re.compile(r" ERROR ")


def _no_exit_for_the_archive(c):
    """No run that ended by itself gave an archive error as its last error
    (the one it exits with)."""
    problems = []
    for n, run in enumerate(c.supervisor.runs, 1):
        if run.ended is None or run.cause is not None:
            continue
        errors = [line for line in run.program.lines["err"] if ERROR_LINE.search(line)]
        if errors and "archive" in errors[-1].lower():
            problems.append(f"run {n} status {run.status}: {errors[-1][-120:]}")
    return _check("archive: no exit because of the archive", problems)


def evaluate(c, found, ledger, rows, payloads):
    log = c.source.request_log()
    checks = [_files_once(c, found, ledger, rows), _lost_not_stored(c, ledger, rows), _gone_counted(c, log),
              _live_went_on(c, ledger), _no_exit_for_the_archive(c)]
    runs = c.supervisor.runs
    fills = sum(1 for run in runs if any(FILLING.search(line) for line in run.program.lines["err"]))
    totals = [sum(col) for col in zip(*[s for run in runs for s in _summaries(run)])] or [0] * 7
    put = Counter(m.kind for m in c.messages if m.archived)
    vanished = c.source.vanished()
    delivered = {mid for ids, _ in payloads for mid in ids}
    only = [m for m in c.messages if m.kind == ARCHIVE_ONLY and m.fate != GONE]
    statuses = Counter((r["op"], r["status"]) for r in log)
    cut_404 = sum(1 for r in log if r["op"] == "get" and r["status"] == 404 and "cut" in r["faults"])
    stored, windows = getattr(c, "live_during_outages", (0, 0))
    figures = [
        ("archive: files put", f"{sum(put.values())}: {put.get('good', 0)} also sent live, "
                               f"{put.get(ARCHIVE_ONLY, 0)} only in the archive"),
        ("archive: files lost after listing", f"{len(vanished)} ({sum(1 for m in c.messages if m.fate == GONE)} "
                                              "only in the archive, never stored)"),
        ("archive: gap fills", f"{fills} runs filled a gap; summaries: {totals[0]} listed, {totals[1]} stored, "
                               f"{totals[2]} already stored ({totals[3]} skipped), {totals[4]} quarantined, "
                               f"{totals[5]} gone, {totals[6]} failed"),
        ("archive: only-archive files to subscribers", f"{sum(1 for m in only if m.message_id in delivered)} "
                                                       f"of {len(only)}"),
        ("archive: requests answered", ", ".join(f"{op} {st} {n}" for (op, st), n in sorted(statuses.items()))
         + f" ({cut_404} of the 404s cut short)"),
        ("archive: live stored during outages", f"{stored} messages over {windows} outages looked at"),
    ]
    return checks, figures
