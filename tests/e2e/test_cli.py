"""The command line through the real binary: usage text, version line, option
values and their errors, with exact output and exit status."""
import os
import unittest

from common import SONOREL, TempDirTest, read_bytes, run

USAGE = """Usage:
  {prog} [options] input1.mp3 [input2.mp3 ...]
Options:
 -h: show usage info and help, and exit.
 -a: album mode (calculated album gain is not added if there's only one song)
 -g G: set album gain to G (implies -a)
 -f: re-use, don't recalculate ReplayGain values if already present in the file
 -F: force writing to files even if they cannot be reliably decoded
 -c: remove any replaygain tags (don't calculate gain)
 -C: enable id3v2.4 compression (not compatible with iTunes)
 -N: nuke all ID3 tags (don't calculate gain)
 -p N: if the new tag is larger than the original, use N bytes of padding
       (default: 128) for the new tag.
 -P N: add padding if necessary to ensure the entire tag is at least N bytes
       long (overrides -p).
 -1: preserve ID3v1 tag instead of replacing it with new v2 tag
 -2: always erase ID3v1 tag (undoes any preceding -1)
 -I: write or overwrite iTunNORM tag in iTunes-friendly format such that it
     uses the track (or album if -A) gain instead of Sound Check.
 -i: ignore all other editing options except -A, and update any existing iTunes
     Sound Check values to track gain (or album gain if -A).
     You must first run sonorel normally on a file, and then have iTunes read
     it at least once, to make this work. You may want to use -I instead.
 -A: use album gain if available for Sound Check (-I or -i).
 -J: remove iTunNORM tag if it is present (overrides -I, -i).
 -d: display only (no editing whatsoever)
 -V: enable verbose mode
 -v: show version and exit
 --: end of options; every later argument is an input file
""".format(prog=SONOREL)

G_ERR = "Error: -g expects a floating-point number als next argument.\n"
P_ERR = "Error: -p expects an unsigned integer als next argument.\n"
BIGP_ERR = "Error: -P expects an unsigned integer als next argument.\n"
VERSION = "Sonorel v2.0\n"


class CommandLineTable(unittest.TestCase):
    # (arguments, stdout, stderr, status); none of these reaches a file.
    CASES = [
        ([], USAGE, "Not enough arguments\n", 1),
        (["-d", "-V"], USAGE, "Not enough arguments\n", 1),
        (["-h"], USAGE, "", 0),
        (["-h", "-p"], USAGE, "", 0),
        (["-v"], VERSION, "", 0),
        (["-V", "-v", "missing.mp3", "-g"], VERSION, "", 0),
        (["-dv"], VERSION, "", 0),
        (["-g"], USAGE, G_ERR, 1),
        (["-g", "x", "a.mp3"], USAGE, G_ERR, 1),
        (["-g", "inf", "a.mp3"], USAGE, G_ERR, 1),
        (["-g", "nan", "a.mp3"], USAGE, G_ERR, 1),
        (["-g", "1e39", "a.mp3"], USAGE, G_ERR, 1),
        (["-p"], USAGE, P_ERR, 1),
        (["-p", "x", "a.mp3"], USAGE, P_ERR, 1),
        (["-P", "a.mp3"], USAGE, BIGP_ERR, 1),
        (["-pP", "5"], USAGE, BIGP_ERR, 1),
        (["-x", "-", "--"], USAGE, "Warning: unknown option -x\nNot enough arguments\n", 1),
        # After "--" nothing is an option, not even a second "--".
        (["--", "-h"], "", "Error while opening file for updating!\n", 1),
        (["-V", "--", "--"], "File: --\n", "Error while opening file for updating!\n", 1),
        (["---", "-v"], VERSION, "Warning: unknown option --\nWarning: unknown option --\n", 0),
        (["-a", "-V"], "Only one input file: ignoring -a switch.\n" + USAGE,
         "Not enough arguments\n", 1),
        # A consumed value is never examined again, whatever it looks like.
        (["-g", "-h"], USAGE, G_ERR, 1),
        (["-p", "-v"], USAGE, P_ERR, 1),
        (["-g", "-3", "-v"], VERSION, "", 0),
        (["-p", "64x", "-v"], VERSION, "", 0),
        (["-p", " 7", "-Vh"], USAGE, "", 0),
    ]

    def test_table(self):
        for args, out, err, status in self.CASES:
            with self.subTest(args=args):
                self.assertEqual(run(args), (status, out, err))


class OptionValues(TempDirTest):
    """Option values observed through what the tool writes."""

    def tagged_copy(self, name, *args):
        path = self.fixture("s44_stereo.mp3", name)
        status, out, err = run(list(args) + [path])
        self.assertEqual(status, 0, err)
        return read_bytes(path)

    def test_bundled_value_options_take_successive_arguments(self):
        bundled = self.tagged_copy("a.mp3", "-gp", "5", "100")
        separate = self.tagged_copy("b.mp3", "-g", "5", "-p", "100")
        no_padding = self.tagged_copy("c.mp3", "-g", "5", "-p", "0")
        self.assertEqual(bundled, separate)
        self.assertEqual(len(bundled), len(no_padding) + 100)
        self.assertIn(b"replaygain_album_gain\x00+5.00 dB", bundled)

    def test_negative_gain_value_and_trailing_characters(self):
        data = self.tagged_copy("a.mp3", "-g", "-3", "-p", "64x")
        self.assertIn(b"replaygain_album_gain\x00-3.00 dB", data)
        self.assertEqual(data, self.tagged_copy("b.mp3", "-pV", "64", "-g", "-3"))

    def test_album_mode_2_with_one_file_and_a_g_a_order(self):
        path = self.fixture("s44_stereo.mp3")
        for args in (["-a", "-g", "2"], ["-g", "2", "-a"]):
            with self.subTest(args=args):
                status, out, _ = run(args + ["-d", path])
                self.assertEqual(status, 0)
                self.assertIn("  Recommended album gain up to this file: ", out)

    def test_no_input_file_changes_when_a_value_is_bad(self):
        path = self.fixture("s44_stereo.mp3")
        before = read_bytes(path)
        for args in (["-g", "inf"], ["-g", "nan"], ["-g", "1e39"]):
            with self.subTest(args=args):
                self.assertEqual(run([path] + args)[0], 1)
                self.assertEqual(read_bytes(path), before)


if __name__ == "__main__":
    unittest.main()
