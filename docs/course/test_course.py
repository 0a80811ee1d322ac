"""The course site as a reader's browser shows it: headless Chromium opens
every page from file:// and the test checks what it finds against the tree.

    test_course.py SITE_DIR SOURCE_DIR SCREENSHOT_DIR

- every page loads with no console error and asks for nothing outside the site;
- every link and every anchor it names resolves, and every page is reached
  from the start page;
- every diff shown is `diff -u` on its two files: the same size, the same
  added and removed lines in the same order, each under its own line number;
- every step along a line and every diff the learning path names is shown,
  and each step page shows its new program whole, line for line;
- the start page's grid links all the programs of the tree;
- at 390 px the page itself never scrolls sideways (only code blocks do).

It saves screenshots of the start page, a step of each line, a detour, a
page across the lines and the primer, at 1280 and 390 px, light and dark, in
SCREENSHOT_DIR.  Ends 77 (skipped) when Chromium, its driver or
Selenium is missing.  Chromium is looked for on PATH, or named by
CHAT_CHROMIUM and CHAT_CHROMEDRIVER.
"""

import glob
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request
from collections import deque

SKIP = 77

# What one page holds, as the browser has laid it out.
PAGE_FACTS = """
const rows = (table, kinds) => Array.from(table.querySelectorAll('tr'))
  .filter(tr => kinds.some(k => tr.classList.contains(k)))
  .map(tr => { const td = tr.querySelectorAll('td');
               return [tr.className, td[0].textContent, td[1].textContent, td[3].textContent]; });
return {
  title: document.title,
  h1: (document.querySelector('h1') || {textContent: ''}).textContent,
  links: Array.from(document.querySelectorAll('a[href]')).map(a => a.href),
  sources: Array.from(document.querySelectorAll('[src], link[href]'))
    .map(e => e.src || e.href),
  ids: Array.from(document.querySelectorAll('[id]')).map(e => e.id),
  diffs: Array.from(document.querySelectorAll('section.diff')).map(s => ({
    old: s.dataset.old, new: s.dataset.new,
    size: s.querySelector('.size').textContent,
    rows: s.querySelector('table') ? rows(s.querySelector('table'), ['add', 'del']) : []})),
  programs: Array.from(document.querySelectorAll('section.program')).map(s => ({
    path: s.querySelector('h2 code').textContent,
    lines: Array.from(s.querySelectorAll('tr')).map(tr =>
      [tr.id, tr.querySelector('td.ln').textContent, tr.querySelector('td.code').textContent])})),
  grid: Array.from(document.querySelectorAll('table.grid a.prog'))
    .map(a => [a.textContent, a.href]),
  innerWidth: window.innerWidth,
  pageWidth: document.documentElement.scrollWidth,
  viewWidth: document.documentElement.clientWidth,
  wideBlocks: Array.from(document.querySelectorAll('pre, .scroll'))
    .filter(e => e.scrollWidth > e.clientWidth).length,
};
"""

LINES = {"native": "chat-nix", "console-port": "chat-kbd", "windows": "chat-win"}


class Failures(list):
    def add(self, where, what):
        self.append(f"{where}: {what}")


def find_tool(setting, names):
    path = os.environ.get(setting)
    if path:
        return path
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


