"""The AMQP 1.0 side of the stand-in, on Qpid Proton's Python container.

A client connects over TLS with SASL ANONYMOUS and opens with the namespace's
host name. It then proves its rights the claims-based way: it sends
put-token requests to the `$cbs` node and reads the replies on a receiver
link from `$cbs`. A token accepted for an entity (a queue, or its dead-letter
sub-queue `<queue>/$deadletterqueue`: each needs a token of its own) lets
that connection attach receiver links to the entity until the token
expires (a newer put-token extends it); then the links are force-detached.
Only one connection at a time may hold receiver links on an entity.

Deliveries are peek-lock, as Service Bus does them: a message sent is locked
for the queue's lock duration from the moment it goes out on the link,
whether or not the client's application has read it. The delivery tag is
the lock token. Accepted completes the message; released or modified
abandons it (available again, delivery count + 1); rejected dead-letters
it. A lock that expires counts as a failed delivery too, and a message whose
count reaches the queue's max_delivery_count moves to the sub-queue. A link
or connection that ends keeps its locks until they expire. An outcome that
arrives after its lock is gone changes nothing. The `<entity>/$management`
node renews locks (com.microsoft:renew-lock).

The service's own clean-ups are played too: a receiver link with nothing
transferred for the queue's link_idle_timeout is detached; a connection
with no put-token accepted within --cbs-deadline seconds of its open, or
with no link but $cbs's for --connection-idle-timeout seconds, is closed.

Refusals are the ones Service Bus gives and a client must tell apart: detach
with amqp:not-found, amqp:unauthorized-access, amqp:resource-locked or
amqp:link:detach-forced; put-token replies with status-code 401 or 404;
renew-lock replies with statusCode 401, 400 or 410 (texts.py has the words).

Threads: everything runs on the container's thread. Other threads hand work
over with `call`, which waits for the answer.
"""
import heapq
import logging
import secrets
import threading
import time

from proton import (UNDESCRIBED, Array, Condition, Data, Delivery, Handler, Link, Message,
                    Terminus, int32, symbol, timestamp)
from proton.reactor import ApplicationEvent, EventInjector

from . import queues, texts

CBS = "$cbs"
DEAD_LETTER_SUFFIX = "/$deadletterqueue"
MANAGEMENT_SUFFIX = "/$management"
RENEW_LOCK = "com.microsoft:renew-lock"
FLUSH_DELAY = 0.05  # seconds a change of state may wait before it is written
FLUSH_BATCH = 2000  # ... or this many changes
REQUEST_CREDIT = 20  # credit kept on the links that bring $cbs and $management requests
TICK = 0.05  # seconds between looks at lock expiries and idle links and connections
DEFAULT_CBS_DEADLINE = 20.0
DEFAULT_CONNECTION_IDLE_TIMEOUT = 300.0

log = logging.getLogger("iris-standin")


class _Connection:
    """What the stand-in knows of one AMQP connection."""

    def __init__(self, conn):
        self.conn = conn
        self.open = True
        self.opened = time.monotonic()
        self.token_accepted = False  # any put-token accepted yet
        self.expiry = {}  # entity -> expiry (epoch seconds) of the newest token accepted
        self.links = {}  # entity -> [our sender links delivering it]
        self.reply_links = []  # our sender links from $cbs
        self.management_links = []  # our links to and from <entity>/$management
        self.replies = []  # (node, reply_to, Message) waiting for a reply link with credit
        self.other_links = set()  # links but $cbs's: while there are none, the connection idles
        self.idle_since = self.opened


class _QueueLink:
    """One of our sender links on a queue or sub-queue."""

    def __init__(self, queue, entity, dead_letter, connection):
        self.queue = queue
        self.entity = entity
        self.dead_letter = dead_letter
        self.connection = connection
        self.deliveries = {}  # delivery tag -> _Lock (held, or lost and awaiting a late outcome)
        self.last_transfer = time.monotonic()


class _Lock:
    __slots__ = ("tag", "queue", "entity", "message", "until")

    def __init__(self, tag, queue, entity, message, until):
        self.tag = tag  # the delivery tag (16 characters in 0x00-0x7f)
        self.queue = queue  # queues.Queue
        self.entity = entity
        self.message = message
        self.until = until  # epoch seconds


