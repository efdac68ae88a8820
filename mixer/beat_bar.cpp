// The beat bar's controls: construction, layout, the drum-machine and loop
// handlers, the tempo entry box and the tap meter. Painting is in
// beat_bar_paint.cpp.

#include "mixer/beat_bar.h"

#include <algorithm>
#include <cmath>

#include "mixer/beat_bar_logic.h"
#include "plugin/processor.h"
#include "ui/notices.h"
#include "ui/ui_font.h"

namespace bb = sorvane::beatbar;

namespace
{
// juce::String's plain constructor expects ASCII, so literals with Chinese text or the middle dot
// must come through here.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

using sorvane::DrumMachine;

// The clamp keeps a style number from outside the table from indexing past kStyles.
int patternCountOf(int style)
{
  return DrumMachine::kStyles[std::clamp(style, 0, DrumMachine::kNumStyles - 1)].patternCount;
}

// Takes up to n px from the left of what is left of a layout row.
struct Row
{
  int x, y, h, left;
  juce::Rectangle<int> take(int n)
  {
    // A row that runs out yields narrower, then zero-width rectangles instead of overflowing: with
    // 50 px left, take(66) returns 50 and every later take returns 0.
    const int w = std::clamp(n, 0, std::max(left, 0));
    const juce::Rectangle<int> r(x, y, w, h);
    x += w;
    left -= w;
    return r;
  }
};

// The colours are ARGB values; the word is UTF-8 and has to pass through u8().
struct LoopLook
{
  const char* word;
  juce::uint32 button, text;
};
// Indexed by the track state 0 empty, 1 armed, 2 recording, 3 playing.
constexpr LoopLook kLoopLooks[4] = {{"录制", 0xff161c29, 0xffeef2f8},
                                    {"待录...", 0xfff59e0b, 0xff0b0d12},
                                    {"录制中", 0xfff43f5e, 0xffffffff},
                                    {"清空", 0xff10b981, 0xff051a12}};

// Tracks count from 0 in the code and from 1 on screen, so track 0 reads "Loop 1".
juce::String loopButtonText(int track, const char* word)
{
  return "Loop " + juce::String(track + 1) + u8(" · ") + u8(word);
}

void setTextIfChanged(juce::Button& b, const juce::String& text)
{
  // Callers may run on every refresh; leaving here spares the button a repaint when nothing
  // changed.
  if (b.getButtonText() == text) return;
  b.setButtonText(text);
  b.repaint();
}
} // namespace

// ---- construction ----------------------------------------------------------

