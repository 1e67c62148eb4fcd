// One line of a saved activity log segment, as read back at start.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logbuf/logbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tarnwick::logbuf::ParseEntry(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
