"""The fault campaign's IRIS messages: good ones, poison, and good ones of
unusual shapes.

Each message is the stand-in's admin item (subject, message_id, body); the
campaign publishes a few at a time through the admin API, and the stand-in
sends each body wrapped in a JSON string, as IRIS does. Its token ("<run
tag>-<number>") is the serial of its message id, a file name as IRIS gives
(<DATASET>_<yyyymmddHHMM>_<token>.json), so a stored message is found by its
tables' source_file column (the file name the id gives) and a quarantined
one by its body; every poison body holds the token (a "note" member), so a
poison message delivered to a subscriber would show in the payload. The
ledger, the tables and the subscriber's payloads are checked against the
very id published (or the ledger's key of it).

Good messages: 1-6 records of one of the datasets with a fixture of their own
(voltarine_testing.iris_messages). The poison kinds, each of which the
program must quarantine and never hand to subscribers:

  bad-json     a body that is not JSON (a trailing comma)
  string-in-string  a JSON string holding the records' JSON string, one
               wrapping too many
  not-object   an array whose second record is a string
  bad-dataset  a subject (dataset) outside [A-Za-z0-9_]{1,60}: "FREQ-V2",
               which can name no table
  bad-utf8     a body whose bytes are not UTF-8
  nul-char     a record with a string holding \\u0000, which jsonb cannot hold
  no-dataset   no subject, and records without a "dataset" member
  wide-record  a record of 600 short text fields: a row past PostgreSQL's
               size limit (a program limit, so the message's own fault)
  same-id      the message id of a good message stored earlier, with
               other content: reason "message id already stored with other
               content ..." (published once its owner is in the ledger, so
               that the owner is the one stored)

Good messages of unusual shapes, each stored once and delivered once:

  long-id      a message id of 6 KiB (a file name with a long tail): the
               ledger keys it by its beginning and a digest, keeping the
               whole id beside it
  nul-id       a message id holding NUL, the ids of all such messages the same
               up to the NUL: each is a message of its own, known by the
               ledger's digest of its id (the file name goes in
               source_file_name)
  sparse       1-6 BOALF records each leaving out a different set of fields
  large        FREQ records filling about 900 KB, published by the
               sigterm-large fault just before it stops the program

A message without an id cannot be sent through the stand-in (it gives every
message one, as Service Bus does); the ledger's content key for such a
message is covered by the loader's tests instead (docs/reliability.md).
"""
import base64
import json

from voltarine_testing import iris_messages

from chaos_messages import KEPT, LARGE, QUARANTINED, STORED, Kinds, Message, id_digest  # noqa: F401

GOOD_FLOWS = iris_messages.DATASETS
WIDE_FIELDS = 600
MOST_RECORDS = 6
LONG_ID_BYTES = 6 * 1024
LARGE_RECORDS = 8000  # about 900 KB once string-wrapped
SAME_ID_DISTANCE = 40  # a reused id belongs to a message at least this many places earlier
OTHER_CONTENT = "message id already stored with other content"


def _item(subject, token, body=None, raw=None, message_id=None):
    item = {"message_id": message_id or iris_messages.source_file_name(subject or "UNKNOWN", token)}
    if subject is not None:
        item["subject"] = subject
    if raw is not None:
        item["body_base64"] = base64.b64encode(raw).decode("ascii")
    else:
        item["body"] = body
    return item


def good(folder, token, dataset, rng):
    count = rng.randint(1, MOST_RECORDS)
    item = _item(dataset, token, iris_messages.body(iris_messages.records(dataset, count, rng)))
    return Message(token, dataset, "good", count, item=item)


def large(folder, token, rng):
    records = iris_messages.records("FREQ", LARGE_RECORDS, rng)
    return Message(token, "FREQ", LARGE, len(records), item=_item("FREQ", token, iris_messages.body(records)))


def _poison_record(token):
    return {"dataset": "FREQ", "measurementTime": "2024-06-01T10:00:00Z", "frequency": 50.001, "note": token}


def _poison(kind, token):
    """(subject, body, raw body) of a poison kind."""
    record = _poison_record(token)
    subject, body, raw = "FREQ", None, None
    if kind == "bad-json":
        body = json.dumps([record])[:-2] + ",}]"
    elif kind == "string-in-string":
        body = json.dumps(json.dumps([record]))
    elif kind == "not-object":
        body = json.dumps([record, token])
    elif kind == "bad-dataset":
        subject = "FREQ-V2"
        body = json.dumps([dict(record, dataset=subject)])
    elif kind == "bad-utf8":
        raw = json.dumps([record]).encode("ascii").replace(token.encode(), token.encode() + b"\xff\xfe")
    elif kind == "nul-char":
        body = json.dumps([dict(record, note=token + "\u0000")])  # written as the escape \u0000
    elif kind == "no-dataset":
        subject = None
        body = json.dumps([{k: v for k, v in record.items() if k != "dataset"}])
    elif kind == "wide-record":
        body = json.dumps([dict(record, **{f"wide{i:03d}": f"{token}-{i}" for i in range(WIDE_FIELDS)})])
    elif kind == "same-id":
        body = json.dumps([record])  # its id is settled by link()
    else:
        raise ValueError(kind)
    return subject, body, raw


