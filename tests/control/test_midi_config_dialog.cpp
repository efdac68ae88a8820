// The MIDI mapping dialog against a real processor's mapper: layout, rows,
// status line, learn menu, clearing, device choices, snapshots, and its
// lifetime past the window that opened it.

#include "control/midi_config_dialog.h"
#include "editor/plugin_editor.h"
#include "editor/tools_menu.h"
#include "support/chrome_fixture.h"
#include "tests/control/midi_test_util.h"

namespace
{
using namespace sorvane_test;
constexpr auto CC = MidiMsgType::CC;
constexpr auto Note = MidiMsgType::Note;

// The dialog is a member of the derived struct, so it is destroyed before the MidiRig base that
// supplies the mapper and learn manager it was given. Until open() runs the pointer is null and
// d() must not be called.
struct DialogRig : MidiRig
{
  std::unique_ptr<Hosted<MidiConfigDialog>> dialog;

  // Kept apart from construction so a test can first add devices or open an input, which the
  // dialog then finds when it is built. Passing false gives it a null learn manager.
  void open(bool withLearn = true)
  {
    dialog = std::make_unique<Hosted<MidiConfigDialog>>(mapper(), withLearn ? &learn() : nullptr);
    d().setSize(MidiConfigDialog::kWidth, MidiConfigDialog::kHeight);
  }
  MidiConfigDialog& d() { return **dialog; }
  // Returns copies of the texts, so a result stays valid after the rows are rebuilt. A row that
  // isn't there makes at() throw instead of reading past the end.
  std::vector<juce::String> rowTexts(size_t i)
  {
    auto& r = *d().rows.at(i);
    return {r.nameLabel.getText(), r.messageLabel.getText(), r.channelLabel.getText(), r.rangeLabel.getText()};
  }
  // Runs one timer step by hand before reading, so the text reflects the mapper, the learn state
  // and the test's clock at this moment. The same step also rebuilds the rows if the mappings
  // changed.
  juce::String status()
  {
    d().timerCallback();
    return d().statusLabel.getText();
  }
  // Does not run a timer step itself: call status() or timerCallback() first, or the colour
  // belongs to the previous state.
  juce::uint32 statusColour() { return d().statusLabel.findColour(juce::Label::textColourId).getARGB(); }
};

TEST(MidiConfigDialog, LayoutAt440)
{
  DialogRig r;
  r.open();
  auto& d = r.d();
  // The width of 440 less a margin of 16 on each side gives 408. Vertically the parts chain
  // together: the viewport ends at 66 + 210 = 276, the input label starts 16 below at 292, and the
  // clear button ends at 394 + 30 = 424, again 16 from the edge.
  const std::pair<juce::Component*, juce::Rectangle<int>> expected[] = {
    {&d.titleLabel, {16, 16, 300, 24}},    {&d.newLearnButton, {324, 16, 100, 24}}, {&d.viewport, {16, 66, 408, 210}},
    {&d.inputLabel, {16, 292, 408, 16}},   {&d.inputCombo, {16, 308, 408, 24}},     {&d.outputLabel, {16, 340, 408, 16}},
    {&d.outputCombo, {16, 356, 408, 18}},  {&d.statusLabel, {16, 378, 408, 16}},    {&d.clearAllButton, {344, 394, 80, 30}},
  };
  for (const auto& [c, bounds] : expected)
    EXPECT_EQ(c->getBounds(), bounds) << c->getName();
  // With no mapping the container is still one row of 24 high, because the hint takes a row. Its
  // width is 12 less than the viewport's 408.
  EXPECT_EQ(d.rowContainer.getBounds(), juce::Rectangle<int>(0, 0, 396, 24));

  r.mapper().addMapping("masterVol", 7, 1, CC);
  d.refreshMappingTable();
  auto& row = *d.rows[0];
  const int widths[] = {160, 40, 35, 70, 45, 30};
  juce::Component* columns[] = {&row.nameLabel, &row.messageLabel, &row.channelLabel, &row.rangeLabel,
                                &row.relearnButton, &row.removeButton};
  // Columns must touch without gaps, so each one starts where the widths before it end: 0, 160,
  // 200, 235, 305 and 350. The last ends at 380, inside the container's 396.
  int x = 0;
  for (int i = 0; i < 6; ++i)
  {
    EXPECT_EQ(columns[i]->getBounds(), juce::Rectangle<int>(x, 0, widths[i], 24)) << i;
    x += widths[i];
  }

  // Too small for everything: nothing gets a negative size.
  d.setSize(60, 50);
  for (auto* c : d.getChildren())
    EXPECT_TRUE(c->getWidth() >= 0 && c->getHeight() >= 0);
}

TEST(MidiConfigDialog, NamesAndRanges)
{
  // Channel numbers in ids count from 0 and in names from 1, so remoteMute_15 reads as channel 16.
  // An id that isn't recognised comes back unchanged.
  const std::pair<const char*, const char*> names[] = {
    {"remoteVol_0", "远程通道 1 音量"},  {"remotePan_2", "远程通道 3 声像"},  {"remoteMute_15", "远程通道 16 静音"},
    {"remoteSolo_9", "远程通道 10 独奏"}, {"localVol_0", "本地通道 1 音量"},   {"localPan_1", "本地通道 2 声像"},
    {"localMute_2", "本地通道 3 静音"},   {"localSolo_3", "本地通道 4 独奏"},   {"masterVol", "总控音量"},
    {"masterMute", "总控静音"},           {"metroVol", "节拍器音量"},          {"metroPan", "节拍器声像"},
    {"metroMute", "节拍器静音"},          {"somethingElse", "somethingElse"},
  };
  for (const auto& [id, name] : names)
    EXPECT_EQ(MidiConfigDialog::getDisplayNameForParam(id), u8(name)) << id;

  // Unrecognised ids fall back to 0-1. The bare "vol" shows that containing a familiar word is not
  // enough to get the volume range.
  const std::pair<const char*, const char*> ranges[] = {
    {"remoteVol_3", "0-2 音量"}, {"metroPan", "±1 声像"}, {"localMute_1", "开关"},
    {"remoteSolo_2", "开关"},    {"other", "0-1"},        {"vol", "0-1"},
  };
  for (const auto& [id, text] : ranges)
    EXPECT_EQ(MidiConfigDialog::getRangeTextForParam(id), u8(text)) << id;

  // 5 global parameters, 4 local channels with 4 controls and 16 remote channels with 4 controls:
  // 5 + 16 + 64 = 85. The local ones therefore fill 5 to 20 and the remote ones 21 to 84.
  const auto all = MidiConfigDialog::learnableParameters();
  ASSERT_EQ(all.size(), 85);
  EXPECT_EQ(all[0], "masterVol");
  EXPECT_EQ(all[5], "localVol_0");
  EXPECT_EQ(all[20], "localSolo_3");
  EXPECT_EQ(all[21], "remoteVol_0");
  EXPECT_EQ(all[84], "remoteSolo_15");
}

TEST(MidiConfigDialog, RowsFollowTheMappings)
{
  DialogRig r;
  r.open();
  // The row count can't tell an empty table from a table with one mapping, since both have one
  // row. The hidden remove button is what marks the hint.
  ASSERT_EQ(r.d().rows.size(), 1u);
  EXPECT_EQ(r.d().rows[0]->nameLabel.getText(), u8("暂无 MIDI 映射（可在推子/按钮上右键学习）"));
  EXPECT_FALSE(r.d().rows[0]->removeButton.isVisible());
  EXPECT_EQ(r.d().rows[0]->nameLabel.getWidth(), 396) << "the hint has the whole row";

  // Added out of display order on purpose: metroMute goes in first but has to show last, after
  // both CC mappings.
  r.mapper().addMapping("metroMute", 60, 10, Note);
  r.mapper().addMapping("masterVol", 7, 1, CC);
  r.mapper().addMapping("remotePan_4", 10, 2, CC);
  r.d().timerCallback(); // mappings made elsewhere show at the next tick
  ASSERT_EQ(r.d().rows.size(), 3u);
  EXPECT_EQ(r.rowTexts(0), (std::vector<juce::String>{u8("总控音量"), "CC7", "1", u8("0-2 音量")}));
  EXPECT_EQ(r.rowTexts(1), (std::vector<juce::String>{u8("远程通道 5 声像"), "CC10", "2", u8("±1 声像")}));
  EXPECT_EQ(r.rowTexts(2), (std::vector<juce::String>{u8("节拍器静音"), "N60", "10", u8("开关")}));
  // Looks the row up again at each call, so it can still be used after the rebuild below has
  // replaced the rows. Colours alternate by position, not by parameter.
  auto background = [&](size_t i) {
    return r.d().rows[i]->channelLabel.findColour(juce::Label::backgroundColourId).getARGB();
  };
  EXPECT_EQ(background(0), 0xff161c29u);
  EXPECT_EQ(background(1), 0xff080a0fu);
  EXPECT_EQ(background(2), 0xff161c29u);

  // "X": removed at once, rebuilt once the click is over.
  r.d().rows[0]->removeButton.triggerClick();
  // triggerClick only posts a message, so neither the removal nor the rebuild has happened until
  // the queue is pumped.
  pumpMessages();
  EXPECT_FALSE(r.mapper().isMapped("masterVol"));
  ASSERT_EQ(r.d().rows.size(), 2u);
  EXPECT_EQ(r.rowTexts(0)[0], u8("远程通道 5 声像"));
  EXPECT_EQ(background(0), 0xff161c29u) << "the colours shift with the rows";
  EXPECT_EQ(background(1), 0xff080a0fu);
}

TEST(MidiConfigDialog, StatusLine)
{
  DialogRig r;
  r.open();
  int64_t clock = 0;
  // Replaces the dialog's clock with a variable captured by reference, so later assignments to it
  // set the age of the last message exactly, without sleeping.
  r.d().now = [&] { return clock; };
  const auto grey = 0xff94a3b8u, green = 0xff10b981u;

  // MIDI arriving but nothing mapped: no suffix.
  EXPECT_EQ(r.status(), u8("0 项映射"));
  EXPECT_EQ(r.statusColour(), grey);

  r.mapper().addMapping("masterVol", 7, 1, CC);
  r.block({cc(1, 7, 3)});
  // The mapper stamps activity with its own clock, so the time is read back and the dialog's clock
  // is set relative to it.
  const int64_t at = r.mapper().getLastActivityMs();
  ASSERT_GE(at, 1);
  // An age of 1500 ms still counts as receiving and one of 2000 no longer does. The exact limit
  // between them is not pinned down here.
  clock = at + 1500;
  EXPECT_EQ(r.status(), u8("1 项映射 | 正在接收 MIDI"));
  clock = at + 2000;
  EXPECT_EQ(r.status(), u8("1 项映射"));

  r.mapper().addMapping("metroVol", 8, 1, CC);
  // No device was added to this rig, so the open fails and leaves the error set. At 10 ms after
  // the last message both suffixes would apply.
  r.mapper().openMidiInput("missing");
  clock = at + 10;
  EXPECT_EQ(r.status(), u8("2 项映射 | 设备错误")) << "an error outranks arriving MIDI";

  // The learn prompt replaces the whole line, count and error included. Cancelling brings the
  // error back, because learning only hid it.
  r.learn().startLearning("remotePan_2", nullptr);
  EXPECT_EQ(r.status(), u8("请移动 MIDI 控制器...（远程通道 3 声像）"));
  EXPECT_EQ(r.statusColour(), green);
  r.learn().cancelLearning("remotePan_2");
  EXPECT_EQ(r.status(), u8("2 项映射 | 设备错误"));
  EXPECT_EQ(r.statusColour(), grey);
}

// Flattens each item to "id|text|on" or "id|text|off", so one string comparison covers all three.
// The iterator does not descend into submenus by default.
std::vector<juce::String> menuLines(const juce::PopupMenu& menu)
{
  std::vector<juce::String> out;
  for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    out.push_back(juce::String(it.getItem().itemID) + "|" + it.getItem().text + "|"
                  + (it.getItem().isEnabled ? "on" : "off"));
  return out;
}

TEST(MidiConfigDialog, LearnMenuAndLearning)
{
  DialogRig r;
  r.open();
  r.mapper().addMapping("masterVol", 7, 1, CC);
  // buildLearnMenu fills this array alongside the menu: item id n stands for ids[n - 1]. masterVol
  // is already mapped, so 85 - 1 = 84 entries remain.
  juce::StringArray ids;
  auto lines = menuLines(r.d().buildLearnMenu(ids));
  ASSERT_EQ(lines.size(), 84u);
  EXPECT_EQ(lines[0], u8("1|总控静音|on"));
  EXPECT_EQ(lines[83], u8("84|远程通道 16 独奏|on"));
  EXPECT_EQ(ids[0], "masterMute");

  // 0 is what a dismissed menu returns, and 85 is one past the last id of 84. Both must be
  // rejected before they are turned into an index.
  r.d().handleLearnMenuResult(0, ids);
  r.d().handleLearnMenuResult(85, ids);
  EXPECT_FALSE(r.learn().learnState().armed);
  // With masterVol left out the list starts masterMute, metroVol, so result 2 reads ids[1].
  r.d().handleLearnMenuResult(2, ids); // "节拍器音量"
  EXPECT_EQ(r.learn().learnState().paramId, "metroVol");

  // The controller moves: the mapping appears once the timer hands it over.
  r.block({cc(3, 33, 64)});
  r.tick();
  EXPECT_TRUE(r.mapper().isMapped("metroVol"));
  ASSERT_EQ(r.d().rows.size(), 2u);
  EXPECT_EQ(r.rowTexts(1)[1], "CC33");

  // Re-learn from a row, replacing the key.
  r.d().rows[1]->relearnButton.triggerClick();
  pumpMessages();
  EXPECT_EQ(r.learn().learnState().paramId, "metroVol");
  r.block({noteOn(4, 12, 100)});
  r.tick();
  EXPECT_EQ(r.d().rows.back()->messageLabel.getText(), "N12");

  // Every parameter mapped: one disabled line.
  for (const auto& id : MidiConfigDialog::learnableParameters())
    r.mapper().addMapping(id, MidiConfigDialog::learnableParameters().indexOf(id), 5, CC);
  // Each parameter got its own controller number, 0 to 84 on channel 5, so no two compete for a
  // key. The ids left from the earlier menu must be cleared, or the filler's id 1 would still name
  // a parameter.
  EXPECT_EQ(menuLines(r.d().buildLearnMenu(ids)), std::vector<juce::String>{u8("1|全部参数已映射|off")});
  EXPECT_TRUE(ids.isEmpty());

  // Without a learn manager the menu's results do nothing.
  DialogRig plain;
  // This rig still has a learn manager of its own; only the dialog lacks one. That is why its
  // state can be checked for staying unarmed.
  plain.open(false);
  plain.d().handleLearnMenuResult(1, juce::StringArray{"masterVol"});
  plain.d().startLearningFor("masterVol");
  EXPECT_FALSE(plain.learn().learnState().armed);
}

TEST(MidiConfigDialog, ClearAllAsks)
{
  DialogRig r;
  r.open();
  r.mapper().addMapping("masterVol", 7, 1, CC);
  // Gives the table a real row first. Otherwise the single row checked at the end could be the
  // hint left from opening.
  r.d().refreshMappingTable();
  r.d().handleClearAllResult(0); // "取消"
  EXPECT_EQ(r.mapper().getMappingCount(), 1);
  r.d().handleClearAllResult(1);
  EXPECT_EQ(r.mapper().getMappingCount(), 0);
  EXPECT_EQ(r.d().rows.size(), 1u);
  EXPECT_FALSE(r.d().rows[0]->removeButton.isVisible());
}

TEST(MidiConfigDialog, DeviceEntriesOpenWhatTheyWereFilledWith)
{
  DialogRig r;
  r.devices->addInput("Pad A", "in-a");
  r.devices->addInput("Pad B", "in-b");
  r.devices->addOutput("Out", "out-1");
  // Opened before the dialog exists, so the combo has to pick the current device while it is being
  // filled.
  r.mapper().openMidiInput("in-b");
  r.open();
  auto& in = r.d().inputCombo;
  ASSERT_EQ(in.getNumItems(), 3);
  EXPECT_EQ(in.getItemText(0), u8("无"));
  EXPECT_EQ(in.getItemText(2), "Pad B");
  // Id 1 is the "none" entry and the device at index i gets i + 2, so Pad B at index 1 has id 3.
  EXPECT_EQ(in.getSelectedId(), 3);
  EXPECT_EQ(r.d().outputCombo.getSelectedId(), 1);

  // The list changes while the dialog is open: entry 2 still means Pad A.
  {
    // The list is edited directly, so its mutex is taken here; the inner scope releases it before
    // the combo makes the mapper look at the devices again.
    std::lock_guard<std::mutex> lock(r.devices->mutex);
    r.devices->inputs.clear();
    r.devices->inputs.add({"Pad C", "in-c"});
    r.devices->inputs.add({"Pad A", "in-a"});
  }
  // The synchronous notification runs the combo's handler inside this call, so the result can be
  // checked on the next line. Looking up by position would have opened Pad C, now first in the
  // list.
  in.setSelectedId(2, juce::sendNotificationSync);
  EXPECT_EQ(r.mapper().getDeviceIds().first, "in-a");
  EXPECT_TRUE(r.devices->isOpen("in-a"));
  EXPECT_FALSE(r.devices->isOpen("in-c"));
  in.setSelectedId(3, juce::sendNotificationSync); // Pad B, gone now: an error, not Pad A
  EXPECT_TRUE(r.mapper().hasDeviceError());
  EXPECT_FALSE(r.mapper().isInputOpen());
  // Choosing "none" closes the input, forgets the saved identifier and clears the error left by
  // Pad B.
  in.setSelectedId(1, juce::sendNotificationSync);
  EXPECT_EQ(r.mapper().getDeviceIds().first, "");
  EXPECT_FALSE(r.mapper().hasDeviceError());

  r.d().outputCombo.setSelectedId(2, juce::sendNotificationSync);
  EXPECT_TRUE(r.mapper().isOutputOpen());
}

TEST(MidiConfigDialog, DetachedItTouchesNothing)
{
  DialogRig r;
  r.open();
  r.mapper().addMapping("masterVol", 7, 1, CC);
  r.d().refreshMappingTable();
  // Armed while still attached, so detach() has a pending learn to cut off.
  r.d().startLearningFor("metroVol");
  r.d().detach();
  EXPECT_TRUE(r.d().isDetached());
  // A learn completing after the detach adds nothing through the dialog.
  r.block({cc(1, 9, 1)});
  r.tick();
  EXPECT_FALSE(r.mapper().isMapped("metroVol"));
  // The other ways in are tried one after another: timer, row button, confirmed clear and device
  // choice. The rows still exist after detaching, so their buttons can still be clicked.
  r.d().timerCallback();
  r.d().rows[0]->removeButton.triggerClick();
  r.d().handleClearAllResult(1);
  r.d().inputCombo.setSelectedId(1, juce::sendNotificationSync);
  pumpMessages();
  EXPECT_TRUE(r.mapper().isMapped("masterVol"));
}

// ---- snapshots ----

juce::uint32 pixel(const juce::Image& image, int x, int y) { return argbAt(image, x, y); }

TEST(MidiConfigDialog, Snapshots)
{
  DialogRig r;
  r.devices->addInput("Pad", "in-1");
  r.open();
  auto& d = r.d();

  // Runs a timer step so the picture shows the current state, then writes it at three scales. The
  // returned image is a separate one of 440 by 440, so pixel checks can use the dialog's own
  // coordinates.
  auto shoot = [&](const char* name) {
    d.timerCallback();
    for (float scale : {1.0f, 1.5f, 2.0f})
    {
      // The suffix is the scale in percent and is left out at 1.0, so 1.5 gives
      // midi_dialog_empty_150.
      const auto file = juce::String("midi_dialog_") + name + (scale == 1.0f ? "" : "_" + juce::String((int)(scale * 100)));
      const auto image = d.createComponentSnapshot(d.getLocalBounds(), true, scale);
      const auto f = screenshotFile(file);
      f.getParentDirectory().createDirectory();
      // FileOutputStream appends to an existing file, so a picture from an earlier run has to go
      // first.
      f.deleteFile();
      juce::FileOutputStream out(f);
      juce::PNGImageFormat png;
      EXPECT_TRUE(out.openedOk() && png.writeImageToStream(image, out));
    }
    return snapshot(d);
  };

  auto empty = shoot("empty");
  EXPECT_EQ(empty.getWidth(), 440);
  EXPECT_EQ(empty.getHeight(), 440);
  // Both corners lie inside the margin of 16, where no child component covers the background.
  EXPECT_EQ(pixel(empty, 4, 4), 0xff11151fu);
  EXPECT_EQ(pixel(empty, 435, 435), 0xff11151fu);

  r.mapper().addMapping("masterVol", 7, 1, CC);
  r.mapper().addMapping("remotePan_2", 20, 3, CC);
  r.mapper().addMapping("metroMute", 60, 10, Note);
  auto three = shoot("three_rows");
  // Row backgrounds just inside the top of the message column (no text there).
  const int x = 16 + 160 + 2;
  // The viewport starts at y = 66 and rows are 24 high, so row i is sampled at 66 + 24 * i + 1.
  // Three rows end at 138, and the last check at 148 falls below them.
  EXPECT_EQ(pixel(three, x, 66 + 1), 0xff161c29u);
  EXPECT_EQ(pixel(three, x, 66 + 24 + 1), 0xff080a0fu);
  EXPECT_EQ(pixel(three, x, 66 + 48 + 1), 0xff161c29u);
  EXPECT_EQ(pixel(three, x, 66 + 72 + 10), 0xff11151fu) << "below the last row: the dialog's own colour";

  r.learn().startLearning("remotePan_2", nullptr);
  shoot("learn_armed");
  EXPECT_EQ(r.statusColour(), 0xff10b981u);
  r.learn().cancelLearning("remotePan_2");

  r.mapper().openMidiInput("gone");
  shoot("device_error");
  EXPECT_TRUE(d.statusLabel.getText().endsWith(u8("设备错误")));
}

// The window closes and the processor goes while the dialog's box is still
// on the desktop: the box lives on, detached, and goes later by itself.
TEST(MidiConfigDialog, EditorAndProcessorGoWhileItIsOpen)
{
  SORVANE_REQUIRE_DISPLAY();
  auto processor = std::make_unique<LarkspanJuceProcessor>();
  auto editor = std::make_unique<LarkspanJuceEditor>(*processor);
  editor->stopTimer();
  editor->addToDesktop(0);
  editor->setVisible(true);
  makeActive(*editor);
  // Goes through the tools menu instead of building the dialog directly, so it sits in a real
  // call-out box with the lifetime that gives it.
  editor->connectionBar.handleToolsMenuResult(sorvane::tools::MidiSettings);
  pumpMessages();
  // A SafePointer turns null when its component is deleted, so the test can watch the dialog and
  // the box go without owning either.
  juce::Component::SafePointer<MidiConfigDialog> dialog = editor->connectionBar.getMidiDialog();
  ASSERT_NE(dialog.getComponent(), nullptr);
  EXPECT_EQ(dialog->getWidth(), 440);
  EXPECT_EQ(dialog->getHeight(), 440);
  juce::Component::SafePointer<juce::CallOutBox> box = dialog->findParentComponentOfClass<juce::CallOutBox>();
  ASSERT_NE(box.getComponent(), nullptr);
  EXPECT_TRUE(box->isOnDesktop());
  // Leaves a learn pending when the editor goes, so the teardown has to cope with it as well.
  dialog->startLearningFor("masterVol");

  editor->removeFromDesktop();
  editor.reset();
  ASSERT_NE(dialog.getComponent(), nullptr) << "not gone with the window";
  EXPECT_TRUE(dialog->isDetached());
  processor.reset();
  // The processor is gone, and its mapper with it. A timer step on the detached dialog must return
  // without reaching for either.
  dialog->timerCallback();
  // The box goes through the message loop, so messages are pumped until the pointer turns null.
  // The limit of 20 seconds makes a box that stays fail the test instead of hanging it.
  const auto until = juce::Time::getMillisecondCounter() + 20000;
  while (box.getComponent() != nullptr && juce::Time::getMillisecondCounter() < until)
  {
    pumpMessages();
    juce::Thread::sleep(5);
  }
  EXPECT_EQ(box.getComponent(), nullptr) << "dismissed once its owner went";
}

} // namespace
