"""The campaign's checks and figures, and the summary table.

evaluate() turns what the campaign did (messages published, faults injected,
runs of the program, what the broker still held) and where the messages ended
up (findings.py) into checks, each a (name, passed, detail), and figures, each
a (name, value). A check lists its problems; it passes when there are none.
"""
import re
import statistics
from collections import Counter

import archive_report
from chaos_messages import KEPT, QUARANTINED
from iris_chaos_messages import GONE

TERM_LIMIT_SECONDS = 10
SHOWN_PROBLEMS = 4


def _check(name, problems, total=None):
    if problems:
        shown = "; ".join(str(p) for p in problems[:SHOWN_PROBLEMS])
        more = f" (+{len(problems) - SHOWN_PROBLEMS} more)" if len(problems) > SHOWN_PROBLEMS else ""
        return name, False, f"{len(problems)} wrong: {shown}{more}"
    return name, True, f"{total} of {total}" if total is not None else "none"


def _good_stored(good, rows):
    """Problems of good messages, and {token: message id} of those stored under one id."""
    problems, ids = [], {}
    for m in good:
        groups = rows.get(m.token, [])
        if not groups:
            problems.append(f"{m.token} missing")
        elif len(groups) > 1:
            problems.append(f"{m.token} under {len(groups)} message ids")
        elif groups[0][1] != m.rows:
            problems.append(f"{m.token} has {groups[0][1]} rows of {m.rows}")
        elif m.stored_id and groups[0][0] != m.stored_id:
            problems.append(f"{m.token} stored as {groups[0][0][:80]}, published as {m.stored_id[:80]}")
        if groups:
            ids[m.token] = groups[0][0]
    return problems, ids


OTHER_CONTENT_KEY = re.compile(r"received (sha256:[0-9a-f]{64})\)$")


def _ledger_key(mid, reason):
    """The ledger key of a quarantine row: its id, or for a message under a
    reused id, the id and the digest of its own content."""
    other = OTHER_CONTENT_KEY.search(reason)
    return f"{mid} {other.group(1)}" if other else mid


def _quarantine_checks(messages, good_ids, rows, quarantine, ledger):
    kept = [m for m in messages if not m.good]  # poison and messages no table takes
    if quarantine is None:
        absent = ["no table voltarine_rejected"]
        return [_check("poison quarantined exactly once", absent),
                _check("quarantine reasons as expected", absent),
                _check("no good message quarantined", absent),
                _check("poison in the ledger", absent)]
    by_token = Counter(q[0] for q in quarantine)
    once = [f"{m.token} ({m.kind}) {by_token[m.token]} times" for m in kept if by_token[m.token] != 1]
    reason = {t: why for t, _, why, _ in quarantine}
    wrong_reason = [f"{m.token} ({m.kind}): {reason[m.token][:60]!r}" for m in kept
                    if m.reason and m.token in reason and not reason[m.token].startswith(m.reason)]
    good_tokens = {m.token for m in messages if m.good}
    wrong = [f"{t} (good)" for t, _, _, _ in quarantine if t in good_tokens]
    wrong += [f"row of no campaign message ({mid or 'no id'}: {why[:60]})"
              for t, mid, why, _ in quarantine if not t]
    kept_tokens = {m.token for m in kept}
    in_ledger = [] if ledger is not None else ["no table voltarine_ingested"]
    if ledger is not None:
        in_ledger = [f"{t} ({mid or 'no id'})" for t, mid, why, _ in quarantine
                     if t in kept_tokens and _ledger_key(mid, why) not in ledger]
    return [_check("poison quarantined exactly once", once, len(kept)),
            _check("quarantine reasons as expected", wrong_reason, sum(1 for m in kept if m.reason)),
            _check("no good message quarantined", wrong),
            _check("poison in the ledger", in_ledger, len(kept))]


