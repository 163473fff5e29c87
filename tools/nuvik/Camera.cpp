#include "Camera.h"

#include <nuvik/CameraModels.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Arguments.h"

namespace NuvikCli {

namespace {

// A VANTOR_USB naming no layer that can start is a configuration mistake: say so once,
// before the library falls back to a layer that finds no camera (and the usual "no
// camera" advice about permissions and cables would mislead).
void CheckUsbLayerName() {
  const char* name = std::getenv("VANTOR_USB");
  if (name == nullptr || *name == '\0' || TarvisUSBInterface::CreateUsbTransport(name)) {
    return;
  }
  throw UsageError(std::string("VANTOR_USB='") + name +
                   "' names no USB layer this build can start; unset it for the default layer, or set "
                   "VANTOR_USB=sim (or give --simulate) for the simulated camera");
}

}  // namespace

CameraSession::CameraSession(bool simulate) {
  if (simulate) {
    ownedTransport_ = TarvisUSBInterface::CreateUsbTransport("sim");
    if (!ownedTransport_) {
      throw CameraError("the simulated camera is not available in this build");
    }
    transport_ = ownedTransport_.get();
    driver_ = std::make_unique<Nuvik::LowLevelDriver>(*transport_);
  } else {
    CheckUsbLayerName();
    transport_ = &TarvisUSBInterface::DefaultUsbTransport();
    driver_ = std::make_unique<Nuvik::LowLevelDriver>();
  }
}

CameraSession::~CameraSession() = default;

namespace {

// The device library reports discovery (device path, pipes) on standard output. The
// tool's standard output is for its own results, one line per saved frame, so those
// lines are dropped while connecting.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) {
      ::dup2(null, STDOUT_FILENO);
    }
    if (null >= 0) {
      ::close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

namespace {

std::string Which(const CameraChoice& choice) {
  if (choice.Number > 0) {
    return "camera " + std::to_string(choice.Number);
  }
  return choice.Path.empty() ? "the camera" : "camera '" + choice.Path + "'";
}

}  // namespace

void CameraSession::Connect(const CameraChoice& choice) {
  {
    QuietStdout quiet;
    try {
      if (choice.First()) {
        driver_->Connect();
      } else if (choice.Number > 0) {
        driver_->Connect(choice.Number - 1);
      } else {
        driver_->Connect(choice.Path);
      }
    } catch (const Nuvik::DriverException&) {
      // Reported below from the connection's outcome, with advice.
    }
  }
  switch (driver_->GetConnectResult()) {
    case Nuvik::ConnectResult::Connected:
      if (driver_->IsConnected()) {
        return;
      }
      break;
    case Nuvik::ConnectResult::Busy:
      throw CameraError(Which(choice) +
                        " is busy: another program (or another nuvik) has it open; close it there first");
    case Nuvik::ConnectResult::NotFound:
      if (!choice.First()) {
        throw CameraError(NoSuchCameraMessage(choice));
      }
      break;
    case Nuvik::ConnectResult::AccessDenied:
    case Nuvik::ConnectResult::Failed:
      break;
  }
  throw CameraError(NoCameraMessage(*transport_));
}

std::vector<Nuvik::CameraListing> CameraSession::List() {
  std::vector<Nuvik::CameraListing> cameras;
  {
    QuietStdout quiet;
    cameras = Nuvik::LowLevelDriver::ListCameras(*transport_, true);
  }
  if (cameras.empty()) {
    throw CameraError(NoCameraMessage(*transport_));
  }
  return cameras;
}

std::string NoSuchCameraMessage(const CameraChoice& choice) {
  return "no " + Which(choice) + " found; 'nuvik list' shows the cameras present";
}

std::string NoCameraMessage(TarvisUSBInterface::UsbTransport& transport) {
  std::string text = "no camera found";
  const std::string detail = transport.LastErrorText();
  if (!detail.empty()) {
    text += "\n" + detail;
  }
  if (transport.Name() != "sim") {
    text +=
        "\nLikely causes:\n"
        "  - permissions: your user may not open the camera's USB device. Put your camera's\n"
        "    vendor:product into the udev rule packaging/udev/70-vantor.rules, install it with\n"
        "    sudo install -m 644 packaging/udev/70-vantor.rules /etc/udev/rules.d/ and\n"
        "    sudo udevadm control --reload-rules && sudo udevadm trigger, then replug the camera.\n"
        "  - unknown vendor:product: a camera with other USB IDs is not recognised; name them with\n"
        "    VANTOR_USB_IDS=vvvv:pppp (hexadecimal, as lsusb shows them).\n"
        "  - cable or power: check that the camera is powered and that lsusb lists it.\n"
        "Use --simulate to try nuvik on the simulated camera.";
  }
  return text;
}

ConverterDefaults DefaultConverter(const std::string& description) {
  // Connect picks the record by model code and programs its defaults; find the same
  // record by its description. Unknown codes are driven as the Sonda mono.
  const Nuvik::CameraSpecs records[] = {Nuvik::DeepSkyMono(), Nuvik::DeepSkyColor(), Nuvik::SondaMono(),
                                        Nuvik::SondaColor()};
  for (const auto& r : records) {
    if (r.Description == description) {
      return {r.DefaultGain, r.DefaultOffset};
    }
  }
  const Nuvik::SondaMono fallback;
  return {fallback.DefaultGain, fallback.DefaultOffset};
}

}  // namespace NuvikCli
