// The tempo entry box with real presses and keys on a bar on the desktop:
// where a press opens which box, what each mode and each way of typing
// leads to (one vote, the offline clock and its flash, or nothing; a full
// ring gives only the notice), and how the deferred close treats the box
// it was posted for, a newer box and a bar that is gone.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <variant>

#include "beat_bar_rig.h"
#include "support/chrome_fixture.h"
#include "ui/notices.h"

using namespace sorvane_test;

namespace
{
enum class Opened
{
  None,
  Bpm,
  Bpi
};

Opened openedBox(const BeatBar& bar)
{
  if (bar.voteEditor == nullptr) return Opened::None;
  return bar.voteIsBpm ? Opened::Bpm : Opened::Bpi;
}

const juce::KeyPress kReturn(juce::KeyPress::returnKey), kEscape(juce::KeyPress::escapeKey);
} // namespace

TEST(BeatBarEntry, PressEdgesOpenTheBoxUnderThem)
{
  SORVANE_REQUIRE_DISPLAY();
  BeatBarRig rig;
  rig.bar.showOnDesktop();
  const struct
  {
    int x, y;
    Opened opened;
  } cases[] = {
    {43, 80, Opened::None}, {44, 80, Opened::Bpm},   {127, 80, Opened::Bpm},  {128, 80, Opened::None},
    {60, 75, Opened::None}, {60, 76, Opened::Bpm},   {60, 100, Opened::Bpm},  {60, 101, Opened::None},
    {60, 106, Opened::None}, {60, 107, Opened::Bpi}, {60, 131, Opened::Bpi},  {60, 132, Opened::None},
    {43, 120, Opened::None}, {128, 120, Opened::None}, {44, 131, Opened::Bpi}, {127, 107, Opened::Bpi},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    rig.bar->closeVoteEditor();
    rig.click(c.x, c.y);
    pumpMessages();
    EXPECT_EQ(openedBox(*rig.bar), c.opened);
    if (c.opened != Opened::None)
    {
      EXPECT_EQ(rig.bar->voteEditor->getBounds(), juce::Rectangle<int>(44, c.opened == Opened::Bpm ? 76 : 107, 84, 25));
      EXPECT_TRUE(rig.bar->voteEditor->hasKeyboardFocus(false));
      EXPECT_EQ(rig.bar->voteEditor->getText(), c.opened == Opened::Bpm ? "120" : "16");
    }
  }
  // A press elsewhere leaves an open box open.
  rig.click(600, 120);
  pumpMessages();
  EXPECT_EQ(openedBox(*rig.bar), Opened::Bpi);

  // A position that is no number opens nothing.
  rig.bar->closeVoteEditor();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto now = juce::Time::getCurrentTime();
  rig.bar->mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {nan, nan}, kLeft, 1.0f,
                                      0.0f, 0.0f, 0.0f, 0.0f, rig.bar.component.get(), rig.bar.component.get(), now,
                                      {nan, nan}, now, 1, false));
  EXPECT_EQ(openedBox(*rig.bar), Opened::None);
}

