// Editing the mapping table: each case a list of edits and the mappings
// that must result, with every table checked against the rules (one key per
// parameter, one parameter per key, the published table equal to the
// master copy and resolved for the audio thread).

#include <functional>

#include "tests/control/midi_test_util.h"

namespace
{
using namespace sorvane_test;
using Info = MidiMapper::MappingInfo;
using sorvane::midi::keyOf;

constexpr auto CC = MidiMsgType::CC;
constexpr auto Note = MidiMsgType::Note;

// Compares the parameter and all three parts of the key. Leaving out the type would let controller
// 7 and note 7 of one channel pass as equal.
bool same(const Info& a, const Info& b)
{
  return a.paramId == b.paramId && a.number == b.number && a.channel == b.channel && a.type == b.type;
}

// Text for failure messages, such as "masterVol CC7/1; metroMute N60/10; ", with the number before
// the slash and the channel after it.
std::string describe(const std::vector<Info>& list)
{
  std::string s;
  for (const auto& m : list)
    s += m.paramId.toStdString() + (m.type == CC ? " CC" : " N") + std::to_string(m.number) + "/"
         + std::to_string(m.channel) + "; ";
  return s;
}

// The rules every master copy and every published table keep.
void expectConsistent(MidiMapper& mapper, LarkspanJuceProcessor& p)
{
  const auto all = mapper.getAllMappings();
  const auto& table = mapper.publishedTable();
  // The sizes are asserted first because the loop below indexes the master copy with a running
  // counter. A longer published table would read past its end.
  ASSERT_EQ(table.byKey.size(), all.size());
  ASSERT_EQ(table.byParam.size(), all.size());
  EXPECT_EQ(mapper.getMappingCount(), (int)all.size());
  // Lies below the smallest key, 0 (controller 0 on channel 1), so that the strict comparison in
  // the loop also holds for the first entry.
  int previousKey = -1;
  size_t i = 0;
  for (const auto& [key, m] : table.byKey)
  {
    // Both lists are walked in step, which works only because getAllMappings() returns its entries
    // in key order, like the published table.
    EXPECT_TRUE(same(m, all[i++])) << "published table differs from the master copy";
    EXPECT_EQ(key, keyOf(m.number, m.channel, m.type));
    ASSERT_EQ(table.byParam.count(m.paramId), 1u);
    EXPECT_EQ(table.byParam.at(m.paramId), key);
    EXPECT_TRUE(mapper.isMapped(m.paramId));
    // Strictly ascending keys also rule out a repeated one.
    EXPECT_GT(key, previousKey);
    previousKey = key;
  }
  // The audio thread's view: exactly the mapped keys, each resolved.
  ASSERT_EQ(table.keys.size(), all.size());
  // keys lists what is mapped, while targets is indexed by the key itself. Each listed key must
  // lead to the very parameter object the processor finds under the mapping's id.
  for (size_t k = 0; k < table.keys.size(); ++k)
  {
    const int key = table.keys[k];
    const auto& target = table.targets[(size_t)key];
    const auto& m = table.byKey.at(key);
    EXPECT_EQ(target.parameter, p.parameters.getParameter(m.paramId));
    EXPECT_EQ(target.isSwitch, dynamic_cast<juce::AudioParameterBool*>(target.parameter) != nullptr);
  }
  // The other direction: the loop above shows that the listed keys are resolved, this count that
  // no other place in targets holds a parameter. A target left behind by a removed or moved
  // mapping would make the sum too large.
  int resolved = 0;
  for (const auto& t : table.targets)
    resolved += t.parameter != nullptr ? 1 : 0;
  EXPECT_EQ(resolved, (int)all.size());
}

// One row of the table. The address of the published table is taken between setUp and edit, so
// what setUp publishes does not count.
struct EditCase
{
  const char* name;
  std::function<void(MidiMapper&)> setUp;   // runs first, not judged
  std::function<void(MidiMapper&)> edit;    // judged: published or not
  // In key order, not in order of adding: controllers before notes, then by channel, then by
  // number.
  std::vector<Info> expected;
  // False for refused edits and for those that change nothing, which must leave the published
  // table object in place.
  bool publishes;
};

TEST(MidiMappingTable, EditsAsATable)
{
  auto none = [](MidiMapper&) {};
  // The start for most refusals. With two mappings present, a refused edit that still removed or
  // moved something would show. The channel 0 and 17 rows use masterVol itself, whose old key must
  // survive the failed move.
  auto two = [](MidiMapper& m) {
    m.addMapping("masterVol", 7, 1, CC);
    m.addMapping("metroMute", 60, 10, Note);
  };
  const EditCase cases[] = {
    {"add", none, [](MidiMapper& m) { m.addMapping("masterVol", 7, 1, CC); }, {{"masterVol", 7, 1, CC}}, true},
    {"a key changes hands", [](MidiMapper& m) { m.addMapping("masterVol", 7, 1, CC); },
     [](MidiMapper& m) { m.addMapping("metroVol", 7, 1, CC); }, {{"metroVol", 7, 1, CC}}, true},
    {"a parameter moves and frees its old key", [](MidiMapper& m) { m.addMapping("masterVol", 7, 1, CC); },
     [](MidiMapper& m) { m.addMapping("masterVol", 8, 1, CC); }, {{"masterVol", 8, 1, CC}}, true},
    {"a move onto another's key takes it", two, [](MidiMapper& m) { m.addMapping("masterVol", 60, 10, Note); },
     {{"masterVol", 60, 10, Note}}, true},
    {"controller and note of one number are two keys", [](MidiMapper& m) { m.addMapping("masterVol", 7, 1, CC); },
     [](MidiMapper& m) { m.addMapping("metroVol", 7, 1, Note); }, {{"masterVol", 7, 1, CC}, {"metroVol", 7, 1, Note}},
     true},
    {"channel 16, number 127", none, [](MidiMapper& m) { m.addMapping("remoteSolo_15", 127, 16, Note); },
     {{"remoteSolo_15", 127, 16, Note}}, true},
    {"number 128", two, [](MidiMapper& m) { m.addMapping("metroVol", 128, 1, CC); },
     {{"masterVol", 7, 1, CC}, {"metroMute", 60, 10, Note}}, false},
    {"number -1", two, [](MidiMapper& m) { m.addMapping("metroVol", -1, 1, CC); },
     {{"masterVol", 7, 1, CC}, {"metroMute", 60, 10, Note}}, false},
    {"channel 0", two, [](MidiMapper& m) { m.addMapping("masterVol", 7, 0, CC); },
     {{"masterVol", 7, 1, CC}, {"metroMute", 60, 10, Note}}, false},
    {"channel 17", two, [](MidiMapper& m) { m.addMapping("masterVol", 7, 17, CC); },
     {{"masterVol", 7, 1, CC}, {"metroMute", 60, 10, Note}}, false},
    {"empty id", two, [](MidiMapper& m) { m.addMapping("", 9, 1, CC); },
     {{"masterVol", 7, 1, CC}, {"metroMute", 60, 10, Note}}, false},
    {"an id naming no parameter cannot take a key", two, [](MidiMapper& m) { m.addMapping("remoteVol_16", 7, 1, CC); },
     {{"masterVol", 7, 1, CC}, {"metroMute", 60, 10, Note}}, false},
    {"an unknown type", two, [](MidiMapper& m) { m.addMapping("metroVol", 1, 1, (MidiMsgType)2); },
     {{"masterVol", 7, 1, CC}, {"metroMute", 60, 10, Note}}, false},
    {"remove", two, [](MidiMapper& m) { m.removeMapping("masterVol"); }, {{"metroMute", 60, 10, Note}}, true},
    {"remove an unmapped parameter", two, [](MidiMapper& m) { m.removeMapping("metroVol"); },
     {{"masterVol", 7, 1, CC}, {"metroMute", 60, 10, Note}}, false},
    {"clear", two, [](MidiMapper& m) { m.clearAllMappings(); }, {}, true},
    {"restore replaces everything, skipping what is invalid", two,
     [](MidiMapper& m) {
       // Only the last of the seven entries is valid. The others have an empty or unknown id, a
       // number outside 0..127 or a channel outside 1..16. The two mappings from the setup go all
       // the same, since a restore does not merge.
       m.restoreMappings({{"", 1, 1, CC},
                          {"nope", 2, 1, CC},
                          {"metroVol", 128, 1, CC},
                          {"metroVol", -1, 1, CC},
                          {"metroVol", 3, 0, CC},
                          {"metroVol", 3, 17, CC},
                          {"localPan_2", 3, 2, CC}});
     },
     {{"localPan_2", 3, 2, CC}}, true},
    {"restore: a repeated parameter keeps its last key only", none,
     [](MidiMapper& m) { m.restoreMappings({{"masterVol", 1, 1, CC}, {"masterVol", 2, 1, CC}}); },
     {{"masterVol", 2, 1, CC}}, true},
    {"restore: a repeated key belongs to the last entry", none,
     [](MidiMapper& m) { m.restoreMappings({{"masterVol", 1, 1, CC}, {"metroVol", 1, 1, CC}}); },
     {{"metroVol", 1, 1, CC}}, true},
    {"restore of an empty list", two, [](MidiMapper& m) { m.restoreMappings({}); }, {}, true},
  };

  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    MidiRig rig;
    auto& mapper = rig.mapper();
    c.setUp(mapper);
    // A publication puts another table object in place, so the address tells whether the edit
    // published. Comparing contents could not tell a refused edit from one that republished the
    // same mappings.
    const auto* before = &mapper.publishedTable();
    c.edit(mapper);
    const auto after = mapper.getAllMappings();
    // Asserted because the loop below indexes expected by the positions of after.
    ASSERT_EQ(after.size(), c.expected.size()) << describe(after);
    for (size_t i = 0; i < after.size(); ++i)
      EXPECT_TRUE(same(after[i], c.expected[i])) << describe(after);
    EXPECT_EQ(&mapper.publishedTable() != before, c.publishes);
    // Runs after refused edits too, so a half-applied one would be caught even where the list of
    // mappings looks right.
    expectConsistent(mapper, rig.p());
  }
}