class _Timer:
    def __init__(self, action):
        self.action = action

    def on_timer_task(self, event):
        self.action()


class _Call:
    def __init__(self, fn):
        self.fn = fn
        self.done = threading.Event()
        self.result = None
        self.error = None

    def run(self):
        try:
            self.result = self.fn()
        except Exception as e:  # handed back to the calling thread
            self.error = e
        self.done.set()


class Broker(Handler):
    def __init__(self, registry, store, signer, host_name, cbs_deadline=DEFAULT_CBS_DEADLINE,
                 connection_idle_timeout=DEFAULT_CONNECTION_IDLE_TIMEOUT):
        super().__init__()
        self.registry = registry
        self.store = store
        self.signer = signer
        self.host_name = host_name
        self.cbs_deadline = cbs_deadline
        self.connection_idle_timeout = connection_idle_timeout
        self.container = None
        self.connections = set()  # open _Connection
        self.holders = {}  # entity -> the _Connection holding receiver links on it
        self.locks = {}  # delivery tag -> _Lock, for the locks held now
        self._expiries = []  # heap of (until, n, tag); stale entries are skipped
        self._pushed = 0
        self._injector = EventInjector()
        self._flush_armed = False
        self._stopping = False

    # --- Wiring --------------------------------------------------------------

    def attach(self, container):
        self.container = container
        container.selectable(self._injector)

    def call(self, fn, timeout=60):
        """Runs fn() on the container's thread and returns its result (any
        thread but that one)."""
        c = _Call(fn)
        self._injector.trigger(ApplicationEvent("standin_call", subject=c))
        if not c.done.wait(timeout):
            raise TimeoutError("the AMQP thread did not answer")
        if c.error is not None:
            raise c.error
        return c.result

    def call_soon(self, fn):
        """Has fn() run on the container's thread, without waiting."""
        self._injector.trigger(ApplicationEvent("standin_call", subject=_Call(fn)))

    def on_standin_call(self, event):
        event.subject.run()

    def on_reactor_init(self, event):
        self.container.schedule(TICK, _Timer(self._tick))

    def journal(self, queue, message):
        """queues.Queue's journal: the change is written within FLUSH_DELAY."""
        self.store.note(queue, message)
        if self.store.pending() >= FLUSH_BATCH:
            self.store.flush()
        elif not self._flush_armed:
            self._flush_armed = True
            self.container.schedule(FLUSH_DELAY, _Timer(self._flush))

    def _flush(self):
        self._flush_armed = False
        self.store.flush()

    def stop(self, acceptors):
        """Ends serving: closes the listeners and every connection, writes
        what is pending and lets the container's run() return."""
        self._stopping = True
        for a in acceptors:
            a.close()
        self.drop_connections()
        self.store.flush()
        self._injector.close()
        self.container.stop()

    # --- What the admin API asks for (container thread) -------------------------

    def deliver(self, entity):
        """Sends available messages of the entity on its links while they have credit."""
        queue_name, dead_letter = split_entity(entity)[:2]
        q = self.registry.queues.get(queue_name)
        holder = self.holders.get(entity)
        if q is None or holder is None:
            return
        links = holder.links.get(entity, [])
        sent = True
        while sent and q.has_available(dead_letter):
            sent = False
            for link in links:
                if link.credit > 0 and q.has_available(dead_letter):
                    self._send(link, q, q.take(dead_letter))
                    sent = True

    def deliver_queue(self, queue_name):
        """deliver() for the queue and its sub-queue."""
        self.deliver(queue_name)
        self.deliver(queue_name + DEAD_LETTER_SUFFIX)

    def connections_on(self, entity):
        return 1 if entity in self.holders else 0

    def drop_connections(self):
        """Closes every connection's transport at once, with no AMQP close:
        to the client it is a network fault."""
        dropped = 0
        for c in list(self.connections):
            transport = c.conn.transport
            self._forget(c)
            if transport is not None:
                transport.close_tail()
                transport.close_head()
            dropped += 1
        return dropped

    def close_connections(self, condition, description=None):
        """Closes every connection with an AMQP close carrying the condition
        (by default with the text of an idle connection's close)."""
        text = description or texts.idle_connection(self.connection_idle_timeout)
        closed = 0
        for c in list(self.connections):
            self._close_connection(c, condition, text)
            closed += 1
        return closed

    def detach(self, entity, cause):
        """Force-detaches every receiver link on the entity as the service
        does on its own: cause "idle" (IdleTimerExpired) or "token"
        (RenewToken; the connections' tokens for the entity are forgotten)."""
        q = self.registry.queues[split_entity(entity)[0]]
        detached = 0
        for state in list(self.connections):
            if cause == "token" and state.expiry.pop(entity, None) is not None:
                detached += self._token_detach(state, entity)
            elif cause == "idle":
                for link in list(state.links.get(entity, [])):
                    self._end_queue_link(link, condition=Condition(
                        texts.DETACH_FORCED, texts.idle_link(link.name, q.settings.link_idle_timeout)))
                    detached += 1
        return detached

    # --- Time: locks, idle links and connections ---------------------------------

    def _tick(self):
        if self._stopping:
            return
        try:
            self._expire_locks(time.time())
            self._check_idle(time.monotonic())
        finally:
            self.container.schedule(TICK, _Timer(self._tick))

    def _expire_locks(self, now):
        touched = set()
        while self._expiries and self._expiries[0][0] <= now:
            _, _, tag = heapq.heappop(self._expiries)
            lock = self.locks.get(tag)
            if lock is None or lock.until > now:
                continue  # settled, or renewed (a later entry stands for it)
            del self.locks[tag]
            lock.queue.settle(lock.message, queues.EXPIRE)
            touched.add(lock.queue.name)
        for name in touched:
            self.deliver_queue(name)

    def _check_idle(self, now):
        for state in list(self.connections):
            if not state.token_accepted and now - state.opened >= self.cbs_deadline:
                self._close_connection(state, texts.UNAUTHORIZED,
                                       texts.no_token_in_time(self.cbs_deadline))
                continue
            if state.idle_since is not None and now - state.idle_since >= self.connection_idle_timeout:
                self._close_connection(state, texts.CONNECTION_FORCED,
                                       texts.idle_connection(self.connection_idle_timeout))
                continue
            for entity, links in list(state.links.items()):
                timeout = self.registry.queues[split_entity(entity)[0]].settings.link_idle_timeout
                for link in list(links):
                    if now - link.standin.last_transfer >= timeout:
                        self._end_queue_link(link, condition=Condition(
                            texts.DETACH_FORCED, texts.idle_link(link.name, timeout)))

    def _hold(self, lock):
        self.locks[lock.tag] = lock
        self._pushed += 1
        heapq.heappush(self._expiries, (lock.until, self._pushed, lock.tag))

    def _new_tag(self):
        # A lock token is 16 bytes. Proton's Python binding takes a tag as
        # text and sends it UTF-8 encoded, so each byte is kept below 0x80.
        while True:
            tag = "".join(chr(b & 0x7f) for b in secrets.token_bytes(16))
            if tag not in self.locks:
                return tag

    # --- Connections and sessions -------------------------------------------------

    def on_connection_bound(self, event):
        event.transport.sasl().allowed_mechs("ANONYMOUS")

    def on_connection_remote_open(self, event):
        conn = event.connection
        state = _Connection(conn)
        conn.standin = state
        self.connections.add(state)
        conn.container = "iris-standin"
        conn.open()
        if conn.remote_hostname != self.host_name or self._stopping:
            conn.condition = Condition(
                texts.NOT_FOUND, f"The host name in the open frame must be '{self.host_name}', "
                                 f"not '{conn.remote_hostname}'.")
            conn.close()
            self._forget(state)

    def on_connection_remote_close(self, event):
        self._forget_conn(event.connection)
        event.connection.close()

    def on_transport_closed(self, event):
        if event.connection is not None:
            self._forget_conn(event.connection)

    def on_session_remote_open(self, event):
        event.session.open()

    def on_session_remote_close(self, event):
        state = self._state_of(event.connection)
        if state is not None:
            for link in self._links_of(state):
                if link.session == event.session:
                    self._link_gone(state, link)
        event.session.close()

    def _close_connection(self, state, condition, description):
        conn = state.conn
        self._forget(state)
        conn.condition = Condition(condition, description)
        conn.close()

    # --- Links ------------------------------------------------------------------------

    def on_link_remote_open(self, event):
        link = event.link
        state = self._state_of(event.connection)
        if state is None or not state.open:
            return
        if link.is_receiver:  # the client sends
            address = link.remote_target.address
            if address == CBS:
                self._open(link)
                link.flow(REQUEST_CREDIT)
            elif split_entity(entity_path(address, self.host_name))[2]:
                if self._open_management_link(link, state, address):
                    link.flow(REQUEST_CREDIT)
            else:
                self._refuse(link, texts.UNAUTHORIZED,
                             "Unauthorized access. 'Send' claim(s) are required to perform this operation.")
        else:
            address = link.remote_source.address
            if address == CBS:
                self._open(link)
                state.reply_links.append(link)
            elif split_entity(entity_path(address, self.host_name))[2]:
                self._open_management_link(link, state, address)
            else:
                self._open_queue_link(link, state)

    def on_link_remote_close(self, event):
        self._remote_ended(event)
        event.link.close()

    def on_link_remote_detach(self, event):
        self._remote_ended(event)
        event.link.detach()

    def _remote_ended(self, event):
        state = self._state_of(event.connection)
        if state is not None:
            self._link_gone(state, event.link)

    def _link_gone(self, state, link):
        """Forgets a link that ended (its locks stay until they expire)."""
        if getattr(link, "standin", None) is not None:
            self._end_queue_link(link, close=False)
        if link in state.reply_links:
            state.reply_links.remove(link)
        if link in state.management_links:
            state.management_links.remove(link)
        self._other_link(state, link, False)

    def _links_of(self, state):
        return ([l for links in state.links.values() for l in links]
                + state.reply_links + state.management_links)

    def _other_link(self, state, link, present):
        if present:
            state.other_links.add(link)
        else:
            state.other_links.discard(link)
        if state.other_links:
            state.idle_since = None
        elif state.idle_since is None:
            state.idle_since = time.monotonic()

    def on_link_flow(self, event):
        link = event.link
        if not link.is_sender:
            return
        ql = getattr(link, "standin", None)
        if ql is not None:
            self.deliver(ql.entity)
            if link.drain_mode and link.credit > 0:
                link.drained()
        else:
            state = self._state_of(event.connection)
            if state is not None:
                self._send_replies(state)

    def _open(self, link):
        link.source.copy(link.remote_source)
        link.target.copy(link.remote_target)
        link.open()

    def _refuse(self, link, condition, description):
        # As Service Bus does: an attach with no terminus, then the detach.
        terminus = link.source if link.is_sender else link.target
        terminus.type = Terminus.UNSPECIFIED
        link.open()
        link.condition = Condition(condition, description)
        link.close()

    def _open_management_link(self, link, state, address):
        queue_name, dead_letter, _ = split_entity(entity_path(address, self.host_name))
        entity = entity_key(queue_name, dead_letter)
        if queue_name not in self.registry.queues:
            self._refuse(link, texts.NOT_FOUND, texts.not_found(self.entity(entity)))
            return False
        link.standin_management = entity
        self._open(link)
        state.management_links.append(link)
        self._other_link(state, link, True)
        return True

    def _open_queue_link(self, link, state):
        queue_name, dead_letter, _ = split_entity(entity_path(link.remote_source.address,
                                                              self.host_name))
        entity = entity_key(queue_name, dead_letter)
        if queue_name not in self.registry.queues:
            self._refuse(link, texts.NOT_FOUND, texts.not_found(self.entity(entity)))
            return
        expiry = state.expiry.get(entity)
        if expiry is None or expiry <= time.time():
            self._refuse(link, texts.UNAUTHORIZED, texts.listen_required(self.entity(entity)))
            return
        holder = self.holders.get(entity)
        if holder is not None and holder is not state:
            self._refuse(link, texts.LOCKED, texts.ANOTHER_CONNECTION)
            return
        link.standin = _QueueLink(queue_name, entity, dead_letter, state)
        self._open(link)
        link.snd_settle_mode = (Link.SND_SETTLED if link.remote_snd_settle_mode == Link.SND_SETTLED
                                else Link.SND_UNSETTLED)
        link.rcv_settle_mode = (Link.RCV_SECOND if link.remote_rcv_settle_mode == Link.RCV_SECOND
                                else Link.RCV_FIRST)
        self.holders[entity] = state
        state.links.setdefault(entity, []).append(link)
        self._other_link(state, link, True)
        self.deliver(entity)

    def _end_queue_link(self, link, close=True, condition=None):
        """Takes a queue link out of service. Its locks are kept until they
        expire; when it was the connection's last link on the entity, the
        entity is free for another connection."""
        ql = getattr(link, "standin", None)
        if ql is None:
            return
        link.standin = None
        ql.deliveries.clear()
        state = ql.connection
        links = state.links.get(ql.entity, [])
        if link in links:
            links.remove(link)
        if not links:
            state.links.pop(ql.entity, None)
            if self.holders.get(ql.entity) is state:
                del self.holders[ql.entity]
        self._other_link(state, link, False)
        if close:
            if condition is not None:
                link.condition = condition
            link.close()

    # --- Deliveries -------------------------------------------------------------------

    def _send(self, link, q, m):
        ql = link.standin
        settled = link.snd_settle_mode == Link.SND_SETTLED
        msg = Message(id=m.message_id, subject=m.subject, inferred=m.body_kind == "data",
                      body=m.body if m.body_kind == "data" else m.body.decode("utf-8", "replace"))
        properties = {}
        if m.source_file_name is not None:
            properties["source_file_name"] = m.source_file_name
        if m.dead_lettered:
            if m.dead_letter_reason is not None:
                properties["DeadLetterReason"] = m.dead_letter_reason
            if m.dead_letter_description is not None:
                properties["DeadLetterErrorDescription"] = m.dead_letter_description
        if properties:
            msg.properties = properties
        until = time.time() + q.settings.lock_duration
        annotations = {symbol("x-opt-enqueued-time"): timestamp(m.enqueued_ms),
                       symbol("x-opt-sequence-number"): m.seq}
        if not settled:
            annotations[symbol("x-opt-locked-until")] = timestamp(int(until * 1000))
        msg.annotations = annotations
        msg.delivery_count = m.delivery_count
        tag = self._new_tag()
        msg.send(link, tag=tag)
        ql.last_transfer = time.monotonic()
        if settled:
            q.settle(m, queues.COMPLETE)  # receive-and-delete
        else:
            lock = _Lock(tag, q, ql.entity, m, until)
            ql.deliveries[tag] = lock
            self._hold(lock)

    def on_delivery(self, event):
        delivery = event.delivery
        link = delivery.link
        if link.is_receiver:
            self._receive_request(link, delivery, event.connection)
            return
        ql = getattr(link, "standin", None)
        lock = ql.deliveries.get(delivery.tag) if ql is not None else None
        if lock is None:
            if delivery.settled:
                delivery.settle()
            return
        outcome, reason, description = outcome_of(delivery)
        if outcome is None:
            return
        del ql.deliveries[delivery.tag]
        answer = link.rcv_settle_mode == Link.RCV_SECOND and not delivery.settled
        if self.locks.get(delivery.tag) is lock:
            del self.locks[delivery.tag]
            lock.queue.settle(lock.message, outcome, reason, description)
            if answer:
                delivery.update(delivery.remote_state)
            delivery.settle()
            if outcome != queues.COMPLETE:
                self.deliver_queue(lock.queue.name)
        else:
            lock.queue.count("lost_lock_settlements")
            if answer:
                delivery.local.condition = Condition(texts.LOCK_LOST, texts.LOCK_INVALID)
                delivery.update(Delivery.REJECTED)
            delivery.settle()

    # --- Requests: $cbs and $management ---------------------------------------------

    def _receive_request(self, link, delivery, conn):
        if not delivery.readable or delivery.partial:
            return
        request = Message()
        try:
            request.decode(link.recv(delivery.pending))
            outcome = Delivery.ACCEPTED
        except Exception:  # what a client sends must not end the stand-in
            outcome = Delivery.REJECTED
        link.advance()
        delivery.update(outcome)
        delivery.settle()
        if link.credit < REQUEST_CREDIT // 2:
            link.flow(REQUEST_CREDIT - link.credit)
        state = self._state_of(conn)
        if state is None or not state.open or outcome != Delivery.ACCEPTED:
            return
        node = getattr(link, "standin_management", None)
        if node is None:
            code, description = self._put_token(state, request)
            reply = Message(correlation_id=request.id, address=request.reply_to,
                            properties={"status-code": int32(code),
                                        "status-description": description})
            node = CBS
        else:
            reply = self._management(state, node, request)
        if request.reply_to is None:
            log.info("a request to %s without reply-to: not answered", node)
            return
        state.replies.append((node, request.reply_to, reply))
        self._send_replies(state)

    def _put_token(self, state, request):
        """(status code, description) of one request to $cbs."""
        props = request.properties or {}
        if props.get("operation") != "put-token":
            return 400, f"Bad request: the operation '{props.get('operation')}' is not supported."
        if props.get("type") not in ("jwt", "servicebus.windows.net:sastoken"):
            return 400, f"Bad request: the token type '{props.get('type')}' is not supported."
        token = request.body
        if isinstance(token, (bytes, bytearray, memoryview)):
            token = bytes(token).decode("utf-8", "replace")
        claims, refusal = self.signer.check(token)
        if claims is None:
            return 401, refusal
        audience = props.get("name")
        prefix = f"sb://{self.host_name}/"
        if not isinstance(audience, str) or not audience.startswith(prefix):
            return 401, f"InvalidAudience: The token audience '{audience}' is not valid."
        queue_name, dead_letter, management = split_entity(audience[len(prefix):].strip("/"))
        entity = entity_key(queue_name, dead_letter)
        if queue_name not in self.registry.queues or management:
            return 404, texts.not_found(self.entity(entity))
        client = self.registry.clients.get(claims.get("appid"))
        if client is None or client.queue != queue_name:
            return 401, f"Unauthorized: the token does not grant access to '{self.entity(entity)}'."
        state.expiry[entity] = claims["exp"]
        state.token_accepted = True
        self.container.schedule(max(0.0, claims["exp"] - time.time()) + 0.05,
                                _Timer(lambda: self._expire_token(state, entity)))
        return 202, "Accepted"

    def _management(self, state, entity, request):
        """The reply to one request to <entity>/$management."""
        def reply(code, description, body=None, condition=None):
            properties = {"statusCode": int32(code), "statusDescription": description}
            if condition is not None:
                properties["errorCondition"] = symbol(condition)
            return Message(correlation_id=request.id, address=request.reply_to,
                           properties=properties, body=body)

        now = time.time()
        expiry = state.expiry.get(entity)
        if expiry is None or expiry <= now:
            return reply(401, texts.listen_required(self.entity(entity) + MANAGEMENT_SUFFIX))
        operation = (request.properties or {}).get("operation")
        if operation != RENEW_LOCK:
            return reply(400, texts.unsupported_operation(operation))
        if request.id is None:
            return reply(400, "The request has no message-id.")
        body = request.body
        tokens = body.get("lock-tokens") if isinstance(body, dict) else None
        if not isinstance(tokens, Array) or tokens.type != Data.UUID:
            return reply(400, "The request's body must be a map whose 'lock-tokens' is an array "
                              "of uuid.")
        held = [self._lock_of(token, entity, now) for token in tokens.elements]
        if None in held:
            return reply(410, texts.LOCK_INVALID, condition=texts.LOCK_LOST)
        q = self.registry.queues[split_entity(entity)[0]]
        until = now + q.settings.lock_duration
        for lock in held:
            lock.until = until
            self._pushed += 1
            heapq.heappush(self._expiries, (until, self._pushed, lock.tag))
        q.count("renewals", len(held))
        stamp = timestamp(int(until * 1000))
        return reply(200, "OK", body={"expirations": Array(UNDESCRIBED, Data.TIMESTAMP,
                                                           *[stamp] * len(held))})

    def _lock_of(self, token, entity, now):
        """The lock held now on the entity whose token (a uuid) is given, or
        None. The token is the delivery tag read as a .NET Guid does
        (uuid.UUID(bytes_le=tag)), as Azure's clients send it."""
        raw = token.bytes_le
        if max(raw) >= 0x80:
            return None
        lock = self.locks.get(raw.decode("ascii"))
        if lock is None or lock.entity != entity or lock.until <= now:
            return None
        return lock

    def _send_replies(self, state):
        waiting = []
        for node, reply_to, reply in state.replies:
            link = self._reply_link(state, node, reply_to)
            if link is None:
                waiting.append((node, reply_to, reply))
                continue
            delivery = reply.send(link)
            delivery.settle()
        state.replies = waiting

    @staticmethod
    def _reply_link(state, node, reply_to):
        """A reply link of the node with credit, the one whose target is
        reply_to if any."""
        if node == CBS:
            links = state.reply_links
        else:
            links = [l for l in state.management_links
                     if l.is_sender and l.standin_management == node]
        open_links = [l for l in links if l.credit > 0]
        for link in open_links:
            if link.remote_target.address == reply_to:
                return link
        return open_links[0] if open_links else None

    def _expire_token(self, state, entity):
        if not state.open:
            return
        expiry = state.expiry.get(entity)
        if expiry is None or expiry > time.time():
            return  # renewed meanwhile, or forgotten
        del state.expiry[entity]
        self._token_detach(state, entity)

    def _token_detach(self, state, entity):
        links = list(state.links.get(entity, []))
        for link in links:
            self._end_queue_link(link, condition=Condition(
                texts.DETACH_FORCED, texts.token_expired_link(link.name, self.entity(entity))))
        return len(links)

    # --- Helpers -------------------------------------------------------------------------

    def entity(self, name):
        return f"sb://{self.host_name}/{name}"

    @staticmethod
    def _state_of(conn):
        return getattr(conn, "standin", None) if conn is not None else None

    def _forget_conn(self, conn):
        state = self._state_of(conn)
        if state is not None:
            self._forget(state)

    def _forget(self, state):
        if not state.open:
            return
        state.open = False
        self.connections.discard(state)
        for links in list(state.links.values()):
            for link in list(links):
                self._end_queue_link(link, close=False)
        state.reply_links.clear()
        state.management_links.clear()
        state.other_links.clear()
        state.replies.clear()


