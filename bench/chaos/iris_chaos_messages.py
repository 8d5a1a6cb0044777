"""The fault campaign's IRIS messages: good ones and seven kinds of poison.

Each message is the stand-in's admin item (subject, message_id, body); the
campaign publishes a few at a time through the admin API, and the stand-in
sends each body wrapped in a JSON string, as IRIS does. Its token ("<run
tag>-<number>") is the serial of its message id, a file name as IRIS gives
(<DATASET>_<yyyymmddHHMM>_<token>.json), so a stored message is found by its
tables' source_file column (the file name the id gives) and a quarantined
one by the quarantine row's headers (the properties as received); every
poison body holds the token too (a "note" member), so a poison message
delivered to a subscriber would show in the payload. The ledger, the tables
and the subscriber's payloads are checked against the very id published.

Good messages: 1-6 records of one of the datasets with a fixture of their own
(bench/iris/iris_messages.py). The poison kinds, each of which the program
must quarantine and never hand to subscribers:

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
"""
import base64
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "iris"))
import iris_messages  # noqa: E402

from chaos_messages import Kinds, Message  # noqa: E402

GOOD_FLOWS = iris_messages.DATASETS
POISON_KINDS = ["bad-json", "string-in-string", "not-object", "bad-dataset", "bad-utf8", "nul-char",
                "no-dataset", "wide-record"]
WIDE_FIELDS = 600
MOST_RECORDS = 6


def _item(subject, token, body=None, raw=None):
    item = {"message_id": iris_messages.source_file_name(subject or "UNKNOWN", token)}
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


def poison(folder, token, kind):
    record = {"dataset": "FREQ", "measurementTime": "2024-06-01T10:00:00Z", "frequency": 50.001,
              "note": token}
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
        wide = dict(record, **{f"wide{i:03d}": f"{token}-{i}" for i in range(WIDE_FIELDS)})
        body = json.dumps([wide])
    else:
        raise ValueError(kind)
    return Message(token, subject or "", kind, 0, item=_item(subject, token, body, raw))


IRIS = Kinds(GOOD_FLOWS, POISON_KINDS, good, poison)
