#!/usr/bin/python3
"""A local stand-in for the IRIS Archive, Elexon's public Azure Blob container
of every file sent over IRIS (tests/support/archive_standin.md lists what it
plays, from which source, and every guess).

Run as a program (usually by scripts/services.d/archive):

  archive_standin.py --cert server.pem --key server.key [--port 18445]
                     [--admin-port 18446] [--seed-days N] [--seed-count N]

it serves the container /iris-archive over HTTPS (List Blobs, Find Blobs by
Tags, Get Blob) and a plain-HTTP admin API for tests and the demo: seeding,
settings (page size, byte-order mark, compression, body form), failure
injection and the log of the requests it answered.

Imported by tests, Archive is a client of that admin API and get() a client
of the container that trusts the test CA. The coordinates come from
scripts/services: VOLTARINE_ARCHIVE_URL, VOLTARINE_ARCHIVE_ADMIN_URL and
VOLTARINE_TEST_CA. Standard library only; Debian's python3.
"""
import argparse
import base64
import bisect
import calendar
import datetime
import email.utils
import gzip
import hashlib
import http.client
import http.server
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "e2e", "iris")

CONTAINER = "iris-archive"
HOST_NAME = "archive.data.elexon.co.uk"
AZURE_MAX_RESULTS = 5000         # List Blobs' and Find Blobs by Tags' page limit
TAGS_SINCE = "2019-12-12"         # the first service version with blob index tags
DEFAULT_VERSION = "2021-12-02"    # answered when a request names none (a guess)
BOM = b"\xef\xbb\xbf"

# Which field of its records each dataset's Timestamp tag is taken from
# (Elexon's insights-docs, docs/dataset_and_timestamp_reference.md).
TIMESTAMP_FIELD = {dataset: field for field, names in {
    "acceptanceTime": "BOALF",
    "createdDateTime": "BOAV DISEBSP DISPTAV EBOCF ISPSTACK SMSG",
    "createdTime": "REMIT",
    "measurementTime": "FREQ",
    "publishTime": "ABUC AGPT AGWS AOBE ATL BEB CBS CCM DAG DATL DCI DGWS E0361 FEIB FOU2T14D "
                   "FOU2T3YW FUELHH FUELINST IGCA IGCPU IMBALNGC INDDEM INDGEN INDO INDOD ITSDO "
                   "LOLPDM MATL MELNGC NDF NDFD NDFW NONBM NOU2T14D NOU2T3YW OCNMF3Y OCNMF3Y2 "
                   "OCNMFD OCNMFD2 OCNMFW OCNMFW2 PBC SOSO SYS_WARN TEMP TSDF TSDFD TSDFW "
                   "UOU2T14D UOU2T3YW WATL WINDFOR YAFM YATL",
    "settlementDate": "DISBSAD NETBSAD PPBR QAS",
    "startTime": "MID mibm_mid",
    "time": "MDP MDV MNZT MZT NDZ NTB NTO RDRE RDRI RURE RURI SEL SIL",
    "timeFrom": "BOD PN QPN",
    "timeTo": "MELS MILS",
}.items() for dataset in names.split()}

# The include values List Blobs knows; anything else is refused.
LIST_INCLUDES = {"snapshots", "metadata", "uncommittedblobs", "copy", "deleted", "tags",
                 "versions", "deletedwithversions", "immutabilitypolicy", "legalhold",
                 "permissions"}
# The query parameters of each container operation; a parameter of another
# operation is refused, one Azure never defined is ignored.
OPERATION_PARAMS = {
    "list": {"restype", "comp", "prefix", "delimiter", "marker", "maxresults", "include",
             "showonly", "timeout"},
    "blobs": {"restype", "comp", "where", "marker", "maxresults", "timeout"},
}
KNOWN_PARAMS = set().union(*OPERATION_PARAMS.values()) | {"snapshot", "versionid", "blockid",
                                                          "blocklisttype", "rscc", "rscd", "rsce",
                                                          "rscl", "rsct"}
# Characters allowed in tag keys and values (Azure's blob index rules).
TAG_CHARS = re.compile(r"^[A-Za-z0-9 +\-./:=_]*$")

ERRORS = {
    # code: (HTTP status, message)
    "BlobNotFound": (404, "The specified blob does not exist."),
    "ContainerNotFound": (404, "The specified container does not exist."),
    "ResourceNotFound": (404, "The specified resource does not exist."),
    "ServerBusy": (503, "The server is currently unable to receive requests. Please retry your request."),
    "InvalidQueryParameterValue": (400, "Value for one of the query parameters specified in the request URI is invalid."),
    "OutOfRangeQueryParameterValue": (400, "One of the query parameters specified in the request URI is outside the permissible range."),
    "MissingRequiredQueryParameter": (400, "A query parameter that's mandatory for this request is not specified."),
    "InvalidHeaderValue": (400, "The value for one of the HTTP headers is not in the correct format."),
    "InvalidRange": (416, "The range specified is invalid for the current size of the resource."),
    "UnsupportedHttpVerb": (405, "The resource doesn't support the specified HTTP verb."),
}


class AzureError(Exception):
    """An answer of Azure's error form: code, and extra elements (name, text)."""

    def __init__(self, code, *details, headers=None):
        super().__init__(code)
        self.code = code
        self.details = details
        self.headers = headers or {}


def query_error(name, value, reason, code="InvalidQueryParameterValue"):
    return AzureError(code, ("QueryParameterName", name), ("QueryParameterValue", value or ""),
                      ("Reason", reason))


# --- Tag expressions ---------------------------------------------------------------------

