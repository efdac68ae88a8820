/*
 * Shows the mapper's table as rows of labels and buttons and turns clicks into calls on the mapper
 * or the learn manager. A timer takes a fresh copy of the mappings, and the row components are
 * rebuilt only when that copy differs from shownRows; the same tick then writes the status line.
 * Rebuilding deletes the old rows with their buttons. The handlers test mapper or learn for null
 * before using it, because detach() clears both while the dialog may still be on screen.
 */
#include "control/midi_config_dialog.h"

#include "control/midi_mapper.h"
#include "ui/ui_font.h"

namespace
{
// The literals below hold UTF-8 Chinese text, which juce::String's plain const char* constructor
// does not decode.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

constexpr juce::uint32 kBackground = 0xff11151f;
constexpr juce::uint32 kButton = 0xff161c29;
constexpr juce::uint32 kText = 0xffeef2f8;
constexpr juce::uint32 kSecondary = 0xff94a3b8;
constexpr juce::uint32 kGreen = 0xff10b981;
constexpr juce::uint32 kRed = 0xfff43f5e;
constexpr juce::uint32 kRowEven = 0xff161c29;
constexpr juce::uint32 kRowOdd = 0xff080a0f;

// The on and off text colours are the same, so the toggle state never changes the look.
void styleButton(juce::TextButton& b, juce::uint32 background, juce::uint32 text)
{
  b.setColour(juce::TextButton::buttonColourId, juce::Colour(background));
  b.setColour(juce::TextButton::textColourOffId, juce::Colour(text));
  b.setColour(juce::TextButton::textColourOnId, juce::Colour(text));
}

void styleLabel(juce::Label& l, const juce::Font& font, juce::uint32 text, juce::Justification j)
{
  l.setFont(font);
  l.setColour(juce::Label::textColourId, juce::Colour(text));
  l.setJustificationType(j);
}

void styleCombo(juce::ComboBox& c)
{
  c.setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xff0d111a));
  c.setColour(juce::ComboBox::textColourId, juce::Colour(kText));
  c.setColour(juce::ComboBox::outlineColourId, juce::Colour(0xff232b3c));
}

// Takes `amount` from the top (or bottom) of `area`, never more than is left.
juce::Rectangle<int> takeTop(juce::Rectangle<int>& area, int amount)
{
  return area.removeFromTop(juce::jlimit(0, area.getHeight(), amount));
}
juce::Rectangle<int> takeBottom(juce::Rectangle<int>& area, int amount)
{
  return area.removeFromBottom(juce::jlimit(0, area.getHeight(), amount));
}
juce::Rectangle<int> takeLeft(juce::Rectangle<int>& area, int amount)
{
  return area.removeFromLeft(juce::jlimit(0, area.getWidth(), amount));
}
juce::Rectangle<int> takeRight(juce::Rectangle<int>& area, int amount)
{
  return area.removeFromRight(juce::jlimit(0, area.getWidth(), amount));
}

// The slot or channel number at the end of an id, plus one.
juce::String shownNumber(const juce::String& id)
{
  // Ids count from 0 and the display from 1: "remoteVol_3" leaves "3" after the last underscore
  // and gives "4".
  return juce::String(id.fromLastOccurrenceOf("_", false, false).getIntValue() + 1);
}

// Entry id 1 is "none" and the device at index i gets id i + 2, since ComboBox keeps 0 for
// "nothing selected". ids must stay in step with the entries: handleDeviceChoice() finds the
// device by this offset.
void fillCombo(juce::ComboBox& combo, juce::StringArray& ids, const juce::Array<juce::MidiDeviceInfo>& devices,
               const juce::String& chosen)
{
  // Silent, as are the selections below: a notification would reach handleDeviceChoice() and open
  // or close a device merely because the list was filled.
  combo.clear(juce::dontSendNotification);
  ids.clear();
  combo.addItem(u8("无"), 1);
  for (const auto& d : devices)
  {
    ids.add(d.identifier);
    combo.addItem(d.name, ids.size() + 1);
  }
  // A chosen device that is not in the list matches neither branch, so the combo stays without a
  // selection instead of claiming "none".
  if (chosen.isEmpty())
    combo.setSelectedId(1, juce::dontSendNotification);
  else if (const int at = ids.indexOf(chosen); at >= 0)
    combo.setSelectedId(at + 2, juce::dontSendNotification);
}
} // namespace

