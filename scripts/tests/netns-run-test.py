#!/usr/bin/env python3
"""Tests of scripts/netns-run: what its command shares with the machine and what it does not.

Runs inside scripts/netns-run itself (ctest starts it so): the JACK servers it starts and kills
fill the registry of that run's private /dev/shm, and the registry lock it holds is that run's
own, never the machine's.
"""

import ctypes
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from private_shm import dev_shm_is_private, ipc_namespace_is_private

NETNS_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netns-run")
JACK_MAX_SERVERS = 8
START_TIMEOUT = 20  # seconds for a JACK server to accept clients
# The System V semaphore JACK locks its registry with, one per IPC namespace.
JACK_REGISTRY_LOCK_KEY = 0x282929
IPC_CREAT = 0o1000
SETVAL = 16


def root_is_mount_point():
    """Whether / is a mount point here (it is not in a chroot made with debootstrap)."""
    with open("/proc/self/mountinfo") as mounts:
        return any(line.split()[4] == "/" for line in mounts)


def start_jack_server(name, log, seconds=START_TIMEOUT):
    """A dummy JACK server named NAME, once it accepts clients; None when it ended first or did
    not accept them within SECONDS."""
    environment = dict(os.environ, JACK_NO_AUDIO_RESERVATION="1")
    server = subprocess.Popen(["jackd", "-n", name, "-r", "-d", "dummy", "-r", "48000"],
                              stdout=log, stderr=subprocess.STDOUT, env=environment)
    waiter = subprocess.run(["jack_wait", "-s", name, "-w", "-t", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if waiter.returncode != 0 or server.poll() is not None:
        server.kill()
        server.wait()
        return None
    return server


def start_jack_server_inside_netns_run():
    """Whether a JACK server started by a command of a netns-run of its own accepts clients:
    the command's status, and what it printed."""
    script = ('export JACK_NO_AUDIO_RESERVATION=1; '
              'jackd -n orvane-inside -r -d dummy -r 48000 >/dev/null 2>&1 & server=$!; '
              'jack_wait -s orvane-inside -w -t %d >/dev/null 2>&1; status=$?; '
              'kill -TERM $server; wait $server; exit $status' % START_TIMEOUT)
    result = subprocess.run([NETNS_RUN, "sh", "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True)
    return result.returncode, result.stdout


def hold_jack_registry_lock():
    """Takes JACK's registry lock in this IPC namespace, as a JACK process stopped while it held
    the lock would; returns what lets it go again."""
    libc = ctypes.CDLL(None, use_errno=True)
    lock = libc.semget(JACK_REGISTRY_LOCK_KEY, 1, IPC_CREAT | 0o666)
    if lock < 0 or libc.semctl(lock, 0, SETVAL, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "JACK's registry lock: " + os.strerror(error))
    return lambda: libc.semctl(lock, 0, SETVAL, 1)


@unittest.skipUnless(os.environ.get("ORVANE_NETNS") == "1", "runs inside scripts/netns-run")
class NetnsRunTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(dev_shm_is_private(), "netns-run gave no private /dev/shm")
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def test_files_in_dev_shm_are_not_shared_with_the_command(self):
        outside = tempfile.NamedTemporaryFile(dir="/dev/shm", prefix="orvane-outside-")
        self.addCleanup(outside.close)
        inside_name = "/dev/shm/orvane-inside-%d" % os.getpid()
        users = [[]]
        # A developer who is not root: netns-run maps them to root in a user namespace.
        if os.getuid() == 0 and shutil.which("setpriv"):
            try:
                pwd.getpwnam("nobody")
                users.append(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"])
            except KeyError:
                pass
        for user in users:
            with self.subTest(user=" ".join(user) or "as this user"):
                result = subprocess.run(
                    user + ["env", "TMPDIR=/tmp", NETNS_RUN, "sh", "-c",
                            'ls -A /dev/shm; touch "$1"', "sh", inside_name],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
                if user and result.returncode in (126, 127):
                    self.skipTest("nobody cannot run netns-run from here: " + result.stderr)
                if user and result.returncode != 0 and "unshare" in result.stderr:
                    self.skipTest("this machine gives users no namespaces: " + result.stderr)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "", "the command saw /dev/shm's files")
                self.assertFalse(os.path.exists(inside_name), "the command's file came out")

    @unittest.skipUnless(shutil.which("jackd") and shutil.which("jack_wait"), "needs jackd2")
    def test_a_jack_server_starts_while_the_registry_outside_is_full_of_dead_servers(self):
        # JACK gives a dead server's slot only to a server of the same name: eight servers
        # killed outright fill the registry here for good.
        with open(os.path.join(self.folder.name, "jackd.log"), "w") as log:
            for index in range(JACK_MAX_SERVERS):
                server = start_jack_server("orvane-filler-%d" % index, log)
                self.assertIsNotNone(server, "filler %d did not start" % index)
                server.kill()
                server.wait()
            late = start_jack_server("orvane-one-too-many", log)
            if late is not None:
                late.kill()
                late.wait()
        with open(log.name) as lines:
            self.assertIsNone(late, "a ninth server started beside eight dead ones")
            self.assertIn("Too many servers already active", lines.read())

        status, output = start_jack_server_inside_netns_run()
        self.assertEqual(status, 0, "no JACK server started inside netns-run: " + output)

    @unittest.skipUnless(shutil.which("jackd") and shutil.which("jack_wait"), "needs jackd2")
    def test_a_jack_server_starts_while_the_registry_lock_outside_is_held(self):
        # The lock held here, where the test runs, never the machine's.
        private = ipc_namespace_is_private()
        if private is None:
            self.skipTest("cannot tell this IPC namespace from the machine's")
        self.assertTrue(private, "netns-run gave no IPC namespace of its own")
        self.addCleanup(hold_jack_registry_lock())
        with open(os.path.join(self.folder.name, "jackd.log"), "w") as log:
            blocked = start_jack_server("orvane-blocked", log, seconds=3)
        self.assertIsNone(blocked, "a server started here while the registry lock was held")
        status, output = start_jack_server_inside_netns_run()
        self.assertEqual(status, 0, "a JACK server inside netns-run waited for the lock outside: "
                         + output)

    @unittest.skipUnless(os.getuid() == 0 and shutil.which("chroot") and root_is_mount_point(),
                         "makes a chroot of its own: needs root, chroot and / a mount point")
    def test_the_command_runs_in_a_chroot_whose_root_is_no_mount_point(self):
        # A root folder on a tmpfs of this test's own mount namespace, with the system's files
        # bound into it, as a chroot made with debootstrap: / in there is no mount point.
        # /dev bound in: /dev/shm lies on a mount the chroot sees, and it gets its own tmpfs.
        # /dev/shm a folder of the chroot's root: netns-run says the command shares it.
        cases = [("with /dev bound", "mount --rbind /dev \"$root/dev\"", True),
                 ("with /dev/shm a plain folder", "mkdir \"$root/dev/shm\"", False)]
        setup = (
            'set -e; mount --make-rprivate /; mount -t tmpfs orvane-chroot "$1"; root=$1/root; '
            'mkdir -p "$root/usr" "$root/etc" "$root/proc" "$root/dev" "$root/scripts"; '
            'mkdir -m 1777 "$root/tmp"; for link in bin lib lib64 sbin; do '
            '[ -L /$link ] && ln -s "$(readlink /$link)" "$root/$link"; done; '
            'mount --rbind /usr "$root/usr"; mount --rbind /etc "$root/etc"; '
            'mount --rbind /proc "$root/proc"; mount --bind "$2" "$root/scripts"; %s; '
            'touch "$root/dev/shm/orvane-outside"; '
            'exec chroot "$root" env TMPDIR=/tmp /scripts/netns-run sh -c '
            '\'ls -A /dev/shm; [ "$(cat /proc/self/net/dev | grep -c :)" -eq 1 ]\'')
        scripts = os.path.dirname(NETNS_RUN)
        for name, dev, private in cases:
            with self.subTest(name):
                result = subprocess.run(
                    ["unshare", "--mount", "sh", "-c", setup % dev, "setup", self.folder.name,
                     os.path.realpath(scripts)],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                if private:
                    self.assertEqual(result.stdout, "", "the command saw /dev/shm's files")
                    self.assertNotIn("warning", result.stderr)
                else:
                    self.assertEqual(result.stdout, "orvane-outside\n")
                    self.assertIn("netns-run: warning: /dev/shm lies on a mount outside this root",
                                  result.stderr)

    @unittest.skipUnless(root_is_mount_point(), "shares mounts from /: needs / a mount point")
    def test_the_private_dev_shm_does_not_show_where_mounts_are_shared(self):
        # Mounts shared with a namespace outside, as systemd sets them up: the command's tmpfs
        # shows there only if netns-run forgot to make its mount point private.
        script = ('mount --make-rshared /; grep -c " orvane-shm " /proc/$$/mountinfo; '
                  '"$1" sh -c \'grep -c " orvane-shm " /proc/$0/mountinfo\' $$ || true')
        result = subprocess.run(["unshare", "--mount", "--propagation", "unchanged", "sh", "-c",
                                 script, "shared", NETNS_RUN],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True)
        before, during = (result.stdout.split() + ["", ""])[:2]
        self.assertEqual(during, before, "tmpfs mounts outside before and while it ran: "
                         + result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
