"""A client of the stand-in's admin API (see admin.py), for scripts/iris-publish
and the tests (tests/support/voltarine_testing/iris_standin.py). Standard library only, so it
runs under any Python 3."""
import json
import os
import time
import urllib.error
import urllib.request
import uuid

DEFAULT_ADMIN_URL = "http://127.0.0.1:18444"


class AdminError(Exception):
    def __init__(self, status, text):
        super().__init__(f"HTTP {status}: {text}")
        self.status = status


class AdminClient:
    def __init__(self, url=None, timeout=60):
        self.url = (url or os.environ.get("VOLTARINE_IRIS_ADMIN_URL") or DEFAULT_ADMIN_URL).rstrip("/")
        self.timeout = timeout

    def create_queue(self, queue, client_id, secret, token_lifetime=3599, lock_duration=None,
                     max_delivery_count=None, link_idle_timeout=None):
        """Makes the queue and its client, or updates them. The queue settings
        left at None keep their value (a new queue's default)."""
        settings = {"lock_duration": lock_duration, "max_delivery_count": max_delivery_count,
                    "link_idle_timeout": link_idle_timeout}
        return self._call("POST", "/queues", {
            "queue": queue, "client_id": client_id, "secret": secret,
            "token_lifetime": token_lifetime,
            **{k: v for k, v in settings.items() if v is not None}})

    def publish(self, queue, messages):
        """messages: dicts with subject, source_file_name, message_id, body (text)
        or body_base64, body_kind, body_form; returns how many were published."""
        return self._call("POST", f"/queues/{_quote(queue)}/messages", list(messages))["published"]

    def status(self, queue):
        return self._call("GET", f"/queues/{_quote(queue)}")

    def messages(self, queue):
        return self._call("GET", f"/queues/{_quote(queue)}/messages")

    def drop_connections(self):
        return self._call("POST", "/connections/drop", {})["dropped"]

    def detach(self, entity, cause):
        """Force-detaches the receiver links on a queue (or on
        <queue>/$deadletterqueue) as the service does: cause "idle" or
        "token". Returns how many links were detached."""
        return self._call("POST", f"/queues/{_quote(entity)}/detach", {"cause": cause})["detached"]

    def close_connections(self, condition="amqp:connection:forced", description=None):
        """Closes every AMQP connection with an AMQP close carrying the
        condition; returns how many."""
        body = {"condition": condition}
        if description is not None:
            body["description"] = description
        return self._call("POST", "/connections/close", body)["closed"]

    def healthy(self):
        try:
            return self._call("GET", "/health").get("ok") is True
        except (AdminError, OSError):
            return False

    def wait_healthy(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.healthy():
                return True
            time.sleep(0.1)
        return False

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as r:
                return json.load(r)
        except urllib.error.HTTPError as e:
            text = e.read().decode("utf-8", "replace")
            try:
                text = json.loads(text).get("error", text)
            except (ValueError, AttributeError):
                pass
            raise AdminError(e.code, text) from None


def _quote(name):
    return urllib.request.quote(name, safe="")


def source_file_name(subject, serial, when=None):
    """A name of IRIS's form: <DATASET>_<yyyymmddHHMM>_<serial>.json."""
    stamp = time.strftime("%Y%m%d%H%M", time.gmtime(when))
    return f"{subject}_{stamp}_{serial}.json"


def file_name(subject, when=None):
    """A message id of the IRIS Archive's file-name form, as the stand-in
    makes one: <DATASET>_<yyyymmddHHMM, UTC>_<12 hex digits>.json."""
    return source_file_name(subject or "UNKNOWN", uuid.uuid4().hex[:12], when)


def messages_from_records(records, subject=None, file_name_property=None, split=False,
                          body_form=None):
    """Admin messages for a list of records: one message holding them all, or
    with split one message per record. The subject defaults to the first
    record's dataset; each message id is a made-up file name of IRIS's form.
    The source_file_name property is sent only when file_name_property is
    given (True: the message id; a text: that name). body_form None leaves
    the stand-in's default (the records' text as a JSON string literal)."""
    if not isinstance(records, list):
        raise ValueError("expected a JSON array of records")
    first = records[0] if records and isinstance(records[0], dict) else {}
    subject = subject or first.get("dataset") or "UNKNOWN"
    groups = [[r] for r in records] if split else [records]
    messages = []
    for group in groups:
        m = {"subject": subject, "message_id": file_name(subject),
             "body": json.dumps(group, separators=(",", ":"))}
        if file_name_property:
            m["source_file_name"] = (m["message_id"] if file_name_property is True
                                     else file_name_property)
        if body_form is not None:
            m["body_form"] = body_form
        messages.append(m)
    return messages
