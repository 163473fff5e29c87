#include "Output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <system_error>

namespace NuvikCli {

namespace {

namespace fs = std::filesystem;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsFitsName(const fs::path& file) {
  const std::string extension = Lower(file.extension().string());
  return extension == ".fits" || extension == ".fit" || extension == ".fts";
}

// Proves that files can be created in `directory` by creating and removing one.
void CheckWritable(const fs::path& directory) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    throw CameraError("cannot write into " + directory.string() + ": it is not a directory");
  }
  const fs::path probe = directory / (".nuvik-probe-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw CameraError("cannot write into " + directory.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
}

// Matches the file names `pattern` gives, with the frame number captured. Dates match
// any date, so a run continues the numbers of one started a second earlier.
std::regex NumberedNames(const std::string& pattern, FrameType type, double exposureSeconds) {
  std::string expression;
  auto literal = [&](const std::string& text) {
    for (char c : text) {
      if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) {
        expression += '\\';
      }
      expression += c;
    }
  };
  for (size_t i = 0; i < pattern.size();) {
    auto field = [&](std::string_view key) { return pattern.compare(i, key.size(), key) == 0; };
    if (field("{n}")) {
      expression += "([0-9]{4,9})";
      i += 3;
    } else if (field("{date}")) {
      expression += "[0-9]{8}T[0-9]{6}";
      i += 6;
    } else if (field("{type}")) {
      literal(FrameTypeWord(type));
      i += 6;
    } else if (field("{exp}")) {
      literal(ExposureField(exposureSeconds));
      i += 5;
    } else {
      literal(std::string(1, pattern[i++]));
    }
  }
  return std::regex(expression);
}

// Highest frame number among the names in `directory` that `names` matches; 0 if none.
int32_t HighestNumber(const fs::path& directory, const std::regex& names) {
  int32_t highest = 0;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::smatch match;
    const std::string name = it->path().filename().string();
    if (std::regex_match(name, match, names)) {
      highest = std::max(highest, static_cast<int32_t>(std::stol(match[1].str())));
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
    directory = file.has_parent_path() ? file.parent_path() : fs::path(".");
  }
  CheckWritable(directory);

  // A series continues after the highest number already there, so a second run (even in
  // the same second) neither overwrites nor mixes with the first.
  if (!overwrite_) {
    if (toDirectory_ && pattern_.find("{n}") != std::string::npos) {
      firstNumber_ = HighestNumber(directory, NumberedNames(pattern_, type_, exposureSeconds_)) + 1;
    } else if (!toDirectory_ && count_ > 1) {
      const fs::path file(output);
      firstNumber_ =
          HighestNumber(directory, NumberedNames(file.stem().string() + "-{n}" + file.extension().string(),
                                                 type_, exposureSeconds_)) +
          1;
    }
  }
  if (static_cast<int64_t>(firstNumber_) + count_ - 1 > 999999999) {
    throw UsageError("the frame numbers in " + directory.string() + " run out; use another directory");
  }
  const fs::path first = PathFor(1, now);
  if (!overwrite_ && fs::exists(first, error)) {
    throw CameraError(first.string() + " exists; give --overwrite to replace it, or another name");
  }
}

std::filesystem::path OutputPlan::PathFor(int32_t index, std::chrono::system_clock::time_point start) const {
  return OutputPath(output_, pattern_, type_, firstNumber_ + index - 1, count_, start, exposureSeconds_);
}

}  // namespace NuvikCli
