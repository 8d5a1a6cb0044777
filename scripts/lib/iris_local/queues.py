"""Queues, their clients and their messages, in memory.

Each queue has a dead-letter sub-queue (`<queue>/$deadletterqueue`). A
message is in one of six states:

  available             in the queue, waiting for a receiver
  locked                sent on a link of the queue; waiting for an outcome or
                        for its lock to expire
  completed             accepted: gone for good (only the counts are kept)
  deadlettered          in the sub-queue, waiting for a receiver there
  deadletter_locked     sent on a link of the sub-queue
  deadletter_completed  accepted from the sub-queue

A lock given up (released or modified by the receiver, or expired) makes the
message available again with its delivery count one higher, as Service Bus
does; when that count reaches the queue's max_delivery_count, the message
moves to the sub-queue instead (reason MaxDeliveryCountExceeded). A rejected
message moves there at once. In the sub-queue a message is never
dead-lettered again: a lock given up there makes it available in the
sub-queue with its count one higher. Available messages go out in
sequence-number order.

The locks themselves (token, expiry, link) are the broker's business
(broker.py); this module knows only that a message is locked.

Everything here runs on the AMQP container's thread; nothing is locked.
Each change that must outlive the process is reported to `journal` (the
Store) as it happens; locks are never written down, so a message locked when
the process dies is available again (in its queue or sub-queue) at the next
start.
"""
import heapq
import secrets
import time
from dataclasses import dataclass

AVAILABLE, LOCKED, COMPLETED = "available", "locked", "completed"
DEADLETTERED, DEADLETTER_LOCKED, DEADLETTER_COMPLETED = (
    "deadlettered", "deadletter_locked", "deadletter_completed")
STATES = (AVAILABLE, LOCKED, COMPLETED, DEADLETTERED, DEADLETTER_LOCKED, DEADLETTER_COMPLETED)
FINISHED = (COMPLETED, DEADLETTER_COMPLETED)

# What happens to a locked message: the receiver's outcome, or its lock expiring.
COMPLETE, ABANDON, DEADLETTER, EXPIRE = "complete", "abandon", "deadletter", "expire"

MAX_DELIVERY_REASON = "MaxDeliveryCountExceeded"

# The queue settings that POST /queues may give, and their defaults (Service
# Bus's: a lock of 1 minute, at most 5; ten deliveries; links idle 10 minutes).
DEFAULT_LOCK_DURATION = 60.0
MAX_LOCK_DURATION = 300.0
DEFAULT_MAX_DELIVERY_COUNT = 10
DEFAULT_LINK_IDLE_TIMEOUT = 600.0


@dataclass
class Message:
    seq: int
    message_id: str
    subject: str | None
    source_file_name: str | None
    body: bytes | None  # the bytes sent; None once finished
    body_kind: str  # "data" (a data section, as IRIS sends) or "value" (an AMQP string)
    enqueued_ms: int
    delivery_count: int = 0
    state: str = AVAILABLE
    body_form: str = "plain"  # how the admin item's body became `body`
    dead_letter_reason: str | None = None
    dead_letter_description: str | None = None

    @property
    def dead_lettered(self):
        return self.state in (DEADLETTERED, DEADLETTER_LOCKED, DEADLETTER_COMPLETED)


@dataclass
class Client:
    client_id: str
    secret: str
    queue: str
    token_lifetime: int


@dataclass
class Settings:
    lock_duration: float = DEFAULT_LOCK_DURATION  # seconds
    max_delivery_count: int = DEFAULT_MAX_DELIVERY_COUNT
    link_idle_timeout: float = DEFAULT_LINK_IDLE_TIMEOUT  # seconds


@dataclass
class Counters:
    """Events counted over a queue's life (and kept in the store)."""
    deliveries: int = 0  # transfers on links of the queue
    abandoned: int = 0  # locks given up by the receiver: released, modified, settled bare
    lock_expiries: int = 0  # locks that ran out
    renewals: int = 0  # locks renewed through $management
    lost_lock_settlements: int = 0  # outcomes that came after their lock was gone
    dead_letter_deliveries: int = 0  # transfers on links of the sub-queue


def file_name_id(subject, enqueued_ms):
    """A message id of the IRIS Archive's file-name form:
    <SUBJECT>_<yyyymmddHHMM of the enqueue time, UTC>_<12 hex digits>.json."""
    stamp = time.strftime("%Y%m%d%H%M", time.gmtime(enqueued_ms / 1000))
    return f"{subject or 'UNKNOWN'}_{stamp}_{secrets.token_hex(6)}.json"


