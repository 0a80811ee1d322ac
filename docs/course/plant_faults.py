"""Plants faults in a copy of the tree and makes sure the course's checker
finds each one: the checker must fail, naming the fault.

    plant_faults.py SOURCE_DIR BUILD_DIR

Each fault is an edit of one file of the copy (a name of another line in a
Windows step's text, a size off by one, a line's section gone, a promised
message the program does not print); the site is made again from the copy
and checked, running only the transcripts the fault concerns.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# (what, file, old text (a regular expression), new text, what the checker must say)
FAULTS = [
    ("another line's limit in a Windows step",
     "docs/learning-path.md",
     r"The one\npause is `RETRY_DELAY` \(1000 ms\)",
     "The one\npause is `REOPEN_DELAY` (5000 ms)",
     r"step-chat-win-0-1\.html .*names `REOPEN_DELAY`"),
    ("a size off by one",
     "docs/learning-path.md",
     r"(diff -u windows/chat-win-0\.cpp windows/chat-win-1\.cpp +# \+)([0-9]+)",
     lambda m: m.group(1) + str(int(m.group(2)) + 1),
     r"step-chat-win-0-1\.html .*quotes diff -u windows/chat-win-0\.cpp windows/chat-win-1\.cpp as"),
    ("the console-port line's section dropped",
     "docs/learning-path.md",
     r"### Console-port \(`chat-kbd-0` … `chat-kbd-3`\)\n(?:(?!###? ).*\n)*",
     "",
     r"no section for the console-port line"),
    ("the console-port section no longer shown on its pages",
     "docs/course/make_course.py",
     r'rf"\(\?i\)\{re\.escape\(line_name\)\}',
     'rf"{re.escape(line_name.lower())}',
     r"the section \"Console-port \(`chat-kbd-0` … `chat-kbd-3`\)\" is on no page"),
    ("a promised message the program does not print",
     "docs/learning-path.md",
     r"EE client_…: connect fail to socket 3…: Connection refused",
     "EE client_connect: connect fail to socket 3: Connection timed out",
     r"chat-nix-0\.html.*promised `EE client_connect: connect fail to socket 3: Connection timed out`"),
]

TREE = ["README.md", "docs", "native", "console-port", "windows", "core"]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plant_faults.py SOURCE_DIR BUILD_DIR")
    src, build = (os.path.abspath(a) for a in sys.argv[1:])
    python = sys.executable
    missed = []
    work = tempfile.mkdtemp(prefix="course-faults-")
    try:
        for what, path, old, new, says in FAULTS:
            tree = os.path.join(work, "tree")
            shutil.rmtree(tree, ignore_errors=True)
            os.makedirs(tree)
            for name in TREE:
                (shutil.copytree if os.path.isdir(os.path.join(src, name)) else shutil.copy)(
                    os.path.join(src, name), os.path.join(tree, name))
            target = os.path.join(tree, path)
            text = open(target, encoding="utf-8").read()
            planted, count = re.subn(old, new, text, count=1)
            if count != 1:
                missed.append(f"{what}: the text to change is not in {path} any more")
                continue
            with open(target, "w", encoding="utf-8") as f:
                f.write(planted)
            site = os.path.join(work, "site")
            make = subprocess.run([python, os.path.join(tree, "docs", "course", "make_course.py"), tree, site],
                                  capture_output=True, text=True)
            if make.returncode != 0:
                missed.append(f"{what}: the course was not made: {make.stderr.strip()}")
                continue
            check = subprocess.run([python, os.path.join(HERE, "check_course.py"), site, tree, build,
                                    "--run", "chat-nix-0 c 127.0.0.1"], capture_output=True, text=True)
            found = check.returncode == 1 and re.search(says, check.stdout)
            print(f"{'found' if found else 'MISSED'}: {what}")
            if not found:
                missed.append(f"{what}: the checker ended {check.returncode} and said:\n{check.stdout[-3000:]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for m in missed:
        print("FAIL:", m)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