TEST(BeatBarEntry, ModesAndKeysGiveOneVoteTheOfflineClockOrNothing)
{
  SORVANE_REQUIRE_DISPLAY();
  enum Mode
  {
    Offline,
    LoggedIn,
    Listening,
    NoProcessor,
    ConnectsBeforeReturn,
    ListensBeforeReturn,
    FullRing
  };
  enum End
  {
    Return,
    Escape,
    FocusLoss,
    ReturnTwice
  };
  using Typing = std::function<void(BeatBar&)>;
  auto typed = [](const char* s) -> Typing { return [s](BeatBar& b) { typeText(b, s); }; };
  auto setText = [](const char* s) -> Typing { return [s](BeatBar& b) { b.voteEditor->setText(s, true); }; };
  auto pasted = [](const char* s) -> Typing {
    return [s](BeatBar& b) {
      juce::SystemClipboard::copyTextToClipboard(s);
      pressKey(b, juce::KeyPress('v', juce::ModifierKeys::commandModifier, 0));
    };
  };
  auto emptied = [](BeatBar& b) {
    for (int i = 0; i < 4; ++i) pressKey(b, juce::KeyPress(juce::KeyPress::backspaceKey));
  };

  struct Case
  {
    const char* name;
    Mode mode;
    bool bpmBox;
    Typing typing;
    End end;
    const char* vote;  // the one chat line expected, or null
    float offlineBpm;  // the offline clock afterwards
    int offlineBpi;
    bool flash;
  };
  const Case cases[] = {
    {"offline BPM 90", Offline, true, typed("90"), Return, nullptr, 90.0f, 16, true},
    {"offline BPI 8", Offline, false, typed("8"), Return, nullptr, 120.0f, 8, true},
    {"offline BPI 1 is out of range", Offline, false, typed("1"), Return, nullptr, 120.0f, 16, false},
    {"offline BPM 300 the top", Offline, true, typed("300"), Return, nullptr, 300.0f, 16, true},
    {"offline, Escape", Offline, true, typed("90"), Escape, nullptr, 120.0f, 16, false},
    {"offline, focus lost", Offline, true, typed("90"), FocusLoss, nullptr, 120.0f, 16, false},
    {"vote BPM 300", LoggedIn, true, typed("300"), Return, "!vote bpm 300", 120.0f, 16, false},
    {"vote BPI 32", LoggedIn, false, typed("32"), Return, "!vote bpi 32", 120.0f, 16, false},
    {"BPM 301 is too fast", LoggedIn, true, typed("301"), Return, nullptr, 120.0f, 16, false},
    {"BPM 39 is too slow", LoggedIn, true, typed("39"), Return, nullptr, 120.0f, 16, false},
    {"the current BPM sends nothing", LoggedIn, true, typed("120"), Return, nullptr, 120.0f, 16, false},
    {"the current BPI sends nothing", LoggedIn, false, typed("16"), Return, nullptr, 120.0f, 16, false},
    {"letters are refused", LoggedIn, true, typed("abc"), Return, nullptr, 120.0f, 16, false},
    {"a minus is refused, the digits count", LoggedIn, true, typed("-50"), Return, "!vote bpm 50", 120.0f, 16, false},
    {"a fourth digit is refused", LoggedIn, true, typed("1500"), Return, "!vote bpm 150", 120.0f, 16, false},
    {"a pasted 99999999999", LoggedIn, true, pasted("99999999999"), Return, nullptr, 120.0f, 16, false},
    {"a pasted 60", LoggedIn, true, pasted("60"), Return, "!vote bpm 60", 120.0f, 16, false},
    {"setText past the filter", LoggedIn, true, setText("99999999999"), Return, nullptr, 120.0f, 16, false},
    {"setText with a sign", LoggedIn, true, setText("-90"), Return, nullptr, 120.0f, 16, false},
    {"setText with a space", LoggedIn, true, setText(" 90"), Return, nullptr, 120.0f, 16, false},
    {"empty", LoggedIn, true, emptied, Return, nullptr, 120.0f, 16, false},
    {"logged in, Escape", LoggedIn, true, typed("300"), Escape, nullptr, 120.0f, 16, false},
    {"Return twice votes once", LoggedIn, true, typed("200"), ReturnTwice, "!vote bpm 200", 120.0f, 16, false},
    {"listening opens nothing", Listening, true, typed("90"), Return, nullptr, 120.0f, 16, false},
    {"no processor opens nothing", NoProcessor, true, typed("90"), Return, nullptr, 120.0f, 16, false},
    {"connected before Return", ConnectsBeforeReturn, true, typed("90"), Return, nullptr, 120.0f, 16, false},
    {"a visit before Return", ListensBeforeReturn, true, typed("200"), Return, nullptr, 120.0f, 16, false},
    {"a full ring: only the notice", FullRing, true, typed("200"), Return, nullptr, 120.0f, 16, false},
  };

  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    BeatBarRig rig(c.mode != NoProcessor);
    auto& bar = *rig.bar;
    auto& p = *rig.processor;
    rig.setMode(c.mode == LoggedIn || c.mode == Listening || c.mode == ListensBeforeReturn || c.mode == FullRing,
                c.mode == Listening);
    if (c.mode == FullRing) fillCommandRing(p);
    const size_t ringBefore = p.commandQueue.size();
    rig.bar.showOnDesktop();

    rig.click(80, c.bpmBox ? 88 : 119);
    pumpMessages();
    const bool opens = c.mode != Listening && c.mode != NoProcessor;
    ASSERT_EQ(bar.voteEditor != nullptr, opens);
    if (opens)
    {
      c.typing(bar);
      if (c.mode == ConnectsBeforeReturn) bar.connected = true;
      if (c.mode == ListensBeforeReturn) bar.spectating = true;
      switch (c.end)
      {
      case Return: pressKey(bar, kReturn); break;
      case ReturnTwice:
        pressKey(bar, kReturn);
        pressKey(bar, kReturn);
        break;
      case Escape: pressKey(bar, kEscape); break;
      case FocusLoss: bar.tapButton.grabKeyboardFocus(); break;
      }
      pumpMessages();
      EXPECT_EQ(bar.voteEditor, nullptr) << "the box closes";
    }

    if (c.mode == FullRing)
    {
      EXPECT_EQ(p.commandQueue.size(), ringBefore);
      ASSERT_EQ(rig.notices.size(), 1u);
      EXPECT_EQ(rig.notices[0].type, ChatMessageType::ServerNotice);
      EXPECT_EQ(rig.notices[0].text, std::string(sorvane::kCommandRingFullNotice));
      continue;
    }
    EXPECT_TRUE(rig.notices.empty());
    const auto commands = rig.popCommands();
    if (c.vote != nullptr)
    {
      ASSERT_EQ(commands.size(), 1u);
      const auto* chat = std::get_if<larkspan::SendChatCommand>(&commands[0]);
      ASSERT_NE(chat, nullptr);
      EXPECT_EQ(chat->type, "MSG");
      EXPECT_EQ(chat->target, "");
      EXPECT_EQ(chat->text, c.vote);
    }
    else
    {
      EXPECT_TRUE(commands.empty());
    }
    EXPECT_FLOAT_EQ(p.loopStation.localBpm.load(), c.offlineBpm);
    EXPECT_EQ(p.loopStation.localBpi.load(), c.offlineBpi);
    EXPECT_EQ(bar.valueFlashMs > 0.0, c.flash);
  }
}