def _good_of_shape(kind, token, rng):
    """A good message of an unusual shape."""
    if kind == "sparse":
        records = iris_messages.sparse_records("BOALF", rng.randint(1, MOST_RECORDS), rng)
        return Message(token, "BOALF", kind, len(records), item=_item("BOALF", token, iris_messages.body(records)))
    records = iris_messages.records("FREQ", rng.randint(1, MOST_RECORDS), rng)
    name = iris_messages.source_file_name("FREQ", token)
    if kind == "long-id":
        tail = "x" * (LONG_ID_BYTES - len(name))
        message_id = name.replace(".json", f"-{tail}.json")
        return Message(token, "FREQ", kind, len(records),
                       item=_item("FREQ", token, iris_messages.body(records), message_id=message_id))
    if kind == "nul-id":
        item = _item("FREQ", token, iris_messages.body(records), message_id=f"FREQ_chaos_nul.json\0{token}")
        item["source_file_name"] = name
        m = Message(token, "FREQ", kind, len(records), item=item)
        m.stored_id = id_digest(m.message_id)
        return m
    raise ValueError(kind)


def other(folder, token, kind, rng):
    fate, reason, _ = OTHER_KINDS[kind]
    if fate == STORED:
        return _good_of_shape(kind, token, rng)
    subject, body, raw = _poison(kind, token)
    return Message(token, subject or "", kind, 0, item=_item(subject, token, body, raw), fate=fate, reason=reason)


def link(messages, rng):
    """Each same-id message takes the id of a plain good message at least
    SAME_ID_DISTANCE places earlier (swapped with a later good message when
    it comes too early for one)."""
    for i in range(len(messages)):
        m = messages[i]
        if m.kind != "same-id":
            continue
        if not any(o.plain for o in messages[:max(0, i - SAME_ID_DISTANCE)]):
            later = [j for j in range(i + 1, len(messages)) if messages[j].plain
                     and any(o.plain for o in messages[:j - SAME_ID_DISTANCE])]
            if not later:
                raise ValueError("too few good messages for a reused id")
            j = later[0]
            messages[i], messages[j] = messages[j], messages[i]
            continue  # its turn comes at j
        owner = rng.choice([o for o in messages[:i - SAME_ID_DISTANCE] if o.plain])
        m.requires = owner
        m.item["message_id"] = m.message_id = m.stored_id = owner.message_id


# -- The IRIS Archive beside the queue (campaign --archive) ---------------------------------

ARCHIVE_ONLY = "archive-only"
GONE = "gone"  # the fate of an archive-only file the archive lost after listing it
# Good datasets whose files the archive keeps (the stand-in's list).
ARCHIVE_DATASETS = [d for d in GOOD_FLOWS if d in ("BOALF", "BOD", "FREQ", "FUELINST", "MELS", "MID", "PN")]


def add_archive_files(messages, tag, count, overlap, rng):
    """The files the campaign also puts in the archive: a share `overlap` of
    the plain good messages of the archive's datasets (live and archived
    under the same file name, the same records), and `count` files that only
    the archive has (kind archive-only, fate stored: a gap fill must bring
    them), placed at random among the messages before the large ones. Each
    message gets .live (published to the queue) and .archived (put in the
    archive). Returns the new list."""
    for m in messages:
        m.live = True
        m.archived = m.plain and m.flow in ARCHIVE_DATASETS and rng.random() < overlap
    first = len(messages)
    only = []
    for i in range(count):
        token = f"{tag}-{first + i:05d}"
        dataset = ARCHIVE_DATASETS[i % len(ARCHIVE_DATASETS)]
        records = iris_messages.records(dataset, rng.randint(1, MOST_RECORDS), rng)
        m = Message(token, dataset, ARCHIVE_ONLY, len(records), item=_item(dataset, token, iris_messages.body(records)))
        m.live, m.archived = False, True
        only.append(m)
    body = [m for m in messages if m.kind != LARGE]
    for m in only:
        body.insert(rng.randint(0, len(body)), m)
    return body + [m for m in messages if m.kind == LARGE]


# kind: (fate, expected reason, None); the makers are above
OTHER_KINDS = {kind: (QUARANTINED, None, None) for kind in
               ["bad-json", "string-in-string", "not-object", "bad-dataset", "bad-utf8", "nul-char",
                "no-dataset", "wide-record"]}
OTHER_KINDS["same-id"] = (QUARANTINED, OTHER_CONTENT, None)
OTHER_KINDS.update({kind: (STORED, None, None) for kind in ["long-id", "nul-id", "sparse"]})

IRIS = Kinds(GOOD_FLOWS, OTHER_KINDS, good, other, large, link)
