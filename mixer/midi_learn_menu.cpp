#include "mixer/midi_learn_menu.h"

#include <utility>

namespace sorvane
{
namespace
{
// Built on first use, so it exists however early a caller asks for it.
LearnMenuSeams& seams()
{
  static LearnMenuSeams s;
  return s;
}
} // namespace

juce::PopupMenu buildMidiLearnMenu(const MidiMappingApi& mapper, const juce::String& id)
{
  juce::PopupMenu menu;
  if (id.isEmpty()) return menu;
  // Learning an id no mapping can point at would move the controller's key
  // off its real mapping onto nothing.
  if (mapper.canMap(id)) menu.addItem(kLearnMenuLearnItem, juce::String::fromUTF8("MIDI 学习"));
  if (mapper.isMapped(id)) menu.addItem(kLearnMenuClearItem, juce::String::fromUTF8("清除 MIDI 映射"));
  return menu;
}

void showMidiLearnMenu(const juce::PopupMenu& menu, juce::Point<int> screenPosition,
                       std::function<void(int)> onResult)
{
  if (menu.getNumItems() == 0) return;
  if (seams().showMenu)
  {
    seams().showMenu(menu, screenPosition, std::move(onResult));
    return;
  }
  const auto options = juce::PopupMenu::Options().withTargetScreenArea({screenPosition.x, screenPosition.y, 1, 1});
  juce::PopupMenu copy(menu);
  copy.showMenuAsync(options, std::move(onResult));
}

void callAfterLearnDelay(int ms, std::function<void()> fn)
{
  if (seams().callAfter)
    seams().callAfter(ms, std::move(fn));
  else
    juce::Timer::callAfterDelay(ms, std::move(fn));
}

void setLearnMenuSeams(LearnMenuSeams s) { seams() = std::move(s); }

int PendingLearn::begin(MidiLearnApi& m, const juce::String& id, Callback onLearned)
{
  manager = &m;
  learnId = id;
  active = true;
  const int serial = ++latestSerial;
  // The serial and the active flag are set before this call, so a callback arriving at once
  // already finds its learn current.
  m.startLearning(id, [serial, cb = std::move(onLearned)](int number, int channel, MidiMsgType type) {
    if (cb) cb(serial, number, channel, type);
  });
  return serial;
}

void PendingLearn::cancel()
{
  // Needs the id of the latest begin; without a waiting learn the manager is left alone.
  if (active && manager != nullptr) manager->cancelLearning(learnId);
  active = false;
}

void PendingLearn::invalidate()
{
  cancel();
  ++latestSerial;
}

} // namespace sorvane
