#pragma once

// Where the frames of one capture go, decided and checked before the camera is touched:
// a name the tool cannot honour, a directory that cannot be written or a file that
// already exists fails at once, not after a long exposure.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Arguments.h"

namespace NuvikCli {

class OutputPlan {
 public:
  // `output`: a FITS file name, a directory (existing, or ending in '/', which is
  // created), or empty for the current directory. `namePattern`: the --name pattern,
  // only for a directory. Frames are never written over an existing file unless
  // `overwrite`; a series continues after the highest number already in use.
  // Throws UsageError for names that cannot be honoured, CameraError (exit 1) for a
  // directory that cannot be created or written, or a file that exists.
  OutputPlan(const std::string& output, const std::optional<std::string>& namePattern, FrameType type,
             int32_t count, double exposureSeconds, bool overwrite);

  // The file of frame `index` (1-based within this capture) started at `start`.
  std::filesystem::path PathFor(int32_t index, std::chrono::system_clock::time_point start) const;
  bool Overwrite() const { return overwrite_; }
  // Number of the first frame of this capture: 1, or one past the highest in use.
  int32_t FirstNumber() const { return firstNumber_; }

 private:
  std::string output_;
  std::string pattern_;
  FrameType type_;
  int32_t count_;
  double exposureSeconds_;
  bool overwrite_;
  bool toDirectory_ = false;
  int32_t firstNumber_ = 1;
};

}  // namespace NuvikCli
