/*
 * Turns command-line text into checked values for the camera choice, binning, subframe, exposure,
 * frame type, set point, guide pulses, FITS keywords and output file names. Every bad input throws
 * UsageError with a message that names the option and the expected form. The Parse functions check
 * only the form of the text; the Check functions compare parsed values with limits that are passed
 * in, so CheckSubframe needs the binning already parsed. OutputPath builds each frame's file path
 * from the output option and a name pattern whose fields come from the other helpers.
 */
#include "Arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace NuvikCli {

namespace {

// A whole decimal number with nothing before or after it.
bool ParseInt(std::string_view text, int32_t& value) {
  if (text.empty()) {
    return false;
  }
  const char* end = text.data() + text.size();
  // from_chars accepts a leading '-' but not '+' or spaces, and reports an error for values
  // outside int32_t; requiring ptr == end rejects trailing text such as "2x".
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// Empty parts are kept: "2x" gives {"2", ""} and "" gives {""}, so callers that count parts also
// catch stray separators.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    // at - start is the length up to the separator; npos as the length takes the rest of the text.
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) {
      return parts;
    }
    start = at + 1;
  }
}

// Only ASCII letters change, whatever the locale, which is enough for the option words and the 'x'
// in binning.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string FormatNumber(double value) {
  char buffer[32];
  // %g gives at most six significant digits and drops trailing zeros, so 1.50 prints as "1.5" and
  // 30.0 as "30".
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

}  // namespace

CameraChoice ParseCameraChoice(std::string_view text) {
  CameraChoice choice;
  // Empty text leaves both fields at CameraChoice's defaults.
  if (text.empty()) {
    return choice;
  }
  // Device paths never consist of digits alone, so a number always names a position.
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    // Text of digits alone can still fail here: "0" is below 1, and a number too large for int32_t
    // makes ParseInt fail; both get the same message.
    if (!ParseInt(text, choice.Number) || choice.Number < 1) {
      throw UsageError("--camera " + std::string(text) +
                       ": cameras are numbered from 1, as 'nuvik list' shows them");
    }
    return choice;
  }
  choice.Path = std::string(text);
  return choice;
}

Binning ParseBinning(std::string_view text) {
  // Lowercasing first lets "2X1" parse like "2x1". "2" gives 2x2, "2x1" gives X 2 and Y 1, and
  // "2x1x1" has three parts and fails the form check.
  const std::string lower = Lower(text);
  const auto parts = Split(lower, 'x');
  Binning bin;
  bool ok = false;
  if (parts.size() == 1) {
    ok = ParseInt(parts[0], bin.X);
    bin.Y = bin.X;
  } else if (parts.size() == 2) {
    ok = ParseInt(parts[0], bin.X) && ParseInt(parts[1], bin.Y);
  }
  if (!ok) {
    throw UsageError("--bin '" + std::string(text) + "': expected a factor such as 2, or XxY such as 2x1");
  }
  // Negative text such as "-1" passes ParseInt, so the range needs its own check.
  if (bin.X < 1 || bin.Y < 1) {
    throw UsageError("--bin '" + std::string(text) + "': binning factors must be at least 1");
  }
  return bin;
}

Subframe ParseSubframe(std::string_view text) {
  const auto parts = Split(text, ',');
  Subframe f;
  // Values are in binned pixels; whether the frame fits the sensor is checked in CheckSubframe
  // once the binning is known.
  if (parts.size() != 4 || !ParseInt(parts[0], f.X) || !ParseInt(parts[1], f.Y) ||
      !ParseInt(parts[2], f.Width) || !ParseInt(parts[3], f.Height)) {
    throw UsageError("--subframe '" + std::string(text) +
                     "': expected X,Y,WIDTH,HEIGHT in binned pixels, for example 100,50,320,240");
  }
  if (f.X < 0 || f.Y < 0) {
    throw UsageError("--subframe '" + std::string(text) + "': the origin must not be negative");
  }
  if (f.Width < 1 || f.Height < 1) {
    throw UsageError("--subframe '" + std::string(text) + "': width and height must be at least 1");
  }
  return f;
}

