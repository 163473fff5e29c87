/*
 * Turns a map of light rates over the active area into a binned window of big-endian 16-bit
 * samples, one row at a time. The constructor fixes the gain, bias, exposure seconds and dark
 * charge, and adds the sensor-seeded hot pixels into its copy of the rate map. RenderRow then sums
 * Poisson charge over each binned pixel's unbinned pixels that fall inside the active area, and
 * adds the row's offset and read noise. Each row offset and each pixel draws from its own
 * generator, seeded by Mix from the noise seed, a salt, its position and the binning, so rows can
 * be rendered in any order.
 */
#include "SensorModel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace SimulatedCamera {

namespace {

constexpr uint32_t ActiveX = 3;
constexpr uint32_t ActiveY = 12;
constexpr uint32_t ActiveWidth = 752;
constexpr uint32_t ActiveHeight = 582;

// One splitmix64 finalizing step, used to turn structured inputs into well-spread seeds.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Small fast generator; one stream per row keeps rows independent of the read order.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(SplitMix(seed)) {}
  uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The top 53 bits times 2^-53 give evenly spaced doubles.
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double Gaussian() {
    if (hasSpare_) {
      hasSpare_ = false;
      return spare_;
    }
    // Box-Muller: 1 - Uniform keeps log away from zero, and the second value is cached for the
    // next call.
    const double u = 1.0 - Uniform();  // (0, 1]
    const double v = Uniform();
    const double r = std::sqrt(-2.0 * std::log(u));
    spare_ = r * std::sin(2.0 * std::numbers::pi * v);
    hasSpare_ = true;
    return r * std::cos(2.0 * std::numbers::pi * v);
  }
  double Poisson(double mean) {
    if (mean <= 0.0)
      return 0.0;
    // Above a mean of 30, a rounded Gaussian clamped at zero stands in. Below it, uniforms are
    // multiplied until the product drops under e^-mean, so the loop runs about mean + 1 times.
    if (mean > 30.0)
      return std::max(0.0, std::round(mean + std::sqrt(mean) * Gaussian()));
    const double limit = std::exp(-mean);
    double product = Uniform();
    double count = 0.0;
    while (product > limit) {
      product *= Uniform();
      count += 1.0;
    }
    return count;
  }

 private:
  uint64_t state_;
  bool hasSpare_ = false;
  double spare_ = 0.0;
};

// Chained so that each of the four inputs changes the whole seed.
uint64_t Mix(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  return SplitMix(SplitMix(SplitMix(a ^ 0x5EEDull) ^ b) ^ c) ^ d;
}

constexpr uint64_t RowOffsetSalt = 0x0FF5E7ull;
constexpr uint64_t PixelSalt = 0x91C5E1ull;
constexpr uint64_t HotPixelSalt = 0x407B1Eull;

// Keeps the noise of different binnings apart.
uint64_t BinningKey(const ExposureSettings& settings) {
  // For example, 2x1 binning gives 0x201.
  return uint64_t{settings.BinX} << 8 | settings.BinY;
}

}  // namespace

double ElectronsPerAdu(uint8_t gainCode) {
  // Code 249 gives 0.789 * 2^-1 = 0.3945 e-/ADU.
  return 0.789 * std::exp2((185.0 - gainCode) / 64.0);
}

double BiasLevel(uint8_t offsetCode) {
  // Code 137 gives 1000 + 80 = 1080 ADU.
  return 1000.0 + 8.0 * (static_cast<double>(offsetCode) - 127.0);
}

double DarkCurrent(double celsius) {
  // At 32 C: 1 * 2^(12/6) = 4 e-/s.
  return DarkCurrentAt20C * std::exp2((celsius - 20.0) / DarkDoublingCelsius);
}

