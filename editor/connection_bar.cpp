/*
 * Draws and drives the window's top row. The constructor fills the fields from the processor,
 * later edits flow back into it, and clicks leave through a hook or as a command on the
 * processor's queue. updateStatus is the periodic entry point: it stores the state, picks the
 * pill's text and, through setConnectForm, switches the button and the fields; paint then works
 * from what was stored. The columns sit at fixed pixels and the pill takes the space left over, so
 * pillBounds needs resized to have placed the two buttons beside it. Prompts appear as a bubble,
 * while command trouble goes to the chat as a notice.
 */
#include "editor/connection_bar.h"

#include "ui/ui_font.h"
#include "editor/about_box.h"
#include "control/midi_config_dialog.h"
#include "editor/tools_menu.h"
#include "plugin/processor.h"

namespace
{
// The labels are UTF-8 literals, and juce::String's plain char constructor expects ASCII, so
// Chinese text has to come through here.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

constexpr juce::uint32 kFieldBackground = 0xff0d111a;
constexpr juce::uint32 kFieldOutline = 0xff232b3c;
constexpr juce::uint32 kPlaceholder = 0xff64748b;

constexpr const char* kLogoSvg =
  "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
  "<rect x=\"0\" y=\"0\" width=\"32\" height=\"32\" rx=\"8\" fill=\"#161c29\" stroke=\"#2e3a52\" stroke-width=\"1.5\"/>"
  "<rect x=\"6\" y=\"14\" width=\"4\" height=\"12\" rx=\"2\" fill=\"#f59e0b\"/>"
  "<rect x=\"14\" y=\"6\" width=\"4\" height=\"20\" rx=\"2\" fill=\"#f59e0b\"/>"
  "<rect x=\"22\" y=\"11\" width=\"4\" height=\"15\" rx=\"2\" fill=\"#10b981\"/>"
  "</svg>";

// A TextEditor's font and text colour apply to text inserted later, so a field must be styled
// before its setText, as the constructor does.
void styleField(juce::TextEditor& field, const char* placeholder, juce::uint32 textColour)
{
  field.setMultiLine(false);
  field.setJustification(juce::Justification::centredLeft);
  field.setFont(sorvane::uiFont(12.5f, false));
  field.setTextToShowWhenEmpty(u8(placeholder), juce::Colour(kPlaceholder));
  field.setColour(juce::TextEditor::backgroundColourId, juce::Colour(kFieldBackground));
  field.setColour(juce::TextEditor::textColourId, juce::Colour(textColour));
  field.setColour(juce::TextEditor::outlineColourId, juce::Colour(kFieldOutline));
}

void setButtonColours(juce::TextButton& button, juce::uint32 background, juce::uint32 text)
{
  button.setColour(juce::TextButton::buttonColourId, juce::Colour(background));
  button.setColour(juce::TextButton::textColourOffId, juce::Colour(text));
}
} // namespace

namespace sorvane
{
// Spectating wins over any status. Otherwise 1 is amber, 0 green, -1 and -2 red with a slightly
// stronger outline, and any other value, such as -3, the opaque grey set. Values are ARGB: the
// coloured states use translucent fills, so the bar's background shows through them.
PillColours pillColoursFor(int status, bool spectating)
{
  if (spectating) return {0x2438bdf8, 0x6638bdf8, 0xff38bdf8, 0xff7dd3fc};
  switch (status)
  {
    case 1: return {0x29f59e0b, 0x66f59e0b, 0xfff59e0b, 0xfffde68a};
    case 0: return {0x2910b981, 0x6610b981, 0xff10b981, 0xff6ee7b7};
    case -1:
    case -2: return {0x29f43f5e, 0x73f43f5e, 0xfff43f5e, 0xfffda4af};
    default: return {0xff161c29, 0xff232b3c, 0xff64748b, 0xff94a3b8};
  }
}
} // namespace sorvane

