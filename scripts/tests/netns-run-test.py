#!/usr/bin/env python3
"""Tests of scripts/netns-run: what its command shares with the machine and what it does not.

Runs inside scripts/netns-run itself (ctest starts it so): the JACK servers it starts and kills
fill the registry of that run's private /dev/shm, never the machine's.
"""

import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from private_shm import dev_shm_is_private

NETNS_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netns-run")
JACK_MAX_SERVERS = 8
START_TIMEOUT = 20  # seconds for a JACK server to accept clients


def start_jack_server(name, log):
    """A dummy JACK server named NAME, once it accepts clients; None when it ended first."""
    environment = dict(os.environ, JACK_NO_AUDIO_RESERVATION="1")
    server = subprocess.Popen(["jackd", "-n", name, "-r", "-d", "dummy", "-r", "48000"],
                              stdout=log, stderr=subprocess.STDOUT, env=environment)
    waiter = subprocess.run(["jack_wait", "-s", name, "-w", "-t", str(START_TIMEOUT)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if waiter.returncode != 0 or server.poll() is not None:
        server.kill()
        server.wait()
        return None
    return server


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

        script = ('export JACK_NO_AUDIO_RESERVATION=1; '
                  'jackd -n orvane-inside -r -d dummy -r 48000 >/dev/null 2>&1 & server=$!; '
                  'jack_wait -s orvane-inside -w -t %d >/dev/null 2>&1; status=$?; '
                  'kill -TERM $server; wait $server; exit $status' % START_TIMEOUT)
        result = subprocess.run([NETNS_RUN, "sh", "-c", script], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, universal_newlines=True)
        self.assertEqual(result.returncode, 0,
                         "no JACK server started inside netns-run: " + result.stdout)


if __name__ == "__main__":
    unittest.main()