int32_t ExposureMilliseconds(double seconds) {
  // The isfinite test matters because NaN compares false with everything and would otherwise pass
  // the < 0 check.
  if (!std::isfinite(seconds) || seconds < 0.0) {
    throw UsageError("--exposure " + FormatNumber(seconds) + ": the exposure time must be 0 or more seconds");
  }
  // Rounds to the nearest millisecond, so 0.0015 s becomes 2 ms; the limit is then checked on the
  // rounded value, which is the one returned.
  const double ms = std::round(seconds * 1000.0);
  if (ms > static_cast<double>(MaxExposureMs)) {
    throw UsageError("--exposure " + FormatNumber(seconds) + ": the camera takes at most " +
                     FormatNumber(static_cast<double>(MaxExposureMs) / 1000.0) + " s per exposure");
  }
  return static_cast<int32_t>(ms);
}

std::string ExposureField(double exposureSeconds) {
  // 30 gives "30s" and 0.5 gives "0.5s"; this is the text of the {exp} field in file names.
  return FormatNumber(exposureSeconds) + "s";
}

FrameType ParseFrameType(std::string_view text) {
  const std::string t = Lower(text);
  if (t == "light") {
    return FrameType::Light;
  }
  if (t == "dark") {
    return FrameType::Dark;
  }
  if (t == "bias") {
    return FrameType::Bias;
  }
  if (t == "flat") {
    return FrameType::Flat;
  }
  throw UsageError("--type '" + std::string(text) + "': expected light, dark, bias or flat");
}

const char* ImageTypeName(FrameType type) {
  switch (type) {
    case FrameType::Light:
      return "Light Frame";
    case FrameType::Dark:
      return "Dark Frame";
    case FrameType::Bias:
      return "Bias Frame";
    case FrameType::Flat:
      return "Flat Frame";
  }
  // Reached only for a value no case names, which then reads as a light frame.
  return "Light Frame";
}

const char* FrameTypeWord(FrameType type) {
  switch (type) {
    case FrameType::Light:
      return "light";
    case FrameType::Dark:
      return "dark";
    case FrameType::Bias:
      return "bias";
    case FrameType::Flat:
      return "flat";
  }
  return "light";
}

void CheckSetPoint(double celsius) {
  // Below the coldest set point the camera's set point word would silently hold its
  // coldest value instead.
  if (!std::isfinite(celsius) || celsius < MinSetPoint || celsius > MaxSetPoint) {
    throw UsageError("set point " + FormatNumber(celsius) + " C is out of range: the camera regulates from " +
                     FormatNumber(MinSetPoint) + " C (its coldest set point) to " +
                     FormatNumber(MaxSetPoint) + " C");
  }
}

void CheckBinning(const Binning& bin, int32_t maxBinX, int32_t maxBinY, bool canAsymmetricBin) {
  const std::string given = std::to_string(bin.X) + "x" + std::to_string(bin.Y);
  if (bin.X > maxBinX || bin.Y > maxBinY) {
    throw UsageError("--bin " + given + ": this camera bins at most " + std::to_string(maxBinX) + "x" +
                     std::to_string(maxBinY));
  }
  if (bin.X != bin.Y && !canAsymmetricBin) {
    throw UsageError("--bin " + given + ": this camera needs equal horizontal and vertical binning");
  }
}

void CheckSubframe(const Subframe& frame, const Binning& bin, int32_t sensorWidth, int32_t sensorHeight) {
  // Integer division drops partial binned pixels: 752 columns at binning 3 give 250.
  const int64_t w = sensorWidth / bin.X;
  const int64_t h = sensorHeight / bin.Y;
  // Widening to 64 bits keeps X + Width from overflowing int32_t. At 2x2 on 752x582 the sensor is
  // 376x291, so 100,50,320,240 fails because 100 + 320 > 376.
  if (static_cast<int64_t>(frame.X) + frame.Width > w || static_cast<int64_t>(frame.Y) + frame.Height > h) {
    throw UsageError("--subframe " + std::to_string(frame.X) + "," + std::to_string(frame.Y) + "," +
                     std::to_string(frame.Width) + "," + std::to_string(frame.Height) +
                     ": outside the sensor, which is " + std::to_string(w) + "x" + std::to_string(h) +
                     " pixels at binning " + std::to_string(bin.X) + "x" + std::to_string(bin.Y));
  }
}

