#!/usr/bin/env python3
"""Checks that the stage files' comments stay with their code.

A comment fixed in one stage file and not in the next, or on one line and
not on another, reads as a change of the program where there is none: the
stage diff then shows the comment going back.  So where two stage files
have the same code for a part, they must have the same comments on it.

Each file is cut into its top-level parts: the runs of lines between blank
lines outside any braces, so that a function, a class or a block of
declarations is one part together with the comment above it and the
comments inside it.  A part is named by its function (CONN::open1), its
class or struct (class CONN), or else by its first line of code; the
file's opening comment, which says what its stage is, is left out.  The
parts of the same name in two files are compared when their code, taken
as tokens, is the same: every comment in them, taken as words, must be
the same too.  Tokens and words make a layout change (clang-format
rewrapping a call or a comment) no difference.

The files compared are each stage with the next on its line, and the
three lines with each other at the same stage.  Stage 2 renames every
connection from slot index to record pointer and changes nothing else, so
stage 1's parts are compared with stage 2's also as they read after that
rename.

    check_comments.py SOURCE_DIR

prints each difference (both files, the part, the comments found only in
either) and ends with status 1 if there is any.
"""
import re
import sys
from pathlib import Path

LINES = [
    ["native/chat-nix-%d.cpp" % n for n in range(9)],
    ["console-port/chat-kbd-%d.cpp" % n for n in range(4)],
    ["windows/chat-win-%d.cpp" % n for n in range(9)],
]

LITERAL = re.compile(r'"(?:\\.|[^"\\])*"?|\'(?:\\.|[^\'\\])*\'?')
TOKEN = re.compile(LITERAL.pattern + r"|\w+|::|->|\S")


def split_lines(text):
    """Each line of text as (code, comment, blank): literals stay in the
    code, // and /* */ comments go to the comment; blank if the line holds
    nothing at all."""
    result = []
    in_block = False
    for line in text.split("\n"):
        code, comment, i = [], [], 0
        while i < len(line):
            if in_block:
                end = line.find("*/", i)
                comment.append(line[i:] if end == -1 else line[i:end])
                if end == -1:
                    break
                in_block, i = False, end + 2
            elif line.startswith("//", i):
                comment.append(line[i + 2:])
                break
            elif line.startswith("/*", i):
                in_block, i = True, i + 2
            elif line[i] in "\"'":
                literal = LITERAL.match(line, i)
                code.append(literal.group(0))
                i += len(literal.group(0))
            else:
                code.append(line[i])
                i += 1
        result.append(("".join(code), " ".join(comment), not line.strip()))
    return result


def words(text):
    return " ".join(text.split())


class Part:
    """A top-level part of a file: its code as tokens, its comments as
    words (a run of whole-line comments is one comment), its name."""

    def __init__(self, lines, first):
        self.first = first
        self.code = TOKEN.findall(" ".join(code for code, _, _ in lines))
        self.comments = []
        run = False
        for code, comment, _ in lines:
            whole_line = not code.strip()
            if not comment.strip():
                run = False
                continue
            if whole_line and run:
                self.comments[-1] += " " + words(comment)
            else:
                self.comments.append(words(comment))
            run = whole_line
        self.name = self._name(lines)

    def _name(self, lines):
        if not self.code:
            return None
        head = []
        for token in self.code:
            head.append(token)
            if token in ("{", ";"):
                break
        if head[-1] == "{" and head[0] in ("class", "struct", "enum", "union"):
            return " ".join(head[:2]) if head[1] != "{" else head[0]
        if head[-1] == "{" and head[0] != "#" and "(" in head:
            called = re.search(r"(\w+(?: :: (?:~ )?\w+)?) \(", " ".join(head))
            if called:
                return called.group(1).replace(" ", "")
        first = next(code for code, _, _ in lines if code.strip())
        return " ".join(TOKEN.findall(first))


