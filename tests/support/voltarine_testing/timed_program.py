"""The harness's Program, also noting when each line arrived, for the
benchmarks: when each "Saved" line came, and the first line holding a text."""
import time

from voltarine_testing.harness import Program

SAVED_PREFIX, SAVED_SUFFIX = "Message ", " Saved"


class TimedProgram(Program):
    """The harness's Program, also noting when each line arrived."""

    def __init__(self, *args, **kwargs):
        self.times = {"out": [], "err": []}
        self.saved_times = []
        super().__init__(*args, **kwargs)

    def _collect(self, key, stream):
        for raw in stream:
            now = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines[key].append(line)
                self.times[key].append(now)
                if key == "out" and line.startswith(SAVED_PREFIX) and line.endswith(SAVED_SUFFIX):
                    self.saved_times.append(now)
                self.cond.notify_all()
        with self.cond:
            self.readers_done += 1
            self.cond.notify_all()

    def wait_saved(self, count, deadline, step=0.25):
        """The messages saved so far, and whether waiting is over (count
        saved, the program ended or the deadline passed); otherwise waits up
        to `step` seconds for the next line first."""
        with self.cond:
            saved = len(self.saved_times)
            if saved >= count or self.readers_done == 2 or time.monotonic() > deadline:
                return saved, True
            self.cond.wait(step)
            return len(self.saved_times), False

    def first_time(self, key, text):
        with self.cond:
            for line, t in zip(self.lines[key], self.times[key]):
                if text in line:
                    return t
        return None