ConnectionBar::ConnectionBar(LarkspanJuceProcessor& processor) : processorRef(processor)
{
  // The tick follows what this processor was last told, not a fresh default.
  codec = processorRef.chosenEncoderFormat.load() == sorvane::kFourccFlac ? 1 : 2;
  syncState = processorRef.dawSyncState.load();
  statusText = u8("未连接");

  styleField(serverField, "服务器地址:端口", 0xfffde68a);
  // An empty lastServer shows the default address in the field, but the constructor does not store
  // it; typing or connecting does.
  serverField.setText(processorRef.lastServer.isNotEmpty() ? processorRef.lastServer
                                                           : juce::String(sorvane::kDefaultServerAddress),
                      false);
  serverField.setTooltip(u8("默认连接服务器地址（进入其他国际房间时不会覆盖此处）"));

  styleField(userField, "用户名（必填）", 0xffeef2f8);
  userField.setText(processorRef.lastUsername, false);
  userField.setTooltip(u8("填写你在房间中显示的昵称（进入房间前必须填写）"));

  passwordToggle.setButtonText(u8("密"));
  passwordToggle.setTooltip(u8("显示/隐藏密码输入框"));
  setButtonColours(passwordToggle, 0xff161c29, 0xff94a3b8);

  styleField(passwordField, "密码", 0xffeef2f8);
  passwordField.setPasswordCharacter((juce::juce_wchar) '*');

  connectButton.setButtonText(u8("连接"));
  setButtonColours(connectButton, 0xfff59e0b, 0xff0b0d12);

  toolsButton.setButtonText(u8("功能 ▾"));
  toolsButton.setTooltip(u8("展开适配、日志、同步、音频编码、地图与外部控制等全部功能"));
  setButtonColours(toolsButton, 0xff161c29, 0xffeef2f8);

  // Handlers go in after the texts, so construction writes nothing back.
  serverField.onTextChange = [this] { processorRef.lastServer = serverField.getText().trim(); };
  userField.onTextChange = [this] {
    const juce::String name = userField.getText().trim();
    // Stored before the hook runs, so a listener that reads lastUsername already finds the new
    // name. Both get the trimmed text; the field keeps what was typed.
    processorRef.lastUsername = name;
    if (onUsernameChanged) onUsernameChanged(name);
  };
  passwordToggle.onClick = [this] {
    passwordShown = !passwordShown;
    passwordField.setVisible(passwordShown);
    // The bar's size has not changed, so JUCE will not lay it out again by itself, yet the connect
    // button has to move between x 510 and 612.
    resized();
  };
  connectButton.onClick = [this] { connectClicked(); };
  toolsButton.onClick = [this] { showToolsMenu(); };

  addAndMakeVisible(serverField);
  addAndMakeVisible(userField);
  addAndMakeVisible(passwordToggle);
  addAndMakeVisible(passwordField);
  // addAndMakeVisible has just shown the field; hiding it again matches passwordShown, which
  // starts false.
  passwordField.setVisible(false);
  addAndMakeVisible(connectButton);
  addAndMakeVisible(toolsButton);

  // If the SVG does not parse, logo stays null and paint leaves the mark out.
  if (auto xml = juce::XmlDocument::parse(kLogoSvg)) logo = juce::Drawable::createFromSVG(*xml);
}

ConnectionBar::~ConnectionBar()
{
  // Only the bar's own menu: a menu of another window stays open.
  toolsMenu.dismiss();
  // The MIDI dialog's box lives on the desktop and may outlast the window
  // and the processor: from here on it touches neither.
  closeMidiDialog();
  aboutBox.reset();
  hintBubble.reset();
  // A call-out box can be dismissed and deleted before the bar goes. The SafePointer then reads
  // null, so this deletes just a box that is still alive.
  if (auto* box = oscDialogBox.getComponent()) delete box;
}

void ConnectionBar::connectClicked()
{
  // The cast turns negative values into huge ones (-1 becomes 4294967295), so one comparison picks
  // every status except 0 and 1. Those two disconnect, which covers an attempt still in progress,
  // unless a visit is running: then the click connects.
  if ((unsigned) status > 1u || spectating)
  {
    if (!requireUsernameOrPrompt()) return;
    juce::String address = serverField.getText().trim();
    if (address.isEmpty()) address = sorvane::kDefaultServerAddress;
    processorRef.lastServer = address;
    if (onConnectRequested) onConnectRequested(address);
    return;
  }
  pushCommand(larkspan::DisconnectCommand{});
}

bool ConnectionBar::requireUsernameOrPrompt()
{
  // Blanks alone count as no name, in line with the trimmed name that is stored.
  if (userField.getText().trim().isNotEmpty()) return true;
  userField.grabKeyboardFocus();
  showHint(userField, u8("请先填写你的用户名再进入房间"), sorvane::kUserNameHintMs);
  return false;
}

// A bar without a parent is its own top-level component, so the result is not null even then.
juce::Component* ConnectionBar::hintHost()
{
  // The editor's own transform is the host's; the user's scale sits on the
  // child of the editor that holds the bar.
  for (juce::Component* c = this; c->getParentComponent() != nullptr; c = c->getParentComponent())
    if (dynamic_cast<juce::AudioProcessorEditor*>(c->getParentComponent()) != nullptr) return c;
  return getTopLevelComponent();
}

