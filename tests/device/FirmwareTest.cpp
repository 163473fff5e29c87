// The simulated camera's firmware: request validation, test hooks, registers, cooler
// physics and guide pulses, and its configuration from the environment.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceFixture.h"

namespace SimulatedCamera {
namespace {

using namespace TarvisUSBInterface::Protocol;
using TarvisUSBInterface::UsbSetupPacket;

bool Control(Firmware& fw, UsbSetupPacket setup) {
  uint8_t data[8] = {};
  uint32_t returned = 0;
  return fw.HandleControl(setup, data, returned);
}

// Catches a firmware that answers what the camera would stall: unknown codes, the
// vendor-type request bytes, wrong directions and wrong data-stage lengths.
TEST(FirmwareProtocol, StallsMalformedRequestsAndLogsThemAll) {
  Firmware fw(TestCameraConfigForFirmware());
  const UsbSetupPacket bad[] = {
      {HostToDevice, 12, 0, 0, 0},                           // below the protocol's codes
      {HostToDevice, 15, 0, 0, 0},                           // unused code
      {DeviceToHost, 37, 0, 0, 1},                           // unused code
      {HostToDevice, 39, 0, 0, 0},                           // above the protocol's codes
      {0x40, SetCameraBinningRequest, 0x0101, 0, 0},         // vendor type OUT
      {0xC0, GetModelRequest, 0, 0, 1},                      // vendor type IN
      {DeviceToHost, SetCameraBinningRequest, 0, 0, 0},      // OUT request sent as IN
      {HostToDevice, GetModelRequest, 0, 0, 0},              // IN request sent as OUT
      {HostToDevice, SetCameraBinningRequest, 0, 0, 1},      // data stage on a command
      {DeviceToHost, GetModelRequest, 0, 0, 2},              // one byte too many
      {DeviceToHost, GetTemperatureRequest, 0, 0, 1},        // one byte too few
      {HostToDevice, SetCoolingDutyCycleRequest, 51, 0, 0},  // duty above 50
  };
  for (const auto& setup : bad) {
    EXPECT_FALSE(Control(fw, setup)) << "request " << int{setup.Request} << " type "
                                     << int{setup.RequestType};
  }
  EXPECT_EQ(fw.RequestLog().size(), std::size(bad));
  EXPECT_TRUE(Control(fw, {DeviceToHost, GetModelRequest, 0, 0, 1}));
}

// Catches hooks that fail the wrong request, or keep failing after they fired.
TEST(FirmwareProtocol, InjectedFaultsHitExactlyTheirTargets) {
  Firmware fw(TestCameraConfigForFirmware());
  const UsbSetupPacket model{DeviceToHost, GetModelRequest, 0, 0, 1};
  fw.FailNthControl(2);
  EXPECT_TRUE(Control(fw, model));
  EXPECT_FALSE(Control(fw, model));
  EXPECT_TRUE(Control(fw, model));

  fw.FailRequest(GetFirmwareRequest);
  EXPECT_FALSE(Control(fw, {DeviceToHost, GetFirmwareRequest, 0, 0, 1}));
  EXPECT_TRUE(Control(fw, model));

  fw.RefuseAbort(true);
  EXPECT_FALSE(Control(fw, {HostToDevice, AbortExposureRequest, 0, 0, 0}));
  fw.ClearFaults();
  EXPECT_TRUE(Control(fw, {HostToDevice, AbortExposureRequest, 0, 0, 0}));
  EXPECT_TRUE(Control(fw, {DeviceToHost, GetFirmwareRequest, 0, 0, 1}));

  fw.Unplug();
  EXPECT_FALSE(Control(fw, model));
  EXPECT_TRUE(fw.IsUnplugged());
  EXPECT_FALSE(fw.WaitForBulkIn(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
      << "an unplugged camera has nothing to wait for";
}

class FirmwareRegisters : public TarvisUSBInterface::ConnectedCameraTest {};

// Catches registers decoded from the wrong byte or field of the setup packet.
TEST_F(FirmwareRegisters, CommandsLandInTheRightRegisters) {
  using TarvisUSBInterface::ADCConfig;
  using TarvisUSBInterface::DeviceTestAccess;
  ASSERT_TRUE(device.SetADCGain(ADCConfig{200, 100, 3, false, false, false, 0, false, false, 0}));
  ASSERT_TRUE(device.SetADCCDS(ADCConfig{0, 0, 0, false, false, true, 6, false, false, 0}));
  ASSERT_TRUE(device.SetADCRLC(ADCConfig{0, 0, 0, false, false, false, 0, true, true, 9}));
  ASSERT_TRUE(device.SetADCADVCONFIG(ADCConfig{0, 0, 0, false, true, false, 0, false, false, 0}));
  ASSERT_TRUE(device.SetTemperaturePIDGain(10, 20, 30));
  ASSERT_TRUE(DeviceTestAccess::SetCameraBinning(device, 2, 3));
  ASSERT_TRUE(DeviceTestAccess::SetCameraROI(device, 1, 6, 376, 291));
  FirmwareState s = firmware->State();
  EXPECT_EQ(s.AdcGain, 200);
  EXPECT_EQ(s.AdcOffset, 100);
  EXPECT_EQ(s.AdcPgaScale, 3);
  EXPECT_TRUE(s.AdcCdsEnable);
  EXPECT_EQ(s.AdcCdsTiming, 6);
  EXPECT_TRUE(s.AdcRlcEnable);
  EXPECT_TRUE(s.AdcRlcDac);
  EXPECT_EQ(s.AdcRlcV, 9);
  EXPECT_FALSE(s.AdcOutputInvert);
  EXPECT_TRUE(s.AdcMode3);
  EXPECT_EQ(s.PidErrorGain, 10);
  EXPECT_EQ(s.PidDifferentialGain, 20);
  EXPECT_EQ(s.PidTimeFactor, 30);
  EXPECT_EQ(s.BinX, 2);
  EXPECT_EQ(s.BinY, 3);
  EXPECT_EQ(s.WindowStartX, 1);
  EXPECT_EQ(s.WindowEndX, 376);
  EXPECT_EQ(s.WindowStartY, 6);
  EXPECT_EQ(s.WindowEndY, 296);
}

FirmwareConfig FastCooler() {
  FirmwareConfig config = TestCameraConfigForFirmware();
  config.AmbientCelsius = 20.0;
  config.CoolingRateCelsiusPerSecond = 200.0;
  config.MaxCoolingDepthCelsius = 30.0;
  return config;
}

class CoolerPhysics : public TarvisUSBInterface::ConnectedCameraTest {
 protected:
  CoolerPhysics() : ConnectedCameraTest(FastCooler()) {}

  double Temperature() {
    double celsius = 0.0;
    EXPECT_TRUE(device.GetTemperature(&celsius));
    return celsius;
  }
};

// Catches a cooler that does nothing, overshoots its set point, or reports effort while
// off; the sensor starts at ambient and the regulator settles on the set point.
TEST_F(CoolerPhysics, SettlesOnTheSetPointAndReportsItsEffort) {
  EXPECT_NEAR(Temperature(), 20.0, 0.1);
  EXPECT_EQ(device.GetCoolingDutyCycle(), 0);
  ASSERT_TRUE(device.SetCoolingPoint(true, -5.0f));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 25 C at 200 C/s takes 125 ms
  double setPoint = 0.0;
  ASSERT_TRUE(device.GetCoolingPoint(&setPoint));
  EXPECT_DOUBLE_EQ(Temperature(), setPoint);
  uint16_t duty = device.GetCoolingDutyCycle();
  EXPECT_GT(duty, 0);
  EXPECT_LT(duty, 50) << "holding 25 C below ambient takes less than full effort";

  ASSERT_TRUE(device.SetCoolingPoint(false, -5.0f));
  EXPECT_EQ(device.GetCoolingDutyCycle(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NEAR(Temperature(), 20.0, 0.1) << "switched off, the sensor warms back to ambient";
}

// Catches a cooler that reaches any set point: it cannot go deeper than its maximum
// below ambient, and there it runs at full duty.
TEST_F(CoolerPhysics, StopsAtTheMaximumDepthBelowAmbient) {
  ASSERT_TRUE(device.SetCoolingPoint(true, -40.0f));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NEAR(Temperature(), -10.0, 0.1);
  EXPECT_EQ(device.GetCoolingDutyCycle(), 50);
}

// Catches a temperature that jumps to the set point instead of moving at a finite rate.
TEST(CoolerRate, TemperatureMovesAtTheConfiguredRate) {
  FirmwareConfig config = TestCameraConfigForFirmware();
  config.CoolingRateCelsiusPerSecond = 0.5;
  Firmware fw(config);
  ASSERT_TRUE(Control(fw, {HostToDevice, SetCoolingPointRequest, 89, 1, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double celsius = fw.State().SensorCelsius;
  EXPECT_LT(celsius, config.AmbientCelsius);
  EXPECT_GT(celsius, config.AmbientCelsius - 1.0);
  EXPECT_EQ(fw.State().DutyCycle, 50) << "full effort while pulling down";
}

// Catches a guide pulse that ends at once or never, shifts applied to the wrong axis,
// and a field that jumps at the pulse's start instead of moving at the guide rate.
TEST_F(FirmwareRegisters, GuidePulseRunsForItsDurationAndMovesTheField) {
  SkyMotion& sky = *firmware->Sky();
  sky.SetClock(0.0);
  ASSERT_TRUE(device.PulseGuide(3, 150));  // west: +X
  bool guiding = false;
  ASSERT_TRUE(device.IsPulseGuiding(&guiding));
  EXPECT_TRUE(guiding);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_TRUE(device.IsPulseGuiding(&guiding));
  EXPECT_FALSE(guiding);

  sky.SetClock(1.0);
  ASSERT_TRUE(device.PulseGuide(0, 1000));  // north: -Y
  ASSERT_TRUE(device.PulseGuide(2, 500));   // east: -X
  sky.SetClock(1.25);
  FirmwareState s = firmware->State();
  EXPECT_DOUBLE_EQ(s.GuideOffsetX, 0.3 - 0.5);
  EXPECT_DOUBLE_EQ(s.GuideOffsetY, -0.5);
  sky.SetClock(5.0);
  s = firmware->State();
  EXPECT_DOUBLE_EQ(s.GuideOffsetX, 0.3 - 1.0);
  EXPECT_DOUBLE_EQ(s.GuideOffsetY, -2.0);
  EXPECT_DOUBLE_EQ(s.FieldOffsetX, s.GuideOffsetX) << "a still sky by default";
}

class Environment : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"VANTOR_SIM_MODEL", "VANTOR_SIM_FIRMWARE", "VANTOR_SIM_DRIFT",
                             "VANTOR_SIM_PERIODIC", "VANTOR_SIM_GUIDE_RATE"}) {
      unsetenv(name);
    }
  }
  // Reads the environment and returns what was reported on standard error.
  template <typename Read>
  static std::string Warnings(Read read) {
    testing::internal::CaptureStderr();
    read();
    return testing::internal::GetCapturedStderr();
  }
};

// Catches bytes out of range accepted (wrapped) or good values ignored.
TEST_F(Environment, ModelAndFirmwareBytesComeFromTheEnvironment) {
  setenv("VANTOR_SIM_MODEL", "102", 1);
  setenv("VANTOR_SIM_FIRMWARE", "0", 1);
  FirmwareConfig config = FirmwareConfig::FromEnvironment();
  EXPECT_EQ(config.ModelCode, 102);
  EXPECT_EQ(config.FirmwareByte, 0);

  for (const char* bad : {"256", "-1", "abc", "12x", "99999999999999999999"}) {
    setenv("VANTOR_SIM_MODEL", bad, 1);
    testing::internal::CaptureStderr();
    config = FirmwareConfig::FromEnvironment();
    std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(config.ModelCode, 1) << bad;
    EXPECT_NE(warning.find("VANTOR_SIM_MODEL"), std::string::npos) << bad;
  }
}

// Catches a camera list read wrongly (count, order, firmware bytes not matched to
// their camera, every camera seeing the same star field) and bad lists taken in part.
TEST_F(Environment, ModelListGivesSeveralCameras) {
  setenv("VANTOR_SIM_MODEL", "1,102", 1);
  setenv("VANTOR_SIM_FIRMWARE", "105,120", 1);
  std::vector<FirmwareConfig> cameras = FirmwareConfig::CamerasFromEnvironment();
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].ModelCode, 1);
  EXPECT_EQ(cameras[1].ModelCode, 102);
  EXPECT_EQ(cameras[0].FirmwareByte, 105);
  EXPECT_EQ(cameras[1].FirmwareByte, 120);
  EXPECT_NE(cameras[0].Seed, cameras[1].Seed);
  EXPECT_EQ(cameras[0].Seed, FirmwareConfig{}.Seed) << "the first camera keeps the usual sky";
  setenv("VANTOR_SIM_FIRMWARE", "99", 1);
  cameras = FirmwareConfig::CamerasFromEnvironment();
  EXPECT_EQ(cameras[1].FirmwareByte, 99) << "one firmware byte serves every camera";

  for (const char* bad : {"1,,2", "1,102,", "1 102", "1,2,1,2,1,2,1,2,1"}) {
    setenv("VANTOR_SIM_MODEL", bad, 1);
    std::string warning = Warnings([&] { cameras = FirmwareConfig::CamerasFromEnvironment(); });
    ASSERT_EQ(cameras.size(), 1u) << bad;
    EXPECT_EQ(cameras[0].ModelCode, 1) << bad;
    EXPECT_NE(warning.find("VANTOR_SIM_MODEL"), std::string::npos) << bad;
  }
  setenv("VANTOR_SIM_MODEL", "1,2", 1);
  setenv("VANTOR_SIM_FIRMWARE", "100,101,102", 1);
  std::string warning = Warnings([&] { cameras = FirmwareConfig::CamerasFromEnvironment(); });
  EXPECT_NE(warning.find("VANTOR_SIM_FIRMWARE"), std::string::npos);
  EXPECT_EQ(cameras[1].FirmwareByte, 105);
}

// Catches a sky that stands still for the tool (or that a user cannot still), motion
// values read into the wrong fields, and bad values taken instead of the default.
TEST_F(Environment, SkyMotionFromTheEnvironment) {
  EXPECT_EQ(FirmwareConfig{}.Sky.DriftX, 0.0) << "tests building their own camera see a still sky";
  SkyMotionOptions sky = SkyMotionOptions::FromEnvironment();
  EXPECT_GT(std::hypot(sky.DriftX, sky.DriftY), 0.0);
  EXPECT_GT(sky.PeriodicAmplitude, 0.0);
  EXPECT_GT(sky.GuideRate, 0.0);
  EXPECT_EQ(FirmwareConfig::FromEnvironment().Sky.DriftY, sky.DriftY);

  setenv("VANTOR_SIM_DRIFT", "0.5,-0.25", 1);
  setenv("VANTOR_SIM_PERIODIC", "2,300", 1);
  setenv("VANTOR_SIM_GUIDE_RATE", "4", 1);
  sky = SkyMotionOptions::FromEnvironment();
  EXPECT_EQ(sky.DriftX, 0.5);
  EXPECT_EQ(sky.DriftY, -0.25);
  EXPECT_EQ(sky.PeriodicAmplitude, 2.0);
  EXPECT_EQ(sky.PeriodicPeriodSeconds, 300.0);
  EXPECT_EQ(sky.GuideRate, 4.0);
  setenv("VANTOR_SIM_DRIFT", "off", 1);
  sky = SkyMotionOptions::FromEnvironment();
  EXPECT_EQ(sky.DriftX, 0.0);
  EXPECT_EQ(sky.DriftY, 0.0);
  EXPECT_EQ(sky.PeriodicAmplitude, 0.0) << "off stills the periodic error too";

  const SkyMotionOptions defaults = [] {
    unsetenv("VANTOR_SIM_DRIFT");
    unsetenv("VANTOR_SIM_PERIODIC");
    unsetenv("VANTOR_SIM_GUIDE_RATE");
    return SkyMotionOptions::FromEnvironment();
  }();
  const std::pair<const char*, const char*> bad[] = {
      {"VANTOR_SIM_DRIFT", "1"},      {"VANTOR_SIM_DRIFT", "1,2,3"},   {"VANTOR_SIM_DRIFT", "x,1"},
      {"VANTOR_SIM_PERIODIC", "1,0"}, {"VANTOR_SIM_GUIDE_RATE", "-1"}, {"VANTOR_SIM_GUIDE_RATE", "nan"}};
  for (const auto& [name, value] : bad) {
    setenv(name, value, 1);
    const std::string warning = Warnings([&] { sky = SkyMotionOptions::FromEnvironment(); });
    EXPECT_NE(warning.find(name), std::string::npos) << name << "=" << value;
    EXPECT_EQ(sky.DriftX, defaults.DriftX) << name << "=" << value;
    EXPECT_EQ(sky.PeriodicPeriodSeconds, defaults.PeriodicPeriodSeconds) << name << "=" << value;
    EXPECT_EQ(sky.GuideRate, defaults.GuideRate) << name << "=" << value;
    unsetenv(name);
  }
}

}  // namespace
}  // namespace SimulatedCamera
