#!/usr/bin/env python3
"""The comment check on copies of the stage files: clean, it passes; with a
stale comment planted back into one file, it fails and names the file, the
part and both comments; with only the layout changed, it still passes.

    check_comments_test.py SOURCE_DIR
"""
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECK = HERE / "check_comments.py"
SOURCE = None  # set from the command line

# The comments a client's reconnection had before it tried every address.
STALE_REOPEN = """// Drop the socket and try again after a pause.  Until then the client has
// no socket, so the loop can report nothing for it.
"""
STALE_OPEN1 = """// One attempt: resolve the stored host and port again and start a
// non-blocking connect to the first address that takes one.  Its end is
// seen by the loop in the write set.
"""
STALE_WIN_REOPEN = """// Drop the socket and try again at once: a client always has a socket in
// its set, so the loop always has something to wait on.
"""

REOPEN = """// Drop the socket and try the next address of the lookup at once, or, when
// every one has failed, again after a pause.  Until then the client has no
// socket, so the loop can report nothing for it.
"""
OPEN1 = """// One attempt: start a non-blocking connect to the next address of the
// stored host and port that takes one, resolving them again once every
// address of the last lookup has been tried.  Its end is seen by the loop
// in the write set.  Only a name that never resolved ends the program: a
// lookup that fails later, or no address that takes a connect (no network),
// is a failed attempt, tried again after the pause.
"""
WIN_REOPEN = """// Drop the socket and try again: the next address of the lookup at once,
// and a new lookup at once too unless the last was made less than a second
// ago; then the rest of that second is waited out, so that a server that
// takes every connection and drops it meets no hot loop of tries.  Until
// the next attempt the client has no socket, and the loop sleeps its ticks.
"""

# Each plant: the file, the text there now and what replaces it, the part
# the check must name.  A stale comment in a middle stage differs from both
# neighbours; in stage 1, whose code stage 2 renames throughout, from stage 2
# read with that rename undone, and from the other lines where their code is
# the same.
PLANTS = [
    ("native/chat-nix-5.cpp", REOPEN + "void CONN::client_reopen()",
     STALE_REOPEN + "void CONN::client_reopen()", "CONN::client_reopen"),
    ("native/chat-nix-1.cpp", REOPEN + "static void client_reopen(int id)",
     STALE_REOPEN + "static void client_reopen(int id)", "client_reopen"),
    ("native/chat-nix-1.cpp", OPEN1 + "static void client_open1(int id)",
     STALE_OPEN1 + "static void client_open1(int id)", "client_open1"),
    ("windows/chat-win-1.cpp", WIN_REOPEN + "static void client_reopen(int id)",
     STALE_WIN_REOPEN + "static void client_reopen(int id)", "client_reopen"),
    ("console-port/chat-kbd-2.cpp", OPEN1 + "static void client_open1(struct conn_rec *obj)",
     STALE_OPEN1 + "static void client_open1(struct conn_rec *obj)", "client_open1"),
    ("windows/chat-win-6.cpp", WIN_REOPEN + "void CLIENT::reopen()",
     STALE_WIN_REOPEN + "void CLIENT::reopen()", "CLIENT::reopen"),
    # A comment inside a body counts as much as the one above it.
    ("native/chat-nix-3.cpp",
     "    // Connected: the addresses left of the lookup are not needed.\n",
     "    // Connected: the lookup is done with.\n", "client_connect"),
]

# The same code and comments in another layout.
RELAYOUTS = [
    ("native/chat-nix-5.cpp", REOPEN,
     "// Drop the socket and try the next address of the lookup at once,\n"
     "// or, when every one has failed, again after a pause.  Until then the\n"
     "// client has no socket, so the loop can report nothing for it.\n"),
    ("native/chat-nix-5.cpp",
     "    FD_CLR(sockfd, &fds);\n    sockfd = -1;\n",
     "    FD_CLR( sockfd,\n            &fds );\n    sockfd =\n        -1;\n"),
]


def check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True,
                          text=True)


def words(text):
    return " ".join(text.replace("//", " ").split())


class CommentCheckTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="comment-check-"))
        for line in ("native", "console-port", "windows"):
            (self.tmp / line).mkdir()
            for source in (SOURCE / line).glob("chat-*.cpp"):
                shutil.copy(source, self.tmp / line / source.name)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def replace(self, file, old, new):
        path = self.tmp / file
        text = path.read_text()
        self.assertEqual(text.count(old), 1, "%s: the text to change is not there once" % file)
        path.write_text(text.replace(old, new))

    def test_clean_copy_passes(self):
        result = check(self.tmp)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_stale_comment_fails(self):
        for file, now, stale, part in PLANTS:
            with self.subTest(file=file, part=part):
                self.replace(file, now, stale)
                result = check(self.tmp)
                self.replace(file, stale, now)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                report = [line for line in result.stdout.splitlines()
                          if (" %s: the same code" % part) in line]
                self.assertTrue(any(file in line for line in report), result.stdout)
                said = " ".join(result.stdout.split())
                stale_comment = [l for l in stale.splitlines() if "//" in l]
                now_comment = [l for l in now.splitlines() if "//" in l]
                self.assertIn("only in %s: %s" % (file, words("\n".join(stale_comment))), said)
                self.assertIn(words("\n".join(now_comment)), said)

    def test_layout_does_not_count(self):
        for file, now, other in RELAYOUTS:
            with self.subTest(file=file, layout=other):
                self.replace(file, now, other)
                result = check(self.tmp)
                self.replace(file, other, now)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_unreadable_braces_fail(self):
        # A file the check cannot cut must fail it, not pass unchecked.
        self.replace("windows/chat-win-4.cpp", "void CONN::client_reopen()\n{",
                     "void CONN::client_reopen()\n{{")
        result = check(self.tmp)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("chat-win-4.cpp", result.stdout + result.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: check_comments_test.py SOURCE_DIR")
    SOURCE = Path(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