WHERE_TOKEN = re.compile(r"""\s*(?:(?P<key>"[^"]*")|(?P<value>'[^']*')|(?P<op><=|>=|=|<|>)|"""
                         r"""(?P<word>[A-Za-z@]+)|(?P<bad>\S))""")


def parse_where(text):
    """The conditions [(key, op, value)] of a Find Blobs by Tags expression:
    "key" op 'value' joined by AND. Raises AzureError as the service refuses
    a bad one."""
    def refuse(reason):
        return query_error("where", text, reason)

    tokens = []
    pos = 0
    text_stripped = text.rstrip()
    while pos < len(text_stripped):
        m = WHERE_TOKEN.match(text_stripped, pos)
        if not m or m.group("bad"):
            raise refuse(f"Unexpected character at position {pos}.")
        kind = m.lastgroup
        tokens.append((kind, m.group(kind)))
        pos = m.end()
    if not tokens:
        raise refuse("The expression is empty.")
    conditions = []
    i = 0
    while True:
        if i + 3 > len(tokens):
            raise refuse("Incomplete condition.")
        (k_kind, key), (o_kind, op), (v_kind, value) = tokens[i:i + 3]
        if k_kind == "word" and key.lower() == "@container":
            raise refuse("@container is not allowed in a container-scoped query.")
        if k_kind != "key":
            raise refuse("A tag name must be enclosed in double quotes.")
        if o_kind != "op":
            raise refuse(f"Unknown operator near {op!r}.")
        if v_kind != "value":
            raise refuse("A tag value must be enclosed in single quotes.")
        key, value = key[1:-1], value[1:-1]
        if not 1 <= len(key) <= 128 or not TAG_CHARS.match(key):
            raise refuse(f"Invalid tag name {key!r}.")
        if len(value) > 256 or not TAG_CHARS.match(value):
            raise refuse(f"Invalid tag value {value!r}.")
        conditions.append((key, op, value))
        i += 3
        if i == len(tokens):
            break
        kind, word = tokens[i]
        if kind != "word" or word.upper() != "AND":
            raise refuse(f"Only AND may join conditions, not {word!r}.")
        i += 1
    sides = set()
    for key, op, _ in conditions:
        side = {"<": "upper", "<=": "upper", ">": "lower", ">=": "lower"}.get(op)
        if side and (key, side) in sides:
            raise refuse(f"Two range conditions on the same side of tag {key!r}.")
        sides.add((key, side))
    return conditions


COMPARE = {"=": lambda a, b: a == b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b,
           "<": lambda a, b: a < b, "<=": lambda a, b: a <= b}


def matches(tags, conditions):
    """Whether the tags meet every condition, values compared as strings."""
    return all(key in tags and COMPARE[op](tags[key], value) for key, op, value in conditions)


# --- Blobs and seeds -----------------------------------------------------------------------

def tag_time(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


def parse_time(text):
    """Epoch seconds of an ISO time (…Z, ….000Z) or date (midnight UTC)."""
    text = text.rstrip("Z")
    if "T" not in text:
        text += "T00:00:00"
    return calendar.timegm(time.strptime(text.split(".")[0], "%Y-%m-%dT%H:%M:%S"))


class Blob:
    __slots__ = ("name", "body", "tags", "modified", "created", "etag", "records_text")

    def __init__(self, name, body, tags, modified, records_text=None):
        self.name, self.body, self.tags = name, body, dict(tags)
        self.modified = self.created = modified
        self.etag = '"0x8D' + hashlib.md5(name.encode() + body).hexdigest()[:13].upper() + '"'
        self.records_text = records_text

    @property
    def dataset(self):
        return self.tags.get("Dataset") or self.name.split("/")[1]

    @property
    def file_name(self):
        return self.name.rsplit("/", 1)[-1]


DATE_OR_TIME = re.compile(r"^\d{4}-\d\d-\d\d(T\d\d:\d\d:\d\d(\.\d+)?Z)?$")
PERIOD_FIELDS = ("settlementPeriod", "settlementPeriodFrom", "settlementPeriodTo")


def shifted(records, seconds, periods):
    """The records with every date and time moved by seconds (dates by whole
    days) and every settlement period moved by periods (kept in 1..48)."""
    def move(value):
        if isinstance(value, str) and DATE_OR_TIME.match(value):
            if "T" not in value:  # a date moves by the nearest whole number of days
                days = (seconds + 43200) // 86400
                return time.strftime("%Y-%m-%d", time.gmtime(parse_time(value) + days * 86400))
            fraction = value[19:-1]
            return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(parse_time(value) + seconds)) + fraction + "Z"
        if isinstance(value, list):
            return [move(v) for v in value]
        if isinstance(value, dict):
            return {k: (((v - 1 + periods) % 48) + 1 if k in PERIOD_FIELDS and isinstance(v, int)
                        else move(v)) for k, v in value.items()}
        return value
    return move(records)


def fixture_records():
    """{dataset: records} of the IRIS fixtures (tests/e2e/iris/<DATASET>.json)
    whose dataset the archive knows."""
    out = {}
    for name in sorted(os.listdir(FIXTURES)):
        dataset = name[:-len(".json")]
        if name.endswith(".json") and "." not in dataset and dataset in TIMESTAMP_FIELD:
            with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
                out[dataset] = json.load(f)
    return out


FIXTURE_DAY = parse_time("2024-06-01")


def file_name(dataset, upload, serial):
    """A file name of IRIS's form: <DATASET>_<yyyymmddHHMM of the upload, UTC>_<serial>.json."""
    return f"{dataset}_{time.strftime('%Y%m%d%H%M', time.gmtime(upload))}_{serial}.json"


