"""What the driver scripts of the fault tests look up about the processes
they started."""
import os


def simulators():
    # Simulator hosts under this process (Ray's processes are its descendants).
    kids = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            kids.setdefault(int(fields[1]), []).append((int(entry), fields[0]))
    found, todo = [], [os.getpid()]
    while todo:
        for pid, state in kids.get(todo.pop(), []):
            todo.append(pid)
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"orvanta_core.sim.serve" in f.read() and state != "Z":
                        found.append(pid)
            except OSError:
                pass
    return found
