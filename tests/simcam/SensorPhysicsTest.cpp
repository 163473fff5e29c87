// The simulated camera behaves like a CCD: photon-transfer gain and read noise at every
// binning, darks without sky, flats with only the illumination, and noise that is new
// in every run unless a seed is given.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <simcam/StarField.h>

#include "FlatPanel.h"
#include "SensorModel.h"
#include "SimCamera.h"

namespace SimcamTests {
namespace {

using namespace ReadoutTests;
using SimulatedCamera::LightSource;

struct Frame {
  uint32_t Width = 0, Height = 0;
  std::vector<float> Pixels;
};

// One frame with the overscan correction, as an observer calibrating would take it.
Frame Capture(SimDevice& sim, LightSource light, int bin, uint32_t ms, bool overscan = true) {
  sim.Firmware->SetLightSource(light);
  USBDeviceInstance& d = *sim.Device;
  d.SetOverscanProperties(overscan, false, false);
  d.SetROI(0, 0, 752 / bin, 582 / bin, overscan, false, bin, bin);
  const CameraStates end = Expose(sim, ms);
  d.SetOverscanProperties(false, false, false);  // process-wide: leave it off
  EXPECT_EQ(end, CameraStates::Idle);
  return Frame{d.ImageWidth, d.ImageHeight, sim.Image()};
}

double Mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// The central part of a frame, away from the strongest vignetting.
std::vector<double> Centre(const Frame& f) {
  std::vector<double> out;
  for (uint32_t y = f.Height / 4; y < 3 * f.Height / 4; ++y)
    for (uint32_t x = f.Width / 4; x < 3 * f.Width / 4; ++x)
      out.push_back(f.Pixels[size_t{y} * f.Width + x]);
  return out;
}

// Variance of a - b over the centre, each row's mean difference removed first so that
// residual row-to-row bias does not count as pixel noise.
double DifferenceVariance(const Frame& a, const Frame& b) {
  double sum = 0;
  size_t count = 0;
  for (uint32_t y = a.Height / 4; y < 3 * a.Height / 4; ++y) {
    std::vector<double> row;
    for (uint32_t x = a.Width / 4; x < 3 * a.Width / 4; ++x)
      row.push_back(a.Pixels[size_t{y} * a.Width + x] - b.Pixels[size_t{y} * b.Width + x]);
    const double m = Mean(row);
    for (double v : row) {
      sum += (v - m) * (v - m);
      ++count;
    }
  }
  return sum / static_cast<double>(count - 1);
}

// Catches binning or a converter setting that breaks the CCD's physics: the gain (e-/ADU)
// and the read noise measured from pairs of flats and bias frames must match the model
// within 10 % at binning 1 and 2 (a binned pixel is read once, so its read noise is
// that of one pixel; summing digitised samples would double it at 2 x 2).
TEST(SensorPhysics, PhotonTransferGainAndReadNoise) {
  struct Case {
    int Bin;
    uint8_t GainCode;
    uint32_t FlatMs;  // about 10,000 e- per binned pixel
  };
  for (const Case& c : {Case{1, 185, 500}, Case{2, 185, 125}, Case{1, 249, 500}}) {
    SCOPED_TRACE("binning " + std::to_string(c.Bin) + ", gain code " + std::to_string(c.GainCode));
    SimDevice sim;
    ASSERT_TRUE(sim.Connect());
    TarvisUSBInterface::ADCConfig adc{};
    adc.Gain = c.GainCode;
    adc.Offset = 127;
    adc.PgaScale = 2;
    ASSERT_TRUE(sim.Device->SetADCGain(adc));
    const Frame b1 = Capture(sim, LightSource::Covered, c.Bin, 0);
    const Frame b2 = Capture(sim, LightSource::Covered, c.Bin, 0);
    const Frame f1 = Capture(sim, LightSource::FlatPanel, c.Bin, c.FlatMs);
    const Frame f2 = Capture(sim, LightSource::FlatPanel, c.Bin, c.FlatMs);
    const double signal = Mean(Centre(f1)) + Mean(Centre(f2)) - Mean(Centre(b1)) - Mean(Centre(b2));
    const double biasVariance = DifferenceVariance(b1, b2);
    const double gain = signal / (DifferenceVariance(f1, f2) - biasVariance);
    const double readNoise = gain * std::sqrt(biasVariance / 2.0);
    const double modelGain = SimulatedCamera::ElectronsPerAdu(c.GainCode);
    EXPECT_NEAR(gain, modelGain, 0.1 * modelGain);
    EXPECT_NEAR(readNoise, SimulatedCamera::ReadNoiseElectrons, 0.1 * SimulatedCamera::ReadNoiseElectrons);
  }
}

// Catches darks that see the sky: a covered sensor collects dark current only, so the
// frame sits at bias plus dark current, and no star shows where the sky frame has one.
TEST(SensorPhysics, DarksAreFreeOfSky) {
  SimDevice sim;
  ASSERT_TRUE(sim.Connect());
  const uint32_t ms = 1000;
  const Frame sky = Capture(sim, LightSource::Sky, 1, ms, false);
  const Frame dark = Capture(sim, LightSource::Covered, 1, ms, false);
  std::vector<float> sorted = dark.Pixels;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double darkElectrons = SimulatedCamera::DarkCurrent(20.0) * ms / 1000.0;
  EXPECT_NEAR(sorted[sorted.size() / 2], SimulatedCamera::BiasLevel(127) + darkElectrons / 0.789, 3.0);
  size_t starsInSky = 0;
  const SimulatedCamera::StarField field(SimulatedCamera::StarFieldOptions{.Seed = 7});
  for (const auto& s : field.Stars()) {
    if (s.Rate < 2e4 || s.X < 1 || s.Y < 1 || s.X > 750 || s.Y > 580)
      continue;
    const size_t i = static_cast<size_t>(std::lround(s.Y)) * 752 + static_cast<size_t>(std::lround(s.X));
    starsInSky += sky.Pixels[i] > SimulatedCamera::BiasLevel(127) + 500.0;
    EXPECT_LT(dark.Pixels[i], SimulatedCamera::BiasLevel(127) + 60.0) << "star at " << s.X << "," << s.Y;
  }
  EXPECT_GT(starsInSky, 10u);
}

// Catches flats that show stars or sky, or lack the optics: divided by the panel's
// illumination (vignetting and dust), a flat is even within its photon noise, apart
// from the sensor's few hot pixels; and the vignetting is there to calibrate.
TEST(SensorPhysics, FlatsShowOnlyTheIllumination) {
  SimDevice sim;
  ASSERT_TRUE(sim.Connect());
  const uint32_t ms = 500;
  const Frame flat = Capture(sim, LightSource::FlatPanel, 1, ms);
  const double bias = SimulatedCamera::BiasLevel(127);
  const double centre = SimulatedCamera::FlatPanelRate * ms / 1000.0;  // electrons
  size_t outliers = 0;
  for (uint32_t y = 0; y < 582; ++y) {
    for (uint32_t x = 0; x < 752; ++x) {
      const double illumination = SimulatedCamera::FlatPanelIllumination(x, y, 752, 582, 7);
      const double expected = centre * illumination;
      const double electrons = (flat.Pixels[size_t{y} * 752 + x] - bias) * 0.789;
      outliers += std::abs(electrons - expected) > 6.0 * std::sqrt(expected + 16.0);
    }
  }
  EXPECT_LE(outliers, static_cast<size_t>(SimulatedCamera::HotPixelCount));
  const double corner = SimulatedCamera::FlatPanelIllumination(0, 0, 752, 582, 7);
  EXPECT_NEAR(corner, 1.0 - SimulatedCamera::FlatPanelVignetting, 0.02);
  double darkest = 1.0;
  for (uint32_t y = 0; y < 582; y += 2)
    for (uint32_t x = 0; x < 752; x += 2)
      darkest = std::min(darkest, SimulatedCamera::FlatPanelIllumination(x, y, 752, 582, 7) /
                                      SimulatedCamera::FlatPanelIllumination(x, y, 752, 582, 8));
  EXPECT_LT(darkest, 0.97);  // dust shadows, placed by the camera's seed
}

// Catches noise that repeats between runs (frame n of every run alike) or a seed that
// does not reproduce it: the noise seed comes from VANTOR_SIM_SEED, else from the clock.
TEST(SensorPhysics, NoiseIsSeededFromTheClockUnlessGiven) {
  auto frameWithSeed = [](uint64_t seed) {
    auto config = InstantCamera();
    config.NoiseSeed = seed;
    SimDevice sim(config);
    EXPECT_TRUE(sim.Connect());
    return Capture(sim, LightSource::Covered, 1, 0, false).Pixels;
  };
  EXPECT_EQ(frameWithSeed(5), frameWithSeed(5));
  EXPECT_NE(frameWithSeed(5), frameWithSeed(6));

  ASSERT_EQ(::setenv("VANTOR_SIM_SEED", "123456789012", 1), 0);
  EXPECT_EQ(SimulatedCamera::FirmwareConfig::FromEnvironment().NoiseSeed, 123456789012u);
  for (const char* unset : {"", "12x", "-4"}) {
    ASSERT_EQ(::setenv("VANTOR_SIM_SEED", unset, 1), 0);
    const uint64_t a = SimulatedCamera::FirmwareConfig::FromEnvironment().NoiseSeed;
    const uint64_t b = SimulatedCamera::FirmwareConfig::FromEnvironment().NoiseSeed;
    EXPECT_NE(a, b) << "'" << unset << "'";
  }
  ::unsetenv("VANTOR_SIM_SEED");
}

}  // namespace
}  // namespace SimcamTests