// The children start hidden, and rebuildRows() shows those it fills; a hint row therefore shows
// its name label alone.
MidiConfigDialog::RowComponent::RowComponent()
{
  for (auto* l : {&nameLabel, &messageLabel, &channelLabel, &rangeLabel})
    addChildComponent(*l);
  addChildComponent(relearnButton);
  addChildComponent(removeButton);
}

void MidiConfigDialog::RowComponent::resized()
{
  auto area = getLocalBounds();
  // The fixed columns add up to 380 px. At the dialog's width of 440 a row is 440 - 32 - 12 = 396
  // px wide, so they all fit. In a hint row the name takes everything and the other columns get
  // width 0.
  nameLabel.setBounds(takeLeft(area, hintOnly ? area.getWidth() : 160));
  messageLabel.setBounds(takeLeft(area, 40));
  channelLabel.setBounds(takeLeft(area, 35));
  rangeLabel.setBounds(takeLeft(area, 70));
  relearnButton.setBounds(takeLeft(area, 45));
  removeButton.setBounds(takeLeft(area, 30));
}

// The mapper comes as a reference, so it is there at construction, but is kept as a pointer for
// detach() to clear. A replacement for now must count on the same clock as the mapper's
// getLastActivityMs().
MidiConfigDialog::MidiConfigDialog(MidiMapper& m, MidiLearnManager* l)
  : now(sorvane::midi::monotonicMs), mapper(&m), learn(l)
{
  titleLabel.setText(u8("MIDI 映射管理"), juce::dontSendNotification);
  styleLabel(titleLabel, sorvane::uiFont(15.0f, true), 0xfff8fafc, juce::Justification::centredLeft);

  newLearnButton.setButtonText(u8("新建学习..."));
  styleButton(newLearnButton, kButton, kGreen);
  newLearnButton.setTooltip(u8("选择参数并开始 MIDI 学习"));
  newLearnButton.onClick = [this] { showLearnMenu(); };

  clearAllButton.setButtonText(u8("全部清除"));
  styleButton(clearAllButton, kButton, kRed);
  clearAllButton.onClick = [this] { showClearAllConfirmation(); };

  inputLabel.setText(u8("MIDI 输入设备"), juce::dontSendNotification);
  outputLabel.setText(u8("MIDI 输出设备"), juce::dontSendNotification);
  for (auto* label : {&inputLabel, &outputLabel})
    styleLabel(*label, sorvane::uiFont(11.0f, false), kText, juce::Justification::centredLeft);
  styleCombo(inputCombo);
  styleCombo(outputCombo);

  statusLabel.setFont(juce::Font(9.0f));
  statusLabel.setColour(juce::Label::textColourId, juce::Colour(kSecondary));

  for (juce::Component* c : std::initializer_list<juce::Component*>{&titleLabel, &newLearnButton, &clearAllButton,
                                                                    &inputLabel, &inputCombo, &outputLabel,
                                                                    &outputCombo, &statusLabel, &viewport})
    addAndMakeVisible(c);
  // False: the viewport must not delete rowContainer, which is a member of the dialog.
  viewport.setViewedComponent(&rowContainer, false);
  viewport.setScrollBarsShown(true, false);

  fillDeviceCombos();
  inputCombo.onChange = [this] { handleDeviceChoice(true); };
  outputCombo.onChange = [this] { handleDeviceChoice(false); };

  // Builds the first rows at once instead of leaving the table empty until the first timer tick.
  refreshMappingTable();
  startTimer(kRefreshMs);
}

MidiConfigDialog::~MidiConfigDialog()
{
  stopTimer();
  // Members are destroyed in reverse order, rowContainer before viewport, so the viewport lets go
  // of it first.
  viewport.setViewedComponent(nullptr, false);
}

// Null pointers are the mark of a detached dialog. The labels and rows keep their last content,
// and later actions stop at the null checks.
void MidiConfigDialog::detach()
{
  stopTimer();
  mapper = nullptr;
  learn = nullptr;
}

// Called only from the constructor, so it needs no null check, and the lists stay as they were
// when the dialog was built. In the pair, first is the input and second the output.
void MidiConfigDialog::fillDeviceCombos()
{
  const auto chosen = mapper->getDeviceIds();
  fillCombo(inputCombo, inputIds, mapper->availableInputs(), chosen.first);
  fillCombo(outputCombo, outputIds, mapper->availableOutputs(), chosen.second);
}

void MidiConfigDialog::paint(juce::Graphics& g) { g.fillAll(juce::Colour(kBackground)); }