def reference_time(dataset, records):
    """Epoch seconds of the file's Timestamp tag: its first record's field of
    the dataset's reference (a date counts as its midnight), or None."""
    field = TIMESTAMP_FIELD[dataset]
    stamps = [r[field] for r in records if isinstance(r, dict) and isinstance(r.get(field), str)]
    return parse_time(stamps[0]) if stamps else None


def make_blob(dataset, records, upload, serial, body_form):
    """A blob of the archive's shape for one file of records."""
    text = json.dumps(records, separators=(",", ":"), ensure_ascii=False)
    body = json.dumps(text) if body_form == "string-wrapped" else text
    tags = {"Dataset": dataset, "UploadTime": tag_time(upload)}
    reference = reference_time(dataset, records)
    if reference is not None:
        tags["Timestamp"] = tag_time(reference)
    name = f"data/{dataset}/{file_name(dataset, upload, serial)}"
    return Blob(name, body.encode("utf-8"), tags, upload, text)


def seed_blobs(start, days, files_per_day=4, datasets=None, body_form="plain"):
    """Files of the fixtures' datasets over days from start (YYYY-MM-DD):
    files_per_day of each dataset a day, half an hour apart from 10:00Z, each
    the dataset's fixture moved to its day and half hour, uploaded five
    minutes after its reference time (or after its half hour when that is
    a date). Deterministic: the same call makes the same files."""
    fixtures = fixture_records()
    datasets = datasets or sorted(fixtures)
    unknown = [d for d in datasets if d not in fixtures]
    if unknown:
        raise ValueError(f"no fixture for {unknown}; known: {sorted(fixtures)}")
    if not 1 <= files_per_day <= 24:
        raise ValueError("files_per_day must be 1..24")
    first = parse_time(start)
    blobs = []
    for day in range(days):
        for k in range(files_per_day):
            shift = first - FIXTURE_DAY + day * 86400 + k * 1800
            for dataset in datasets:
                records = shifted(fixtures[dataset], shift, k)
                reference = reference_time(dataset, records)
                if reference is None or fixtures[dataset][0][TIMESTAMP_FIELD[dataset]].find("T") < 0:
                    reference = FIXTURE_DAY + 10 * 3600 + shift
                upload = reference + 300
                serial = f"{day:04d}{k:02d}{hashlib.md5(dataset.encode()).hexdigest()[:6]}"
                blobs.append(make_blob(dataset, records, upload, serial, body_form))
    return blobs


def generated_blobs(count, start, dataset="FREQ", step=60, body_form="plain"):
    """count small files of one dataset, one every step seconds from start
    (a benchmark's archive): each one record of the dataset's fixture moved
    to its time, named after that time (calls for other times or datasets
    add files; the same time again replaces them)."""
    template = fixture_records()[dataset][:1]
    first = parse_time(start)
    shift0 = first - reference_time(dataset, template)
    return [make_blob(dataset, shifted(template, shift0 + i * step, 0),
                      first + i * step + 30, f"g{first + i * step:010d}", body_form)
            for i in range(count)]


# --- The archive's state -----------------------------------------------------------------

DEFAULT_SETTINGS = {
    "page_size": AZURE_MAX_RESULTS,  # the most results a page holds
    "bom": True,                     # XML documents start with a UTF-8 byte-order mark
    "compression": "gzip",           # gzip a whole blob when the request accepts it; or "none"
    "chunked_listings": True,        # listings with Transfer-Encoding: chunked
    "default_version": DEFAULT_VERSION,
}
FAULT_OPS = {"list", "find", "get", "other"}


class Fault:
    """One injected failure for the next count requests of the given operations."""

    def __init__(self, kind, count, ops, **params):
        self.kind, self.count, self.ops, self.params = kind, count, set(ops), params

    def describe(self):
        return {"kind": self.kind, "count": self.count, "ops": sorted(self.ops), **self.params}


class Archive:
    def __init__(self):
        self.lock = threading.Lock()
        self.blobs = {}
        self.names = []
        self.settings = dict(DEFAULT_SETTINGS)
        self.faults = []
        self.vanish = 0         # blobs listed from now on that are deleted once listed
        self.container = None   # the ContainerService, for the down fault
        self.log = []

    def put(self, blobs):
        with self.lock:
            fresh = []
            for b in blobs:
                if b.name not in self.blobs:
                    fresh.append(b.name)
                self.blobs[b.name] = b
            if len(fresh) > 64:
                self.names = sorted(self.blobs)
            else:
                for n in fresh:
                    bisect.insort(self.names, n)
        return len(blobs)

    def delete(self, name):
        with self.lock:
            return self._delete(name)

    def _delete(self, name):
        if self.blobs.pop(name, None) is None:
            return False
        i = bisect.bisect_left(self.names, name)
        del self.names[i]
        return True

    def clear(self):
        with self.lock:
            self.blobs, self.names = {}, []

    def take_fault(self, op):
        """The first armed fault of each kind for this operation, each spent once."""
        taken = {}
        with self.lock:
            for f in self.faults:
                if op in f.ops and f.count > 0 and f.kind not in taken:
                    f.count -= 1
                    taken[f.kind] = f
            self.faults = [f for f in self.faults if f.count > 0]
        return taken

    def page(self, start_name, limit, accept, prefix="", group=None):
        """Up to limit entries of the names that start with prefix, from
        start_name in name order, each a Blob accepted by accept(blob) or,
        where group(name) gives a prefix, that BlobPrefix name; and the name
        the next page starts from (or None)."""
        out = []
        with self.lock:
            i = bisect.bisect_left(self.names, max(start_name, prefix))
            while i < len(self.names):
                name = self.names[i]
                if not name.startswith(prefix):
                    break
                common = group(name) if group else None
                if common is not None:
                    if len(out) == limit:
                        return out, name
                    out.append(common)
                    i = bisect.bisect_left(self.names, common + "\U0010ffff")
                    continue
                blob = self.blobs[name]
                i += 1
                if accept(blob):
                    if len(out) == limit:
                        return out, name
                    out.append(blob)
            return out, None

    def forget_listed(self, entries):
        with self.lock:
            for e in entries:
                if isinstance(e, Blob) and self.vanish > 0 and self._delete(e.name):
                    self.vanish -= 1

    def record(self, entry):
        with self.lock:
            self.log.append(entry)
            del self.log[:-10000]


