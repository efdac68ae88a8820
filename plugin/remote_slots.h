#pragma once

// The remote parameter slots: which musician slot N's parameters
// (remoteVol_N, remotePan_N, remoteMute_N, remoteSolo_N) stand for.
//
// One rule everywhere: bots are skipped and the first 16 musicians, in
// roster order, get slots 0..15. The table records each slot's roster
// position and raw name; positions shift when someone above leaves, so a
// slot is resolved by name whenever it is used.

#include <array>
#include <string>
#include <vector>

#include "engine/njclient.h"

class LarkspanJuceProcessor;

namespace sorvane
{

inline constexpr int kRemoteSlots = 16;

struct RemoteSlotTable
{
  std::array<int, kRemoteSlots> userIndex; // roster position, -1 free
  std::array<std::string, kRemoteSlots> userName; // raw name bytes, empty when free
  int count = 0; // non-bot musicians in the roster (may exceed 16)

  RemoteSlotTable() { userIndex.fill(-1); }
  bool operator==(const RemoteSlotTable& o) const
  {
    return userIndex == o.userIndex && userName == o.userName && count == o.count;
  }
  bool operator!=(const RemoteSlotTable& o) const { return !(*this == o); }
};

// The raw name of a roster entry (never through juce::String: invalid bytes
// must survive to the command that names the musician).
inline std::string rawUserName(const NJClient::RemoteUserInfo& user)
{
  const int len = user.nameLen < 0 ? 0 : (user.nameLen > (int)sizeof(user.name) - 1 ? (int)sizeof(user.name) - 1 : user.nameLen);
  return std::string(user.name, (size_t)len);
}

// A server bot, by its raw name (the bytes repaired first: a juce::String
// built from ill-formed UTF-8 can read past its end).
bool isBotName(const std::string& rawName);
inline bool isBotUser(const NJClient::RemoteUserInfo& user) { return isBotName(rawUserName(user)); }

// The slot table of a roster. Pure.
RemoteSlotTable computeRemoteSlots(const std::vector<NJClient::RemoteUserInfo>& roster);

// Where the musician a slot recorded sits now: the recorded position while
// that name is there, else the first position with that name, else -1.
// Pure; an empty name or a negative position gives -1.
int resolveSlotPosition(const std::vector<NJClient::RemoteUserInfo>& roster, int recordedIndex,
                        const std::string& name);

// Message thread: the processor's slot table.
RemoteSlotTable loadRemoteSlots(const LarkspanJuceProcessor& processor);
void storeRemoteSlots(LarkspanJuceProcessor& processor, const RemoteSlotTable& table);

// Message thread: slot's current roster position, looked up under the
// processor's usersMutex; -1 for a free slot, a slot out of range or a
// musician who left.
int resolveRemoteSlot(LarkspanJuceProcessor& processor, int slot);

} // namespace sorvane
