"""The campaign's service manager.

Supervisor plays the part a service manager plays in production: whenever the
program is not running (it ended by itself, was killed, or was stopped), it
starts it again after a short backoff, until told to stop. Each run is the
harness's Program (the loopback build under a pseudo-terminal, the database
password typed at its prompt). Every run's end is recorded: its exit status,
when, and whether the campaign caused it (a fault) or the program ended by
itself.

The campaign's subscriber application is voltarine_testing.subscriber's, with
reconnect: it stays with the program across its restarts.
"""
import os
import signal
import subprocess
import threading
import time

from voltarine_testing.harness import Program

BACKOFF_SECONDS = 1.0


class Run:
    """One run of the program: its Program, start time, and how it ended."""

    def __init__(self, program):
        self.program = program
        self.started = time.time()
        self.typed = False     # the password was typed at its prompt
        self.ended = None      # time.time() once its end was seen
        self.status = None     # exit status (negative: the signal that ended it)
        self.cause = None      # "kill-9", "sigterm", or None when it ended by itself


class Supervisor:
    def __init__(self, args, home, password):
        self.args, self.home, self.password = args, home, password
        self.runs = []
        self.cond = threading.Condition()
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        self.thread.start()

    # -- the loop ------------------------------------------------------------------
    def _current(self):
        with self.cond:
            return self.runs[-1] if self.runs else None

    def _loop(self):
        while True:
            with self.cond:
                if self.stopping:
                    return
            program = Program(self.args, self.home)
            run = Run(program)
            with self.cond:
                self.runs.append(run)
                self.cond.notify_all()
            try:
                program.type_password(self.password)
                run.typed = True
            except (AssertionError, OSError):
                pass  # it ended before asking: recorded below like any other end
            status = program.proc.wait()
            program.stop()  # closes the terminal, takes the last lines
            with self.cond:
                run.ended, run.status = time.time(), status
                self.cond.notify_all()
                if self.cond.wait_for(lambda: self.stopping, timeout=BACKOFF_SECONDS):
                    return

    # -- what the faults and the campaign do to it ------------------------------------
    @staticmethod
    def _started(run):
        """Past its start-up: the password typed and a first log line written
        (the program installs its stop handlers before it logs anything; a
        signal before then ends it as the signal's default would)."""
        return run.typed and bool(run.program.lines["err"])

    def wait_running(self, timeout):
        """The current run once its process is alive and past its start-up;
        None when there was none within timeout seconds."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            run = self._current()
            if run and self._started(run) and run.program.proc.poll() is None:
                return run
            time.sleep(0.05)
        return None

    def settled_for(self):
        """Seconds the current run has been alive past its password prompt
        (0 when none is)."""
        run = self._current()
        if run and run.typed and run.program.proc.poll() is None:
            return time.time() - run.started
        return 0

    def lines_printed(self):
        """Standard output lines of every run so far (stored, already stored,
        not accounted for): a redelivery only shows here."""
        with self.cond:
            runs = list(self.runs)
        return sum(len(r.program.lines["out"]) for r in runs)

    def wait_next_start(self, after, timeout):
        """The time of the first run started after `after`; None on timeout."""
        with self.cond:
            ok = self.cond.wait_for(lambda: self.runs and self.runs[-1].started > after, timeout)
            return self.runs[-1].started if ok else None

    def signal_run(self, run, sig, cause):
        run.cause = cause
        try:
            os.kill(run.program.proc.pid, sig)
        except ProcessLookupError:
            pass

    def terminate(self, run, cause="sigterm", grace=20):
        """Sends SIGTERM and waits for the end (SIGKILL after `grace` seconds).
        Returns (exit status, seconds taken to end)."""
        sent = time.time()
        self.signal_run(run, signal.SIGTERM, cause)
        try:
            status = run.program.proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            run.program.proc.kill()
            status = run.program.proc.wait()
        return status, time.time() - sent

    def stop(self, timeout=60):
        """Stops restarting and ends the current run with SIGTERM (once it is
        past its start-up, or has had 15 s to get there); returns
        (exit status, seconds) of that end, or None when none was running."""
        with self.cond:
            self.stopping = True
            self.cond.notify_all()
        result = None
        deadline = time.time() + timeout
        while self.thread.is_alive() and time.time() < deadline:
            run = self._current()  # the loop may have started one more just now
            if run and run.program.proc.poll() is None and (self._started(run) or time.time() - run.started > 15):
                result = self.terminate(run, cause="final sigterm")
            self.thread.join(timeout=0.2)
        return result