# --- The container over HTTPS --------------------------------------------------------------

def encode_marker(name):
    return "2!" + base64.urlsafe_b64encode(name.encode("utf-8")).decode("ascii")


def decode_marker(marker):
    if not marker:
        return ""
    try:
        if not marker.startswith("2!"):
            raise ValueError
        return base64.urlsafe_b64decode(marker[2:].encode("ascii")).decode("utf-8")
    except (ValueError, UnicodeError):
        raise query_error("marker", marker, "The marker is not valid.") from None


def max_results(query, page_size):
    text = query.get("maxresults")
    if text is None:
        return min(AZURE_MAX_RESULTS, page_size)
    if not re.fullmatch(r"-?\d+", text):
        raise query_error("maxresults", text, "Not an integer.")
    if int(text) <= 0:
        raise query_error("maxresults", text, "Must be greater than zero.",
                          "OutOfRangeQueryParameterValue")
    return min(int(text), AZURE_MAX_RESULTS, page_size)


def http_date(epoch):
    return email.utils.formatdate(epoch, usegmt=True)


def xml_tags(tags):
    return "<Tags><TagSet>" + "".join(
        f"<Tag><Key>{escape(k)}</Key><Value>{escape(v)}</Value></Tag>" for k, v in sorted(tags.items())
    ) + "</TagSet></Tags>"


def list_blob_xml(blob, with_tags, with_metadata):
    props = (f"<Creation-Time>{http_date(blob.created)}</Creation-Time>"
             f"<Last-Modified>{http_date(blob.modified)}</Last-Modified>"
             f"<Etag>{blob.etag[1:-1]}</Etag><Content-Length>{len(blob.body)}</Content-Length>"
             "<Content-Type>application/json</Content-Type><Content-Encoding /><Content-Language />"
             "<Content-CRC64 /><Content-MD5 /><Cache-Control /><Content-Disposition />"
             "<BlobType>BlockBlob</BlobType><AccessTier>Hot</AccessTier>"
             "<AccessTierInferred>true</AccessTierInferred><LeaseStatus>unlocked</LeaseStatus>"
             "<LeaseState>available</LeaseState><ServerEncrypted>true</ServerEncrypted>"
             f"<TagCount>{len(blob.tags)}</TagCount>")
    return (f"<Blob><Name>{escape(blob.name)}</Name><Properties>{props}</Properties>"
            + ("<Metadata />" if with_metadata else "")
            + (xml_tags(blob.tags) if with_tags else "") + "<OrMetadata /></Blob>")


class ContainerHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer goes out as two writes (headers, then body): with Nagle's
    # algorithm the second waits for the client's delayed ACK of the first,
    # some 40 ms a request on loopback, as no real server waits.
    disable_nagle_algorithm = True
    server_version = "Windows-Azure-Blob/1.0 Microsoft-HTTPAPI/2.0"
    sys_version = ""
    archive = None  # set by serve()

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.answer(head=False)

    def do_HEAD(self):
        self.answer(head=True)

    def refuse_verb(self):
        # What a refused request sends is read and dropped, so that the
        # connection can carry the next request.
        length = self.headers.get("Content-Length", "0")
        self.rfile.read(min(int(length), 1 << 20) if length.isdigit() else 0)
        self.answer(head=False, verb_refused=True)

    do_PUT = do_POST = do_DELETE = do_PATCH = do_OPTIONS = refuse_verb

    LOGGED_HEADERS = ("range", "x-ms-range", "x-ms-version", "accept-encoding", "if-match",
                      "if-none-match")

    def answer(self, head, verb_refused=False):
        self.request_id = str(uuid.uuid4())
        url = urllib.parse.urlsplit(self.path)
        query = {k.lower(): v for k, v in urllib.parse.parse_qsl(url.query, keep_blank_values=True)}
        op = self.operation(url.path, query)
        self.faults = self.archive.take_fault(op)
        status, headers, body, chunked = self.outcome(op, url.path, query, verb_refused)
        self.archive.record({
            "method": self.command, "path": url.path, "query": url.query, "op": op,
            "headers": {k.lower(): v for k, v in self.headers.items()
                        if k.lower() in self.LOGGED_HEADERS},
            "faults": sorted(self.faults), "status": status, "time": time.time()})
        self.send(status, headers, b"" if head else body, chunked and not head,
                  self.faults.get("cut"), len(body) if head else None)

    def outcome(self, op, path, query, verb_refused):
        """(status, headers, body, chunked) of the request, after the slow
        and busy faults armed for it."""
        try:
            slow = self.faults.get("slow")
            if slow and slow.params["stage"] == "headers":
                time.sleep(slow.params["seconds"])
            if "busy" in self.faults:
                raise AzureError("ServerBusy", headers={
                    "Retry-After": str(self.faults["busy"].params["retry_after"])})
            if verb_refused:
                raise AzureError("UnsupportedHttpVerb")
            return self.dispatch(op, path, query, self.version())
        except AzureError as e:
            return self.error(e)

    @staticmethod
    def operation(path, query):
        if path.startswith(f"/{CONTAINER}/") and len(path) > len(CONTAINER) + 2:
            return "get"
        return {"list": "list", "blobs": "find"}.get(query.get("comp"), "other")

    def version(self):
        v = self.headers.get("x-ms-version")
        if v is None:
            return self.archive.settings["default_version"]
        if not re.fullmatch(r"\d{4}-\d\d-\d\d", v):
            raise AzureError("InvalidHeaderValue", ("HeaderName", "x-ms-version"), ("HeaderValue", v))
        return v

    def dispatch(self, op, path, query, version):
        if op == "get":
            return self.get_blob(urllib.parse.unquote(path[len(CONTAINER) + 2:]), query)
        if path.rstrip("/") != f"/{CONTAINER}":
            raise AzureError("ContainerNotFound" if path.strip("/") else "ResourceNotFound")
        if query.get("restype") != "container":
            if "restype" in query:
                raise query_error("restype", query["restype"], "Unknown resource type.")
            raise AzureError("ResourceNotFound")
        comp = query.get("comp")
        if comp not in OPERATION_PARAMS:
            if comp is None:
                # Get Container Properties: answered without a body.
                return 200, {"Last-Modified": http_date(time.time())}, b"", False
            raise query_error("comp", comp, "Unknown or anonymous-forbidden operation.")
        for name in query:
            if name in KNOWN_PARAMS and name not in OPERATION_PARAMS[comp]:
                raise query_error(name, query[name], f"Not a parameter of comp={comp}.")
        if "timeout" in query and not re.fullmatch(r"\d+", query["timeout"]):
            raise query_error("timeout", query["timeout"], "Not an integer.")
        if comp == "list":
            return self.list_blobs(query, version)
        return self.find_blobs(query, version)

    def list_blobs(self, query, version):
        settings = self.archive.settings
        includes = [i for i in query.get("include", "").split(",") if i]
        for i in includes:
            if i.lower() not in LIST_INCLUDES:
                raise query_error("include", query["include"], f"Unknown value {i!r}.")
        includes = {i.lower() for i in includes}
        if "tags" in includes and version < TAGS_SINCE:
            raise query_error("include", query["include"], f"tags needs version {TAGS_SINCE} or later.")
        limit = max_results(query, settings["page_size"])
        prefix = query.get("prefix", "")
        delimiter = query.get("delimiter", "")
        start = decode_marker(query.get("marker"))

        def group(name):
            rest = name[len(prefix):]
            if delimiter and delimiter in rest:
                return prefix + rest[:rest.index(delimiter) + len(delimiter)]
            return None

        entries, after = self.listed(start, limit, lambda blob: True, prefix,
                                     group if delimiter else None)
        parts = [f'<EnumerationResults ServiceEndpoint="{self.endpoint()}" ContainerName="{CONTAINER}">']
        for name in ("prefix", "marker", "maxresults", "delimiter"):
            if name in query:
                tag = {"prefix": "Prefix", "marker": "Marker", "maxresults": "MaxResults",
                       "delimiter": "Delimiter"}[name]
                parts.append(f"<{tag}>{escape(query[name])}</{tag}>")
        parts.append("<Blobs>")
        for e in entries:
            if isinstance(e, Blob):
                parts.append(list_blob_xml(e, "tags" in includes, "metadata" in includes))
            else:
                parts.append(f"<BlobPrefix><Name>{escape(e)}</Name></BlobPrefix>")
        parts.append("</Blobs>")
        parts.append(f"<NextMarker>{encode_marker(after)}</NextMarker>" if after else "<NextMarker />")
        parts.append("</EnumerationResults>")
        return self.xml(200, "".join(parts), version, settings["chunked_listings"])

    def find_blobs(self, query, version):
        settings = self.archive.settings
        if version < TAGS_SINCE:
            raise query_error("comp", "blobs", f"Find Blobs by Tags needs version {TAGS_SINCE} or later.")
        if "where" not in query:
            raise AzureError("MissingRequiredQueryParameter", ("QueryParameterName", "where"))
        where = query["where"]
        conditions = parse_where(where)
        keys = list(dict.fromkeys(k for k, _, _ in conditions))
        limit = max_results(query, settings["page_size"])
        entries, after = self.listed(decode_marker(query.get("marker")), limit,
                                     lambda b: matches(b.tags, conditions))
        parts = [f'<EnumerationResults ServiceEndpoint="{self.endpoint()}" ContainerName="{CONTAINER}">',
                 f"<Where>{escape(where)}</Where><Blobs>"]
        for b in entries:
            parts.append(f"<Blob><Name>{escape(b.name)}</Name><ContainerName>{CONTAINER}</ContainerName>"
                         + xml_tags({k: b.tags[k] for k in keys}) + "</Blob>")
        parts.append("</Blobs>")
        parts.append(f"<NextMarker>{encode_marker(after)}</NextMarker>" if after else "<NextMarker />")
        parts.append("</EnumerationResults>")
        return self.xml(200, "".join(parts), version, settings["chunked_listings"])

    def listed(self, start, limit, accept, prefix="", group=None):
        """A page of a listing (Archive.page); an "empty" fault makes it a
        page with nothing in it and a marker to where it started, as the
        service may answer a listing that takes too long."""
        if "empty" in self.faults:
            return [], max(start, prefix) or "\x00"
        entries, after = self.archive.page(start, limit, accept, prefix, group)
        self.archive.forget_listed(entries)
        return entries, after

    def get_blob(self, name, query):
        for q in ("comp", "restype"):
            if q in query:
                raise query_error(q, query[q], "Not answered for anonymous requests on a blob.")
        with self.archive.lock:
            blob = self.archive.blobs.get(name)
        if blob is None:
            raise AzureError("BlobNotFound")
        headers = {"Content-Type": "application/json", "ETag": blob.etag,
                   "Last-Modified": http_date(blob.modified), "Accept-Ranges": "bytes",
                   "x-ms-blob-type": "BlockBlob", "x-ms-creation-time": http_date(blob.created),
                   "x-ms-lease-status": "unlocked", "x-ms-lease-state": "available",
                   "x-ms-server-encrypted": "true", "x-ms-tag-count": str(len(blob.tags)),
                   "x-ms-version": self.version(), "Vary": "Accept-Encoding"}
        # The CDN honours the standard Range header only, and only the forms
        # bytes=N- and bytes=N-M; x-ms-range and other forms are ignored.
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", (self.headers.get("Range") or "").strip())
        total = len(blob.body)
        if m:
            first = int(m.group(1))
            last = min(int(m.group(2)), total - 1) if m.group(2) else total - 1
            if m.group(2) and int(m.group(2)) < first:
                m = None  # not a satisfiable form: ignored, as an invalid Range header is
            elif first >= total:
                raise AzureError("InvalidRange", headers={"Content-Range": f"bytes */{total}"})
        if m:
            headers["Content-Range"] = f"bytes {first}-{last}/{total}"
            return 206, headers, blob.body[first:last + 1], False
        body = blob.body
        accepted = self.headers.get("Accept-Encoding", "")
        if self.archive.settings["compression"] == "gzip" and re.search(r"\bgzip\b(?!;q=0(\.0*)?\b)", accepted):
            body = gzip.compress(body, mtime=0)
            headers["Content-Encoding"] = "gzip"
        return 200, headers, body, False

    def endpoint(self):
        return f"https://{self.headers.get('Host') or HOST_NAME}/"

    def xml(self, status, text, version, chunked):
        body = ((BOM if self.archive.settings["bom"] else b"")
                + b'<?xml version="1.0" encoding="utf-8"?>' + text.encode("utf-8"))
        return status, {"Content-Type": "application/xml", "x-ms-version": version}, body, chunked

    def error(self, e):
        status, message = ERRORS[e.code]
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f0Z")
        extra = "".join(f"<{n}>{escape(v)}</{n}>" for n, v in e.details)
        text = (f"<Error><Code>{e.code}</Code><Message>{escape(message)}\n"
                f"RequestId:{self.request_id}\nTime:{stamp}</Message>{extra}</Error>")
        status, headers, body, _ = self.xml(status, text, self.archive.settings["default_version"], False)
        headers["x-ms-error-code"] = e.code
        headers.update(e.headers)
        return status, headers, body, False

    def send(self, status, headers, body, chunked, cut, head_length=None):
        """Writes the answer; a cut fault sends part of the body and closes."""
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("x-ms-request-id", self.request_id)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(head_length if head_length is not None else len(body)))
        if cut:
            self.send_header("Connection", "close")
        self.end_headers()
        slow = self.faults.get("slow")
        if slow and slow.params["stage"] == "body":
            self.wfile.flush()
            time.sleep(slow.params["seconds"])
        if cut:
            keep = cut.params.get("bytes")
            keep = len(body) // 2 if keep is None else min(keep, max(len(body) - 1, 0))
            part = body[:keep]
            self.wfile.write(b"%x\r\n%s" % (len(part), part) if chunked and part else part)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)  # no TLS close_notify: cut
            return
        if chunked:
            for i in range(0, len(body), 16384):
                piece = body[i:i + 16384]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)


