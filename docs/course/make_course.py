"""Builds the course site: the series of programs as pages to read.

    make_course.py [--installed] SOURCE_DIR OUT_DIR

Everything the pages say about the programs is read from the tree at build
time: the programs from native/, console-port/ and windows/, each step's diff
from `diff -u` (the tool and the figure the learning path's test uses), the
text of each step of each line from its own section of docs/learning-path.md
(a step without one is an error: no line's page borrows another line's
text), the primer and the glossary from docs/primer.md and docs/glossary.md,
the stages' one-line summaries from the README's table, each step's summary
of the functions it changes from its two files.  --installed makes the copy
that is installed with the programs, whose commands call them by name.  Pygments colours the code, difflib marks the words
that changed inside a changed line, Python-Markdown renders the learning
path's text.  The pages need no network and no script; course.js only adds
keys for going to the previous and next page.
"""

import html
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from difflib import SequenceMatcher

import markdown
from pygments.formatters import HtmlFormatter
from pygments.lexers import CppLexer
from pygments.token import STANDARD_TYPES

HERE = os.path.dirname(os.path.abspath(__file__))

# The three lines of the series, in the order the README's table gives them.
LINES = [
    ("native", "chat-nix", "native"),
    ("console-port", "chat-kbd", "console-port"),
    ("windows", "chat-win", "Windows"),
]

# What the "try it" commands use: a port and a host on loopback.
PORT = "60000"
HOST = "127.0.0.1"


@dataclass
class Program:
    line: str  # directory of its line: native, console-port, windows
    prefix: str  # chat-nix
    line_name: str  # as the prose names the line
    stage: int
    text: str

    @property
    def name(self):
        return f"{self.prefix}-{self.stage}"

    @property
    def path(self):
        return f"{self.line}/{self.name}.cpp"

    @property
    def lines(self):
        return self.text.split("\n")[:-1] if self.text.endswith("\n") else self.text.split("\n")


@dataclass
class Step:
    old: Program
    new: Program
    name: str = ""
    text_md: str = ""
    section: str = ""
    note: str = ""

    @property
    def page(self):
        return f"step-{self.new.prefix}-{self.old.stage}-{self.new.stage}.html"

    @property
    def consecutive(self):
        return self.new.stage == self.old.stage + 1


@dataclass
class Diff:
    old: Program
    new: Program
    hunks: list = field(default_factory=list)  # of lists of (kind, old_no, new_no)
    added: int = 0
    removed: int = 0


# ---------------------------------------------------------------- the sources


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def find_programs(src):
    programs = {}
    for line, prefix, line_name in LINES:
        directory = os.path.join(src, line)
        if not os.path.isdir(directory):
            continue
        for entry in os.listdir(directory):
            m = re.fullmatch(re.escape(prefix) + r"-([0-9]+)\.cpp", entry)
            if m:
                stage = int(m.group(1))
                text = read(os.path.join(directory, entry))
                programs[(line, stage)] = Program(line, prefix, line_name, stage, text)
    return programs


def stage_summaries(readme):
    """The README's table of the programs: stage -> what the stage changes."""
    summaries = {}
    for row in re.findall(r"^\| *([0-9]+) *\|([^|]*)\|", readme, re.M):
        summaries[int(row[0])] = row[1].strip()
    return summaries


def sections(page):
    """The learning path cut at its headings: [(level, title, body)]."""
    parts = []
    for m in re.finditer(r"^(#{1,3}) (.*)\n((?:(?!#{1,3} ).*\n?)*)", page, re.M):
        parts.append((len(m.group(1)), m.group(2).strip(), m.group(3)))
    return parts


def section_with_subsections(parts, title_re):
    """The body of the first section whose title matches, with its subsections."""
    for i, (level, title, body) in enumerate(parts):
        if re.fullmatch(title_re, title):
            text = body
            for sub_level, sub_title, sub_body in parts[i + 1:]:
                if sub_level <= level:
                    break
                text += "#" * (sub_level - level + 2) + " " + sub_title + "\n" + sub_body
            return title, text
    return None, ""


def file_of(name):
    """The line and stage a program name stands for: ("native", 3) for chat-nix-3."""
    for line, prefix, _ in LINES:
        if name.startswith(prefix + "-"):
            return (line, int(name[len(prefix) + 1:]))
    return None


def named_pairs(page):
    """The diffs the learning path names, with the words its tables give them:
    [((line, stage), (line, stage), words)]."""
    pairs = []
    for a, b in re.findall(r"^ *diff -u +(\S+)\.cpp +(\S+)\.cpp", page, re.M):
        pairs.append((file_of(os.path.basename(a)), file_of(os.path.basename(b)), ""))
    for a, b, words in re.findall(r"^\| *`(chat-[a-z]+-[0-9]+)` *→ *`(chat-[a-z]+-[0-9]+)` *\|[^|]*\|[^|]*\|([^|]*)\|",
                                  page, re.M):
        pairs.append((file_of(a), file_of(b), words.strip()))
    return [p for p in pairs if p[0] and p[1]]


# ---------------------------------------------------------------- diffs


