#!/usr/bin/env python3
"""Tests of scripts/run-plugin's JACK server: what a run leaves behind when it is killed, and
what a later run finds in JACK's registry of 8 servers.

    run-plugin-jack-test.py RUN_PLUGIN ARTEFACTS WIRE_LISTENER

Runs inside scripts/netns-run (ctest starts it so): the registry it fills is its own run's
private /dev/shm, which each test empties again when none of its servers runs any more.
"""

import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from private_shm import dev_shm_is_private

RUN_PLUGIN = ARTEFACTS = WIRE_LISTENER = None
JACK_MAX_SERVERS = 8
POOL = 8  # names of JACK servers per user for runs of run-plugin (scripts/jack-slots.bash)
START_TIMEOUT = 60  # seconds for run-plugin to say the plug-in runs (jalv on a loaded machine)
END_TIMEOUT = 30    # seconds for what a killed run started to end
# Seconds for a run killed outright to be gone with all it started, its work folder too: the host
# closes the plug-in, then the tone and the server go (beside a dying server, the clients would
# wait out JACK's timeouts, 10 s and more).
KILLED_END_TIMEOUT = 8
HANG_UP_GAP = 0.05  # seconds between the two SIGHUPs a closing terminal often sends
# The programs run-plugin starts beside itself (comm is cut at 15 characters).
JACK_PROGRAMS = {"jackd", "jalv", "jack_simple_cli"}


# Takes over the orphans of its descendants under a systemd's name, and starts run-plugin
# (ARGV[1], with ARTEFACTS ARGV[2]) from a shell that has ended before it begins. Ends with
# run-plugin's status.
ADOPTER = r'''
import ctypes, os, subprocess, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(15, b"systemd", 0, 0, 0)  # PR_SET_NAME
libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
subprocess.run(["sh", "-c", '(while kill -0 $$ 2>/dev/null; do :; done; exec "$0" "$1") & exit',
                sys.argv[1], sys.argv[2]], start_new_session=True)
status = 0
while True:
    try:
        _, code = os.wait()
    except ChildProcessError:
        break
    status = os.waitstatus_to_exitcode(code)
sys.exit(status)
'''


