// The capture loop of the tool on a simulated camera in this process, where faults can
// be injected and the camera inspected after Ctrl-C.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <nuvik/LowLevelDriver.h>
#include <simcam/Firmware.h>
#include <simcam/SimTransport.h>
#include <vantor/CameraProtocol.h>

#include "Arguments.h"
#include "Commands.h"
#include "CoolerWait.h"
#include "Interrupt.h"
#include "Progress.h"

namespace {

using namespace NuvikCli;

struct Camera {
  explicit Camera(const SimulatedCamera::StreamFaults& faults = {},
                  SimulatedCamera::FirmwareConfig config = {}) {
    config.LinkBytesPerSecond = 0;
    Firmware = std::make_shared<SimulatedCamera::Firmware>(config);
    Firmware->SetStreamFaults(faults);
    Transport = SimulatedCamera::CreateSimTransport(Firmware);
    Driver = std::make_unique<Nuvik::LowLevelDriver>(*Transport);
    Driver->Connect();
  }
  ExposureOutcome Run(int32_t ms) {
    Progress quiet(stderr, false);
    double rate = 1e6;
    return Expose(*Driver, ms, 752 * 582 * 2, rate, quiet);
  }
  std::shared_ptr<SimulatedCamera::Firmware> Firmware;
  std::unique_ptr<TarvisUSBInterface::UsbTransport> Transport;
  std::unique_ptr<Nuvik::LowLevelDriver> Driver;
};

// Catches a readout that never delivers (time-out) or a camera that disappears
// mid-download being reported as success, or hanging the tool.
TEST(Expose, ReadoutFailuresAreCameraErrors) {
  SimulatedCamera::StreamFaults never;
  never.NeverSend = true;
  SimulatedCamera::StreamFaults unplug;
  unplug.UnplugAfterBytes = 100000;
  for (const auto& faults : {never, unplug}) {
    Camera camera(faults);
    ASSERT_TRUE(camera.Driver->IsConnected());
    EXPECT_THROW(camera.Run(0), CameraError);
  }
}

// Catches Ctrl-C that leaves the camera exposing or the readout thread running into
// the next exposure: the abort must reach the camera and the same driver must take
// the next frame.
TEST(Expose, CtrlCAbortsAndTheCameraStaysUsable) {
  Camera camera;
  ASSERT_TRUE(camera.Driver->IsConnected());
  InstallInterruptHandler();
  std::thread press([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::raise(SIGINT);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(camera.Run(20000), ExposureOutcome::Interrupted);
  press.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  bool aborted = false;
  for (const auto& p : camera.Firmware->RequestLog()) {
    aborted = aborted || p.Request == TarvisUSBInterface::Protocol::AbortExposureRequest;
  }
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(camera.Firmware->State().Exposing);

  ClearInterrupt();
  EXPECT_EQ(camera.Run(50), ExposureOutcome::Ready);
  const Nuvik::ImageArray image = camera.Driver->GetImage();
  EXPECT_EQ(image.Width(), 752);
  EXPECT_EQ(image.Height(), 582);
}

// A cooler that reaches 3 C below ambient at most, moving 2 C per second.
SimulatedCamera::FirmwareConfig WeakCooler() {
  SimulatedCamera::FirmwareConfig config;
  config.CoolingRateCelsiusPerSecond = 2.0;
  config.MaxCoolingDepthCelsius = 3.0;
  return config;
}

// Catches a wait that shows no cooler power or time to go when piped, or one that holds
// out until the time-out (here 60 s) although the cooler at full power has levelled
// off short of the set point; and a reachable set point reported as unreachable.
TEST(CoolerWait, ReportsProgressAndGivesUpWhenLevelledOff) {
  struct Case {
    double SetPoint;
    bool Reachable;
  };
  for (const Case& c : {Case{18.0, true}, Case{10.0, false}}) {
    SCOPED_TRACE(c.SetPoint);
    Camera camera({}, WeakCooler());
    camera.Driver->SetCoolerOn(true);
    ASSERT_TRUE(camera.Driver->SetSetPointTemperature(c.SetPoint));
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    Progress piped(log, false);
    const WaitSettings settings{0.3, 60.0, 2.0, 0.25};
    const auto start = std::chrono::steady_clock::now();
    if (c.Reachable) {
      EXPECT_TRUE(WaitForTemperature(*camera.Driver, settings, piped));
    } else {
      try {
        WaitForTemperature(*camera.Driver, settings, piped);
        ADD_FAILURE() << "an unreachable set point was reported as reached";
      } catch (const CameraError& e) {
        const std::string text = e.what();
        const size_t at = text.find("levelled off at ");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NEAR(std::stod(text.substr(at + 16)), 17.0, 0.2) << text;  // ambient 20 C less 3 C
        EXPECT_NE(std::string(e.what()).find("full power"), std::string::npos) << e.what();
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    std::rewind(log);
    std::string lines;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, log) != nullptr) {
      lines += buffer;
    }
    std::fclose(log);
    EXPECT_NE(lines.find("cooler 100 %"), std::string::npos) << lines;
    EXPECT_NE(lines.find("to go"), std::string::npos) << lines;
    EXPECT_EQ(lines.find('\r'), std::string::npos);
  }
}

}  // namespace
