"""Tests of the local IRIS stand-in (scripts/iris-standin) with an IRIS
client written on Qpid Proton's Python binding: the token endpoint, the
claims-based security of the AMQP side, the messages as IRIS sends them,
peek-lock deliveries with their locks (expiry, renewal, redelivery,
dead-lettering and the dead-letter sub-queue), the detaches and closes the
service makes on its own, and the store across a kill -9. Every test makes
its own queue; they talk only to stand-ins on loopback. Run under
/usr/bin/python3 with the services started (scripts/services start iris).
"""
import base64
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest
import uuid


from voltarine_testing import iris_standin as iris

try:
    from proton import Condition, Delivery, symbol
    from proton.utils import LinkDetached
    from proton import ConnectionException
except ImportError:  # not Debian's Python: every test skips in setUp
    Condition = Delivery = symbol = LinkDetached = ConnectionException = None

UNAUTHORIZED = "amqp:unauthorized-access"
DETACH_FORCED = "amqp:link:detach-forced"
LOCK_INVALID = ("The lock supplied is invalid. Either the lock expired, or the message has "
                "already been removed from the queue.")
TRACKING = r"TrackingId:[0-9a-f]{32}_G1, SystemTracker:gateway5, Timestamp:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d"


def wait_past(epoch_seconds):
    """Waits until the wall clock is past a token's expiry (the condition the
    stand-in acts on)."""
    iris.wait_until(lambda: time.time() > epoch_seconds + 0.2, timeout=epoch_seconds - time.time() + 10,
                    what=f"the clock to pass {epoch_seconds}")


def records(n, dataset="FREQ"):
    return [{"dataset": dataset, "measurementTime": f"2024-06-01T10:00:{i:02d}Z",
             "frequency": 50.0 + i / 1000} for i in range(n)]


