#pragma once
// The program's coloured one-line messages and raw writes to the two streams.
// On a Windows console text goes out as UTF-16; elsewhere the UTF-8 bytes unchanged.
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/error.h"

namespace dravo::console {

// Start-up: decides whether colour is on, makes the standard-output writer and
// switches on the console's escape-sequence processing. Call once, first.
void init();

bool colorEnabled();

// One value put into a message: outside text (a path, a version, a failure's message)
// and, for a failure, the program's own note that follows it.
struct Arg {
  Arg(std::string_view t) : text(t) {}
  Arg(const std::string& t) : text(t) {}
  Arg(const char* t) : text(t) {}
  Arg(const Error& e) : text(e.message), note(e.note) {}
  std::string_view text;
  std::string_view note;
};

// Every message the program composes is made here: "%s" and "%v" insert the arguments
// in order, "%%" a percent sign. The inserted text is outside text: its controls and
// stray bytes are escaped (escapeControls in util/quote.h), so that no path, server or
// library can drive the terminal; a failure's note follows unchanged. With no
// arguments the format stands verbatim.
std::string composeMessage(std::string_view format, std::initializer_list<Arg> args);

// One coloured message on standard output, composed as above. A line feed is appended
// when the format lacks one.
void printRed(std::string_view format, std::initializer_list<Arg> args = {});
void printGreen(std::string_view format, std::initializer_list<Arg> args = {});

// A plain message of the command shell on standard error ("Error: ..."), composed as
// above; the format brings its own line feed.
void printPlain(std::string_view format, std::initializer_list<Arg> args);

// Raw writes, never coloured. Return false when the write failed.
bool writeStdout(std::string_view bytes);
bool writeStderr(std::string_view bytes);

}  // namespace dravo::console
