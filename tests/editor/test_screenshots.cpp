// Writes a PNG of each window component into <build>/screenshots/ for a
// reviewer to look at; checks only that the files were written.
#include <gtest/gtest.h>

#include "editor/chat_panel.h"
#include "editor/license_dialog.h"
#include "editor/session_info_strip.h"
#include "ui/ui_font.h"
#include "support/gui_test_env.h"

namespace
{
// Builds each component in a hosted wrapper, fills it with fixed sample data and saves it as an
// image, one after the other in a single test. Gallery gathers plain JUCE widgets so that the look
// and feel can be seen on its own; the chat panel, the info strip at two widths and the licence
// overlay follow. The files are measured in one loop at the end. Text with Chinese characters goes
// through u8, because juce::String's plain char constructor expects ASCII.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

struct Gallery : juce::Component
{
  juce::TextButton plain{u8("连接")}, accent{u8("同意并进入")};
  juce::Slider metro, prelisten, volume, vertical{juce::Slider::LinearVertical, juce::Slider::NoTextBox};
  juce::ComboBox combo;
  juce::Label label{{}, u8("服务器地址")};
  juce::TextEditor editor;

  Gallery()
  {
    for (auto* s : {&metro, &prelisten, &volume})
    {
      s->setSliderStyle(juce::Slider::LinearHorizontal);
      s->setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
      s->setRange(0.0, 1.0);
      s->setValue(0.6);
      addAndMakeVisible(*s);
    }
    // The three sliders are set up alike, so these two names and the thumb colour on the third are
    // all that can make them draw differently.
    metro.setName("MetroSlider");
    prelisten.setName("PrelistenSlider");
    volume.setColour(juce::Slider::thumbColourId, juce::Colour(0xffeef2f8));
    vertical.setRange(0.0, 1.0);
    vertical.setValue(0.3);
    accent.setColour(juce::TextButton::buttonColourId, juce::Colour(0xfff59e0b));
    accent.setColour(juce::TextButton::textColourOffId, juce::Colour(0xff0b0d12));
    // Item ids start at 1, since a combo box uses 0 for "nothing selected".
    combo.addItem(u8("Vorbis 编码"), 1);
    combo.setSelectedId(1);
    label.setFont(sorvane::uiFont(13.0f, true));
    editor.setFont(sorvane::uiFont(13.0f, false));
    editor.setText(u8("ninjam.example:2049"));
    // The list type is spelled out because pointers to different widget classes give no common
    // type to deduce. The horizontal sliders were added in the loop above.
    for (juce::Component* c : std::initializer_list<juce::Component*>{&plain, &accent, &vertical, &combo, &label, &editor})
      addAndMakeVisible(c);
    // Setting the size runs resized(), which places the children.
    setSize(420, 220);
  }
  void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff080a0f)); }
  void resized() override
  {
    plain.setBounds(10, 10, 90, 28);
    accent.setBounds(110, 10, 120, 28);
    label.setBounds(10, 50, 120, 24);
    editor.setBounds(130, 50, 200, 26);
    combo.setBounds(10, 86, 160, 26);
    metro.setBounds(10, 124, 300, 20);
    prelisten.setBounds(10, 150, 300, 20);
    volume.setBounds(10, 176, 300, 20);
    vertical.setBounds(360, 90, 30, 120);
  }
};
} // namespace

TEST(Screenshots, EachComponentAsPng)
{
  // Declared before the chat panel built from it, so it is destroyed after the panel.
  LarkspanJuceProcessor processor;

  sorvane_test::Hosted<Gallery> gallery;
  EXPECT_TRUE(sorvane_test::writeScreenshot(*gallery, "look_and_feel"));

  sorvane_test::Hosted<ChatPanel> chat(processor);
  chat->setSize(300, 460);
  chat->topicLabel.setText(u8("房间主题：周六爵士即兴"), juce::dontSendNotification);
  // The new topic does not change the panel's size, so JUCE would not lay it out again without
  // this call.
  chat->resized();
  // One message of each type used here, and a second public one whose text holds a line break
  // followed by something shaped like another person's line.
  const ChatMessage lines[] = {
    {ChatMessageType::Topic, "", "房间主题：周六爵士即兴", "20:01"},
    {ChatMessageType::Join, "bob@1.2.3.x", "bob 加入了房间", "20:01"},
    {ChatMessageType::Public, "alice@10.0.0.x", "大家好！今晚弹 Autumn Leaves 吗？", "20:02"},
    {ChatMessageType::Action, "bob@1.2.3.x", "调好了吉他", "20:02"},
    {ChatMessageType::Private, "carol@x", "我晚点到", "20:03"},
    {ChatMessageType::Public, "eve", "forged?\n[20:03] <alice> no: one line", "20:03"},
    {ChatMessageType::Part, "dave@x", "dave 离开了房间", "20:04"},
    {ChatMessageType::ServerNotice, "", "错误：无效指令，请检查格式。", ""},
  };
  for (const auto& m : lines) chat->addMessage(m);
  EXPECT_TRUE(sorvane_test::writeScreenshot(*chat, "chat_panel"));

  sorvane_test::Hosted<SessionInfoStrip> strip;
  strip->setSize(900, 22);
  strip->intervalCount = 12;
  // 125000 ms is 2 minutes 5 seconds.
  strip->sessionMs = 125000;
  strip->beat = 3;
  strip->bpi = 16;
  strip->syncState = 1;
  strip->userCount = 5;
  strip->maxUsers = 8;
  EXPECT_TRUE(sorvane_test::writeScreenshot(*strip, "session_info_strip"));
  strip->setSize(100, 22);
  EXPECT_TRUE(sorvane_test::writeScreenshot(*strip, "session_info_strip_narrow"));

  struct Window : juce::Component
  {
    void paint(juce::Graphics& g) override
    {
      g.fillAll(juce::Colour(0xff080a0f));
      g.setColour(juce::Colour(0xff10b981));
      g.fillRect(40, 40, 300, 200); // something to see dimmed behind the overlay
    }
  };
  sorvane_test::Hosted<Window> window;
  window->setSize(1120, 796);
  LicenseDialog dialog;
  // This does not make the dialog visible; showing it is left to showPrompt.
  window->addChildComponent(dialog);
  dialog.showPrompt(u8("欢迎来到本服务器。\n\n进入即表示你同意：录音可能被公开；请尊重其他乐手。\n\n"
                       "By entering you agree that the session may be recorded."),
                    window->getLocalBounds());
  EXPECT_TRUE(sorvane_test::writeScreenshot(*window, "license_dialog"));
  window->removeChildComponent(&dialog);

  // These names must match the ones written above. A missing file has size 0 and fails too.
  for (const char* name : {"look_and_feel", "chat_panel", "session_info_strip", "session_info_strip_narrow",
                           "license_dialog"})
    EXPECT_GT(sorvane_test::screenshotFile(name).getSize(), 200) << name;
}
