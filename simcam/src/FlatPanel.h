#pragma once

// The light of a flat-field panel in front of the telescope: even illumination as the
// optics pass it on, darker towards the corners (vignetting) and with the ring-shaped
// shadows of a few out-of-focus dust motes. No stars, no sky.

#include <cstdint>

#include <simcam/Scene.h>

namespace SimulatedCamera {

// Photo-electrons per second of a green (or monochrome) pixel at the centre of the field.
inline constexpr double FlatPanelRate = 20000.0;
// Fraction of the light lost at the corners of the active area.
inline constexpr double FlatPanelVignetting = 0.2;
// Dust motes on the optics: their count, and the deepest shadow one casts.
inline constexpr int FlatPanelDustMotes = 5;
inline constexpr double FlatPanelDeepestShadow = 0.12;

// Relative illumination of active pixel (x, y) of a width x height field, 1 at the
// centre: vignetting times the dust shadows. `seed` places the dust.
double FlatPanelIllumination(double x, double y, uint32_t width, uint32_t height, uint64_t seed);

// Fills `rate` (width x height, row-major) with the panel's photo-electron rate, seen
// through the colour mosaic when view.Color is set. The panel is fixed to the
// telescope, so guide offsets do not move it.
void RenderFlatPanel(float* rate, uint32_t width, uint32_t height, const SceneView& view, uint64_t seed);

}  // namespace SimulatedCamera
