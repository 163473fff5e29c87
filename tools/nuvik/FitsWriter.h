#pragma once

// FITS output: one primary image of unsigned 16-bit samples (BITPIX 16, BZERO 32768)
// with the acquisition keywords stacking software reads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace NuvikCli {

// A frame as delivered by the camera: row 0 is the top row of the image, samples row
// after row. Values outside 0..65535 are clamped when written.
struct Frame {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<int32_t> Pixels;  // Width x Height, row-major

  int32_t At(int32_t x, int32_t y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
};

// A keyword the user adds with --keyword KEY=VALUE (or --object and the like).
struct UserKeyword {
  enum class Kind { Text, Integer, Real, Logical, Comment, History };
  std::string Key;    // upper case, as FITS requires
  std::string Value;  // as given; for Logical "T" or "F"
  Kind Type = Kind::Text;
};

struct FitsHeader {
  double ExposureSeconds = 0.0;
  std::chrono::system_clock::time_point StartUtc{};
  std::string ImageType = "Light Frame";
  std::string Instrument;
  std::optional<double> CcdTemperature;  // at the start of the exposure
  std::optional<double> SetTemperature;  // only while the cooler is on
  // Read when the image had arrived: the sensor temperature and the cooler power (0..1).
  std::optional<double> EndTemperature;
  std::optional<double> EndCoolerPower;
  int32_t BinX = 1, BinY = 1;
  double PixelSizeX = 0.0, PixelSizeY = 0.0;  // micrometres, after binning
  int32_t SubframeX = 0, SubframeY = 0;       // origin in binned pixels
  // Fast readout: the camera summed sensor rows in pairs and the rows were rebuilt,
  // each row centred half a row below where a normal frame's row is.
  bool FastReadout = false;
  int32_t Gain = 0, Offset = 0;  // converter codes
  // Electrons per ADU, only where known for these converter settings.
  std::optional<double> ElectronsPerAdu;
  std::optional<double> ReadNoiseElectrons;  // where known
  int32_t SaturationAdu = 65535;             // the converter's full scale
  bool OverscanCorrected = false;
  std::optional<double> OverscanBiasLevel;  // the level a corrected image was levelled to
  bool OverscanShown = false;
  // Overscan display: where the strip and the active area lie, in FITS section notation.
  struct Sections {
    std::string Bias, Data;
  };
  std::optional<Sections> OverscanSections;
  // Colour frames at binning 1 only: the mosaic and where it starts.
  struct Bayer {
    std::string Pattern = "RGGB";
    int32_t OffsetX = 0, OffsetY = 0;
  };
  std::optional<Bayer> Mosaic;
  std::string Software;  // SWCREATE
  std::vector<UserKeyword> UserKeywords;
};

// True for the keywords the writer sets itself (and FITS's structural ones), which a
// user keyword must not repeat.
bool IsWriterKeyword(const std::string& key);

// "2026-12-11T20:15:00.123": UTC, ISO-8601 with milliseconds.
std::string IsoUtc(std::chrono::system_clock::time_point t);

// Writes `frame` to `path`. The file is written under a temporary name in the same
// directory and renamed to `path` only when complete, so a failure never leaves a
// partial file under the final name; an existing file is replaced only when `replace`.
// Throws std::runtime_error with the reason.
void WriteFits(const std::filesystem::path& path, const Frame& frame, const FitsHeader& header,
               bool replace = true);

}  // namespace NuvikCli
