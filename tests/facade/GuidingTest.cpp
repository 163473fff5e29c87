// Guiding on the simulated sky: the field drifts as an imperfect mount lets it, and
// pulses on the camera's guide port bring it back. The sky runs on a pinned clock that
// the test steps one second per frame, so a minute of drift takes a few real seconds.
#include <algorithm>
#include <cmath>
#include <vector>

#include <simcam/SkyMotion.h>
#include <simcam/StarField.h>

#include "FacadeFixture.h"

namespace {

using namespace FacadeTesting;
using SimulatedCamera::FieldOffset;
using SimulatedCamera::SkyMotionOptions;

constexpr int32_t Window = 160;  // subframe around the guide star, pixels
constexpr int Reach = 7;         // half size of the centroid box

struct Point {
  double X = 0.0, Y = 0.0;
};

// The brightest star well inside the sensor with no other star of note near it, so
// its centroid is its own.
SimulatedCamera::Star GuideStar(uint64_t seed) {
  const SimulatedCamera::StarField field({.Seed = seed});
  SimulatedCamera::Star best;
  for (const auto& star : field.Stars()) {
    if (star.X < 100 || star.X > 752 - 100 || star.Y < 100 || star.Y > 582 - 100 || star.Rate <= best.Rate) {
      continue;
    }
    const bool alone = std::none_of(field.Stars().begin(), field.Stars().end(), [&](const auto& other) {
      return &other != &star && std::hypot(other.X - star.X, other.Y - star.Y) < 4 * Reach &&
             other.Rate > 0.02 * star.Rate;
    });
    if (alone) {
      best = star;
    }
  }
  return best;
}

class Guiding : public FacadeTest {
 protected:
  void SetUp() override {
    Connect();
    star = GuideStar(Firmware->Config().Seed);
    ASSERT_GT(star.Rate, 1e5) << "a star bright enough to centroid in 100 ms";
    origin = {std::round(star.X) - Window / 2, std::round(star.Y) - Window / 2};
    Driver->SetSubframeX(static_cast<int32_t>(origin.X));
    Driver->SetSubframeY(static_cast<int32_t>(origin.Y));
    Driver->SetSubframeWidth(Window);
    Driver->SetSubframeHeight(Window);
    // Drift of 0.3 and -0.8 px/s and a periodic error of 3 px over 20 s, which turns
    // the motion along X back and forth: unguided, the star wanders off by tens of
    // pixels within a minute.
    Firmware->Sky()->SetOptions({.DriftX = 0.3,
                                 .DriftY = -0.8,
                                 .PeriodicAmplitude = 3.0,
                                 .PeriodicPeriodSeconds = 20.0,
                                 .GuideRate = 5.0});
    Firmware->Sky()->SetClock(0.0);
  }

  // Centroid of the star near `guess` (sensor pixels) in a 100 ms frame.
  Point Measure(Point guess) {
    Driver->StartExposure(100);
    EXPECT_TRUE(WaitForImage());
    const Nuvik::ImageArray image = Driver->GetImage();
    const int cx = static_cast<int>(std::lround(guess.X - origin.X));
    const int cy = static_cast<int>(std::lround(guess.Y - origin.Y));
    EXPECT_TRUE(cx >= Reach && cy >= Reach && cx < Window - Reach && cy < Window - Reach)
        << "left the window";
    if (cx < Reach || cy < Reach || cx >= Window - Reach || cy >= Window - Reach) {
      return guess;
    }
    // Background: the median of the box's edge.
    std::vector<int32_t> edge;
    for (int d = -Reach; d <= Reach; ++d) {
      edge.insert(edge.end(), {image(cx + d, cy - Reach), image(cx + d, cy + Reach),
                               image(cx - Reach, cy + d), image(cx + Reach, cy + d)});
    }
    std::nth_element(edge.begin(), edge.begin() + edge.size() / 2, edge.end());
    const double background = edge[edge.size() / 2];
    double sum = 0.0, sx = 0.0, sy = 0.0;
    for (int x = cx - Reach; x <= cx + Reach; ++x) {
      for (int y = cy - Reach; y <= cy + Reach; ++y) {
        const double v = std::max(0.0, image(x, y) - background);
        sum += v;
        sx += v * x;
        sy += v * y;
      }
    }
    EXPECT_GT(sum, 1000.0) << "no star where it was expected";
    return sum > 0 ? Point{origin.X + sx / sum, origin.Y + sy / sum} : guess;
  }

  SimulatedCamera::Star star;
  Point origin;
};

// Catches a sky that does not drift, drifts by another amount than configured, or
// shows its drift in the next frame somewhere else than the mount put the field.
TEST_F(Guiding, UnguidedTheStarDriftsByTensOfPixels) {
  const Point home = Measure({star.X, star.Y});
  EXPECT_NEAR(home.X, star.X, 0.5);
  EXPECT_NEAR(home.Y, star.Y, 0.5);
  Firmware->Sky()->SetClock(40.0);
  const FieldOffset drift = Firmware->Sky()->OffsetAt(40.0);
  EXPECT_GT(std::hypot(drift.X, drift.Y), 30.0);
  const Point drifted = Measure({home.X + drift.X, home.Y + drift.Y});
  EXPECT_NEAR(drifted.X - home.X, drift.X, 0.5);
  EXPECT_NEAR(drifted.Y - home.Y, drift.Y, 0.5);
}

// Catches guide pulses that do not move the field, move it the wrong way or by the
// wrong amount: a proportional loop (centroid, then a pulse that should cancel the
// error) must hold the star within a pixel or two for 40 s of drift.
TEST_F(Guiding, ProportionalLoopHoldsTheStar) {
  const Point target = Measure({star.X, star.Y});
  const double rate = Firmware->Sky()->Options().GuideRate;
  double worst = 0.0;
  Point at = target;
  for (int second = 1; second <= 40; ++second) {
    Firmware->Sky()->SetClock(second);
    at = Measure(at);
    if (HasFailure()) {
      break;  // the star is lost; the first failure says where
    }
    const double ex = at.X - target.X, ey = at.Y - target.Y;
    worst = std::max({worst, std::abs(ex), std::abs(ey)});
    // West moves the field +X, south +Y; each pulse ends within the next second.
    auto pulse = [&](double error, int32_t plus, int32_t minus) {
      const int32_t ms = std::min(900, static_cast<int32_t>(std::lround(std::abs(error) / rate * 1000.0)));
      if (ms > 0) {
        Driver->PulseGuide(error > 0 ? minus : plus, ms);
      }
    };
    pulse(ex, 3, 2);
    pulse(ey, 1, 0);
  }
  EXPECT_LE(worst, 2.0) << "largest error on either axis, pixels";
  const FieldOffset drift = Firmware->Sky()->OffsetAt(40.0), guided = Firmware->Sky()->GuideOffsetAt(40.0);
  EXPECT_GT(std::hypot(drift.X - guided.X, drift.Y - guided.Y), 30.0) << "the drift the loop held back";
}

}  // namespace