TEST(MidiMappingTable, MappingQueriesOfTheControls)
{
  MidiRig rig;
  auto& m = rig.mapper();
  for (const char* id : {"masterVol", "metroPan", "localSolo_3", "remoteSolo_15"})
    EXPECT_TRUE(m.canMap(id)) << id;
  // Ids must match exactly: the remote slots end at 15, case counts, and a trailing space is not
  // trimmed.
  for (const char* id : {"", "remoteVol_16", "MasterVol", "masterVol "})
    EXPECT_FALSE(m.canMap(id)) << id;
  EXPECT_FALSE(m.isMapped("masterVol"));
  m.addMapping("masterVol", 7, 1, CC);
  EXPECT_TRUE(m.isMapped("masterVol"));
  EXPECT_FALSE(m.isMapped("metroVol"));
}

// More parameters than keys, so the 4096 limit can be reached at all (the
// processor has 85, one key each).
TEST(MidiMappingTable, TheLimitOf4096RefusesAdditionsAndMoves)
{
  MidiRig rig;
  // Declared before the mapper and so destroyed after it, because the mapper's tables hold
  // pointers to this parameter.
  juce::AudioParameterFloat extra(juce::ParameterID{"extra", 1}, "extra", 0.0f, 1.0f, 0.0f);
  // The third argument replaces the lookup of ids. All ids that start with "p", and "q", lead to
  // the same parameter object. That is enough to fill every key, because the one-key rule goes by
  // id, not by object.
  MidiMapper mapper(rig.p(), nullptr, [&](const juce::String& id) -> juce::RangedAudioParameter* {
    return id.startsWith("p") || id == "q" ? &extra : nullptr;
  });
  mapper.stopTimer();

  std::vector<Info> list;
  // Two types, 16 channels and 128 numbers make 4096 keys, and the loop uses each once. Key 5, for
  // example, becomes "p5" on controller 5 of channel 1.
  for (int key = 0; key < 4096; ++key)
    list.push_back({"p" + juce::String(key), sorvane::midi::numberOfKey(key), sorvane::midi::channelOfKey(key),
                    sorvane::midi::typeOfKey(key)});
  list.push_back({"q", 1, 1, CC}); // past the limit: skipped
  mapper.restoreMappings(list);
  ASSERT_EQ(mapper.getMappingCount(), 4096);
  EXPECT_FALSE(mapper.isMapped("q"));
  EXPECT_EQ(mapper.publishedTable().keys.size(), 4096u);

  const auto* table = &mapper.publishedTable();
  // Refused although taking p5's key would have left the count at 4096: at the limit the mapper
  // does not weigh what an edit would free. The move below is refused in the same way, even though
  // p0 is already mapped.
  mapper.addMapping("q", 5, 1, CC);  // a new parameter
  mapper.addMapping("p0", 9, 3, CC); // only a move
  EXPECT_EQ(&mapper.publishedTable(), table) << "nothing published";
  const auto all = mapper.getAllMappings();
  ASSERT_EQ(all.size(), 4096u);
  // With every key in use and the list in key order, the index equals the key. Entries 0 and 5
  // therefore show that p0 did not move and p5 kept its key.
  EXPECT_TRUE(same(all[0], {"p0", 0, 1, CC}));
  EXPECT_TRUE(same(all[5], {"p5", 5, 1, CC}));

  // One removed: additions work again.
  mapper.removeMapping("p5");
  // The removal left 4095 mappings and key 5 free, so q fits and brings the count back to the
  // limit.
  mapper.addMapping("q", 5, 1, CC);
  EXPECT_TRUE(mapper.isMapped("q"));
  EXPECT_EQ(mapper.getMappingCount(), 4096);
}

} // namespace