BeatBar::BeatBar()
{
  // Promises JUCE that paint() fills the whole bounds, since nothing behind the bar is drawn for
  // it any more.
  setOpaque(true);

  for (int i = 0; i < 3; ++i)
  {
    auto& button = loopButtons[i];
    // Starts with the look of an empty track. The state cache starts at -1, so the first sync with
    // a processor styles the button again from the real state.
    button.setButtonText(loopButtonText(i, kLoopLooks[0].word));
    button.setTooltip(u8("点击后从下个循环第一拍开始录制，循环结束自动循环播放；再次点击清空并停止"));
    button.setColour(juce::TextButton::buttonColourId, juce::Colour(kLoopLooks[0].button));
    button.setColour(juce::TextButton::textColourOffId, juce::Colour(kLoopLooks[0].text));
    // The index is captured by value because the loop variable is gone when the click arrives.
    button.onClick = [this, i] { handleLoopClick(i); };
    addAndMakeVisible(button);

    auto& slider = loopVolumeSliders[i];
    slider.setSliderStyle(juce::Slider::LinearHorizontal);
    slider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    slider.setRange(0.0, 1.5, 0.01);
    // Set without notification, like the other starting values here, so that building the bar
    // triggers no handler.
    slider.setValue(1.0, juce::dontSendNotification);
    // Double-click, or alt-click, returns to 100 %.
    slider.setDoubleClickReturnValue(true, 1.0);
    slider.setTooltip("Loop " + juce::String(i + 1) + u8(" 音量（双击归 100%）"));
    slider.onValueChange = [this, i] { handleLoopVolume(i); };
    addAndMakeVisible(slider);
  }

  tapButton.setButtonText(u8("点按测速"));
  tapButton.setTooltip(u8("独立手动点击测速（仅测 BPM，不联动房间；3 秒无点击自动归零）"));
  tapButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0x2938bdf8));
  tapButton.setColour(juce::TextButton::textColourOffId, juce::Colour(0xff7dd3fc));
  tapButton.onClick = [this] { handleTap(); };
  addAndMakeVisible(tapButton);

  // JUCE flips the toggle state before onClick runs, so handlePlay() reads the new state rather
  // than the old one.
  drumPlayButton.setClickingTogglesState(true);
  drumPlayButton.setTooltip(
    u8("启动/暂停内置真鼓鼓机（声音直接注入本地输入；进房仅同步房间 BPM，离线使用本地 BPM）"));
  updateDrumPlayButtonStyle(false);
  drumPlayButton.onClick = [this] { handlePlay(); };
  addAndMakeVisible(drumPlayButton);

  // Item ids are the kit index plus 1, because JUCE reserves id 0 for "nothing selected".
  // handleKit() subtracts the 1 again, so ids and engine order must stay in step.
  drumKitBox.addItem(u8("VELT 温暖真鼓"), 1);
  drumKitBox.addItem(u8("GMRock 摇滚真鼓"), 2);
  drumKitBox.addItem(u8("TR-909 电子鼓"), 3);
  drumKitBox.setSelectedId(1, juce::dontSendNotification);
  drumKitBox.setTooltip(u8("切换真实采样鼓组音色（VELT 温暖真鼓 / GMRock 摇滚真鼓 / TR-909 电子鼓）"));
  drumKitBox.onChange = [this] { handleKit(); };
  addAndMakeVisible(drumKitBox);

  // JUCE keeps no item without text: a style without a name would have no
  // entry, the others keep their ids.
  for (int s = 0; s < DrumMachine::kNumStyles; ++s)
    if (const char* name = DrumMachine::kStyles[s].name; name != nullptr && *name != 0)
      drumStyleBox.addItem(u8(name), s + 1);
  drumStyleBox.setSelectedId(1, juce::dontSendNotification);
  drumStyleBox.setTooltip(u8("选择鼓机音乐风格（12 大风格）"));
  drumStyleBox.onChange = [this] { handleStyle(); };
  addAndMakeVisible(drumStyleBox);

  // Fills the list for style 0, matching the style box's selected id 1, before the change handler
  // is attached.
  populateDrumPatterns(0, 0);
  drumPatternBox.setTooltip(u8("选择当前风格下的节奏鼓型（共 54 套鼓型）"));
  drumPatternBox.onChange = [this] { handlePattern(); };
  addAndMakeVisible(drumPatternBox);

  drumLevelLabel.setText(u8("音量"), juce::dontSendNotification);
  drumLevelLabel.setFont(sorvane::uiFont(10.5f, false));
  drumLevelLabel.setColour(juce::Label::textColourId, juce::Colour(0xff94a3b8));
  drumLevelLabel.setJustificationType(juce::Justification::centredRight);
  addAndMakeVisible(drumLevelLabel);

  drumLevelSlider.setSliderStyle(juce::Slider::LinearHorizontal);
  drumLevelSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
  // The slider stops at 1.3; the handler's clamp (1.5) is the engine's limit.
  drumLevelSlider.setRange(0.0, 1.3, 0.01);
  drumLevelSlider.setValue(DrumMachine::kDefaultLevel, juce::dontSendNotification);
  drumLevelSlider.setTooltip(u8("鼓机电平（注入本地立体声输入）"));
  drumLevelSlider.onValueChange = [this] { handleLevel(); };
  addAndMakeVisible(drumLevelSlider);
}

// The entry box goes here, while the members its handlers work with still exist.
BeatBar::~BeatBar() { voteEditor.reset(); }

// ---- layout ----------------------------------------------------------------

void BeatBar::resized()
{
  const int W = getWidth(), H = getHeight();
  const int loopBand = std::min(H, 34);
  const int available = std::max(W - 20, 0);

  // Both rows keep 4 px free above and below. The full loop row needs 788 px, so a bar 808 px wide
  // shows it whole; at 600 px the third button shrinks to 22 px and its slider to nothing.
  Row loop{10, 4, std::max(loopBand - 8, 0), available};
  loop.take(66); // the band's caption
  for (int i = 0; i < 3; ++i)
  {
    if (i > 0) loop.take(16);
    loopButtons[i].setBounds(loop.take(108));
    loop.take(6);
    loopVolumeSliders[i].setBounds(loop.take(116));
  }

  // At full height this row starts at y 38 and is 24 px high. A bar of 34 px or less leaves it no
  // height, and its controls get empty bounds.
  Row drums{10, loopBand + 4, std::max(std::min(H - loopBand, 32) - 8, 0), available};
  drums.take(56); // the band's caption
  drumPlayButton.setBounds(drums.take(74));
  drums.take(6);
  drumKitBox.setBounds(drums.take(130));
  drums.take(6);
  drumStyleBox.setBounds(drums.take(116));
  drums.take(6);
  drumPatternBox.setBounds(drums.take(164));
  drums.take(8);
  drumLevelLabel.setBounds(drums.take(30));
  drums.take(4);
  drumLevelSlider.setBounds(drums.take(94));

  // Placed by fixed coordinates, not by a row: it shares the top and height of the BPM value box,
  // whose right edge is at x 128.
  tapButton.setBounds(138, 76, 88, 25);
}

