/*
 * Turns typed lines into chat actions and chat messages into coloured one-line rows. handleSend
 * parses the input and then queues a command, prints counters or shows an error notice. addMessage
 * hands each message to the processor's history and to the list, and replayHistory rebuilds the
 * list from that history with the same formatting and colours. The autoScroll flag links the
 * scrolling code: a click or wheel turn on the list clears it, sending, replaying or jumping to
 * the end sets it, and appendLine and resized obey it. The parsing and formatting functions keep
 * no state and need no panel.
 */
#include "editor/chat_panel.h"

#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "editor/engine_readout.h"
#include "ui/ui_font.h"
#include "plugin/processor.h"

namespace sorvane
{
namespace
{

const char* const kWhite = " \t\n\v\f\r";

// A string of nothing but blanks gives an empty result, which parseChatLine uses to detect missing
// arguments.
std::string trimLeft(const std::string& s)
{
  const size_t p = s.find_first_not_of(kWhite);
  return p == std::string::npos ? std::string() : s.substr(p);
}

// Searching backwards from position 0 can only match at the very start, so the rest of a long line
// is never scanned.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Covers the C0 and C1 controls with DEL, the two Unicode line and paragraph separators, and the
// bidirectional embedding, override and isolate characters. Tab and line feed are included, which
// is what keeps a message on one line.
bool isNeutralised(juce::juce_wchar c)
{
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Expects a valid code point, since it checks neither surrogates nor the upper limit; displayText
// does that first. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, juce::juce_wchar c)
{
  if (c < 0x80)
    out += char(c);
  else if (c < 0x800)
  {
    out += char(0xc0 | (c >> 6));
    out += char(0x80 | (c & 0x3f));
  }
  else if (c < 0x10000)
  {
    out += char(0xe0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
  else
  {
    out += char(0xf0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3f));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
}

// Decodes remote UTF-8 for display: bad sequences become U+FFFD, control,
// line-break and direction-override characters become blanks. Built as
// UTF-8 and converted once (a 16 KB line char by char costs milliseconds).
juce::String displayText(const std::string& s)
{
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n)
  {
    const unsigned char b = p[i];
    // The defaults describe a bad sequence: one replacement character and a step of one byte. Only
    // a fully checked sequence overrides them, so decoding resumes at the very next byte and the
    // loop always advances.
    juce::juce_wchar c = 0xfffd;
    size_t len = 1;
    if (b < 0x80)
    {
      c = b;
    }
    else
    {
      // The lead byte tells how many continuation bytes follow. A stray continuation byte or an
      // impossible lead gives 0 and stays a replacement character.
      const int extra = (b & 0xe0) == 0xc0 ? 1 : (b & 0xf0) == 0xe0 ? 2 : (b & 0xf8) == 0xf0 ? 3 : 0;
      if (extra > 0)
      {
        // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for one, two or
        // three continuation bytes.
        juce::juce_wchar v = b & (0x3f >> extra);
        bool ok = true;
        for (int k = 1; ok && k <= extra; ++k)
        {
          // The bounds test must come first, because a sequence may be cut off by the end of the
          // text. E2 82 at the end therefore becomes two replacement characters.
          if (i + size_t(k) >= n || (p[i + size_t(k)] & 0xc0) != 0x80)
            ok = false;
          else
            v = (v << 6) | (p[i + size_t(k)] & 0x3f);
        }
        // The smallest value that needs this length, so overlong forms are refused. C0 AF would
        // decode to 0x2F, below 0x80, and shows as two replacement characters instead of a slash.
        const juce::juce_wchar minimum = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
        if (ok && v >= minimum && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff))
        {
          c = v;
          len = size_t(extra) + 1;
        }
      }
    }
    appendUtf8(out, isNeutralised(c) ? juce::juce_wchar(' ') : c);
    i += len;
  }
  return juce::String::fromUTF8(out.data(), int(out.size()));
}

// A user name made of a word, "@" and an address shows as the word.
std::string shortName(const std::string& user)
{
  // An "@" in first place leaves the name whole, as cutting there would show an empty name.
  const size_t at = user.find('@');
  return at == std::string::npos || at == 0 ? user : user.substr(0, at);
}

} // namespace

ChatLineAction parseChatLine(const juce::String& input)
{
  ChatLineAction a;
  if (input.isEmpty()) return a;
  // Error is the preset from here on, so each early return below reports a bad line. Only the
  // read-out and the final Send change it, and `command` may be half filled when the kind is
  // Error.
  a.kind = ChatLineAction::Error;
  // Longer lines would not fit one protocol frame and end the connection.
  if (input.length() > kMaxChatInputChars) return a;

  const juce::String trimmed = input.trim();
  // The whole trimmed line must match; "/rcm" followed by other words is sent as an ordinary
  // message.
  if (trimmed == "/rcmstats" || trimmed == "/rcm")
  {
    a.kind = ChatLineAction::Readout;
    return a;
  }

  const std::string line = trimLeft(input.toStdString());
  // Reached by input made only of blanks, which counts as an error, whereas truly empty input is
  // Nothing.
  if (line.empty()) return a;

  auto& cmd = a.command;
  cmd.type = "MSG";
  cmd.text = line;
  // The blank is part of the prefix, so a bare "/topic" goes out as an ordinary message, while
  // "/topic " with no text after it is an error.
  if (startsWith(line, "/topic "))
  {
    cmd.type = "TOPIC";
    cmd.text = trimLeft(line.substr(7));
    if (cmd.text.empty()) return a;
  }
  else if (startsWith(line, "/msg "))
  {
    // For "/msg bob hi" the rest is "bob hi", the blank is at 3, the target is "bob" and the text
    // is "hi". Without a blank there is no text, and the line is an error.
    const std::string rest = trimLeft(line.substr(5));
    const size_t blank = rest.find(' ');
    if (blank == std::string::npos) return a;
    cmd.type = "PRIVMSG";
    cmd.target = rest.substr(0, blank);
    cmd.text = trimLeft(rest.substr(blank + 1));
    if (cmd.target.empty() || cmd.text.empty()) return a;
  }
  // "/me " lines, other "/" words and votes go out whole as ordinary lines.
  a.kind = ChatLineAction::Send;
  return a;
}

// Time, name and text are decoded separately, so the brackets and marks around them are always the
// local ones. A plain message at "12:30" from "bob@host" saying "hi" gives "[12:30] <bob> hi".
// Topic, join, part and notice lines leave the user out.
juce::String formatChatMessage(const ChatMessage& m)
{
  const juce::String prefix = m.time.empty() ? juce::String() : "[" + displayText(m.time) + "] ";
  const juce::String name = displayText(shortName(m.user));
  const juce::String text = displayText(m.text);
  switch (m.type)
  {
    case ChatMessageType::Private: return prefix + juce::String::fromUTF8("[私聊] <") + name + "> " + text;
    case ChatMessageType::Topic: return prefix + "* " + text;
    case ChatMessageType::Join:
    case ChatMessageType::Part:
    case ChatMessageType::ServerNotice: return prefix + text;
    case ChatMessageType::Action: return prefix + "* " + name + " " + text;
    default: return prefix + "<" + name + "> " + text;
  }
}

juce::String formatChatLineForView(const ChatMessage& m)
{
  // No more than the view shows is decoded: the view cuts at
  // kMaxChatLineChars characters, which never take more than four bytes.
  constexpr size_t kBytes = size_t(kMaxChatLineChars) * 4;
  if (m.text.size() <= kBytes && m.user.size() <= kBytes) return formatChatMessage(m);
  // The byte cut may split a character and leave replacement characters at the end. At least 3997
  // bytes of whole characters precede the split, so 1000 or more characters come first and the
  // damage lies beyond the view's own cut.
  ChatMessage cut{m.type, m.user.substr(0, std::min(m.user.size(), kBytes)), m.text.substr(0, std::min(m.text.size(), kBytes)), m.time};
  return formatChatMessage(cut);
}

// An unknown type gets the ordinary message colour, matching the default case of
// formatChatMessage.
juce::Colour chatMessageColour(int type)
{
  switch (type)
  {
    case ChatMessageType::Private: return juce::Colour(0xff38bdf8);
    case ChatMessageType::Topic: return juce::Colour(0xfff59e0b);
    case ChatMessageType::Join: return juce::Colour(0xff34d399);
    case ChatMessageType::Part: return juce::Colour(0xff94a3b8);
    case ChatMessageType::Action: return juce::Colour(0xffc084fc);
    case ChatMessageType::ServerNotice: return juce::Colour(0xfffb7185);
    default: return juce::Colour(0xffeef2f8);
  }
}

} // namespace sorvane

namespace
{
struct EmojiEntry
{
  const char* emoji;
  const char* name;
};

// The position sets the menu id: entry k is item k + 1. The count 20 is repeated in buildEmojiMenu
// and emojiForMenuId, so all three must change together.
const EmojiEntry kEmojiTable[20] = {
  {"😀", "微笑"}, {"😂", "大笑"}, {"😎", "酷"},       {"🤘", "摇滚"}, {"🎸", "吉他"},
  {"🎹", "键盘"}, {"🎤", "麦克风"}, {"🥁", "架子鼓"}, {"🎵", "音符"}, {"🎶", "旋律"},
  {"🔥", "火热"}, {"👍", "点赞"}, {"👎", "踩"},       {"👏", "鼓掌"}, {"\xE2\x9C\x8C\xEF\xB8\x8F", "耶"},
  {"💪", "给力"}, {"\xE2\x9D\xA4\xEF\xB8\x8F", "爱心"}, {"😢", "难过"}, {"😡", "生气"}, {"😴", "困了"}};

// Non-ASCII literals must pass through here, because juce::String's plain char constructor expects
// ASCII.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }
} // namespace

// Ids start at 1 because a JUCE popup menu reports 0 when it is dismissed without a choice.
juce::PopupMenu sorvane::buildEmojiMenu()
{
  juce::PopupMenu menu;
  for (int k = 0; k < 20; ++k) menu.addItem(k + 1, u8(kEmojiTable[k].emoji) + " " + u8(kEmojiTable[k].name));
  return menu;
}

juce::String sorvane::emojiForMenuId(int id) { return id >= 1 && id <= 20 ? u8(kEmojiTable[id - 1].emoji) : juce::String(); }

ChatPanel::ChatPanel(LarkspanJuceProcessor& processor) : processorRef(processor)
{
  using juce::Colour;
  topicLabel.setFont(sorvane::uiFont(11.0f, false));
  topicLabel.setColour(juce::Label::textColourId, Colour(0xfff59e0b));
  addAndMakeVisible(topicLabel);

  messageList.setMaxLines(sorvane::kMaxChatViewLines);
  messageList.background = Colour(0xff0b0e16);
  messageList.scrollBar.setColour(juce::ScrollBar::thumbColourId, Colour(0xff232b3c));
  // The flag true also delivers events from the list's children, such as its scroll bar, to this
  // panel's mouse handlers.
  messageList.addMouseListener(this, true);
  addAndMakeVisible(messageList);

  chatInput.setMultiLine(false);
  chatInput.setJustification(juce::Justification::centredLeft);
  chatInput.setTextToShowWhenEmpty(u8("输入聊天消息..."), Colour(0xff94a3b8));
  chatInput.setFont(sorvane::uiFont(13.0f, false));
  chatInput.setColour(juce::TextEditor::backgroundColourId, Colour(0xff0d111a));
  chatInput.setColour(juce::TextEditor::textColourId, Colour(0xffeef2f8));
  chatInput.setColour(juce::TextEditor::outlineColourId, Colour(0xff232b3c));
  // The same limit as in parseChatLine, so typing or pasting cannot normally reach its length
  // error.
  chatInput.setInputRestrictions(sorvane::kMaxChatInputChars);
  chatInput.onReturnKey = [this] { handleSend(); };
  addAndMakeVisible(chatInput);

  emojiButton.setButtonText(u8("😀"));
  emojiButton.setTooltip(u8("插入表情"));
  emojiButton.setColour(juce::TextButton::buttonColourId, Colour(0xff161c29));
  emojiButton.onClick = [this] { showEmojiMenu(); };
  addAndMakeVisible(emojiButton);

  sendButton.setButtonText(u8("发送"));
  sendButton.setColour(juce::TextButton::buttonColourId, Colour(0xff161c29));
  sendButton.setColour(juce::TextButton::textColourOffId, Colour(0xffeef2f8));
  sendButton.onClick = [this] { handleSend(); };
  addAndMakeVisible(sendButton);

  jumpToLatestButton.setButtonText(u8("↓"));
  jumpToLatestButton.setColour(juce::TextButton::buttonColourId, Colour(0xff161c29));
  jumpToLatestButton.setColour(juce::TextButton::textColourOffId, Colour(0xff10b981));
  jumpToLatestButton.onClick = [this] { jumpToLatest(); };
  // Added hidden; stopAutoScroll shows it once the reader leaves the end.
  addChildComponent(jumpToLatestButton);

  juce::String hint = u8("指令: /msg 私聊  /topic 主题  /me 动作  !vote 投票");
  // The extra line's line feed is what resized looks for to give the hint 24 pixels instead of 14.
  if (juce::PluginHostType().isReaper()) hint = u8("提示: REAPER FX 菜单勾选「向插件发送键盘输入」") + "\n" + hint;
  hintLabel.setText(hint, juce::dontSendNotification);
  hintLabel.setFont(sorvane::uiFont(9.5f, false));
  hintLabel.setColour(juce::Label::textColourId, Colour(0xa694a3b8));
  hintLabel.setJustificationType(juce::Justification::centredLeft);
  hintLabel.setMinimumHorizontalScale(0.7f);
  addAndMakeVisible(hintLabel);
}

ChatPanel::~ChatPanel()
{
  // Closes an open menu while the panel's members still exist.
  emojiMenu.dismiss();
  messageList.removeMouseListener(this);
}

void ChatPanel::appendLine(const juce::String& line, juce::Colour colour)
{
  // The view keeps the reader's place and selection when old lines go.
  messageList.appendLine(line, colour);
  if (autoScroll) messageList.scrollToEnd();
}

void ChatPanel::addMessage(const ChatMessage& message)
{
  // The history is given the uncut message; only the list line is shortened.
  processorRef.chatHistory.append(message);
  appendLine(sorvane::formatChatLineForView(message), sorvane::chatMessageColour(message.type));
}

void ChatPanel::replayHistory()
{
  // One replacement of the whole list, not 500 appends.
  std::vector<sorvane::ChatLineView::Line> lines;
  const auto& history = processorRef.chatHistory.all();
  lines.reserve(history.size());
  for (const auto& m : history) lines.push_back({sorvane::formatChatLineForView(m), sorvane::chatMessageColour(m.type)});
  messageList.setLines(lines);
  autoScroll = true;
  jumpToLatestButton.setVisible(false);
  messageList.scrollToEnd();
}

// Leaves autoScroll and the jump button as they are, and a later replayHistory brings the lines
// back.
void ChatPanel::clearMessages() { messageList.clear(); }

void ChatPanel::handleSend()
{
  const juce::String text = chatInput.getText();
  if (text.isEmpty()) return;
  // Set before the action runs, so a read-out or error notice added below is scrolled into view.
  autoScroll = true;
  jumpToLatestButton.setVisible(false);

  const auto action = sorvane::parseChatLine(text);
  if (action.kind == sorvane::ChatLineAction::Readout)
    printReadout();
  else if (action.kind == sorvane::ChatLineAction::Send)
    processorRef.commandQueue.try_push(larkspan::SessionCommand(action.command)); // full ring: dropped
  else if (action.kind == sorvane::ChatLineAction::Error)
    addMessage({ChatMessageType::ServerNotice, {}, sorvane::kChatCommandError, {}});

  // The input is emptied after every outcome, including an error.
  chatInput.clear();
  chatInput.repaint();
  // JUCE asserts when a component that is not showing asks for the focus.
  if (chatInput.isShowing()) chatInput.grabKeyboardFocus();
}

void ChatPanel::printReadout()
{
  constexpr size_t kLineBytes = 199;
  // Taken once, so all lines of one read-out carry the same time.
  const std::string time = juce::Time::getCurrentTime().formatted("%H:%M").toStdString();
  std::vector<std::string> lines{"--- rcm counter readout ---"};
  {
    // Only collect under the lock: adding hundreds of lines to the view
    // would hold the session thread (and the upload) meanwhile.
    const juce::ScopedLock lock(processorRef.clientLock);
    // The client is used only inside this locked scope; the collected strings own their text and
    // outlive it.
    if (const NJClient* client = processorRef.njClient.get())
    {
      lines.push_back(sorvane::overflowLine(*client, kLineBytes));
      auto counters = sorvane::channelCounterLines(*client, kLineBytes);
      lines.insert(lines.end(), counters.channels.begin(), counters.channels.end());
      if (!counters.anyCounted)
        lines.push_back("(no chinfo publishes/applies observed yet)");
      else
        lines.insert(lines.end(), counters.peers.begin(), counters.peers.end());
    }
    else
    {
      lines.push_back("(no NJClient instance)");
    }
  }
  // Runs after the lock is released. Going through addMessage also puts the read-out in the
  // history, so a replay shows it again.
  for (auto& line : lines) addMessage({ChatMessageType::ServerNotice, {}, std::move(line), time});
}

void ChatPanel::focusChatInput()
{
  if (chatEnabled && chatInput.isEnabled() && chatInput.isShowing()) chatInput.grabKeyboardFocus();
}

void ChatPanel::showEmojiMenu()
{
  // The choice may arrive after the panel is gone; the safe pointer is then null and the choice is
  // ignored.
  juce::Component::SafePointer<ChatPanel> self(this);
  // In the window's look: its names are Chinese, its emoji need the
  // symbol face the UI font draws them from.
  emojiMenu.show(sorvane::buildEmojiMenu(), juce::PopupMenu::Options().withTargetComponent(&emojiButton),
                 getLookAndFeel(), [self](int id) {
                   if (self != nullptr) self->insertEmoji(id);
                 });
}

void ChatPanel::insertEmoji(int menuId)
{
  const juce::String emoji = sorvane::emojiForMenuId(menuId);
  if (emoji.isEmpty()) return;
  chatInput.insertTextAtCaret(emoji);
  if (chatInput.isShowing()) chatInput.grabKeyboardFocus();
}

void ChatPanel::jumpToLatest()
{
  messageList.clearSelection();
  messageList.scrollToEnd();
  autoScroll = true;
  jumpToLatestButton.setVisible(false);
}

// The panel also gets its own mouse events, so a click on the header must not count. A click on
// the list stops the following even if nothing scrolls.
void ChatPanel::stopAutoScroll(const juce::MouseEvent& e)
{
  auto* c = e.eventComponent;
  if (c == &messageList || messageList.isParentOf(c))
  {
    autoScroll = false;
    jumpToLatestButton.setVisible(true);
  }
}

void ChatPanel::mouseDown(const juce::MouseEvent& e) { stopAutoScroll(e); }

void ChatPanel::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
  stopAutoScroll(e);
  // The list has already received its own wheel events. Only the panel's go to the base class,
  // which passes them on to the parent.
  if (e.eventComponent == this) juce::Component::mouseWheelMove(e, wheel);
}