void MidiConfigDialog::resized()
{
  auto area = getLocalBounds().reduced(16);
  // The constructor's first rebuild calls resized() before the dialog has a size. The width and
  // height must not be negative here, as the take helpers use them as the upper limit of jlimit.
  area.setSize(juce::jmax(getWidth() - 32, 0), juce::jmax(getHeight() - 32, 0));

  auto header = takeTop(area, 24);
  newLearnButton.setBounds(takeRight(header, 100));
  takeRight(header, 8);
  titleLabel.setBounds(header);
  takeTop(area, 8);

  // The bottom parts are cut off before the list, which gets what is left. At 440 px the area is
  // 408 high; the header takes 32, footer and status 50, the devices 90 and the gaps 26, leaving
  // 210 px, or 8.75 rows, before it scrolls.
  auto footer = takeBottom(area, 30);
  clearAllButton.setBounds(takeRight(footer, 80));
  statusLabel.setBounds(takeBottom(area, 16));
  takeBottom(area, 4);

  auto devices = takeBottom(area, 90);
  takeTop(devices, 8);
  inputLabel.setBounds(takeTop(devices, 16));
  inputCombo.setBounds(takeTop(devices, 24));
  takeTop(devices, 8);
  outputLabel.setBounds(takeTop(devices, 16));
  outputCombo.setBounds(takeTop(devices, 24));

  takeBottom(area, 8);
  takeTop(area, 18);
  viewport.setBounds(area);

  const int shown = juce::jmax((int)rows.size(), 1);
  // The container is as tall as its rows, whatever the viewport shows: 10 mappings make 240 px.
  // The 12 px kept free at the right are where the vertical scroll bar appears.
  rowContainer.setBounds(0, 0, juce::jmax(area.getWidth() - 12, 0), kRowHeight * shown);
  for (size_t i = 0; i < rows.size(); ++i)
    rows[i]->setBounds(0, kRowHeight * (int)i, rowContainer.getWidth(), kRowHeight);
}

// Tries the numbered families by prefix, then the fixed ids by exact match. "localPan_0" becomes
// "本地通道 1 声像". No prefix begins another, so their order does not matter.
juce::String MidiConfigDialog::getDisplayNameForParam(const juce::String& id)
{
  struct Family
  {
    const char* prefix;
    const char* text;
  };
  static const Family families[] = {
    {"remoteVol_", "远程通道 %s 音量"}, {"remotePan_", "远程通道 %s 声像"}, {"remoteMute_", "远程通道 %s 静音"},
    {"remoteSolo_", "远程通道 %s 独奏"}, {"localVol_", "本地通道 %s 音量"}, {"localPan_", "本地通道 %s 声像"},
    {"localMute_", "本地通道 %s 静音"}, {"localSolo_", "本地通道 %s 独奏"},
  };
  for (const auto& f : families)
    if (id.startsWith(f.prefix)) return u8(f.text).replace("%s", shownNumber(id));

  static const std::pair<const char*, const char*> fixed[] = {
    {"masterVol", "总控音量"}, {"masterMute", "总控静音"}, {"metroVol", "节拍器音量"},
    {"metroPan", "节拍器声像"}, {"metroMute", "节拍器静音"},
  };
  for (const auto& [name, text] : fixed)
    if (id == name) return u8(text);
  // An unknown id is shown as it is, so its mapping can still be recognised and removed.
  return id;
}

// Goes by a case-sensitive part of the id, so "masterVol", "metroVol" and "localVol_2" share one
// text. It is a label only: nothing in this dialog scales a value by it.
juce::String MidiConfigDialog::getRangeTextForParam(const juce::String& id)
{
  if (id.contains("Vol")) return u8("0-2 音量");
  if (id.contains("Pan")) return u8("±1 声像");
  if (id.contains("Mute") || id.contains("Solo")) return u8("开关");
  return "0-1";
}

// 5 fixed ids, 4 local channels with 4 controls and 16 remote slots with 4 controls: 5 + 16 + 64 =
// 85. The controls of one channel stay together, and the numbers in the ids start at 0.
juce::StringArray MidiConfigDialog::learnableParameters()
{
  juce::StringArray ids{"masterVol", "masterMute", "metroVol", "metroPan", "metroMute"};
  for (int c = 0; c < 4; ++c)
    for (const char* f : {"localVol_", "localPan_", "localMute_", "localSolo_"})
      ids.add(f + juce::String(c));
  for (int s = 0; s < 16; ++s)
    for (const char* f : {"remoteVol_", "remotePan_", "remoteMute_", "remoteSolo_"})
      ids.add(f + juce::String(s));
  return ids;
}

