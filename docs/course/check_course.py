"""The course's truth: what its pages say, held to the files they show.

    check_course.py [--installed] SITE_DIR SOURCE_DIR BUILD_DIR [--run all|none|WORD]

It reads every page of the site as made, and checks:
- every section of the learning path is on a page, each line has its own
  section and each step page its own text (never another line's);
- a page's prose names only code that its own files, or core/, contain;
- every figure the prose quotes is the code's: a diff's size, a limit or a
  delay (`TICK` (40 ms), "every 5 s"), a program's length in lines;
- every step page names its tests with a ctest line, which selects at
  least one test, and they pass;
- every transcript ("$ " lines and what they print) runs as written, on a
  port of its own on loopback, bounded in time: each line it promises is
  printed, in order.
--run none leaves out the last two (the commands); --run WORD runs only the
transcripts and test lines that contain WORD.  --installed checks the copy
installed with the programs, which must call them by name.
"""

import concurrent.futures
import fcntl
import glob
import html
import os
import re
import signal
import subprocess
import sys
import threading
import time

LINES = {"native": "chat-nix", "console-port": "chat-kbd", "windows": "chat-win"}
# Words in code that are commands the prose tells the reader to run.
COMMANDS = {"diff", "git", "ncat", "tmux", "valgrind", "sed", "grep", "cmake", "ctest", "wine64"}
# The port the transcripts are written with, and the ones beside it.
PORT_BASE = 60000
WAIT = 15  # s a promised line may take (a reconnection waits 5 s)
WAIT_WINE = 90  # under Wine, whose first start in a new prefix takes long
TRANSCRIPT_BOUND = 150  # s a whole transcript may take
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_:]*(\(\))?")


class Failures(list):
    def add(self, where, what):
        self.append(f"{where}: {what}")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def text_of(fragment):
    return html.unescape(re.sub(r"<[^>]+>", "", fragment))


# ---------------------------------------------------------------- the sources


class Sources:
    def __init__(self, src):
        self.src = src
        self.files = {}
        core = []
        for path in sorted(glob.glob(os.path.join(src, "core", "*"))):
            if os.path.isfile(path):
                core.append(read(path))
        self.core = "\n".join(core)

    def text(self, path):
        if path not in self.files:
            self.files[path] = read(os.path.join(self.src, path))
        return self.files[path]

    def defines(self, paths):
        """NAME -> value of every `#define NAME number` in these files and core/."""
        found = {}
        for text in [self.text(p) for p in paths] + [self.core]:
            for name, value in re.findall(r"^#define ([A-Z_][A-Z0-9_]*) +([0-9]+)\b", text, re.M):
                found.setdefault(name, set()).add(int(value))
        return found

    def has_name(self, word, paths):
        pattern = re.compile(r"(?<![A-Za-z0-9_])" + re.escape(word) + r"(?![A-Za-z0-9_])")
        return any(pattern.search(self.text(p)) for p in paths) or bool(pattern.search(self.core))

    def size(self, old, new):
        out = subprocess.run(["diff", "-u", old, new], cwd=self.src, capture_output=True, text=True)
        if out.returncode not in (0, 1):
            return None
        body = out.stdout.split("\n")[2:]
        return (sum(1 for l in body if l.startswith("+")), sum(1 for l in body if l.startswith("-")))


def learning_path_sections(src):
    """(level, title) of every heading of the learning path and of the other
    prose sources (the primer, the glossary) below their titles."""
    found = []
    for name in ("learning-path.md", "primer.md", "glossary.md"):
        path = os.path.join(src, "docs", name)
        if os.path.isfile(path):
            found += [(len(m.group(1)), m.group(2).strip())
                      for m in re.finditer(r"^(#{2,3}) (.*)$", read(path), re.M)]
    return found


# ---------------------------------------------------------------- the pages


def prose_parts(page):
    """[(files, section title, html)] of a page's parts of the learning path."""
    return [(m.group(1).split(), html.unescape(m.group(2)), m.group(3))
            for m in re.finditer(r'<section class="text" data-files="([^"]*)" data-section="([^"]*)">(.*?)</section>',
                                 page, re.S)]


def blocks(fragment, kind):
    return [html.unescape(re.sub(r"<[^>]+>", "", b))
            for b in re.findall(rf'<pre class="{kind}"><code>(.*?)</code></pre>', fragment, re.S)]


def files_text(files):
    return " ".join(files) if len(files) <= 3 else f"{files[0]} … {files[-1]} ({len(files)} files)"