void ChatPanel::paint(juce::Graphics& g)
{
  const int W = getWidth(), H = getHeight();
  g.fillAll(juce::Colour(0xff080a0f));
  g.setColour(juce::Colour(0xff0c1018));
  g.fillRect(0, 0, W, std::min(H, 26));
  g.setColour(juce::Colour(0xff232b3c));
  g.fillRect(0, 25, W, 1);
  g.setColour(juce::Colour(0xfff8fafc));
  g.setFont(sorvane::uiFont(11.0f, true));
  g.drawText(u8("房间聊天室"), 10, 0, std::max(0, W - 20), std::min(H, 26), juce::Justification::centredLeft, false);
  g.setColour(juce::Colour(0xff232b3c));
  g.fillRect(0, 0, 1, H);
}

// Takes the topic from the top, then the hint and the input row from the bottom, and leaves the
// rest to the list. Each piece is clamped to what remains, so no size goes negative. At 300 by 400
// with no topic and a one-line hint, the hint is at y 380, the input row at 352 and the list runs
// from 32 to 348.
void ChatPanel::resized()
{
  const int W = getWidth(), H = getHeight();
  const int Hh = std::min(H, 26);
  int y = Hh + 6;
  const int Wc = std::max(0, W - 12);
  int Hc = std::max(0, H - Hh - 12);

  if (topicLabel.getText().isEmpty())
  {
    topicLabel.setBounds(6, y, Wc, 0);
  }
  else
  {
    const int t = std::min(Hc, 18);
    topicLabel.setBounds(6, y, Wc, t);
    const int g = std::min(Hc - t, 2);
    y += t + g;
    Hc -= t + g;
  }

  const int h = std::min(hintLabel.getText().containsChar('\n') ? 24 : 14, Hc);
  hintLabel.setBounds(6, y + Hc - h, Wc, h);
  Hc -= h;

  const int r = std::min(Hc, 28);
  Hc -= r;
  const int ry = y + Hc;
  const int s = std::min(Wc, 48);
  sendButton.setBounds(6 + Wc - s, ry, s, r);
  // The row fills from the right. With 288 pixels, send takes 48, a gap 2, emoji 28 and another
  // gap 2, which leaves 208 for the input.
  int rest = Wc - s;
  rest -= std::min(rest, 2);
  const int e = std::min(rest, 28);
  emojiButton.setBounds(6 + rest - e, ry, e, r);
  rest -= e;
  rest -= std::min(rest, 2);
  chatInput.setBounds(6, ry, rest, r);

  const int b = std::min(Hc, 4);
  messageList.setBounds(6, y, Wc, Hc - b);
  // Floats over the list, 4 pixels in from its right and bottom edges.
  jumpToLatestButton.setBounds(Wc - 22, y + Hc - b - 24, 24, 20);

  // A new size changes the wrapping and the end position, so a following view must be moved to the
  // end again.
  if (autoScroll) messageList.scrollToEnd();
}
