"""The stand-in's state on disk: one sqlite3 file in WAL mode.

Clients, queues (with their settings) and published messages are written
and committed before the admin call that made them is answered, so nothing
published is lost to a kill -9. Changes of state (completed, abandoned with
a higher delivery count, dead-lettered with its reason) and the queues'
counters are gathered and committed in batches by `flush`, which the server
calls on a short timer: a change lost in a crash only means one more
delivery, which a peek-lock receiver must tolerate anyway. Locks are not
written: a message locked at a crash is available again after the restart.

A dead-lettered message keeps its body (it can be read from the sub-queue);
a completed one loses it. A store file of an earlier version of the
stand-in gets the columns it lacks when it is opened; its dead-lettered
messages had their bodies dropped, so they come back as already completed
from the sub-queue.

Used only on the AMQP container's thread.
"""
import logging
import os
import sqlite3
import time

from . import queues

FINISHED_KEPT_MS = 3 * 24 * 3600 * 1000  # IRIS keeps a message 3 days

SCHEMA = """
CREATE TABLE IF NOT EXISTS clients (
  client_id TEXT PRIMARY KEY, secret TEXT NOT NULL, queue TEXT NOT NULL,
  token_lifetime INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS queues (
  name TEXT PRIMARY KEY, next_seq INTEGER NOT NULL,
  deliveries INTEGER NOT NULL, abandoned INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages (
  queue TEXT NOT NULL, seq INTEGER NOT NULL, message_id TEXT NOT NULL,
  subject TEXT, source_file_name TEXT, body BLOB, body_kind TEXT NOT NULL,
  enqueued_ms INTEGER NOT NULL, delivery_count INTEGER NOT NULL, state TEXT NOT NULL,
  PRIMARY KEY (queue, seq));
"""

# Columns added since the first version of the file, made when missing.
ADDED_COLUMNS = {
    "queues": [
        ("lock_duration", f"REAL NOT NULL DEFAULT {queues.DEFAULT_LOCK_DURATION}"),
        ("max_delivery_count", f"INTEGER NOT NULL DEFAULT {queues.DEFAULT_MAX_DELIVERY_COUNT}"),
        ("link_idle_timeout", f"REAL NOT NULL DEFAULT {queues.DEFAULT_LINK_IDLE_TIMEOUT}"),
        ("lock_expiries", "INTEGER NOT NULL DEFAULT 0"),
        ("renewals", "INTEGER NOT NULL DEFAULT 0"),
        ("lost_lock_settlements", "INTEGER NOT NULL DEFAULT 0"),
        ("dead_letter_deliveries", "INTEGER NOT NULL DEFAULT 0"),
    ],
    "messages": [
        ("body_form", "TEXT NOT NULL DEFAULT 'plain'"),
        ("dead_letter_reason", "TEXT"),
        ("dead_letter_description", "TEXT"),
    ],
}

QUEUE_COLUMNS = ("name", "next_seq", "deliveries", "abandoned", "lock_duration",
                 "max_delivery_count", "link_idle_timeout", "lock_expiries", "renewals",
                 "lost_lock_settlements", "dead_letter_deliveries")
MESSAGE_COLUMNS = ("queue", "seq", "message_id", "subject", "source_file_name", "body",
                   "body_kind", "enqueued_ms", "delivery_count", "state", "body_form",
                   "dead_letter_reason", "dead_letter_description")

log = logging.getLogger("iris-standin")


def _insert(table, columns, verb="INSERT"):
    return f"{verb} INTO {table} ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})"


def _stored_state(state):
    """The state written down: a lock does not outlive the process."""
    return {queues.LOCKED: queues.AVAILABLE,
            queues.DEADLETTER_LOCKED: queues.DEADLETTERED}.get(state, state)


