"""Processor time of the machine's processes, read from /proc, for the benches."""
import os


def _stats():
    """Every process now running: pid -> (program name, the fields of /proc/PID/stat after the name)."""
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        stats[int(entry)] = (stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split())
    return stats


def _ms(ticks):
    return ticks * 1000 / os.sysconf("SC_CLK_TCK")


def process_table():
    """Every process now running: pid -> (parent pid, program name, processor milliseconds used)."""
    return {pid: (int(f[1]), name, _ms(int(f[11]) + int(f[12]))) for pid, (name, f) in _stats().items()}


def process_starts():
    """Every process now running: pid -> (parent pid, program name, start in ms after the machine's boot)."""
    return {pid: (int(f[1]), name, _ms(int(f[19]))) for pid, (name, f) in _stats().items()}


def tree_time(root):
    """Processor milliseconds used so far by `root` and every process ever under it, those that have
    ended and been waited for included (their time is counted in whoever waited for them)."""
    table = {pid: (int(f[1]), _ms(sum(int(v) for v in f[11:15]))) for pid, (name, f) in _stats().items()}
    used = 0.0
    for pid, (parent, ms) in table.items():
        at = pid
        while at in table and at != root:
            at = table[at][0]
        if at == root:
            used += ms
    return used
