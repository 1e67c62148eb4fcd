// The tarnwick program: reads its command line, builds the logging chain and loads (or creates)
// the configuration.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "desktop/startup.h"
#include "logbuf/logbuf.h"

namespace {

// Newest activity entries held in memory for the administration page.
constexpr int kActivityCapacity = 5000;

int Fatal(const tarnwick::Error& e) {
  std::cerr << "tarnwick: " << e.message() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  desktop::Options options;
  const desktop::ParseOutcome parsed =
      desktop::ParseCommandLine(std::vector<std::string>(argv, argv + argc), options, std::cerr);
  if (!parsed.proceed) return parsed.exit_code;

  // The buffer sits first in the chain and passes every record on to the console. Nothing is
  // logged into it before the saved activity log is attached, so that earlier runs' entries can
  // be loaded back.
  auto buffer = logbuf::NewBuffer(kActivityCapacity);
  Logger logger(buffer->Handler(NewJsonLineHandler(STDOUT_FILENO, Level::kInfo)));

  auto opened = desktop::OpenConfig(options.config);
  if (!opened) return Fatal(opened.error());

  // The manager, the servers and the window take over from here once they exist.
  (void)logger;
  return 0;
}