void MidiConfigDialog::refreshMappingTable()
{
  if (mapper == nullptr) return;
  std::vector<MappingRow> current;
  for (const auto& m : mapper->getAllMappings())
    current.push_back({m.paramId, m.number, m.channel, m.type});
  // The rows test matters on the first call: with no mappings both lists are empty and equal, and
  // without it the hint row would never be built. The comparison includes the order, so a
  // reordered table is rebuilt too.
  if (current == shownRows && !rows.empty()) return;
  shownRows = std::move(current);
  rebuildRows();
}

void MidiConfigDialog::rebuildRows()
{
  // The container only points at the rows; the vector owns them, and clearing it deletes them.
  rowContainer.removeAllChildren();
  rows.clear();

  if (shownRows.empty())
  {
    auto row = std::make_unique<RowComponent>();
    row->hintOnly = true;
    row->nameLabel.setText(u8("暂无 MIDI 映射（可在推子/按钮上右键学习）"), juce::dontSendNotification);
    styleLabel(row->nameLabel, sorvane::uiFont(12.0f, false), kSecondary, juce::Justification::centred);
    row->nameLabel.setVisible(true);
    rows.push_back(std::move(row));
  }

  for (size_t i = 0; i < shownRows.size(); ++i)
  {
    const auto& m = shownRows[i];
    const juce::Colour c(i % 2 == 0 ? kRowEven : kRowOdd);
    auto row = std::make_unique<RowComponent>();
    // The label gets the stripe's colour as its own background, so the columns together form the
    // band of the row.
    auto text = [&](juce::Label& l, const juce::String& s, float height, juce::uint32 colour, juce::Justification j) {
      l.setText(s, juce::dontSendNotification);
      styleLabel(l, juce::Font(height), colour, j);
      l.setColour(juce::Label::backgroundColourId, c);
      l.setVisible(true);
    };
    text(row->nameLabel, getDisplayNameForParam(m.paramId), 12.0f, kText, juce::Justification::centredLeft);
    // Controller 7 reads "CC7", note 60 reads "N60".
    text(row->messageLabel, (m.type == MidiMsgType::CC ? "CC" : "N") + juce::String(m.number), 12.0f, kText,
         juce::Justification::centred);
    text(row->channelLabel, juce::String(m.channel), 12.0f, kText, juce::Justification::centred);
    text(row->rangeLabel, getRangeTextForParam(m.paramId), 10.0f, kSecondary, juce::Justification::centred);

    row->relearnButton.setButtonText("L");
    styleButton(row->relearnButton, c.getARGB(), kGreen);
    row->relearnButton.setTooltip("Re-learn MIDI for this parameter");
    // The id is copied into the handler because m refers into shownRows, which a later refresh
    // replaces.
    row->relearnButton.onClick = [this, id = m.paramId] { startLearningFor(id); };
    row->removeButton.setButtonText("X");
    styleButton(row->removeButton, c.getARGB(), kRed);
    row->removeButton.setTooltip("Remove mapping");
    row->removeButton.onClick = [this, id = m.paramId] { removeMappingFor(id); };
    row->relearnButton.setVisible(true);
    row->removeButton.setVisible(true);
    rows.push_back(std::move(row));
  }

  for (auto& row : rows)
    rowContainer.addAndMakeVisible(*row);
  // The new rows have no bounds yet and the container's height depends on their number, while the
  // dialog's own size has not changed and so triggers no layout.
  resized();
}

void MidiConfigDialog::timerCallback()
{
  if (mapper == nullptr) return;
  // Picks up mappings changed outside this dialog, within one timer period.
  refreshMappingTable();

  // Without a learn manager the default state counts as not armed, and the normal status follows.
  const auto armed = learn != nullptr ? learn->learnState() : MidiLearnApi::State{};
  if (armed.armed)
  {
    statusLabel.setText(u8("请移动 MIDI 控制器...（") + getDisplayNameForParam(armed.paramId) + u8("）"),
                        juce::dontSendNotification);
    statusLabel.setColour(juce::Label::textColourId, juce::Colour(kGreen));
    return;
  }

  // A device error takes precedence over activity, and a last time below 1 counts as no activity.
  // With the last message at 10000 ms, 11500 still shows as receiving (1500 < 2000), while 12000
  // does not.
  const int count = mapper->getMappingCount();
  juce::String text = juce::String(count) + u8(" 项映射");
  const int64_t last = mapper->getLastActivityMs();
  if (mapper->hasDeviceError())
    text += u8(" | 设备错误");
  else if (count > 0 && last >= 1 && now() - last < kReceivingMs)
    text += u8(" | 正在接收 MIDI");
  statusLabel.setText(text, juce::dontSendNotification);
  statusLabel.setColour(juce::Label::textColourId, juce::Colour(kSecondary));
}

