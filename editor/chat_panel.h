#pragma once

// The chat sidebar: header, room topic, the list of chat lines, the input
// row (emoji menu, send) and a "jump to latest" button. Typed lines become
// SendChatCommands on the processor's command ring; "/rcm" and "/rcmstats"
// print the engine's hand-off counters locally. Every line shown through
// addMessage is also kept in the processor's chat history. Message thread.

#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/chat_line_view.h"
#include "ui/owned_menu.h"
#include "plugin/session_records.h"

class LarkspanJuceProcessor;

namespace sorvane
{

// Longest input line, in characters: with at most four UTF-8 bytes each it
// stays well inside one protocol frame (16384 bytes).
inline constexpr int kMaxChatInputChars = 4000;
// Lines the list keeps before it trims the oldest.
inline constexpr int kMaxChatViewLines = 500;

inline constexpr const char* kChatCommandError = "错误：无效指令，请检查格式。";

struct ChatLineAction
{
  enum Kind
  {
    Nothing, // empty input
    Send,    // push `command`
    Readout, // print the counter read-out
    Error    // show kChatCommandError
  };
  Kind kind = Nothing;
  larkspan::SendChatCommand command;
};

// The chat command language applied to one input line.
ChatLineAction parseChatLine(const juce::String& input);

// The line shown for a message. Line breaks and other control characters in
// the remote parts become blanks and bad UTF-8 becomes U+FFFD, so a message
// always shows as exactly one line of its own.
juce::String formatChatMessage(const ChatMessage& message);

// The line as the chat list shows it: formatted from at most what the list
// keeps of a long message (the list cuts the rest).
juce::String formatChatLineForView(const ChatMessage& message);

juce::Colour chatMessageColour(int type);

// The emoji menu: items 1 to 20, each "<emoji> <name>".
juce::PopupMenu buildEmojiMenu();
// The emoji of menu item `id`, empty for any other id (menu dismissed).
juce::String emojiForMenuId(int id);

} // namespace sorvane

class ChatPanel : public juce::Component
{
public:
  explicit ChatPanel(LarkspanJuceProcessor& processor);
  ~ChatPanel() override;

  // Shows one line and appends the message to the processor's history.
  void addMessage(const ChatMessage& message);
  // Runs the input line through the command language (Return, send button).
  void handleSend();
  // Gives the input the focus when chat is enabled and the input usable.
  void focusChatInput();
  // Refills the list from the processor's history, oldest first, without
  // appending to it again; ends at the newest line with autoScroll on.
  void replayHistory();
  // Empties the list (text and undo history); the history stays.
  void clearMessages();
  // The emoji menu's result: inserts that emoji at the input's caret.
  void insertEmoji(int menuId);
  bool isEmojiMenuOpen() const { return emojiMenu.isOpen(); }
  juce::Component* emojiMenuWindow() const { return emojiMenu.getWindow(); }

  void mouseDown(const juce::MouseEvent&) override;
  void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
  void paint(juce::Graphics&) override;
  void resized() override;

  // Written by the owner as well (connection changes, topic events).
  LarkspanJuceProcessor& processorRef;
  juce::Label topicLabel;
  sorvane::ChatLineView messageList;
  juce::TextEditor chatInput;
  juce::TextButton emojiButton;
  juce::TextButton sendButton;
  juce::TextButton jumpToLatestButton;
  juce::Label hintLabel;
  bool autoScroll = true;
  bool chatEnabled = false;

private:
  void appendLine(const juce::String& line, juce::Colour colour);
  void printReadout();
  void showEmojiMenu();
  void jumpToLatest();
  void stopAutoScroll(const juce::MouseEvent&);

  sorvane::OwnedMenu emojiMenu;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ChatPanel)
};
