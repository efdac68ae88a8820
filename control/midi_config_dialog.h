#pragma once

// MidiConfigDialog: the user's window onto the MIDI mapper, shown by the
// tools menu in a call-out box that owns it. It lists the mappings (name,
// message, channel, range, re-learn and remove), learns a mapping for any
// parameter without one, clears them all after asking, picks the MIDI input
// and output, and shows a status line refreshed every 500 ms.
//
// The call-out box may outlive the window that opened it: the window's
// owner calls detach() when it goes, after which the dialog stops its timer
// and touches neither the mapper nor the learn manager again. Every deferred
// callback (menus, the confirmation box, learned MIDI, the rebuild after a
// removal) holds a SafePointer. Message thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "control/midi_learn_api.h"

class MidiMapper;
class MidiLearnManager;

class MidiConfigDialog : public juce::Component, private juce::Timer
{
public:
  static constexpr int kWidth = 440;
  static constexpr int kHeight = 440;
  static constexpr int kRefreshMs = 500;
  static constexpr int kRowHeight = 24;
  // MIDI that arrived less than this long ago counts as arriving.
  static constexpr int64_t kReceivingMs = 2000;

  struct MappingRow
  {
    juce::String paramId;
    int number = 0;
    int channel = 1;
    MidiMsgType type = MidiMsgType::CC;
    bool operator==(const MappingRow& o) const
    {
      return paramId == o.paramId && number == o.number && channel == o.channel && type == o.type;
    }
  };

  class RowComponent : public juce::Component
  {
  public:
    RowComponent();
    void resized() override;
    // The no-mapping hint: the name label alone, across the whole row (the
    // first column would cut the text).
    bool hintOnly = false;
    juce::Label nameLabel, messageLabel, channelLabel, rangeLabel;
    juce::TextButton relearnButton, removeButton;
  };

  // `learn` may be null: learning is then off.
  MidiConfigDialog(MidiMapper& mapper, MidiLearnManager* learn);
  ~MidiConfigDialog() override;

  void paint(juce::Graphics&) override;
  void resized() override;
  void timerCallback() override;

  // Rebuilds the rows when the mappings differ from those shown.
  void refreshMappingTable();
  static juce::String getDisplayNameForParam(const juce::String& paramId);
  static juce::String getRangeTextForParam(const juce::String& paramId);
  // The 85 parameters the learn menu walks, in its order.
  static juce::StringArray learnableParameters();

  // The owner (the window) is going away: no more timer, mapper or learns.
  void detach();
  bool isDetached() const { return mapper == nullptr; }

  // ---- actions (public so tests drive them without menus) ----
  // The parameters offered by the learn menu; fills `ids` with them in item order.
  juce::PopupMenu buildLearnMenu(juce::StringArray& ids) const;
  void handleLearnMenuResult(int result, const juce::StringArray& ids);
  void startLearningFor(const juce::String& paramId);
  void removeMappingFor(const juce::String& paramId);
  void handleClearAllResult(int result);
  void handleDeviceChoice(bool input);
  void showLearnMenu();
  void showClearAllConfirmation();

  // The clock the status line compares the last MIDI activity with.
  std::function<int64_t()> now;

  juce::Label titleLabel;
  juce::TextButton newLearnButton, clearAllButton;
  juce::Label inputLabel, outputLabel;
  juce::ComboBox inputCombo, outputCombo;
  juce::Label statusLabel;
  juce::Viewport viewport;
  juce::Component rowContainer;
  std::vector<std::unique_ptr<RowComponent>> rows;
  std::vector<MappingRow> shownRows;
  // The identifier each combo entry was filled with (entry id k: index k - 2).
  juce::StringArray inputIds, outputIds;

private:
  void fillDeviceCombos();
  void rebuildRows();

  MidiMapper* mapper;
  MidiLearnManager* learn;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MidiConfigDialog)
};
