// Several cameras in one process: choosing a camera, refusing one that is open
// elsewhere, and two cameras exposing and reading out at the same time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <simcam/StarField.h>

#include "FacadeFixture.h"

namespace {

using namespace FacadeTesting;
using Clock = std::chrono::steady_clock;
using Nuvik::ConnectResult;
using Nuvik::LowLevelDriver;
using SimulatedCamera::SimDevicePathOf;

constexpr const char* Busy = "Camera busy: another program or driver instance has it open";
constexpr const char* NotFound = "Camera not found";
constexpr double BiasAdu = 1000.0;  // the simulated converter's default offset

// A monochrome deep-sky camera and a colour guide-class camera on one USB layer, each
// with its own star field; images arrive without link delay.
class TwoCameras : public ::testing::Test {
 protected:
  static std::shared_ptr<SimulatedCamera::Firmware> Camera(uint8_t model, uint64_t seed) {
    SimulatedCamera::FirmwareConfig config;
    config.ModelCode = model;
    config.Seed = seed;
    config.LinkBytesPerSecond = 0;
    return std::make_shared<SimulatedCamera::Firmware>(config);
  }

  std::vector<std::shared_ptr<SimulatedCamera::Firmware>> cameras{Camera(1, 1), Camera(102, 2)};
  std::unique_ptr<TarvisUSBInterface::UsbTransport> transport = SimulatedCamera::CreateSimTransport(cameras);
  LowLevelDriver first{*transport};
  LowLevelDriver second{*transport};
};

// Catches a camera shared by two drivers, a busy camera reported as missing or as
// free in the listing, and a camera that stays refused after its holder let go.
TEST_F(TwoCameras, ACameraOpenElsewhereIsRefusedAsBusy) {
  first.Connect(0);
  ASSERT_TRUE(first.IsConnected());
  EXPECT_EQ(first.GetDevicePath(), SimDevicePathOf(0));

  EXPECT_EQ(DriverError([&] { second.Connect(0); }), Busy);
  EXPECT_EQ(second.GetConnectResult(), ConnectResult::Busy);
  EXPECT_EQ(DriverError([&] { second.Connect(SimDevicePathOf(0)); }), Busy);
  second.Connect();  // the original call opens the first camera: busy too, and says so
  EXPECT_EQ(second.GetConnectResult(), ConnectResult::Busy);
  EXPECT_FALSE(second.IsConnected());
  EXPECT_TRUE(first.IsConnected()) << "the refused attempts left the holder alone";

  const auto listed = LowLevelDriver::ListCameras(*transport, true);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].Busy);
  EXPECT_FALSE(listed[0].Description);
  EXPECT_FALSE(listed[1].Busy);
  EXPECT_EQ(listed[1].Description, "Brask Sonda Color Camera");
  EXPECT_EQ(listed[1].Firmware, "1.05");
  EXPECT_EQ(listed[1].Path, SimDevicePathOf(1));

  first.Disconnect();
  second.Connect(0);
  EXPECT_TRUE(second.IsConnected());
  EXPECT_EQ(second.GetConnectResult(), ConnectResult::Connected);
  EXPECT_EQ(second.GetDescription(), "Velmar Q7 Deep Sky Monochromatic Camera");
}

