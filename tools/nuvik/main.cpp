// nuvik: the camera from a shell. Lists cameras, shows their state, captures FITS
// frames, runs the cooler, pulses the guide port and programs the converter.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include <nuvik/LowLevelDriver.h>

#include "Arguments.h"
#include "Commands.h"
#include "Interrupt.h"

namespace {

using namespace NuvikCli;

// Exit status for bad arguments: parse errors, UsageError and driver messages judged to be
// argument errors. CameraExit covers camera failures and every other exception.
constexpr int UsageExit = 2;
constexpr int CameraExit = 1;

// Facade messages that mean the user asked for something impossible; the rest are
// camera failures.
bool IsArgumentMessage(const std::string& message) {
  // A prefix test: rfind starting at position 0 matches only when the message begins with
  // "Invalid".
  return message.rfind("Invalid", 0) == 0;
}

// Every command takes --simulate and --camera, before or after the command's name.
void AddCameraOptions(CLI::App& command, bool& simulate, std::string& camera) {
  // The flag and option write straight into the referenced variables, so several commands can
  // share one pair. capture, cool and adc bind their own option structs instead and merge them
  // with the top-level values after parsing.
  command.add_flag("--simulate", simulate,
                   "Use the simulated cameras (as VANTOR_USB=sim does); VANTOR_SIM_MODEL picks their models");
  command.add_option("--camera", camera,
                     "Camera to use: the number 'nuvik list' shows (1 is the first) or its device path "
                     "(default: the first camera)");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "nuvik: control a cooled CCD camera from the shell: list cameras, capture FITS frames, cool, guide"};
  // Exactly one subcommand must be given; none, or more than one, fails parsing with the usage
  // exit.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("nuvik ") + NUVIK_VERSION);
  bool simulate = false;
  std::string camera;
  // Registering on the app itself lets the camera options come before the command name as well.
  AddCameraOptions(app, simulate, camera);
  app.footer(
      "Exit codes: 0 success, 1 camera failure, 2 bad arguments, 130 interrupted (Ctrl-C).\n"
      "Run 'nuvik COMMAND --help' for the options of a command.");

  auto* list = app.add_subcommand("list", "List the cameras found, with model and firmware");
  // list, info and guide bind the same variables as the app, so their options need no merging
  // after parsing.
  AddCameraOptions(*list, simulate, camera);

  auto* info = app.add_subcommand("info", "Show the camera's capabilities, state, temperature and cooler");
  AddCameraOptions(*info, simulate, camera);

  CaptureOptions capture;
  auto* cap = app.add_subcommand("capture", "Take one frame or a series and save them as FITS");
  AddCameraOptions(*cap, capture.Simulate, capture.Camera);
  // No capture_default_str here, because the effective default depends on --type.
  cap->add_option("-e,--exposure", capture.ExposureSeconds,
                  "Exposure time in seconds, decimals allowed (default 1, or 0 for --type bias)");
  // capture_default_str shows the struct's initial value as the default in --help.
  cap->add_option("-n,--count", capture.Count, "Number of frames")->capture_default_str();
  cap->add_option("-b,--bin", capture.Bin, "Binning: X for XxX, or XxY, e.g. 2 or 2x1")
      ->capture_default_str();
  cap->add_option("--subframe", capture.Subframe,
                  "Window X,Y,WIDTH,HEIGHT in binned pixels (default whole sensor)");
  cap->add_flag("--fast", capture.Fast,
                "Fast readout: sensor rows summed in pairs on the chip, the full height rebuilt by "
                "interpolation; monochrome data on colour models; not with --overscan or --show-overscan");
  cap->add_flag("--overscan", capture.Overscan,
                "Remove the row bias measured in the overscan strip; full frame only, any binning, "
                "not with --fast or --show-overscan");
  cap->add_flag("--show-overscan", capture.ShowOverscan,
                "Deliver the whole readout area, overscan strip included; full frame only, any binning, "
                "not with --fast or --overscan");
  cap->add_option("-t,--type", capture.Type, "Frame type: light, dark, bias or flat")->capture_default_str();
  cap->add_option("--temperature", capture.Temperature,
                  "Cool to this set point (C, -25.47 to 30) before capturing");
  cap->add_flag("--wait", capture.Wait, "With --temperature: hold until the sensor is within --tolerance");
  cap->add_option("--tolerance", capture.Tolerance, "Temperature tolerance for --wait, in C")
      ->capture_default_str();
  cap->add_option("--wait-timeout", capture.WaitTimeout,
                  "Give up waiting for the temperature after this many s")
      ->capture_default_str();
  cap->add_option("-o,--output", capture.Output,
                  "Output FITS file (*.fits), or a directory for files named by --name (default: current "
                  "directory; a name ending in / is created); a series numbers the file: x.fits -> "
                  "x-0001.fits, continuing after the highest number already there");
  cap->add_option("--name", capture.NamePattern,
                  std::string("File name pattern in an output directory (default ") + DefaultNamePattern +
                      "); fields {type} {n} {date} {exp} ({exp} gives seconds with an s, e.g. 2.5s)");
  cap->add_flag("--overwrite", capture.Overwrite, "Replace existing files (by default they are an error)");
  cap->add_option("--delay", capture.DelaySeconds, "Pause between the frames of a series, in seconds")
      ->capture_default_str();
  cap->add_option("--object", capture.Object, "OBJECT keyword: what was observed");
  cap->add_option("--filter", capture.Filter, "FILTER keyword: the filter in the light path");
  cap->add_option("--telescope", capture.Telescope, "TELESCOP keyword");
  cap->add_option("--observer", capture.Observer, "OBSERVER keyword");
  cap->add_option("--keyword", capture.Keywords,
                  "Add a header keyword KEY=VALUE (repeatable); numbers and T/F are written as such, "
                  "COMMENT=text and HISTORY=text add commentary");
  cap->add_option("--preview", capture.Preview, "Also write a stretched PNG preview to this file");
  cap->add_option("--gain", capture.Gain, "Converter gain code 0-255 (default: the model's)");
  cap->add_option("--offset", capture.Offset, "Converter offset code 0-255 (default: the model's)");

