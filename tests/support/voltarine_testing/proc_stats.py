"""What /proc tells about a running process: CPU time (whole process and per
thread) and resident memory."""
import os

TICK = os.sysconf("SC_CLK_TCK")


def _stat_fields(path):
    with open(path) as f:
        text = f.read()
    comm_end = text.rindex(")")
    return text[text.index("(") + 1:comm_end], text[comm_end + 2:].split()


def cpu_seconds(pid):
    """User + system CPU seconds of a process (all its threads); None if gone."""
    try:
        _, fields = _stat_fields(f"/proc/{pid}/stat")
    except (OSError, ValueError):
        return None
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def _per_thread(pid, read):
    """{thread id: read(tid)} of a process's threads, leaving out those that
    ended meanwhile (read raises OSError or ValueError, or returns None)."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return {}
    out = {}
    for tid in tids:
        try:
            value = read(tid)
        except (OSError, ValueError):
            continue
        if value is not None:
            out[int(tid)] = value
    return out


def thread_cpu(pid):
    """{thread id: CPU seconds} of a process's threads."""
    def read(tid):
        _, fields = _stat_fields(f"/proc/{pid}/task/{tid}/stat")
        return (int(fields[11]) + int(fields[12])) / TICK
    return _per_thread(pid, read)


def memory_kib(pid):
    """{"VmRSS": KiB, "VmHWM": KiB, "Threads": n} of a process; {} if gone."""
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("VmRSS", "VmHWM", "Threads"):
                    out[name] = int(value.split()[0])
    except OSError:
        pass
    return out


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def schedstat(pid, tid=None):
    """(ns on a CPU, ns waiting on a run queue, times scheduled in) of a
    process's main thread or of one of its threads; None if gone."""
    path = f"/proc/{pid}/task/{tid}/schedstat" if tid else f"/proc/{pid}/schedstat"
    try:
        with open(path) as f:
            on_cpu, waiting, slices = (int(v) for v in f.read().split()[:3])
    except (OSError, ValueError):
        return None
    return on_cpu, waiting, slices


def thread_names(pid):
    """{thread id: name} of a process's threads (what the program named them)."""
    def read(tid):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    return _per_thread(pid, read)


def thread_schedstats(pid):
    """{thread id: schedstat} of a process's threads."""
    return _per_thread(pid, lambda tid: schedstat(pid, tid))