class Queue:
    def __init__(self, name, journal, next_seq=1, settings=None, counters=None):
        self.name = name
        self.journal = journal
        self.next_seq = next_seq
        self.settings = settings or Settings()
        self.counters = counters or Counters()
        self.messages = {}  # seq -> Message
        self.counts = dict.fromkeys(STATES, 0)
        self._ready = {False: [], True: []}  # dead-letter? -> heap of sequence numbers

    def restore(self, message):
        """Adds a message read back from the store (or just published)."""
        if message.state == LOCKED:
            message.state = AVAILABLE
        elif message.state == DEADLETTER_LOCKED:
            message.state = DEADLETTERED
        self.messages[message.seq] = message
        self.counts[message.state] += 1
        if message.state in (AVAILABLE, DEADLETTERED):
            heapq.heappush(self._ready[message.state == DEADLETTERED], message.seq)

    def publish(self, items, now_ms=None):
        """Makes Messages of admin items (already checked) and queues them.
        The caller writes them down before it answers."""
        now_ms = int(time.time() * 1000) if now_ms is None else now_ms
        made = []
        for item in items:
            m = Message(seq=self.next_seq,
                        message_id=item.get("message_id") or file_name_id(item.get("subject"), now_ms),
                        subject=item.get("subject"), source_file_name=item.get("source_file_name"),
                        body=item["body_bytes"], body_kind=item.get("body_kind", "data"),
                        body_form=item.get("body_form", "plain"), enqueued_ms=now_ms)
            self.next_seq += 1
            self.restore(m)
            made.append(m)
        return made

    def has_available(self, dead_letter=False):
        self._drop_stale(dead_letter)
        return bool(self._ready[dead_letter])

    def take(self, dead_letter=False):
        """Locks and returns the next available message of the queue (or of
        its sub-queue), or None."""
        self._drop_stale(dead_letter)
        ready = self._ready[dead_letter]
        if not ready:
            return None
        m = self.messages[heapq.heappop(ready)]
        self._move(m, DEADLETTER_LOCKED if dead_letter else LOCKED)
        if dead_letter:
            self.counters.dead_letter_deliveries += 1
        else:
            self.counters.deliveries += 1
        return m

    def settle(self, message, outcome, reason=None, description=None):
        """Applies an outcome (or an expired lock, EXPIRE) to a locked message.
        reason and description go with DEADLETTER."""
        if message.state not in (LOCKED, DEADLETTER_LOCKED):
            return
        in_sub_queue = message.state == DEADLETTER_LOCKED
        if outcome == COMPLETE:
            self._move(message, DEADLETTER_COMPLETED if in_sub_queue else COMPLETED)
            message.body = None
        elif outcome == DEADLETTER and not in_sub_queue:
            self._dead_letter(message, reason, description)
        else:
            # Given up: abandoned, expired, or rejected in the sub-queue
            # (which has no sub-queue of its own).
            message.delivery_count += 1
            if outcome == EXPIRE:
                self.counters.lock_expiries += 1
            elif outcome == ABANDON:
                self.counters.abandoned += 1
            if in_sub_queue:
                self._make_available(message, True)
            elif message.delivery_count >= self.settings.max_delivery_count:
                self._dead_letter(message, MAX_DELIVERY_REASON,
                                  f"Message could not be consumed after "
                                  f"{self.settings.max_delivery_count} delivery attempts.")
            else:
                self._make_available(message, False)
        self.journal(self, message)

    def count(self, event, n=1):
        """Counts an event that changes no message (renewals, lost-lock settlements)."""
        setattr(self.counters, event, getattr(self.counters, event) + n)
        self.journal(self, None)

    def status(self):
        c, s = self.counts, self.settings
        return {"available": c[AVAILABLE], "locked": c[LOCKED], "completed": c[COMPLETED],
                "deadlettered": c[DEADLETTERED] + c[DEADLETTER_LOCKED],
                "deadletter_locked": c[DEADLETTER_LOCKED],
                "deadletter_completed": c[DEADLETTER_COMPLETED],
                **vars(self.counters),
                "lock_duration": s.lock_duration, "max_delivery_count": s.max_delivery_count,
                "link_idle_timeout": s.link_idle_timeout}

    def listing(self):
        return [{"message_id": m.message_id,
                 "state": DEADLETTERED if m.state == DEADLETTER_LOCKED else m.state,
                 "locked": m.state in (LOCKED, DEADLETTER_LOCKED),
                 "delivery_count": m.delivery_count, "sequence_number": m.seq,
                 "subject": m.subject, "body_form": m.body_form,
                 "dead_letter_reason": m.dead_letter_reason,
                 "dead_letter_description": m.dead_letter_description}
                for _, m in sorted(self.messages.items())]

    def _dead_letter(self, message, reason, description):
        message.dead_letter_reason = reason
        message.dead_letter_description = description
        self._make_available(message, True)

    def _make_available(self, message, dead_letter):
        self._move(message, DEADLETTERED if dead_letter else AVAILABLE)
        heapq.heappush(self._ready[dead_letter], message.seq)

    def _move(self, message, state):
        self.counts[message.state] -= 1
        self.counts[state] += 1
        message.state = state

    def _drop_stale(self, dead_letter):
        # A sequence number stays in its heap until popped; skip those that
        # left the state some other way.
        ready = self._ready[dead_letter]
        wanted = DEADLETTERED if dead_letter else AVAILABLE
        while ready and self.messages[ready[0]].state != wanted:
            heapq.heappop(ready)


class Registry:
    """Every queue and client, by name and by client id."""

    def __init__(self, journal):
        self.journal = journal
        self.queues = {}
        self.clients = {}

    def add_queue(self, name, **kwargs):
        q = Queue(name, self.journal, **kwargs)
        self.queues[name] = q
        return q

    def define(self, queue, client_id, secret, token_lifetime, settings=None):
        """Creates the queue and its client, or updates the client's secret and
        token lifetime and the queue's settings (those given: a dict of
        Settings fields). Returns an error text when the client id already
        belongs to another queue or the queue to another client."""
        owner = self.clients.get(client_id)
        if owner and owner.queue != queue:
            return f"client '{client_id}' already reads queue '{owner.queue}'"
        for c in self.clients.values():
            if c.queue == queue and c.client_id != client_id:
                return f"queue '{queue}' already belongs to client '{c.client_id}'"
        q = self.queues.get(queue) or self.add_queue(queue)
        for key, value in (settings or {}).items():
            setattr(q.settings, key, value)
        self.clients[client_id] = Client(client_id, secret, queue, token_lifetime)
        return None
