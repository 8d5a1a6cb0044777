"""Tests of the local IRIS Archive stand-in (tests/support/archive_standin.py)
with Python's own HTTPS clients trusting the test CA, as a client of the
real archive would talk to it: List Blobs pages and their markers, Find
Blobs by Tags (string comparison, only the named tags), the requests the
service refuses, Range, compression, each injected failure, and the seeds
(fixture files, a benchmark's 20,000 files, the same files for the IRIS
stand-in). Each test starts from an emptied archive. Run under
/usr/bin/python3 with the services started (scripts/services start archive).
"""
import gzip
import http.client
import json
import os
import socket
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET


import archive_standin as archive  # tests/support, on PYTHONPATH

BOM = b"\xef\xbb\xbf"
ENV = ("VOLTARINE_ARCHIVE_URL", "VOLTARINE_ARCHIVE_ADMIN_URL")
LIST = "?restype=container&comp=list"
FIND = "?restype=container&comp=blobs"


def find_query(where, **params):
    return FIND + "&" + urllib.parse.urlencode({"where": where, **params}, quote_via=urllib.parse.quote)


def parse(body, bom=True):
    """The XML document of an answer, after checking its byte-order mark."""
    if bom:
        assert body.startswith(BOM), body[:20]
        body = body[len(BOM):]
    else:
        assert not body.startswith(BOM), body[:20]
    return ET.fromstring(body)


def error_code(body):
    return parse(body).findtext("Code")