void ConnectionBar::showHint(juce::Component& target, const juce::String& text, int durationMs)
{
  // Dropping the old bubble first keeps at most one hint on screen, even when prompts come faster
  // than they expire.
  hintBubble.reset();
  lastHint = {text, durationMs, &target};

  // Inside the editor's scaled content, never on the host's window: there
  // it scales with the window and takes its look.
  auto* host = hintHost();

  hintBubble = std::make_unique<juce::BubbleMessageComponent>(durationMs);
  // The tools button sits at the right edge: a bubble centred under it
  // would be cut off, so it opens to the left of the button instead.
  if (&target == &toolsButton) hintBubble->setAllowedPlacement(juce::BubbleComponent::left);
  // Added hidden, because showAt positions the bubble before making it visible. The host does not
  // own its child; hintBubble does.
  host->addChildComponent(*hintBubble);

  juce::AttributedString attributed;
  attributed.append(text, sorvane::uiFont(12.5f, true), juce::Colour(0xfff59e0b));
  // The final false stops the bubble from deleting itself, which would leave hintBubble dangling.
  // The true before it lets a mouse click remove the bubble early.
  hintBubble->showAt(&target, attributed, durationMs, true, false);
}

void ConnectionBar::addNotice(const juce::String& text)
{
  ChatMessage notice;
  notice.type = ChatMessageType::ServerNotice;
  notice.text = text.toStdString();
  const auto now = juce::Time::getCurrentTime();
  // Local time on the 24-hour clock, zero-padded: five past nine reads 09:05.
  notice.time = juce::String::formatted("%02d:%02d", now.getHours(), now.getMinutes()).toStdString();
  if (onNotice)
    onNotice(notice);
  else
    processorRef.chatHistory.append(std::move(notice));
}

bool ConnectionBar::pushCommand(larkspan::SessionCommand command)
{
  if (!processorRef.commandQueue.try_push(std::move(command)))
  {
    addNotice(u8(sorvane::kCommandRingFullNotice));
    return false;
  }
  // The command is already queued here, so this adds a warning and does not fail the call.
  // updateStatus clears audioNoticeShown once it finds the thread running, so a later stop is
  // announced again.
  if (!processorRef.sessionThreadRunning.load() && !audioNoticeShown)
  {
    audioNoticeShown = true;
    addNotice(u8(sorvane::kAudioNotRunningNotice));
  }
  return true;
}

// The button's text doubles as the record of the current form. updateStatus calls this on each
// tick, and the comparison keeps it from recolouring and repainting when nothing changed;
// setEnabled does its own check.
void ConnectionBar::setConnectForm(bool connectForm)
{
  const juce::String text = connectForm ? u8("连接") : u8("断开");
  if (connectButton.getButtonText() != text)
  {
    connectButton.setButtonText(text);
    if (connectForm)
      setButtonColours(connectButton, 0xfff59e0b, 0xff0b0d12);
    else
      setButtonColours(connectButton, 0x38f43f5e, 0xfffda4af);
    connectButton.repaint();
  }
  serverField.setEnabled(connectForm);
  userField.setEnabled(connectForm);
  passwordField.setEnabled(connectForm);
}

void ConnectionBar::updateStatus(int newStatus, int userCount, bool isSpectating)
{
  status = newStatus;
  spectating = isSpectating;

  juce::String text;
  bool connectForm = true;
  const juce::String dot = u8(" · ");
  // Tested before the numbers, so a visit shows its room whatever status comes with it.
  if (spectating)
  {
    text = u8("旁观中");
    if (roomLabel.isNotEmpty()) text << dot << roomLabel;
  }
  else if (status == 1)
  {
    text = u8("连接中...");
    connectForm = false;
  }
  else if (status == 0)
  {
    text = u8("已连接");
    if (userCount > 0) text << dot << juce::String(userCount) << u8(" 人");
    // Once connected, the stored error is dropped. A later -1 or -2 that brings no text of its own
    // then shows the general wording instead of an old reason.
    processorRef.lastStatusError.clear();
    connectForm = false;
  }
  else if (status == -2)
    text = processorRef.lastStatusError.isNotEmpty() ? processorRef.lastStatusError : u8("认证失败");
  else if (status == -1)
    text = processorRef.lastStatusError.isNotEmpty() ? processorRef.lastStatusError : u8("连接失败");
  else
    text = u8("未连接");

  // Without a session thread nothing the bar shows can move: say why.
  audioStopped = !processorRef.sessionThreadRunning.load();
  // Replaces the text but not the form: with status 0 and no thread, the button still offers to
  // disconnect.
  if (audioStopped)
    text = u8(sorvane::kAudioNotRunningStatus);
  else
    audioNoticeShown = false;

  statusText = text;
  setConnectForm(connectForm);
  repaint();
}