GuideDirection ParseGuideDirection(std::string_view text) {
  const std::string t = Lower(text);
  if (t == "north" || t == "n") {
    return GuideDirection::North;
  }
  if (t == "south" || t == "s") {
    return GuideDirection::South;
  }
  if (t == "east" || t == "e") {
    return GuideDirection::East;
  }
  if (t == "west" || t == "w") {
    return GuideDirection::West;
  }
  throw UsageError("guide direction '" + std::string(text) + "': expected north, south, east or west");
}

void CheckGuideDuration(int32_t milliseconds) {
  // Both ends are inclusive: 1 ms and MaxGuideMs are accepted.
  if (milliseconds < 1 || milliseconds > MaxGuideMs) {
    throw UsageError("guide pulse of " + std::to_string(milliseconds) + " ms: expected 1 to " +
                     std::to_string(MaxGuideMs) + " ms");
  }
}

namespace {

// Printable ASCII of at most `limit` characters, as a FITS card holds it.
void CheckCardText(const std::string& value, size_t limit, const std::string& what) {
  // Callers pass 72 for COMMENT and HISTORY cards and 68 for valued cards.
  if (value.size() > limit) {
    throw UsageError(what + ": at most " + std::to_string(limit) + " characters fit a FITS header card");
  }
  for (unsigned char c : value) {
    // Control characters and every byte above 0x7e, including each byte of a UTF-8 sequence, are
    // refused.
    if (c < 0x20 || c > 0x7e) {
      throw UsageError(what + ": a FITS header holds printable ASCII characters only");
    }
  }
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// 1 to 8 of A-Z, 0-9, '-' and '_': what a FITS keyword may be.
bool IsKeywordName(const std::string& key) {
  return !key.empty() && key.size() <= 8 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
  });
}

// Optional sign, then digits; at most 18 of them, so the value fits 64 bits.
bool IsInteger(const std::string& text) {
  // A lone "+" has start 1 and size 1, so it fails; 18 nines is below 2^63, which is why 18 digits
  // always fit.
  const size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return text.size() > start && text.size() - start <= 18 &&
         std::all_of(text.begin() + start, text.end(), IsDigit);
}

// A decimal number as FITS writes reals: sign, digits with at most one point, and an
// optional exponent; finite.
bool IsReal(const std::string& text) {
  size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  size_t digits = 0;
  bool point = false;
  // Digits and at most one point are consumed: "1.2.3" stops at the second point and fails the end
  // check, and "." has no digits.
  for (; i < text.size() && (IsDigit(text[i]) || (text[i] == '.' && !point)); ++i) {
    point = point || text[i] == '.';
    digits += IsDigit(text[i]) ? 1 : 0;
  }
  if (digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    const size_t exponent = i;
    while (i < text.size() && IsDigit(text[i])) {
      ++i;
    }
    // An exponent needs 1 to 3 digits, so "1e" and "1e1234" are refused.
    if (i == exponent || i - exponent > 3) {
      return false;
    }
  }
  // The form alone lets "9e999" through; strtod overflows it to infinity, which the isfinite test
  // rejects.
  return i == text.size() && std::isfinite(std::strtod(text.c_str(), nullptr));
}

}  // namespace

