/*
 * Builds the simulated cameras' configuration from environment variables: model codes, firmware
 * bytes, sky motion and a noise seed. Small helpers split a value at commas and parse each field
 * as a byte or a finite number. A variable that is unset or empty counts as absent; one that does
 * not parse is reported on standard error and the default kept. CamerasFromEnvironment makes one
 * config per model code, each with the same sky options, and FromEnvironment takes the first of
 * them.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <simcam/Firmware.h>
#include <simcam/SkyMotion.h>

namespace SimulatedCamera {
namespace {

// An empty value is treated like an unset one, so `VAR=` falls back to the default silently
// instead of being reported.
const char* Variable(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? text : nullptr;
}

// Splits "a,b,c" into its fields; an empty field stays empty (and then fails to parse).
std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // When no comma is left, npos as the length takes the rest of the text; "1,,3" gives "1", "",
    // "3", and an empty text gives one empty field.
    fields.emplace_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) {
      return fields;
    }
    start = comma + 1;
  }
}

bool ParseByte(const std::string& text, uint8_t& value) {
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // The end check rejects trailing text such as "12x", and the range check rejects "-1" and "256".
  if (errno != 0 || *end != '\0' || parsed < 0 || parsed > 255) {
    return false;
  }
  value = static_cast<uint8_t>(parsed);
  return true;
}

bool ParseNumber(const std::string& text, double& value) {
  if (text.empty()) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan"; the finiteness check turns them away, and errno catches values
  // out of double range.
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed)) {
    return false;
  }
  value = parsed;
  return true;
}

// Reads a comma-separated list of 1 to `most` bytes from `name`. False, with `bytes`
// untouched, when the variable is unset or does not parse (reported on stderr).
bool ReadBytes(const char* name, std::size_t most, std::vector<uint8_t>& bytes) {
  const char* text = Variable(name);
  if (text == nullptr) {
    return false;
  }
  std::vector<uint8_t> parsed;
  for (const std::string& field : Fields(text)) {
    uint8_t value = 0;
    if (!ParseByte(field, value)) {
      // One bad field discards the fields already parsed, so the check below reports the whole
      // value and leaves `bytes` as it was.
      parsed.clear();
      break;
    }
    parsed.push_back(value);
  }
  // Too many values are rejected as well: with `most` 1, "3,4" is reported and ignored.
  if (parsed.empty() || parsed.size() > most) {
    std::fprintf(stderr,
                 "simulated camera: ignoring %s='%s' (expected %s from 0 to 255%s); using the default\n",
                 name, text, most == 1 ? "a number" : "numbers", most == 1 ? "" : ", separated by commas");
    return false;
  }
  bytes = std::move(parsed);
  return true;
}

// Reads exactly `count` comma-separated numbers, each checked by `valid`, from `name`.
template <typename Valid>
bool ReadNumbers(const char* name, std::size_t count, double* values, const char* expected, Valid valid) {
  const char* text = Variable(name);
  if (text == nullptr) {
    return false;
  }
  const std::vector<std::string> fields = Fields(text);
  std::vector<double> parsed(fields.size());
  // A wrong field count fails before any parsing; `valid` gets the field index, so each position
  // can have its own rule.
  bool ok = fields.size() == count;
  for (std::size_t i = 0; ok && i < count; ++i) {
    ok = ParseNumber(fields[i], parsed[i]) && valid(i, parsed[i]);
  }
  if (!ok) {
    std::fprintf(stderr, "simulated camera: ignoring %s='%s' (expected %s); using the default\n", name, text,
                 expected);
    return false;
  }
  // `values` is written only on success, so the caller's defaults survive a bad value.
  std::copy(parsed.begin(), parsed.end(), values);
  return true;
}

// A seed from the clock: two runs, even started in the same second, get different noise.
uint64_t ClockSeed() {
  return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
         (static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << 17);
}

// The noise seed: VANTOR_SIM_SEED (a decimal number) for reproducible runs, else the
// clock. A bad value is reported and the clock used.
uint64_t NoiseSeedFromEnvironment() {
  const char* text = std::getenv("VANTOR_SIM_SEED");
  if (text == nullptr || *text == '\0') {
    return ClockSeed();
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  // strtoull accepts leading whitespace, a sign and wraps a negative number, so the first
  // character must be a digit.
  if (errno != 0 || *end != '\0' || *text < '0' || *text > '9') {
    std::fprintf(stderr,
                 "simulated camera: ignoring VANTOR_SIM_SEED='%s' (expected a decimal number); the noise is "
                 "seeded from the clock\n",
                 text);
    return ClockSeed();
  }
  return parsed;
}

}  // namespace

SkyMotionOptions SkyMotionOptions::FromEnvironment() {
  SkyMotionOptions options;
  options.DriftX = 0.01;
  options.DriftY = 0.02;
  options.PeriodicAmplitude = 3.0;
  options.PeriodicPeriodSeconds = 480.0;
  options.GuideRate = 2.0;

  double periodic[2];
  if (ReadNumbers("VANTOR_SIM_PERIODIC", 2, periodic, "AMPLITUDE,PERIOD: pixels, and seconds above 0",
                  [](std::size_t i, double v) { return i == 0 || v > 0.0; })) {
    options.PeriodicAmplitude = periodic[0];
    options.PeriodicPeriodSeconds = periodic[1];
  }
  double rate = 0.0;
  if (ReadNumbers("VANTOR_SIM_GUIDE_RATE", 1, &rate, "pixels per second, 0 or more",
                  [](std::size_t, double v) { return v >= 0.0; })) {
    options.GuideRate = rate;
  }
  // "off" stills the field whatever else is set; guide pulses still move it.
  const char* drift = Variable("VANTOR_SIM_DRIFT");
  // "0" also means off. This check comes after VANTOR_SIM_PERIODIC, so off clears an amplitude set
  // there too, and the early return keeps "off" from being reported as a drift that does not
  // parse.
  if (drift != nullptr && (std::string_view(drift) == "off" || std::string_view(drift) == "0")) {
    options.DriftX = options.DriftY = options.PeriodicAmplitude = 0.0;
    return options;
  }
  double values[2];
  if (ReadNumbers("VANTOR_SIM_DRIFT", 2, values, "X,Y in pixels per second, or off",
                  [](std::size_t, double) { return true; })) {
    options.DriftX = values[0];
    options.DriftY = values[1];
  }
  return options;
}

std::vector<FirmwareConfig> FirmwareConfig::CamerasFromEnvironment() {
  const FirmwareConfig defaults;
  std::vector<uint8_t> models{defaults.ModelCode};
  // When the variable is unset or bad, `models` keeps the single default, so there is always at
  // least one camera.
  ReadBytes("VANTOR_SIM_MODEL", MaxSimulatedCameras, models);

  std::vector<uint8_t> firmware{defaults.FirmwareByte};
  // One firmware value applies to all cameras; otherwise there must be one per model. For example,
  // three models with "2,3" is reported and every camera gets the default.
  if (ReadBytes("VANTOR_SIM_FIRMWARE", MaxSimulatedCameras, firmware) && firmware.size() != 1 &&
      firmware.size() != models.size()) {
    std::fprintf(stderr,
                 "simulated camera: ignoring VANTOR_SIM_FIRMWARE (%zu values for %zu cameras: give one value "
                 "or one per camera); using %u\n",
                 firmware.size(), models.size(), static_cast<unsigned>(defaults.FirmwareByte));
    firmware = {defaults.FirmwareByte};
  }

  const SkyMotionOptions sky = SkyMotionOptions::FromEnvironment();
  const uint64_t noiseSeed = NoiseSeedFromEnvironment();
  std::vector<FirmwareConfig> cameras;
  for (std::size_t i = 0; i < models.size(); ++i) {
    FirmwareConfig config;
    config.ModelCode = models[i];
    config.FirmwareByte = firmware.size() == 1 ? firmware[0] : firmware[i];
    // Camera i gets defaults.Seed + i, so cameras differ while staying reproducible.
    config.Seed = defaults.Seed + i;
    // Each camera its own noise, still reproducible from one VANTOR_SIM_SEED.
    config.NoiseSeed = noiseSeed + i;
    config.Sky = sky;
    cameras.push_back(config);
  }
  return cameras;
}

FirmwareConfig FirmwareConfig::FromEnvironment() {
  // CamerasFromEnvironment never returns an empty list, because `models` always holds at least one
  // entry.
  return CamerasFromEnvironment().front();
}

}  // namespace SimulatedCamera
