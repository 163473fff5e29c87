#pragma once

// Waiting for the cooler to bring the sensor to its set point, as an observer watches
// it: temperature, cooler power and the time still to go, and an early, plain answer
// when the cooler at full power cannot get there.

#include "Progress.h"

namespace Nuvik {
class LowLevelDriver;
}

namespace NuvikCli {

struct WaitSettings {
  double Tolerance = 0.5;  // C
  double Timeout = 600;    // s
  // The cooler at full power with the temperature this long without real progress has
  // levelled off: the set point is out of its reach.
  double LevelledSeconds = 60;
  // Piped or logged, a status line this often.
  double LineSeconds = 10;
};

// Holds until the sensor is within the tolerance of the set point the camera regulates
// to, then prints "sensor at ..." on standard output. Returns false after Ctrl-C, having
// said what was interrupted. Throws CameraError at the time-out, or once the sensor has
// levelled off short of the set point with the cooler at full power.
bool WaitForTemperature(Nuvik::LowLevelDriver& driver, const WaitSettings& settings, Progress& progress);

}  // namespace NuvikCli
