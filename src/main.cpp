#include "bus/logger.hpp"

int main() {
  logging::Info("--------------Starting adax----------------");
  return 0;
}