def start_browser(chromium, chromedriver, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1280,900"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = Service(executable_path=chromedriver, log_output=os.devnull) \
        if "log_output" in Service.__init__.__code__.co_varnames \
        else Service(executable_path=chromedriver, log_path=os.devnull)
    return webdriver.Chrome(service=service, options=options)


def set_screen(driver, width, height):
    """The page's viewport: a phone of 390 px (its scroll bars drawn over the
    page, as a phone draws them), or a desk's window."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})


def url_of(path):
    return "file://" + urllib.request.pathname2url(os.path.abspath(path))


def path_of(url):
    parts = urllib.parse.urlsplit(url)
    return urllib.request.url2pathname(parts.path), urllib.parse.unquote(parts.fragment)


def diff_u(src, old, new):
    """The lines diff -u marks, in order, with their line numbers:
    [(kind, old_no, new_no, text)], and the figure +A −R."""
    out = subprocess.run(["diff", "-u", old, new], cwd=src, capture_output=True, text=True)
    if out.returncode not in (0, 1):
        raise RuntimeError(f"diff -u {old} {new}: {out.stderr}")
    marked = []
    o = n = 0
    for text in out.stdout.split("\n")[2:]:
        m = re.match(r"@@ -([0-9]+)(?:,[0-9]+)? \+([0-9]+)", text)
        if m:
            o, n = int(m.group(1)), int(m.group(2))
        elif text.startswith("-"):
            marked.append(("del", str(o), "", text[1:]))
            o += 1
        elif text.startswith("+"):
            marked.append(("add", "", str(n), text[1:]))
            n += 1
        elif text.startswith(" "):
            o += 1
            n += 1
    added = sum(1 for r in marked if r[0] == "add")
    return marked, f"+{added} \u2212{len(marked) - added}"


def tree_programs(src):
    progs = {}
    for line, prefix in LINES.items():
        for path in glob.glob(os.path.join(src, line, prefix + "-*.cpp")):
            m = re.fullmatch(re.escape(prefix) + r"-([0-9]+)\.cpp", os.path.basename(path))
            if m:
                progs[f"{prefix}-{m.group(1)}"] = (line, int(m.group(1)))
    return progs


def expected_diffs(src, progs):
    """The pairs the site must show: each step along a line, and every pair
    the learning path names with diff -u or in its tables of steps."""
    pairs = set()
    for name, (line, stage) in progs.items():
        before = f"{LINES[line]}-{stage - 1}"
        if before in progs:
            pairs.add((f"{line}/{before}.cpp", f"{line}/{name}.cpp"))
    page = open(os.path.join(src, "docs", "learning-path.md"), encoding="utf-8").read()
    for a, b in re.findall(r"^ *diff -u +(\S+\.cpp) +(\S+\.cpp)", page, re.M):
        pairs.add((a, b))
    for a, b in re.findall(r"^\| *`(chat-[a-z]+-[0-9]+)` *→ *`(chat-[a-z]+-[0-9]+)`", page, re.M):
        if a in progs and b in progs:
            pairs.add((f"{progs[a][0]}/{a}.cpp", f"{progs[b][0]}/{b}.cpp"))
    titles = {int(n): t for t, n in re.findall(r"^## (Stage ([0-9]+):.*)$", page, re.M)}
    return pairs, titles


def check_page(url, facts, logs, site_url, failures):
    for entry in logs["browser"]:
        if entry.get("level") == "SEVERE":
            failures.add(url, f"console error: {entry.get('message')}")
    for entry in logs["performance"]:
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            asked = message["params"]["request"]["url"]
            if not asked.startswith(site_url):
                failures.add(url, f"asks for {asked}, outside the site")
    for asked in facts["sources"]:
        if not asked.startswith(site_url):
            failures.add(url, f"names {asked}, outside the site")
    if facts["innerWidth"] != 390:
        failures.add(url, f"opened {facts['innerWidth']} px wide, not 390 px")
    if facts["pageWidth"] > facts["viewWidth"]:
        failures.add(url, f"at 390 px the page scrolls sideways: {facts['pageWidth']} px wide in "
                          f"{facts['viewWidth']} px")


def check_diffs(url, facts, src, failures, shown):
    for d in facts["diffs"]:
        where = f"{url}: diff {d['old']} {d['new']}"
        shown.add((d["old"], d["new"]))
        try:
            marked, figure = diff_u(src, d["old"], d["new"])
        except (RuntimeError, FileNotFoundError) as e:
            failures.add(where, str(e))
            continue
        if d["size"] != figure:
            failures.add(where, f"size shown {d['size']}, diff -u gives {figure}")
        rows = [tuple(r) for r in d["rows"]]
        if rows != marked:
            for i, (got, want) in enumerate(zip(rows + [None] * len(marked), marked + [None] * len(rows))):
                if got != want:
                    failures.add(where, f"marked line {i + 1}: shown {got}, diff -u has {want}")
                    break


def check_programs(url, facts, src, failures):
    for p in facts["programs"]:
        path = os.path.join(src, p["path"])
        if not os.path.isfile(path):
            failures.add(url, f"shows {p['path']}, which the tree lacks")
            continue
        want = open(path, encoding="utf-8").read().split("\n")
        if want and want[-1] == "":
            want.pop()
        got = [(no, text) for _, no, text in p["lines"]]
        expected = [(str(i), text) for i, text in enumerate(want, 1)]
        if got != expected:
            bad = next(i for i, (g, e) in enumerate(zip(got + [None] * len(expected),
                                                        expected + [None] * len(got))) if g != e)
            failures.add(url, f"{p['path']} shown wrong from line {bad + 1}")
        if [i for i, _, _ in p["lines"]] != [f"L{i}" for i in range(1, len(want) + 1)]:
            failures.add(url, f"{p['path']}: the line anchors are not L1 … L{len(want)}")


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: test_course.py SITE_DIR SOURCE_DIR SCREENSHOT_DIR")
    site, src, shots = (os.path.abspath(a) for a in sys.argv[1:])
    if importlib.util.find_spec("selenium") is None:
        print("no Selenium for this Python: skipped")
        return SKIP
    chromium = find_tool("CHAT_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
    chromedriver = find_tool("CHAT_CHROMEDRIVER", ["chromedriver"])
    if not chromium or not chromedriver:
        print("no Chromium or no chromedriver: skipped")
        return SKIP
    index = os.path.join(site, "index.html")
    if not os.path.isfile(index):
        print(f"no {index}: build the target course first")
        return 1
    site_url = url_of(site) + "/"
    failures = Failures()
    progs = tree_programs(src)
    want_pairs, titles = expected_diffs(src, progs)

    profile = tempfile.mkdtemp(prefix="course-browser-")
    driver = start_browser(chromium, chromedriver, profile)
    try:
        # What the browser did before it opened the site (its own new tab
        # page) is not the site's.
        driver.get("about:blank")
        set_screen(driver, 390, 844)
        for kind in ("browser", "performance"):
            driver.get_log(kind)
        pages = {}
        queue = deque([url_of(index)])
        seen = set(queue)
        while queue:
            url = queue.popleft()
            driver.get(url)
            facts = driver.execute_script(PAGE_FACTS)
            logs = {kind: driver.get_log(kind) for kind in ("browser", "performance")}
            check_page(url, facts, logs, site_url, failures)
            pages[url] = facts
            for link in facts["links"]:
                target = link.split("#")[0]
                if target.startswith(site_url) and target.endswith(".html") and target not in seen \
                        and os.path.isfile(path_of(target)[0]):
                    seen.add(target)
                    queue.append(target)

        # Links and anchors.
        for url, facts in pages.items():
            for link in facts["links"]:
                if not link.startswith(site_url):
                    failures.add(url, f"links outside the site: {link}")
                    continue
                path, fragment = path_of(link)
                target = link.split("#")[0]
                if not os.path.isfile(path):
                    failures.add(url, f"broken link {link}")
                elif fragment and fragment not in pages.get(target, {}).get("ids", []):
                    failures.add(url, f"no anchor #{fragment} in {os.path.basename(path)}")
        for path in glob.glob(os.path.join(site, "*.html")):
            if url_of(path) not in pages:
                failures.add(path, "no link from the start page leads here")

        # The diffs and the programs.
        shown = set()
        for url, facts in pages.items():
            check_diffs(url, facts, src, failures, shown)
            check_programs(url, facts, src, failures)
        for pair in sorted(want_pairs - shown):
            failures.add(site, f"no page shows diff -u {pair[0]} {pair[1]}")
        for url, facts in pages.items():
            step = re.search(r"step-(chat-[a-z]+)-([0-9]+)-([0-9]+)\.html$", url)
            if step and int(step.group(3)) == int(step.group(2)) + 1:
                if not facts["programs"]:
                    failures.add(url, "the step page does not show its new program")
                # The learning path's stage headings are the native line's.
                title = titles.get(int(step.group(3))) if step.group(1) == "chat-nix" else None
                # The heading is rendered as Markdown: `CONN` shows as code.
                title = title.replace("`", "") if title else None
                if title and title not in facts["h1"]:
                    failures.add(url, f"the step is not named \"{title}\" as the learning path names it")

        # The grid: every program of the tree, each linked to a page showing it whole.
        grid = dict(pages[url_of(index)]["grid"])
        if sorted(grid) != sorted(progs):
            failures.add(index, f"the grid links {sorted(grid)}, the tree has {sorted(progs)}")
        for name, link in grid.items():
            line = progs.get(name, ("?",))[0]
            shows = [p["path"] for p in pages.get(link.split("#")[0], {}).get("programs", [])]
            if f"{line}/{name}.cpp" not in shows:
                failures.add(index, f"{name} links to {link}, which does not show it whole")

        # The measure above is real: at 390 px some code is wider than the
        # screen and scrolls in its own block.
        if not any(f["wideBlocks"] for f in pages.values()):
            failures.add(site, "no code block is wider than 390 px: the width check proves nothing")

        # Screenshots, and the start page at the width of a desk.
        os.makedirs(shots, exist_ok=True)
        # The start page, a step of each line, a detour, a page across the
        # lines, the primer: at a desk's width and a phone's, light and dark.
        shown_pages = [index] + [os.path.join(site, name) for name in
                                 ["step-chat-nix-0-1.html", "step-chat-kbd-0-1.html", "step-chat-win-0-1.html",
                                  "step-chat-nix-2-4.html", "stage-3.html", "primer.html"]]
        for scheme in ("light", "dark"):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            for width, height in [(1280, 900), (390, 844)]:
                set_screen(driver, width, height)
                for path in shown_pages:
                    if not os.path.isfile(path):
                        continue
                    driver.get(url_of(path))
                    name = os.path.splitext(os.path.basename(path))[0]
                    driver.save_screenshot(os.path.join(shots, f"{name}-{width}-{scheme}.png"))
                    facts = driver.execute_script(PAGE_FACTS)
                    if facts["pageWidth"] > facts["viewWidth"]:
                        failures.add(path, f"at {width} px the page scrolls sideways")
        print(f"{len(pages)} pages, {sum(len(f['links']) for f in pages.values())} links, "
              f"{len(shown)} diffs checked; screenshots in {shots}")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
