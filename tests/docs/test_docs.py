"""The manual pages render without warnings and describe every option the binary
knows; every relative link and anchor of the README and docs/ resolves."""
import os
import re
import subprocess
import sys
import unittest

SRC = os.environ.get("WAYPOST_SOURCE_DIR",
                     os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY = os.environ.get("WAYPOST_BINARY", "")
PAGES = ["waypost.8", "waypost.conf.5", "waypost-zone.5"]


def render(page):
    with open(os.path.join(SRC, "man", page + ".scd"), "rb") as f:
        roff = subprocess.run(["scdoc"], stdin=f, capture_output=True, check=True).stdout
    return roff


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation other
    than '-' and '_' dropped, blanks as '-'."""
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(path):
    out, fence = set(), False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                fence = not fence
            if not fence and re.match(r"#{1,6} ", line):
                out.add(slug(line.lstrip("#")))
    return out


def links(path):
    """(target, anchor) of every inline link outside code."""
    text, out, fence = "", [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                fence = not fence
                continue
            if fence or line.startswith("    "):
                continue
            line = re.sub(r"`[^`]*`", "", line)
            for m in re.finditer(r"\]\(([^)\s]+)\)", line):
                out.append(m.group(1))
    return out


class ManualPages(unittest.TestCase):
    def test_render_without_warnings(self):
        for page in PAGES:
            with self.subTest(page=page):
                roff = render(page)
                r = subprocess.run(["groff", "-ww", "-z", "-man", "-Tutf8"], input=roff,
                                   capture_output=True)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr.decode(), "", page)
                # man itself reads the page as installed
                r = subprocess.run(["man", "-l", "-Tutf8", "-"], input=roff, capture_output=True,
                                   env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(r.stderr.decode(), "", page)
                shown = re.sub(rb".\x08", b"", r.stdout)  # overstrike of bold and underline
                self.assertIn(b"\nNAME\n", shown, page)
                self.assertIn(b"SEE ALSO", shown, page)

    def test_every_option_of_the_binary_is_described(self):
        if not BINARY:
            self.skipTest("WAYPOST_BINARY not set")
        r = subprocess.run([BINARY, "-h"], capture_output=True, text=True)
        usage = r.stdout + r.stderr
        options = re.findall(r"^\s+-([\w-]+)", usage, re.M)
        self.assertGreater(len(options), 10, usage)
        with open(os.path.join(SRC, "man", "waypost.8.scd"), encoding="utf-8") as f:
            page = f.read()
        for opt in options:
            with self.subTest(option=opt):
                self.assertIn("*-%s*" % opt, page,
                              "option -%s is not described in man/waypost.8.scd" % opt)


class Links(unittest.TestCase):
    def test_relative_links_and_anchors_resolve(self):
        files = [os.path.join(SRC, "README.md")]
        docs = os.path.join(SRC, "docs")
        files += [os.path.join(docs, f) for f in sorted(os.listdir(docs)) if f.endswith(".md")]
        checked = 0
        for path in files:
            for target in links(path):
                if re.match(r"[a-z]+:", target):
                    continue  # http:, https:, mailto:
                file_part, _, anchor = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
                    if file_part else path
                with self.subTest(file=os.path.relpath(path, SRC), link=target):
                    self.assertTrue(os.path.exists(dest), "%s: no such file" % target)
                    if anchor and dest.endswith(".md"):
                        self.assertIn(anchor, anchors(dest), "%s: no such heading" % target)
                checked += 1
        self.assertGreater(checked, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
