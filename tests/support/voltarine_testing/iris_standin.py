"""The local IRIS stand-in (scripts/iris-standin) seen from Python tests.

StandIn wraps the one that scripts/services started: its admin API (make a
queue with its settings, publish, read a queue's state, force-detach links,
close or drop every connection; scripts/lib/iris_local/README.md) and its
process (kill -9 and start again, by the pid in its services folder).
fetch_token and AmqpClient are an IRIS client written with Qpid Proton's
Python binding (Debian's python3-qpid-proton: run under /usr/bin/python3),
for the tests of the stand-in itself and for tests that want to look at a
queue as a client would: put-token, receivers on a queue or its dead-letter
sub-queue, settling chosen deliveries, and renewing locks through
<entity>/$management.

The coordinates come from scripts/services (VOLTARINE_IRIS_*, VOLTARINE_TEST_CA;
the CA is found without the latter when only the stand-in was started).
"""
import base64
import json
import os
import signal
import sqlite3
import ssl
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "e2e", "iris")

from iris_local.client import (AdminClient, AdminError, file_name,  # noqa: F401
                                 messages_from_records, source_file_name)

SCOPE = "https://servicebus.azure.net/.default"
NAMESPACE = "elexon-insights-iris"  # when VOLTARINE_IRIS_NAMESPACE is not set
DEAD_LETTER = "$deadletterqueue"
RENEW_LOCK = "com.microsoft:renew-lock"
ENV = ("VOLTARINE_IRIS_ADMIN_URL", "VOLTARINE_IRIS_TOKEN_URL", "VOLTARINE_IRIS_AMQP_PORT",
       "VOLTARINE_IRIS_SECRET_FILE")


def env(name):
    return os.environ.get(name, "")


def test_ca():
    """The test CA: VOLTARINE_TEST_CA, or where scripts/lib/test-pki keeps it
    when only the stand-in was started (the services folder's activemq/tls)."""
    if env("VOLTARINE_TEST_CA"):
        return env("VOLTARINE_TEST_CA")
    services = os.path.dirname(os.path.dirname(env("VOLTARINE_IRIS_SECRET_FILE")))
    return os.path.join(services, "activemq", "tls", "ca.pem")


def require_services(test):
    missing = [n for n in ENV if not env(n)]
    if missing:
        if env("VOLTARINE_REQUIRE_SERVICES"):
            test.fail(f"missing {missing}: run through scripts/test")
        test.skipTest(f"missing {missing}: run scripts/services start")


