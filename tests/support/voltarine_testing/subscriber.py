"""The one WebSocket subscriber application of the tests, the campaign and
the demo (Debian's python3-websockets), on a thread of its own.

Subscriber(port, subscriber_id, message_types=None, reconnect=False)
connects to the program's /feed with the subscriber id (and, when given, the
message types it wants) and keeps every payload received, in order, in
`messages` (and the time.time() each came in `received_at`). `connected` is
set once the first connection is open; `connections` counts them. Without
reconnect it tries to connect for up to 60 s and reads that one connection
until it ends; with reconnect it stays with the program across its restarts:
whenever the server goes away it connects again with the same subscriber id,
until closed.
"""
import asyncio
import threading
import time

import websockets

CONNECT_PATIENCE_SECONDS = 60  # without reconnect


class Subscriber:
    def __init__(self, port, subscriber_id, message_types=None, reconnect=False):
        query = f"subscriberId={subscriber_id}"
        if message_types is not None:
            query += f"&messageTypes={message_types}"
        self.url = f"ws://127.0.0.1:{port}/feed?{query}"
        self.reconnect = reconnect
        self.messages = []
        self.received_at = []
        self.connections = 0
        self.connected = threading.Event()
        self.cond = threading.Condition()
        self.loop = asyncio.new_event_loop()
        self.stopping = None
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(),),
                                       daemon=True)
        self.thread.start()

    async def _connect(self, stop):
        """A connection, or None once stopping (or, without reconnect, past
        the patience)."""
        deadline = time.time() + CONNECT_PATIENCE_SECONDS
        while not self.stopping.is_set():
            try:
                return await websockets.connect(self.url, max_size=None, ping_interval=None,
                                                close_timeout=1, open_timeout=5)
            except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
                if not self.reconnect and time.time() > deadline:
                    return None
                await asyncio.wait([stop], timeout=0.2)
        return None

    async def _run(self):
        self.stopping = asyncio.Event()
        stop = asyncio.ensure_future(self.stopping.wait())
        while not self.stopping.is_set():
            ws = await self._connect(stop)
            if ws is None:
                return
            with self.cond:
                self.connections += 1
            self.connected.set()
            reader = asyncio.ensure_future(self._read(ws))
            await asyncio.wait([reader, stop], return_when=asyncio.FIRST_COMPLETED)
            reader.cancel()
            await ws.close()
            if not self.reconnect:
                await stop
                return

    async def _read(self, ws):
        try:
            async for message in ws:
                with self.cond:
                    self.messages.append(message)
                    self.received_at.append(time.time())
                    self.cond.notify_all()
        except websockets.exceptions.WebSocketException:
            pass  # the server went away (with reconnect: connect again)

    def count(self):
        with self.cond:
            return len(self.messages)

    def wait_for(self, count, timeout=60):
        """Whether `count` payloads have come within timeout seconds."""
        deadline = time.time() + timeout
        with self.cond:
            while len(self.messages) < count:
                left = deadline - time.time()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    def close(self):
        if self.stopping is not None:
            self.loop.call_soon_threadsafe(self.stopping.set)
        self.thread.join(timeout=10)
