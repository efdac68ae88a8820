// Mappings and MIDI devices in the processor's saved state: written from
// the mapper every time, read back under the editing rules, never left in
// the parameter tree.

#include "tests/control/midi_test_util.h"

namespace
{
using namespace sorvane_test;
constexpr auto CC = MidiMsgType::CC;
constexpr auto Note = MidiMsgType::Note;

// Saves the way a host does, through the binary block, and parses that block back. The checks
// therefore see what a host would store, not the live tree.
std::unique_ptr<juce::XmlElement> saved(LarkspanJuceProcessor& p)
{
  juce::MemoryBlock block;
  p.getStateInformation(block);
  return juce::AudioProcessor::getXmlFromBinary(block.getData(), (int)block.getSize());
}

void restore(LarkspanJuceProcessor& p, const juce::XmlElement& xml)
{
  juce::MemoryBlock block;
  juce::AudioProcessor::copyXmlToBinary(xml, block);
  p.setStateInformation(block.getData(), (int)block.getSize());
}

// Counts direct children only. getChildByName() returns just the first match, so a second list
// beside it would go unnoticed without this count.
int mappingLists(const juce::XmlElement& xml)
{
  int n = 0;
  for (auto* child : xml.getChildIterator())
    n += child->hasTagName("MidiMappings") ? 1 : 0;
  return n;
}

// One mapping per line, such as "metroMute N60/10", in the order the mapper lists them, which is
// key order.
std::vector<std::string> lines(const std::vector<MidiMapper::MappingInfo>& list)
{
  std::vector<std::string> out;
  for (const auto& m : list)
    out.push_back(m.paramId.toStdString() + (m.type == CC ? " CC" : " N") + std::to_string(m.number) + "/"
                  + std::to_string(m.channel));
  return out;
}

TEST(MidiState, WrittenFromTheMapperEveryTime)
{
  MidiRig rig;
  auto empty = saved(rig.p());
  // An empty mapper still writes its list. The difference matters on restore, where a state
  // without a list leaves the mappings as they are.
  ASSERT_EQ(mappingLists(*empty), 1);
  EXPECT_EQ(empty->getChildByName("MidiMappings")->getNumChildElements(), 0);

  // A list that found its way into the tree is not what gets saved.
  juce::ValueTree stray("MidiMappings");
  // A complete, valid entry for metroVol on controller 3. Were the tree's list saved, there would
  // be a second list or a third mapping below.
  juce::ValueTree entry("Mapping");
  entry.setProperty("paramId", "metroVol", nullptr);
  entry.setProperty("cc", 3, nullptr);
  entry.setProperty("channel", 1, nullptr);
  stray.appendChild(entry, nullptr);
  rig.p().parameters.state.appendChild(stray, nullptr);

  rig.mapper().addMapping("masterVol", 7, 1, CC);
  rig.mapper().addMapping("metroMute", 60, 10, Note);
  auto xml = saved(rig.p());
  ASSERT_EQ(mappingLists(*xml), 1);
  const auto* list = xml->getChildByName("MidiMappings");
  ASSERT_EQ(list->getNumChildElements(), 2);
  const auto* first = list->getChildElement(0);
  EXPECT_EQ(first->getTagName(), "Mapping");
  EXPECT_EQ(first->getStringAttribute("paramId"), "masterVol");
  EXPECT_EQ(first->getIntAttribute("cc"), 7);
  EXPECT_EQ(first->getIntAttribute("channel"), 1);
  // Only notes carry a type. An entry without one is read back as a controller.
  EXPECT_FALSE(first->hasAttribute("type"));
  EXPECT_EQ(list->getChildElement(1)->getStringAttribute("type"), "note");
}

TEST(MidiState, RoundTripWithDevicesAndNothingLeftInTheTree)
{
  MidiRig source;
  source.devices->addInput("Pad", "in-7");
  source.devices->addOutput("Pad out", "out-7");
  source.mapper().addMapping("masterVol", 7, 1, CC);
  source.mapper().addMapping("metroMute", 60, 10, Note);
  ASSERT_TRUE(source.mapper().openMidiInput("in-7"));
  ASSERT_TRUE(source.mapper().openMidiOutput("Pad out")); // by name: its identifier is saved
  auto xml = saved(source.p());
  EXPECT_EQ(xml->getStringAttribute("midiInputDeviceId"), "in-7");
  EXPECT_EQ(xml->getStringAttribute("midiOutputDeviceId"), "out-7");

  MidiRig target;
  // The restore looks for the saved "in-7". The name "Pad" is not part of the saved state, so this
  // device is not opened in its place.
  target.devices->addInput("Pad", "in-9"); // a new session: another identifier, the same name
  target.devices->addOutput("Pad out", "out-7");
  restore(target.p(), *xml);
  EXPECT_EQ(lines(target.mapper().getAllMappings()), lines(source.mapper().getAllMappings()));
  // The list is taken out of the tree once read, so the mapper stays the only holder of the
  // mappings.
  EXPECT_FALSE(target.p().parameters.state.getChildWithName("MidiMappings").isValid());
  EXPECT_FALSE(target.mapper().isInputOpen()) << "in-7 is gone and no device is named so";
  EXPECT_TRUE(target.mapper().isOutputOpen());
  EXPECT_FALSE(target.mapper().hasDeviceError()) << "the output, opened last, succeeded";
  EXPECT_EQ(target.mapper().getDeviceIds().first, "in-7") << "kept until the user picks another";

  // Saved again as chosen; "无" in the dialog forgets it.
  EXPECT_EQ(saved(target.p())->getStringAttribute("midiInputDeviceId"), "in-7");
  // Closing also forgets the remembered identifier, unlike a failed opening, which keeps it for
  // the next save.
  target.mapper().closeMidiInput();
  EXPECT_EQ(saved(target.p())->getStringAttribute("midiInputDeviceId"), "");
}

TEST(MidiState, SavedEntriesReadUnderTheEditingRules)
{
  MidiRig rig;
  // Starts from a real save with an empty list, so everything around the entries is valid. The
  // list pointer belongs to xml and is good only while xml lives.
  auto xml = saved(rig.p());
  auto* list = xml->getChildByName("MidiMappings");
  // Sets attributes as raw text, so that entries can lack a field or hold something that is not a
  // number.
  auto add = [&](std::initializer_list<std::pair<const char*, const char*>> attributes) {
    auto* m = list->createNewChildElement("Mapping");
    for (const auto& [name, value] : attributes) m->setAttribute(name, value);
  };
  // An entry missing its id, number or channel is skipped as a whole; no default is put in for the
  // missing part.
  add({{"cc", "1"}, {"channel", "1"}});                                 // no parameter
  add({{"paramId", "masterVol"}, {"channel", "1"}});                    // no number
  add({{"paramId", "masterVol"}, {"cc", "2"}});                         // no channel
  add({{"paramId", "remoteVol_16"}, {"cc", "3"}, {"channel", "1"}});    // no such parameter
  add({{"paramId", "metroVol"}, {"cc", "4"}, {"channel", "2"}, {"type", "Note"}}); // only "note" is a note
  add({{"paramId", "metroPan"}, {"cc", "5"}, {"channel", "2"}, {"type", "note"}});
  // Same note and channel as the entry before. Entries are applied in file order and the later one
  // wins, so metroPan ends up with no mapping.
  add({{"paramId", "masterMute"}, {"cc", "5"}, {"channel", "2"}, {"type", "note"}}); // takes metroPan's key
  // Text with no leading digits converts to 0, which is a valid number, so this entry is kept as
  // controller 0 on channel 3.
  add({{"paramId", "localVol_1"}, {"cc", "x9"}, {"channel", "3"}});     // "x9" reads as 0
  list->createNewChildElement("Other")->setAttribute("paramId", "localVol_2");

  rig.mapper().addMapping("localSolo_0", 99, 9, CC); // replaced by the restore
  restore(rig.p(), *xml);
  // In key order, not file order: controllers before notes, and channel 2 before channel 3 even
  // though controller 4 is above controller 0.
  EXPECT_EQ(lines(rig.mapper().getAllMappings()),
            (std::vector<std::string>{"metroVol CC4/2", "localVol_1 CC0/3", "masterMute N5/2"}));
}

TEST(MidiState, WithoutAListTheMappingsAndDevicesStay)
{
  MidiRig rig;
  rig.devices->addInput("Pad", "in-1");
  rig.mapper().addMapping("masterVol", 7, 1, CC);
  auto xml = saved(rig.p());
  xml->deleteAllChildElementsWithTagName("MidiMappings");
  // Names a device that is present and could be opened. It still stays closed, because without a
  // mapping list the restore does not act on the device attributes either.
  xml->setAttribute("midiInputDeviceId", "in-1");
  restore(rig.p(), *xml);
  EXPECT_EQ(rig.mapper().getMappingCount(), 1);
  EXPECT_FALSE(rig.mapper().isInputOpen());
}

} // namespace
