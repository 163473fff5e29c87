#include "CoolerWait.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>

#include <nuvik/LowLevelDriver.h>

#include "Arguments.h"
#include "Interrupt.h"

namespace NuvikCli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto PollInterval = std::chrono::milliseconds(250);
// The time to go is estimated from the approach over this recent stretch.
constexpr double RateWindowSeconds = 20.0;
// Less progress than this over the levelling period counts as none.
constexpr double LevelledProgress = 0.2;  // C
// The cooler runs at full power from this fraction of its range on.
constexpr double FullPower = 0.99;

struct Sample {
  double Seconds;
  double Celsius;
};

std::string Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string Duration(double seconds) {
  const long s = std::lround(seconds);
  return s >= 60 ? std::to_string(s / 60) + ":" + Format("%02.0f", static_cast<double>(s % 60)) + " min"
                 : std::to_string(s) + " s";
}

// The oldest sample within `window` seconds of the newest.
const Sample& Since(const std::deque<Sample>& history, double window) {
  for (const Sample& s : history) {
    if (history.back().Seconds - s.Seconds <= window) {
      return s;
    }
  }
  return history.back();
}

}  // namespace

bool WaitForTemperature(Nuvik::LowLevelDriver& driver, const WaitSettings& settings, Progress& progress) {
  const auto start = Clock::now();
  const double target = driver.GetSetPointTemperature();
  const bool powerKnown = driver.CanGetCoolerPower();
  std::deque<Sample> history;
  double lastLine = -settings.LineSeconds;
  while (true) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double celsius = 0.0;
    const bool read = driver.GetTemperature(&celsius);
    if (Interrupted()) {
      progress.Clear();
      std::fprintf(stderr,
                   "nuvik: interrupted while waiting for the sensor to reach %.2f C%s; the cooler stays on\n",
                   target, read ? Format(" (it is at %.2f C)", celsius).c_str() : "");
      return false;
    }
    if (read && std::abs(celsius - target) <= settings.Tolerance) {
      progress.Clear();
      std::printf("sensor at %.2f C (set point %.2f C)\n", celsius, target);
      std::fflush(stdout);
      return true;
    }
    const std::string where = read ? Format("%.2f C", celsius) : std::string("unreadable");
    if (elapsed >= settings.Timeout) {
      progress.Clear();
      throw CameraError("the sensor is at " + where + " and did not reach " + Format("%.2f", target) +
                        " C +/- " + Format("%.2f", settings.Tolerance) + " C within " +
                        Format("%.0f", settings.Timeout) + " s");
    }
    const double power = powerKnown ? driver.GetCoolingPower() : 0.0;
    std::string status = "cooling: sensor " + where + ", set point " + Format("%.2f C", target);
    if (powerKnown) {
      status += ", cooler " + Format("%.0f %%", 100.0 * power);
    }
    if (read) {
      history.push_back({elapsed, celsius});
      // Keep one sample at least the levelling period old, and nothing older than that.
      while (history.size() > 2 && elapsed - history[1].Seconds >= settings.LevelledSeconds) {
        history.pop_front();
      }
      // Progress towards the set point, in C per second, over the recent stretch.
      const Sample& recent = Since(history, RateWindowSeconds);
      const double span = elapsed - recent.Seconds;
      const double rate =
          span > 1.0 ? (std::abs(recent.Celsius - target) - std::abs(celsius - target)) / span : 0.0;
      const double distance = std::abs(celsius - target) - settings.Tolerance;
      status +=
          rate > 0.002 ? ", about " + Duration(distance / rate) + " to go" : ", time to go not known yet";

      // Full power and no real progress for the whole levelling period: it will not get
      // there. Say so now rather than at the time-out.
      const Sample& oldest = history.front();
      if (powerKnown && power >= FullPower && elapsed - oldest.Seconds >= settings.LevelledSeconds &&
          std::abs(oldest.Celsius - target) - std::abs(celsius - target) < LevelledProgress) {
        progress.Clear();
        throw CameraError("the sensor levelled off at " + where +
                          " with the cooler at full power: it cannot reach " + Format("%.2f", target) +
                          " C here; choose a warmer set point");
      }
    }
    if (progress.Interactive()) {
      progress.Status(status);
    } else if (elapsed - lastLine >= settings.LineSeconds) {
      progress.Line("nuvik: " + status);
      lastLine = elapsed;
    }
    std::this_thread::sleep_for(PollInterval);
  }
}

}  // namespace NuvikCli
