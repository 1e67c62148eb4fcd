// The configuration file decoder (strict JSON into the model, then its checks).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = tarnwick::config::Decode(text);
  if (cfg) (void)cfg->Validate();
  return 0;
}
