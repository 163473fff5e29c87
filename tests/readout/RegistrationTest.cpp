// The same sky in every readout mode: overscan-corrected, overscan-display, binned and
// fast frames must show it where a normal frame does.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <simcam/StarField.h>

#include "SimCamera.h"

namespace ReadoutTests {
namespace {

struct Frame {
  uint32_t Width = 0, Height = 0;
  std::vector<float> Pixels;
  float At(uint32_t x, uint32_t y) const { return Pixels[size_t{y} * Width + x]; }
};

enum class Mode { Normal, Overscan, Display, Fast };

// The first exposure of a fresh simulated camera: every camera made by InstantCamera()
// has the same sky and the same noise for the same sensor pixel, so two modes differ
// only by what the readout does.
Frame Capture(Mode mode, int binX, int binY, uint32_t ms = 50) {
  SimDevice sim;
  EXPECT_TRUE(sim.Connect());
  USBDeviceInstance& d = *sim.Device;
  d.SetOverscanProperties(mode == Mode::Overscan, false, false);
  d.ShowOverscan = mode == Mode::Display ? 1 : 0;
  d.SetFastReadout(mode == Mode::Fast);
  d.SetROI(0, 0, 752 / binX, 582 / binY, mode == Mode::Overscan, mode == Mode::Fast, binX, binY);
  const CameraStates end = Expose(sim, ms);
  d.SetOverscanProperties(false, false, false);  // process-wide: leave it off
  EXPECT_EQ(end, CameraStates::Idle);
  return Frame{d.ImageWidth, d.ImageHeight, sim.Image()};
}

// Catches a binned overscan or overscan-display frame shifted against the normal frame
// of its binning (by the top band, the margin or the doubled strip): the corrected
// frame may differ from the normal one only by one bias correction per row, and the
// displayed frame holds the normal frame unchanged at the active area's place.
TEST(Registration, OverscanFramesMatchTheNormalFramePixelForPixel) {
  for (auto [binX, binY] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{1, 2}, std::pair{2, 1}}) {
    SCOPED_TRACE("binning " + std::to_string(binX) + "x" + std::to_string(binY));
    const Frame normal = Capture(Mode::Normal, binX, binY);
    const Frame corrected = Capture(Mode::Overscan, binX, binY);
    const Frame shown = Capture(Mode::Display, binX, binY);
    ASSERT_EQ(corrected.Width, normal.Width);
    ASSERT_EQ(corrected.Height, normal.Height);
    ASSERT_EQ(shown.Width, 795u / binX);
    ASSERT_EQ(shown.Height, 596u / binY);
    for (uint32_t y = 0; y < normal.Height; ++y) {
      const float correction = corrected.At(0, y) - normal.At(0, y);
      ASSERT_LT(std::abs(correction), 40.0f) << "row " << y;
      for (uint32_t x = 0; x < normal.Width; ++x)
        ASSERT_NEAR(corrected.At(x, y) - normal.At(x, y), correction, 1e-2) << x << "," << y;
    }
    const uint32_t left = binX == 1 ? 3 : 1, top = 12 / binY;
    for (uint32_t y = 0; y < normal.Height; ++y)
      for (uint32_t x = 0; x < normal.Width; ++x)
        ASSERT_EQ(shown.At(x + left, y + top), normal.At(x, y)) << x << "," << y;
  }
}

// Centroid of the star near (x, y) in image pixels: first moments above the frame's
// median in a box of half-width `reach`, recentred until it settles.
std::pair<double, double> Centroid(const Frame& f, double x, double y, double reach) {
  std::vector<float> sorted = f.Pixels;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double background = sorted[sorted.size() / 2];
  for (int pass = 0; pass < 4; ++pass) {
    double sum = 0, sx = 0, sy = 0;
    const auto x0 = static_cast<uint32_t>(std::max(0.0, std::round(x - reach)));
    const auto y0 = static_cast<uint32_t>(std::max(0.0, std::round(y - reach)));
    const auto x1 = std::min<uint32_t>(f.Width - 1, static_cast<uint32_t>(std::round(x + reach)));
    const auto y1 = std::min<uint32_t>(f.Height - 1, static_cast<uint32_t>(std::round(y + reach)));
    for (uint32_t j = y0; j <= y1; ++j)
      for (uint32_t i = x0; i <= x1; ++i) {
        const double v = f.At(i, j) - background;
        sum += v;
        sx += v * i;
        sy += v * j;
      }
    x = sx / sum;
    y = sy / sum;
  }
  return {x, y};
}

// Bright stars of the simulated sky with no other star of note nearby, away from the
// edges: in StarMs they give 20,000 electrons or more, so their centroids are precise to
// a few hundredths of a pixel, and none saturates even binned 2 x 2.
constexpr uint32_t StarMs = 500;
std::vector<SimulatedCamera::Star> IsolatedBrightStars() {
  const SimulatedCamera::StarField field(SimulatedCamera::StarFieldOptions{.Seed = 7});
  std::vector<SimulatedCamera::Star> chosen;
  for (const auto& s : field.Stars()) {
    if (s.Rate < 4e4 || s.Rate > 2.4e5 || s.X < 25 || s.Y < 25 || s.X > 752 - 25 || s.Y > 582 - 25)
      continue;
    const bool crowded = std::any_of(field.Stars().begin(), field.Stars().end(), [&](const auto& o) {
      return &o != &s && std::hypot(o.X - s.X, o.Y - s.Y) < 16 && o.Rate > s.Rate / 200;
    });
    if (!crowded)
      chosen.push_back(s);
  }
  return chosen;
}

// Catches any mode that places the sky elsewhere than the normal frame by 0.1 pixel or
// more. A binned pixel (column c, row r) covers active columns 2c - 1 and 2c (the
// camera's binned column 1 starts in the margin) and active rows 2r and 2r + 1. A fast
// frame's row r holds light centred on sensor row r + 0.5, as its header says.
TEST(Registration, StarsAgreeAcrossModesWithinATenthOfAPixel) {
  const auto stars = IsolatedBrightStars();
  ASSERT_GE(stars.size(), 5u);
  const Frame reference = Capture(Mode::Normal, 1, 1, StarMs);
  struct Case {
    const char* Name;
    Mode Option;
    int BinX, BinY;
    double ShiftX, ShiftY;  // active = bin * image + shift
  };
  const Case cases[] = {
      {"overscan 1x1", Mode::Overscan, 1, 1, 0.0, 0.0},  {"normal 2x2", Mode::Normal, 2, 2, -0.5, 0.5},
      {"overscan 2x2", Mode::Overscan, 2, 2, -0.5, 0.5}, {"overscan 1x2", Mode::Overscan, 1, 2, 0.0, 0.5},
      {"overscan 2x1", Mode::Overscan, 2, 1, -0.5, 0.0}, {"fast", Mode::Fast, 1, 1, 0.0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Frame frame = Capture(c.Option, c.BinX, c.BinY, StarMs);
    for (const auto& s : stars) {
      const auto [rx, ry] = Centroid(reference, s.X, s.Y, 6.0);
      const auto [ix, iy] = Centroid(frame, (rx - c.ShiftX) / c.BinX, (ry - c.ShiftY) / c.BinY, 6.0 / c.BinX);
      EXPECT_NEAR(ix * c.BinX + c.ShiftX, rx, 0.1) << "star at " << s.X << "," << s.Y;
      EXPECT_NEAR(iy * c.BinY + c.ShiftY, ry, 0.1) << "star at " << s.X << "," << s.Y;
    }
  }
}

}  // namespace
}  // namespace ReadoutTests
