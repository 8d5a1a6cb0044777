"""The messages of the fault campaign: good ones, poison, and what the
program keeps without a table.

Every message carries a token of its own ("<run tag>-<number>") so that it
can be found afterwards wherever it ended up: in a flow table (the token ends
every subject of a good document), in the quarantine table (the token is in
the body, near its start, and a poison message also has a `chaos-token`
header), in a subscriber's payload, or still with the broker.

Each message has a fate, what the program must make of it:
  stored       its rows in its table once, its ledger entry, delivered to
               subscribers (at most once)
  quarantined  one quarantine row (with the reason its kind expects, when it
               expects one), its ledger entry, never stored, never delivered
  kept         one quarantine row with its reason and its ledger entry (a
               message no table takes, kept as received), never stored,
               and delivered to subscribers: at least once, as every kept
               message's "Saved" says

Good messages are FREQ, FUELINST and BOALF documents shaped like the feed's,
with unique content (voltarine_testing.bmrs_messages writes them). The other
kinds:

  bad-xml      (quarantined) a body that is not well-formed XML
  bad-field    (quarantined) a FREQ document whose SF is empty (<SF></SF>):
               well-formed, but the field does not decode as a number
  headers      (quarantined) a well-formed FREQ document sent with 300 extra
               headers (over the STOMP decoder's limit of 256); the broker
               passes them on
  oversized    (quarantined) a well-formed FREQ document padded with an XML
               comment to about 1.5 MiB (over the loopback build's 1 MiB body
               limit)
  unknown-flow (kept) a document of the flow XYZ, outside the catalogue:
               reason `unknown flow "XYZ"`
  no-type      (kept) a FREQ-shaped document sent without a `type` header:
               reason `no type`
  large        (stored) a FREQ document of about 900 KB (thousands of rows),
               published by the sigterm-large fault just before it stops the
               program (faults.py), not by the campaign's pace

A message is written to a file and published with voltarine_stomp_send; a
publication is one run of that tool, for one message or a few good ones of one
flow (the `type` header is per run).

The broker gives every BMRS message its id (ActiveMQ's message-id), so the
kinds of message id (long, not UTF-8, none, reused) are the IRIS source's
(iris_chaos_messages.py), whose messages come from the same plan() and
batches(), with their own kinds (a Kinds object: good flows, the other kinds
and how to make each).
"""
import hashlib
import os
import random

from voltarine_testing import bmrs_messages

GOOD_FLOWS = ["FREQ", "FUELINST", "BOALF"]
EXTRA_HEADERS = 300
OVERSIZED_BYTES = 3 * 1024 * 1024 // 2
LARGE_BYTES = 900 * 1024  # under the loopback build's 1 MiB body limit
UNKNOWN_FLOW = "XYZ"
TOKEN_HEADER = "chaos-token"
BATCH = 8  # good messages of one flow published by one run of voltarine_stomp_send
STORED, QUARANTINED, KEPT = "stored", "quarantined", "kept"
LARGE = "large"  # the kind the sigterm-large fault publishes


class Message:
    """One message to publish: its token, flow (the `type` header, the IRIS
    subject), kind ("good" or another kind), fate (see above), rows expected
    in its flow table, file and extra headers (BMRS), or the stand-in's admin
    item and the message id it gives the message (IRIS).

    stored_id: the id the program stores it under (its message id, or the
    ledger's digest of an id no text column holds); reason: the beginning of
    the quarantine reason its kind expects (None: any); requires: a message
    that must be stored before this one is published (the owner of a reused
    id)."""

    def __init__(self, token, flow, kind, rows, path=None, headers=(), item=None, fate=STORED,
                 reason=None):
        self.token, self.flow, self.kind, self.rows = token, flow, kind, rows
        self.path, self.headers, self.item = path, list(headers), item
        self.fate, self.reason = fate, reason
        self.message_id = item["message_id"] if item else None
        self.stored_id = self.message_id
        self.requires = None
        self.published_at = None  # time.time() once the broker has it

    @property
    def good(self):
        return self.fate == STORED

    @property
    def plain(self):
        """A good message of no special kind."""
        return self.kind == "good"


def _write(folder, token, text):
    path = os.path.join(folder, f"{token}.xml")
    with open(path, "w") as f:
        f.write(text)
    return path


def _freq(token, sf="50.001", flow="FREQ"):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msgGrp>\n"
            f"  <flow>{flow}</flow>\n"
            "  <pubTs>2021-06-17 11:15:30:GMT</pubTs>\n  <msg>\n"
            f"    <subject>BMRA.SYSTEM.{flow}.{token}</subject>\n"
            f"    <row><TS>2021-06-17 11:14:00:GMT</TS><SF>{sf}</SF></row>\n"
            "  </msg>\n</msgGrp>\n")


def good(folder, token, flow, rng):
    rows = rng.randint(1, 6)
    text = bmrs_messages.document(flow, rows, token, rng.randrange(1 << 30))
    return Message(token, flow, "good", rows, _write(folder, token, text))