// ---- drum machine ----------------------------------------------------------

void BeatBar::updateDrumPlayButtonStyle(bool playing)
{
  // Off and on colours are both set because JUCE picks between them by the toggle state, which the
  // playing argument does not change.
  setTextIfChanged(drumPlayButton, u8(playing ? "暂停鼓机" : "播放鼓机"));
  drumPlayButton.setColour(juce::TextButton::buttonColourId, juce::Colour(playing ? 0xfff59e0b : 0x2e10b981));
  drumPlayButton.setColour(juce::TextButton::textColourOffId, juce::Colour(playing ? 0xff0b0d12 : 0xff6ee7b7));
  drumPlayButton.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xfff59e0b));
  drumPlayButton.setColour(juce::TextButton::textColourOnId, juce::Colour(0xff0b0d12));
}

void BeatBar::populateDrumPatterns(int style, int selectIndex)
{
  // Clearing and selecting without notification keeps handlePattern() from writing a pattern while
  // the list is being rebuilt.
  drumPatternBox.clear(juce::dontSendNotification);
  const auto& st = DrumMachine::kStyles[std::clamp(style, 0, DrumMachine::kNumStyles - 1)];
  const int n = std::max(st.patternCount, 0);
  // Ids follow the pattern's index, not its place in the list, so skipping a nameless pattern does
  // not shift the ones after it.
  for (int k = 0; k < n; ++k)
    if (const char* name = st.patterns[k].name; name != nullptr && *name != 0)
      drumPatternBox.addItem(u8(name), k + 1);
  // With 5 patterns, index -1 selects id 1, index 2 selects id 3 and index 9 selects id 5.
  const int id = selectIndex < 0 ? 1 : std::min(selectIndex, std::max(n - 1, 0)) + 1;
  drumPatternBox.setSelectedId(id, juce::dontSendNotification);
}

void BeatBar::handlePlay()
{
  const bool s = drumPlayButton.getToggleState();
  // The button is styled before the processor test, so its look follows the click even when there
  // is no engine to start.
  updateDrumPlayButtonStyle(s);
  if (processor == nullptr) return;
  // Release order lets a reader that loads this flag with acquire also see the kit, style and
  // pattern stored before it.
  processor->drumMachine.playing.store(s, std::memory_order_release);
}

void BeatBar::handleKit()
{
  if (processor == nullptr) return;
  const int id = drumKitBox.getSelectedId();
  // No selection (id 0) falls back to kit 0, and an id beyond the last kit is held to the last.
  processor->drumMachine.kit.store(std::min(std::max(id, 1) - 1, DrumMachine::kNumKits - 1),
                                   std::memory_order_relaxed);
}

void BeatBar::handleStyle()
{
  const int s = std::max(drumStyleBox.getSelectedId(), 1) - 1;
  populateDrumPatterns(s, 0);
  if (processor == nullptr) return;
  processor->drumMachine.style.store(std::min(s, DrumMachine::kNumStyles - 1), std::memory_order_relaxed);
  // A pattern index has meaning only within its style, so a new style starts again at its first
  // pattern, as the refilled box shows.
  processor->drumMachine.pattern.store(0, std::memory_order_relaxed);
}

void BeatBar::handlePattern()
{
  if (processor == nullptr) return;
  const int id = drumPatternBox.getSelectedId();
  // The limit comes from the style the engine holds, not from the style box. With 4 patterns, id 6
  // stores index 3; with none, the outer max turns -1 into 0.
  const int count = patternCountOf(processor->drumMachine.style.load(std::memory_order_relaxed));
  processor->drumMachine.pattern.store(std::max(std::min(std::max(id, 1), count) - 1, 0), std::memory_order_relaxed);
}