UserKeyword ParseKeyword(std::string_view text) {
  const std::string given(text);
  // Only the first '=' splits, so "OBJECT=a=b" has the value "a=b".
  const size_t equals = given.find('=');
  if (equals == std::string::npos) {
    throw UsageError("--keyword '" + given + "': expected KEY=VALUE, for example AIRMASS=1.21");
  }
  UserKeyword k;
  k.Key = given.substr(0, equals);
  // Uppercasing before the name check lets "airmass=1.21" pass as AIRMASS.
  for (char& c : k.Key) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  k.Value = given.substr(equals + 1);
  const std::string what = "--keyword '" + given + "'";
  if (!IsKeywordName(k.Key)) {
    throw UsageError(what + ": a FITS keyword is 1 to 8 letters, digits, '-' or '_'");
  }
  if (IsWriterKeyword(k.Key)) {
    throw UsageError(what + ": " + k.Key + " is written by nuvik itself");
  }
  // COMMENT and HISTORY take free text of up to 72 characters and skip the type detection below.
  if (k.Key == "COMMENT" || k.Key == "HISTORY") {
    CheckCardText(k.Value, 72, what);
    k.Type = k.Key == "COMMENT" ? UserKeyword::Kind::Comment : UserKeyword::Kind::History;
    return k;
  }
  CheckCardText(k.Value, 68, what);
  // Order matters: "T" and "F" are logical before any number test, and IsInteger runs before
  // IsReal so "42" is an integer; any other text keeps the Type that UserKeyword starts with.
  if (k.Value == "T" || k.Value == "F") {
    k.Type = UserKeyword::Kind::Logical;
  } else if (IsInteger(k.Value)) {
    k.Type = UserKeyword::Kind::Integer;
  } else if (IsReal(k.Value)) {
    k.Type = UserKeyword::Kind::Real;
  }
  return k;
}

UserKeyword TextKeyword(const std::string& key, const std::string& value, const std::string& option) {
  // The key is used as given, with no name check; only the value's length and characters are
  // checked.
  CheckCardText(value, 68, option + " '" + value + "'");
  return UserKeyword{key, value, UserKeyword::Kind::Text};
}

std::filesystem::path OutputPath(const std::string& output, const std::string& pattern, FrameType type,
                                 int32_t index, int32_t count, std::chrono::system_clock::time_point start,
                                 double exposureSeconds) {
  namespace fs = std::filesystem;
  char number[16];
  // The index is padded to four digits: 7 gives "0007", while 12345 keeps all five.
  std::snprintf(number, sizeof number, "%04d", index);

  // A trailing '/' marks a directory even when none exists yet; otherwise the filesystem decides.
  const bool toDirectory = output.empty() || output.back() == '/' || fs::is_directory(output);
  if (!toDirectory) {
    fs::path file(output);
    if (count > 1) {
      // For a series written to one file, "m31.fits" with index 3 becomes "m31-0003.fits".
      file.replace_filename(file.stem().string() + "-" + number + file.extension().string());
    }
    return file;
  }

  const std::time_t seconds = std::chrono::system_clock::to_time_t(start);
  std::tm utc{};
  // gmtime_r gives UTC, and the format yields an eight-digit date, a 'T' and a six-digit time,
  // with no separators that would be awkward in file names.
  gmtime_r(&seconds, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y%m%dT%H%M%S", &utc);

  // Without {n} every frame of a series would get the same name; this is only checked for
  // directory output, since a single file gets its number appended above.
  if (count > 1 && pattern.find("{n}") == std::string::npos) {
    throw UsageError("--name '" + pattern + "': a series of " + std::to_string(count) +
                     " frames needs {n} in the name pattern");
  }
  std::string name;
  // Each step either copies one character or replaces one complete field, advancing i past it.
  for (size_t i = 0; i < pattern.size();) {
    auto field = [&](std::string_view key) { return pattern.compare(i, key.size(), key) == 0; };
    if (field("{type}")) {
      name += FrameTypeWord(type);
      i += 6;
    } else if (field("{n}")) {
      name += number;
      i += 3;
    } else if (field("{date}")) {
      name += date;
      i += 6;
    } else if (field("{exp}")) {
      name += ExposureField(exposureSeconds);
      i += 5;
    } else if (pattern[i] == '{') {
      const size_t close = pattern.find('}', i);
      // An opening brace with no closing one shows the rest of the pattern as the unknown field.
      const std::string unknown =
          pattern.substr(i, close == std::string::npos ? std::string::npos : close - i + 1);
      throw UsageError("--name '" + pattern + "': unknown field " + unknown +
                       "; the fields are {type} {n} {date} {exp}");
    } else {
      name += pattern[i++];
    }
  }
  // A name of "." or "..", or one with a '/', would name a directory or leave the output
  // directory, so only a plain file name is accepted.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw UsageError("--name '" + pattern + "': the pattern must give a plain file name");
  }
  // An empty output means the current directory.
  return (output.empty() ? fs::path(".") : fs::path(output)) / name;
}

}  // namespace NuvikCli