def _large_freq(token, rows, rng):
    """A FREQ document of `rows` rows, a second apart from midnight."""
    head = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msgGrp>\n  <flow>FREQ</flow>\n"
            "  <pubTs>2021-06-17 11:15:30:GMT</pubTs>\n  <msg>\n"
            f"    <subject>BMRA.SYSTEM.FREQ.{token}</subject>\n")
    body = "".join(f"    <row><TS>2021-06-17 {i // 3600:02d}:{i // 60 % 60:02d}:{i % 60:02d}:GMT</TS>"
                   f"<SF>{49.8 + rng.randrange(400) / 1000:.3f}</SF></row>\n" for i in range(rows))
    return head + body + "  </msg>\n</msgGrp>\n"


def large(folder, token, rng):
    """A FREQ document of as many rows as fit in LARGE_BYTES."""
    row = len(_large_freq(token, 2, rng)) - len(_large_freq(token, 1, rng))
    rows = (LARGE_BYTES - len(_large_freq(token, 0, rng))) // row
    return Message(token, "FREQ", LARGE, rows, _write(folder, token, _large_freq(token, rows, rng)))


def _bad_xml(folder, token):
    return "FREQ", f"<msgGrp><flow>FREQ</flow><subject>{token}</subject><row><SF>1</row></msgGrp>\n", []


def _bad_field(folder, token):
    return "FREQ", _freq(token, sf=""), []


def _headers(folder, token):
    return "FREQ", _freq(token), [f"chaos-h{i}:{i}" for i in range(EXTRA_HEADERS)]


def _oversized(folder, token):
    head = _freq(token)
    padding = OVERSIZED_BYTES - len(head) - len("<!--  -->\n")
    return "FREQ", head + "<!-- " + "x" * padding + " -->\n", []


def _unknown_flow(folder, token):
    return UNKNOWN_FLOW, _freq(token, flow=UNKNOWN_FLOW), []


def _no_type(folder, token):
    return "", _freq(token), []


# kind: (fate, expected reason, maker(folder, token) -> (type header, body, extra headers))
OTHER_KINDS = {
    "bad-xml": (QUARANTINED, "error parsing data: ", _bad_xml),
    "bad-field": (QUARANTINED, "error loading data to DB: ", _bad_field),
    "headers": (QUARANTINED, "error reading message: frame too large", _headers),
    "oversized": (QUARANTINED, None, _oversized),
    "unknown-flow": (KEPT, f'unknown flow "{UNKNOWN_FLOW}"', _unknown_flow),
    "no-type": (KEPT, "no type", _no_type),
}


def other(folder, token, kind, rng):
    fate, reason, make = OTHER_KINDS[kind]
    flow, text, extra = make(folder, token)
    return Message(token, flow, kind, 0, _write(folder, token, text), [f"{TOKEN_HEADER}:{token}"] + extra,
                   fate=fate, reason=reason)


class Kinds:
    """A source's messages: its good flows, its other kinds (in the order
    they are listed), and the makers good(folder, token, flow, rng),
    other(folder, token, kind, rng) and large(folder, token, rng), each
    returning a Message; link(messages, rng) settles what one message
    needs of another (None: nothing)."""

    def __init__(self, good_flows, other_kinds, good_maker, other_maker, large_maker, link=None):
        self.good_flows, self.other_kinds = good_flows, other_kinds
        self.good, self.other, self.large = good_maker, other_maker, large_maker
        self.link = link

    @property
    def poison_kinds(self):
        return [k for k, (fate, _, _) in self.other_kinds.items() if fate != STORED]


BMRS = Kinds(GOOD_FLOWS, OTHER_KINDS, good, other, large)


def plan(folder, tag, messages, each, seed, run_length=BATCH, kinds=BMRS, large_count=0):
    """The campaign's messages in publication order: `messages` good ones, the
    good flows taking turns in runs of `run_length`, with `each` of every
    other kind at random places among them, and `large_count` large ones at
    the end (the sigterm-large fault publishes them, in turn). Returns a list
    of Message."""
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(seed)
    order = ["good"] * messages + [k for k in kinds.other_kinds for _ in range(each)]
    rng.shuffle(order)
    order += [LARGE] * large_count
    out = []
    goods = 0
    for i, kind in enumerate(order):
        token = f"{tag}-{i:05d}"
        if kind == "good":
            flows = kinds.good_flows
            out.append(kinds.good(folder, token, flows[goods // run_length % len(flows)], rng))
            goods += 1
        elif kind == LARGE:
            out.append(kinds.large(folder, token, rng))
        else:
            out.append(kinds.other(folder, token, kind, rng))
    if kinds.link:
        kinds.link(out, rng)
    return out


def batches(messages, largest=BATCH):
    """Publications: runs of consecutive plain good messages of one flow (at
    most `largest`), each other message alone; the large ones are left to
    the fault that publishes them."""
    out = []
    for m in messages:
        if m.kind == LARGE:
            continue
        last = out[-1] if out else None
        if (m.plain and last and last[0].plain and last[0].flow == m.flow and len(last) < largest):
            last.append(m)
        else:
            out.append([m])
    return out


def id_digest(message_id):
    """The ledger's key of an id no text column holds (NUL, bytes that are
    not UTF-8): "id-sha256:" and the SHA-256 of its bytes."""
    raw = message_id if isinstance(message_id, bytes) else message_id.encode("utf-8")
    return "id-sha256:" + hashlib.sha256(raw).hexdigest()
