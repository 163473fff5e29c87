#pragma once

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>

namespace Nuvik {

// The camera reports its firmware version times 100 in one byte, read as signed; the
// text uses the decimal separator of the global C++ locale, as the host's own numbers.
inline std::string FirmwareVersionText(char firmware) {
  const auto version = static_cast<float>(static_cast<int8_t>(firmware) / 100.0);
  std::ostringstream text;
  text.imbue(std::locale());
  text.precision(7);
  text << version;
  return text.str();
}

}  // namespace Nuvik
