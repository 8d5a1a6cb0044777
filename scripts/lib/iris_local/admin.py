"""The admin HTTP API (plain HTTP, JSON) that tests and the demo use to make
queues, publish, look at a queue and make the service's own events happen
now. README.md in this folder describes every request and answer.

Requests are checked on the HTTP thread and carried out on the AMQP thread
(broker.call); a publish is committed to the store before it is answered.
"""
import base64
import binascii
import json
import urllib.parse

from . import queues, texts, tokens, web
from .broker import CBS, DEAD_LETTER_SUFFIX, entity_key, split_entity

DEFAULT_TOKEN_LIFETIME = 3599


class BadRequest(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


def _setting(value, key, integer=False, maximum=None):
    """A queue setting given in a definition: a number > 0 (an integer >= 1
    when integer), at most maximum."""
    v = value[key]
    if isinstance(v, bool) or not isinstance(v, int if integer else (int, float)) or v <= 0:
        kind = "an integer >= 1" if integer else "a number > 0"
        raise BadRequest(400, f"'{key}' must be {kind}")
    if maximum is not None and v > maximum:
        raise BadRequest(400, f"'{key}' must be at most {maximum:g}")
    return v if integer else float(v)


def _definition(value):
    """(queue, client id, secret, token lifetime, the settings given)."""
    if not isinstance(value, dict):
        raise BadRequest(400, "expected a JSON object")
    for key in ("queue", "client_id", "secret"):
        if not isinstance(value.get(key), str) or not value[key]:
            raise BadRequest(400, f"'{key}' must be a non-empty string")
    if split_entity(value["queue"])[1:] != (False, False) or value["queue"] == CBS:
        raise BadRequest(400, "'queue' must not name a sub-queue or a node")
    lifetime = value.get("token_lifetime", DEFAULT_TOKEN_LIFETIME)
    if not isinstance(lifetime, int) or isinstance(lifetime, bool) or lifetime <= 0:
        raise BadRequest(400, "'token_lifetime' must be a positive number of seconds")
    settings = {}
    for key, integer, maximum in (("lock_duration", False, queues.MAX_LOCK_DURATION),
                                  ("max_delivery_count", True, None),
                                  ("link_idle_timeout", False, None)):
        if key in value:
            settings[key] = _setting(value, key, integer, maximum)
    return value["queue"], value["client_id"], value["secret"], lifetime, settings


BODY_FORMS = ("string-wrapped", "plain")


def _publish_item(value):
    if not isinstance(value, dict):
        raise BadRequest(400, "each message must be a JSON object")
    item = {}
    for key in ("subject", "source_file_name", "message_id"):
        if value.get(key) is not None:
            if not isinstance(value[key], str):
                raise BadRequest(400, f"'{key}' must be a string")
            item[key] = value[key]
    if isinstance(value.get("body"), str):
        given, form = value["body"].encode("utf-8"), "string-wrapped"
    elif isinstance(value.get("body_base64"), str):
        try:
            given, form = base64.b64decode(value["body_base64"], validate=True), "plain"
        except binascii.Error as e:
            raise BadRequest(400, f"'body_base64' is not base64: {e}") from e
    else:
        raise BadRequest(400, "each message needs 'body' (text) or 'body_base64'")
    form = value.get("body_form", form)
    if form not in BODY_FORMS:
        raise BadRequest(400, "'body_form' must be 'string-wrapped' or 'plain'")
    kind = value.get("body_kind", "data")
    if kind not in ("data", "value"):
        raise BadRequest(400, "'body_kind' must be 'data' or 'value'")
    if form == "string-wrapped" or kind == "value":
        try:
            text = given.decode("utf-8")
        except UnicodeDecodeError as e:
            raise BadRequest(400, f"a '{form}' body of kind '{kind}' must be UTF-8 text") from e
        if form == "string-wrapped":
            # The records' text as a JSON string literal (ASCII, escaped).
            given = json.dumps(text, ensure_ascii=True).encode("utf-8")
    item.update(body_bytes=given, body_kind=kind, body_form=form)
    return item


class Admin:
    """The API's operations, each run on the AMQP thread."""

    def __init__(self, broker):
        self.broker = broker

    def define(self, queue, client_id, secret, lifetime, settings):
        def run():
            b = self.broker
            error = b.registry.define(queue, client_id, secret, lifetime, settings)
            if error:
                raise BadRequest(409, error)
            b.store.save_definition(b.registry, queue, client_id)
            return {"queue": queue, "client_id": client_id, "token_lifetime": lifetime,
                    **vars(b.registry.queues[queue].settings)}
        return self.broker.call(run)

    def publish(self, queue, items):
        def run():
            q = self._queue(queue)
            made = q.publish(items)
            self.broker.store.save_published(q, made)
            self.broker.deliver(queue)
            return {"published": len(made)}
        return self.broker.call(run)

    def status(self, queue):
        def run():
            b = self.broker
            return dict(self._queue(queue).status(), connections=b.connections_on(queue),
                        deadletter_connections=b.connections_on(queue + DEAD_LETTER_SUFFIX))
        return self.broker.call(run)

    def listing(self, queue):
        return self.broker.call(lambda: self._queue(queue).listing())

    def detach(self, entity, value):
        if not isinstance(value, dict) or value.get("cause") not in ("idle", "token"):
            raise BadRequest(400, "expected {\"cause\": \"idle\" | \"token\"}")
        queue_name, dead_letter, management = split_entity(entity)
        if management:
            raise BadRequest(404, f"no queue '{entity}'")

        def run():
            self._queue(queue_name)
            key = entity_key(queue_name, dead_letter)
            return {"detached": self.broker.detach(key, value["cause"])}
        return self.broker.call(run)

    def close(self, value):
        if not isinstance(value, dict):
            raise BadRequest(400, "expected a JSON object")
        condition = value.get("condition", texts.CONNECTION_FORCED)
        description = value.get("description")
        if not isinstance(condition, str) or not condition:
            raise BadRequest(400, "'condition' must be a non-empty string")
        if description is not None and not isinstance(description, str):
            raise BadRequest(400, "'description' must be a string")
        return self.broker.call(lambda: {"closed": self.broker.close_connections(condition,
                                                                                  description)})

    def drop(self):
        return self.broker.call(lambda: {"dropped": self.broker.drop_connections()})

    def token(self, form, authorization):
        b = self.broker
        return b.call(lambda: tokens.answer_token_request(b.registry, b.signer, b.signer.tenant,
                                                          form, authorization))

    def _queue(self, name):
        q = self.broker.registry.queues.get(name)
        if q is None:
            raise BadRequest(404, f"no queue '{name}'")
        return q


def admin_handler(admin):
    class Handler(web.JsonHandler):
        def do_GET(self):
            parts = _path_parts(self.path)
            if parts == ["health"]:
                self._answer(lambda: {"ok": True})
            elif len(parts) == 2 and parts[0] == "queues":
                self._answer(lambda: admin.status(parts[1]))
            elif len(parts) == 3 and parts[0] == "queues" and parts[2] == "messages":
                self._answer(lambda: admin.listing(parts[1]))
            else:
                self.send_json(404, {"error": f"no such resource: GET {self.path}"})

        def do_POST(self):
            parts = _path_parts(self.path)
            body = self.read_body()
            if body is None:
                return
            if parts == ["queues"]:
                self._answer(lambda: admin.define(*_definition(_json(body))))
            elif len(parts) == 3 and parts[0] == "queues" and parts[2] == "messages":
                self._answer(lambda: admin.publish(parts[1], _items(_json(body))))
            elif len(parts) == 3 and parts[0] == "queues" and parts[2] == "detach":
                self._answer(lambda: admin.detach(parts[1], _json(body)))
            elif parts == ["connections", "drop"]:
                self._answer(admin.drop)
            elif parts == ["connections", "close"]:
                self._answer(lambda: admin.close(_json(body) if body else {}))
            else:
                self.send_json(404, {"error": f"no such resource: POST {self.path}"})

        def _answer(self, fn):
            try:
                self.send_json(200, fn())
            except BadRequest as e:
                self.send_json(e.status, {"error": str(e)})
            except Exception as e:  # a fault of the stand-in: say so rather than hang up
                self.send_json(500, {"error": f"{type(e).__name__}: {e}"})
    return Handler


def token_handler(admin, tenant):
    """The HTTPS endpoint at /<tenant>/oauth2/v2.0/token."""
    class Handler(web.JsonHandler):
        def do_POST(self):
            parts = _path_parts(self.path)
            body = self.read_body()
            if body is None:
                return
            if len(parts) != 4 or parts[1:] != ["oauth2", "v2.0", "token"]:
                self.send_json(404, {"error": "not_found"})
                return
            if parts[0] != tenant:
                self.send_json(*tokens.answer_unknown_tenant(parts[0]))
                return
            form = {k: v[0] for k, v in urllib.parse.parse_qs(
                body.decode("utf-8", "replace"), keep_blank_values=True).items()}
            self.send_json(*admin.token(form, self.headers.get("Authorization")))
    return Handler


def _path_parts(path):
    path = urllib.parse.urlsplit(path).path
    return [urllib.parse.unquote(p) for p in path.split("/") if p]


def _json(body):
    try:
        return json.loads(body)
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise BadRequest(400, f"the request body is not JSON: {e}") from e


def _items(value):
    if not isinstance(value, list):
        raise BadRequest(400, "expected a JSON array of messages")
    return [_publish_item(v) for v in value]
