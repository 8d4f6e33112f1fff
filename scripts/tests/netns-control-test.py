#!/usr/bin/env python3
"""Tests of scripts/netns-control: which requests its helper runs, in a namespace of their own."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
NETNS_RUN = os.path.join(SCRIPTS, "netns-run")
NETNS_CONTROL = os.path.join(SCRIPTS, "netns-control")

# Runs as netns-control's child: sends each request given in argv[1] (a JSON list of
# [name, bytes as text, wait for the answer]) on a connection of its own and prints a JSON object
# of the answers by name, with the token the helper handed over.
CLIENT = r"""
import json, os, socket, sys
port = int(os.environ["ORVANE_NETNS_CONTROL"])
token = os.environ.get("ORVANE_NETNS_CONTROL_TOKEN", "")
answers = {"token": token}
for name, request, answered in json.loads(sys.argv[1]):
    answer = b""
    with socket.create_connection(("127.0.0.1", port)) as connection:
        try:
            connection.sendall(request.replace("TOKEN", token).encode("utf-8"))
            while answered:
                piece = connection.recv(64)
                if not piece:
                    break
                answer += piece
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed with our bytes unread: what came before stands
    if answered:
        answers[name] = answer.decode("utf-8")
print(json.dumps(answers))
"""


def run_control(requests):
    """Runs CLIENT under netns-control: (its answers by name, netns-control's stderr)."""
    # A session of its own, so that a helper still serving when the time is up goes with the rest.
    process = subprocess.Popen(
        [NETNS_RUN, NETNS_CONTROL, sys.executable, "-c", CLIENT, json.dumps(requests)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
        start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError("netns-control still serving a request after 120 s") from None
    if process.returncode != 0:
        raise AssertionError("netns-control failed (%d): %s" % (process.returncode, stderr))
    return json.loads(stdout), stderr


class NetnsControlTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def marker(self, name):
        return os.path.join(self.folder.name, name)

    def test_only_lines_that_start_with_the_token_are_run(self):
        # (name, line sent, run): "TOKEN" stands for the token handed to the child.
        cases = [
            ("with the token", "TOKEN touch %s\n", True),
            ("without a token", "touch %s\n", False),
            ("with another token", "0123456789abcdef0123456789abcdef touch %s\n", False),
            ("with the token run into the command", "TOKENtouch %s\n", False),
            ("with the token only after a command", "touch %s TOKEN\n", False),
        ]
        requests = []
        for index, (name, line, _) in enumerate(cases):
            requests.append([name, line % self.marker(str(index)), True])
        answers, log = run_control(requests)
        for index, (name, _, runs) in enumerate(cases):
            with self.subTest(name):
                self.assertEqual(answers[name], "0\n" if runs else "refused\n")
                self.assertEqual(os.path.exists(self.marker(str(index))), runs)
        self.assertEqual(log.count("netns-control: refused"), len(cases) - 1)

    def test_the_token_is_long_and_new_for_each_run(self):
        first, _ = run_control([])
        second, _ = run_control([])
        self.assertRegex(first["token"], "^[0-9a-f]{32,}$")
        self.assertNotEqual(first["token"], second["token"])

    def test_a_bad_request_is_refused_and_the_next_one_served(self):
        cases = [
            ("an unfinished line", "TOKEN touch %s" % self.marker("unfinished"), False),
            ("an endless line", "TOKEN touch %s " % self.marker("endless") + "x" * 100000, True),
            ("an empty line", "\n", True),
        ]
        requests = [list(case) for case in cases]
        requests.append(["next", "TOKEN touch %s\n" % self.marker("next"), True])
        answers, _ = run_control(requests)
        # A line too long is refused with bytes of it unread: the answer may be lost in the reset.
        self.assertIn(answers["an endless line"], ("refused\n", ""))
        self.assertEqual(answers["an empty line"], "refused\n")
        self.assertFalse(os.path.exists(self.marker("unfinished")))
        self.assertFalse(os.path.exists(self.marker("endless")))
        self.assertEqual(answers["next"], "0\n")
        self.assertTrue(os.path.exists(self.marker("next")))


if __name__ == "__main__":
    unittest.main()
