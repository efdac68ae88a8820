// Feeds arbitrary bytes to the room-list parser in both answer forms (the
// first byte picks a "SERVER" prefix or none) and checks what it hands on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_text.h"
#include "plugin/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string body;
  if (size > 0 && (data[0] & 1)) body = "SERVER ";
  if (size > 0) body.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  uint64_t dropped = 0;
  const larkspan::ServerListResult r = ServerListFetcher::parse(body.data(), body.size(), &dropped);
  if (!r.error.empty() && !r.servers.empty()) abort();
  if (r.servers.size() > ServerListFetcher::kMaxEntries) abort();
  for (const auto& e : r.servers)
  {
    if (e.host.empty() || e.host.size() > ServerListFetcher::kMaxHostBytes) abort();
    if (e.port < 1 || e.port > 65535) abort();
    if (e.userCount < 0 || e.maxUsers < 0 || e.bpm < 0 || e.bpi < 0) abort();
    if (e.name.size() > ServerListFetcher::kMaxNameBytes || e.topic.size() > ServerListFetcher::kMaxTopicBytes ||
        e.userNames.size() > ServerListFetcher::kMaxUserNamesBytes)
      abort();
    for (const std::string* s : {&e.name, &e.host, &e.userNames, &e.topic})
      if (!validUtf8WithoutControls(*s)) abort();
  }
  return 0;
}
