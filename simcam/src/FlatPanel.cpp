#include "FlatPanel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace SimulatedCamera {

namespace {

constexpr uint64_t DustSalt = 0xD057ull;

struct Mote {
  double X, Y;    // centre, active-area pixels
  double Radius;  // outer radius of the shadow ring, pixels
  double Depth;   // fraction of the light the ring takes at its darkest
};

double Uniform(std::mt19937_64& generator) {
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

std::array<Mote, FlatPanelDustMotes> DustMotes(uint32_t width, uint32_t height, uint64_t seed) {
  std::mt19937_64 generator(seed ^ DustSalt);
  std::array<Mote, FlatPanelDustMotes> motes{};
  for (Mote& m : motes) {
    m.X = 30.0 + Uniform(generator) * std::max(0.0, width - 60.0);
    m.Y = 30.0 + Uniform(generator) * std::max(0.0, height - 60.0);
    m.Radius = 8.0 + Uniform(generator) * 12.0;
    m.Depth = FlatPanelDeepestShadow * (0.35 + 0.65 * Uniform(generator));
  }
  return motes;
}

// Illumination from the motes' rings: dust far from focus shadows an image of the
// telescope's annular pupil, so the shadow is a ring with a lighter centre.
double DustShadow(const std::array<Mote, FlatPanelDustMotes>& motes, double x, double y) {
  double light = 1.0;
  for (const Mote& m : motes) {
    const double u = std::hypot(x - m.X, y - m.Y) / m.Radius;
    if (u < 1.6) {
      const double ring = (u - 0.65) / 0.3;
      light *= 1.0 - m.Depth * std::exp(-ring * ring);
    }
  }
  return light;
}

double Vignetting(double x, double y, uint32_t width, uint32_t height) {
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  const double corner = std::hypot(cx, cy);
  const double r = corner > 0.0 ? std::hypot(x - cx, y - cy) / corner : 0.0;
  return 1.0 - FlatPanelVignetting * r * r;
}

// The panel's light is a little warm: the mosaic's red sites see more of it than blue.
constexpr std::array<double, 3> PanelColour{0.85, 1.0, 0.7};

double MosaicResponse(uint32_t x, uint32_t y) {
  const bool oddX = x & 1u, oddY = y & 1u;
  if (!oddX && !oddY)
    return PanelColour[0];
  if (oddX && oddY)
    return PanelColour[2];
  return PanelColour[1];
}

}  // namespace

double FlatPanelIllumination(double x, double y, uint32_t width, uint32_t height, uint64_t seed) {
  return Vignetting(x, y, width, height) * DustShadow(DustMotes(width, height, seed), x, y);
}

void RenderFlatPanel(float* rate, uint32_t width, uint32_t height, const SceneView& view, uint64_t seed) {
  const auto motes = DustMotes(width, height, seed);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double light = Vignetting(x, y, width, height) * DustShadow(motes, x, y);
      const double colour = view.Color ? MosaicResponse(x, y) : 1.0;
      rate[size_t{y} * width + x] = static_cast<float>(FlatPanelRate * light * colour);
    }
  }
}

}  // namespace SimulatedCamera
