#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "editor/license_dialog.h"
#include "support/gui_test_env.h"

using sorvane_test::argbAt;
using sorvane_test::pumpMessages;

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

// A window stand-in: a white surface with a button under the overlay.
struct Window : juce::Component
{
  LarkspanLookAndFeel lookAndFeel;
  juce::TextButton under{"under"};
  LicenseDialog dialog;
  int answers = 0;
  bool lastAnswer = false;

  Window()
  {
    setLookAndFeel(&lookAndFeel);
    addAndMakeVisible(under);
    addChildComponent(dialog);
    dialog.onResult = [this](bool accepted) {
      ++answers;
      lastAnswer = accepted;
    };
    setSize(1120, 796);
    setVisible(true);
    under.setBounds(20, 20, 100, 30);
    dialog.setBounds(getLocalBounds());
  }
  ~Window() override { setLookAndFeel(nullptr); }
  void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::white); }
};

// The session thread's side of the rendezvous, as the licence relay runs
// it: publish the text, raise the flag, wait for the answer.
int relayPrompt(LarkspanJuceProcessor& p, const juce::String& text, std::promise<void>* waiting)
{
  {
    const std::lock_guard<std::mutex> lock(p.licenseMutex);
    p.licenseText = text;
  }
  p.licenseResponse.store(0);
  p.licensePending.store(true);
  if (waiting != nullptr) waiting->set_value();
  std::unique_lock<std::mutex> lock(p.licenseMutex);
  p.licenseCondition.wait_for(lock, std::chrono::seconds(60), [&] { return p.licenseResponse.load() != 0; });
  lock.unlock();
  int r = p.licenseResponse.load();
  if (r == 0)
  {
    r = -1;
    p.licenseResponse.store(-1);
  }
  p.licensePending.store(false);
  return r > 0 ? 1 : 0;
}

void raisePrompt(LarkspanJuceProcessor& p, const juce::String& text)
{
  {
    const std::lock_guard<std::mutex> lock(p.licenseMutex);
    p.licenseText = text;
  }
  p.licenseResponse.store(0);
  p.licensePending.store(true);
}
} // namespace

TEST(LicenseDialog, StartsHiddenAndLetsClicksThrough)
{
  Window w;
  EXPECT_FALSE(w.dialog.isVisible());
  EXPECT_FALSE(w.dialog.showing);
  bool self = true, children = true;
  w.dialog.getInterceptsMouseClicks(self, children);
  EXPECT_FALSE(self);
  EXPECT_FALSE(children);
  EXPECT_EQ(w.getComponentAt(30, 30), &w.under);
  EXPECT_EQ(w.dialog.titleLabel.getText(), u8("服务器许可协议"));
  EXPECT_EQ(w.dialog.acceptButton.getButtonText(), u8("同意并进入"));
  EXPECT_EQ(w.dialog.refuseButton.getButtonText(), u8("拒绝"));
  EXPECT_TRUE(w.dialog.licenseTextView.isReadOnly());
}

TEST(LicenseDialog, GeometryAndPixels)
{
  Window w;
  w.dialog.showPrompt("terms", w.getLocalBounds());
  EXPECT_EQ(w.dialog.titleLabel.getBounds(), juce::Rectangle<int>(326, 214, 468, 28));
  EXPECT_EQ(w.dialog.licenseTextView.getBounds(), juce::Rectangle<int>(326, 250, 468, 288));
  EXPECT_EQ(w.dialog.refuseButton.getBounds(), juce::Rectangle<int>(432, 546, 120, 36));
  EXPECT_EQ(w.dialog.acceptButton.getBounds(), juce::Rectangle<int>(568, 546, 120, 36));

  const auto image = sorvane_test::snapshot(w);
  const juce::Colour dim = juce::Colours::white.overlaidWith(juce::Colour(0xc804060a));
  for (auto [x, y] : {std::pair{100, 100}, {305, 400}, {1115, 790}})
  {
    const auto got = image.getPixelAt(x, y);
    EXPECT_NEAR(got.getRed(), dim.getRed(), 1) << x << "," << y;
    EXPECT_NEAR(got.getGreen(), dim.getGreen(), 1);
    EXPECT_NEAR(got.getBlue(), dim.getBlue(), 1);
  }
  EXPECT_EQ(argbAt(image, 315, 400), 0xff11151fu);  // panel, left margin
  EXPECT_EQ(argbAt(image, 600, 543), 0xff11151fu);  // between the text box and the buttons
  // Accept button body in amber, away from its text.
  EXPECT_EQ(argbAt(image, 572, 564), 0xfff59e0bu);
  // Refuse button: translucent red over the panel.
  const juce::Colour refuse = juce::Colour(0xff11151f).overlaidWith(juce::Colour(0x33f43f5e));
  const auto got = image.getPixelAt(436, 564);
  EXPECT_NEAR(got.getRed(), refuse.getRed(), 1);
  EXPECT_NEAR(got.getGreen(), refuse.getGreen(), 1);
  EXPECT_NEAR(got.getBlue(), refuse.getBlue(), 1);
}