def locked_until(message):
    return int(message.annotations["x-opt-locked-until"]) / 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StandInTest(unittest.TestCase):
    def setUp(self):
        iris.require_services(self)
        if Delivery is None:
            self.skipTest("Qpid Proton's Python binding is missing: run under /usr/bin/python3")
        self.standin = iris.StandIn()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def connect(self, **kwargs):
        c = iris.AmqpClient(**kwargs)
        self.clients.append(c)
        return c

    def authorised(self, creds, address=None):
        c = self.connect()
        c.authorise(creds, address)
        return c

    def assertDetached(self, raised, condition, description=None):
        remote = raised.exception.link.remote_condition
        self.assertEqual(remote.name, condition, str(raised.exception))
        if description is not None:
            self.assertRegex(remote.description, description)

    def assertClosed(self, raised, condition, description):
        remote = raised.exception.connection.remote_condition
        self.assertEqual(remote.name, condition, str(raised.exception))
        self.assertRegex(remote.description, description)

    # --- Token endpoint ------------------------------------------------------------

    def test_token_endpoint_answers_as_azure_ad(self):
        creds = self.standin.new_queue(token_lifetime=1234)
        tenant = iris.env("VOLTARINE_IRIS_TENANT")
        self.assertIn(f"/{tenant}/", iris.env("VOLTARINE_IRIS_TOKEN_URL"))
        other_tenant = iris.env("VOLTARINE_IRIS_TOKEN_URL").replace(
            tenant, "00000000-0000-0000-0000-000000000000")
        cases = [
            # (what, fetch_token arguments, HTTP status, error, AADSTS code)
            ("bad secret", dict(secret="wrong"), 401, "invalid_client", 7000215),
            ("unknown client", dict(client_id="no-such-client"), 400, "unauthorized_client", 700016),
            ("other grant", dict(grant_type="password"), 400, "unsupported_grant_type", 70003),
            ("no scope", dict(scope=None), 400, "invalid_request", 90014),
            ("other scope", dict(scope="https://graph.microsoft.com/.default"), 400, "invalid_scope",
             1002012),
            ("unknown tenant", dict(url=other_tenant), 400, "invalid_request", 90002),
        ]
        for what, changes, status, error, code in cases:
            with self.subTest(what):
                args = dict(client_id=creds.client_id, secret=creds.secret)
                args.update(changes)
                got_status, answer = iris.fetch_token(**args)
                self.assertEqual(got_status, status, answer)
                self.assertEqual(answer["error"], error)
                self.assertTrue(answer["error_description"].startswith(f"AADSTS{code}: "), answer)
        self.assertIn("Application with identifier 'no-such-client' was not found",
                      iris.fetch_token("no-such-client", "x")[1]["error_description"])
        for basic in (False, True):
            with self.subTest(basic=basic):
                status, answer = iris.fetch_token(creds.client_id, creds.secret, basic=basic)
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["token_type"], "Bearer")
                self.assertEqual(answer["expires_in"], 1234)
                self.assertEqual(answer["ext_expires_in"], 1234)
                claims = iris.token_claims(answer["access_token"])
                self.assertEqual(claims["appid"], creds.client_id)
                self.assertEqual(claims["aud"], "https://servicebus.azure.net")
                self.assertEqual(claims["tid"], tenant)
                self.assertAlmostEqual(claims["exp"], time.time() + 1234, delta=30)

    # --- Claims-based security ------------------------------------------------------

    def test_put_token_replies(self):
        mine = self.standin.new_queue()
        theirs = self.standin.new_queue()
        short = self.standin.new_queue(token_lifetime=1)
        token = iris.token_for(mine)
        head, payload, signature = token.split(".")
        claims = iris.token_claims(token)
        claims["appid"] = theirs.client_id
        forged_payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
        expired = iris.token_for(short)
        wait_past(iris.token_claims(expired)["exp"])
        cases = [
            # (what, token, entity, status-code, description or its start)
            ("own queue", token, mine.queue, 202, "Accepted"),
            ("own sub-queue", token, iris.dead_letter(mine.queue), 202, "Accepted"),
            ("own sub-queue, .NET's spelling", token, f"{mine.queue}/$DeadLetterQueue", 202,
             "Accepted"),
            ("bad signature", f"{head}.{payload}.{signature[::-1]}", mine.queue, 401,
             "InvalidSignature: The token has an invalid signature."),
            ("claims changed", f"{head}.{forged_payload}.{signature}", theirs.queue, 401,
             "InvalidSignature: The token has an invalid signature."),
            ("not a token", "garbage", mine.queue, 401,
             "InvalidSignature: The token has an invalid signature."),
            ("expired", expired, short.queue, 401, "ExpiredToken:"),
            ("another client's queue", token, theirs.queue, 401, "Unauthorized:"),
            ("another client's sub-queue", token, iris.dead_letter(theirs.queue), 401,
             "Unauthorized:"),
            ("unknown queue", token, "no-such-queue", 404,
             f"The messaging entity '{iris.entity('no-such-queue')}' could not be found."),
        ]
        c = self.connect()
        for what, tok, queue, code, text in cases:
            with self.subTest(what):
                got_code, got_text = c.put_token(tok, queue)
                self.assertEqual(got_code, code, got_text)
                self.assertTrue(got_text.startswith(text), got_text)
        # The status code is an AMQP int, as Service Bus sends it.
        from proton import int32
        self.assertIsInstance(c.put_token(token, mine.queue)[0], int32)

    def test_attach_refusals(self):
        mine = self.standin.new_queue()
        theirs = self.standin.new_queue()
        holder = self.authorised(mine)
        held = holder.receiver(mine.queue)
        second = self.authorised(mine)
        unauthorised = self.connect()
        listen = r"^Unauthorized access\. 'Listen' claim\(s\) are required to perform this operation\. "
        cases = [
            # (what, connection, address, condition, description pattern)
            ("unknown queue", holder, "no-such-queue", "amqp:not-found",
             re.escape(f"The messaging entity '{iris.entity('no-such-queue')}' could not be found.")),
            ("no put-token", unauthorised, mine.queue, UNAUTHORIZED,
             listen + re.escape(f"Resource: '{iris.entity(mine.queue)}'.") + "$"),
            ("another client's queue", holder, theirs.queue, UNAUTHORIZED, listen),
            ("the sub-queue with the queue's token only", holder, iris.dead_letter(mine.queue),
             UNAUTHORIZED,
             listen + re.escape(f"Resource: '{iris.entity(iris.dead_letter(mine.queue))}'.") + "$"),
            ("second connection", second, mine.queue, "amqp:resource-locked",
             "^another connection holds this queue$"),
        ]
        for what, conn, address, condition, description in cases:
            with self.subTest(what):
                with self.assertRaises(LinkDetached) as raised:
                    conn.receiver(address)
                self.assertDetached(raised, condition, description)
        self.assertEqual(self.standin.status(mine.queue)["connections"], 1)
        # Once the holder lets go, the other connection may take the queue.
        held.close()
        second.receiver(mine.queue)
        self.standin.wait_status(mine.queue, connections=1)

    def test_open_with_another_host_name_is_refused(self):
        with self.assertRaises(ConnectionException) as raised:
            self.connect(virtual_host="localhost").put_token("x", "q")
        self.assertEqual(raised.exception.condition, "amqp:not-found")

    # --- The messages -----------------------------------------------------------------

    def test_messages_carry_what_iris_sends(self):
        creds = self.standin.new_queue()
        body = json.dumps(records(2))
        before = int(time.time() * 1000)
        self.standin.publish(creds.queue, [
            {"subject": "FREQ", "source_file_name": "FREQ_202406011000_1.json",
             "message_id": "m-1", "body": body},
            {"subject": "FREQ", "message_id": "m-2", "body": body},
        ])
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=2)
        got = [c.receive(r) for _ in range(2)]
        for _ in got:
            r.accept()
        c.barrier()  # the dispositions have been sent and handled
        (first, first_delivery), (second, second_delivery) = got
        self.assertEqual([m.id for m, _ in got], ["m-1", "m-2"])
        self.assertEqual(first.subject, "FREQ")
        self.assertEqual(first.properties, {"source_file_name": "FREQ_202406011000_1.json"})
        self.assertFalse(second.properties, "no source_file_name unless the publisher gives one")
        self.assertTrue(first.inferred, "the body is a data section")
        self.assertEqual(json.loads(json.loads(bytes(first.body))), records(2))
        sequence = [m.annotations["x-opt-sequence-number"] for m, _ in got]
        self.assertEqual(sequence, sorted(set(sequence)))
        for name in ("x-opt-enqueued-time", "x-opt-locked-until"):
            self.assertEqual(type(first.annotations[name]).__name__, "timestamp", name)
        self.assertGreaterEqual(int(first.annotations["x-opt-enqueued-time"]), before - 1000)
        self.assertEqual([m.delivery_count for m, _ in got], [0, 0])
        # Each delivery tag is a lock token of its own: 16 bytes.
        tags = [iris._tag_bytes(d) for d in (first_delivery, second_delivery)]
        self.assertEqual([len(t) for t in tags], [16, 16])
        self.assertNotEqual(tags[0], tags[1])
        self.standin.wait_status(creds.queue, completed=2, available=0, locked=0)

    def test_body_forms_on_the_wire(self):
        creds = self.standin.new_queue()
        text = '[{"dataset":"FREQ","note":"\u00e9"}]'
        wrapped = b'"[{\\"dataset\\":\\"FREQ\\",\\"note\\":\\"\\u00e9\\"}]"'
        b64 = lambda data: base64.b64encode(data).decode()  # noqa: E731
        cases = [
            # (what, item fields, a data section?, the body as received)
            ("text, by default a JSON string literal", {"body": text}, True, wrapped),
            ("text, plain", {"body": text, "body_form": "plain"}, True, text.encode()),
            ("text, string-wrapped said", {"body": text, "body_form": "string-wrapped"}, True, wrapped),
            ("bytes, by default as given", {"body_base64": b64(b"\xff\xfe")}, True, b"\xff\xfe"),
            ("bytes, string-wrapped", {"body_base64": b64(text.encode()),
                                       "body_form": "string-wrapped"}, True, wrapped),
            ("AMQP string value, string-wrapped", {"body": text, "body_kind": "value"}, False,
             wrapped.decode()),
            ("AMQP string value, plain", {"body": "[]", "body_kind": "value", "body_form": "plain"},
             False, "[]"),
        ]
        self.standin.publish(creds.queue, [dict(fields, message_id=what, subject="FREQ")
                                           for what, fields, _, _ in cases])
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=len(cases))
        got = {}
        for _ in cases:
            m = r.receive()
            r.accept()
            got[m.id] = m
        forms = {m["message_id"]: m["body_form"] for m in self.standin.messages(creds.queue)}
        for what, fields, data, body in cases:
            with self.subTest(what):
                m = got[what]
                self.assertEqual(m.inferred, data)
                self.assertEqual(bytes(m.body) if data else m.body, body)
                default = "string-wrapped" if "body" in fields else "plain"
                self.assertEqual(forms[what], fields.get("body_form", default))
        refused = [
            ("unknown form", {"body": "[]", "body_form": "json"}),
            ("string-wrapped bytes that are not UTF-8",
             {"body_base64": b64(b"\xff"), "body_form": "string-wrapped"}),
            ("a string value that is not UTF-8", {"body_base64": b64(b"\xff"), "body_kind": "value"}),
        ]
        for what, item in refused:
            with self.subTest(what):
                with self.assertRaises(iris.AdminError) as raised:
                    self.standin.publish(creds.queue, [item])
                self.assertEqual(raised.exception.status, 400)

    def test_message_ids_take_the_archive_file_name_form(self):
        creds = self.standin.new_queue()
        self.standin.publish(creds.queue, [
            {"subject": "FREQ", "body": "[]"},
            {"body": "[]"},
            {"subject": "BOALF", "body": "[]", "source_file_name": "BOALF_202311140741_x.json"},
        ])
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=3)
        got = []
        for _ in range(3):
            got.append(r.receive())
            r.accept()
        for m, subject in zip(got, ("FREQ", "UNKNOWN", "BOALF")):
            with self.subTest(subject):
                enqueued = int(m.annotations["x-opt-enqueued-time"]) / 1000
                stamp = time.strftime("%Y%m%d%H%M", time.gmtime(enqueued))
                self.assertRegex(m.id, rf"^{subject}_{stamp}_[0-9a-f]{{12}}\.json$")
        self.assertEqual(len({m.id for m in got}), 3)
        self.assertEqual([m.properties or {} for m in got],
                         [{}, {}, {"source_file_name": "BOALF_202311140741_x.json"}])

    def test_fixtures_go_through_unchanged(self):
        names = sorted(n for n in os.listdir(iris.FIXTURES) if n.endswith(".json"))
        self.assertGreaterEqual(len(names), 6)
        creds = self.standin.new_queue()
        published = {}
        for name in names:
            records = iris.load_fixture(name)
            self.assertTrue(records and all(isinstance(r, dict) and r.get("dataset") for r in records),
                            name)
            [message] = iris.messages_from_records(records)
            published[message["message_id"]] = (records[0]["dataset"], message["body"])
            self.standin.publish(creds.queue, [message])
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=len(names))
        for _ in names:
            m = r.receive()
            r.accept()
            dataset, body = published.pop(m.id)
            self.assertEqual(m.subject, dataset)
            # The records' text, as a JSON string literal.
            self.assertEqual(bytes(m.body), json.dumps(body).encode())
            self.assertEqual(json.loads(bytes(m.body)), body)
            self.assertTrue(m.id.startswith(dataset + "_") and m.id.endswith(".json"), m.id)
        self.assertEqual(published, {})

    # --- Queue settings ---------------------------------------------------------------

    def test_queue_settings_are_checked_kept_and_shown(self):
        defaults = {"lock_duration": 60, "max_delivery_count": 10, "link_idle_timeout": 600}
        creds = self.standin.new_queue()
        status = self.standin.status(creds.queue)
        self.assertEqual({k: status[k] for k in defaults}, defaults)
        bad = [
            ("lock_duration", 0), ("lock_duration", -1), ("lock_duration", 300.5),
            ("lock_duration", "60"), ("lock_duration", True),
            ("max_delivery_count", 0), ("max_delivery_count", 1.5), ("max_delivery_count", None),
            ("link_idle_timeout", 0), ("link_idle_timeout", "x"),
        ]
        for key, value in bad:
            with self.subTest(f"{key}={value!r}"):
                with self.assertRaises(iris.AdminError) as raised:
                    self.standin.admin._call("POST", "/queues", {
                        "queue": creds.queue, "client_id": creds.client_id,
                        "secret": creds.secret, key: value})
                self.assertEqual(raised.exception.status, 400)
        self.standin.create_queue(creds.queue, creds.client_id, creds.secret, lock_duration=2.5,
                                  max_delivery_count=3, link_idle_timeout=30)
        # A definition that leaves a setting out keeps it; one that gives it changes it.
        self.standin.create_queue(creds.queue, creds.client_id, creds.secret, max_delivery_count=4)
        status = self.standin.status(creds.queue)
        self.assertEqual({k: status[k] for k in defaults},
                         {"lock_duration": 2.5, "max_delivery_count": 4, "link_idle_timeout": 30})
        self.assertEqual(self.standin.status(creds.queue)["lock_duration"], 2.5)

    # --- Peek-lock ----------------------------------------------------------------------

    def test_only_credit_lets_messages_out(self):
        creds = self.standin.new_queue()
        self.standin.publish_records(creds.queue, records(5), split=True)
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=0)
        c.barrier()
        self.assertEqual(self.standin.status(creds.queue)["locked"], 0)
        r.link.flow(2)
        c.barrier()
        self.assertEqual(self.standin.status(creds.queue)["locked"], 2)
        self.assertEqual(self.standin.status(creds.queue)["available"], 3)

    def test_released_and_modified_come_back_with_a_higher_count(self):
        creds = self.standin.new_queue()
        self.standin.publish_records(creds.queue, records(3), split=True)
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=0)
        first = [r.receive() for _ in range(3)]
        self.assertEqual([m.delivery_count for m in first], [0, 0, 0])
        r.release(delivered=False)  # released
        r.release()  # modified
        r.accept()
        # The client may grant credit before its dispositions reach the
        # stand-in, so the two come back in either order.
        again = [r.receive(), r.receive()]
        self.assertEqual({m.id for m in again}, {m.id for m in first[:2]})
        self.assertEqual([m.delivery_count for m in again], [1, 1])
        r.accept()
        r.accept()
        c.barrier()
        s = self.standin.wait_status(creds.queue, completed=3, available=0, locked=0)
        self.assertEqual((s["deliveries"], s["abandoned"], s["lock_expiries"]), (5, 2, 0))
        listing = self.standin.messages(creds.queue)
        self.assertEqual([(m["message_id"], m["state"], m["delivery_count"]) for m in listing],
                         [(first[0].id, "completed", 1), (first[1].id, "completed", 1),
                          (first[2].id, "completed", 0)])

    def test_a_lock_runs_from_the_hand_out_and_its_expiry_redelivers(self):
        creds = self.standin.new_queue(lock_duration=1.5)
        self.standin.publish_records(creds.queue, records(2), split=True)
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=0)
        sent_after = time.time()
        r.link.flow(2)  # both go out at once; the application reads only the first
        first, first_delivery = c.receive(r)
        sent_before = time.time()
        self.standin.wait_status(creds.queue, locked=2, available=0)
        self.assertGreaterEqual(locked_until(first), sent_after + 1.5 - 0.05)
        self.assertLessEqual(locked_until(first), sent_before + 1.5 + 0.05)
        # Both locks expire, the prefetched message's as well.
        s = self.standin.wait_status(creds.queue, timeout=10, locked=0, available=2, lock_expiries=2)
        self.assertGreaterEqual(time.time(), locked_until(first) - 0.05)
        self.assertEqual(s["abandoned"], 0)
        # The outcome of an expired delivery does nothing to its message.
        c.settle(r, first_delivery, Delivery.ACCEPTED)
        c.barrier()
        self.standin.wait_status(creds.queue, lost_lock_settlements=1, completed=0, available=2)
        # The prefetched copy is still in the client; then both come again, count 1.
        stale = r.receive()
        self.assertEqual(stale.delivery_count, 0)
        again = [c.receive(r) for _ in range(2)]
        self.assertEqual(sorted(m.id for m, _ in again), sorted([first.id, stale.id]))
        self.assertEqual([m.delivery_count for m, _ in again], [1, 1])
        self.assertNotEqual(iris._tag_bytes(again[0][1]), iris._tag_bytes(first_delivery))
        for _, d in again:
            c.settle(r, d, Delivery.ACCEPTED)
        r.accept()  # the stale copy: too late
        c.barrier()
        self.standin.wait_status(creds.queue, completed=2, available=0, locked=0,
                                 lost_lock_settlements=2, lock_expiries=2, deliveries=4)

    def test_an_outcome_after_the_lock_is_answered_lock_lost_in_second_settle_mode(self):
        creds = self.standin.new_queue(lock_duration=1)
        self.standin.publish_records(creds.queue, records(2), split=True)
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=0, settle_second=True)
        _, late = c.receive(r)
        self.standin.wait_status(creds.queue, timeout=10, lock_expiries=1)
        _, in_time = c.receive(r)  # the same message again (lower sequence numbers first)
        cases = [
            # (what, delivery, the stand-in's final outcome, its condition)
            ("within the lock", in_time, Delivery.ACCEPTED, None),
            ("after the lock expired", late, Delivery.REJECTED, "com.microsoft:message-lock-lost"),
        ]
        for what, delivery, outcome, condition in cases:
            with self.subTest(what):
                delivery.update(Delivery.ACCEPTED)  # not settled: the stand-in settles first
                c.wait(lambda: delivery.remote_state is not None and delivery.settled, 10,
                       "the stand-in's outcome")
                self.assertEqual(delivery.remote_state, outcome)
                remote = delivery.remote.condition
                self.assertEqual(remote.name if remote else None, condition)
                if condition:
                    self.assertEqual(remote.description, LOCK_INVALID)
                delivery.settle()
        self.standin.wait_status(creds.queue, completed=1, available=1, lost_lock_settlements=1)

    def test_locks_of_a_closed_link_or_dropped_connection_last_until_they_expire(self):
        creds = self.standin.new_queue(lock_duration=2)
        self.standin.publish_records(creds.queue, records(4), split=True)
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=0)
        got = [r.receive() for _ in range(2)]
        ids = [m.id for m in got]
        r.close()
        # The link is gone, its locks are not.
        self.standin.wait_status(creds.queue, connections=0, locked=2, available=2)
        self.standin.wait_status(creds.queue, timeout=10, locked=0, available=4, lock_expiries=2)
        self.assertGreaterEqual(time.time(), max(locked_until(m) for m in got) - 0.05)

        # The same connection takes the queue again and then loses the network.
        r = c.receiver(creds.queue, credit=0)
        again = [r.receive() for _ in range(2)]
        self.assertEqual([m.id for m in again], ids)
        self.assertEqual([m.delivery_count for m in again], [1, 1])
        self.assertGreaterEqual(self.standin.drop_connections(), 1)
        with self.assertRaises(ConnectionException):
            c.put_token("x", creds.queue)
        self.standin.wait_status(creds.queue, connections=0, locked=2, available=2)

        # A new connection is not locked out, and gets the others at once
        # and the dropped connection's after their locks expire.
        c2 = self.authorised(creds)
        r2 = c2.receiver(creds.queue, credit=0)
        last = {}
        for _ in range(4):
            m = r2.receive(timeout=10)
            last[m.id] = m.delivery_count
            if m.id in ids:
                self.assertGreaterEqual(time.time(), max(locked_until(m) for m in again) - 0.05)
            r2.accept()
        c2.barrier()
        self.assertEqual([last[i] for i in ids], [2, 2])
        self.assertEqual(len(last), 4)
        self.standin.wait_status(creds.queue, completed=4, available=0, locked=0, lock_expiries=4,
                                 abandoned=0)

    def test_a_backlog_is_delivered_once(self):
        creds = self.standin.new_queue()
        n = 2000
        self.standin.publish_records(creds.queue, records(n), split=True)
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=200)
        seen = set()
        for _ in range(n):
            m = r.receive()
            self.assertNotIn(m.id, seen)
            seen.add(m.id)
            r.accept()
        c.barrier()
        self.standin.wait_status(creds.queue, completed=n, available=0, locked=0, abandoned=0)

    # --- Lock renewal ---------------------------------------------------------------

    def test_renew_lock_keeps_a_message_past_its_lock_duration(self):
        creds = self.standin.new_queue(lock_duration=2)
        self.standin.publish_records(creds.queue, records(2), split=True)
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=0)
        r.link.flow(2)
        (kept, kept_delivery), (lost, lost_delivery) = [c.receive(r) for _ in range(2)]
        kept_token, lost_token = iris.lock_token(kept_delivery), iris.lock_token(lost_delivery)

        def renew(tokens):
            before = time.time()
            reply = c.renew_locks(creds.queue, tokens)
            self.assertEqual(reply.status, 200, reply.description)
            self.assertEqual(len(reply.expirations()), len(tokens))
            for until in reply.expirations():
                self.assertGreaterEqual(until, before + 2 - 0.05)
                self.assertLessEqual(until, time.time() + 2 + 0.05)
            return reply

        # Renewed halfway through its lock and again after the other's has expired.
        iris.wait_until(lambda: time.time() > locked_until(kept) - 1, 5, "half the lock")
        renew([kept_token])
        self.standin.wait_status(creds.queue, timeout=10, lock_expiries=1, locked=1, available=1)
        self.assertGreater(time.time(), locked_until(kept), "past the first lock's end")
        renew([kept_token])
        c.settle(r, kept_delivery, Delivery.ACCEPTED)
        c.barrier()
        self.standin.wait_status(creds.queue, completed=1, lost_lock_settlements=0, renewals=2)

        # The expired lock cannot be renewed, nor a settled one, nor one of
        # another entity, nor the tag's bytes read in another order.
        c.authorise(creds, iris.dead_letter(creds.queue))
        fresh, fresh_delivery = c.receive(r)
        self.assertEqual(fresh.id, lost.id)
        fresh_token = iris.lock_token(fresh_delivery)
        # Half its lock gone, so that a renewal would show.
        iris.wait_until(lambda: time.time() > locked_until(fresh) - 1, 5, "half the lock")
        cases = [
            # (what, the node's entity, tokens)
            ("expired", creds.queue, [lost_token]),
            ("completed", creds.queue, [kept_token]),
            ("unknown", creds.queue, [uuid.uuid4()]),
            ("the sub-queue's node", iris.dead_letter(creds.queue), [fresh_token]),
            ("tag read big-endian", creds.queue, [uuid.UUID(bytes=iris._tag_bytes(fresh_delivery))]),
            ("one good among bad", creds.queue, [fresh_token, lost_token]),
        ]
        for what, entity, tokens in cases:
            with self.subTest(what):
                reply = c.renew_locks(entity, tokens)
                self.assertEqual((reply.status, reply.description), (410, LOCK_INVALID))
                self.assertEqual(reply.properties["errorCondition"], "com.microsoft:message-lock-lost")
                self.assertIsInstance(reply.properties["errorCondition"], symbol)
        # Nothing was renewed: the fresh lock ends when it said it would.
        self.standin.wait_status(creds.queue, timeout=10, lock_expiries=2, renewals=2)
        self.assertLess(time.time(), locked_until(fresh) + 0.6)

    def test_management_refusals(self):
        creds = self.standin.new_queue()
        self.standin.publish_records(creds.queue, records(1))
        holder = self.authorised(creds)
        r = holder.receiver(creds.queue, credit=1)
        _, delivery = holder.receive(r)
        token = iris.lock_token(delivery)
        stranger = self.connect()
        cases = [
            # (what, connection, entity, operation, statusCode, description pattern)
            ("no put-token on the connection", stranger, creds.queue, iris.RENEW_LOCK, 401,
             r"^Unauthorized access\. 'Listen' claim\(s\) are required"),
            ("no put-token for the sub-queue", holder, iris.dead_letter(creds.queue),
             iris.RENEW_LOCK, 401, r"'Listen' claim"),
            ("unknown operation", holder, creds.queue, "com.microsoft:peek-message", 400,
             "not supported"),
        ]
        for what, conn, entity, operation, code, description in cases:
            with self.subTest(what):
                reply = conn.renew_locks(entity, [token], operation)
                self.assertEqual(reply.status, code, reply.description)
                self.assertRegex(reply.description, description)
        with self.assertRaises(LinkDetached) as raised:
            holder.renew_locks("no-such-queue", [token])
        self.assertDetached(raised, "amqp:not-found")
        self.assertEqual(self.standin.status(creds.queue)["renewals"], 0)

    # --- Dead-lettering -------------------------------------------------------------

    def test_max_delivery_count_and_rejection_dead_letter(self):
        creds = self.standin.new_queue(lock_duration=1, max_delivery_count=2)
        self.standin.publish(creds.queue, [
            {"subject": "FREQ", "message_id": name, "body": "[]"}
            for name in ("abandoned", "expired", "rejected-with-info", "rejected-bare")])
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=0)
        first = {m.id: d for m, d in (c.receive(r) for _ in range(4))}
        c.settle(r, first["abandoned"], Delivery.MODIFIED)
        c.settle(r, first["rejected-with-info"], Delivery.REJECTED, Condition(
            "com.microsoft:dead-letter", "dead-lettered by the receiver",
            {symbol("DeadLetterReason"): "BadBody", symbol("DeadLetterErrorDescription"): "not JSON"}))
        c.settle(r, first["rejected-bare"], Delivery.REJECTED)
        # The second delivery of each goes the same way, and takes it to the sub-queue.
        for _ in range(2):
            m, d = c.receive(r, timeout=10)
            self.assertEqual(m.delivery_count, 1)
            if m.id == "abandoned":
                c.settle(r, d, Delivery.RELEASED)
        c.barrier()
        s = self.standin.wait_status(creds.queue, timeout=10, deadlettered=4, available=0, locked=0)
        self.assertEqual((s["abandoned"], s["lock_expiries"], s["deliveries"]), (2, 2, 6))
        exhausted = ("MaxDeliveryCountExceeded", "Message could not be consumed after 2 delivery attempts.")
        expected = {"abandoned": exhausted, "expired": exhausted,
                    "rejected-with-info": ("BadBody", "not JSON"),
                    "rejected-bare": (None, None)}
        listing = self.standin.messages(creds.queue)
        self.assertEqual({m["message_id"]: (m["dead_letter_reason"], m["dead_letter_description"])
                          for m in listing}, expected)
        self.assertEqual({m["state"] for m in listing}, {"deadlettered"})
        self.assertEqual({m["message_id"]: m["delivery_count"] for m in listing},
                         {"abandoned": 2, "expired": 2, "rejected-with-info": 0, "rejected-bare": 0})

    def test_the_sub_queue_is_read_with_its_own_token(self):
        creds = self.standin.new_queue(lock_duration=1)
        items = iris.messages_from_records(records(3), split=True)
        self.standin.publish(creds.queue, items)
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=0)
        for _ in items:
            c.receive(r)
            r.reject()
        c.barrier()
        self.standin.wait_status(creds.queue, deadlettered=3, available=0)

        # A token for the sub-queue itself, spelt as .NET spells it.
        sub_queue = f"{creds.queue}/$DeadLetterQueue"
        reader = self.authorised(creds, sub_queue)
        dr = reader.receiver(sub_queue, credit=0)
        # Held apart from the queue: one connection holds the queue, another
        # the sub-queue, and a third may not take the sub-queue.
        self.standin.wait_status(creds.queue, deadletter_connections=1, connections=1)
        other = self.authorised(creds, iris.dead_letter(creds.queue))
        with self.assertRaises(LinkDetached) as raised:
            other.receiver(iris.dead_letter(creds.queue))
        self.assertDetached(raised, "amqp:resource-locked")

        bodies = {m["message_id"]: m["body"] for m in items}
        got = []
        for _ in items:
            m, d = reader.receive(dr)
            got.append((m, d))
            self.assertEqual(json.loads(bytes(m.body)), bodies[m.id], "the body is kept")
        # A rejection without an error says no reason.
        self.assertEqual([m.properties or {} for m, _ in got], [{}, {}, {}])
        # Given up in the sub-queue, a message stays there, count + 1; never dead-lettered again.
        last, last_delivery = got[-1]
        reader.settle(dr, last_delivery, Delivery.RELEASED)
        for _, d in got[:-1]:
            reader.settle(dr, d, Delivery.ACCEPTED)
        again = dr.receive(timeout=10)
        self.assertEqual((again.id, again.delivery_count), (last.id, last.delivery_count + 1))
        dr.accept()
        reader.barrier()
        self.standin.wait_status(creds.queue, deadlettered=0, deadletter_completed=3, completed=0,
                                 dead_letter_deliveries=4, abandoned=1)
        self.assertEqual({m["state"] for m in self.standin.messages(creds.queue)},
                         {"deadletter_completed"})

    def test_a_dead_lettered_message_carries_its_reason_and_locks_expire_in_the_sub_queue(self):
        creds = self.standin.new_queue(lock_duration=1, max_delivery_count=1)
        self.standin.publish(creds.queue, [{"subject": "FREQ", "message_id": "m",
                                            "source_file_name": "FREQ_202406011000_1.json",
                                            "body": "[]"}])
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=1)
        r.receive()
        r.release()
        c.barrier()
        self.standin.wait_status(creds.queue, deadlettered=1)
        c.authorise(creds, iris.dead_letter(creds.queue))
        dr = c.receiver(iris.dead_letter(creds.queue), credit=0)
        m, stale = c.receive(dr)
        self.assertEqual(m.properties, {
            "source_file_name": "FREQ_202406011000_1.json",
            "DeadLetterReason": "MaxDeliveryCountExceeded",
            "DeadLetterErrorDescription": "Message could not be consumed after 1 delivery attempts."})
        self.assertEqual(bytes(m.body), b'"[]"')
        # Its lock expires as in the queue; it stays in the sub-queue.
        self.standin.wait_status(creds.queue, timeout=10, lock_expiries=1, deadlettered=1,
                                 deadletter_locked=0)
        m2, fresh = c.receive(dr)
        self.assertEqual((m2.id, m2.delivery_count), ("m", m.delivery_count + 1))
        c.settle(dr, fresh, Delivery.ACCEPTED)
        c.barrier()
        self.standin.wait_status(creds.queue, deadletter_completed=1, deadlettered=0, available=0,
                                 lost_lock_settlements=0)

    # --- Detaches and closes the service makes -----------------------------------------

    def test_forced_detaches(self):
        link_text = r"^The link 'G2:\d+:{name}' is force detached\. "
        idle = r"Code: IdleTimerExpired\. Details: AmqpMessageConsumer\.IdleTimerExpired: Idle timeout: {t}\.$"
        token = (r"Code: RenewToken\. Details: Unauthorized access\. 'Listen' claim\(s\) are required "
                 r"to perform this operation\. Resource: '{resource}'\.\. " + TRACKING + "$")
        cases = [
            # (what, queue settings, sub-queue?, admin cause or None for the timer, pattern)
            ("idle, by the timer", {"link_idle_timeout": 1}, False, None, idle.replace("{t}", "00:00:01")),
            ("idle, told", {}, False, "idle", idle.replace("{t}", "00:10:00")),
            ("token, told", {}, False, "token", token),
            ("token on the sub-queue, told", {}, True, "token", token),
        ]
        for what, settings, sub_queue, cause, pattern in cases:
            with self.subTest(what):
                creds = self.standin.new_queue(**settings)
                address = iris.dead_letter(creds.queue) if sub_queue else creds.queue
                c = self.authorised(creds, address)
                r = c.receiver(address, credit=1)
                name = r.link.name
                started = time.monotonic()
                if cause is not None:
                    self.assertEqual(self.standin.detach(address, cause), 1)
                with self.assertRaises(LinkDetached) as raised:
                    r.receive(timeout=10)
                if cause is None:
                    self.assertGreaterEqual(time.monotonic() - started, 1 - 0.1)
                self.assertDetached(raised, DETACH_FORCED, link_text.replace("{name}", re.escape(name)) +
                                    pattern.replace("{resource}", re.escape(iris.entity(address))))
                self.standin.wait_status(creds.queue, connections=0, deadletter_connections=0)
                # After a token detach the connection needs a new token; not after an idle one.
                if cause == "token":
                    with self.assertRaises(LinkDetached) as refused:
                        c.receiver(address)
                    self.assertDetached(refused, UNAUTHORIZED)
                    c.authorise(creds, address)
                c.receiver(address)
        with self.assertRaises(iris.AdminError) as raised:
            self.standin.detach(creds.queue, "tired")
        self.assertEqual(raised.exception.status, 400)

    def test_token_expiry_detaches_the_link_and_leaves_its_lock(self):
        creds = self.standin.new_queue(token_lifetime=2, lock_duration=4)
        self.standin.publish_records(creds.queue, records(1))
        c = self.connect()
        token = iris.token_for(creds)
        self.assertEqual(c.put_token(token, creds.queue)[0], 202)
        r = c.receiver(creds.queue, credit=0)
        m = r.receive()  # left locked: the detach does not give it up
        with self.assertRaises(LinkDetached) as raised:
            r.receive(timeout=30)
        self.assertDetached(raised, DETACH_FORCED, r"Code: RenewToken\. .*" +
                            re.escape(f"Resource: '{iris.entity(creds.queue)}'.."))
        self.assertGreater(time.time(), iris.token_claims(token)["exp"])
        self.standin.wait_status(creds.queue, locked=1, connections=0)
        self.standin.wait_status(creds.queue, timeout=10, available=1, locked=0, lock_expiries=1)
        self.assertGreaterEqual(time.time(), locked_until(m) - 0.05)

    def test_renewal_keeps_the_link_alive(self):
        creds = self.standin.new_queue(token_lifetime=4)
        c = self.connect()
        first = iris.token_for(creds)
        self.assertEqual(c.put_token(first, creds.queue)[0], 202)
        r = c.receiver(creds.queue, credit=0)
        first_expiry = iris.token_claims(first)["exp"]
        # A newer token (a later second, so a later expiry) before the first expires.
        iris.wait_until(lambda: int(time.time()) > iris.token_claims(first)["iat"], 5,
                        "the next second")
        second = iris.token_for(creds)
        self.assertGreater(iris.token_claims(second)["exp"], first_expiry)
        self.assertEqual(c.put_token(second, creds.queue)[0], 202)
        wait_past(first_expiry)
        self.standin.publish_records(creds.queue, records(1))
        m = r.receive()
        r.accept()
        self.assertEqual(m.subject, "FREQ")
        # Without another renewal the link goes when the second token expires.
        with self.assertRaises(LinkDetached) as raised:
            r.receive(timeout=30)
        self.assertDetached(raised, DETACH_FORCED, r"Code: RenewToken\.")

    def test_connections_closed_as_forced_keep_their_locks(self):
        creds = self.standin.new_queue(lock_duration=2)
        self.standin.publish_records(creds.queue, records(1))
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=1)
        r.receive()
        self.assertGreaterEqual(self.standin.close_connections(), 1)
        with self.assertRaises(ConnectionException) as raised:
            c.barrier()
        self.assertClosed(raised, "amqp:connection:forced",
                          r"^The connection was inactive for more than the allowed 300000 milliseconds "
                          r"and is closed by container 'LinkTracker'\. " + TRACKING + "$")
        self.standin.wait_status(creds.queue, connections=0, locked=1)
        self.standin.wait_status(creds.queue, timeout=10, available=1, lock_expiries=1)

    def test_a_connection_without_a_token_is_closed_after_20_seconds(self):
        creds = self.standin.new_queue()
        idle = self.connect()
        opened = time.monotonic()
        working = self.authorised(creds)
        with self.assertRaises(ConnectionException) as raised:
            idle.wait(lambda: False, 40, "the stand-in to close the connection")
        elapsed = time.monotonic() - opened
        self.assertGreaterEqual(elapsed, 20 - 0.5)
        self.assertLess(elapsed, 25)
        self.assertClosed(raised, UNAUTHORIZED, r"put-token .* 20 seconds")
        # A connection that put a token in time stays.
        working.barrier()
        working.receiver(creds.queue)

    # --- The store --------------------------------------------------------------------

    def test_published_messages_survive_kill_9(self):
        creds = self.standin.new_queue(lock_duration=45, max_delivery_count=4)
        n = 30
        self.standin.publish_records(creds.queue, records(n), split=True)
        c = self.authorised(creds)
        r = c.receiver(creds.queue, credit=0)
        completed = []
        for _ in range(10):
            completed.append(r.receive().id)
            r.accept()
        rejected = r.receive()
        r.reject()
        locked = [r.receive().id for _ in range(5)]
        self.standin.wait_status(creds.queue, completed=10, locked=5, deadlettered=1,
                                 available=n - 16)
        before = {m["message_id"]: m["state"] for m in self.standin.messages(creds.queue)}
        # Changes of state are written in batches: wait for the rejection's.
        iris.wait_until(lambda: self.standin.stored_state(creds.queue, rejected.id) == "deadlettered",
                        10, "the rejection to be written")

        self.standin.restart_after_kill9()
        with self.assertRaises(ConnectionException):
            c.barrier()
        after = {m["message_id"]: m["state"] for m in self.standin.messages(creds.queue)}
        self.assertEqual(set(after), set(before), "every published message is still there")
        self.assertNotIn("locked", after.values())
        for mid in locked:
            self.assertEqual(after[mid], "available", "a lock does not outlive the process")
        for mid, state in before.items():
            if state not in ("completed", "deadlettered"):
                self.assertEqual(after[mid], "available")
        self.assertEqual(after[rejected.id], "deadlettered")
        status = self.standin.status(creds.queue)
        self.assertEqual((status["lock_duration"], status["max_delivery_count"]), (45, 4))
        # Whatever is left comes out to a new connection, each message once;
        # the dead-lettered one with its body.
        left = [mid for mid, state in after.items() if state == "available"]
        c2 = self.authorised(creds)
        r2 = c2.receiver(creds.queue, credit=10)
        got = []
        for _ in left:
            got.append(r2.receive().id)
            r2.accept()
        c2.barrier()
        self.assertEqual(sorted(got), sorted(left))
        self.standin.wait_status(creds.queue, completed=n - 1, available=0, locked=0)
        c2.authorise(creds, iris.dead_letter(creds.queue))
        dr = c2.receiver(iris.dead_letter(creds.queue), credit=1)
        m = dr.receive()
        self.assertEqual((m.id, bytes(m.body)), (rejected.id, bytes(rejected.body)))