def _ledger_checks(messages, good_ids, quarantine, ledger):
    if ledger is None:
        absent = ["no table voltarine_ingested"]
        return [_check("good messages in the ledger", absent), _check("ledger: one entry a message", absent)]
    good = [m for m in messages if m.good]
    missing = [f"{m.token} ({good_ids[m.token][:80]})" for m in good
               if m.token in good_ids and good_ids[m.token] not in ledger]
    missing += [f"{m.token} flow {ledger[good_ids[m.token]][0]!r}" for m in good
                if m.token in good_ids and good_ids[m.token] in ledger
                and ledger[good_ids[m.token]][0] not in ("", m.flow)]
    known = set(good_ids.values()) | {_ledger_key(mid, why) for _, mid, why, _ in (quarantine or [])}
    extra = [f"{mid[:80]} not a campaign message" for mid in ledger if mid not in known]
    return [_check("good messages in the ledger", missing, len(good_ids)),
            _check("ledger: one entry a message", extra, len(ledger))]


def _subscriber_checks(messages, payloads):
    seen = Counter(mid for ids, _ in payloads for mid in ids)
    twice = [f"{mid[:80]!r} {n} times" for mid, n in seen.items() if n > 1]
    poison_tokens = {m.token for m in messages if m.fate == QUARANTINED}
    poisoned = sorted({t for _, tokens in payloads for t in tokens if t in poison_tokens})
    delivered = {t for _, tokens in payloads for t in tokens}
    kept = [m for m in messages if m.fate == KEPT]
    undelivered = [f"{m.token} ({m.kind})" for m in kept if m.token not in delivered]
    return [_check("subscriber: no message twice", twice, len(seen)),
            _check("subscriber: no poison delivered", poisoned),
            _check("subscriber: kept flows delivered", undelivered, len(kept))]


def _term_check(records, final, extra=()):
    answers = [(r["status"], r["seconds"]) for r in records if "status" in r] + list(extra)
    if final is not None:
        answers.append(final)
    wrong = [f"status {s} after {t:.1f} s" for s, t in answers if s != 0 or t > TERM_LIMIT_SECONDS]
    return _check("SIGTERM: exit 0 within 10 s", wrong, len(answers))


def _crash_check(runs):
    """A run that ended by itself ends with an exit status: one ended by a
    signal the campaign did not send (SIGABRT, SIGSEGV) crashed."""
    own = [(n, r) for n, r in enumerate(runs, 1) if r.ended is not None and not r.cause]
    crashed = [f"run {n}: status {r.status}" for n, r in own if r.status is not None and r.status < 0]
    return _check("no run crashed", crashed, len(own))


def _waits(good, good_ids, rows, ledger, records):
    """(longest wait of a good message after the last fault that cleared before
    it was stored, its token, median wait from publication to storage)."""
    cleared = sorted(r["cleared"] or r["began"] for r in records if "began" in r)
    longest, worst, plain = 0.0, None, []
    for m in good:
        if m.token not in good_ids or m.published_at is None:
            continue
        mid = good_ids[m.token]
        stored = ledger[mid][1] if ledger and mid in ledger else rows[m.token][0][2]
        ready = max([m.published_at] + [c for c in cleared if c <= stored])
        plain.append(stored - m.published_at)
        if stored - ready > longest:
            longest, worst = stored - ready, m.token
    return longest, worst, statistics.median(plain) if plain else float("nan")


def _reasons(messages, quarantine):
    """(poison kind, the quarantine reason of its first message found), in
    the order of the kinds' first messages."""
    reason = {token: why for token, _, why, _ in quarantine}
    out = {}
    for m in messages:
        if not m.good and m.kind not in out and m.token in reason:
            out[m.kind] = reason[m.token]
    return list(out.items())


