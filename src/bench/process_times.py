"""Processor time of the machine's processes, read from /proc, for the benches."""
import os


def process_table():
    """Every process now running: pid -> (parent pid, program name, processor milliseconds used)."""
    tick = os.sysconf("SC_CLK_TCK")
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), name, (int(fields[11]) + int(fields[12])) * 1000 / tick)
    return table


def process_starts():
    """Every process now running: pid -> (parent pid, program name, start in ms after the machine's boot)."""
    tick = os.sysconf("SC_CLK_TCK")
    starts = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        starts[int(entry)] = (int(fields[1]), name, int(fields[19]) * 1000 / tick)
    return starts


def tree_time(root):
    """Processor milliseconds used so far by `root` and every process ever under it, those that have
    ended and been waited for included (their time is counted in whoever waited for them)."""
    tick = os.sysconf("SC_CLK_TCK")
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), sum(int(v) for v in fields[11:15]) * 1000 / tick)
    used = 0.0
    for pid, (parent, ms) in table.items():
        at = pid
        while at in table and at != root:
            at = table[at][0]
        if at == root:
            used += ms
    return used