def check_names(where, files, part, sources, failures):
    outside = re.sub(r"<pre.*?</pre>", "", part, flags=re.S)
    for code in re.findall(r"<code>(.*?)</code>", outside, re.S):
        name = text_of(code)
        if not IDENT.fullmatch(name):
            continue
        word = name.removesuffix("()").split("::")[-1]
        if word in COMMANDS:
            continue
        if not sources.has_name(word, files):
            failures.add(where, f"names `{name}`, which neither {files_text(files)} nor core/ contains")


def check_figures(where, files, part, sources, failures):
    defines = sources.defines(files)
    delays = {v for name, values in defines.items() for v in values}
    outside = re.sub(r"<pre.*?</pre>", "", part, flags=re.S)
    # `NAME` (N ms), `NAME` (N), `NAME` is N: the value of that limit.
    for name, in_brackets, after_is in re.findall(
            r"<code>([A-Z_][A-Z0-9_]*)</code>\s*(?:\(([0-9]+)(?: ms)?\)|is ([0-9]+)\b)", outside):
        value = in_brackets or after_is
        if name not in defines:
            failures.add(where, f"quotes `{name}` ({value}), which no file of the page defines")
        elif int(value) not in defines[name]:
            failures.add(where, f"quotes `{name}` as {value}; the code has {sorted(defines[name])}")
    # A time: "every 5 s", "the 5 s reconnection", "40 ms": some limit of the code.
    for value, unit in re.findall(r"(?<![\w+−-])([0-9]+) (s|ms)\b", text_of(outside)):
        ms = int(value) * (1000 if unit == "s" else 1)
        if ms not in delays:
            failures.add(where, f"quotes {value} {unit}, which is no limit of {files_text(files)} or core/")
    # A program's length: `path.cpp` (N lines).
    for path, count in re.findall(r"((?:native|console-port|windows)/chat-[a-z]+-[0-9]+\.cpp)</code>(?:</a>)?\s*\(([0-9]+) lines\)",
                                  outside):
        lines = sources.text(path).count("\n")
        if int(count) != lines:
            failures.add(where, f"says {path} has {count} lines; it has {lines}")
    # Sizes: only after the diff command they measure.
    for block in blocks(part, "commands") + blocks(part, "transcript"):
        for line in block.split("\n"):
            m = re.match(r"^\$? *diff -u +(\S+) +(\S+) +# *\+([0-9]+) −([0-9]+)\s*$", line)
            if m:
                measured = sources.size(m.group(1), m.group(2))
                quoted = (int(m.group(3)), int(m.group(4)))
                if measured != quoted:
                    failures.add(where, f"quotes diff -u {m.group(1)} {m.group(2)} as +{quoted[0]} −{quoted[1]}; "
                                        f"it is {'missing' if measured is None else f'+{measured[0]} −{measured[1]}'}")
            elif re.search(r"\+[0-9]+ [−-][0-9]+", line):
                failures.add(where, f"a size that follows no diff command: {line.strip()}")
    for size in re.findall(r"\+[0-9]+ [−-][0-9]+", text_of(outside)):
        failures.add(where, f"a size in running text, where nothing measures it: {size}")


def check_pages(site, src, sources, failures):
    """The prose of every page; returns the pages' transcripts and test lines."""
    pages = {os.path.basename(p): read(p) for p in sorted(glob.glob(os.path.join(site, "*.html")))}
    shown = set()
    transcripts, tests = {}, {}
    for name, page in pages.items():
        for files, section, part in prose_parts(page):
            shown.add(section)
            where = f"{name} [{section}]"
            for f in files:
                if not os.path.isfile(os.path.join(src, f)):
                    failures.add(where, f"speaks of {f}, which the tree lacks")
                    files = [x for x in files if x != f]
            check_names(where, files, part, sources, failures)
            check_figures(where, files, part, sources, failures)
        for block in blocks(page, "transcript"):
            transcripts.setdefault(block, name)
        # The reading commands (diff, git diff, grep) run as they are; the
        # ones that install and build are what this check itself stands on.
        for block in blocks(page, "commands"):
            for line in block.split("\n"):
                if re.match(r"(diff|git diff|grep) ", line):
                    command = re.sub(r"\s+#.*$", "", line)
                    done = subprocess.run(["sh", "-c", command], cwd=src, capture_output=True, text=True)
                    if done.returncode not in (0, 1) or done.stderr:
                        failures.add(name, f"`{command}` fails: {done.stderr.strip()[:200]}")
        step = re.fullmatch(r"step-(chat-[a-z]+)-([0-9]+)-([0-9]+)\.html", name)
        if step:
            prefix, a, b = step.group(1), step.group(2), step.group(3)
            heading = rf"`?{prefix}-{a}`? *→ *`?{prefix}-{b}`?(?![0-9])"
            own = [s for _, s, _ in prose_parts(page)]
            native_stage = prefix == "chat-nix" and int(b) == int(a) + 1
            if not any(re.search(heading, s) or (native_stage and re.match(rf"Stage {b}\b", s)) for s in own):
                failures.add(name, f"shows no text of its own step ({', '.join(own) or 'no text'})")
            lines = [l for b_ in blocks(page, "tests") for l in b_.split("\n") if l.startswith("ctest ")]
            if not lines:
                failures.add(name, "names no tests: no `ctest --test-dir build -R '…'` line")
            for line in lines:
                tests.setdefault(line, name)
    for level, title in learning_path_sections(src):
        if title not in shown:
            failures.add("learning-path.md", f"the section \"{title}\" is on no page")
    titles = [t for _, t in learning_path_sections(src)]
    for line in LINES:
        if glob.glob(os.path.join(src, line, LINES[line] + "-*.cpp")):
            name = {"native": "Native", "console-port": "Console-port", "windows": "Windows"}[line]
            if not any(re.match(rf"{name} \(`{LINES[line]}-0`", t) for t in titles):
                failures.add("learning-path.md", f"no section for the {line} line (\"### {name} (`{LINES[line]}-0` …)\")")
    return transcripts, tests