def parts(path):
    """The named parts of the file at path, by name."""
    found, current, depth, first = [], [], 0, 0
    for number, (code, comment, blank) in enumerate(split_lines(path.read_text()), 1):
        if depth == 0 and blank:
            if current:
                found.append(Part(current, first))
            current = []
            continue
        if not current:
            first = number
        current.append((code, comment, blank))
        bare = LITERAL.sub("", code)
        depth += bare.count("{") - bare.count("}")
        if depth < 0:
            sys.exit("%s:%d: a closing brace with none open: cannot cut the file" % (path, number))
    if depth != 0:
        sys.exit("%s: %d braces left open at the end: cannot cut the file" % (path, depth))
    if current:
        found.append(Part(current, first))

    table = {}
    for index, part in enumerate(found):
        name = part.name
        if name is None:
            if index == 0:
                continue  # the opening comment: what the stage is
            # A comment standing alone goes with the part after it.
            after = next((p for p in found[index + 1:] if p.name), None)
            name = "the comment before " + (after.name if after else "the end")
            part.code = after.code if after else []
        unique, n = name, 2
        while unique in table:
            unique, n = "%s (%d)" % (name, n), n + 1
        table[unique] = part
    return table


# Stage 2 names a connection by a pointer to its record instead of its slot
# index and changes nothing else, so stage 1's code is also compared with
# stage 2's as it reads after that rename.
RENAMED_IN_STAGE_2 = [
    (TOKEN.findall(old), TOKEN.findall(new)) for old, new in [
        ("conn[id].", "obj->"),
        ("CHECK(id >= 0 && id < CONNMAX)", "CHECK(obj >= &conn[0] && obj < &conn[CONNMAX])"),
        ("int id", "struct conn_rec *obj"),
        ("id", "obj"),
    ]
]


def renamed(code, renames):
    """code with each (old, new) of renames applied, the first that fits
    at each token."""
    result, i = [], 0
    while i < len(code):
        for old, new in renames:
            if code[i:i + len(old)] == old:
                result += new
                i += len(old)
                break
        else:
            result.append(code[i])
            i += 1
    return result


def pairs():
    """The files compared, each pair with the renames that make the first
    read as the second: neighbours on a line, then the lines at each
    stage."""
    for line in LINES:
        for stage, (a, b) in enumerate(zip(line, line[1:])):
            yield a, b, RENAMED_IN_STAGE_2 if stage == 1 else []
    for stage in range(max(len(line) for line in LINES)):
        row = [line[stage] for line in LINES if stage < len(line)]
        for i, a in enumerate(row):
            for b in row[i + 1:]:
                yield a, b, []


def differences(root, compared):
    """Each difference as the lines of its message; compared counts the
    pairs of parts whose code is the same."""
    cache = {}
    for a, b, renames in pairs():
        for name in (a, b):
            if name not in cache:
                cache[name] = parts(root / name)
        for name, pa in cache[a].items():
            pb = cache[b].get(name)
            if pb is None:
                continue
            if pa.code != pb.code and (not renames or renamed(pa.code, renames) != pb.code):
                continue
            compared[0] += 1
            if pa.comments == pb.comments:
                continue
            same = "the same code"
            if pa.code != pb.code:
                same += " but for stage 2's rename"
            message = ["%s:%d and %s:%d: %s: %s, other comments"
                       % (a, pa.first, b, pb.first, name, same)]
            for mine, theirs, file in ((pa, pb, a), (pb, pa, b)):
                for comment in mine.comments:
                    if comment not in theirs.comments:
                        message.append("    only in %s: %s" % (file, comment))
            if len(message) == 1:
                message.append("    the same comments in another order")
            yield message


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: check_comments.py SOURCE_DIR")
    root = Path(argv[1])
    found, compared = 0, [0]
    for message in differences(root, compared):
        print("\n".join(message))
        found += 1
    if found:
        print("%d parts whose code is the same in two stage files have other comments: "
              "make them alike" % found)
        return 1
    print("stage comments: the %d pairs of parts with the same code have the same comments"
          % compared[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