class ArchiveTest(unittest.TestCase):
    def setUp(self):
        missing = [n for n in ENV if not os.environ.get(n)]
        if missing:
            if os.environ.get("VOLTARINE_REQUIRE_SERVICES"):
                self.fail(f"missing {missing}: run through scripts/test")
            self.skipTest(f"missing {missing}: run scripts/services start archive")
        self.archive = archive.ArchiveStandIn()
        self.archive.reset(blobs=True)
        self.addCleanup(self.archive.reset, False)

    def get(self, path, headers=None, timeout=30):
        return archive.get(path, headers, timeout=timeout)

    def ok(self, path, headers=None):
        status, h, body = self.get(path, headers)
        self.assertEqual(status, 200, body[:500])
        return h, body

    def list_all(self, query, bom=True):
        """Every page of a listing: ([entry names per page], [EnumerationResults])."""
        pages, docs, marker = [], [], None
        while True:
            _, body = self.ok(query + (f"&marker={urllib.parse.quote(marker)}" if marker else ""))
            doc = parse(body, bom)
            docs.append(doc)
            pages.append([b.findtext("Name") for b in doc.find("Blobs")])
            marker = doc.findtext("NextMarker")
            if not marker:
                return pages, docs
            self.assertLess(len(pages), 1000, "the markers do not end")

    def seeded(self, **seed):
        seed.setdefault("start", "2024-06-01")
        self.archive.seed(**seed)
        return self.archive.files(limit=100000)

    # --- Listings ---------------------------------------------------------------------------

    def test_list_blobs_pages_follow_next_marker_in_name_order(self):
        files = self.seeded(days=3, files_per_day=3, datasets=["BOALF", "FREQ", "TEMP"])
        names = sorted(f["name"] for f in files)
        self.assertEqual(len(names), 27)
        cases = [
            # (what, settings, query, page size expected, entries expected)
            ("Azure's page of 5000", {}, LIST, 5000, names),
            ("small pages", {"page_size": 4}, LIST, 4, names),
            ("maxresults below the page size", {"page_size": 4}, LIST + "&maxresults=2", 2, names),
            ("maxresults above it", {"page_size": 4}, LIST + "&maxresults=3000", 4, names),
            ("a prefix", {"page_size": 2}, LIST + "&prefix=data/FREQ/", 2,
             [n for n in names if n.startswith("data/FREQ/")]),
            ("without a byte-order mark", {"page_size": 5, "bom": False}, LIST, 5, names),
            ("not chunked", {"page_size": 5, "chunked_listings": False}, LIST, 5, names),
        ]
        for what, settings, query, size, expected in cases:
            with self.subTest(what):
                self.archive.reset(blobs=False)
                self.archive.settings(**settings)
                pages, docs = self.list_all(query, settings.get("bom", True))
                self.assertEqual([n for p in pages for n in p], expected)
                self.assertTrue(all(len(p) == size for p in pages[:-1]), [len(p) for p in pages])
                self.assertLessEqual(len(pages[-1]), size)
                self.assertEqual(len(pages), -(-len(expected) // size))
                self.assertIsNotNone(docs[-1].find("NextMarker"))
                self.assertEqual(docs[0].get("ContainerName"), "iris-archive")

    def test_list_blobs_carries_properties_tags_when_asked_and_prefixes_with_a_delimiter(self):
        files = {f["name"]: f for f in self.seeded(days=1, files_per_day=2, datasets=["BOD", "MID"])}
        _, body = self.ok(LIST + "&include=tags")
        blobs = parse(body).find("Blobs")
        self.assertEqual(len(blobs), 4)
        for b in blobs:
            f = files[b.findtext("Name")]
            self.assertEqual(int(b.findtext("Properties/Content-Length")), f["size"])
            self.assertEqual(b.findtext("Properties/BlobType"), "BlockBlob")
            self.assertEqual({t.findtext("Key"): t.findtext("Value") for t in b.find("Tags/TagSet")},
                             f["tags"])
        _, body = self.ok(LIST)
        self.assertIsNone(parse(body).find("Blobs/Blob/Tags"))
        self.archive.settings(page_size=1)
        pages, _ = self.list_all(LIST + "&prefix=data/&delimiter=/")
        self.assertEqual(pages, [["data/BOD/"], ["data/MID/"]])

    def test_find_blobs_by_tags_compares_strings_and_returns_only_the_named_tags(self):
        files = self.seeded(days=3, files_per_day=2, datasets=["BOALF", "FREQ", "DISBSAD"])
        self.archive.settings(page_size=3)
        cases = [
            # (expression, which files match, the tags each result carries)
            ("\"Dataset\" = 'FREQ'", lambda t: t["Dataset"] == "FREQ", ["Dataset"]),
            # The Insights documentation's example: dates compared as strings.
            ("\"Dataset\" = 'BOALF' AND \"UploadTime\" > '2024-06-02' AND \"UploadTime\" < '2024-06-03'",
             lambda t: t["Dataset"] == "BOALF" and t["UploadTime"].startswith("2024-06-02"),
             ["Dataset", "UploadTime"]),
            # A string ending at the date sorts before every time of that day.
            ("\"UploadTime\" <= '2024-06-02'", lambda t: t["UploadTime"] < "2024-06-02", ["UploadTime"]),
            ("\"Timestamp\" >= '2024-06-03T00:00:00Z' AND \"Timestamp\" < '2024-06-03T10:30:00Z'",
             lambda t: "2024-06-03T00:00:00Z" <= t["Timestamp"] < "2024-06-03T10:30:00Z", ["Timestamp"]),
            # Names compared as strings too.
            ("\"Dataset\" > 'E'", lambda t: t["Dataset"] > "E", ["Dataset"]),
            ("\"Dataset\" = 'FREQ' AND \"Dataset\" = 'BOALF'", lambda t: False, ["Dataset"]),
            ("\"Dataset\" = 'freq'", lambda t: False, ["Dataset"]),
            ("\"dataset\" = 'FREQ'", lambda t: False, ["dataset"]),
        ]
        for where, predicate, keys in cases:
            with self.subTest(where):
                expected = sorted(f["name"] for f in files if predicate(f["tags"]))
                pages, docs = self.list_all(find_query(where))
                got = [n for p in pages for n in p]
                self.assertEqual(sorted(got), expected)
                self.assertEqual(len(got), len(set(got)))
                self.assertTrue(all(len(p) <= 3 for p in pages))
                self.assertEqual(docs[0].findtext("Where"), where)
                for doc in docs:
                    for b in doc.find("Blobs"):
                        self.assertEqual(b.findtext("ContainerName"), "iris-archive")
                        tags = {t.findtext("Key"): t.findtext("Value") for t in b.find("Tags/TagSet")}
                        full = next(f["tags"] for f in files if f["name"] == b.findtext("Name"))
                        self.assertEqual(tags, {k: full[k] for k in keys})
        self.assertTrue(any("2024-06-02" in f["tags"]["UploadTime"] for f in files))

    # --- Refusals ---------------------------------------------------------------------------

    def test_what_the_service_refuses_is_refused_with_its_error_document(self):
        self.seeded(days=1, files_per_day=1, datasets=["FREQ"])
        name = self.archive.files()[0]["name"]
        cases = [
            # (what, path and query, headers, status, code)
            ("OR", find_query("\"Dataset\" = 'A' OR \"Dataset\" = 'B'"), {}, 400, "InvalidQueryParameterValue"),
            ("a tag name without quotes", find_query("Dataset = 'A'"), {}, 400, "InvalidQueryParameterValue"),
            ("a value in double quotes", find_query("\"Dataset\" = \"A\""), {}, 400, "InvalidQueryParameterValue"),
            ("no value", find_query("\"Dataset\" ="), {}, 400, "InvalidQueryParameterValue"),
            ("another operator", find_query("\"Dataset\" != 'A'"), {}, 400, "InvalidQueryParameterValue"),
            ("parentheses", find_query("(\"Dataset\" = 'A')"), {}, 400, "InvalidQueryParameterValue"),
            ("two lower bounds on one tag",
             find_query("\"Timestamp\" > '2024' AND \"Timestamp\" >= '2025'"), {}, 400,
             "InvalidQueryParameterValue"),
            ("@container in a container's query", find_query("@container = 'iris-archive'"), {}, 400,
             "InvalidQueryParameterValue"),
            ("a character tags may not hold", find_query("\"Dataset\" = 'A*'"), {}, 400,
             "InvalidQueryParameterValue"),
            ("an empty expression", find_query(""), {}, 400, "InvalidQueryParameterValue"),
            ("no where", FIND, {}, 400, "MissingRequiredQueryParameter"),
            ("maxresults 0", LIST + "&maxresults=0", {}, 400, "OutOfRangeQueryParameterValue"),
            ("maxresults not a number", LIST + "&maxresults=ten", {}, 400, "InvalidQueryParameterValue"),
            ("a marker not of the service", LIST + "&marker=abc", {}, 400, "InvalidQueryParameterValue"),
            ("an unknown include", LIST + "&include=everything", {}, 400, "InvalidQueryParameterValue"),
            ("a parameter of List Blobs in Find Blobs by Tags",
             find_query("\"Dataset\" = 'A'", prefix="data/"), {}, 400, "InvalidQueryParameterValue"),
            ("a parameter of Find Blobs by Tags in List Blobs", LIST + "&where=x", {}, 400,
             "InvalidQueryParameterValue"),
            ("an unknown comp", "?restype=container&comp=stats", {}, 400, "InvalidQueryParameterValue"),
            ("comp without restype", "?comp=list", {}, 404, "ResourceNotFound"),
            ("tags with a version before them", LIST + "&include=tags", {"x-ms-version": "2019-07-07"}, 400,
             "InvalidQueryParameterValue"),
            ("a version not a date", LIST, {"x-ms-version": "latest"}, 400, "InvalidHeaderValue"),
            ("an unknown blob", "/data/FREQ/none.json", {}, 404, "BlobNotFound"),
        ]
        for what, query, headers, status, code in cases:
            with self.subTest(what):
                got, h, body = self.get(query, headers)
                self.assertEqual(got, status, body[:400])
                self.assertEqual(error_code(body), code)
                self.assertEqual(h["x-ms-error-code"], code)
                self.assertRegex(parse(body).findtext("Message"), r"\nRequestId:[0-9a-f-]{36}\nTime:")
        base = os.environ["VOLTARINE_ARCHIVE_URL"]
        root = base[:base.rindex("/")]
        for what, url, code in [("another container", base + "-2" + LIST, "ContainerNotFound"),
                                ("a blob of another container", base + "-2/" + name, "ContainerNotFound"),
                                ("the service root", root + "/?comp=list", "ResourceNotFound")]:
            with self.subTest(what):
                got, _, body = archive.get("", url=url)
                self.assertEqual((got, error_code(body)), (404, code))
        conn = archive.connection()
        conn.request("PUT", urllib.parse.urlsplit(os.environ["VOLTARINE_ARCHIVE_URL"]).path + "/" + name,
                     body=b"[]")
        r = conn.getresponse()
        self.assertEqual((r.status, error_code(r.read())), (405, "UnsupportedHttpVerb"))
        conn.close()
        # A query parameter Azure never defined is ignored, as the service does.
        self.ok(LIST + "&client-tag=x")

    # --- Get Blob ---------------------------------------------------------------------------

    def test_range_honours_only_the_standard_header_in_the_forms_of_the_service(self):
        self.seeded(days=1, files_per_day=1, datasets=["REMIT"])
        name = self.archive.files()[0]["name"]
        _, whole = self.ok("/" + name)
        n = len(whole)
        self.assertGreater(n, 100)
        cases = [
            # (what, headers, status, bytes expected, Content-Range)
            ("first and last byte", {"Range": "bytes=0-9"}, 206, whole[:10], f"bytes 0-9/{n}"),
            ("from a byte to the end", {"Range": "bytes=10-"}, 206, whole[10:], f"bytes 10-{n - 1}/{n}"),
            ("a last byte past the end", {"Range": f"bytes=5-{n + 50}"}, 206, whole[5:], f"bytes 5-{n - 1}/{n}"),
            ("a suffix range: ignored", {"Range": "bytes=-5"}, 200, whole, None),
            ("two ranges: ignored", {"Range": "bytes=0-1,4-5"}, 200, whole, None),
            ("another unit: ignored", {"Range": "items=0-1"}, 200, whole, None),
            ("x-ms-range: ignored", {"x-ms-range": "bytes=0-9"}, 200, whole, None),
            ("x-ms-range beside Range: Range is used",
             {"Range": "bytes=0-3", "x-ms-range": "bytes=5-9"}, 206, whole[:4], f"bytes 0-3/{n}"),
        ]
        for what, headers, status, expected, content_range in cases:
            with self.subTest(what):
                got, h, body = self.get("/" + name, headers)
                self.assertEqual(got, status)
                self.assertEqual(body, expected)
                self.assertEqual(h.get("Content-Range"), content_range)
                self.assertEqual(int(h["Content-Length"]), len(expected))
        got, h, body = self.get("/" + name, {"Range": f"bytes={n}-"})
        self.assertEqual((got, error_code(body)), (416, "InvalidRange"))
        self.assertEqual(h["Content-Range"], f"bytes */{n}")

    def test_a_blob_is_compressed_only_when_asked_and_allowed(self):
        self.seeded(days=1, files_per_day=1, datasets=["BOD"])
        f = self.archive.files()[0]
        cases = [
            # (what, settings, request headers, compressed)
            ("asked", {}, {"Accept-Encoding": "gzip"}, True),
            ("not asked", {}, {}, False),
            ("asked for another coding", {}, {"Accept-Encoding": "br"}, False),
            ("asked, with a range", {}, {"Accept-Encoding": "gzip", "Range": "bytes=0-"}, False),
            ("asked, compression off", {"compression": "none"}, {"Accept-Encoding": "gzip"}, False),
        ]
        for what, settings, headers, compressed in cases:
            with self.subTest(what):
                self.archive.reset(blobs=False)
                self.archive.settings(**settings)
                _, h, body = self.get("/" + f["name"], headers)
                self.assertEqual(h.get("Content-Encoding"), "gzip" if compressed else None)
                self.assertEqual((gzip.decompress(body) if compressed else body).decode(), f["body"])

    # --- Failures on purpose ------------------------------------------------------------------

    def test_server_busy_for_the_next_requests_of_the_chosen_operations(self):
        self.seeded(days=1, files_per_day=1, datasets=["FREQ"])
        name = self.archive.files()[0]["name"]
        self.archive.fault("busy", count=2, retry_after=7, ops=["list", "get"])
        self.assertEqual(self.get(find_query("\"Dataset\" = 'FREQ'"))[0], 200)
        for query in (LIST, "/" + name):
            status, h, body = self.get(query)
            self.assertEqual((status, error_code(body)), (503, "ServerBusy"))
            self.assertEqual(h["Retry-After"], "7")
        self.assertEqual(self.get(LIST)[0], 200)
        self.assertEqual(self.get("/" + name)[0], 200)
        log = self.archive.requests()
        self.assertEqual([(e["op"], e["status"]) for e in log],
                         [("find", 200), ("list", 503), ("get", 503), ("list", 200), ("get", 200)])

    def test_an_empty_page_with_a_next_marker_is_not_the_end_of_a_listing(self):
        files = self.seeded(days=2, files_per_day=2, datasets=["FREQ", "PN"])
        self.archive.settings(page_size=3)
        cases = [
            # (what, ops of the fault, query, names expected)
            ("List Blobs", ["list"], LIST, sorted(f["name"] for f in files)),
            ("Find Blobs by Tags", ["find"], find_query("\"Dataset\" = 'PN'"),
             sorted(f["name"] for f in files if f["dataset"] == "PN")),
        ]
        for what, ops, query, expected in cases:
            with self.subTest(what):
                self.archive.fault("empty", count=2, ops=ops)
                pages, docs = self.list_all(query)
                self.assertEqual(pages[:2], [[], []])
                self.assertTrue(docs[0].findtext("NextMarker"))
                self.assertEqual([n for p in pages for n in p], expected)
                self.assertEqual(len(pages), 2 + -(-len(expected) // 3))

    def test_a_slow_reply_outlasts_a_short_client_timeout_and_the_next_is_answered(self):
        self.seeded(days=1, files_per_day=1, datasets=["FREQ"])
        name = self.archive.files()[0]["name"]
        cases = [
            # (what, fault parameters, request, whether the headers arrive in time)
            ("a listing late to start", {"ops": ["list"]}, LIST, False),
            ("a blob whose body is late", {"ops": ["get"], "stage": "body"}, "/" + name, True),
        ]
        for what, params, query, headers_in_time in cases:
            with self.subTest(what):
                self.archive.fault("slow", count=1, seconds=5.0, **params)
                conn = archive.connection(timeout=0.5)
                conn.request("GET", urllib.parse.urlsplit(os.environ["VOLTARINE_ARCHIVE_URL"]).path + query)
                if headers_in_time:
                    r = conn.getresponse()
                    self.assertEqual(r.status, 200)
                    with self.assertRaises((socket.timeout, TimeoutError)):
                        r.read()
                else:
                    with self.assertRaises((socket.timeout, TimeoutError)):
                        conn.getresponse()
                conn.close()
                self.assertEqual(self.get(query)[0], 200)

    def test_a_cut_body_promises_more_than_it_sends_then_closes(self):
        self.seeded(days=1, files_per_day=1, datasets=["REMIT"])
        f = self.archive.files()[0]
        whole = f["body"].encode()
        cases = [
            # (what, fault parameters, request, bytes that arrive)
            ("a blob, cut after 25 bytes", {"bytes": 25}, "/" + f["name"], whole[:25]),
            ("a blob, cut in the middle", {}, "/" + f["name"], whole[:len(whole) // 2]),
        ]
        for what, params, query, expected in cases:
            with self.subTest(what):
                self.archive.fault("cut", count=1, **params)
                conn = archive.connection()
                conn.request("GET", urllib.parse.urlsplit(os.environ["VOLTARINE_ARCHIVE_URL"]).path + query)
                r = conn.getresponse()
                self.assertEqual(r.status, 200)
                self.assertEqual(int(r.getheader("Content-Length")), len(whole))
                with self.assertRaises(http.client.IncompleteRead) as raised:
                    r.read()
                self.assertEqual(raised.exception.partial, expected)
                conn.close()
                self.assertEqual(self.ok("/" + f["name"])[1], whole)
        # A listing cut mid-way: chunked, it ends without its last chunk.
        self.archive.fault("cut", count=1, ops=["list"])
        conn = archive.connection()
        conn.request("GET", urllib.parse.urlsplit(os.environ["VOLTARINE_ARCHIVE_URL"]).path + LIST)
        r = conn.getresponse()
        self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
        with self.assertRaises(http.client.IncompleteRead):
            r.read()
        conn.close()

    def test_a_blob_deleted_between_listing_and_download_is_not_found(self):
        files = self.seeded(days=1, files_per_day=2, datasets=["FREQ", "MID"])
        self.archive.fault("vanish", count=1)
        _, body = self.ok(find_query("\"Dataset\" = 'MID'"))
        listed = [b.findtext("Name") for b in parse(body).find("Blobs")]
        self.assertEqual(len(listed), 2)
        status, _, body = self.get("/" + listed[0])
        self.assertEqual((status, error_code(body)), (404, "BlobNotFound"))
        self.assertEqual(self.get("/" + listed[1])[0], 200)
        self.assertEqual(len(self.archive.files()), len(files) - 1)
        # And a blob deleted on purpose.
        self.assertTrue(self.archive.delete(listed[1]))
        self.assertEqual(self.get("/" + listed[1])[0], 404)

    def test_down_refuses_connections_cuts_those_open_and_comes_back_with_its_blobs(self):
        files = self.seeded(days=1, files_per_day=1, datasets=["FREQ"])
        port = urllib.parse.urlsplit(self.archive.url).port
        conn = archive.connection()
        conn.request("GET", urllib.parse.urlsplit(self.archive.url).path + "?restype=container&comp=list")
        self.assertEqual(conn.getresponse().read()[:3], BOM)
        self.archive.fault("down", seconds=2)
        # The open connection is cut, a new one refused ...
        with self.assertRaises((ConnectionError, http.client.HTTPException, OSError)):
            conn.request("GET", urllib.parse.urlsplit(self.archive.url).path + "?restype=container&comp=list")
            conn.getresponse().read()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        # ... until it is back, with every blob.
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                break
            except ConnectionRefusedError:
                time.sleep(0.05)
        _, body = self.ok("?restype=container&comp=list")
        self.assertEqual(sorted(b.findtext("Name") for b in parse(body).find("Blobs")), sorted(f["name"] for f in files))
        # The admin API stayed up; each request answered is logged with its time.
        log = self.archive.requests()
        self.assertEqual(len(log), 2)
        self.assertLessEqual(log[0]["time"], log[1]["time"])

    # --- Seeds ---------------------------------------------------------------------------------

    def test_seeded_files_are_named_tagged_and_shaped_as_the_archive_keeps_them(self):
        files = self.seeded(days=2, files_per_day=2)
        datasets = {f["dataset"] for f in files}
        self.assertGreaterEqual(len(datasets), 8)
        self.assertEqual(len(files), 2 * 2 * len(datasets))
        for f in files:
            with self.subTest(f["name"]):
                ds = f["dataset"]
                self.assertRegex(f["name"], rf"^data/{ds}/{ds}_\d{{12}}_[0-9a-z]+\.json$")
                self.assertEqual(f["name"], f"data/{ds}/{f['file_name']}")
                self.assertEqual(set(f["tags"]), {"Dataset", "Timestamp", "UploadTime"})
                for k in ("Timestamp", "UploadTime"):
                    self.assertRegex(f["tags"][k], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                upload = f["tags"]["UploadTime"]
                stamp = upload[0:4] + upload[5:7] + upload[8:10] + upload[11:13] + upload[14:16]
                self.assertEqual(f["file_name"].split("_")[1], stamp)
                records = json.loads(self.ok("/" + f["name"])[1])
                self.assertEqual(records, json.loads(f["records"]))
                self.assertTrue(all(r["dataset"] == ds for r in records))
                reference = records[0][archive.TIMESTAMP_FIELD[ds]]
                self.assertEqual(f["tags"]["Timestamp"][:19], (reference + "T00:00:00")[:19])
        self.assertEqual(len({json.dumps(json.loads(f["records"]), sort_keys=True) for f in files}),
                         len(files), "each file's records are its own")
        # The string-wrapped form: the body is a JSON string holding the records' text.
        self.archive.reset(blobs=True)
        f = self.seeded(days=1, files_per_day=1, datasets=["FREQ"],
                        body_form="string-wrapped")[0]
        body = self.ok("/" + f["name"])[1]
        self.assertTrue(body.startswith(b'"['))
        self.assertEqual(json.loads(json.loads(body)), json.loads(f["records"]))

    def test_a_benchmark_seed_of_20000_files_is_listed_in_pages_of_5000(self):
        self.archive.seed(generate=20000, start="2024-01-01", dataset="FREQ", step=60)
        self.assertEqual(self.archive.status()["blobs"], 20000)
        pages, _ = self.list_all(LIST + "&prefix=data/FREQ/")
        self.assertEqual([len(p) for p in pages], [5000] * 4)
        self.assertEqual(len(set(n for p in pages for n in p)), 20000)
        # One day of uploads: 1440 files, one a minute.
        pages, _ = self.list_all(find_query(
            "\"Dataset\" = 'FREQ' AND \"UploadTime\" >= '2024-01-03' AND \"UploadTime\" < '2024-01-04'"))
        self.assertEqual(sum(len(p) for p in pages), 1440)

    def test_the_same_files_can_be_published_to_the_iris_stand_in(self):
        files = self.seeded(days=1, files_per_day=2, datasets=["FREQ", "BOALF"])
        chosen = self.archive.files(prefix="data/BOALF/")
        self.assertEqual(len(chosen), 2)
        messages = self.archive.iris_messages(chosen)
        self.assertEqual([m["message_id"] for m in messages], [f["file_name"] for f in chosen])
        self.assertEqual([m["subject"] for m in messages], ["BOALF", "BOALF"])
        self.assertTrue(all(json.loads(m["body"]) == json.loads(f["records"]) for m, f in zip(messages, chosen)))
        self.assertTrue({f["name"] for f in chosen} <= {f["name"] for f in files})
        if not os.environ.get("VOLTARINE_IRIS_ADMIN_URL"):
            self.skipTest("the IRIS stand-in is not running: published nothing")
        from voltarine_testing import iris_standin as iris
        standin = iris.StandIn()
        creds = standin.new_queue()
        self.assertEqual(standin.publish(creds.queue, messages), 2)
        got = standin.messages(creds.queue)
        self.assertEqual(sorted(m["message_id"] for m in got), sorted(f["file_name"] for f in chosen))


if __name__ == "__main__":
    unittest.main()
