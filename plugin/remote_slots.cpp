/*
 * Ties parameter slots to musicians by raw name, since a roster index goes stale when people come
 * and go. A table computed from a roster is copied into the processor's slot fields, and a slot is
 * later turned back into a current index by searching cachedUsers. Only that search takes
 * usersMutex.
 */
#include "plugin/remote_slots.h"

#include <mutex>

#include "plugin/processor.h"
#include "plugin/untrusted_text.h"
#include "ui/bot_filter.h"

namespace sorvane
{

bool isBotName(const std::string& rawName)
{
  // The repaired copy serves this test alone; slots keep the original bytes.
  const std::string safe = repairUtf8(rawName.data(), rawName.size());
  return isBot(juce::String::fromUTF8(safe.data(), (int)safe.size()));
}

RemoteSlotTable computeRemoteSlots(const std::vector<NJClient::RemoteUserInfo>& roster)
{
  RemoteSlotTable table;
  int next = 0;
  for (size_t i = 0; i < roster.size(); ++i)
  {
    if (isBotUser(roster[i])) continue;
    const std::string name = rawUserName(roster[i]);
    if (next < kRemoteSlots)
    {
      table.userIndex[(size_t)next] = (int)i;
      table.userName[(size_t)next] = name;
    }
    // Counts past the last slot: 20 musicians and 2 bots fill slots 0 to 15 and give a count of
    // 20.
    ++next;
  }
  table.count = next;
  return table;
}

int resolveSlotPosition(const std::vector<NJClient::RemoteUserInfo>& roster, int recordedIndex,
                        const std::string& name)
{
  if (recordedIndex < 0 || name.empty()) return -1;
  // Trying the recorded position first keeps two entries of the same name apart while neither has
  // moved.
  if ((size_t)recordedIndex < roster.size() && rawUserName(roster[(size_t)recordedIndex]) == name)
    return recordedIndex;
  for (size_t i = 0; i < roster.size(); ++i)
    if (rawUserName(roster[i]) == name) return (int)i;
  return -1;
}

RemoteSlotTable loadRemoteSlots(const LarkspanJuceProcessor& p)
{
  RemoteSlotTable table;
  for (int s = 0; s < kRemoteSlots; ++s)
  {
    table.userIndex[(size_t)s] = p.remoteSlotUserIndex[s];
    table.userName[(size_t)s] = p.remoteSlotUserName[s];
  }
  table.count = p.remoteSlotCount;
  return table;
}

void storeRemoteSlots(LarkspanJuceProcessor& p, const RemoteSlotTable& table)
{
  for (int s = 0; s < kRemoteSlots; ++s)
  {
    p.remoteSlotUserIndex[s] = table.userIndex[(size_t)s];
    p.remoteSlotUserName[s] = table.userName[(size_t)s];
  }
  p.remoteSlotCount = table.count;
}

int resolveRemoteSlot(LarkspanJuceProcessor& p, int slot)
{
  if (slot < 0 || slot >= kRemoteSlots) return -1;
  const int recorded = p.remoteSlotUserIndex[slot];
  const std::string& name = p.remoteSlotUserName[slot];
  if (recorded < 0 || name.empty()) return -1;
  // The returned index matches cachedUsers only as it stood under this lock.
  std::lock_guard<std::mutex> lock(p.usersMutex);
  return resolveSlotPosition(p.cachedUsers, recorded, name);
}

} // namespace sorvane