TEST(LicenseDialog, EachButtonAnswersOnceHidesAndLetsClicksThrough)
{
  for (bool accept : {true, false})
  {
    SCOPED_TRACE(accept ? "accept" : "refuse");
    Window w;
    w.dialog.showPrompt("", w.getLocalBounds()); // an empty text still works
    EXPECT_TRUE(w.dialog.licenseTextView.isEmpty());
    EXPECT_NE(w.getComponentAt(30, 30), &w.under);

    auto& button = accept ? w.dialog.acceptButton : w.dialog.refuseButton;
    button.triggerClick();
    button.triggerClick();
    pumpMessages();
    EXPECT_EQ(w.answers, 1);
    EXPECT_EQ(w.lastAnswer, accept);
    EXPECT_FALSE(w.dialog.isVisible());
    EXPECT_FALSE(w.dialog.showing);
    bool self = true, children = true;
    w.dialog.getInterceptsMouseClicks(self, children);
    EXPECT_FALSE(self || children);
    EXPECT_EQ(w.getComponentAt(30, 30), &w.under);
  }

  Window bare;
  bare.dialog.onResult = nullptr;
  bare.dialog.showPrompt("x", bare.getLocalBounds());
  bare.dialog.acceptButton.triggerClick();
  pumpMessages();
  EXPECT_FALSE(bare.dialog.isVisible());
}

TEST(LicenseDialog, AnswersARealWaitThroughTheRendezvous)
{
  for (bool accept : {true, false})
  {
    SCOPED_TRACE(accept ? "accept" : "refuse");
    LarkspanJuceProcessor processor;
    Window w;
    w.dialog.onResult = [&](bool accepted) { sorvane::answerLicensePrompt(processor, accepted); };

    std::promise<void> waiting;
    auto waitingNow = waiting.get_future();
    auto relay = std::async(std::launch::async, [&] { return relayPrompt(processor, u8("请遵守房间规则。\nBe nice."), &waiting); });
    waitingNow.wait();

    sorvane::updateLicenseDialog(w.dialog, processor, w.getLocalBounds()); // the editor's tick
    ASSERT_TRUE(w.dialog.showing);
    EXPECT_TRUE(w.dialog.isVisible());
    EXPECT_EQ(w.dialog.getBounds(), w.getLocalBounds());
    EXPECT_EQ(w.dialog.licenseTextView.getText(), u8("请遵守房间规则。\nBe nice."));

    (accept ? w.dialog.acceptButton : w.dialog.refuseButton).triggerClick();
    pumpMessages();
    EXPECT_FALSE(w.dialog.isVisible());
    EXPECT_EQ(relay.get(), accept ? 1 : 0);
    EXPECT_EQ(processor.licenseResponse.load(), accept ? 1 : -1);
    EXPECT_FALSE(processor.licensePending.load());

    sorvane::updateLicenseDialog(w.dialog, processor, w.getLocalBounds());
    EXPECT_FALSE(w.dialog.isVisible());
  }
}

TEST(LicenseDialog, ShownOnlyWhileAPromptWaitsUnanswered)
{
  LarkspanJuceProcessor processor;
  Window w;
  w.dialog.onResult = [&](bool accepted) { sorvane::answerLicensePrompt(processor, accepted); };
  auto tick = [&] { sorvane::updateLicenseDialog(w.dialog, processor, w.getLocalBounds()); };

  tick();
  EXPECT_FALSE(w.dialog.isVisible()); // no prompt

  raisePrompt(processor, "first terms");
  tick();
  ASSERT_TRUE(w.dialog.isVisible());

  // Answered, but the session thread has not yet lowered its flag: the
  // next tick must not bring the same prompt back.
  w.dialog.acceptButton.triggerClick();
  pumpMessages();
  tick();
  EXPECT_FALSE(w.dialog.isVisible());

  // A prompt that ends on its own (time-out, or a shutdown's refusal)
  // takes the dialog down; its buttons can no longer answer anything.
  raisePrompt(processor, "second terms");
  tick();
  ASSERT_TRUE(w.dialog.isVisible());
  EXPECT_EQ(w.dialog.licenseTextView.getText(), "second terms");
  processor.licenseResponse.store(-1);
  processor.licensePending.store(false);
  tick();
  EXPECT_FALSE(w.dialog.isVisible());
  EXPECT_FALSE(w.dialog.showing);
  bool self = true, children = true;
  w.dialog.getInterceptsMouseClicks(self, children);
  EXPECT_FALSE(self || children);

  // One prompt replaced by the next between two ticks: the new text shows.
  raisePrompt(processor, "third terms");
  tick();
  processor.licensePending.store(false); // third timed out...
  raisePrompt(processor, "fourth terms"); // ...and the next one began
  tick();
  EXPECT_TRUE(w.dialog.isVisible());
  EXPECT_EQ(w.dialog.licenseTextView.getText(), "fourth terms");

  // A late answer to an ended prompt is ignored; the next prompt starts
  // from a cleared response.
  processor.licenseResponse.store(-1);
  processor.licensePending.store(false);
  tick();
  sorvane::answerLicensePrompt(processor, true);
  sorvane::answerLicensePrompt(w.dialog, processor, true);
  EXPECT_EQ(processor.licenseResponse.load(), -1);
  raisePrompt(processor, "fifth terms");
  tick();
  EXPECT_TRUE(w.dialog.isVisible());
  EXPECT_EQ(w.dialog.licenseTextView.getText(), "fifth terms");

  // A click that lands after the relay moved on to its next prompt answers
  // nothing: the dialog answers only the prompt it showed.
  processor.licensePromptSeq.fetch_add(1);
  sorvane::answerLicensePrompt(w.dialog, processor, true);
  EXPECT_EQ(processor.licenseResponse.load(), 0);
  tick();
  sorvane::answerLicensePrompt(w.dialog, processor, true);
  EXPECT_EQ(processor.licenseResponse.load(), 1);
}
