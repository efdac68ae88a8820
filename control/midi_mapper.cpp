// Construction, the master copy of the mappings and the tables published
// from it.

#include "control/midi_mapper.h"

#include <algorithm>

#include "plugin/processor.h"

using sorvane::midi::keyOf;

// The empty table is in place before the timer starts, because the timer's feedback pass
// dereferences the table without a null check.
MidiMapper::MidiMapper(LarkspanJuceProcessor& p, MidiLearnManager* l, ParameterLookup lookup)
  : processor(p),
    learn(l),
    findParameter(lookup ? std::move(lookup)
                         : ParameterLookup([proc = &p](const juce::String& id) { return proc->parameters.getParameter(id); })),
    devices(sorvane::makeSystemMidiDevices())
{
  for (auto& v : echoCountdown) v.store(0, std::memory_order_relaxed);
  for (auto& v : lastFeedbackValue) v.store(0, std::memory_order_relaxed);
  currentTable.store(new MappingTable(), std::memory_order_release);
  startTimer(kTimerMs);
}

MidiMapper::~MidiMapper()
{
  stopTimer();
  // The input first: no callback may reach a half-destroyed mapper.
  closeMidiInput();
  closeMidiOutput();
  // The processor is going away: no block runs any more.
  std::lock_guard<std::mutex> lock(editLock);
  retired.clear();
  delete currentTable.exchange(nullptr, std::memory_order_acq_rel);
}

bool MidiMapper::isMapped(const juce::String& paramId) const
{
  std::lock_guard<std::mutex> lock(editLock);
  return masterByParam.count(paramId) != 0;
}

bool MidiMapper::canMap(const juce::String& paramId) const
{
  return paramId.isNotEmpty() && findParameter(paramId) != nullptr;
}

// Changes the master maps only, so the caller publishes afterwards, once for a whole list in
// restoreMappings. False means nothing was changed.
bool MidiMapper::insertMapping(const juce::String& paramId, int number, int channel, MidiMsgType type)
{
  // Keeps keyOf inside the 4096 table slots and free of collisions: controller 0 on channel 17
  // would give 16 << 7 = 2048, the key of note 0 on channel 1.
  if (number < 0 || number > 127 || channel < 1 || channel > 16) return false;
  if (type != MidiMsgType::CC && type != MidiMsgType::Note) return false;
  // The count first: with the table full even a move is refused.
  if ((int)masterByKey.size() >= kMaxMappings) return false;
  if (!canMap(paramId)) return false;

  const int key = keyOf(number, channel, type);
  // Both old ties are cut so the two maps stay exact inverses. With A on controller 7 and B on 10,
  // giving A controller 10 drops B here, then A's key for 7 below, leaving one mapping.
  if (auto held = masterByKey.find(key); held != masterByKey.end())
  {
    masterByParam.erase(held->second.paramId);
    masterByKey.erase(held);
  }
  if (auto old = masterByParam.find(paramId); old != masterByParam.end())
  {
    masterByKey.erase(old->second);
    masterByParam.erase(old);
  }
  masterByKey[key] = Mapping{paramId, number, channel, type};
  masterByParam[paramId] = key;
  return true;
}

void MidiMapper::addMapping(const juce::String& paramId, int number, int channel, MidiMsgType type)
{
  std::lock_guard<std::mutex> lock(editLock);
  if (insertMapping(paramId, number, channel, type)) publishMappings();
}

void MidiMapper::removeMapping(const juce::String& paramId)
{
  std::lock_guard<std::mutex> lock(editLock);
  auto it = masterByParam.find(paramId);
  if (it == masterByParam.end()) return;
  masterByKey.erase(it->second);
  masterByParam.erase(it);
  publishMappings();
}

void MidiMapper::clearAllMappings()
{
  std::lock_guard<std::mutex> lock(editLock);
  masterByKey.clear();
  masterByParam.clear();
  for (auto& v : echoCountdown) v.store(0, std::memory_order_relaxed);
  for (auto& v : lastFeedbackValue) v.store(0, std::memory_order_relaxed);
  publishMappings();
}

void MidiMapper::restoreMappings(const std::vector<MappingInfo>& list)
{
  std::lock_guard<std::mutex> lock(editLock);
  masterByKey.clear();
  masterByParam.clear();
  // Refused entries are skipped and the rest still load. Echo countdowns and last fed-back values
  // are kept, unlike in clearAllMappings.
  for (const auto& m : list)
    insertMapping(m.paramId, m.number, m.channel, m.type);
  publishMappings();
}

void MidiMapper::setEchoSuppression(const juce::String& paramId)
{
  std::lock_guard<std::mutex> lock(editLock);
  const MappingTable& table = *currentTable.load(std::memory_order_acquire);
  auto it = table.byParam.find(paramId);
  // Each feedback pass, host or device, uses up one count of the key and sends nothing for it. An
  // unmapped parameter is ignored.
  if (it != table.byParam.end()) echoCountdown[(size_t)it->second].store(kEchoPasses, std::memory_order_relaxed);
}

std::vector<MidiMapper::MappingInfo> MidiMapper::getAllMappings() const
{
  std::lock_guard<std::mutex> lock(editLock);
  std::vector<MappingInfo> out;
  out.reserve(masterByKey.size());
  for (const auto& [key, m] : masterByKey)
    out.push_back(m);
  return out;
}

int MidiMapper::getMappingCount() const
{
  std::lock_guard<std::mutex> lock(editLock);
  return (int)masterByKey.size();
}

void MidiMapper::publishMappings()
{
  auto table = std::make_unique<MappingTable>();
  table->byKey = masterByKey;
  table->byParam = masterByParam;
  table->keys.reserve(masterByKey.size());
  for (const auto& [key, m] : masterByKey)
  {
    // Resolved and cast here so the audio thread only indexes an array. A mapping whose id finds
    // no parameter stays in the maps but gets no target, so blocks pass it by.
    auto* parameter = findParameter(m.paramId);
    if (parameter == nullptr) continue;
    table->targets[(size_t)key] = {parameter, dynamic_cast<juce::AudioParameterBool*>(parameter) != nullptr};
    table->keys.push_back(key);
  }
  // Swap first, then read the epoch. A block turns the epoch odd before it loads the pointer, so
  // one holding the old table shows in this read; the other order could miss a block starting in
  // between and free its table.
  const MappingTable* old = currentTable.exchange(table.release(), std::memory_order_seq_cst);
  retired.push_back({std::unique_ptr<const MappingTable>(old), blockEpoch.load(std::memory_order_seq_cst)});
  freeRetiredTables();
}

void MidiMapper::freeRetiredTables()
{
  // A block that may still hold a table began before it was replaced and
  // had not ended (odd epoch then); once the epoch has moved on it has.
  const uint64_t now = blockEpoch.load(std::memory_order_seq_cst);
  // A table retired at epoch 7 stays while the epoch is 7 and goes at 8. One retired at 8 goes at
  // once, as a later block loads the new table.
  retired.erase(std::remove_if(retired.begin(), retired.end(),
                               [now](const Retired& r) { return r.epoch % 2 == 0 || r.epoch != now; }),
                retired.end());
}