juce::PopupMenu MidiConfigDialog::buildLearnMenu(juce::StringArray& ids) const
{
  ids.clear();
  juce::PopupMenu menu;
  if (mapper == nullptr) return menu;
  for (const auto& id : learnableParameters())
    if (!mapper->isMapped(id))
    {
      // The item id is the position in ids plus one, because PopupMenu returns 0 when dismissed.
      // If masterVol is mapped, masterMute becomes item 1.
      ids.add(id);
      menu.addItem(ids.size(), getDisplayNameForParam(id));
    }
  // The disabled entry cannot be chosen, and with ids empty handleLearnMenuResult() would refuse
  // its number as well.
  if (ids.isEmpty()) menu.addItem(1, u8("全部参数已映射"), false);
  return menu;
}

void MidiConfigDialog::showLearnMenu()
{
  // Shared with the callback, which runs after this method has returned. The result must be looked
  // up in the list the menu was built from, as mappings may change while it is open.
  auto ids = std::make_shared<juce::StringArray>();
  auto menu = buildLearnMenu(*ids);
  menu.setLookAndFeel(&getLookAndFeel());
  juce::Component::SafePointer<MidiConfigDialog> safe(this);
  menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&newLearnButton), [safe, ids](int result) {
    if (auto* dialog = safe.getComponent()) dialog->handleLearnMenuResult(result, *ids);
  });
}

void MidiConfigDialog::handleLearnMenuResult(int result, const juce::StringArray& ids)
{
  // 0 means the menu was dismissed; result 3 picks ids[2].
  if (learn == nullptr || result < 1 || result > ids.size()) return;
  startLearningFor(ids[result - 1]);
}

void MidiConfigDialog::startLearningFor(const juce::String& paramId)
{
  if (learn == nullptr || mapper == nullptr) return;
  juce::Component::SafePointer<MidiConfigDialog> safe(this);
  learn->startLearning(paramId, [safe, paramId](int number, int channel, MidiMsgType type) {
    auto* dialog = safe.getComponent();
    // Checked again when the message has been learned: the dialog may have been deleted or
    // detached since the learn was armed.
    if (dialog == nullptr || dialog->mapper == nullptr) return;
    dialog->mapper->addMapping(paramId, number, channel, type);
    dialog->refreshMappingTable();
  });
}

void MidiConfigDialog::removeMappingFor(const juce::String& paramId)
{
  if (mapper == nullptr) return;
  mapper->removeMapping(paramId);
  // The rebuild deletes the row whose button is being clicked: after it.
  juce::Component::SafePointer<MidiConfigDialog> safe(this);
  juce::MessageManager::callAsync([safe] {
    if (auto* dialog = safe.getComponent()) dialog->refreshMappingTable();
  });
}

void MidiConfigDialog::showClearAllConfirmation()
{
  juce::Component::SafePointer<MidiConfigDialog> safe(this);
  juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                 .withIconType(juce::MessageBoxIconType::QuestionIcon)
                                 .withTitle(u8("清除全部 MIDI 映射"))
                                 .withMessage(u8("确定要移除所有 MIDI 控制器映射吗？"))
                                 .withButton(u8("全部清除"))
                                 .withButton(u8("取消"))
                                 .withAssociatedComponent(this),
                               [safe](int result) {
                                 if (auto* dialog = safe.getComponent()) dialog->handleClearAllResult(result);
                               });
}

void MidiConfigDialog::handleClearAllResult(int result)
{
  // 1 is the button added first, which confirms; cancelling or closing the box gives another
  // value.
  if (result != 1 || mapper == nullptr) return;
  mapper->clearAllMappings();
  refreshMappingTable();
}

void MidiConfigDialog::handleDeviceChoice(bool input)
{
  if (mapper == nullptr) return;
  auto& combo = input ? inputCombo : outputCombo;
  const auto& ids = input ? inputIds : outputIds;
  const int id = combo.getSelectedId();
  // Entry 1 is "none" and closes the port. Otherwise the offset of fillCombo() is undone: id 5
  // opens ids[3].
  if (id == 1)
  {
    if (input) mapper->closeMidiInput();
    else mapper->closeMidiOutput();
    return;
  }
  // The device the entry was filled with, wherever it stands in the list now.
  if (id < 2 || id - 2 >= ids.size()) return;
  if (input) mapper->openMidiInput(ids[id - 2]);
  else mapper->openMidiOutput(ids[id - 2]);
}
