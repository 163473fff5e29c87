/*
 * Tests the command-line parsers and checks for exposure, binning, subframe, set point, frame
 * type, guide direction, camera choice, output file names and user FITS keywords. Each refused
 * input must throw UsageError, and each accepted form must parse to the expected fields. Output
 * naming is checked against a fixed time point, so timestamped names are reproducible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "Arguments.h"

namespace {

using namespace NuvikCli;

// Catches values the camera cannot take slipping through the parsers (they must be
// refused before any camera traffic, as exit code 2).
TEST(Arguments, RefusesBadValues) {
  // Each case pairs a label, printed when the expectation fails, with a call that must throw.
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"negative exposure", [] { ExposureMilliseconds(-1.0); }},
      {"tiny negative exposure", [] { ExposureMilliseconds(-0.0004 - 0.0002); }},
      {"NaN exposure", [] { ExposureMilliseconds(std::nan("")); }},
      {"exposure beyond the 24-bit counter", [] { ExposureMilliseconds(16777.216); }},
      {"binning 0", [] { ParseBinning("0"); }},
      {"binning text", [] { ParseBinning("two"); }},
      {"binning 2x", [] { ParseBinning("2x"); }},
      {"binning negative", [] { ParseBinning("1x-1"); }},
      {"binning trailing junk", [] { ParseBinning("2 "); }},
      {"binning 3 on a 2x2 camera", [] { CheckBinning(ParseBinning("3"), 2, 2, true); }},
      {"asymmetric where not allowed", [] { CheckBinning(ParseBinning("2x1"), 2, 2, false); }},
      {"subframe with 3 values", [] { ParseSubframe("1,2,3"); }},
      {"subframe negative origin", [] { ParseSubframe("-1,0,10,10"); }},
      {"subframe zero width", [] { ParseSubframe("0,0,0,10"); }},
      {"subframe past the right edge",
       [] {
         // Origin 700 plus width 100 reaches 800, beyond the 752-pixel sensor width.
         CheckSubframe(ParseSubframe("700,0,100,10"), {1, 1}, 752, 582);
       }},
      {"subframe past the bottom at 2x2",
       [] {
         // At 2x2 the binned sensor is 582 / 2 = 291 rows high, and 200 + 92 = 292 overruns it by
         // one row.
         CheckSubframe(ParseSubframe("0,200,376,92"), {2, 2}, 752, 582);
       }},
      {"set point too cold", [] { CheckSetPoint(-30.01); }},
      {"set point colder than the camera can be told", [] { CheckSetPoint(-25.5); }},
      {"set point too warm", [] { CheckSetPoint(30.5); }},
      {"unknown frame type", [] { ParseFrameType("science"); }},
      {"unknown direction", [] { ParseGuideDirection("up"); }},
      {"guide pulse 0 ms", [] { CheckGuideDuration(0); }},
      {"guide pulse beyond 16 bits", [] { CheckGuideDuration(65536); }},
      {"camera 0", [] { ParseCameraChoice("0"); }},
      {"camera number beyond 32 bits", [] { ParseCameraChoice("99999999999"); }},
      {"series without {n}",
       [] {
         // A series of 3 frames whose pattern has no {n} would write every frame to the same file.
         OutputPath("/tmp", "{type}.fits", FrameType::Light, 1, 3, std::chrono::system_clock::now(), 1.0);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.call(), UsageError) << c.name;
  }
}

// Catches wrong parsing of the accepted forms, and exposure rounding errors.
TEST(Arguments, ParsesAcceptedForms) {
  EXPECT_EQ(ExposureMilliseconds(0.0), 0);
  EXPECT_EQ(ExposureMilliseconds(2.5), 2500);
  // 0.0015 s is 1.5 ms, which is expected to round up to 2.
  EXPECT_EQ(ExposureMilliseconds(0.0015), 2);
  // 16777215 ms is 2^24 - 1, the largest value the 24-bit counter holds; 16777.216 s above is
  // refused.
  EXPECT_EQ(ExposureMilliseconds(16777.215), 16777215);
  const Binning square = ParseBinning("2");
  EXPECT_EQ(square.X, 2);
  EXPECT_EQ(square.Y, 2);
  const Binning asym = ParseBinning("2X1");
  EXPECT_EQ(asym.X, 2);
  EXPECT_EQ(asym.Y, 1);
  const Subframe f = ParseSubframe("10,20,300,200");
  EXPECT_EQ(f.X, 10);
  EXPECT_EQ(f.Y, 20);
  EXPECT_EQ(f.Width, 300);
  EXPECT_EQ(f.Height, 200);
  // 376 x 291 binned 2x2 covers exactly 752 x 582, so a subframe touching both edges passes.
  EXPECT_NO_THROW(CheckSubframe(ParseSubframe("0,0,376,291"), {2, 2}, 752, 582));
  // -25.47 passes while -25.5 is refused, so the limit lies between the two.
  EXPECT_NO_THROW(CheckSetPoint(-25.47));  // the camera's coldest set point
  EXPECT_NO_THROW(CheckSetPoint(30.0));
  EXPECT_EQ(ParseFrameType("Dark"), FrameType::Dark);
  EXPECT_STREQ(ImageTypeName(FrameType::Flat), "Flat Frame");
  EXPECT_EQ(ParseGuideDirection("west"), GuideDirection::West);
  EXPECT_TRUE(ParseCameraChoice("").First());
  EXPECT_EQ(ParseCameraChoice("2").Number, 2);
  // A leading zero still gives decimal 10.
  EXPECT_EQ(ParseCameraChoice("010").Number, 10);
  // A path form leaves Number at 0 and keeps the whole text, spaces included, as Path.
  const CameraChoice path = ParseCameraChoice("usb:1-2 1234:5678");
  EXPECT_EQ(path.Number, 0);
  EXPECT_EQ(path.Path, "usb:1-2 1234:5678");
}

// Catches series overwriting one file, patterns that escape the output directory, and
// unknown fields taken literally.
TEST(Arguments, NamesOutputFiles) {
  namespace fs = std::filesystem;
  const auto t = std::chrono::system_clock::from_time_t(1796328000);  // 2026-12-03T20:00:00Z
  // A single frame with an explicit file name keeps that name unchanged.
  EXPECT_EQ(OutputPath("x.fits", DefaultNamePattern, FrameType::Light, 1, 1, t, 2.0), fs::path("x.fits"));
  // In a series, frame 3 gets its index zero-padded to four digits before the extension.
  EXPECT_EQ(OutputPath("out/x.fits", DefaultNamePattern, FrameType::Light, 3, 5, t, 2.0),
            fs::path("out/x-0003.fits"));
  const fs::path dir = fs::temp_directory_path();
  EXPECT_EQ(OutputPath(dir.string(), DefaultNamePattern, FrameType::Dark, 2, 10, t, 2.0),
            dir / "dark-20261203T200000-0002.fits");
  // An empty directory becomes "./", and a zero exposure is written as "0s".
  EXPECT_EQ(OutputPath("", "{type}_{exp}_{n}.fits", FrameType::Bias, 1, 1, t, 0.0),
            fs::path("./bias_0s_0001.fits"));
  // These patterns are refused: ones that climb to the parent directory, an unknown field, and an
  // unclosed brace.
  for (const char* bad : {"../{n}.fits", "..", "{type}-{frame}.fits", "{n}-{exp.fits"}) {
    EXPECT_THROW(OutputPath("", bad, FrameType::Light, 1, 1, t, 1.0), UsageError) << bad;
  }
}

// Catches keyword values written with the wrong FITS type (a number as text, text that
// merely starts like a number as a number) and keys not taken in upper case.
TEST(Arguments, TypesUserKeywords) {
  using Kind = UserKeyword::Kind;
  // 1e400 overflows a double, so it stays text; "12 apples" and "1.2.3" only start like numbers.
  const std::pair<const char*, Kind> cases[] = {
      {"airmass=1.21", Kind::Real}, {"N=-12", Kind::Integer},
      {"E=6.02e23", Kind::Real},    {"P=.5", Kind::Real},
      {"G=T", Kind::Logical},       {"V=1.2.3", Kind::Text},
      {"H=1e400", Kind::Text},      {"S=12 apples", Kind::Text},
      {"Q=", Kind::Text},           {"HISTORY=done", Kind::History},
      {"X-Y_1=+7", Kind::Integer},
  };
  for (const auto& [text, kind] : cases) {
    const UserKeyword k = ParseKeyword(text);
    EXPECT_EQ(k.Type, kind) << text;
  }
  EXPECT_EQ(ParseKeyword("airmass=1.21").Key, "AIRMASS");
  // Refused: no '=', an empty key, a key with a space, BITPIX, and an 11-character key, longer
  // than FITS's eight.
  for (const char* bad : {"NOVALUE", "=1", "BITPIX=8", "A B=1", "LONGKEYWORD=1"}) {
    EXPECT_THROW(ParseKeyword(bad), UsageError) << bad;
  }
}

}  // namespace