# --- The admin API (plain HTTP, loopback) -----------------------------------------------------

def blob_summary(b, with_body):
    out = {"name": b.name, "file_name": b.file_name, "dataset": b.dataset, "tags": b.tags,
           "size": len(b.body)}
    if with_body:
        out["body"] = b.body.decode("utf-8")
        out["records"] = b.records_text if b.records_text is not None else b.body.decode("utf-8")
    return out


class AdminHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "archive-standin-admin"
    sys_version = ""
    archive = None

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"{}") if length else {}

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_DELETE(self):
        self.route("DELETE")

    def route(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        try:
            handler = ADMIN_ROUTES.get((method, url.path))
            if handler is None and method == "DELETE" and url.path.startswith("/blobs/"):
                name = urllib.parse.unquote(url.path[len("/blobs/"):])
                self.reply(200, {"deleted": self.archive.delete(name)})
                return
            if handler is None:
                self.reply(404, {"error": f"no route {method} {url.path}"})
                return
            self.reply(200, handler(self.archive, query, self.body() if method == "POST" else {}))
        except AzureError as e:
            self.reply(400, {"error": f"{e.code}: {dict(e.details)}"})
        except (ValueError, KeyError, TypeError) as e:
            self.reply(400, {"error": f"{type(e).__name__}: {e}"})


def admin_seed(archive, query, body):
    """Adds files: {"start": "YYYY-MM-DD", "days": N, "files_per_day": K,
    "datasets": [...]} from the fixtures, or {"generate": N, "start": ...,
    "dataset": "FREQ", "step": seconds}; "body_form" plain or string-wrapped;
    "blobs": [{"name", "body", "tags"}] as given. Returns the names added."""
    form = body.get("body_form", "plain")
    if form not in ("plain", "string-wrapped"):
        raise ValueError(f"body_form {form!r}")
    blobs = []
    if "days" in body:
        blobs += seed_blobs(body.get("start", "2024-06-01"), int(body["days"]),
                            int(body.get("files_per_day", 4)), body.get("datasets"), form)
    if "generate" in body:
        blobs += generated_blobs(int(body["generate"]), body.get("start", "2024-06-01"),
                                 body.get("dataset", "FREQ"), int(body.get("step", 60)), form)
    for b in body.get("blobs", []):
        if not b["name"].startswith("data/") or not all(TAG_CHARS.match(v) for v in b["tags"].values()):
            raise ValueError(f"bad blob {b['name']!r}")
        blobs.append(Blob(b["name"], b["body"].encode("utf-8"), b["tags"],
                          parse_time(b["tags"].get("UploadTime", tag_time(time.time())))))
    archive.put(blobs)
    return {"added": len(blobs), "total": len(archive.blobs),
            "names": [b.name for b in blobs] if len(blobs) <= 1000 else None}


def admin_files(archive, query, body):
    """Files with their bodies, for publishing the same files over IRIS:
    ?prefix=data/FREQ/&where=<tag expression>&limit=N&after=<name>."""
    conditions = parse_where(query["where"]) if query.get("where") else []
    prefix = query.get("prefix", "data/")
    limit = int(query.get("limit", 1000))
    start = query["after"] + "\x00" if query.get("after") else ""
    entries, _ = archive.page(start, limit, lambda b: matches(b.tags, conditions), prefix)
    return [blob_summary(b, True) for b in entries]


def admin_settings(archive, query, body):
    for k, v in body.items():
        if k not in DEFAULT_SETTINGS or type(v) is not type(DEFAULT_SETTINGS[k]):
            raise ValueError(f"setting {k}={v!r}")
        if k == "page_size" and not 1 <= v <= AZURE_MAX_RESULTS:
            raise ValueError("page_size must be 1..5000")
        if k == "compression" and v not in ("gzip", "none"):
            raise ValueError("compression is gzip or none")
    with archive.lock:
        archive.settings.update(body)
        return dict(archive.settings)


FAULT_PARAMS = {
    # kind: ({param: default}, default operations)
    "busy": ({"retry_after": 1}, FAULT_OPS),
    "slow": ({"seconds": 2.0, "stage": "headers"}, FAULT_OPS),
    "cut": ({"bytes": None}, {"get"}),
    "empty": ({}, {"list", "find"}),
}


def admin_fault(archive, query, body):
    """Arms a fault: {"kind": "busy"|"slow"|"cut"|"empty", "count": N,
    "ops": [...], and its parameters}; {"kind": "vanish", "count": N}
    deletes the next N blobs that a listing returns, just after it returns
    them; {"kind": "down", "seconds": S} takes the container down for S
    seconds (ContainerService.go_down)."""
    kind, count = body["kind"], int(body.get("count", 1))
    if kind == "down":
        seconds = float(body.get("seconds", 5))
        if set(body) - {"kind", "count", "seconds"} or not 0 < seconds <= 600 or archive.container is None:
            raise ValueError(f"bad fault {body}")
        archive.container.go_down(seconds)
        return {"armed": {"kind": kind, "seconds": seconds}}
    if kind == "vanish":
        with archive.lock:
            archive.vanish += count
        return {"armed": {"kind": kind, "count": archive.vanish}}
    defaults, ops = FAULT_PARAMS[kind]
    ops = set(body.get("ops", ops))
    unknown = set(body) - {"kind", "count", "ops"} - set(defaults)
    if unknown or not ops <= FAULT_OPS or count < 1 or body.get("stage", "headers") not in ("headers", "body"):
        raise ValueError(f"bad fault {body}")
    fault = Fault(kind, count, ops, **{k: body.get(k, v) for k, v in defaults.items()})
    with archive.lock:
        archive.faults.append(fault)
    return {"armed": fault.describe()}


def admin_reset(archive, query, body):
    """Back to the defaults: no fault, default settings, an empty request
    log; with {"blobs": true} no blob either."""
    with archive.lock:
        archive.faults, archive.vanish, archive.log = [], 0, []
        archive.settings = dict(DEFAULT_SETTINGS)
    if body.get("blobs"):
        archive.clear()
    return {"blobs": len(archive.blobs)}


def admin_status(archive, query, body):
    with archive.lock:
        return {"ok": True, "blobs": len(archive.blobs), "settings": dict(archive.settings),
                "faults": [f.describe() for f in archive.faults], "vanish": archive.vanish}


def admin_requests(archive, query, body):
    with archive.lock:
        return list(archive.log)


ADMIN_ROUTES = {
    ("GET", "/health"): admin_status,
    ("POST", "/seed"): admin_seed,
    ("GET", "/files"): admin_files,
    ("POST", "/settings"): admin_settings,
    ("POST", "/faults"): admin_fault,
    ("POST", "/reset"): admin_reset,
    ("GET", "/requests"): admin_requests,
}


# --- Serving -----------------------------------------------------------------------------------

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, *args, **kwargs):
        self.open = set()  # the connections being served
        self.open_lock = threading.Lock()
        super().__init__(*args, **kwargs)

    def process_request(self, request, client_address):
        with self.open_lock:
            self.open.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self.open_lock:
            self.open.discard(request)
        super().shutdown_request(request)

    def cut_all(self):
        """Every connection being served cut (no TLS close), as a server that
        goes away does."""
        with self.open_lock:
            cut = list(self.open)
        for request in cut:
            try:
                request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError, OSError)):
            super().handle_error(request, client_address)