def run_diff(src, old, new):
    """diff -u on two programs, read into hunks of rows."""
    out = subprocess.run(["diff", "-u", old.path, new.path], cwd=src,
                         capture_output=True, text=True)
    if out.returncode not in (0, 1):
        sys.exit(f"diff -u {old.path} {new.path} failed: {out.stderr}")
    d = Diff(old, new)
    old_no = new_no = 0
    for text in out.stdout.split("\n")[2:]:
        m = re.match(r"@@ -([0-9]+)(?:,[0-9]+)? \+([0-9]+)(?:,[0-9]+)? @@", text)
        if m:
            old_no, new_no = int(m.group(1)), int(m.group(2))
            d.hunks.append([])
        elif text.startswith("-"):
            d.hunks[-1].append(("del", old_no, None))
            old_no += 1
            d.removed += 1
        elif text.startswith("+"):
            d.hunks[-1].append(("add", None, new_no))
            new_no += 1
            d.added += 1
        elif text.startswith(" "):
            d.hunks[-1].append(("ctx", old_no, new_no))
            old_no += 1
            new_no += 1
    return d


def plain(text):
    """A heading's Markdown as plain text, for a title or a link's words."""
    return re.sub(r"`([^`]*)`", r"\1", text)


FUNCTION = re.compile(r"^(?:\[\[[a-z_]+\]\] )?(?:static |virtual |inline )*[A-Za-z_][\w:<>*& ]*?[ *&]"
                      r"((?:[A-Za-z_]\w*::)?~?[A-Za-z_]\w*)\([^;]*$")


def functions(prog):
    """name -> text of every function defined in the program, from its
    head at the start of a line to the closing brace at the start of one."""
    found = {}
    lines = prog.lines
    i = 0
    while i < len(lines):
        m = FUNCTION.match(lines[i])
        if m and not lines[i].startswith(("return", "else")):
            j = i
            while j < len(lines) and lines[j] != "{" and not lines[j].endswith("{"):
                j += 1
            k = j
            while k < len(lines) and lines[k] != "}":
                k += 1
            found[m.group(1)] = "\n".join(lines[i:k + 1])
            i = k + 1
        else:
            i += 1
    return found


def enclosing(prog, line_no):
    """("in", name) of the function a line of the program lies in, or
    ("after", name) of the one it comes after."""
    closed = False
    for no in range(min(line_no, len(prog.lines)), 0, -1):
        text = prog.lines[no - 1]
        if text == "}" and no < line_no:
            closed = True
        m = FUNCTION.match(text)
        if m and not text.startswith(("return", "else")):
            return ("after" if closed else "in", m.group(1))
    return None


def size_text(d):
    return f"+{d.added} \u2212{d.removed}"


WORD = re.compile(r"\w+|\s+|[^\w\s]")


def changed_ranges(a, b):
    """Character ranges of a and of b that differ, word by word; none when
    the two lines have too little in common to be read as one changed line."""
    wa, wb = WORD.findall(a), WORD.findall(b)
    m = SequenceMatcher(None, wa, wb, autojunk=False)
    if m.ratio() < 0.5:
        return [], []
    ra, rb = [], []
    pa, pb = [0], [0]
    for w in wa:
        pa.append(pa[-1] + len(w))
    for w in wb:
        pb.append(pb[-1] + len(w))
    for op, i1, i2, j1, j2 in m.get_opcodes():
        if op != "equal":
            if i2 > i1:
                ra.append((pa[i1], pa[i2]))
            if j2 > j1:
                rb.append((pb[j1], pb[j2]))
    return ra, rb


# ---------------------------------------------------------------- highlighting


def token_lines(text):
    """The program lexed as a whole, cut into lines of (css class, text)."""
    lines = [[]]
    for ttype, value in CppLexer(stripnl=False, ensurenl=False).get_tokens(text):
        css = STANDARD_TYPES.get(ttype)
        while css is None and ttype.parent is not None:
            ttype = ttype.parent
            css = STANDARD_TYPES.get(ttype)
        parts = value.split("\n")
        for i, part in enumerate(parts):
            if i > 0:
                lines.append([])
            if part:
                lines[-1].append((css or "", part))
    if lines and not lines[-1]:
        lines.pop()
    return lines


def line_html(tokens, marks=()):
    """One line's HTML: its tokens coloured, the ranges in marks wrapped in <mark>."""
    out = []
    pos = 0
    for css, text in tokens:
        start = pos
        pos += len(text)
        cuts = {start, pos}
        for a, b in marks:
            for c in (a, b):
                if start < c < pos:
                    cuts.add(c)
        cuts = sorted(cuts)
        for c1, c2 in zip(cuts, cuts[1:]):
            piece = html.escape(text[c1 - start:c2 - start], quote=False)
            if css:
                piece = f'<span class="{css}">{piece}</span>'
            if any(a <= c1 and c2 <= b for a, b in marks):
                piece = f"<mark>{piece}</mark>"
            out.append(piece)
    return "".join(out)


# ---------------------------------------------------------------- the course


def step_heading(prefix, a, b):
    """The heading words that name a step of a line: `chat-kbd-0` → `chat-kbd-1`."""
    return rf"`?{re.escape(prefix)}-{a}`? *→ *`?{re.escape(prefix)}-{b}`?(?![0-9])"


# Where the programs of a build are, and where an installed copy finds them:
# the Linux programs on PATH, the Windows executables in the zip's bin/.
BUILT = re.compile(r"(?<![\w/.-])build/(?:native|console-port|windows|win/windows)/(?=chat-)")


