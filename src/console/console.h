#pragma once
// The program's coloured one-line messages and raw writes to the two streams.
// On a Windows console text goes out as UTF-16; elsewhere the UTF-8 bytes unchanged.
#include <initializer_list>
#include <string>
#include <string_view>

namespace dravo::console {

// Start-up: decides whether colour is on, makes the standard-output writer and
// switches on the console's escape-sequence processing. Call once, first.
void init();

bool colorEnabled();

// One message; "%s" and "%v" take the arguments in order. A line feed is appended
// when the format lacks one. With no arguments the format is written verbatim.
void printRed(std::string_view format, std::initializer_list<std::string_view> args = {});
void printGreen(std::string_view format, std::initializer_list<std::string_view> args = {});

// Raw writes, never coloured. Return false when the write failed.
bool writeStdout(std::string_view bytes);
bool writeStderr(std::string_view bytes);

}  // namespace dravo::console
