#include <simcam/SkyMotion.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace SimulatedCamera {
namespace {

// Pulses that ended this long ago are forgotten: longer than the longest exposure the
// camera can be told (2^24 ms), so every exposure still finds the pulses it spanned.
constexpr double ForgetPulsesAfterSeconds = 5.0 * 3600.0;
// Points at which the field is sampled to find its mean place during an exposure.
constexpr int MeanSamples = 32;

}  // namespace

double SkyMotion::Axis::Value(double seconds) const {
  auto next = std::upper_bound(Segments.begin(), Segments.end(), seconds,
                               [](double t, const Segment& s) { return t < s.Start; });
  if (next == Segments.begin()) {
    return Before;
  }
  const Segment& s = *std::prev(next);
  return s.OffsetAtStart + s.Velocity * (std::min(seconds, s.End) - s.Start);
}

void SkyMotion::Axis::Add(double start, double seconds, double velocity) {
  // A clock set back (tests only) rewrites what lies after it.
  while (!Segments.empty() && Segments.back().Start > start) {
    Segments.pop_back();
  }
  const double offset = Value(start);
  if (!Segments.empty() && Segments.back().End > start) {
    Segments.back().End = start;  // the new pulse re-times the relay
  }
  Segments.push_back({start, start + seconds, velocity, offset});
  auto keep = std::find_if(Segments.begin(), Segments.end(),
                           [&](const Segment& s) { return s.End >= start - ForgetPulsesAfterSeconds; });
  if (keep != Segments.begin()) {
    const Segment& last = *std::prev(keep);
    Before = last.OffsetAtStart + last.Velocity * (last.End - last.Start);
    Segments.erase(Segments.begin(), keep);
  }
}

SkyMotion::SkyMotion(const SkyMotionOptions& options) : options_(options), origin_(Clock::now()) {}

SkyMotionOptions SkyMotion::Options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

void SkyMotion::SetOptions(const SkyMotionOptions& options) {
  std::lock_guard lock(mutex_);
  const double now = SkyTimeLocked(Clock::now());
  motionBase_ = MotionLocked(now);
  motionEpoch_ = now;
  options_ = options;
}

double SkyMotion::SkyTime(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return SkyTimeLocked(now);
}

void SkyMotion::SetClock(std::optional<double> seconds) {
  std::lock_guard lock(mutex_);
  pinned_ = seconds;
}

void SkyMotion::Pulse(uint8_t direction, uint16_t milliseconds, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const double start = SkyTimeLocked(now);
  const double seconds = milliseconds / 1000.0;
  const double rate = options_.GuideRate;
  switch (direction) {
    case 0:  // north
      y_.Add(start, seconds, -rate);
      break;
    case 1:  // south
      y_.Add(start, seconds, rate);
      break;
    case 2:  // east
      x_.Add(start, seconds, -rate);
      break;
    case 3:  // west
      x_.Add(start, seconds, rate);
      break;
    default:  // no relay on other codes
      break;
  }
}

FieldOffset SkyMotion::OffsetAt(double seconds) const {
  std::lock_guard lock(mutex_);
  return OffsetLocked(seconds);
}

FieldOffset SkyMotion::GuideOffsetAt(double seconds) const {
  std::lock_guard lock(mutex_);
  return {x_.Value(seconds), y_.Value(seconds)};
}

FieldOffset SkyMotion::MeanOffset(Clock::time_point start, Clock::time_point end) const {
  std::lock_guard lock(mutex_);
  const double from = SkyTimeLocked(start);
  const double to = SkyTimeLocked(end);
  if (!(to > from)) {
    return OffsetLocked(from);
  }
  FieldOffset sum;
  for (int i = 0; i < MeanSamples; ++i) {
    const FieldOffset o = OffsetLocked(from + (to - from) * (i + 0.5) / MeanSamples);
    sum.X += o.X;
    sum.Y += o.Y;
  }
  return {sum.X / MeanSamples, sum.Y / MeanSamples};
}

FieldOffset SkyMotion::MotionLocked(double seconds) const {
  const SkyMotionOptions& o = options_;
  const double elapsed = seconds - motionEpoch_;
  double periodic = 0.0;
  if (o.PeriodicPeriodSeconds > 0.0) {
    const double w = 2.0 * std::numbers::pi / o.PeriodicPeriodSeconds;
    // Relative to the epoch, so changing the options never makes the field jump.
    periodic = o.PeriodicAmplitude * (std::sin(w * seconds) - std::sin(w * motionEpoch_));
  }
  return {motionBase_.X + o.DriftX * elapsed + periodic, motionBase_.Y + o.DriftY * elapsed};
}

FieldOffset SkyMotion::OffsetLocked(double seconds) const {
  const FieldOffset motion = MotionLocked(seconds);
  return {motion.X + x_.Value(seconds), motion.Y + y_.Value(seconds)};
}

double SkyMotion::SkyTimeLocked(Clock::time_point now) const {
  if (pinned_) {
    return *pinned_;
  }
  return std::chrono::duration<double>(now - origin_).count();
}

}  // namespace SimulatedCamera