def entity_path(address, host_name):
    """The entity path in a link's address: the bare path, or the path after
    the namespace's host in a full address."""
    address = address or ""
    for scheme in ("amqps://", "sb://"):
        if address.startswith(scheme + host_name + "/"):
            address = address[len(scheme + host_name + "/"):]
    return address.strip("/")


def split_entity(path):
    """(queue name, dead-letter sub-queue?, management node?) of an entity
    path. The suffixes are matched without regard to case, as Service Bus
    matches `$DeadLetterQueue`."""
    management = path.lower().endswith(MANAGEMENT_SUFFIX)
    if management:
        path = path[:-len(MANAGEMENT_SUFFIX)]
    dead_letter = path.lower().endswith(DEAD_LETTER_SUFFIX)
    if dead_letter:
        path = path[:-len(DEAD_LETTER_SUFFIX)]
    return path, dead_letter, management


def entity_key(queue_name, dead_letter):
    return queue_name + DEAD_LETTER_SUFFIX if dead_letter else queue_name


def outcome_of(delivery):
    """(what the receiver's disposition does to the message, dead-letter
    reason, description); the first is None when it brings no outcome yet.
    A rejection's reason and description come from its error's info
    (DeadLetterReason, DeadLetterErrorDescription, as Azure's clients send
    them), else from the error's condition and description."""
    state = delivery.remote_state
    if state == Delivery.ACCEPTED:
        return queues.COMPLETE, None, None
    if state == Delivery.REJECTED:
        error = delivery.remote.condition
        reason = description = None
        if error is not None:
            info = error.info if isinstance(error.info, dict) else {}
            reason = info.get("DeadLetterReason", error.name)
            description = info.get("DeadLetterErrorDescription", error.description)
            reason = None if reason is None else str(reason)
            description = None if description is None else str(description)
        return queues.DEADLETTER, reason, description
    if state in (Delivery.RELEASED, Delivery.MODIFIED):
        return queues.ABANDON, None, None
    if delivery.settled:
        return queues.ABANDON, None, None  # settled with no outcome: Service Bus abandons the lock
    return None, None, None
