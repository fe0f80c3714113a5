/*
 * Copies the arguments after argv[0] into owned strings, bytes unchanged, and blocks just the
 * calling thread for the whole seconds asked.
 */
#include <chrono>
#include <thread>

#include "platform/startup.h"

namespace dravo::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

bool startedFromExplorer() { return false; }

void sleepSeconds(unsigned seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

}  // namespace dravo::platform
