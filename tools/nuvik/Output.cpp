/*
 * Decides where the frames of a capture are written. The OutputPlan constructor chooses between a
 * directory and a single file, checks that the name ends in a FITS extension, creates the
 * directory if it is missing and proves it writable, then finds the first free frame number by
 * matching the names already present against the name pattern. NamePieces turns that pattern into
 * literal text, number pieces and date pieces, and Match tries each possible number length against
 * a file name, backtracking when the rest does not fit. PathFor then turns a 1-based frame index
 * into a path through OutputPath, offset by that first number.
 */
#include "Output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace NuvikCli {

namespace {

namespace fs = std::filesystem;

// The cast to unsigned char matters because std::tolower on a negative char value is undefined.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The comparison ignores case, so "M31.FITS" and "m31.Fit" are both accepted.
bool IsFitsName(const fs::path& file) {
  const std::string extension = Lower(file.extension().string());
  return extension == ".fits" || extension == ".fit" || extension == ".fts";
}

// Proves that files can be created in `directory` by creating and removing one.
void CheckWritable(const fs::path& directory) {
  // The error_code overload returns false for a missing path instead of throwing.
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    throw CameraError("cannot write into " + directory.string() + ": it is not a directory");
  }
  // The process id keeps the probe names of concurrent runs apart, and O_EXCL makes the open fail
  // instead of reusing an existing file.
  const fs::path probe = directory / (".nuvik-probe-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw CameraError("cannot write into " + directory.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
}

// The file names a pattern gives, as pieces to match: literal text, the frame number
// (4 to 9 digits) and a date (any date, so a run continues the numbers of one started a
// second earlier).
struct Piece {
  enum class Kind { Text, Number, Date } Type;
  std::string Text;
};

// {type} and {exp} are the same for every frame of a run, so they become literal text merged with
// their neighbours; only {n} and {date} vary. Text in braces that is not a known field stays
// literal, one character at a time.
std::vector<Piece> NamePieces(const std::string& pattern, FrameType type, double exposureSeconds) {
  std::vector<Piece> pieces;
  auto text = [&](const std::string& t) {
    if (pieces.empty() || pieces.back().Type != Piece::Kind::Text) {
      pieces.push_back({Piece::Kind::Text, ""});
    }
    pieces.back().Text += t;
  };
  for (size_t i = 0; i < pattern.size();) {
    // std::string::compare clamps the length near the end of the pattern, so a partial field such
    // as "{n" at the very end simply fails to match.
    auto field = [&](std::string_view key) { return pattern.compare(i, key.size(), key) == 0; };
    if (field("{n}")) {
      pieces.push_back({Piece::Kind::Number, ""});
      i += 3;
    } else if (field("{date}")) {
      pieces.push_back({Piece::Kind::Date, ""});
      i += 6;
    } else if (field("{type}")) {
      text(FrameTypeWord(type));
      i += 6;
    } else if (field("{exp}")) {
      text(ExposureField(exposureSeconds));
      i += 5;
    } else {
      text(std::string(1, pattern[i++]));
    }
  }
  return pieces;
}

// Returns false when fewer than `count` characters remain, so callers need no separate length
// check.
bool Digits(std::string_view name, size_t at, size_t count) {
  if (at + count > name.size()) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(at + count),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// True when `name` from `at` on is what pieces[p..] give; the number found goes to
// `number`. Tries every length a number may have.
bool Match(const std::vector<Piece>& pieces, size_t p, std::string_view name, size_t at, int32_t& number) {
  if (p == pieces.size()) {
    // Every piece is used up, so the name must also end here; trailing characters make the match
    // fail.
    return at == name.size();
  }
  const Piece& piece = pieces[p];
  switch (piece.Type) {
    case Piece::Kind::Text:
      return name.compare(at, piece.Text.size(), piece.Text) == 0 &&
             Match(pieces, p + 1, name, at + piece.Text.size(), number);
    case Piece::Kind::Date:
      // A date is eight digits, a 'T', then six digits, whatever their values, so names from an
      // earlier run still match.
      return Digits(name, at, 8) && at + 8 < name.size() && name[at + 8] == 'T' && Digits(name, at + 9, 6) &&
             Match(pieces, p + 1, name, at + 15, number);
    case Piece::Kind::Number:
      // Lengths are tried shortest first and stop at the first non-digit. With "light_", a number
      // and ".fits", the name "light_00012.fits" fails at length 4 (the rest, "2.fits", does not
      // match ".fits") and succeeds at length 5, giving 12.
      for (size_t length = 4; length <= 9; ++length) {
        if (!Digits(name, at, length)) {
          break;
        }
        if (Match(pieces, p + 1, name, at + length, number)) {
          // At most nine digits are taken, so the value is at most 999999999 and fits in int32_t.
          number = static_cast<int32_t>(std::stol(std::string(name.substr(at, length))));
          return true;
        }
      }
      return false;
  }
  return false;
}

// Highest frame number among the names in `directory` that `pieces` give; 0 if none.
int32_t HighestNumber(const fs::path& directory, const std::vector<Piece>& pieces) {
  int32_t highest = 0;
  std::error_code error;
  // An unreadable directory or a failed step ends the scan quietly with what has been found so
  // far; an empty result gives 0, so numbering starts at 1.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    int32_t number = 0;
    if (Match(pieces, 0, it->path().filename().string(), 0, number)) {
      highest = std::max(highest, number);
    }
  }
  return highest;
}

}  // namespace

