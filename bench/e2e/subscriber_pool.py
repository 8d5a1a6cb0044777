"""Many WebSocket subscriber applications on one thread.

The harness's Subscriber keeps every message and runs a thread and an event
loop each; for a hundred subscribers that only count what they receive, one
event loop holding all the connections costs far less CPU beside the program
under test. Uses Debian's python3-websockets, as the harness does.
"""
import asyncio
import threading
import time

import websockets


class SubscriberPool:
    def __init__(self, port, subscriber_ids, connect_timeout=60):
        self.urls = [f"ws://127.0.0.1:{port}/feed?subscriberId={s}" for s in subscriber_ids]
        self.received = [0] * len(self.urls)
        self.bytes = 0
        self.connected = 0
        self.failed = 0
        self.connect_timeout = connect_timeout
        self.all_connected = threading.Event()
        self.loop = asyncio.new_event_loop()
        self.stopping = asyncio.Event()  # bound to the loop at its first use there
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(),),
                                       daemon=True)
        self.thread.start()

    async def _run(self):
        tasks = [asyncio.ensure_future(self._one(i, url)) for i, url in enumerate(self.urls)]
        await self.stopping.wait()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    def _counted(self, ok):
        if ok:
            self.connected += 1
        else:
            self.failed += 1
        if self.connected + self.failed == len(self.urls):
            self.all_connected.set()

    async def _one(self, index, url):
        deadline = time.time() + self.connect_timeout
        while True:
            try:
                ws = await websockets.connect(url, max_size=None, ping_interval=None,
                                              close_timeout=1)
                break
            except (OSError, websockets.exceptions.InvalidHandshake):
                if time.time() > deadline:
                    self._counted(False)
                    return
                await asyncio.sleep(0.2)
        self._counted(True)
        try:
            async for message in ws:
                self.received[index] += 1
                self.bytes += len(message)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            await ws.close()

    def wait_connected(self, timeout=60):
        """True when every subscriber has connected."""
        return self.all_connected.wait(timeout) and self.failed == 0

    def close(self):
        self.loop.call_soon_threadsafe(self.stopping.set)
        self.thread.join(timeout=20)