# ---------------------------------------------------------------- ports


def port_range():
    try:
        low, high = (int(x) for x in read("/proc/sys/net/ipv4/ip_local_port_range").split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    if low > 21000:
        return 20000, min(32000, low - 1)
    if high < 64000:
        return high + 1, 65535
    return 20000, 32000


def port_in_use(port):
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            if f":{port:04X} " in read(path):
                return True
        except OSError:
            pass
    return False


_ports_lock = threading.Lock()
_held = []


def reserve_port():
    """A free port, held by a lock on the file the test harness uses for it,
    so that no test run beside this one takes it."""
    low, high = port_range()
    directory = "/tmp/chat-test-ports"
    os.makedirs(directory, mode=0o1777, exist_ok=True)
    span = high - low + 1
    with _ports_lock:
        for i in range(span):
            port = low + (os.getpid() * 7 + len(_held) * 13 + i) % span
            try:
                fd = os.open(os.path.join(directory, f"{port}.lock"), os.O_RDONLY | os.O_CREAT, 0o644)
            except OSError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            if port_in_use(port):
                os.close(fd)
                continue
            _held.append(fd)
            return port
    raise RuntimeError(f"no free port in {low}..{high}")


# ---------------------------------------------------------------- transcripts


class Run:
    """One transcript run: its jobs and everything they print, in order."""

    def __init__(self, env):
        self.env = env
        self.jobs = []
        self.output = []
        self.lock = threading.Condition()

    def start(self, command, cwd):
        job = subprocess.Popen(["sh", "-c", command], cwd=cwd, env=self.env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.jobs.append(job)
        threading.Thread(target=self.collect, args=(job,), daemon=True).start()
        return job

    def collect(self, job):
        for raw in job.stdout:
            with self.lock:
                self.output.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.lock.notify_all()

    def wait_for(self, pattern, start, deadline):
        """The index of the first line from start on that matches, or None."""
        with self.lock:
            while True:
                for i in range(start, len(self.output)):
                    if pattern.fullmatch(self.output[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(min(left, 0.2))

    def signal(self, number, sig):
        job = self.jobs[number - 1]
        try:
            os.killpg(job.pid, sig)
        except ProcessLookupError:
            pass

    def end(self):
        for job in self.jobs:
            if job.poll() is None:
                try:
                    os.killpg(job.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                job.stdin.close()
            except OSError:
                pass
            job.wait()


def expected(line):
    return re.compile(".*".join(re.escape(part) for part in line.split("…")))


def run_transcript(text, src, build, env):
    """Runs a transcript as written; returns what it promised and did not get."""
    numbers = sorted({int(n) for n in re.findall(r"\b(600[0-9][0-9])\b", text)})
    ports = {n: reserve_port() for n in numbers}

    def as_run(line):
        for n, port in ports.items():
            line = re.sub(rf"\b{n}\b", str(port), line)
        return re.sub(r"(?<![\w/.-])build/", build.rstrip("/") + "/", line)

    run = Run(env)
    began = time.monotonic()
    wait = WAIT_WINE if "wine64" in text else WAIT
    problems = []
    try:
        mark = last = 0
        for line in text.split("\n"):
            if not line.strip():
                continue
            if time.monotonic() - began > TRANSCRIPT_BOUND:
                problems.append(f"took more than {TRANSCRIPT_BOUND} s")
                break
            if line.startswith("$ "):
                command = as_run(line[2:])
                with run.lock:
                    mark = len(run.output)
                kill = re.fullmatch(r"kill -(INT|TERM) %([0-9]+)", command.strip())
                if kill:
                    run.signal(int(kill.group(2)), getattr(signal, "SIG" + kill.group(1)))
                elif command.rstrip().endswith("&"):
                    run.start(command.rstrip()[:-1], src)
                else:
                    job = run.start(command, src)
                    try:
                        job.wait(timeout=wait * 2)
                    except subprocess.TimeoutExpired:
                        problems.append(f"`{line[2:]}` did not end within {wait * 2} s")
                        break
                continue
            found = run.wait_for(expected(as_run(line)), max(mark, last), time.monotonic() + wait)
            if found is None:
                problems.append(f"promised `{line}`, not printed within {wait} s")
                break
            last = found + 1
    finally:
        run.end()
    if problems:
        problems.append("it printed:\n    " + "\n    ".join(run.output[-30:]))
    return problems


def run_tests(line, build):
    """A step's ctest line, run as written on this build: at least one test, all passing."""
    command = re.sub(r"--test-dir +build\b", "--test-dir " + build, line)
    out = subprocess.run(["sh", "-c", command + " --timeout 120"], capture_output=True, text=True,
                         timeout=600)
    total = re.search(r"tests passed, [0-9]+ tests failed out of ([0-9]+)", out.stdout)
    if not total or int(total.group(1)) == 0:
        return [f"selects no test: {out.stdout.strip().splitlines()[-1:] or out.stderr.strip()}"]
    if out.returncode != 0:
        failed = [l.strip() for l in out.stdout.splitlines() if "Failed" in l or "***" in l]
        return ["tests fail:\n    " + "\n    ".join(failed[:10])]
    return []


def run_twice(run, *args):
    """A command that fails is run once more, and counts only if it fails
    again: a machine busy with other tests may be slow once, while a
    promise that is false fails every time."""
    problems = run(*args)
    if problems:
        again = run(*args)
        if not again:
            print(f"passed at the second run: {args[0].splitlines()[0]}\n    " + "\n    ".join(problems[:1]))
        problems = again
    return problems


def main():
    args = sys.argv[1:]
    installed = args[:1] == ["--installed"]
    if installed:
        args = args[1:]
    run = "all"
    if len(args) == 5 and args[3] == "--run":
        run = args[4]
        args = args[:3]
    if len(args) != 3:
        sys.exit("usage: check_course.py [--installed] SITE_DIR SOURCE_DIR BUILD_DIR [--run all|none|WORD]")
    site, src, build = (os.path.abspath(a) for a in args)
    failures = Failures()
    sources = Sources(src)
    transcripts, tests = check_pages(site, src, sources, failures)
    if installed:
        # The installed copy speaks of the installed programs.
        for path in sorted(glob.glob(os.path.join(site, "*.html"))):
            page = read(path)
            for m in re.finditer(r"build/(?:native|console-port|windows|win/windows)/chat-[a-z]+-[0-9]+", page):
                failures.add(os.path.basename(path), f"calls {m.group(0)} of a build tree, not the installed program")
                break
            if "From the top of the repository" in page:
                failures.add(os.path.basename(path), "sends the reader to the top of the repository")

    if run != "none":
        env = dict(os.environ, WINEPREFIX=os.path.join(build, "course-wine-prefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
        chosen = {t: p for t, p in transcripts.items() if run == "all" or run in t}
        chosen_tests = {t: p for t, p in tests.items() if run == "all" or run in t}
        # The test lines one at a time: those of the Windows line start the
        # build's Wine prefix, which another run's start would end.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool, \
                concurrent.futures.ThreadPoolExecutor(max_workers=1) as one_at_a_time:
            jobs = {pool.submit(run_twice, run_transcript, t, src, build, env): (p, t) for t, p in chosen.items()}
            jobs.update({one_at_a_time.submit(run_twice, run_tests, t, build): (p, t)
                         for t, p in chosen_tests.items()})
            for job in concurrent.futures.as_completed(jobs):
                page, text = jobs[job]
                try:
                    problems = job.result()
                except Exception as e:  # a command that could not even start
                    problems = [repr(e)]
                for problem in problems:
                    failures.add(f"{page}: `{text.splitlines()[0]}`", problem)
        if any("wine64" in t for t in chosen):
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, capture_output=True)
        print(f"{len(chosen)} transcripts and {len(chosen_tests)} test lines run")

    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(failures)} faults found" if failures else "the course is true to the tree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