class Course:
    def __init__(self, src, installed=False):
        self.src = src
        self.installed = installed
        self.programs = find_programs(src)
        readme = read(os.path.join(src, "README.md"))
        self.summaries = stage_summaries(readme)
        self.path_md = read(os.path.join(src, "docs", "learning-path.md"))
        self.parts = sections(self.path_md)
        # The primer and the glossary, prose sources of their own pages.
        self.extra = {}
        for name in ("primer", "glossary"):
            path = os.path.join(src, "docs", f"{name}.md")
            if os.path.isfile(path):
                self.extra[name] = read(path)
        self.glossary = set()
        for level, title, _ in sections(self.extra.get("glossary", "")):
            m = re.fullmatch(r"`([^`]+)`", title)
            if level == 3 and m:
                self.glossary.add(m.group(1))
        self.tokens = {}
        self.diffs = {}
        self.steps = self.find_steps()
        self.stages = sorted({stage for _, stage in self.programs})

    def program(self, line, stage):
        return self.programs.get((line, stage))

    def line_programs(self, line):
        return [p for (l, _), p in sorted(self.programs.items(), key=lambda kv: kv[0][1]) if l == line]

    def diff(self, old, new):
        key = (old.path, new.path)
        if key not in self.diffs:
            self.diffs[key] = run_diff(self.src, old, new)
        return self.diffs[key]

    def stage_section(self, stage):
        for level, title, body in self.parts:
            if level == 2 and re.match(rf"Stage {stage}\b", title):
                return title, body
        return None, ""

    def line_section(self, line_name):
        """The section of one line under "The three lines", with its subsections."""
        return section_with_subsections(self.parts, rf"(?i){re.escape(line_name)}\b.*\(.*")

    def step_section(self, step):
        """The learning path's own text for this step on this line: the native
        line's stage section, or a section whose heading names the step."""
        if step.new.line == "native" and step.consecutive:
            return self.stage_section(step.new.stage)
        pattern = step_heading(step.new.prefix, step.old.stage, step.new.stage)
        for level, title, body in self.parts:
            if re.search(pattern, title):
                return title, body
        return None, ""

    def find_steps(self):
        steps = {}
        for (line, stage), new in self.programs.items():
            old = self.program(line, stage - 1)
            if old:
                steps[(line, stage - 1, stage)] = Step(old, new)
        for a, b, _ in named_pairs(self.path_md):
            if a[0] == b[0] and a[1] < b[1] and a in self.programs and b in self.programs:
                key = (a[0], a[1], b[1])
                if key not in steps:
                    steps[key] = Step(self.programs[a], self.programs[b])
        missing = []
        for key, step in steps.items():
            title, body = self.step_section(step)
            if title is None:
                missing.append(f"{step.old.name} → {step.new.name}")
                continue
            step.text_md = body
            step.section = title
            words = re.sub(r"^(Detour: *)?" + step_heading(step.new.prefix, step.old.stage, step.new.stage)
                           + r"[ ,:]*", "", title)
            if step.consecutive:
                step.name = title if step.new.line == "native" else f"Stage {step.new.stage}: {words}"
                step.note = self.summaries.get(step.new.stage, "")
            else:
                step.name = f"Stage {step.old.stage} to stage {step.new.stage}: {words}"
                step.note = (f"A detour: one diff from stage {step.old.stage} straight to stage "
                             f"{step.new.stage} of the {step.new.line_name} line.")
        if missing:
            sys.exit("the learning path has no section for the step(s) " + ", ".join(sorted(missing)))
        return steps

    def line_steps(self, line):
        return sorted((s for (l, _, _), s in self.steps.items() if l == line and s.consecutive),
                      key=lambda s: s.new.stage)

    def detours(self, line):
        return sorted((s for (l, _, _), s in self.steps.items() if l == line and not s.consecutive),
                      key=lambda s: (s.old.stage, s.new.stage))

    def home(self, prog):
        """The page that shows a program whole: the step that arrives at it
        along its line, or the program's own page at the start of a line."""
        step = self.steps.get((prog.line, prog.stage - 1, prog.stage))
        return step.page if step else f"{prog.name}.html"

    def line_tokens(self, prog):
        if prog.path not in self.tokens:
            self.tokens[prog.path] = token_lines(prog.text)
        return self.tokens[prog.path]

    def reading_order(self):
        """Every page in the order of reading, as the learning path gives it:
        the native line with its detours (a detour that skips one stage before
        the step it replaces, a longer one after the step it ends at), the
        lines across at stage 3, the other lines, the other stages across."""
        order = [("index.html", "Reading the series")]
        if "primer" in self.extra:
            order.append(("primer.html", "A primer: one thread, many sockets, select"))
        across = []
        for line, _, line_name in LINES:
            progs = self.line_programs(line)
            if not progs:
                continue
            order.append((self.home(progs[0]), f"{progs[0].name}: the {line_name} line's start"))
            detours = self.detours(line)
            for step in self.line_steps(line):
                before = [d for d in detours if d.new.stage == step.new.stage and d.new.stage - d.old.stage == 2]
                after = [d for d in detours if d.new.stage == step.new.stage and d not in before]
                for d in before + [step] + after:
                    order.append((d.page, f"{d.old.name} → {d.new.name}: {plain(d.name)}"))
                if line == "native" and step.new.stage == 3 and 3 in self.stages:
                    order.append(("stage-3.html", "Stage 3 across the lines"))
                    across.append(3)
        for stage in self.stages:
            if stage not in across:
                order.append((f"stage-{stage}.html", f"Stage {stage} across the lines"))
        if "glossary" in self.extra:
            order.append(("glossary.html", "Glossary"))
        order.append(("contents.html", "Contents"))
        return order

    # ------------------------------------------------------------ page parts

    def markdown(self, text):
        """The learning path's text as HTML, with the programs it names and
        the native steps it names ("0→1") linked to their pages, and its
        blocks of commands marked by kind: a transcript ("$ " lines and what
        they print), the tests of a step (a ctest line), other commands."""
        out = markdown.markdown(text, extensions=["tables"], output_format="html")

        def link_file(m):
            key = file_of(m.group(2))
            prog = self.programs.get(key) if key else None
            if not prog:
                return m.group(0)
            return f'<a href="{self.home(prog)}"><code>{m.group(1)}{m.group(2)}.cpp</code></a>'

        def link_step(m):
            # The native line's step, unless the words just before name
            # another line ("the Windows line's 0→1").
            before = m.string[max(0, m.start() - 25):m.start()]
            line = next((l for l, _, name in LINES if f"{name} line" in before), "native")
            step = self.steps.get((line, int(m.group(1)), int(m.group(2))))
            return f'<a href="{step.page}">{m.group(0)}</a>' if step else m.group(0)

        def link_against(m):
            step = self.steps.get(("native", int(m.group(1)), int(m.group(2))))
            return f'<a href="{step.page}">{m.group(0)}</a>' if step else m.group(0)

        def link_stages(m):
            a, b = m.group(1), m.group(2)
            return (f'stage <a href="stage-{a}.html">{a}</a> or <a href="stage-{b}.html">{b}</a>'
                    if int(a) in self.stages and int(b) in self.stages else m.group(0))

        def link_running_text(p):
            p = re.sub(r"\b([0-9])→([0-9])\b", link_step, p)
            p = re.sub(r"\bstage ([0-9]) against stage ([0-9])\b", link_against, p)
            return re.sub(r"\bstage ([0-9]) or ([0-9])\b", link_stages, p)

        def mark_block(m):
            body = m.group(1)
            lines = html.unescape(body).split("\n")
            if any(l.startswith("$ ") for l in lines):
                kind = "transcript"
            elif any(l.startswith("ctest ") for l in lines):
                kind = "tests"
            else:
                kind = "commands"
            return f'<pre class="{kind}"><code>{body}</code></pre>'

        out = re.sub(r"<pre><code>(.*?)</code></pre>", mark_block, out, flags=re.S)
        out = re.sub(r"<code>((?:native|console-port|windows)/)(chat-[a-z]+-[0-9]+)\.cpp</code>", link_file, out)
        # Steps named in running text, not inside code or an existing link.
        pieces = re.split(r"(<pre.*?</pre>|<code>.*?</code>|<a .*?</a>)", out, flags=re.S)
        def link_glossary(p):
            m = re.fullmatch(r"<code>(?:std::)?([A-Za-z_][\w]*)(?:\(\))?</code>", p)
            if m and m.group(1) in self.glossary:
                return f'<a class="term" href="glossary.html#{m.group(1)}">{p}</a>'
            return p

        out = "".join(link_glossary(p) if i % 2 else link_running_text(p) for i, p in enumerate(pieces))
        # A link to a file of the repository would not resolve in the site.
        out = re.sub(r'<a href="(?!step-|chat-|stage-|index|contents|primer|glossary)[^"]*">(.*?)</a>', r"\1", out)
        return out

    def prose(self, text, files, section):
        """A part of the learning path on a page, with the files it may speak
        of: the course's checker holds its names and figures to them."""
        paths = " ".join(p.path for p in files)
        return (f'<section class="text" data-files="{paths}" data-section="{html.escape(section)}">'
                f"{self.markdown(text)}</section>")

    def inline(self, text):
        """A line of Markdown (a summary, a heading) as HTML."""
        out = markdown.markdown(text, output_format="html")
        return out.removeprefix("<p>").removesuffix("</p>")

    def try_it(self, prog, anchor="try", heading="Try it"):
        """A relay and a client of this program, as a transcript the course's
        checker runs: every line's relay announces its listening socket and
        each peer it accepts."""
        build = f"build/{prog.line}/{prog.name}"
        usage = re.findall(r'"(usage (?:server|client): )%s ([^"\\]*)', prog.text)
        demo = str(prog.stage) if prog.line == "native" else prog.name
        lines = [f"$ {build} s {PORT} {HOST} &",
                 "…: listen on socket …",
                 f"$ {build} c {HOST} {PORT} &",
                 "…: new connection … on socket …"]
        if prog.line == "windows":
            lines += [f"$ /usr/lib/wine/wine64 build/win/windows/{prog.name}.exe c {HOST} {PORT} &",
                      "…: new connection … on socket …"]
        out = [f'<section class="try"><h2 id="{anchor}">{heading}</h2>',
               ("<p>With the programs installed (they are on your PATH): a relay and a client, each as "
                if self.installed else
                "<p>From the top of the repository, after building it (see "
                '<a href="index.html#before">before you start</a>): a relay and a client, each as ')
               + "in a terminal of its own; <code>…</code> stands for what changes from run to run."
               + (" The last line runs the real Windows build under Wine." if prog.line == "windows" else "")
               + "</p>",
               f'<pre class="transcript"><code>{html.escape(chr(10).join(lines))}</code></pre>',
               f"<p>Type a line in one client and it shows in the others. "
               f"<code>scripts/demo {demo}</code> plays a whole chat in tmux.</p>"]
        if usage:
            out.append(f"<p>{prog.name} says of itself:</p><pre class=\"usage\"><code>")
            out.append("\n".join(html.escape(f"{head}{prog.name} {args}") for head, args in usage))
            out.append("</code></pre>")
        out.append("</section>")
        return "\n".join(out)

    def header_comment(self, prog):
        lines = []
        for text in prog.lines:
            if not text.startswith("//"):
                break
            lines.append(text[2:].strip())
        paragraphs = "\n".join(lines).split("\n\n")
        return "".join(f"<p>{html.escape(' '.join(p.split()))}</p>" for p in paragraphs if p.strip())

    def program_view(self, prog):
        rows = []
        for no, tokens in enumerate(self.line_tokens(prog), 1):
            rows.append(f'<tr id="L{no}"><td class="ln"><a href="#L{no}">{no}</a></td>'
                        f'<td class="code">{line_html(tokens)}</td></tr>')
        return (f'<section class="program"><h2 id="program">The whole program: '
                f'<code>{prog.path}</code></h2>'
                f'<p>{len(prog.lines)} lines. Each line number is a link to that line.</p>'
                f'<div class="scroll"><table class="code highlight">{"".join(rows)}</table></div></section>')

    def diff_view(self, d, new_here):
        """The diff as one table: old and new line numbers, the sign, the line."""
        old_tokens = self.line_tokens(d.old)
        new_tokens = self.line_tokens(d.new)
        old_home = self.home(d.old)
        new_home = "" if new_here else self.home(d.new)
        rows = []
        for hunk in d.hunks:
            o = next((r[1] for r in hunk if r[1]), 0)
            n = next((r[2] for r in hunk if r[2]), 0)
            # Named by the function of the hunk's first changed line, not
            # of the context lines before it.
            lead = next((i for i, r in enumerate(hunk) if r[0] != "ctx"), 0)
            where = enclosing(d.new, n + lead) if n else None
            where = f", {where[0]} <code>{html.escape(where[1])}</code>" if where else ""
            rows.append(f'<tr class="hunk"><td class="ln"></td><td class="ln"></td><td class="sign"></td>'
                        f'<td class="code">old line {o}, new line {n}{where}</td></tr>')
            i = 0
            while i < len(hunk):
                # A run of removed lines and the run of added lines after it
                # are paired line by line for the marks of changed words.
                j = i
                while j < len(hunk) and hunk[j][0] == "del":
                    j += 1
                k = j
                while k < len(hunk) and hunk[k][0] == "add":
                    k += 1
                if k == i:
                    k = j = i + 1
                dels, adds = hunk[i:j], hunk[j:k]
                marks = {}
                for (_, o_no, _), (_, _, n_no) in zip(dels, adds):
                    a, b = changed_ranges(d.old.lines[o_no - 1], d.new.lines[n_no - 1])
                    marks[("del", o_no)] = a
                    marks[("add", n_no)] = b
                for kind, o_no, n_no in hunk[i:k]:
                    if kind == "add":
                        code = line_html(new_tokens[n_no - 1], marks.get(("add", n_no), ()))
                    else:
                        code = line_html(old_tokens[o_no - 1], marks.get(("del", o_no), ()))
                    old_cell = f'<a href="{old_home}#L{o_no}">{o_no}</a>' if o_no else ""
                    new_cell = f'<a href="{new_home}#L{n_no}">{n_no}</a>' if n_no else ""
                    sign = {"add": "+", "del": "\u2212", "ctx": ""}[kind]
                    rows.append(f'<tr class="{kind}"><td class="ln">{old_cell}</td><td class="ln">{new_cell}</td>'
                                f'<td class="sign">{sign}</td><td class="code">{code}</td></tr>')
                i = k
        if not rows:
            body = "<p>The two files are the same.</p>"
        else:
            body = f'<div class="scroll"><table class="diff highlight">{"".join(rows)}</table></div>'
        return (f'<section class="diff" data-old="{d.old.path}" data-new="{d.new.path}">'
                f'<h3><code>diff -u {d.old.path} {d.new.path}</code> '
                f'<span class="size" title="lines added, lines removed">{size_text(d)}</span></h3>'
                f'{body}</section>')

    def reshapes(self, d):
        """A diff that rewrites more than it adds: most removed lines come
        back changed (1→2, 2→4, 3→4, one line against another)."""
        return d.added >= 100 and d.removed >= 0.6 * d.added

    def side_by_side(self, d):
        """The same diff as two columns, the old line beside the new one it
        became, for the steps that reshape a file more than they add to it."""
        old_tokens, new_tokens = self.line_tokens(d.old), self.line_tokens(d.new)
        rows = []

        def cells(prog_tokens, no, marks, kind):
            if no is None:
                return '<td class="ln"></td><td class="code empty"></td>'
            return (f'<td class="ln">{no}</td>'
                    f'<td class="code {kind}">{line_html(prog_tokens[no - 1], marks)}</td>')

        for hunk in d.hunks:
            rows.append('<tr class="hunk"><td class="ln"></td><td class="code"></td>'
                        '<td class="ln"></td><td class="code"></td></tr>')
            i = 0
            while i < len(hunk):
                if hunk[i][0] == "ctx":
                    _, o, n = hunk[i]
                    rows.append(f"<tr>{cells(old_tokens, o, (), 'same')}{cells(new_tokens, n, (), 'same')}</tr>")
                    i += 1
                    continue
                j = i
                while j < len(hunk) and hunk[j][0] == "del":
                    j += 1
                k = j
                while k < len(hunk) and hunk[k][0] == "add":
                    k += 1
                dels, adds = [r[1] for r in hunk[i:j]], [r[2] for r in hunk[j:k]]
                for x in range(max(len(dels), len(adds))):
                    o = dels[x] if x < len(dels) else None
                    n = adds[x] if x < len(adds) else None
                    a, b = changed_ranges(d.old.lines[o - 1], d.new.lines[n - 1]) if o and n else ((), ())
                    rows.append(f"<tr>{cells(old_tokens, o, a, 'del')}{cells(new_tokens, n, b, 'add')}</tr>")
                i = k
        return (f'<details class="sbs"><summary>Side by side: each old line beside the line it became</summary>'
                f'<div class="scroll"><table class="sbs highlight">'
                f'<thead><tr><th colspan="2">{d.old.path}</th><th colspan="2">{d.new.path}</th></tr></thead>'
                f'<tbody>{"".join(rows)}</tbody></table></div></details>')

    # ------------------------------------------------------------ pages

    def page(self, name, title, body, crumbs=()):
        """A whole page; its place in the order of reading gives the links to
        the previous and the next page."""
        order = self.order
        names = [n for n, _ in order]
        prev = nxt = None
        where = ""
        if name in names:
            i = names.index(name)
            prev = order[i - 1] if i > 0 else None
            nxt = order[i + 1] if i + 1 < len(order) else None
            where = f'<a class="where" href="contents.html">page {i + 1} of {len(order)}</a>'
        nav = ['<a href="index.html">Course</a>', '<a href="contents.html">Contents</a>']
        nav += [f'<a href="{href}">{html.escape(text)}</a>' for href, text in crumbs]
        links = ""
        head_links = ""
        if prev:
            links += (f'<a rel="prev" href="{prev[0]}" title="previous page (p)">'
                      f'<span class="dir">\u2190 previous</span> {html.escape(prev[1])}</a>')
            head_links += f'<link rel="prev" href="{prev[0]}">'
        if nxt:
            links += (f'<a rel="next" href="{nxt[0]}" title="next page (n)">'
                      f'<span class="dir">next \u2192</span> {html.escape(nxt[1])}</a>')
            head_links += f'<link rel="next" href="{nxt[0]}">'
        pager = f'<nav class="pager">{links}</nav>' if links else ""
        keys = ('<p class="keys">Keys: <kbd>p</kbd> or <kbd>\u2190</kbd> the previous page, '
                '<kbd>n</kbd> or <kbd>\u2192</kbd> the next (the arrows scroll a code block '
                "you are reading sideways instead).</p>") if links else ""
        return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>{html.escape(plain(title))}</title>
