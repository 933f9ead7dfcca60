// Decodes arbitrary bytes as a configuration document. Any crash, sanitizer
// report or broken guarantee below is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "teskconf/teskconf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  tesk::TeskConfig config;
  const tesk::ErrorValue error = tesk::DecodeConfig(document, config);
  // A document that decodes has the expected root; a failure always says why.
  if (error == nullptr && config.XMLName.Local != "TESKOV") std::abort();
  if (error != nullptr && error->Text().empty()) std::abort();
  return 0;
}
