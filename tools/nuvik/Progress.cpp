/*
 * Draws a one-line progress status on a terminal. Format builds the bar, percent and time left.
 * Status redraws that line after a carriage return and records its width in shown_, and Clear
 * blanks it. Line prints a permanent line after clearing; when output is not interactive it is the
 * only method that writes anything.
 */
#include "Progress.h"

#include <algorithm>
#include <cmath>

namespace NuvikCli {

Progress::Progress(std::FILE* out, bool interactive) : out_(out), interactive_(interactive) {}

Progress::~Progress() {
  Clear();
}

std::string Progress::Format(const std::string& phase, double fraction, double secondsLeft) {
  // NaN or infinite inputs count as 0. A fraction of 0.5 fills 12 of the 24 bar cells, and the
  // percent is truncated, so 0.999 shows 99%.
  const double f = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
  const long left = std::lround(std::max(0.0, std::isfinite(secondsLeft) ? secondsLeft : 0.0));
  constexpr int barWidth = 24;
  const int filled = static_cast<int>(f * barWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(barWidth, '.');
  char text[160];
  // 125 seconds prints as "2:05 left", and anything under a minute prints in seconds; snprintf
  // cuts text that would pass 159 characters.
  if (left >= 60) {
    std::snprintf(text, sizeof text, "%-12s [%s] %3d%%  %ld:%02ld left", phase.c_str(), bar.c_str(),
                  static_cast<int>(f * 100.0), left / 60, left % 60);
  } else {
    std::snprintf(text, sizeof text, "%-12s [%s] %3d%%  %ld s left", phase.c_str(), bar.c_str(),
                  static_cast<int>(f * 100.0), left);
  }
  return text;
}

void Progress::Update(const std::string& phase, double fraction, double secondsLeft) {
  Status(Format(phase, fraction, secondsLeft));
}

void Progress::Status(const std::string& text) {
  if (!interactive_) {
    return;
  }
  // Pad over a longer previous line instead of relying on terminal erase sequences.
  std::string padded = text;
  if (padded.size() < shown_) {
    padded.resize(shown_, ' ');
  }
  std::fprintf(out_, "\r%s", padded.c_str());
  std::fflush(out_);
  // Stores the unpadded length: the padding only has to blank the previous line, and those columns
  // are already blank afterwards.
  shown_ = text.size();
}

void Progress::Clear() {
  if (!interactive_ || shown_ == 0) {
    return;
  }
  std::fprintf(out_, "\r%s\r", std::string(shown_, ' ').c_str());
  std::fflush(out_);
  shown_ = 0;
}

void Progress::Line(const std::string& text) {
  Clear();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

}  // namespace NuvikCli
