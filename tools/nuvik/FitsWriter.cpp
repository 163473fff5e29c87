/*
 * Writes one camera frame to disk as a FITS primary image through cfitsio, and provides the UTC
 * time text and the list of keywords the writer owns. WriteFits checks the frame, opens a TempFile
 * beside the target and hands its path to FitsFile, which owns the cfitsio handle so that any
 * exception still closes it. Every cfitsio call shares one status variable, and cfitsio calls do
 * nothing once that status is non-zero, so a single check after the last keyword covers the whole
 * sequence. Only after an explicit Close succeeds is the temporary file committed under the final
 * name.
 */
#include "FitsWriter.h"

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "TempFile.h"

namespace NuvikCli {

namespace {

// Owns an open cfitsio file; closes it (ignoring errors) unless closed explicitly.
class FitsFile {
 public:
  // Fail throws out of the constructor, so the destructor never runs for a file that could not be
  // created.
  explicit FitsFile(const std::filesystem::path& path) {
    // The disk-file form takes the name literally: no cfitsio filename syntax, so
    // brackets or a leading '!' in a user's file name mean nothing special.
    int status = 0;
    if (fits_create_diskfile(&file_, path.c_str(), &status)) {
      Fail("cannot create", path, status);
    }
  }
  // Reached on exception paths, where an error is already being thrown, so the close status is
  // dropped; after Close, file_ is null and nothing is closed twice.
  ~FitsFile() {
    if (file_ != nullptr) {
      int status = 0;
      fits_close_file(file_, &status);
    }
  }
  FitsFile(const FitsFile&) = delete;
  FitsFile& operator=(const FitsFile&) = delete;

  // The handle stays owned by this object; callers must not close it themselves.
  fitsfile* Get() { return file_; }
  // file_ is cleared before closing so that, if the close fails and Fail throws, the destructor
  // does not close the same handle a second time. Closing is where cfitsio flushes its buffers, so
  // its errors must surface before the temporary file is committed.
  void Close(const std::filesystem::path& path) {
    int status = 0;
    fitsfile* f = file_;
    file_ = nullptr;
    if (fits_close_file(f, &status)) {
      Fail("cannot finish", path, status);
    }
  }

  // Turns the status code into cfitsio's short text and clears cfitsio's message stack, so
  // messages from this failure do not pile up ahead of later calls.
  [[noreturn]] static void Fail(const char* what, const std::filesystem::path& path, int status) {
    char text[FLEN_STATUS] = {};
    fits_get_errstatus(status, text);
    fits_clear_errmsg();
    throw std::runtime_error(std::string(what) + " FITS file " + path.string() + ": " + text);
  }