def serve(archive, host, port, handler, cert=None, key=None):
    handler = type(handler.__name__, (handler,), {"archive": archive})
    server = Server((host, port), handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, name=f"http-{port}", daemon=True).start()
    return server


class ContainerService:
    """The container's HTTPS server, which the down fault takes away for a
    while with the blobs kept: its listening socket closed (connections
    refused) and its connections cut, then the same port served again."""

    def __init__(self, archive, host, port, cert, key):
        self.archive, self.host, self.port, self.cert, self.key = archive, host, port, cert, key
        self.lock = threading.Lock()
        self.server = serve(archive, host, port, ContainerHandler, cert, key)
        archive.container = self

    def go_down(self, seconds):
        """Down now, up again after `seconds` (on a thread of its own); a
        down fault while down only keeps it down longer."""
        with self.lock:
            server, self.server = self.server, None
            self.up_at = max(getattr(self, "up_at", 0), time.monotonic() + seconds)
        if server is None:
            return
        server.shutdown()
        server.server_close()
        server.cut_all()
        threading.Thread(target=self._come_back, daemon=True).start()

    def _come_back(self):
        while True:
            with self.lock:
                left = self.up_at - time.monotonic()
            if left <= 0:
                break
            time.sleep(left)
        for _ in range(100):
            try:
                server = serve(self.archive, self.host, self.port, ContainerHandler, self.cert, self.key)
                break
            except OSError:
                time.sleep(0.1)  # the port not yet free
        else:
            return
        with self.lock:
            self.server = server

    def shutdown(self):
        with self.lock:
            server = self.server
        if server is not None:
            server.shutdown()


