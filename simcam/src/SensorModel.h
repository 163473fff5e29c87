#pragma once

// The camera's CCD and converter: what each pixel of a window reads as. Deterministic
// for given seeds and exposure number, and computed one binned row at a time, so any
// window (even one reaching far beyond the sensor) costs only the rows actually sent.
//
// Sensor: the whole 795 x 596 readout area. Light and dark current reach only the
// active area (752 x 582 at camera column 3, row 12); the left margin, the overscan
// strip (columns 755-794) and the top and bottom bands carry bias only. A window
// reaching beyond the readout area reads as bias there too: the camera keeps clocking
// out empty pixels.
//
// Binning happens on the chip, as in any CCD: the charge of the binX x binY pixels a
// binned pixel covers is summed before the output amplifier reads it, so the signal
// sums while the bias, the row's bias offset and the read noise are those of a single
// read. Fast readout is vertical binning by two and follows the same physics. Each
// pixel holds at most FullWellElectrons (the rest is lost, no blooming); the converter
// clips the digitised sum to 0..65535.
//
// Every binned row read carries its own readout bias offset (Gaussian, RowBiasSigmaAdu),
// the same across the whole row including the strip, plus Gaussian read noise per read.
// Photon and dark-current shot noise is Poisson per unbinned pixel.
//
// Noise is drawn per binned pixel from its place on the sensor (binned camera row and
// column) and the exposure's noise seed, not from its place in the window: the same
// exposure read through another window gives the same value for the same pixel.
//
// Converter registers:
//   gain code g   -> ElectronsPerAdu = 0.789 * 2^((185 - g) / 64): the camera's default
//                    code 185 gives 0.789 e-/ADU; 64 codes more double the ADU per e-.
//   offset code o -> BiasLevel = 1000 + 8 (o - 127) ADU: the default 127 gives 1000 ADU.
//   The amplifier scale (PgaScale) is not modelled.
// Dark current: DarkCurrentAt20C e-/s per pixel at 20 C, doubling every 6 C. A few hot
// pixels, fixed to the sensor by its seed, leak far more and double alike.

#include <cstdint>
#include <memory>
#include <vector>

#include "ImageStream.h"

namespace SimulatedCamera {

inline constexpr double ReadNoiseElectrons = 4.0;
inline constexpr double RowBiasSigmaAdu = 4.5;
inline constexpr double DarkCurrentAt20C = 1.0;
inline constexpr double DarkDoublingCelsius = 6.0;
inline constexpr double FullWellElectrons = 50000.0;
inline constexpr int HotPixelCount = 12;
inline constexpr double HotPixelRateAt20C = 2000.0;  // e-/s, the hottest up to 1.5 times this

double ElectronsPerAdu(uint8_t gainCode);
double BiasLevel(uint8_t offsetCode);
double DarkCurrent(double celsius);  // e-/s per pixel

class SensorModel {
 public:
  // `activeRate`: photo-electrons per second of every active pixel (752 x 582,
  // row-major), as the light source renders it; empty for a dark sensor. `sensorSeed`
  // fixes the sensor's own pattern (hot pixels), the same in every exposure;
  // `noiseSeed` and `exposureNumber` together choose this exposure's noise.
  SensorModel(const ExposureSettings& settings, uint64_t sensorSeed, uint64_t noiseSeed,
              uint64_t exposureNumber, std::vector<float> activeRate);

  // Window size in binned pixels (0 when the last column or row lies before the first).
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }

  // Writes binned row `row` of the window (0 = the window's first row) as Width()
  // big-endian 16-bit samples.
  void RenderRow(uint32_t row, uint8_t* out) const;

 private:
  // Bias offset of the read of binned row `binnedRow`.
  double RowOffset(uint64_t binnedRow) const;

  ExposureSettings settings_;
  uint64_t noise_;
  std::vector<float> rate_;
  uint32_t width_ = 0, height_ = 0;
  double electronsPerAdu_ = 1.0, bias_ = 0.0, darkElectrons_ = 0.0, seconds_ = 0.0;
};

}  // namespace SimulatedCamera