 private:
  fitsfile* file_ = nullptr;
};

}  // namespace

std::string IsoUtc(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Floors toward minus infinity so that times before the epoch keep a positive millisecond part:
  // ms = -1 gives seconds = (-1 - 999) / 1000 = -1 and millis = -1 + 1000 = 999, which prints as
  // 1969-12-31T23:59:59.999.
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
  std::tm utc{};
  // gmtime_r is the reentrant POSIX form; it fills the caller's struct rather than a shared static
  // one.
  gmtime_r(&seconds, &utc);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return buffer;
}

namespace {

// Every keyword WriteFits may write, and FITS's structural ones.
constexpr const char* WriterKeywords[] = {
    "SIMPLE",   "BITPIX",   "NAXIS",    "NAXIS1",   "NAXIS2",   "EXTEND",   "BZERO",    "BSCALE",   "END",
    "CONTINUE", "DATE",     "ROWORDER", "EXPTIME",  "EXPOSURE", "DATE-OBS", "DATE-END", "MJD-OBS",  "TIMESYS",
    "IMAGETYP", "INSTRUME", "CCD-TEMP", "SET-TEMP", "ENDTEMP",  "COOLPOWR", "XBINNING", "YBINNING", "XPIXSZ",
    "YPIXSZ",   "XORGSUBF", "YORGSUBF", "READOUTM", "ROWPAIRS", "ROWSHIFT", "GAIN",     "OFFSET",   "EGAIN",
    "RDNOISE",  "SATURATE", "BUNIT",    "OVERSCAN", "OVSCBIAS", "OVSCSHOW", "BIASSEC",  "DATASEC",  "TRIMSEC",
    "BAYERPAT", "XBAYROFF", "YBAYROFF", "SWCREATE",
};

// Modified Julian Date of a UTC time.
double ModifiedJulianDate(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The Unix epoch is MJD 40587 and a day has 86400000 ms, so the epoch gives 40587.0 and noon on
  // that day gives 40587.5.
  return static_cast<double>(ms) / 86400000.0 + 40587.0;
}

}  // namespace

// A linear scan with an exact, case-sensitive comparison: "date" is not matched by "DATE".
bool IsWriterKeyword(const std::string& key) {
  for (const char* k : WriterKeywords) {
    if (key == k) {
      return true;
    }
  }
  return false;
}

void WriteFits(const std::filesystem::path& path, const Frame& frame, const FitsHeader& h, bool replace) {
  // The product is formed in size_t so that two large int32 dimensions cannot overflow; a 4 x 3
  // frame needs exactly 12 pixels.
  if (frame.Width < 1 || frame.Height < 1 ||
      frame.Pixels.size() != static_cast<size_t>(frame.Width) * static_cast<size_t>(frame.Height)) {
    throw std::runtime_error("cannot write " + path.string() + ": the image is empty or incomplete");
  }
  TempFile temp(path);
  {
    // This inner scope closes the FITS file before the temporary file is committed.
    FitsFile fits(temp.Path());
    fitsfile* f = fits.Get();
    int status = 0;

    // USHORT_IMG makes cfitsio write BITPIX 16 with BZERO 32768 and BSCALE 1.
    long axes[2] = {frame.Width, frame.Height};
    fits_create_img(f, USHORT_IMG, 2, axes, &status);

    // Row 0 of the image (the first row the camera reads, the top of the picture) is
    // the first row of the data; ROWORDER tells readers not to flip it.
    std::vector<uint16_t> samples(frame.Pixels.size());
    // Out-of-range values are clamped rather than wrapped: -5 becomes 0 and 70000 becomes 65535.
    std::transform(frame.Pixels.begin(), frame.Pixels.end(), samples.begin(),
                   [](int32_t v) { return static_cast<uint16_t>(std::clamp(v, 0, 65535)); });
    // FITS pixel coordinates start at 1; the whole row-major buffer goes out in one call, because
    // FITS stores the first axis fastest, just as the rows of Pixels are laid out.
    long first[2] = {1, 1};
    fits_write_pix(f, TUSHORT, first, static_cast<LONGLONG>(samples.size()), samples.data(), &status);

    // The update_key calls replace a keyword of the same name instead of adding a second copy.
    auto str = [&](const char* key, const std::string& value, const char* comment) {
      fits_update_key_str(f, key, value.c_str(), comment, &status);
    };
    auto fixed = [&](const char* key, double value, int decimals, const char* comment) {
      fits_update_key_fixdbl(f, key, value, decimals, comment, &status);
    };
    auto integer = [&](const char* key, long value, const char* comment) {
      fits_update_key_lng(f, key, value, comment, &status);
    };
    auto logical = [&](const char* key, bool value, const char* comment) {
      fits_update_key_log(f, key, value ? 1 : 0, comment, &status);
    };
    auto comment = [&](const std::string& text) { fits_write_comment(f, text.c_str(), &status); };

    str("ROWORDER", "TOP-DOWN", "first data row is the top of the image");
    str("BUNIT", "adu", "pixel values are converter units");
    fixed("EXPTIME", h.ExposureSeconds, 3, "[s] exposure time");
    fixed("EXPOSURE", h.ExposureSeconds, 3, "[s] exposure time");
    str("TIMESYS", "UTC", "time scale of the dates");
    str("DATE-OBS", IsoUtc(h.StartUtc), "UTC start of the exposure");
    // The end time is the start plus the exposure rounded to whole milliseconds: 2.5 s adds 2500
    // ms.
    const auto end = h.StartUtc + std::chrono::milliseconds(std::llround(h.ExposureSeconds * 1000.0));
    str("DATE-END", IsoUtc(end), "UTC end of the exposure");
    fixed("MJD-OBS", ModifiedJulianDate(h.StartUtc), 8, "[d] modified Julian date of the start");
    str("IMAGETYP", h.ImageType, "type of frame");
    str("INSTRUME", h.Instrument, "camera model");
    if (h.CcdTemperature) {
      fixed("CCD-TEMP", *h.CcdTemperature, 2, "[C] sensor temperature at the start");
    }
    if (h.EndTemperature) {
      fixed("ENDTEMP", *h.EndTemperature, 2, "[C] sensor temperature at the end");
    }
    if (h.SetTemperature) {
      fixed("SET-TEMP", *h.SetTemperature, 2, "[C] cooler set point");
    }
    if (h.EndCoolerPower) {
      // The stored fraction is written as a whole percentage: 0.734 is written as 73.
      fixed("COOLPOWR", 100.0 * *h.EndCoolerPower, 0, "[%] cooler power at the end");
    }
    integer("XBINNING", h.BinX, "horizontal binning factor, on the chip");
    integer("YBINNING", h.BinY, "vertical binning factor, on the chip");
    fixed("XPIXSZ", h.PixelSizeX, 3, "[um] pixel width after binning");
    fixed("YPIXSZ", h.PixelSizeY, 3, "[um] pixel height after binning");
    integer("XORGSUBF", h.SubframeX, "subframe origin, binned columns");
    integer("YORGSUBF", h.SubframeY, "subframe origin, binned rows");
    str("READOUTM", h.FastReadout ? "fast" : "normal", "readout mode");
    if (h.FastReadout) {
      logical("ROWPAIRS", true, "sensor rows summed in pairs, rows rebuilt");
      fixed("ROWSHIFT", 0.5, 1, "[px] row y is centred on sensor row y + 0.5");
      comment("Fast readout: the camera summed the sensor rows in pairs on the chip");
      comment("(twice the signal, the bias and read noise of one read). Even rows hold");
      comment("those sums, odd rows the mean of their neighbours. Row y is centred half");
      comment("a row lower than row y of a normal frame: on sensor row y + 0.5.");
    }
    if (h.BinX > 1 || h.BinY > 1) {
      comment("Binned on the chip: each pixel holds the charge of " + std::to_string(h.BinX) + " x " +
              std::to_string(h.BinY) + " sensor pixels, read once.");
    }
    integer("GAIN", h.Gain, "converter gain code");
    integer("OFFSET", h.Offset, "converter offset code");
    if (h.ElectronsPerAdu) {
      // A negative decimals value makes cfitsio use G format with six significant digits, so both
      // very small and ordinary gains stay readable.
      fits_update_key_dbl(f, "EGAIN", *h.ElectronsPerAdu, -6, "[e-/ADU] electrons per converter unit",
                          &status);
    } else {
      comment("EGAIN left out: not known at this converter gain and offset.");
    }
    if (h.ReadNoiseElectrons) {
      fixed("RDNOISE", *h.ReadNoiseElectrons, 2, "[e-] read noise of one read");
    }
    integer("SATURATE", h.SaturationAdu, "[adu] converter full scale");
    logical("OVERSCAN", h.OverscanCorrected, "row bias from the overscan strip levelled");
    if (h.OverscanBiasLevel) {
      fixed("OVSCBIAS", *h.OverscanBiasLevel, 2, "[adu] mean overscan bias, kept in the pixels");
    }
    logical("OVSCSHOW", h.OverscanShown, "image includes the overscan area");
    if (h.OverscanSections) {
      str("BIASSEC", h.OverscanSections->Bias, "overscan strip");
      str("DATASEC", h.OverscanSections->Data, "active area");
      // TRIMSEC repeats DATASEC, since keeping the active area is what trimming means here.
      str("TRIMSEC", h.OverscanSections->Data, "section to keep after trimming");
    }
    if (h.Mosaic) {
      str("BAYERPAT", h.Mosaic->Pattern, "colour filter mosaic");
      integer("XBAYROFF", h.Mosaic->OffsetX, "mosaic column offset of the first pixel");
      integer("YBAYROFF", h.Mosaic->OffsetY, "mosaic row offset of the first pixel");
    }
    str("SWCREATE", h.Software, "software that wrote this file");
    // User keywords come after the writer's own; because an update replaces a keyword of the same
    // name, a user key that repeats a writer keyword would overwrite it, which is why
    // IsWriterKeyword lists those keywords.
    for (const UserKeyword& k : h.UserKeywords) {
      const char* key = k.Key.c_str();
      switch (k.Type) {
        case UserKeyword::Kind::Text:
          str(key, k.Value, "");
          break;
        case UserKeyword::Kind::Integer:
          // std::stoll and std::stod throw on text they cannot parse; the exception leaves
          // WriteFits, and FitsFile's destructor closes the handle.
          fits_update_key_lng(f, key, std::stoll(k.Value), "", &status);
          break;
        case UserKeyword::Kind::Real:
          fits_update_key_dbl(f, key, std::stod(k.Value), -15, "", &status);
          break;
        case UserKeyword::Kind::Logical:
          // Any value other than "T" is written as false.
          logical(key, k.Value == "T", "");
          break;
        case UserKeyword::Kind::Comment:
          fits_write_comment(f, k.Value.c_str(), &status);
          break;
        case UserKeyword::Kind::History:
          fits_write_history(f, k.Value.c_str(), &status);
          break;
      }
    }
    // Adds DATE with the current UTC time, marking when the file was written as opposed to when
    // the exposure was taken.
    fits_write_date(f, &status);

    if (status != 0) {
      FitsFile::Fail("cannot write", path, status);
    }
    // The explicit close reports flush errors; relying on the destructor would discard them.
    fits.Close(path);
  }
  // Commit runs only after the file is complete and closed; with replace false, an existing file
  // of that name is not replaced.
  temp.Commit(replace);
}

}  // namespace NuvikCli
