"""What the script tests ask of the mount namespace scripts/netns-run gives them."""


def dev_shm_is_private():
    """Whether /dev/shm is netns-run's own tmpfs, not the machine's."""
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            if fields[4] == "/dev/shm" and fields[fields.index("-") + 2] == "orvane-shm":
                return True
    return False
