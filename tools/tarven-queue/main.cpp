// tarven-queue: inspects and changes the worker's task queues. See `tarven-queue help`.
#include <iostream>

#include "app.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tarven::queue_cli::RunTool(args, std::cout, std::cerr, tarven::queue_cli::ProcessEnv);
}