def evaluate(campaign, found):
    c = campaign
    rows, ledger, quarantine = c.source.stored(found), found.ledger(), found.quarantine()
    # The files the archive lost before any gap fill brought them are checked
    # apart (archive_report.py); every other message as its fate says.
    messages = [m for m in c.messages if m.fate != GONE]
    payloads = found.subscriber(c.subscriber.messages)
    held = c.held
    good = [m for m in messages if m.good]
    records = c.injector.records
    planned = len(c.injector.plan)

    good_problems, good_ids = _good_stored(good, rows)
    fault_problems = [c.injector.error] if c.injector.error else []
    fault_problems += [f"{r['kind']} {r['note']}" for r in records
                       if r["note"].startswith(("skipped", "not cleared"))]
    if len(records) < planned and not c.injector.error:
        fault_problems.append(f"{planned - len(records)} not injected")
    poison_tokens = {m.token for m in messages if not m.good}  # kept ones too: no table holds them
    checks = [
        _check("every message published", [f"{t}: {e}" for t, e in c.publish_failures], len(messages)),
        _check("every fault injected", fault_problems, planned),
        _check("drained within the bound", [] if c.drained_at else ["not every message accounted for"],
               len(messages)),
        _check("good stored exactly once", good_problems, len(good)),
        _check("poison never stored", sorted(t for t in rows if t in poison_tokens)),
        *_quarantine_checks(messages, good_ids, rows, quarantine, ledger),
        *_ledger_checks(messages, good_ids, quarantine, ledger),
        _check("nothing left with the broker", [f"{mid} ({token})" for mid, token in held]),
        *_subscriber_checks(messages, payloads),
        _term_check(records, c.final_stop, c.extra_stops),
        _crash_check(c.supervisor.runs),
    ]
    if c.opts.archive:
        archive_checks, archive_figures = archive_report.evaluate(c, found, ledger, rows, payloads)
        checks += archive_checks

    runs = c.supervisor.runs
    ends = Counter(r.cause or f"by itself, status {r.status}" for r in runs if r.ended is not None)
    longest, worst, median = _waits(good, good_ids, rows, ledger, records)
    kinds = Counter(r["kind"] for r in records)
    durations = {k: statistics.mean((r["cleared"] or r["began"]) - r["began"] for r in records
                                    if r["kind"] == k and "began" in r) for k in kinds}
    delivered = {t for _, tokens in payloads for t in tokens}
    per_kind = Counter(m.kind for m in c.messages)
    figures = [
        ("messages by kind", ", ".join(f"{k} {n}" for k, n in per_kind.items())),
        ("good messages stored", f"{len(good_ids)} of {len(good)}"),
        ("poison messages quarantined",
         "no quarantine table" if quarantine is None else
         f"{sum(1 for q in quarantine if q[0] in poison_tokens)} of {len(poison_tokens)}"),
        ("poison reasons (one of each kind)", "; ".join(
            f"{kind}: {reason[:70]}" for kind, reason in _reasons(messages, quarantine or []))),
        ("longest wait after the last fault cleared",
         f"{longest:.1f} s ({worst})" if worst else f"{longest:.1f} s"),
        ("median publication to storage", f"{median:.2f} s"),
        ("faults (mean seconds to clear)",
         ", ".join(f"{k} {kinds[k]} ({durations[k]:.1f})" for k in sorted(kinds))),
        ("program runs", f"{len(runs)}; ends: " + ", ".join(f"{k} {n}" for k, n in sorted(ends.items()))),
        ("subscriber", f"{len(delivered & set(good_ids))} of {len(good_ids)} stored messages"
                       f" delivered in {len(payloads)} payloads, {c.subscriber.connections} connections"),
        ("left with the broker", f"{len(held)} messages"),
    ]
    if c.opts.archive:
        figures += archive_figures
    return checks, figures


def show(checks, figures, opts, seconds):
    width = max(len(n) for n, _, _ in checks + [(f, 0, 0) for f, _ in figures])
    source = opts.source + (" with the archive" if opts.archive else "")
    print(f"\nsummary ({source}, seed {opts.seed}, {opts.messages} good messages, {opts.poison} poison and "
          f"{opts.faults} faults of each kind, {seconds:.0f} s)")
    print(f"{'check':<{width}}  result  detail")
    for name, ok, detail in checks:
        print(f"{name:<{width}}  {'PASS' if ok else 'FAIL':<6}  {detail}")
    print()
    for name, value in figures:
        print(f"{name:<{width}}  {value}")
    failed = sum(1 for _, ok, _ in checks if not ok)
    print(f"\n{'all checks passed' if not failed else f'{failed} checks failed'}; seed {opts.seed}")