def main():
    p = argparse.ArgumentParser(description="Local stand-in for the IRIS Archive.")
    p.add_argument("--cert", required=True, help="server certificate (PEM)")
    p.add_argument("--key", required=True, help="its private key (PEM)")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=18445, help="the container, HTTPS")
    p.add_argument("--admin-port", type=int, default=18446, help="the admin API, plain HTTP")
    p.add_argument("--seed-start", default="2024-06-01", help="first day of the seeded files")
    p.add_argument("--seed-days", type=int, default=0, help="days of fixture files to start with")
    p.add_argument("--seed-count", type=int, default=0, help="generated FREQ files to start with")
    args = p.parse_args()
    archive = Archive()
    if args.seed_days:
        archive.put(seed_blobs(args.seed_start, args.seed_days))
    if args.seed_count:
        archive.put(generated_blobs(args.seed_count, args.seed_start))
    servers = [ContainerService(archive, args.host, args.port, args.cert, args.key),
               serve(archive, args.host, args.admin_port, AdminHandler)]
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    print(f"archive-standin: https://localhost:{args.port}/{CONTAINER}, admin on {args.admin_port}, "
          f"{len(archive.blobs)} blobs", flush=True)
    done.wait()
    for s in servers:
        s.shutdown()


# --- For tests: clients of the admin API and of the container -------------------------------------

def env(name):
    return os.environ.get(name, "")


class AdminError(Exception):
    def __init__(self, status, text):
        super().__init__(f"HTTP {status}: {text}")
        self.status = status


class ArchiveStandIn:
    """The stand-in that scripts/services started, through its admin API."""

    def __init__(self, admin_url=None, url=None):
        self.admin_url = (admin_url or env("VOLTARINE_ARCHIVE_ADMIN_URL")).rstrip("/")
        self.url = url or env("VOLTARINE_ARCHIVE_URL")

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.admin_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return json.load(r)
        except urllib.error.HTTPError as e:
            raise AdminError(e.code, e.read().decode("utf-8", "replace")) from None

    def reset(self, blobs=True):
        return self._call("POST", "/reset", {"blobs": blobs})

    def seed(self, **seed):
        """See admin_seed: days/start/files_per_day/datasets, generate, blobs, body_form."""
        return self._call("POST", "/seed", seed)

    def settings(self, **settings):
        return self._call("POST", "/settings", settings)

    def fault(self, kind, count=1, **params):
        return self._call("POST", "/faults", {"kind": kind, "count": count, **params})

    def delete(self, name):
        return self._call("DELETE", "/blobs/" + urllib.parse.quote(name, safe=""))["deleted"]

    def files(self, prefix="data/", where=None, limit=1000, after=None):
        q = {"prefix": prefix, "limit": limit}
        if where:
            q["where"] = where
        if after:
            q["after"] = after
        return self._call("GET", "/files?" + urllib.parse.urlencode(q))

    def status(self):
        return self._call("GET", "/health")

    def requests(self):
        return self._call("GET", "/requests")

    def iris_messages(self, files):
        """IRIS stand-in admin items (iris_standin.StandIn.publish) of archive
        files: the same file names as message ids, the same records."""
        return [{"subject": f["dataset"], "message_id": f["file_name"], "body": f["records"]}
                for f in files]


def test_ca():
    """VOLTARINE_TEST_CA, or the test CA of the services folder when only
    the stand-in was started (scripts/lib/test-pki keeps it in activemq/tls)."""
    if env("VOLTARINE_TEST_CA"):
        return env("VOLTARINE_TEST_CA")
    services = env("VOLTARINE_SERVICES_DIR") or "/tmp/voltarine-services"
    return os.path.join(services, "activemq", "tls", "ca.pem")


def connection(url=None, timeout=30):
    """An http.client connection to the container's host that trusts the test CA."""
    parts = urllib.parse.urlsplit(url or env("VOLTARINE_ARCHIVE_URL"))
    ctx = ssl.create_default_context(cafile=test_ca())
    return http.client.HTTPSConnection(parts.hostname, parts.port, context=ctx, timeout=timeout)


def get(path_and_query, headers=None, url=None, timeout=30):
    """(status, headers, body) of GET <container URL><path_and_query> with
    urllib as a client would; error answers are returned, not raised."""
    base = url or env("VOLTARINE_ARCHIVE_URL")
    req = urllib.request.Request(base + path_and_query, headers=headers or {})
    ctx = ssl.create_default_context(cafile=test_ca())
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


if __name__ == "__main__":
    main()