OutputPlan::OutputPlan(const std::string& output, const std::optional<std::string>& namePattern,
                       FrameType type, int32_t count, double exposureSeconds, bool overwrite)
    : output_(output),
      pattern_(namePattern.value_or(DefaultNamePattern)),
      type_(type),
      count_(count),
      exposureSeconds_(exposureSeconds),
      overwrite_(overwrite) {
  std::error_code error;
  // An empty output, a trailing '/' or an existing directory all mean directory mode.
  toDirectory_ = output.empty() || output.back() == '/' || fs::is_directory(output, error);
  const auto now = std::chrono::system_clock::now();
  fs::path directory;
  if (toDirectory_) {
    directory = output.empty() ? fs::path(".") : fs::path(output);
    // Checks the pattern (unknown fields, {n} for a series, a plain name) up front.
    const fs::path sample = OutputPath(output_, pattern_, type_, 1, count_, now, exposureSeconds_);
    if (!IsFitsName(sample)) {
      throw UsageError("--name '" + pattern_ + "': only FITS files are written; end the pattern in .fits");
    }
    if (!fs::is_directory(directory, error)) {
      fs::create_directories(directory, error);
      if (error) {
        throw CameraError("cannot create the directory " + directory.string() + ": " + error.message());
      }
    }
  } else {
    if (namePattern) {
      throw UsageError("--name applies to an output directory; --output " + output +
                       " names the file itself (end it in / for a directory)");
    }
    const fs::path file(output);
    if (!IsFitsName(file)) {
      throw UsageError("--output " + output +
                       ": only FITS files are written; name it *.fits, or a directory ending in /");
    }
    // A bare file name has no parent path, so the current directory is checked instead.
    directory = file.has_parent_path() ? file.parent_path() : fs::path(".");
  }
  // Runs after any directory has been created, so a new directory is probed as well.
  CheckWritable(directory);

  // A series continues after the highest number already there, so a second run (even in
  // the same second) neither overwrites nor mixes with the first.
  if (!overwrite_) {
    if (toDirectory_ && pattern_.find("{n}") != std::string::npos) {
      firstNumber_ = HighestNumber(directory, NamePieces(pattern_, type_, exposureSeconds_)) + 1;
    } else if (!toDirectory_ && count_ > 1) {
      const fs::path file(output);
      firstNumber_ =
          HighestNumber(directory, NamePieces(file.stem().string() + "-{n}" + file.extension().string(),
                                              type_, exposureSeconds_)) +
          1;
    }
  }
  // The sum is formed in 64 bits to avoid overflow; 999999999 is the largest number that nine
  // digits can hold. For example, a first number of 999999998 with a count of 3 ends at
  // 1000000000, which is refused.
  if (static_cast<int64_t>(firstNumber_) + count_ - 1 > 999999999) {
    throw UsageError("the frame numbers in " + directory.string() + " run out; use another directory");
  }
  // Only the first path is checked here, using the current time for any {date} field.
  const fs::path first = PathFor(1, now);
  if (!overwrite_ && fs::exists(first, error)) {
    throw CameraError(first.string() + " exists; give --overwrite to replace it, or another name");
  }
}

std::filesystem::path OutputPlan::PathFor(int32_t index, std::chrono::system_clock::time_point start) const {
  // Index 1 maps to firstNumber_, and each later index follows on from it.
  return OutputPath(output_, pattern_, type_, firstNumber_ + index - 1, count_, start, exposureSeconds_);
}

}  // namespace NuvikCli
