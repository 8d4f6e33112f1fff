"""What the script tests ask of the namespaces scripts/netns-run gives them."""

import os


def dev_shm_is_private():
    """Whether /dev/shm is netns-run's own tmpfs, not the machine's."""
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            if fields[4] == "/dev/shm" and fields[fields.index("-") + 2] == "orvane-shm":
                return True
    return False


def ipc_namespace_is_private():
    """Whether this process's IPC namespace is not that of the process that started netns-run:
    True when an ancestor has another one, False when every ancestor shares it, None when no
    ancestor can be looked at."""
    ours = os.readlink("/proc/self/ns/ipc")
    pid = os.getpid()
    looked = False
    while pid > 1:
        try:
            with open("/proc/%d/status" % pid) as status:
                pid = next(int(line.split()[1]) for line in status if line.startswith("PPid:"))
            if pid <= 1:
                break
            looked = True
            if os.readlink("/proc/%d/ns/ipc" % pid) != ours:
                return True
        except (OSError, StopIteration):
            break
    return False if looked else None
