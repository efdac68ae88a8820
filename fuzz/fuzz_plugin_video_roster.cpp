// Feeds arbitrary names (each a length byte, 0-128, and that many bytes) to
// the video page's roster builder: the message must be valid UTF-8, parse as
// JSON, and carry every name and stream identifier in roster order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "control/video_messages.h"
#include "plugin/untrusted_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<std::string> names;
  for (size_t i = 0; i < size && names.size() < 1024;)
  {
    size_t len = data[i++] % 129;
    if (len > size - i) len = size - i;
    names.emplace_back(reinterpret_cast<const char*>(data) + i, len);
    i += len;
  }

  std::vector<larkspan::video::RosterEntry> entries;
  const std::string json = larkspan::video::rosterMessage(names, &entries);
  // Valid UTF-8: the repair finds nothing to mend.
  if (sorvane::repairUtf8(json.data(), json.size()) != json) abort();
  if (entries.size() != names.size()) abort();

  // JUCE's parser stops at an escaped NUL (its strings end there): hand it
  // \u0001 instead; names with a NUL are not compared below.
  std::string forJuce = json;
  for (size_t i = 0; i + 5 < forJuce.size(); i++)
    if (forJuce[i] == '\\')
    {
      if (forJuce.compare(i + 1, 5, "u0000") == 0) forJuce[i + 5] = '1';
      i++; // the escaped character
    }
  juce::var parsed;
  if (juce::JSON::parse(juce::String::fromUTF8(forJuce.data(), (int)forJuce.size()), parsed).failed()) abort();
  if (parsed["type"].toString() != "roster") abort();
  const juce::Array<juce::var>* users = parsed["users"].getArray();
  if (users == nullptr || (size_t)users->size() != names.size()) abort();
  std::set<std::string> seen;
  for (int k = 0; k < users->size(); k++)
  {
    const juce::var& u = (*users)[k];
    if ((int)u["idx"] != k) abort();
    const auto& e = entries[(size_t)k];
    if (e.streamId.empty() || e.name != sorvane::repairUtf8(names[(size_t)k].data(), names[(size_t)k].size())) abort();
    if (u["streamId"].toString().toStdString() != e.streamId) abort();
    // juce::String ends at a NUL; names without one come back whole.
    if (e.name.find('\0') == std::string::npos && u["name"].toString().toStdString() != e.name) abort();
    // Unique, apart from the last resort "_x" suffix.
    const std::string& id = e.streamId;
    const bool lastResort = id.size() >= 2 && id.compare(id.size() - 2, 2, "_x") == 0;
    if (!seen.insert(id).second && !lastResort) abort();
  }
  return 0;
}