// Columns are 8 px apart: server 156 to 324, user 332 to 462, toggle 470 to 502. Next comes the
// connect button at 510, or the password from 510 to 604 with the button at 612. A changed width
// must be carried through the numbers after it.
void ConnectionBar::resized()
{
  const int w = getWidth();
  const int y = (getHeight() - 32) / 2;
  serverField.setBounds(156, y, 168, 32);
  userField.setBounds(332, y, 130, 32);
  passwordToggle.setBounds(470, y, 32, 32);
  if (passwordShown) passwordField.setBounds(510, y, 94, 32);
  connectButton.setBounds(passwordShown ? 612 : 510, y, 76, 32);
  // Ends 12 px from the right edge: at width 1000 the button starts at 976 - 74 = 902 and ends at
  // 988.
  toolsButton.setBounds(juce::jmax(w - 24, 0) - 74, y, 86, 32);
}

juce::Rectangle<int> ConnectionBar::pillBounds() const
{
  const int x0 = connectButton.getRight() + 12;
  const int available = toolsButton.getX() - x0 - 12;
  // With 64 px or less between the buttons the pill is dropped, and paint tests for the empty
  // rectangle.
  if (available <= 64) return {};
  // Must be the font paint uses for the pill, or the measured width no longer fits the text.
  const int t = (int) std::ceil(sorvane::uiFont(11.5f, true).getStringWidthFloat(statusText));
  // paint keeps 22 px left of the text for the dot and 6 px on the right, so t + 34 leaves 6 px to
  // spare: a 60 px text gets a 94 px pill. Texts under 42 px share the width 76, so short states
  // do not make the pill jump.
  const int w = t < 42 ? 76 : juce::jmin(available, t + 34);
  return {x0, (getHeight() - 26) / 2, w, 26};
}

void ConnectionBar::paint(juce::Graphics& g)
{
  const int w = getWidth();
  const int h = getHeight();
  g.fillAll(juce::Colour(0xff11151f));

  g.setGradientFill(juce::ColourGradient(juce::Colour(0x1af59e0b), 0.0f, 0.0f, juce::Colours::transparentBlack, 280.0f,
                                         0.0f, false));
  g.fillRect(0, 0, 280, h);

  if (logo != nullptr)
    logo->drawWithin(g, juce::Rectangle<float>(12.0f, (float) ((h - 28) / 2), 28.0f, 28.0f),
                     juce::RectanglePlacement::centred, 1.0f);

  g.setColour(juce::Colour(0xfff8fafc));
  g.setFont(sorvane::uiFont(15.5f, true));
  g.drawText("Sorvane", 46, 6, 80, 20, juce::Justification::centredLeft, false);

  if (juce::String(sorvane::kProductWebDomain).isNotEmpty())
  {
    g.setColour(juce::Colour(0xfff59e0b));
    g.setFont(sorvane::uiFont(10.0f, false));
    g.drawText(sorvane::kProductWebDomain, 46, 26, 86, 14, juce::Justification::centredLeft, false);
  }

  const auto pill = pillBounds();
  if (!pill.isEmpty())
  {
    // Stopped audio borrows the amber of status 1, since the text then no longer describes the
    // connection.
    const auto colours = audioStopped ? sorvane::pillColoursFor(1, false) : sorvane::pillColoursFor(status, spectating);
    const float x0 = (float) pill.getX(), y0 = (float) pill.getY(), pw = (float) pill.getWidth();
    g.setColour(juce::Colour(colours.background));
    g.fillRoundedRectangle(x0, y0, pw, 26.0f, 13.0f);
    g.setColour(juce::Colour(colours.outline));
    // Half a pixel inwards puts the 1 px stroke on pixel centres, which keeps it sharp and inside
    // the filled shape.
    g.drawRoundedRectangle(x0 + 0.5f, y0 + 0.5f, juce::jmax(pw - 1.0f, 0.0f), 25.0f, 13.0f, 1.0f);
    g.setColour(juce::Colour(colours.dot));
    g.fillEllipse(x0 + 10.0f, y0 + 9.5f, 7.0f, 7.0f);
    g.setColour(juce::Colour(colours.text));
    g.setFont(sorvane::uiFont(11.5f, true));
    g.drawText(statusText, pill.getX() + 22, pill.getY(), pill.getWidth() - 28, 26, juce::Justification::centredLeft,
               true);
  }

  if (w >= 1)
  {
    g.setColour(juce::Colour(0xff232b3c));
    g.fillRect(0, h - 1, w, 1);
  }
}

void ConnectionBar::mouseDown(const juce::MouseEvent& e)
{
  // A right-click on the bar's own surface opens the tools menu too. The eventComponent test rules
  // out events that reach this handler on behalf of another component.
  if (e.eventComponent == this && e.mods.isPopupMenu()) showToolsMenu();
}