<link rel="stylesheet" href="course.css">
{head_links}
<script src="course.js" defer></script>
</head>
<body>
<header><nav class="crumbs">{' / '.join(nav)}</nav>{where}</header>
<main>
{body}
</main>
<footer>{pager}{keys}{self.made}</footer>
</body>
</html>
"""

    def summary(self, step):
        """What the step does to the functions, read from the two files."""
        old, new = functions(step.old), functions(step.new)
        added = [f for f in new if f not in old]
        removed = [f for f in old if f not in new]
        changed = [f for f in new if f in old and new[f] != old[f]]
        same = [f for f in new if f in old and new[f] == old[f]]

        def names(fs):
            return ", ".join(f"<code>{html.escape(f)}</code>" for f in fs) or "none"

        server = [f for f in old if re.search(r"server|SERVER", f)]
        touched = [f for f in server if f in removed or f in changed]
        side = ""
        if server:
            side = (" <strong>Server side untouched</strong>: no function of the server changes."
                    if not touched else f" Server functions changed: {names(touched)}.")
        return (f'<section class="summary"><h2>The step in brief</h2><p>Functions added: {names(added)}. '
                f"Removed: {names(removed)}. Changed: {names(changed)}. "
                f"Unchanged: {len(same)}.{side}</p></section>")

    def step_page(self, step):
        d = self.diff(step.old, step.new)
        others = [s for s in self.steps.values()
                  if s is not step and s.new.line == step.new.line
                  and (s.new.stage == step.new.stage or s.old.stage == step.old.stage)]
        also = ""
        if others:
            items = ", ".join(f'<a href="{s.page}">{s.old.stage}→{s.new.stage}</a>'
                              for s in sorted(others, key=lambda s: (s.old.stage, s.new.stage)))
            also = f"<p>Other diffs from or to these stages: {items}.</p>"
        across = f'<a href="stage-{step.new.stage}.html">stage {step.new.stage} across the lines</a>'
        section = step.section
        body = f"""<h1><span class="step">{step.old.name} → {step.new.name}</span> {self.inline(step.name)}</h1>