TEST(BeatBarEntry, DeferredCloseNamesItsBox)
{
  SORVANE_REQUIRE_DISPLAY();
  // JUCE runs every posted call in one go, so the tests run a box's
  // handler themselves, as its key message would: the close it posts then
  // waits for the next pump.
  // Escape on the BPM box, then a press on the BPI box before the close ran:
  // the close finds its box gone and leaves the new one.
  {
    BeatBarRig rig;
    rig.bar.showOnDesktop();
    rig.click(80, 88);
    pumpMessages();
    ASSERT_EQ(openedBox(*rig.bar), Opened::Bpm);
    rig.bar->voteEditor->onEscapeKey();
    rig.click(80, 119);
    pumpMessages();
    EXPECT_EQ(openedBox(*rig.bar), Opened::Bpi);
    EXPECT_TRUE(rig.bar->voteEditor->hasKeyboardFocus(false));
    EXPECT_NE(rig.bar->voteEditor->onReturnKey, nullptr) << "the new box keeps its handlers";
  }

  // Bars destroyed with a close pending, and with their Return not yet run.
  for (const bool handlerRan : {true, false})
  {
    SCOPED_TRACE(handlerRan ? "close pending" : "Return pending");
    LarkspanJuceProcessor p;
    LarkspanLookAndFeel lookAndFeel;
    auto bar = std::make_unique<BeatBar>();
    bar->setLookAndFeel(&lookAndFeel);
    bar->processor = &p;
    bar->connected = true;
    bar->setSize(1120, 142);
    bar->addToDesktop(0);
    bar->setVisible(true);
    makeActive(*bar);
    RealMouse(*bar).click(*bar, {80, 88}, kLeft);
    pumpMessages();
    ASSERT_NE(bar->voteEditor, nullptr);
    typeText(*bar, "200");
    if (handlerRan)
      bar->voteEditor->onReturnKey();
    else
      pressKey(*bar, kReturn);
    bar->setLookAndFeel(nullptr);
    bar.reset();
    pumpMessages();
    EXPECT_EQ(p.commandQueue.size(), handlerRan ? 1u : 0u);
  }
}

TEST(BeatBarEntry, CloseTakesOnlyAFocusInsideTheBar)
{
  SORVANE_REQUIRE_DISPLAY();
  BeatBarRig rig;
  rig.bar.showOnDesktop();
  // A text field in another window of the host.
  juce::TextEditor outside;
  outside.setSize(100, 24);
  outside.addToDesktop(0);
  outside.setVisible(true);
  pumpMessages();

  // Open, then the focus moves to the other window: the box closes
  // (deferred) and the other window keeps the focus.
  rig.click(80, 88);
  pumpMessages();
  ASSERT_NE(rig.bar->voteEditor, nullptr);
  outside.grabKeyboardFocus();
  ASSERT_TRUE(outside.hasKeyboardFocus(false));
  pumpMessages();
  EXPECT_EQ(rig.bar->voteEditor, nullptr);
  EXPECT_TRUE(outside.hasKeyboardFocus(false));

  // The owner's close at once with the focus in the box: it is taken.
  rig.click(80, 88);
  pumpMessages();
  ASSERT_NE(rig.bar->voteEditor, nullptr);
  ASSERT_TRUE(rig.bar->voteEditor->hasKeyboardFocus(false));
  rig.bar->closeVoteEditor();
  EXPECT_EQ(rig.bar->voteEditor, nullptr);
  EXPECT_EQ(juce::Component::getCurrentlyFocusedComponent(), nullptr);

  // The owner's close with the focus elsewhere leaves it there.
  rig.click(80, 88);
  pumpMessages();
  outside.grabKeyboardFocus();
  rig.bar->closeVoteEditor();
  pumpMessages();
  EXPECT_TRUE(outside.hasKeyboardFocus(false));
  outside.removeFromDesktop();
}