// Catches an index or path that opens some other camera instead of failing, a failure
// that is not reported as a missing camera, and console lines from the calls that a
// host whose standard output carries a protocol (an INDI driver) relies on.
TEST_F(TwoCameras, ChoosingByIndexAndPath) {
  testing::internal::CaptureStdout();
  second.Connect(SimDevicePathOf(1));
  first.Connect(0);
  LowLevelDriver::ListCameras(*transport, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(second.GetDescription(), "Brask Sonda Color Camera");
  EXPECT_EQ(second.GetDevicePath(), SimDevicePathOf(1));
  EXPECT_EQ(first.GetDescription(), "Velmar Q7 Deep Sky Monochromatic Camera");
  first.Disconnect();
  EXPECT_EQ(first.GetDevicePath(), "");

  for (int32_t index : {-1, 2, 1000}) {
    EXPECT_EQ(DriverError([&] { first.Connect(index); }), NotFound) << index;
    EXPECT_EQ(first.GetConnectResult(), ConnectResult::NotFound) << index;
  }
  for (const std::string path : {"", "sim:2 vantor-simulated-camera", "/dev/null"}) {
    EXPECT_EQ(DriverError([&] { first.Connect(path); }), NotFound) << path;
  }
  EXPECT_FALSE(first.IsConnected());
}

struct Frame {
  Nuvik::ImageArray Image;
  double Seconds = 0.0;  // from the exposure's start to its image being ready
};

// Runs exposures of `ms` on `driver` until `more` says stop, recording each frame.
template <typename More>
std::vector<Frame> Expose(LowLevelDriver& driver, int32_t ms, More more) {
  std::vector<Frame> frames;
  do {
    const auto start = Clock::now();
    driver.StartExposure(ms);
    while (!driver.IsImageReady() && driver.GetCameraState() != Nuvik::CameraStates::Error &&
           Clock::now() - start < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Frame frame;
    frame.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (driver.IsImageReady()) {
      frame.Image = driver.GetImage();
    }
    frames.push_back(std::move(frame));
  } while (more() && frames.back().Image.Width() > 0);
  return frames;
}

double MedianAboveBias(const Nuvik::ImageArray& image) {
  std::vector<int32_t> values(image.Data(), image.Data() + size_t(image.Width()) * size_t(image.Height()));
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2] - BiasAdu;
}

// Highest pixel within `reach` of the brightest star of the field seeded `seed`.
int32_t PeakAtBrightestStar(const Nuvik::ImageArray& image, uint64_t seed, int reach = 2) {
  const SimulatedCamera::StarField field({.Seed = seed});
  const SimulatedCamera::Star* brightest = nullptr;
  for (const auto& star : field.Stars()) {
    const bool inside =
        star.X > 10 && star.Y > 10 && star.X < image.Width() - 10 && star.Y < image.Height() - 10;
    if (inside && (brightest == nullptr || star.Rate > brightest->Rate)) {
      brightest = &star;
    }
  }
  int32_t peak = 0;
  const int cx = static_cast<int>(std::lround(brightest->X));
  const int cy = static_cast<int>(std::lround(brightest->Y));
  for (int x = cx - reach; x <= cx + reach; ++x) {
    for (int y = cy - reach; y <= cy + reach; ++y) {
      peak = std::max(peak, image(x, y));
    }
  }
  return peak;
}

// Catches readouts of two cameras that wait for each other (one record per process:
// the 1-second frames would stall behind the 5-second one, or time out), and buffers
// shared between them (a frame carrying the other camera's stars or exposure).
TEST_F(TwoCameras, ExposeAtTheSameTimeEachInItsOwnTime) {
  first.Connect(0);
  second.Connect(1);
  ASSERT_TRUE(first.IsConnected());
  ASSERT_TRUE(second.IsConnected());

  std::atomic<bool> longDone{false};
  std::vector<Frame> shortFrames, longFrames;
  std::thread guider(
      [&] { shortFrames = Expose(first, 1000, [&] { return !longDone.load(std::memory_order_acquire); }); });
  std::thread imager([&] {
    longFrames = Expose(second, 5000, [] { return false; });
    longDone.store(true, std::memory_order_release);
  });
  imager.join();
  guider.join();

  ASSERT_EQ(longFrames.size(), 1u);
  const Frame& longFrame = longFrames[0];
  ASSERT_EQ(longFrame.Image.Width(), 752) << "the 5-second frame failed";
  EXPECT_LT(longFrame.Seconds, 5.0 + 3.0);
  // Four 1-second frames fit into the 5-second one; a serialised readout finishes none.
  ASSERT_GE(shortFrames.size(), 3u);
  for (const Frame& frame : shortFrames) {
    ASSERT_EQ(frame.Image.Width(), 752) << "a 1-second frame failed";
    EXPECT_LT(frame.Seconds, 1.0 + 3.0);
    EXPECT_GT(PeakAtBrightestStar(frame.Image, 1), 20000) << "the mono camera's own star";
    EXPECT_LT(PeakAtBrightestStar(frame.Image, 2), 5000) << "the colour camera's star";
    const double ratio = MedianAboveBias(longFrame.Image) / MedianAboveBias(frame.Image);
    EXPECT_GT(ratio, 4.0) << "sky of 5 s against 1 s";
    EXPECT_LT(ratio, 6.0) << "sky of 5 s against 1 s";
  }
  EXPECT_GT(PeakAtBrightestStar(longFrame.Image, 2), 20000) << "the colour camera's own star";
  EXPECT_LT(PeakAtBrightestStar(longFrame.Image, 1), 5000) << "the mono camera's star";
}

}  // namespace