class Store:
    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.execute("PRAGMA journal_mode=WAL")
        # NORMAL: a commit survives the process being killed, though not a
        # power cut; that is enough for a stand-in.
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.executescript(SCHEMA)
        self._add_missing_columns()
        self._changed = {}  # (queue name, seq) -> (queue, message), not yet written
        self._touched = {}  # queue name -> queue whose counters changed

    def _add_missing_columns(self):
        for table, columns in ADDED_COLUMNS.items():
            present = {row[1] for row in self.db.execute(f"PRAGMA table_info({table})")}
            for name, declaration in columns:
                if name not in present:
                    self.db.execute(f"ALTER TABLE {table} ADD COLUMN {name} {declaration}")

    def load(self, registry):
        """Fills an empty Registry from the file, leaving out finished
        messages older than a queue's message lifetime (they only fed the
        counts, and would make each start slower)."""
        cutoff = int(time.time() * 1000) - FINISHED_KEPT_MS
        with self._transaction():
            self.db.execute("DELETE FROM messages WHERE state IN (?, ?) AND enqueued_ms < ?",
                            (*queues.FINISHED, cutoff))
            # Dead-lettered by an earlier version, which dropped the body.
            dropped = self.db.execute(
                "UPDATE messages SET state = ? WHERE state IN (?, ?) AND body IS NULL",
                (queues.DEADLETTER_COMPLETED, queues.DEADLETTERED, queues.DEADLETTER_LOCKED)).rowcount
        if dropped:
            log.info("%d dead-lettered messages of an earlier store have no body: "
                     "counted as completed from the sub-queue", dropped)
        for row in self.db.execute(f"SELECT {', '.join(QUEUE_COLUMNS)} FROM queues"):
            v = dict(zip(QUEUE_COLUMNS, row))
            registry.add_queue(
                v["name"], next_seq=v["next_seq"],
                settings=queues.Settings(v["lock_duration"], v["max_delivery_count"],
                                         v["link_idle_timeout"]),
                counters=queues.Counters(**{k: v[k] for k in vars(queues.Counters())}))
        for client_id, secret, queue, lifetime in self.db.execute(
                "SELECT client_id, secret, queue, token_lifetime FROM clients"):
            registry.clients[client_id] = queues.Client(client_id, secret, queue, lifetime)
        for row in self.db.execute(
                f"SELECT {', '.join(MESSAGE_COLUMNS)} FROM messages ORDER BY queue, seq"):
            v = dict(zip(MESSAGE_COLUMNS, row))
            q = registry.queues.get(v.pop("queue"))
            if q is not None:
                q.restore(queues.Message(**v))

    def save_definition(self, registry, queue_name, client_id):
        c = registry.clients[client_id]
        with self._transaction():
            self._save_queue(registry.queues[queue_name])
            self.db.execute("INSERT OR REPLACE INTO clients VALUES (?, ?, ?, ?)",
                            (c.client_id, c.secret, c.queue, c.token_lifetime))

    def save_published(self, queue, messages):
        with self._transaction():
            self.db.executemany(
                _insert("messages", MESSAGE_COLUMNS),
                [(queue.name, m.seq, m.message_id, m.subject, m.source_file_name, m.body,
                  m.body_kind, m.enqueued_ms, m.delivery_count, queues.AVAILABLE, m.body_form,
                  None, None)
                 for m in messages])
            self._save_queue(queue)

    def note(self, queue, message):
        """Remembers a change of state (or, message None, of the queue's
        counters) for the next flush: queues.Queue's journal."""
        if message is None:
            self._touched[queue.name] = queue
        else:
            self._changed[(queue.name, message.seq)] = (queue, message)

    def pending(self):
        return len(self._changed) + len(self._touched)

    def flush(self):
        if not self._changed and not self._touched:
            return
        changed, self._changed = self._changed, {}
        touched, self._touched = self._touched, {}
        rows = []
        for (name, seq), (queue, m) in changed.items():
            state = _stored_state(m.state)
            rows.append((state, m.delivery_count, m.dead_letter_reason, m.dead_letter_description,
                         state, name, seq))
            touched[name] = queue
        with self._transaction():
            # A finished message's body is of no more use.
            self.db.executemany(
                "UPDATE messages SET state = ?, delivery_count = ?, dead_letter_reason = ?,"
                " dead_letter_description = ?,"
                f" body = CASE WHEN ? IN ('{queues.COMPLETED}', '{queues.DEADLETTER_COMPLETED}')"
                " THEN NULL ELSE body END"
                " WHERE queue = ? AND seq = ?", rows)
            for q in touched.values():
                self._save_queue(q)

    def close(self):
        self.flush()
        self.db.close()

    def _save_queue(self, q):
        s, c = q.settings, q.counters
        self.db.execute(_insert("queues", QUEUE_COLUMNS, "INSERT OR REPLACE"),
                        (q.name, q.next_seq, c.deliveries, c.abandoned, s.lock_duration,
                         s.max_delivery_count, s.link_idle_timeout, c.lock_expiries, c.renewals,
                         c.lost_lock_settlements, c.dead_letter_deliveries))

    def _transaction(self):
        return _Transaction(self.db)


class _Transaction:
    def __init__(self, db):
        self.db = db

    def __enter__(self):
        self.db.execute("BEGIN")

    def __exit__(self, kind, value, tb):
        self.db.execute("COMMIT" if kind is None else "ROLLBACK")
        return False


def open_store(state_dir):
    os.makedirs(state_dir, exist_ok=True)
    return Store(os.path.join(state_dir, "iris.sqlite3"))
