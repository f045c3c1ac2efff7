#include "cli/command_line.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

const char* const kUsageLines[] = {
    "Options:",
    " -h: show usage info and help, and exit.",
    " -a: album mode (calculated album gain is not added if there's only one song)",
    " -g G: set album gain to G (implies -a)",
    " -f: re-use, don't recalculate ReplayGain values if already present in the file",
    " -F: force writing to files even if they cannot be reliably decoded",
    " -c: remove any replaygain tags (don't calculate gain)",
    " -C: enable id3v2.4 compression (not compatible with iTunes)",
    " -N: nuke all ID3 tags (don't calculate gain)",
    " -p N: if the new tag is larger than the original, use N bytes of padding",
    "       (default: 128) for the new tag.",
    " -P N: add padding if necessary to ensure the entire tag is at least N bytes",
    "       long (overrides -p).",
    " -1: preserve ID3v1 tag instead of replacing it with new v2 tag",
    " -2: always erase ID3v1 tag (undoes any preceding -1)",
    " -I: write or overwrite iTunNORM tag in iTunes-friendly format such that it",
    "     uses the track (or album if -A) gain instead of Sound Check.",
    " -i: ignore all other editing options except -A, and update any existing iTunes",
    "     Sound Check values to track gain (or album gain if -A).",
    "     You must first run sonorel normally on a file, and then have iTunes read",
    "     it at least once, to make this work. You may want to use -I instead.",
    " -A: use album gain if available for Sound Check (-I or -i).",
    " -J: remove iTunNORM tag if it is present (overrides -I, -i).",
    " -d: display only (no editing whatsoever)",
    " -V: enable verbose mode",
    " -v: show version and exit",
    " --: end of options; every later argument is an input file",
};

// The value messages below are kept word for word, their "als" included:
// scripts match these texts. The kVerbatim prefix marks every such text.
constexpr char kVerbatimGainValueError[] =
    "Error: -g expects a floating-point number als next argument.";
constexpr char kVerbatimPaddingValueError[] =
    "Error: -p expects an unsigned integer als next argument.";
constexpr char kVerbatimTagSizeValueError[] =
    "Error: -P expects an unsigned integer als next argument.";

// The value argument of -g, -p or -P: the next argument, or null when there
// is none.
const char* valueArgument(int argc, char** argv, int& index) {
  ++index;
  if (index >= argc) return nullptr;
  return argv[index];
}

// The value of -g, converted as "%g" converts; false, after the message and
// the usage text, when it is missing or does not begin with a number.
bool albumGainValue(int argc, char** argv, int& index, float& value) {
  const char* text = valueArgument(argc, argv, index);
  // A gain that is not a finite 32-bit float ("inf", "nan", "1e39") would be
  // stored as "+inf dB" or "nan dB" in every file: refuse it like a value
  // that does not convert.
  if (text == nullptr || std::sscanf(text, "%g", &value) != 1 || !std::isfinite(value)) {
    usageError(kVerbatimGainValueError, argv[0]);
    return false;
  }
  return true;
}

// The value of -p or -P as an unsigned 64-bit number on every system (the
// leading digits, as sscanf reads them); false, after `message` and the
// usage text, when it is missing or does not begin with a number.
bool sizeValue(int argc, char** argv, int& index, const char* message, uint64_t& value) {
  const char* text = valueArgument(argc, argv, index);
  uint64_t converted = 0;
  if (text == nullptr || std::sscanf(text, "%" SCNu64, &converted) != 1) {
    usageError(message, argv[0]);
    return false;
  }
  value = converted;
  return true;
}

}  // namespace

void printUsage(const char* program) {
  std::printf("Usage:\n");
  std::printf("  %s [options] input1.mp3 [input2.mp3 ...]\n", program);
  for (const char* line : kUsageLines) std::printf("%s\n", line);
  std::fflush(stdout);
}

int usageError(const char* message, const char* program) {
  std::fprintf(stderr, "%s\n", message);
  if (program != nullptr) printUsage(program);
  std::fflush(stdout);
  return 1;
}

std::optional<int> parseCommandLine(int argc, char** argv, RunOptions& options,
                                    InputFiles& input_files) {
  options = RunOptions();
  input_files.clear();

  bool options_ended = false;
  for (int index = 1; index < argc; ++index) {
    const char* arg = argv[index];
    // "--" ends the options: a file named like an option ("-N.mp3") that a
    // wildcard puts after it is an input file, as for other utilities.
    if (!options_ended && arg[0] == '-' && arg[1] == '-' && arg[2] == '\0') {
      options_ended = true;
      continue;
    }
    if (options_ended || arg[0] != '-') {
      input_files.push_back(arg);
      continue;
    }
    for (const char* letter = arg + 1; *letter != '\0'; ++letter) {
      switch (*letter) {
        case 'h':
          printUsage(argv[0]);
          return 0;
        case 'v':
          std::printf("Sonorel v2.0\n");
          std::fflush(stdout);
          return 0;
        case 'a':
          if (options.album_mode != AlbumMode::kGiven) options.album_mode = AlbumMode::kMeasured;
          break;
        case 'g':
          if (!albumGainValue(argc, argv, index, options.album_gain)) return 1;
          options.album_mode = AlbumMode::kGiven;
          break;
        case 'f': options.reuse_existing = true; break;
        case 'F': options.force_write = true; break;
        case 'c': options.clear_replaygain = true; break;
        case 'C': options.compress_tag = true; break;
        case 'N': options.nuke_tags = true; break;
        case 'p':
          if (!sizeValue(argc, argv, index, kVerbatimPaddingValueError, options.padding)) {
            return 1;
          }
          break;
        case 'P':
          if (!sizeValue(argc, argv, index, kVerbatimTagSizeValueError, options.min_tag_size)) {
            return 1;
          }
          break;
        case '1': options.replace_id3v1 = false; break;
        case '2':
          options.always_erase_id3v1 = true;
          options.replace_id3v1 = true;
          break;
        case 'I': options.write_itunnorm = true; break;
        case 'i': options.update_soundcheck = true; break;
        case 'A': options.soundcheck_album = true; break;
        case 'J': options.remove_itunnorm = true; break;
        case 'd': options.display_only = true; break;
        case 'V': options.verbose = true; break;
        default:
          std::fprintf(stderr, "Warning: unknown option -%c\n", *letter);
          break;
      }
    }
  }

  if (options.album_mode == AlbumMode::kMeasured && input_files.size() < 2) {
    options.album_mode = AlbumMode::kNone;
    if (options.verbose) std::printf("Only one input file: ignoring -a switch.\n");
  }
  if (options.remove_itunnorm) {
    options.update_soundcheck = false;
    options.write_itunnorm = false;
  }
  return std::nullopt;
}
