#pragma once

// The mount under the simulated cameras: where the star field sits on the sensor as
// time goes by. An imperfect mount lets the field drift slowly and steadily (polar
// misalignment, a tracking rate slightly off) and swing back and forth with the
// periodic error of its worm gear; guide pulses on a camera's guide port move the
// field back at the guide rate for as long as they last. Cameras on one mount share
// one SkyMotion, so a pulse from the guide camera also moves the imaging camera's field.
//
// Axes are active-area pixels: +X is the way a west pulse moves the field, +Y the way
// a south pulse does (guide direction codes 0 north, 1 south, 2 east, 3 west).
//
// Time: the sky runs on its own clock, in seconds from the mount's creation, which
// follows the wall clock unless a test pins it (SetClock), so a guiding test can step
// the sky in simulated time and run in a fraction of the real time it models.
//
// Thread-safety: every method may be called from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace SimulatedCamera {

struct SkyMotionOptions {
  // Steady drift in pixels per second along X and Y.
  double DriftX = 0.0;
  double DriftY = 0.0;
  // Periodic error along X: a sine of this amplitude (pixels) and period (seconds),
  // starting at zero when the mount is created.
  double PeriodicAmplitude = 0.0;
  double PeriodicPeriodSeconds = 480.0;
  // How fast a guide pulse moves the field, pixels per second of pulse.
  double GuideRate = 2.0;

  // A still field: no drift, no periodic error; guide pulses still move it.
  static SkyMotionOptions Still() { return {}; }
  // A mount as the tool and host programs see it by default: drift of 0.01 and
  // 0.02 px/s, periodic error of 3 px over 480 s, guide rate 2 px/s; changed by
  // VANTOR_SIM_DRIFT ("X,Y" px/s, or "off" for a still field), VANTOR_SIM_PERIODIC
  // ("AMPLITUDE,PERIOD" in px and s) and VANTOR_SIM_GUIDE_RATE (px/s). A value that
  // does not parse is reported on standard error and the default kept.
  static SkyMotionOptions FromEnvironment();
};

// The field's shift from its home position, in pixels.
struct FieldOffset {
  double X = 0.0;
  double Y = 0.0;
};

class SkyMotion {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SkyMotion(const SkyMotionOptions& options = {});

  SkyMotionOptions Options() const;
  // Changes drift, periodic error and guide rate from now on; the field keeps the
  // place it has reached.
  void SetOptions(const SkyMotionOptions& options);

  // Sky time in seconds at wall time `now`.
  double SkyTime(Clock::time_point now) const;
  // Test hook: pins the sky clock at `seconds` (nullopt: follow the wall clock again).
  // A pinned clock stands still, so every exposure sees the field as it is then.
  void SetClock(std::optional<double> seconds);

  // A guide pulse of `milliseconds` in `direction` (0 north, 1 south, 2 east, 3 west)
  // starting at wall time `now`. It replaces what is left of an earlier pulse on the
  // same axis; other codes move nothing.
  void Pulse(uint8_t direction, uint16_t milliseconds, Clock::time_point now);

  // Shift at sky time `seconds`: drift, periodic error and guiding together.
  FieldOffset OffsetAt(double seconds) const;
  // The part of that shift that guide pulses made.
  FieldOffset GuideOffsetAt(double seconds) const;
  // Mean shift while the camera integrated from wall time `start` to `end`: where the
  // centre of a trailed star image lies.
  FieldOffset MeanOffset(Clock::time_point start, Clock::time_point end) const;

 private:
  // One guide pulse on one axis: from Start to End (sky seconds) the offset moves at
  // Velocity from OffsetAtStart. Kept in time order and without overlap, so the
  // offset at any time is found by one search.
  struct Segment {
    double Start, End, Velocity, OffsetAtStart;
  };
  struct Axis {
    std::vector<Segment> Segments;
    double Before = 0.0;  // offset before the first segment kept
    double Value(double seconds) const;
    void Add(double start, double seconds, double velocity);
  };

  FieldOffset MotionLocked(double seconds) const;  // drift and periodic error
  FieldOffset OffsetLocked(double seconds) const;
  double SkyTimeLocked(Clock::time_point now) const;

  mutable std::mutex mutex_;
  SkyMotionOptions options_;
  // Drift and periodic error accumulated before the last SetOptions, and when that was.
  double motionEpoch_ = 0.0;
  FieldOffset motionBase_;
  Clock::time_point origin_;
  std::optional<double> pinned_;
  Axis x_, y_;
};

}  // namespace SimulatedCamera