class PrivateStandInTest(unittest.TestCase):
    """Timers of the namespace, set short on a stand-in of the test's own
    (its own ports and state folder, the shared one's certificate)."""

    IDLE = 1.5

    def setUp(self):
        iris.require_services(self)
        if Delivery is None:
            self.skipTest("Qpid Proton's Python binding is missing: run under /usr/bin/python3")
        shared = iris.StandIn()
        self.state = tempfile.TemporaryDirectory(prefix="iris-standin-test-")
        self.addCleanup(self.state.cleanup)
        self.amqp_port, token_port, admin_port = free_port(), free_port(), free_port()
        tls = os.path.join(shared.dir, "tls")
        self.log = open(os.path.join(self.state.name, "log"), "w+", encoding="utf-8")
        self.addCleanup(self.log.close)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(iris.ROOT, "scripts", "iris-standin"),
             "--state-dir", os.path.join(self.state.name, "state"),
             "--cert", os.path.join(tls, "server.pem"), "--key", os.path.join(tls, "server.key"),
             "--amqp-port", str(self.amqp_port), "--token-port", str(token_port),
             "--admin-port", str(admin_port), "--namespace", iris.host().split(".")[0],
             "--tenant", iris.env("VOLTARINE_IRIS_TENANT"),
             "--connection-idle-timeout", str(self.IDLE)],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(self._stop)
        self.admin = iris.AdminClient(f"http://127.0.0.1:{admin_port}")
        self.assertTrue(self.admin.wait_healthy(30), "the private stand-in did not start")
        self.token_url = (f"https://localhost:{token_port}/{iris.env('VOLTARINE_IRIS_TENANT')}"
                          "/oauth2/v2.0/token")
        self.creds = iris.Credentials("q", str(uuid.uuid4()), uuid.uuid4().hex)
        self.admin.create_queue("q", self.creds.client_id, self.creds.secret)
        self.clients = []

    def _stop(self):
        for c in self.clients:
            c.close()
        self.process.terminate()  # the process this test started, by its pid
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(20)

    def authorised(self):
        c = iris.AmqpClient(port=self.amqp_port)
        self.clients.append(c)
        status, answer = iris.fetch_token(self.creds.client_id, self.creds.secret, url=self.token_url)
        self.assertEqual(status, 200, answer)
        self.assertEqual(c.put_token(answer["access_token"], "q")[0], 202)
        return c

    def test_a_connection_with_no_link_but_cbs_is_closed_when_idle(self):
        idle, busy = self.authorised(), self.authorised()
        opened = time.monotonic()
        r = busy.receiver("q", credit=0)
        with self.assertRaises(ConnectionException) as raised:
            idle.wait(lambda: False, 20, "the idle connection's close")
        self.assertGreaterEqual(time.monotonic() - opened, self.IDLE - 0.2)
        remote = raised.exception.connection.remote_condition
        self.assertEqual(remote.name, "amqp:connection:forced")
        self.assertRegex(remote.description, r"^The connection was inactive for more than the allowed "
                                             r"1500 milliseconds and is closed by container 'LinkTracker'\. ")
        # A connection with a receiver link is not idle, whatever flows on it;
        # once the link is gone its idle time starts.
        busy.barrier()
        r.close()
        closed = time.monotonic()
        with self.assertRaises(ConnectionException):
            busy.wait(lambda: False, 20, "the connection's close once its link is gone")
        self.assertGreaterEqual(time.monotonic() - closed, self.IDLE - 0.2)


if __name__ == "__main__":
    unittest.main()