def our_jack_processes():
    """{pid: name} of the JACK programs running in this network namespace."""
    ours = os.readlink("/proc/self/ns/net")
    found = {}
    for folder in glob.glob("/proc/[0-9]*"):
        try:
            if os.readlink(folder + "/ns/net") != ours:
                continue
            with open(folder + "/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue  # gone meanwhile, or not ours to look at
        if name in JACK_PROGRAMS:
            found[int(os.path.basename(folder))] = name
    return found


def all_gone(pids):
    """Whether none of PIDS is left, not even unreaped: JACK counts a server whose process id
    still answers (kill(pid, 0)) as running, and so does a zombie's."""
    return not any(os.path.exists("/proc/%d" % pid) for pid in pids)


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def fill_registry(count, log):
    """COUNT servers of names no run uses, each killed outright: their slots stay taken."""
    environment = dict(os.environ, JACK_NO_AUDIO_RESERVATION="1")
    for index in range(count):
        name = "orvane-filler-%d" % index
        server = subprocess.Popen(["jackd", "-n", name, "-r", "-d", "dummy"], stdout=log,
                                  stderr=subprocess.STDOUT, env=environment)
        waiter = subprocess.run(["jack_wait", "-s", name, "-w", "-t", "20"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server.kill()
        server.wait()
        if waiter.returncode != 0:
            raise AssertionError("filler server %s did not start" % name)


class Run:
    """One run of run-plugin, headless, in a session of its own; its output in a file."""

    def __init__(self, folder, name, parent=(), run_plugin=None, environment=None):
        """PARENT: a command line that starts run-plugin (its last two arguments) as a child of
        its own and waits, as `make run` does. RUN_PLUGIN: another copy of the script.
        ENVIRONMENT: variables set beside this process's. Its temporary folders go into
        FOLDER/NAME.tmp (self.tmp)."""
        self.output_path = os.path.join(folder, name + ".log")
        self.output = open(self.output_path, "w")
        self.tmp = os.path.join(folder, name + ".tmp")
        os.mkdir(self.tmp)
        environment = dict(os.environ, TMPDIR=self.tmp, **(environment or {}))
        environment.pop("DISPLAY", None)
        self.process = subprocess.Popen(list(parent) + [run_plugin or RUN_PLUGIN, ARTEFACTS],
                                        stdout=self.output,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        env=environment, start_new_session=True)

    def text(self):
        with open(self.output_path) as lines:
            return lines.read()

    def work_folders(self):
        return glob.glob(os.path.join(self.tmp, "orvane-run.*"))

    def wait_until_running(self):
        return wait_until(lambda: "Orvane sender is running" in self.text()
                          or self.process.poll() is not None, START_TIMEOUT) \
            and self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=END_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


@unittest.skipUnless(os.environ.get("ORVANE_NETNS") == "1", "runs inside scripts/netns-run")
class RunPluginJackTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(dev_shm_is_private(), "netns-run gave no private /dev/shm")
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.addCleanup(self.empty_registry)
        self.runs = []

    def empty_registry(self):
        for run in self.runs:
            run.stop()
        left = our_jack_processes()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: all_gone(left), END_TIMEOUT)
        # This /dev/shm is this test run's alone.
        for path in glob.glob("/dev/shm/jack*") + glob.glob("/dev/shm/orvane-jack-*"):
            subprocess.run(["rm", "-rf", path], check=True)

    def start(self, name, parent=(), run_plugin=None, environment=None):
        run = Run(self.folder.name, name, parent, run_plugin, environment)
        self.runs.append(run)
        return run

    def test_a_killed_run_leaves_no_jack_server_tone_host_or_folder_behind_within_seconds(self):
        run = self.start("killed")
        self.assertTrue(run.wait_until_running(), run.text())
        started = our_jack_processes()
        self.assertEqual(set(started.values()), JACK_PROGRAMS, run.text())
        self.assertEqual(len(run.work_folders()), 1)
        run.process.kill()
        run.process.wait()
        self.assertTrue(wait_until(lambda: all_gone(started) and not run.work_folders(),
                                   KILLED_END_TIMEOUT),
                        "still there %s s after run-plugin was killed: %s %s"
                        % (KILLED_END_TIMEOUT, our_jack_processes(), run.work_folders()))
        # The host closed the plug-in first.
        self.assertTrue(wait_until(lambda: "Removed plugin instance (0 left)" in run.text(),
                                   END_TIMEOUT), run.text())

    def test_two_hang_ups_in_a_row_stop_the_run_cleanly(self):
        # A closed terminal hangs up its foreground process group, often twice.
        run = self.start("hung-up")
        self.assertTrue(run.wait_until_running(), run.text())
        started = our_jack_processes()
        os.killpg(run.process.pid, signal.SIGHUP)
        time.sleep(HANG_UP_GAP)
        os.killpg(run.process.pid, signal.SIGHUP)
        try:
            run.process.wait(timeout=END_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("run-plugin did not stop on two hang-ups: " + run.text())
        self.assertEqual(run.process.returncode, 0, run.text())
        text = run.text()
        self.assertIn("Removed plugin instance (0 left)", text)
        self.assertTrue(text.rstrip().endswith("run-plugin: stopped"), text)
        self.assertTrue(all_gone(started), our_jack_processes())
        self.assertEqual(run.work_folders(), [])

    def test_what_a_run_prints_carries_no_trace_padding_empty_values_or_prompt(self):
        # A locale that names no language and no region: the user information has no value.
        run = self.start("quiet", environment={"LC_ALL": "C.UTF-8"})
        self.assertTrue(run.wait_until_running(), run.text())
        self.assertTrue(wait_until(lambda: "wire-listener" in run.text(), START_TIMEOUT),
                        run.text())
        run.stop()
        lines = run.text().splitlines()
        self.assertIn("Removed plugin instance (0 left)", run.text())
        noise = [line for line in lines
                 if line != line.rstrip()            # the log's padding
                 or not line                         # blank lines
                 or line.startswith("> ")            # jalv's prompt
                 or re.search(r" \[T\] \[pid \d+\] ", line)  # trace lines
                 # a start line without a value
                 or re.search(r" \[I\] \[pid \d+\]   [^:]+:\s*$", line)]
        self.assertEqual(noise, [], run.text())
        # Nor a heading whose lines all went for want of a value.
        self.assertNotIn("User information:", run.text())
        self.assertIn("System information:", run.text())

    def test_a_run_whose_parent_ended_before_it_began_says_so_and_does_not_start(self):
        # The shell that starts it ends at once; a process that adopts orphans (named as a
        # session's systemd, which does that) takes it over.
        run = self.start("orphan", [sys.executable, "-c", ADOPTER])
        try:
            run.process.wait(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("a run without its parent started: " + run.text())
        self.assertNotEqual(run.process.returncode, 0, run.text())
        self.assertIn("run-plugin: the process that started it had ended before it began "
                      "(process %d, systemd, took it over)" % run.process.pid, run.text())
        self.assertEqual(our_jack_processes(), {})

    def test_a_run_ends_cleanly_when_the_process_that_started_it_is_killed(self):
        # As `make run` killed with SIGKILL, or by a task runner that kills only its child: the
        # shell waits for run-plugin (no exec: "; exit" after it) and is killed alone.
        run = self.start("orphaned", ["sh", "-c", '"$0" "$1"; exit $?'])
        self.assertTrue(run.wait_until_running(), run.text())
        started = our_jack_processes()
        with open("/proc/%d/task/%d/children" % (run.process.pid, run.process.pid)) as children:
            started.update({int(pid): "run-plugin" for pid in children.read().split()})
        self.assertEqual(set(started.values()), JACK_PROGRAMS | {"run-plugin"}, run.text())
        run.process.kill()
        run.process.wait()
        self.assertTrue(wait_until(lambda: all_gone(started), END_TIMEOUT),
                        "still there %s s after the process that started run-plugin was killed:"
                        " %s" % (END_TIMEOUT, our_jack_processes()))
        # It stopped as on Ctrl-C: the host closed the plug-in first.
        self.assertIn("run-plugin: stopped", run.text())

    def test_the_printed_commands_work_as_printed_from_any_folder_in_a_clone_without_builds(self):
        # A new user's clone in a folder whose name needs quoting, nothing built in it yet.
        clone = os.path.join(self.folder.name, "new user's clone")
        shutil.copytree(os.path.dirname(os.path.abspath(RUN_PLUGIN)),
                        os.path.join(clone, "scripts"))
        run = self.start("clone", run_plugin=os.path.join(clone, "scripts", "run-plugin"))
        self.assertTrue(run.wait_until_running(), run.text())
        self.assertTrue(wait_until(lambda: "wire-listener --discover" in run.text(),
                                   START_TIMEOUT), run.text())
        commands = [line.split("run-plugin:", 1)[1].strip() for line in run.text().splitlines()
                    if line.startswith("run-plugin:   ") and "wire-listener" in line]
        self.assertEqual(len(commands), 2, run.text())
        build, receive = (shlex.split(command) for command in commands)
        # The build comes first, into the folder the receiving command's program is in.
        self.assertEqual(build[:3], ["cmake", "-S", clone], commands[0])
        self.assertEqual(build[-2:], ["--target", "wire-listener"], commands[0])
        built = os.path.join(build[build.index("-B") + 1], "testing", "listener", "wire-listener")
        self.assertEqual(receive[0], built, commands[1])
        # Built (the build folder's program stands in), it receives as printed, from /.
        os.makedirs(os.path.dirname(built))
        os.symlink(os.path.abspath(WIRE_LISTENER), built)
        received = subprocess.run(["sh", "-c", commands[1].replace("--frames 240000",
                                                                   "--frames 4800")],
                                  cwd="/", stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  universal_newlines=True)
        self.assertEqual(received.returncode, 0, commands[1] + "\n" + received.stdout)

    def test_a_run_after_a_run_killed_with_its_server_gets_a_slot(self):
        # Seven places taken for good; the killed run's server takes the eighth.
        with open(os.path.join(self.folder.name, "fillers.log"), "w") as log:
            fill_registry(JACK_MAX_SERVERS - 1, log)
        first = self.start("first")
        self.assertTrue(first.wait_until_running(), first.text())
        # Everything at once, as a harness's time-out does: the server does not unregister.
        started = our_jack_processes()
        first.process.kill()
        for pid in started:
            os.kill(pid, signal.SIGKILL)
        first.process.wait()
        self.assertTrue(wait_until(lambda: all_gone(started), END_TIMEOUT))

        second = self.start("second")
        self.assertTrue(second.wait_until_running(),
                        "the run after a killed one got no JACK server: " + second.text())

    def test_a_full_pool_of_names_is_explained_with_the_process_that_holds_each(self):
        slots = os.path.join(os.path.dirname(RUN_PLUGIN), "jack-slots.bash")
        holders = []
        for _ in range(POOL):
            holder = subprocess.Popen(
                ["bash", "-c", 'source "$1"; jack_slot_take orvane-run && echo "$JACK_SLOT_NAME"; '
                 'read -r _', "other-run", slots], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                universal_newlines=True)
            holders.append(holder)
            self.addCleanup(holder.wait)
            self.addCleanup(holder.stdin.close)
            self.addCleanup(holder.stdout.close)
            self.assertTrue(holder.stdout.readline().strip())
        # A run in another /dev/shm (a namespace of its own) holds the first name there too.
        elsewhere = subprocess.Popen(
            [os.path.join(os.path.dirname(RUN_PLUGIN), "netns-run"), "bash", "-c",
             'source "$1"; jack_slot_take orvane-run && echo "$$"; read -r _', "elsewhere",
             slots], stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        self.addCleanup(elsewhere.wait)
        self.addCleanup(elsewhere.stdin.close)
        self.addCleanup(elsewhere.stdout.close)
        elsewhere_pid = int(elsewhere.stdout.readline())
        refused = self.start("refused")
        try:
            refused.process.wait(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("run-plugin went on without a name: " + refused.text())
        self.assertNotEqual(refused.process.returncode, 0)
        text = refused.text()
        user = subprocess.run(["id", "-un"], stdout=subprocess.PIPE, universal_newlines=True,
                              check=True).stdout.strip()
        for index, holder in enumerate(holders):
            self.assertIn("run-plugin:   orvane-run-%s-%d: process %d (bash -c source"
                          % (user, index, holder.pid), text)
        # Not in the way, so neither listed nor given the advice to stop it: only counted.
        self.assertNotIn("process %d " % elsewhere_pid, text)
        # Other runs on this machine (each in a /dev/shm of its own) may be counted with it.
        self.assertRegex(text, r"run-plugin: \((1 more process holds a name|"
                               r"[0-9]+ more processes hold names) of the same spelling in another "
                               r"/dev/shm")
        # What helps comes first, before the slower look for each name's holder.
        lines = text.splitlines()
        advice = [index for index, line in enumerate(lines) if "kill -TERM PID" in line]
        holder_lines = [index for index, line in enumerate(lines)
                        if "orvane-run-%s-" % user in line]
        self.assertTrue(advice and holder_lines and advice[0] < holder_lines[0], text)

    def test_a_full_registry_is_explained_and_the_advice_clears_it(self):
        with open(os.path.join(self.folder.name, "fillers.log"), "w") as log:
            fill_registry(JACK_MAX_SERVERS, log)
        refused = self.start("refused")
        try:
            refused.process.wait(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("run-plugin went on with a full registry: " + refused.text())
        self.assertNotEqual(refused.process.returncode, 0)
        text = refused.text()
        # The report ends with its advice, its stop included.
        self.assertNotIn("unbound variable", text)
        self.assertTrue(text.rstrip().endswith("run-plugin: Then try again."), text)
        for index in range(JACK_MAX_SERVERS):
            self.assertIn("orvane-filler-%d (user " % index, text)
        self.assertEqual(text.count("dead (process"), JACK_MAX_SERVERS, text)
        advice = [line.split("run-plugin:", 1)[1].strip() for line in text.splitlines()
                  if line.startswith("run-plugin:   timeout -s INT 3 jackd -n ")]
        self.assertEqual(len(advice), JACK_MAX_SERVERS, text)

        # What it says to do, for one dead server, makes room for the next run.
        environment = dict(os.environ, JACK_NO_AUDIO_RESERVATION="1")
        subprocess.run(["sh", "-c", advice[0]], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=environment)
        again = self.start("again")
        self.assertTrue(again.wait_until_running(),
                        "the advice did not make room: " + again.text())


if __name__ == "__main__":
    if len(sys.argv) < 4:
        print("usage: %s RUN_PLUGIN ARTEFACTS WIRE_LISTENER [unittest options]" % sys.argv[0],
              file=sys.stderr)
        sys.exit(2)
    RUN_PLUGIN, ARTEFACTS, WIRE_LISTENER = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