void BeatBar::handleLevel()
{
  if (processor == nullptr) return;
  const double v = drumLevelSlider.getValue();
  // std::clamp would let a NaN through, hence the separate test that turns any non-finite value
  // into silence.
  processor->drumMachine.level.store((float)std::clamp(std::isfinite(v) ? v : 0.0, 0.0, (double)DrumMachine::kMaxLevel),
                                     std::memory_order_relaxed);
}

// ---- loop station ----------------------------------------------------------

void BeatBar::handleLoopClick(int track)
{
  if (processor == nullptr) return;
  // Only raises a request; the button's look changes later, when syncLoopButtonVisuals() sees a
  // new slotState. Two clicks before the flag is taken count as one.
  processor->loopStation.toggleRequest[track].store(true, std::memory_order_release);
}

void BeatBar::handleLoopVolume(int track)
{
  if (processor == nullptr) return;
  const double v = loopVolumeSliders[track].getValue();
  processor->loopStation.slotVolume[track].store(
    (float)std::clamp(std::isfinite(v) ? v : 0.0, 0.0, (double)sorvane::LoopStation::kMaxVolume),
    std::memory_order_relaxed);
}

void BeatBar::syncLoopButtonVisuals()
{
  if (processor == nullptr) return;
  for (int i = 0; i < 3; ++i)
  {
    const int state = processor->loopStation.slotState[i].load(std::memory_order_relaxed);
    if (state == loopStateCache[i]) continue;
    // Cached before the range test, so an unknown state is looked at once and leaves the last look
    // standing. The next known state differs from the cache and is drawn.
    loopStateCache[i] = state;
    if (state < 0 || state > 3) continue;
    const LoopLook& look = kLoopLooks[state];
    setTextIfChanged(loopButtons[i], loopButtonText(i, look.word));
    loopButtons[i].setColour(juce::TextButton::buttonColourId, juce::Colour(look.button));
    loopButtons[i].setColour(juce::TextButton::textColourOffId, juce::Colour(look.text));
  }
}

// ---- tap tempo -------------------------------------------------------------

void BeatBar::handleTap()
{
  // The time comes from the running millisecond counter, not the wall clock, so adjusting the
  // system time cannot distort the gap between taps.
  bb::tapStep(tapTimes, lastTapMs, tapBpm, juce::Time::getMillisecondCounterHiRes());
  repaint();
}

// ---- tempo entry box -------------------------------------------------------

void BeatBar::mouseDown(const juce::MouseEvent& e)
{
  if (processor == nullptr || spectating) return;
  // The value boxes cover x 44..127 and y 76..100 (BPM), 107..131 (BPI) in
  // whole pixels; a fractional (scaled) press counts by the pixel it is in.
  const float x = e.position.x, y = e.position.y;
  // A press at x 127.6 still belongs to pixel 127 and counts. The strip from y 101 up to 107,
  // between the two boxes, opens nothing.
  if (!(x >= 44.0f && x < 128.0f)) return;
  if (y >= 76.0f && y < 101.0f)
    createVoteEditor(true);
  else if (y >= 107.0f && y < 132.0f)
    createVoteEditor(false);
}

void BeatBar::createVoteEditor(bool isBpm)
{
  voteIsBpm = isBpm;
  // Remembers the mode the box was opened in, so that submitVote() can refuse a value typed before
  // the bar joined or left a room.
  voteOpenedConnected = connected;

  auto box = std::make_unique<juce::TextEditor>();
  box->setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff0d111a));
  box->setColour(juce::TextEditor::textColourId, juce::Colour(0xfff8fafc));
  box->setColour(juce::TextEditor::outlineColourId, juce::Colour(0xfff59e0b));
  // The box is focused while it is open: the look and feel then draws this
  // outline, which keeps the amber frame over the value box.
  box->setColour(juce::TextEditor::focusedOutlineColourId, juce::Colour(0xfff59e0b));
  box->setFont(sorvane::uiFont(13.0f, true));
  // Three digits cap the entry at 999; parseTempoEntry() still decides whether the value is
  // accepted.
  box->setInputRestrictions(3, "0123456789");
  box->setText(bb::entryInitialText(isBpm, bpm, bpi), false);
  box->selectAll();
  box->setBounds(44, isBpm ? 76 : 107, 84, 25);

  // Each handler names its own box: a late one for a replaced box is void.
  juce::Component::SafePointer<BeatBar> safe(this);
  // Identifies the box to finishVote(). Moving the unique_ptr below does not move the editor, so
  // this address stays equal to voteEditor.get().
  juce::TextEditor* const raw = box.get();
  box->onReturnKey = [safe, raw] {
    if (auto* bar = safe.getComponent()) bar->finishVote(raw, VoteAction::Submit);
  };
  box->onEscapeKey = [safe, raw] {
    if (auto* bar = safe.getComponent()) bar->finishVote(raw, VoteAction::Dismiss);
  };
  // Clicking elsewhere discards the entry; only Return submits it.
  box->onFocusLost = [safe, raw] {
    if (auto* bar = safe.getComponent()) bar->finishVote(raw, VoteAction::Dismiss);
  };

  voteEditor = std::move(box); // destroys the box it replaces
  addAndMakeVisible(*voteEditor);
  // Comes last because JUCE gives the keyboard focus only to a component that is already showing.
  voteEditor->grabKeyboardFocus();
}