SensorModel::SensorModel(const ExposureSettings& settings, uint64_t sensorSeed, uint64_t noiseSeed,
                         uint64_t exposureNumber, std::vector<float> activeRate)
    : settings_(settings), noise_(Mix(noiseSeed, exposureNumber, 0, 0)), rate_(std::move(activeRate)) {
  // An inverted window leaves a size of 0, so RenderRow writes nothing.
  if (settings.EndX >= settings.StartX)
    width_ = settings.EndX - settings.StartX + 1u;
  if (settings.EndY >= settings.StartY)
    height_ = settings.EndY - settings.StartY + 1u;
  // A zero binning becomes 1, so the summing loops cover at least one pixel.
  if (settings_.BinX == 0)
    settings_.BinX = 1;
  if (settings_.BinY == 0)
    settings_.BinY = 1;
  electronsPerAdu_ = ElectronsPerAdu(settings.AdcGain);
  bias_ = BiasLevel(settings.AdcOffset);
  seconds_ = settings.ExposureMs / 1000.0;
  darkElectrons_ = DarkCurrent(settings.SensorCelsius) * seconds_;
  // A rate map of the wrong size, including an empty one, becomes all zeros, keeping RenderRow's
  // indexing in range.
  if (rate_.size() != size_t{ActiveWidth} * ActiveHeight)
    rate_.assign(size_t{ActiveWidth} * ActiveHeight, 0.0f);
  // Hot pixels belong to the sensor: seeded by the sensor, the same in every exposure.
  Random hot(Mix(sensorSeed, HotPixelSalt, 0, 0));
  const double hotScale = DarkCurrent(settings.SensorCelsius) / DarkCurrentAt20C;
  // Two draws may hit the same index, and their rates then add.
  for (int i = 0; i < HotPixelCount; ++i) {
    const size_t index = hot.Next() % rate_.size();
    rate_[index] += static_cast<float>(hotScale * HotPixelRateAt20C * (0.5 + hot.Uniform()));
  }
}

double SensorModel::RowOffset(uint64_t binnedRow) const {
  // Seeded only by the row and binning, so the whole row, strip included, shares one offset
  // whatever the window.
  Random random(Mix(noise_, RowOffsetSalt, binnedRow, BinningKey(settings_)));
  return RowBiasSigmaAdu * random.Gaussian();
}

void SensorModel::RenderRow(uint32_t row, uint8_t* out) const {
  const uint32_t binX = settings_.BinX, binY = settings_.BinY;
  // With binY 2, binned row 10 covers sensor rows 20 and 21.
  const uint64_t binnedRow = uint64_t{settings_.StartY} + row;
  const uint64_t binning = BinningKey(settings_);
  // One read per binned row: its bias and row offset are those of a single read.
  const double level = bias_ + RowOffset(binnedRow);
  const double readNoiseAdu = ReadNoiseElectrons / electronsPerAdu_;

  for (uint32_t x = 0; x < width_; ++x) {
    const uint64_t binnedColumn = uint64_t{settings_.StartX} + x;
    Random random(Mix(noise_, PixelSalt ^ binning, binnedRow, binnedColumn));
    // The charge of every pixel the binned pixel covers is summed on the chip.
    double electrons = 0.0;
    for (uint32_t by = 0; by < binY; ++by) {
      const uint64_t sensorRow = binnedRow * binY + by;
      // Rows outside the active area, such as sensor row 5, add no charge and read as bias plus
      // noise.
      if (sensorRow < ActiveY || sensorRow >= ActiveY + ActiveHeight)
        continue;
      for (uint32_t bx = 0; bx < binX; ++bx) {
        const uint64_t sensorColumn = binnedColumn * binX + bx;
        if (sensorColumn < ActiveX || sensorColumn >= ActiveX + ActiveWidth)
          continue;
        const double mean =
            darkElectrons_ + rate_[(sensorRow - ActiveY) * ActiveWidth + (sensorColumn - ActiveX)] * seconds_;
        // Each unbinned pixel is capped before summing, so a 2x2 binned pixel can reach 200000 e-.
        electrons += std::min(random.Poisson(mean), FullWellElectrons);
      }
    }
    const double adu = std::round(level + electrons / electronsPerAdu_ + readNoiseAdu * random.Gaussian());
    // Clipped to 16 bits, then written high byte first.
    const auto sample = static_cast<uint16_t>(std::clamp(adu, 0.0, 65535.0));
    out[2 * size_t{x}] = static_cast<uint8_t>(sample >> 8);
    out[2 * size_t{x} + 1] = static_cast<uint8_t>(sample & 0xFF);
  }
}

}  // namespace SimulatedCamera