def wait_until(predicate, timeout=20, what="a condition", interval=0.05):
    """predicate()'s first true value, polled every interval seconds until the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def load_fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return json.load(f)


class Credentials:
    def __init__(self, queue, client_id, secret):
        self.queue, self.client_id, self.secret = queue, client_id, secret


class StandIn:
    """The stand-in that scripts/services started."""

    def __init__(self):
        self.admin = AdminClient(env("VOLTARINE_IRIS_ADMIN_URL"))
        # The stand-in's own folder holds the default client's secret.
        self.dir = os.path.dirname(env("VOLTARINE_IRIS_SECRET_FILE"))
        self.services_dir = os.path.dirname(self.dir)

    def default_credentials(self):
        with open(env("VOLTARINE_IRIS_SECRET_FILE"), encoding="utf-8") as f:
            secret = f.read().strip()
        return Credentials(env("VOLTARINE_IRIS_QUEUE"), env("VOLTARINE_IRIS_CLIENT_ID"), secret)

    def new_queue(self, token_lifetime=3599, lock_duration=None, max_delivery_count=None,
                  link_idle_timeout=None):
        """A queue of its own for one test, with its client; settings left at
        None take the stand-in's defaults (a lock of 60 s, 10 deliveries,
        links idle 600 s)."""
        tag = uuid.uuid4().hex[:10]
        c = Credentials(f"test-{tag}", str(uuid.uuid4()), uuid.uuid4().hex)
        self.admin.create_queue(c.queue, c.client_id, c.secret, token_lifetime, lock_duration,
                                max_delivery_count, link_idle_timeout)
        return c

    # The admin API, as in scripts/lib/iris_local/client.py.
    def create_queue(self, queue, client_id, secret, token_lifetime=3599, **settings):
        return self.admin.create_queue(queue, client_id, secret, token_lifetime, **settings)

    def publish(self, queue, messages):
        """messages: admin items (subject, message_id, source_file_name, body
        or body_base64, body_kind, body_form)."""
        return self.admin.publish(queue, messages)

    def publish_records(self, queue, records, split=False, subject=None, body_form=None,
                        file_name_property=None):
        return self.admin.publish(queue, messages_from_records(
            records, subject, file_name_property, split, body_form))

    def detach(self, queue, cause):
        """Force-detaches the receiver links on the queue (or dead_letter(queue))
        now, as the service does: cause "idle" or "token"."""
        return self.admin.detach(queue, cause)

    def close_connections(self, condition="amqp:connection:forced"):
        return self.admin.close_connections(condition)

    def status(self, queue):
        return self.admin.status(queue)

    def messages(self, queue):
        return self.admin.messages(queue)

    def drop_connections(self):
        return self.admin.drop_connections()

    def wait_status(self, queue, timeout=20, **expected):
        """Waits until the queue's status has every expected value."""
        def matches():
            s = self.status(queue)
            return s if all(s.get(k) == v for k, v in expected.items()) else None
        try:
            return wait_until(matches, timeout, f"status {expected} of {queue}")
        except AssertionError:
            raise AssertionError(f"status of {queue} is {self.status(queue)}, not {expected}") from None

    def stored_state(self, queue, message_id):
        """The state of a message as written in the stand-in's store file
        (changes of state are written in batches), or None."""
        path = os.path.join(self.dir, "state", "iris.sqlite3")
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            row = db.execute("SELECT state FROM messages WHERE queue = ? AND message_id = ?",
                             (queue, message_id)).fetchone()
        finally:
            db.close()
        return row[0] if row else None

    # The process.
    def pid(self):
        with open(os.path.join(self.dir, "standin.pid"), encoding="ascii") as f:
            return int(f.read().strip())

    def kill9(self):
        """Kills the stand-in as a crash would and waits until it is gone."""
        pid = self.pid()
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not _alive(pid), 20, f"process {pid} to end")

    def start(self):
        """Starts the stand-in again (scripts/services.d/iris start) with its
        state, and waits until it answers."""
        subprocess.run([os.path.join(ROOT, "scripts", "services.d", "iris"), "start",
                        self.services_dir], check=True, capture_output=True, timeout=60)
        if not self.admin.wait_healthy(30):
            raise AssertionError("the stand-in did not come back")

    def restart_after_kill9(self):
        self.kill9()
        self.start()


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def fetch_token(client_id, secret, scope=SCOPE, grant_type="client_credentials", url=None,
                basic=False):
    """(HTTP status, JSON answer) of the token endpoint; basic sends the
    credentials with HTTP Basic in place of the form."""
    fields = {"grant_type": grant_type, "scope": scope}
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if basic:
        pair = f"{urllib.parse.quote(client_id)}:{urllib.parse.quote(secret)}"
        headers["Authorization"] = "Basic " + base64.b64encode(pair.encode()).decode()
    else:
        fields.update(client_id=client_id, client_secret=secret)
    fields = {k: v for k, v in fields.items() if v is not None}
    req = urllib.request.Request(url or env("VOLTARINE_IRIS_TOKEN_URL"),
                                 urllib.parse.urlencode(fields).encode(), headers)
    ctx = ssl.create_default_context(cafile=test_ca())
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=30) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"{}")


def token_for(credentials):
    status, answer = fetch_token(credentials.client_id, credentials.secret)
    if status != 200:
        raise AssertionError(f"no token: {status} {answer}")
    return answer["access_token"]


def token_claims(token):
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


def host():
    return f"{env('VOLTARINE_IRIS_NAMESPACE') or NAMESPACE}.servicebus.windows.net"


def entity(queue):
    """The token audience (put-token's name) of a queue or sub-queue."""
    return f"sb://{host()}/{queue}"


def dead_letter(queue):
    """The address of the queue's dead-letter sub-queue."""
    return f"{queue}/{DEAD_LETTER}"


def lock_token(delivery):
    """The lock token of a delivery as Azure's clients read it: its 16-byte
    tag taken as a .NET Guid (uuid.UUID(bytes_le=tag))."""
    return uuid.UUID(bytes_le=_tag_bytes(delivery))


def _tag_bytes(delivery):
    # Proton's Python binding hands a tag over as text decoded from UTF-8.
    tag = delivery.tag
    return tag.encode("utf-8") if isinstance(tag, str) else bytes(tag)


class ManagementReply:
    """A $management reply: statusCode, statusDescription, the application
    properties and the body."""

    def __init__(self, message):
        self.properties = dict(message.properties or {})
        self.status = self.properties.get("statusCode")
        self.description = self.properties.get("statusDescription")
        self.body = message.body

    def expirations(self):
        """The renewed locks' ends (epoch seconds) of a renew-lock reply."""
        return [int(t) / 1000 for t in self.body["expirations"]]