<p class="lead">{self.inline(step.note)}</p>
<p class="figure">This step: <span class="size" title="lines added, lines removed">{size_text(d)}</span>
lines, measured with <code>diff -u</code>. <a href="#diff">The diff</a> · <a href="#program">the whole
{step.new.name}</a> · <a href="#try">try it</a> · {across}</p>
{also}
{self.summary(step)}
{self.prose(step.text_md, [step.old, step.new], section)}
<section class="says"><h2>What <code>{step.new.path}</code> says of itself</h2>{self.header_comment(step.new)}</section>
<h2 id="diff">The change</h2>
<p>Removed lines are marked <span class="del-key">−</span>, added lines <span class="add-key">+</span>;
the words that changed inside a line are marked. The numbers are the old and the new line;
each is a link to that line in its program.</p>
{self.diff_view(d, True)}
{self.side_by_side(d) if self.reshapes(d) else ""}
{self.try_it(step.new)}
{self.program_view(step.new)}"""
        crumbs = [(self.home(self.line_programs(step.new.line)[0]), f"{step.new.line_name} line")]
        return self.page(step.page, f"{step.old.name} → {step.new.name}: {step.name}", body, crumbs)

    def start_page(self, prog):
        """The first program of a line, read whole, with the line's section."""
        line_title, line_text = self.line_section(prog.line_name)
        parts = []
        title = line_title or prog.name
        if prog.line == "native":
            stage_title, stage_text = self.stage_section(prog.stage)
            if stage_title:
                title = stage_title
                parts.append(self.prose(stage_text, [prog], stage_title))
        if line_title:
            parts.append(f"<h2>The {prog.line_name} line</h2>"
                         + self.prose(line_text, self.line_programs(prog.line), line_title))
        for level, heading, text in self.parts:
            if re.fullmatch(rf"(?i)the {re.escape(prog.line_name)} line, step by step", heading):
                parts.append(f"<h2>{self.inline(heading)}</h2>"
                             + self.prose(text, self.line_programs(prog.line), heading))
        body = f"""<h1><span class="step">{prog.name}</span> {self.inline(title)}</h1>
<p class="lead">{self.inline(self.summaries.get(prog.stage, ''))}</p>
<p class="figure">The start of the {prog.line_name} line: read it whole, then one step at a time.
<a href="#program">The whole program</a> · <a href="#try">try it</a> ·
<a href="stage-{prog.stage}.html">stage {prog.stage} across the lines</a></p>
{''.join(parts)}
<section class="says"><h2>What <code>{prog.path}</code> says of itself</h2>{self.header_comment(prog)}</section>
{self.try_it(prog)}
{self.program_view(prog)}"""
        return self.page(f"{prog.name}.html", f"{prog.name}: {title}", body,
                         [(self.home(prog), f"{prog.line_name} line")])

    def stage_across_page(self, stage):
        progs = [self.program(line, stage) for line, _, _ in LINES if self.program(line, stage)]
        intro_title, intro = section_with_subsections(self.parts, r"The three lines")
        intro = re.split(r"\n#{3,} ", intro)[0]
        # The tables of sizes are the learning path's, for every stage; this
        # page gives its own stage's sizes, measured.
        intro = re.sub(r"(?m)^\|.*\n?", "", intro)
        intro = re.sub(r"(?m)^ *diff -u .*\n?", "", intro)
        intro = re.sub(r"(?m)^[^\n]*:\n(?=\s*(?:\n|$))", "", intro)
        diffs = list(zip(progs, progs[1:]))
        if len(progs) > 2:
            diffs.append((progs[0], progs[-1]))
        parts = []
        boxed = set()
        for a, b in diffs:
            d = self.diff(a, b)
            box = ""
            if b.line not in boxed:
                boxed.add(b.line)
                title, text = self.line_section(b.line_name)
                if title:
                    box = (f'<details><summary>What the learning path says of the {b.line_name} line</summary>'
                           f'{self.prose(text, self.line_programs(b.line), title)}</details>')
            parts.append(f"<h2>{a.line_name} → {b.line_name}: <code>{a.name}</code> → <code>{b.name}</code></h2>"
                         f"{box}{self.diff_view(d, False)}{self.side_by_side(d)}")
        names = " · ".join(f'<a href="{self.home(p)}">{p.name}</a>' for p in progs)
        lone = "" if len(progs) > 1 else "<p>Only one line has this stage.</p>"
        files = [p for line, _, _ in LINES for p in self.line_programs(line)]
        body = f"""<h1><span class="step">stage {stage}</span> Stage {stage} across the lines</h1>
<p class="lead">{self.inline(self.summaries.get(stage, ''))}</p>
<p class="figure">The same stage on each line: {names}. These diffs show what the platform
changes, and nothing else. <a href="#try">Try it</a></p>
{self.prose(intro, files, intro_title or "The three lines")}
{lone}{''.join(parts)}
{''.join(self.try_it(p, "try" if i == 0 else f"try-{p.name}", f"Try {p.name}")
         for i, p in enumerate(progs))}"""
        return self.page(f"stage-{stage}.html", f"Stage {stage} across the lines", body)

    def index_page(self):
        head = "".join(f"<th>{name} line<br><code>{line}/</code></th>" for line, _, name in LINES)
        rows = []
        for stage in self.stages:
            cells = []
            for line, _, _ in LINES:
                prog = self.program(line, stage)
                if prog:
                    step = self.steps.get((line, stage - 1, stage))
                    size = ""
                    if step:
                        size = f'<span class="size">{size_text(self.diff(step.old, step.new))}</span>'
                    cells.append(f'<td><a class="prog" href="{self.home(prog)}">{prog.name}</a>{size}</td>')
                else:
                    cells.append('<td class="none">–</td>')
            rows.append(f'<tr><th><a href="stage-{stage}.html">stage {stage}</a></th>'
                        f'<td class="what">{self.inline(self.summaries.get(stage, ""))}</td>'
                        f'{"".join(cells)}</tr>')
        detours = []
        for line, _, name in LINES:
            for s in self.detours(line):
                d = self.diff(s.old, s.new)
                detours.append(f'<li><a href="{s.page}">{s.old.name} → {s.new.name}</a> '
                               f'<span class="size">{size_text(d)}</span>: {self.inline(s.name.split(": ", 1)[-1])}</li>')
        everything = [p for line, _, _ in LINES for p in self.line_programs(line)]
        before_title, before = section_with_subsections(self.parts, r"Before you start")
        order_title, order = section_with_subsections(self.parts, r"An order of reading")
        order = order.split("\nThe stage sizes")[0]
        first = self.line_programs(LINES[0][0])[0]
        last = self.line_programs(LINES[0][0])[-1]
        body = f"""<h1>Reading the series</h1>
<p class="lead">One TCP chat relay and client, written {len(self.programs)} times: {len(LINES)} lines,
{len(self.stages)} stages, each stage one change to the same single-threaded <code>select()</code> loop.
Start at <a href="{self.home(first)}">{first.name}</a> and follow the <a href="#order">order of
reading</a>, or see the <a href="contents.html">contents</a>. New to <code>select()</code>?
Read the <a href="primer.html">primer</a> first; the <a href="glossary.html">glossary</a> has the calls
and the C++ in a sentence each.</p>
<h2 id="grid">The programs</h2>
<p>A program links to the step that arrives at it (its diff, then the whole program), a
stage to the same stage across the lines. Under each program: its step's size, lines
added and removed.</p>
<div class="scroll"><table class="grid">
<thead><tr><th>stage</th><th>what the stage changes</th>{head}</tr></thead>
<tbody>{''.join(rows)}</tbody></table></div>
<h2 id="before">Before you start</h2>
{self.prose(before, everything, before_title or "Before you start")}
<h2 id="order">An order of reading</h2>
{self.prose(order, everything, order_title or "An order of reading")}
<h2 id="detours">Detours</h2>
<p>Diffs across more than one stage that the learning path names:</p>
<ul>{''.join(detours)}</ul>
{self.try_it(last, heading=f"Try it: {last.name}, the last stage")}"""
        return self.page("index.html", "Reading the series: a TCP chat relay in 22 programs", body)

    def prose_page(self, name):
        """The primer or the glossary: each section with its own heading,
        held to the whole tree's files as the course's checker reads it."""
        text = self.extra[name]
        title = re.search(r"^# (.*)$", text, re.M).group(1)
        everything = [p for line, _, _ in LINES for p in self.line_programs(line)]
        intro = text.split("\n", 1)[1].split("\n## ", 1)[0]
        parts = [self.prose(intro, everything, title)]
        for level, heading, body in sections(text):
            if level < 2:
                continue
            anchor = re.sub(r"[^\w]+", "-", plain(heading).lower()).strip("-")
            if name == "glossary":
                anchor = plain(heading)
            parts.append(f'<h{level} id="{html.escape(anchor)}">{self.inline(heading)}</h{level}>'
                         + self.prose(body, everything, heading))
        body = f"""<h1>{self.inline(title)}</h1>
{''.join(parts)}"""
        return self.page(f"{name}.html", title, body)

    def contents_page(self):
        items = []
        for i, (name, title) in enumerate(self.order[:-1], 1):
            items.append(f'<li><a href="{name}">{html.escape(title)}</a> '
                         f'<span class="of">{i} of {len(self.order)}</span></li>')
        body = f"""<h1>Contents</h1>
<p class="lead">Every page in the order of reading: the native line with its detours,
the three lines side by side at stage 3, then the console-port and Windows lines, then
each stage across the lines. Next and previous on every page follow this list.</p>
<ol class="contents">{''.join(items)}</ol>"""
        return self.page("contents.html", "Contents", body)

    # ------------------------------------------------------------ output

    def write(self, final):
        # The pages are made beside the site and take its place when all
        # are there, so a failed build leaves no half-made site behind.
        out = final.rstrip("/") + ".new"
        if os.path.isdir(out):
            shutil.rmtree(out)
        os.makedirs(out)
        self.order = self.reading_order()

        def put(name, text):
            # The installed copy calls the installed programs by name.
            if self.installed:
                text = BUILT.sub("", text)
            with open(os.path.join(out, name), "w", encoding="utf-8") as f:
                f.write(text)

        if self.installed:
            self.made = ("<p>This copy is installed with the programs, and its commands call them by "
                         "name. The commands that read the sources (<code>diff -u</code>, the tests, the "
                         "exercises) run in a checkout of the sources.</p>")
        else:
            self.made = "<p>Made from the sources by <code>cmake --build build --target course</code>.</p>"
        put("index.html", self.index_page())
        put("contents.html", self.contents_page())
        for name in self.extra:
            put(f"{name}.html", self.prose_page(name))
        for line, _, _ in LINES:
            progs = self.line_programs(line)
            for prog in progs:
                if self.home(prog) == f"{prog.name}.html":
                    put(f"{prog.name}.html", self.start_page(prog))
        for step in self.steps.values():
            put(step.page, self.step_page(step))
        for stage in self.stages:
            put(f"stage-{stage}.html", self.stage_across_page(stage))
        colours = HtmlFormatter(style="default").get_style_defs(".highlight")
        dark = HtmlFormatter(style="monokai").get_style_defs(".highlight")
        dark = "\n".join(l for l in dark.split("\n") if not l.startswith(("pre {", "td.linenos", "span.linenos")))
        put("course.css", read(os.path.join(HERE, "course.css")) + "\n/* Code colours */\n" + colours
            + "\n@media (prefers-color-scheme: dark) {\n" + dark + "\n}\n")
        shutil.copy(os.path.join(HERE, "course.js"), os.path.join(out, "course.js"))
        if os.path.isdir(final):
            shutil.rmtree(final)
        os.rename(out, final)


def main():
    args = sys.argv[1:]
    installed = args[:1] == ["--installed"]
    if installed:
        args = args[1:]
    if len(args) != 2:
        sys.exit("usage: make_course.py [--installed] SOURCE_DIR OUT_DIR")
    Course(os.path.abspath(args[0]), installed).write(args[1])


if __name__ == "__main__":
    main()
