"""Typical IRIS messages for the benchmarks and the fault campaign.

A message is a JSON array of records of one dataset, in the Insights API's
format, made from the records of tests/e2e/iris/<DATASET>.json: the
dataset's records taken in turn until the message has its count, each number
moved a little (integers stay integers, decimals keep their places, flags
stay flags), so that messages differ as a live feed's do while every field
keeps its JSON kind (the dataset tables type their columns from the first
values they see). Times and texts are kept.

message() gives the stand-in's admin item (iris_standin.py, beside this):
subject, source_file_name of IRIS's form <DATASET>_<yyyymmddHHMM>_<serial>.json,
message_id (a GUID, as Service Bus gives) and body.
"""
import json
import os
import random
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "e2e", "iris")
# The datasets with a fixture of their own (the "later" files change a shape,
# which a typical backlog does not).
DATASETS = ["BOALF", "BOD", "FREQ", "FUELINST", "MELS", "MID", "PN", "SYSWARN"]

_fixtures = {}


def fixture(dataset):
    if dataset not in _fixtures:
        with open(os.path.join(FIXTURES, f"{dataset}.json"), encoding="utf-8") as f:
            _fixtures[dataset] = json.load(f)
    return _fixtures[dataset]


def _moved(value, rng):
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int):
        return value + rng.randint(-3, 3)
    if isinstance(value, float):
        text = repr(value)
        places = len(text.split(".")[1]) if "." in text and "e" not in text else 3
        return round(value + rng.uniform(-1, 1) * 10 ** -max(1, places - 1), places)
    return value


def records(dataset, count, rng):
    """`count` records of the dataset (see above)."""
    base = fixture(dataset)
    return [{k: _moved(v, rng) for k, v in base[i % len(base)].items()} for i in range(count)]


def sparse_records(dataset, count, rng):
    """`count` records of the dataset, each leaving out a different, randomly
    drawn set of its fields ("dataset" is always kept): the records of one
    message, and of the messages in turn, have ever other column sets."""
    out = []
    for record in records(dataset, count, rng):
        optional = [k for k in record if k != "dataset"]
        left_out = set(rng.sample(optional, rng.randint(1, len(optional) - 1)))
        out.append({k: v for k, v in record.items() if k not in left_out})
    return out


def source_file_name(dataset, serial):
    return f"{dataset}_202406011035_{serial}.json"


def body(recs):
    return json.dumps(recs, separators=(",", ":"))


def message(dataset, count, rng, serial, message_id=None):
    """The admin item of one message of `count` records."""
    return {"subject": dataset, "source_file_name": source_file_name(dataset, serial),
            "message_id": message_id or str(uuid.UUID(int=rng.getrandbits(128), version=4)),
            "body": body(records(dataset, count, rng))}


def backlog(count, tag, seed=1, least=5, most=20, datasets=DATASETS):
    """`count` messages, the datasets in turn, of `least` to `most` records
    each; the source file names end in the tag and the message's number."""
    rng = random.Random(seed)
    return [message(datasets[i % len(datasets)], rng.randint(least, most), rng, f"{tag}-{i:06d}")
            for i in range(count)]
