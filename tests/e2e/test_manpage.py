"""The manual page sonorel.1: it renders without a warning under groff and
mandoc (each skipped when not installed), and it and the README document
exactly the options of the usage text, with the usage text's own words."""
import os
import re
import shutil
import subprocess
import unittest

from common import run

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MANPAGE = os.path.join(TOP, "sonorel.1")
README = os.path.join(TOP, "README.md")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def usage_options():
    """{option letter: its description in the usage text}, continuation
    lines joined."""
    status, out, err = run(["-h"])
    assert status == 0, err
    options, current = {}, None
    for line in out.splitlines():
        m = re.match(r"^ -(\S)(?: [A-Z])?: (.*)$", line)
        if m:
            current = m.group(1)
            options[current] = m.group(2)
        elif current and re.match(r"^ {5,}\S", line):
            options[current] += " " + line.strip()
    return options


def roff_args(text):
    """The arguments of a macro line, quotes removed."""
    return [a[1:-1] if a.startswith('"') else a for a in re.findall(r'"[^"]*"|\S+', text)]


def deroff_line(line):
    """The plain text of one source line of the page."""
    if line.startswith(".") or line.startswith("'"):
        m = re.match(r"^\.(B|I|BR|RB|BI|IB|IR|RI)\s+(.*)$", line)
        if not m:
            return ""
        args = roff_args(m.group(2))
        text = " ".join(args) if m.group(1) in ("B", "I") else "".join(args)
    else:
        text = line
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\&", "").replace("\\(lq", "\"").replace(
        "\\(rq", "\"")


def manpage_options(source):
    """{option letter: the plain text of its paragraph} from the OPTIONS
    section: each entry is .TP, then the option's line, then its text."""
    section = source.split("\n.SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    options = {}
    for entry in section.split("\n.TP\n")[1:]:
        lines = entry.split("\n")
        m = re.match(r"^\.BI? \\-(\\-|\S)", lines[0])
        assert m, "option entry without an option: %r" % lines[0]
        text = " ".join(t for t in (deroff_line(l) for l in lines[1:]) if t)
        letter = "-" if m.group(1) == "\\-" else m.group(1)
        options[letter] = re.sub(r"\s+", " ", text).strip()
    return options


class Lint(unittest.TestCase):
    def test_groff_renders_without_warning(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed (Debian package groff-base)")
        p = subprocess.run(["groff", "-ww", "-z", "-man", "-Tutf8", MANPAGE],
                           capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr.decode("utf-8", "replace")), (0, ""))

    def test_mandoc_lint_is_clean(self):
        if shutil.which("mandoc") is None:
            self.skipTest("mandoc is not installed (Debian package mandoc)")
        p = subprocess.run(["mandoc", "-T", "lint", "-W", "style", MANPAGE],
                           capture_output=True, timeout=60)
        output = (p.stdout + p.stderr).decode("utf-8", "replace")
        self.assertEqual((p.returncode, output), (0, ""))


class Content(unittest.TestCase):
    def setUp(self):
        self.source = read_text(MANPAGE)
        self.usage = usage_options()

    def test_usage_text_is_parsed(self):
        # The checks below are only as good as this list.
        self.assertEqual(sorted(self.usage), sorted("hagfFcCNpP12IiAJdVv-"))

    def test_every_option_is_documented_with_the_usage_words(self):
        documented = manpage_options(self.source)
        self.assertEqual(sorted(documented), sorted(self.usage))
        for letter, words in self.usage.items():
            with self.subTest(option=letter):
                self.assertTrue(documented[letter].startswith(words.rstrip(".")),
                                "-%s: %r does not start with the usage text %r"
                                % (letter, documented[letter], words))

    def test_title_line_carries_the_version(self):
        status, out, err = run(["-v"])
        self.assertEqual(status, 0)
        m = re.search(r'^\.TH SONOREL 1 \S+ "([^"]+)"', self.source, re.M)
        self.assertIsNotNone(m)
        self.assertEqual(m.group(1), out.strip().replace(" v", " "))

    def test_frames_and_value_texts_are_named(self):
        for text in ("replaygain_track_gain", "replaygain_track_peak", "replaygain_album_gain",
                     "replaygain_album_peak", '"%+.2f dB"', "%.6f", "iTunNORM", "ID3v2.4.0",
                     "00020000", "00003000", "0xFFFF", "0x8000", "32768"):
            with self.subTest(text=text):
                self.assertIn(text, self.source)

    def test_readme_lists_every_option(self):
        readme = read_text(README)
        for letter in self.usage:
            with self.subTest(option=letter):
                self.assertRegex(readme, r"\n\| `-%s[ `]" % re.escape(letter))


if __name__ == "__main__":
    unittest.main()
