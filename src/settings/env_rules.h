#pragma once
// The two rules by which the program's own environment variables are read, so that
// every variable of a kind takes the same texts:
//   a switch  the texts of a bool flag: 1, t, T, TRUE, true, True turn it on; 0, f, F,
//             FALSE, false, False turn it off;
//   a number  a whole number in plain decimal (digits only: no sign, blank, point or
//             exponent), from the setting's least value to 2147483647.
// An unset or empty variable gives the setting's default. Any other text is refused
// with a message that names the variable and says what it takes.
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravo::settings {

// A switch: `value` is the variable's text ("" when unset).
Status readSwitch(std::string_view name, const std::string& value, bool fallback, bool& out);

// A number setting, as its message words it: "<name> "<value>" is not <what>: give a
// whole number[ of at least <least>], such as <example>".
struct NumberSetting {
  std::string_view name;     // "DRAVO_RETRIES"
  std::string_view what;     // "a number of retries"
  std::string_view example;  // "0 or 3"
  int least = 0;
  int fallback = 0;
};
Status readNumber(const NumberSetting& setting, const std::string& value, int& out);

}  // namespace dravo::settings