class AmqpClient:
    """One AMQP connection to the stand-in, as an IRIS client makes it
    (TLS verified against the namespace's host name, SASL ANONYMOUS), with
    Proton's blocking API. Errors are Proton's: LinkDetached (its
    .link.remote_condition) and ConnectionException."""

    def __init__(self, virtual_host=None, timeout=15, port=None):
        from proton import SSLDomain
        from proton.utils import BlockingConnection
        name = virtual_host or host()
        domain = SSLDomain(SSLDomain.MODE_CLIENT)
        domain.set_trusted_ca_db(test_ca())
        domain.set_peer_authentication(SSLDomain.VERIFY_PEER_NAME)
        url = (f"amqps://{env('VOLTARINE_IRIS_AMQP_HOST') or '127.0.0.1'}:"
               f"{port or env('VOLTARINE_IRIS_AMQP_PORT')}")
        self.conn = BlockingConnection(url, ssl_domain=domain, virtual_host=name, sni=name,
                                       allowed_mechs="ANONYMOUS", timeout=timeout)
        self._cbs = None
        self._management = {}  # entity -> (request sender, reply receiver, reply address)

    def put_token(self, token, queue=None, audience=None):
        """(status-code, status-description) of a put-token request for the
        queue (or an explicit audience)."""
        from proton import Message
        if self._cbs is None:
            self._cbs = (self.conn.create_sender("$cbs"),
                         self.conn.create_receiver("$cbs", credit=5, options=_Target("cbs-reply")))
        sender, replies = self._cbs
        request_id = str(uuid.uuid4())
        sender.send(Message(id=request_id, reply_to="cbs-reply", body=token, properties={
            "operation": "put-token", "type": "jwt", "name": audience or entity(queue)}))
        while True:
            reply = replies.receive()
            if reply.correlation_id == request_id:
                return reply.properties["status-code"], reply.properties["status-description"]

    def authorise(self, credentials, address=None):
        """Puts a token for the credentials' queue, or for another entity of
        it (dead_letter(queue)): each entity needs a token of its own."""
        code, text = self.put_token(token_for(credentials), address or credentials.queue)
        if code not in (200, 202):
            raise AssertionError(f"put-token refused: {code} {text}")

    def receiver(self, address, credit=0, settle_second=False):
        """A peek-lock receiver link on a queue or dead_letter(queue). With
        credit 0 it grants credit only as receive() asks (or through
        .link.flow). settle_second asks for rcv-settle-mode second."""
        # A name of its own: a refused link's name may not be free yet.
        options = [_SettleSecond()] if settle_second else None
        return self.conn.create_receiver(address, credit=credit, name=f"{address}-{uuid.uuid4()}",
                                         options=options)

    @staticmethod
    def receive(receiver, timeout=False):
        """(message, its delivery) of the next message; the delivery stays
        unsettled until settle()."""
        message = receiver.receive(timeout=timeout)
        return message, receiver.fetcher.unsettled[-1]

    @staticmethod
    def settle(receiver, delivery, state, condition=None):
        """Settles one delivery (of receive()) with an outcome, in any order;
        condition goes with a rejection. Sent at the next wait (barrier())."""
        receiver.fetcher.unsettled.remove(delivery)
        if condition is not None:
            delivery.local.condition = condition
        delivery.update(state)
        delivery.settle()

    def wait(self, predicate, timeout=15, what="a condition"):
        """Runs the connection until predicate() is true."""
        self.conn.wait(predicate, timeout=timeout, msg=f"waiting for {what}")

    def management(self, address, request):
        """The ManagementReply to a request Message sent to <address>/$management."""
        if address not in self._management:
            reply_to = f"management-reply-{uuid.uuid4()}"
            self._management[address] = (
                self.conn.create_sender(f"{address}/$management"),
                self.conn.create_receiver(f"{address}/$management", credit=5,
                                          options=_Target(reply_to)),
                reply_to)
        sender, replies, reply_to = self._management[address]
        request.id = request.id or str(uuid.uuid4())
        request.reply_to = reply_to
        sender.send(request)
        while True:
            reply = replies.receive()  # sent settled
            if reply.correlation_id == request.id:
                return ManagementReply(reply)

    def renew_locks(self, address, tokens, operation=RENEW_LOCK):
        """Asks <address>/$management to renew the locks of the tokens (uuid.UUID)."""
        from proton import Array, Data, Message, UNDESCRIBED
        return self.management(address, Message(
            properties={"operation": operation},
            body={"lock-tokens": Array(UNDESCRIBED, Data.UUID, *tokens)}))

    def barrier(self):
        """Returns once the stand-in has handled everything sent before on
        this connection, and whatever it sent in answer has arrived: a
        put-token round trip, answered in order."""
        self.put_token("not-a-token", audience=entity("barrier"))

    def close(self):
        try:
            self.conn.close()
        except Exception:  # already gone: closing is best effort
            pass


class _SettleSecond:
    """A receiver link option: rcv-settle-mode second."""

    def test(self, link):
        return link.is_receiver

    def apply(self, link):
        from proton import Link
        link.rcv_settle_mode = Link.RCV_SECOND


class _Target:
    """A receiver link option: the link's target address (where $cbs replies go)."""

    def __init__(self, address):
        self.address = address

    def test(self, link):
        return link.is_receiver

    def apply(self, link):
        link.target.address = self.address