  CoolOptions cool;
  auto* coolCmd = app.add_subcommand(
      "cool",
      "Set the cooler's set point, switch it on or off, and show its status (with no options: status)");
  AddCameraOptions(*coolCmd, cool.Simulate, cool.Camera);
  coolCmd->add_option(
      "--set", cool.SetPoint,
      "Set point in C (-25.47, the camera's coldest, to 30); switches the cooler on unless --off");
  coolCmd->add_flag("--on", cool.On, "Switch the cooler on");
  coolCmd->add_flag("--off", cool.Off, "Switch the cooler off");
  coolCmd->add_flag("--wait", cool.Wait, "Hold until the sensor is within --tolerance of the set point");
  coolCmd->add_option("--tolerance", cool.Tolerance, "Tolerance for --wait, in C")->capture_default_str();
  coolCmd->add_option("--wait-timeout", cool.WaitTimeout, "Give up waiting after this many s")
      ->capture_default_str();

  // Filled only by the guide positionals and passed unchanged to RunGuide.
  std::string direction;
  int32_t duration = 0;
  auto* guide = app.add_subcommand("guide", "Pulse the guide port: guide DIRECTION MILLISECONDS");
  AddCameraOptions(*guide, simulate, camera);
  // Positional arguments in order, direction and then milliseconds; both are required, so leaving
  // either out is a parse error with exit 2.
  guide->add_option("direction", direction, "north, south, east or west")->required();
  guide->add_option("milliseconds", duration, "Pulse length, 1 to 65535 ms")->required();

  AdcOptions adc;
  auto* adcCmd = app.add_subcommand(
      "adc",
      "Program the analog front end: gain and offset, or the full converter parameters. The camera returns "
      "to "
      "the model's defaults at the next connection; capture --gain/--offset sets them for a capture");
  AddCameraOptions(*adcCmd, adc.Simulate, adc.Camera);
  adcCmd->add_option("--gain", adc.Gain, "Gain code 0-255");
  adcCmd->add_option("--offset", adc.Offset, "Offset code 0-255");
  adcCmd->add_option("--pga-scale", adc.PgaScale, "Amplifier scale code 0-255 (default 2)");
  adcCmd->add_option("--cds", adc.Cds, "Correlated double sampling on or off (true/false)");
  adcCmd->add_option("--cds-timing", adc.CdsTiming, "CDS timing code 0-255");
  adcCmd->add_option("--rlc", adc.Rlc, "Reference level clamp on or off (true/false)");
  adcCmd->add_option("--rlc-v", adc.RlcV, "Clamp voltage code 0-255");
  adcCmd->add_option("--rlc-dac", adc.RlcDac, "Clamp reference from the DAC (true/false)");
  adcCmd->add_option("--mode3", adc.Mode3, "Converter mode 3 (true/false)");
  adcCmd->add_option("--invert", adc.Invert, "Invert the converter output (true/false)");

  try {
    // CLI11 reports --help and --version by throwing CLI::Success, which derives from ParseError,
    // so it has to be caught first to avoid reporting them as errors.
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // app.exit prints the help or version text and returns 0 for Success.
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "nuvik: error: %s\nRun 'nuvik --help' or 'nuvik COMMAND --help' for the options.\n",
                 e.what());
    return UsageExit;
  }

  // Installed only after parsing succeeds, so --help and usage errors end before any handler is
  // set.
  InstallInterruptHandler();
  try {
    // A subcommand converts to true only when it appeared on the command line. Exactly one is
    // required, so at most one branch runs.
    if (*list) {
      return RunList(simulate, camera);
    }
    if (*info) {
      return RunInfo(simulate, camera);
    }
    if (*cap) {
      // Simulate is on when given at either level; a --camera given after the command name wins
      // over one given before it.
      capture.Simulate = capture.Simulate || simulate;
      capture.Camera = capture.Camera.empty() ? camera : capture.Camera;
      return RunCapture(capture);
    }
    if (*coolCmd) {
      // Same merge rule as for capture.
      cool.Simulate = cool.Simulate || simulate;
      cool.Camera = cool.Camera.empty() ? camera : cool.Camera;
      return RunCool(cool);
    }
    if (*guide) {
      return RunGuide(simulate, camera, direction, duration);
    }
    if (*adcCmd) {
      adc.Simulate = adc.Simulate || simulate;
      adc.Camera = adc.Camera.empty() ? camera : adc.Camera;
      return RunAdc(adc);
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "nuvik: error: %s\n", e.what());
    return UsageExit;
  } catch (const CameraError& e) {
    std::fprintf(stderr, "nuvik: camera error: %s\n", e.what());
    return CameraExit;
  } catch (const Nuvik::DriverException& e) {
    // Driver messages starting with "Invalid" are reported as plain errors with exit 2; every
    // other driver message is a camera error with exit 1.
    std::fprintf(stderr, "nuvik: %s: %s\n", IsArgumentMessage(e.what()) ? "error" : "camera error", e.what());
    return IsArgumentMessage(e.what()) ? UsageExit : CameraExit;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nuvik: error: %s\n", e.what());
    return CameraExit;
  }
  // Reached only if parsing succeeded but none of the branches above matched.
  return UsageExit;
}
