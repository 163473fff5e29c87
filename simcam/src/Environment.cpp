#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <simcam/Firmware.h>

namespace SimulatedCamera {
namespace {

// Reads a byte (0-255, decimal) from the environment variable `name` into `value`. An
// unset variable leaves the default; a bad one is reported and ignored.
void ReadByte(const char* name, uint8_t& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return;
  }
  char* end = nullptr;
  errno = 0;
  long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < 0 || parsed > 255) {
    std::fprintf(stderr, "simulated camera: ignoring %s='%s' (expected a number from 0 to 255); using %u\n",
                 name, text, static_cast<unsigned>(value));
    return;
  }
  value = static_cast<uint8_t>(parsed);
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

FirmwareConfig FirmwareConfig::FromEnvironment() {
  FirmwareConfig config;
  ReadByte("VANTOR_SIM_MODEL", config.ModelCode);
  ReadByte("VANTOR_SIM_FIRMWARE", config.FirmwareByte);
  config.NoiseSeed = NoiseSeedFromEnvironment();
  return config;
}

}  // namespace SimulatedCamera
