#!/usr/bin/env python3
"""Tests of scripts/jack-slots.bash: the pool of JACK server names, and what it reads of JACK's
registry.

Runs inside scripts/netns-run (ctest starts it so): its locks and the JACK servers it starts
and kills live in that run's private /dev/shm.
"""

import glob
import os
import shutil
import signal
import subprocess
import unittest

from private_shm import dev_shm_is_private

SLOTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "jack-slots.bash")
# JACK's registry has 8 places; the tests run 4 at once by default, one of them with two servers.
POOL = 8
CTEST_JOBS = 4
NAMES_PER_TEST = 2

# Takes a name of the pool, prints it and holds it until its input ends.
HOLDER = """
source "$1"
jack_slot_take orvane-test-pool || { echo "none $?"; exit 0; }
# The child goes with the holder, however the holder ends.
if [ "$2" = with-child ]; then setpriv --pdeathsig KILL -- sleep 600 >/dev/null 2>&1 & fi
echo "$JACK_SLOT_NAME"
read -r _
"""


# Takes a name of the pool and prints its own process id and the name, and holds it until its
# input ends; run in another /dev/shm (a nested scripts/netns-run).
HOLDER_ELSEWHERE = """
source "$1"
jack_slot_take orvane-test-pool || exit 1
echo "$$ $JACK_SLOT_NAME"
read -r _
"""
NETNS_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netns-run")


def user_name():
    return subprocess.run(["id", "-un"], stdout=subprocess.PIPE, universal_newlines=True,
                          check=True).stdout.strip()


class Holder:
    def __init__(self, child=False):
        """CHILD: with a child process that inherits the lock's descriptor, as a JACK server
        started by run-plugin does."""
        self.process = subprocess.Popen(["bash", "-c", HOLDER, "holder", SLOTS,
                                         "with-child" if child else ""],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, universal_newlines=True)
        self.name = self.process.stdout.readline().strip()

    @property
    def errors(self):
        return self.process.stderr.read()

    def release(self):
        self.process.stdin.close()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()
        self.process.stderr.close()