void BeatBar::finishVote(juce::TextEditor* box, VoteAction action)
{
  // The addresses are compared before box is dereferenced, so a call for a box that has been
  // replaced or closed ends here.
  if (box == nullptr || box != voteEditor.get()) return;
  const juce::String text = box->getText();
  // One handler per box: Return followed by the focus loss of the close
  // (or Escape) acts once.
  box->onReturnKey = nullptr;
  box->onEscapeKey = nullptr;
  box->onFocusLost = nullptr;

  // Runs before the close is posted, while voteIsBpm and voteOpenedConnected still describe this
  // box.
  if (action == VoteAction::Submit) submitVote(text);

  // Deferred: the box is still inside its own key handling here. The close
  // names its box, so a newer box opened meanwhile stays.
  juce::Component::SafePointer<BeatBar> safe(this);
  juce::Component::SafePointer<juce::TextEditor> target(box);
  juce::MessageManager::callAsync([safe, target] {
    auto* bar = safe.getComponent();
    if (bar == nullptr || target == nullptr || bar->voteEditor.get() != target.getComponent()) return;
    bar->closeVoteEditor();
  });
}

void BeatBar::submitVote(const juce::String& text)
{
  const auto value = bb::parseTempoEntry(text, voteIsBpm);
  // Without the mode comparison, a number meant for the offline clock could go out as a vote in a
  // room joined meanwhile, or the reverse.
  if (!value || processor == nullptr || connected != voteOpenedConnected || spectating) return;

  if (connected)
  {
    // Voting for the tempo the room already has would only add a chat line.
    if (*value == bb::currentTempoValue(voteIsBpm, bpm, bpi)) return;
    larkspan::SendChatCommand vote;
    vote.type = "MSG";
    vote.text = bb::voteText(voteIsBpm, *value);
    // The box closes whether or not the ring took the vote, so this notice is the user's only sign
    // that it must be entered again.
    if (!processor->commandQueue.try_push(larkspan::SessionCommand{std::move(vote)}))
      postNotice(u8(sorvane::kCommandRingFullNotice));
    return;
  }

  // Offline there is nobody to vote with: the value goes straight to the loop station's own clock,
  // BPM as a float and BPI as a whole number.
  if (voteIsBpm)
    processor->loopStation.localBpm.store((float)*value, std::memory_order_relaxed);
  else
    processor->loopStation.localBpi.store(*value, std::memory_order_relaxed);
  // Reached only by an offline change; a vote has returned above and leaves the flash time alone.
  valueFlashMs = juce::Time::getMillisecondCounterHiRes();
}

void BeatBar::closeVoteEditor()
{
  if (voteEditor == nullptr) return;
  // Only a focus inside this bar is taken: the chat, or another window of
  // the host, keeps its own.
  if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
    if (focused == this || isParentOf(focused)) focused->giveAwayKeyboardFocus();
  // A close that finishVote() posted earlier now finds its target null and returns without
  // touching a later box.
  voteEditor.reset();
}

void BeatBar::postNotice(const juce::String& text)
{
  if (!onNotice) return;
  ChatMessage notice;
  notice.type = ChatMessageType::ServerNotice;
  notice.text = text.toStdString();
  // Local time with leading zeros: five past nine in the morning gives "09:05".
  const auto now = juce::Time::getCurrentTime();
  notice.time = juce::String::formatted("%02d:%02d", now.getHours(), now.getMinutes()).toStdString();
  onNotice(notice);
}
