// A host program built outside the project against an installed copy of the driver.
// It takes one 2 x 2 binned exposure on the default USB layer and checks the image
// size. Run it with VANTOR_USB=sim: the default simulated camera has a 752 x 582
// sensor, so the binned image is 376 x 291.
// Exit status: 0 the image is right, 1 anything else.
#include <chrono>
#include <cstdio>
#include <thread>

#include <nuvik/LowLevelDriver.h>

int main() {
  try {
    Nuvik::LowLevelDriver driver;
    driver.Connect();
    if (!driver.IsConnected()) {
      std::fprintf(stderr, "consumer: no camera found\n");
      return 1;
    }
    constexpr int32_t width = 376;
    constexpr int32_t height = 291;
    driver.SetBin(2, 2);
    // The window is given in binned pixels: the whole binned sensor.
    driver.SetSubframeX(0);
    driver.SetSubframeY(0);
    driver.SetSubframeWidth(width);
    driver.SetSubframeHeight(height);
    driver.StartExposure(10);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!driver.IsImageReady()) {
      if (driver.GetCameraState() == Nuvik::CameraStates::Error ||
          std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "consumer: the exposure delivered no image\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Nuvik::ImageArray image = driver.GetImage();
    std::printf("consumer: %s, %d x %d image\n", driver.GetDescription().c_str(), image.Width(),
                image.Height());
    if (image.Width() != width || image.Height() != height) {
      std::fprintf(stderr, "consumer: expected %d x %d\n", width, height);
      return 1;
    }
    return 0;
  } catch (const Nuvik::DriverException& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
}
