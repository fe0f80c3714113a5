/*
 * Runs start-up first, then returns the command's result as exit status.
 */
#include "cmd/commands.h"
#include "platform/startup.h"

int main(int argc, char** argv) {
  dravo::cmd::startUp();
  return dravo::cmd::Execute(dravo::platform::commandLineArgs(argc, argv));
}