@unittest.skipUnless(os.environ.get("ORVANE_NETNS") == "1", "runs inside scripts/netns-run")
class JackSlotsTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(dev_shm_is_private(), "netns-run gave no private /dev/shm")
        self.holders = []
        self.addCleanup(self.release_all)

    def release_all(self):
        for holder in self.holders:
            if not holder.process.stdout.closed:
                holder.kill()
        for path in glob.glob("/dev/shm/jack*") + glob.glob("/dev/shm/orvane-jack-*"):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def hold(self, child=False):
        holder = Holder(child)
        self.holders.append(holder)
        return holder.name

    def test_runs_at_once_take_the_pools_names_in_turn_and_a_killed_runs_name_comes_back(self):
        user = user_name()
        self.assertGreaterEqual(POOL, CTEST_JOBS * NAMES_PER_TEST)
        names = [self.hold() for _ in range(POOL)]
        self.assertEqual(names, ["orvane-test-pool-%s-%d" % (user, i) for i in range(POOL)])
        self.assertEqual(self.hold(), "none 1", "a run beyond JACK's 8 places got a name")
        # Killed outright, as by SIGKILL: its descriptor, and so its lock, go with it.
        self.holders[1].kill()
        self.assertEqual(self.hold(), names[1])
        self.holders[0].release()
        self.assertEqual(self.hold(), names[0])

    def test_a_lock_folder_another_user_made_first_is_refused_with_its_owner_named(self):
        folder = "/dev/shm/orvane-jack-%d" % os.getuid()
        stranger = 4242

        def foreign_folder():
            os.mkdir(folder, 0o777)
            os.chmod(folder, 0o777)
            os.chown(folder, stranger, stranger)

        def foreign_link():
            os.makedirs("/dev/shm/elsewhere", exist_ok=True)
            os.symlink("/dev/shm/elsewhere", folder)
            os.lchown(folder, stranger, stranger)

        def own_link():
            os.makedirs("/dev/shm/elsewhere", exist_ok=True)
            os.symlink("/dev/shm/elsewhere", folder)

        cases = [
            ("another user's folder, open to all", foreign_folder, "user 4242",
             "a folder of user 4242, not of %s: another user made it first" % user_name()),
            ("another user's link to a folder", foreign_link, "user 4242",
             "a link (of user 4242), not a folder"),
            ("a link of this user's", own_link, user_name(),
             "a link (of %s), not a folder" % user_name()),
        ]
        for name, make, owner, what in cases:
            with self.subTest(name):
                try:
                    make()
                except OSError:
                    self.skipTest("cannot make files of another user here (not root)")
                holder = Holder()
                self.holders.append(holder)
                self.assertEqual(holder.name, "none 2", name)
                holder.process.wait()
                refusal = holder.errors
                self.assertIn("holder: %s, where this user's JACK server names are locked, is %s."
                              % (folder, what), refusal, name)
                self.assertIn("Have it removed (by %s or root)" % owner, refusal, name)
                self.assertEqual(glob.glob("/dev/shm/elsewhere/*"), [], name)
                self.release_all()
                shutil.rmtree("/dev/shm/elsewhere", ignore_errors=True)

    def test_the_lock_folder_is_this_users_alone_even_when_it_was_made_open(self):
        folder = "/dev/shm/orvane-jack-%d" % os.getuid()
        os.mkdir(folder, 0o777)
        os.chmod(folder, 0o777)
        self.assertEqual(self.hold(), "orvane-test-pool-%s-0" % user_name())
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)

    @unittest.skipUnless(shutil.which("jackd") and shutil.which("jack_wait"), "needs jackd2")
    def test_each_taken_name_is_told_with_the_process_that_holds_it(self):
        user = user_name()
        self.hold()
        self.hold(child=True)
        # A server of a pool name started without its lock: the registry names its process.
        server_name = "orvane-test-pool-%s-2" % user
        environment = dict(os.environ, JACK_NO_AUDIO_RESERVATION="1")
        server = subprocess.Popen(["jackd", "-n", server_name, "-r", "-d", "dummy"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=environment)
        try:
            waited = subprocess.run(["jack_wait", "-s", server_name, "-w", "-t", "20"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertEqual(waited.returncode, 0, server_name + " did not start")
            told = subprocess.run(
                ["bash", "-c", 'source "$1"; jack_slot_holders orvane-test-pool', "holders",
                 SLOTS], stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait()
        # Each on one line, the command line's arguments joined by spaces.
        holder_command = " ".join(self.holders[0].process.args).replace("\n", " ").rstrip()
        expected = [
            "orvane-test-pool-%s-0 %d %s" % (user, self.holders[0].process.pid, holder_command),
            # Its child holds the descriptor too; only the process that took the lock is told.
            "orvane-test-pool-%s-1 %d %s with-child" % (user, self.holders[1].process.pid,
                                                       holder_command),
            "%s %d jackd -n %s -r -d dummy" % (server_name, server.pid, server_name),
        ] + ["orvane-test-pool-%s-%d - -" % (user, index) for index in range(3, POOL)]
        self.assertEqual(told.splitlines(), expected, told)

    def test_a_holder_of_a_name_in_another_dev_shm_is_told_apart_as_elsewhere(self):
        # A run in a mount namespace of its own, with a /dev/shm of its own, holds the same name:
        # it is not in this one's way, and told apart.
        user = user_name()
        elsewhere = subprocess.Popen([NETNS_RUN, "bash", "-c", HOLDER_ELSEWHERE, "elsewhere",
                                      os.path.abspath(SLOTS)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     universal_newlines=True)
        self.addCleanup(elsewhere.wait)
        self.addCleanup(elsewhere.stdin.close)
        self.addCleanup(elsewhere.stdout.close)
        elsewhere_pid, elsewhere_name = elsewhere.stdout.readline().split()
        self.assertEqual(elsewhere_name, "orvane-test-pool-%s-0" % user)
        self.assertEqual(self.hold(), elsewhere_name, "the name elsewhere took none here")
        told = subprocess.run(
            ["bash", "-c", 'source "$1"; jack_slot_holders orvane-test-pool', "holders", SLOTS],
            stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
        lines = told.splitlines()
        holder_command = " ".join(self.holders[0].process.args).replace("\n", " ").rstrip()
        self.assertEqual(lines[0], "%s %d %s" % (elsewhere_name, self.holders[0].process.pid,
                                                 holder_command), told)
        self.assertEqual(lines[1:POOL],
                         ["orvane-test-pool-%s-%d - -" % (user, index) for index in range(1, POOL)],
                         told)
        self.assertEqual([line.split()[:3] for line in lines[POOL:]],
                         [[elsewhere_name, "elsewhere", elsewhere_pid]], told)

    @unittest.skipUnless(shutil.which("jackd") and shutil.which("jack_wait"), "needs jackd2")
    def test_the_registry_lists_each_server_running_or_dead_and_how_to_clear_the_dead(self):
        environment = dict(os.environ, JACK_NO_AUDIO_RESERVATION="1")
        servers = []
        for name in ("orvane-alive", "orvane-dead"):
            servers.append(subprocess.Popen(["jackd", "-n", name, "-r", "-d", "dummy"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            env=environment))
            waited = subprocess.run(["jack_wait", "-s", name, "-w", "-t", "20"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertEqual(waited.returncode, 0, name + " did not start")
        servers[1].kill()
        servers[1].wait()
        try:
            advice = subprocess.run(
                ["bash", "-c", 'source "$1"; jack_registry_advice run-plugin', "advice", SLOTS],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                env=environment).stdout
            # The server that takes the dead one's place and stops cleanly frees it.
            lines = [line.split("run-plugin:", 1)[1].strip() for line in advice.splitlines()
                     if "timeout -s INT 3 jackd -n " in line]
            self.assertEqual(lines, ["timeout -s INT 3 jackd -n 'orvane-dead' -d dummy"], advice)
            subprocess.run(["sh", "-c", lines[0]], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=environment)
            after = subprocess.run(
                ["bash", "-c", 'source "$1"; jack_registry_servers', "servers", SLOTS],
                stdout=subprocess.PIPE, universal_newlines=True).stdout
        finally:
            servers[0].send_signal(signal.SIGTERM)
            servers[0].wait()
        user = os.getuid()
        # What helps comes first, before the slower look at each server.
        self.assertIn("registry (/dev/shm/jack-shm-registry) is full: stop a server you do not "
                      "need, or clear a dead one as below; then try again.",
                      advice.splitlines()[0], advice)
        self.assertIn("orvane-alive (user %s): running, process %d" % (user_name(), servers[0].pid),
                      advice)
        self.assertIn("orvane-dead (user %s): dead (process %d is gone)"
                      % (user_name(), servers[1].pid), advice)
        self.assertEqual(after.split(), [str(servers[0].pid), "jack-%d:orvane-alive:" % user])


if __name__ == "__main__":
    unittest.main()
