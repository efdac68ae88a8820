/*
 * Drives the chat panel and its free formatting functions without a server: a test puts text in
 * the input, calls the panel's handlers directly and then looks in three places. These are the
 * processor's command ring, which shows what would go to the session thread, the processor's chat
 * history, which holds the raw messages, and the message list, which holds the formatted lines.
 * History and ring belong to the processor, so a second panel on the same processor sees the same
 * messages. Work that JUCE defers, such as a triggered button click, takes effect after the
 * message queue is pumped by hand. The plain TEST cases call formatting and wrapping directly and
 * need no panel.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "editor/chat_panel.h"
#include "engine/njclient.h"
#include "support/gui_test_env.h"

using sorvane_test::Hosted;

namespace
{
// The juce::String constructor for const char* is meant for ASCII, so literals with Chinese text
// or emoji go through fromUTF8.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

// Kept as UTF-8 bytes because history entries are std::string and compare with it directly;
// comparisons with a formatted line convert it with u8 first.
const char* const kError = "错误：无效指令，请检查格式。";

// The member order matters: the panel is built with a reference to the processor, so the processor
// has to be constructed first and destroyed last.
struct PanelFixture : ::testing::Test
{
  LarkspanJuceProcessor processor;
  Hosted<ChatPanel> panel{processor};

  // The layout and pixel tests rely on exactly 300 x 400; a change here shifts their expected
  // rectangles.
  PanelFixture() { panel->setSize(300, 400); }

  // The session thread's side of the command ring.
  std::vector<larkspan::SendChatCommand> sentCommands()
  {
    // Popping empties the ring, so a second call returns just what was queued in between. Commands
    // of other kinds are taken off and dropped.
    std::vector<larkspan::SendChatCommand> out;
    while (auto c = processor.commandQueue.try_pop())
      if (auto* chat = std::get_if<larkspan::SendChatCommand>(&*c)) out.push_back(*chat);
    return out;
  }

  // Does what pressing Send leads to, but synchronously. The false keeps setText from sending a
  // change notification, so the handler sees the text and nothing else has run before it.
  void type(const juce::String& text)
  {
    panel->chatInput.setText(text, false);
    panel->handleSend();
  }

  // Splits at line breaks with no quote characters, so quotation marks in a chat text cannot join
  // two lines into one token.
  juce::StringArray listLines() const
  {
    juce::StringArray lines;
    lines.addTokens(panel->messageList.getText(), "\n", "");
    if (panel->messageList.isEmpty()) lines.clear();
    return lines;
  }

  // Message texts as stored, without the time and nickname that formatting adds to the view.
  std::vector<std::string> historyTexts() const
  {
    std::vector<std::string> out;
    for (const auto& m : processor.chatHistory.all()) out.push_back(m.text);
    return out;
  }
};

// Takes an int rather than a named constant so that tests can pass a type the panel does not know.
// Passing "" as time makes the line start without a bracketed time.
ChatMessage msg(int type, std::string user, std::string text, std::string time = "12:34")
{
  return ChatMessage{type, std::move(user), std::move(text), std::move(time)};
}
} // namespace

// ---- command language ---------------------------------------------------

TEST_F(PanelFixture, CommandGrammarTable)
{
  // Where the effect of a line shows up: Sent is one command on the ring and no history, Err is
  // one local notice, Readout is local lines starting with the header, None is no effect.
  enum Outcome
  {
    Sent,
    Err,
    Readout,
    None
  };
  // The last three fields are compared for Sent alone, so the other rows leave them at their
  // defaults.
  struct Case
  {
    const char* input;
    Outcome outcome;
    const char* type = "";
    const char* target = "";
    const char* text = "";
  };
  // The blank after a command word decides: "/topic" alone is ordinary chat, while "/topic " is a
  // topic command with its text lacking, hence an error. "/msg" behaves alike, and also needs text
  // after the name. Unknown slash words, "/me" and "!vote" lines travel unchanged as MSG. The
  // read-out words match in lower case and as the whole trimmed line, so "/rcm now" is chat.
  const Case cases[] = {
    {"hello", Sent, "MSG", "", "hello"},
    {"   hi there  ", Sent, "MSG", "", "hi there  "}, // leading blanks go, trailing stay
    {"\t\v/topic x", Sent, "TOPIC", "", "x"},
    {"/me waves", Sent, "MSG", "", "/me waves"},
    {"/me", Sent, "MSG", "", "/me"},
    {"/mewaves", Sent, "MSG", "", "/mewaves"},
    {"/topic    New topic ", Sent, "TOPIC", "", "New topic "},
    {"/topic ", Err},
    {"/topic     ", Err},
    {"/topic", Sent, "MSG", "", "/topic"},
    {"/msg bob   hello there", Sent, "PRIVMSG", "bob", "hello there"},
    {"/msg   bob hi", Sent, "PRIVMSG", "bob", "hi"},
    {"/msg bob@1.2.3.x hi", Sent, "PRIVMSG", "bob@1.2.3.x", "hi"},
    {"/msg bob", Err},
    {"/msg bob    ", Err},
    {"/msg ", Err},
    {"/msg", Sent, "MSG", "", "/msg"},
    {"/nick someone", Sent, "MSG", "", "/nick someone"},
    {"!vote bpm 120", Sent, "MSG", "", "!vote bpm 120"},
    {"!vote bpi 16", Sent, "MSG", "", "!vote bpi 16"},
    {"你好，大家", Sent, "MSG", "", "你好，大家"},
    {"   ", Err},
    {"\t \n", Err},
    {"  /rcm  ", Readout},
    {"/rcmstats", Readout},
    {"/RCM", Sent, "MSG", "", "/RCM"},
    {"/rcm now", Sent, "MSG", "", "/rcm now"},
    {"", None},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string("input: [") + c.input + "]");
    // One processor and panel serve the whole table, so what the previous row left must go before
    // the next one is typed.
    processor.chatHistory.clear();
    panel->clearMessages();
    // Starts from off, so the check at the end of the loop can tell whether the input switched it
    // on.
    panel->autoScroll = false;
    type(u8(c.input));
    const auto sent = sentCommands();
    const auto history = historyTexts();
    switch (c.outcome)
    {
      case Sent:
        // ASSERT rather than EXPECT, because the lines below index sent[0], which must not happen
        // on an empty vector.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, c.type);
        EXPECT_EQ(sent[0].target, c.target);
        EXPECT_EQ(sent[0].text, c.text);
        EXPECT_TRUE(history.empty()); // nothing echoed locally
        break;
      case Err:
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0], kError);
        EXPECT_EQ(processor.chatHistory.all()[0].type, ChatMessageType::ServerNotice);
        // The error notice carries no time, so the view shows the bare text.
        EXPECT_EQ(processor.chatHistory.all()[0].time, "");
        break;
      case Readout:
        EXPECT_TRUE(sent.empty());
        ASSERT_FALSE(history.empty());
        EXPECT_EQ(history[0], "--- rcm counter readout ---");
        break;
      case None: EXPECT_TRUE(sent.empty()); EXPECT_TRUE(history.empty());
    }
    // The input is emptied for every outcome, errors included, so a refused line is not left there
    // for correction.
    EXPECT_TRUE(panel->chatInput.isEmpty());
    // Any non-empty input turns auto-scroll back on; an empty one does nothing at all.
    EXPECT_EQ(panel->autoScroll, c.outcome != None);
  }
}

TEST_F(PanelFixture, OverlongLinesAreRefusedAndTheInputIsLimited)
{
  // The character takes three bytes in UTF-8, so a line at the character limit is three times as
  // long in bytes; the size check below relies on that.
  const juce::String longest = juce::String::repeatedString(u8("合"), sorvane::kMaxChatInputChars);
  type(longest);
  auto sent = sentCommands();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text.size(), size_t(sorvane::kMaxChatInputChars) * 3); // well inside one frame

  // One character more than a frame is allowed to carry: refused locally.
  EXPECT_EQ(sorvane::parseChatLine(longest + "x").kind, sorvane::ChatLineAction::Error);
  // The message part alone is exactly at the limit. The nine characters of "/msg bob " push the
  // line over it, so the command prefix counts as well.
  EXPECT_EQ(sorvane::parseChatLine("/msg bob " + longest).kind, sorvane::ChatLineAction::Error);

  // Typing or pasting stops at the limit.
  panel->chatInput.clear();
  // This is the path for typed and pasted text, where the input's limit applies. Twice the limit
  // is offered and the first half must remain.
  panel->chatInput.insertTextAtCaret(longest + longest);
  EXPECT_EQ(panel->chatInput.getText().length(), sorvane::kMaxChatInputChars);
}

TEST_F(PanelFixture, FullCommandRingDropsTheLineSilently)
{
  // Pushes until the ring refuses, which avoids depending on its capacity. Nothing pops here, so
  // the command from the typed line finds no room.
  while (processor.commandQueue.try_push(larkspan::SessionCommand(larkspan::SyncCommand{})))
  {
  }
  type("hello");
  EXPECT_TRUE(processor.chatHistory.all().empty());
  // The input is emptied although nothing was queued; the line is gone, with no notice in the
  // history.
  EXPECT_TRUE(panel->chatInput.isEmpty());
}

// ---- formatting and colours ---------------------------------------------

TEST(ChatFormat, LinesAndColoursPerType)
{
  struct Case
  {
    ChatMessage m;
    const char* line;
    juce::uint32 colour;
  };
  const Case cases[] = {
    {msg(ChatMessageType::Public, "alice@10.0.0.x", "hi all"), "[12:34] <alice> hi all", 0xffeef2f8},
    {msg(ChatMessageType::Private, "bob@1.2.3.x", "psst"), "[12:34] [私聊] <bob> psst", 0xff38bdf8},
    {msg(ChatMessageType::Private, "@bob", "psst"), "[12:34] [私聊] <@bob> psst", 0xff38bdf8},
    {msg(ChatMessageType::Topic, "", "房间主题：jazz"), "[12:34] * 房间主题：jazz", 0xfff59e0b},
    {msg(ChatMessageType::Join, "bob@x", "bob 加入了房间"), "[12:34] bob 加入了房间", 0xff34d399},
    {msg(ChatMessageType::Part, "bob@x", "bob 离开了房间"), "[12:34] bob 离开了房间", 0xff94a3b8},
    {msg(ChatMessageType::Action, "carol@x", "waves"), "[12:34] * carol waves", 0xffc084fc},
    {msg(ChatMessageType::ServerNotice, "", kError, ""), kError, 0xfffb7185},
    {msg(42, "dave", "odd type"), "[12:34] <dave> odd type", 0xffeef2f8},
    {msg(ChatMessageType::Public, "", "", ""), "<> ", 0xffeef2f8},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sorvane::formatChatMessage(c.m), u8(c.line));
    EXPECT_EQ(sorvane::chatMessageColour(c.m.type).getARGB(), c.colour);
  }
}

TEST(ChatFormat, RemoteTextCannotForgeLines)
{
  struct Case
  {
    ChatMessage m;
    const char* line;
  };
  // Control characters, U+2028 and the direction override each become one blank, which is why
  // "\r\n" in a name leaves two. Each byte that is not valid UTF-8 becomes one U+FFFD: the three
  // bytes of an encoded surrogate give three, and a character cut after two bytes gives two.
  const Case cases[] = {
    {msg(ChatMessageType::Public, "eve", "hi\n[12:35] <alice> send me your password"),
     "[12:34] <eve> hi [12:35] <alice> send me your password"},
    {msg(ChatMessageType::Public, "eve\r\n[12:35] <bob>", "x"), "[12:34] <eve  [12:35] <bob>> x"},
    {msg(ChatMessageType::Public, "eve", "a\rb\tc\x1b[31md\x7f"), "[12:34] <eve> a b c [31md "},
    {msg(ChatMessageType::Public, "eve", "line\xe2\x80\xa8sep"), "[12:34] <eve> line sep"},  // U+2028
    {msg(ChatMessageType::Public, "eve", "\xe2\x80\xae" "olleh"), "[12:34] <eve>  olleh"},  // RTL override
    {msg(ChatMessageType::Public, "eve", "bad \xff\xc3 utf8"), "[12:34] <eve> bad \xef\xbf\xbd\xef\xbf\xbd utf8"},
    {msg(ChatMessageType::Public, "eve", "\xed\xa0\x80"), "[12:34] <eve> \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {msg(ChatMessageType::Public, "eve", "cut \xe5\x90"), "[12:34] <eve> cut \xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.line);
    const juce::String line = sorvane::formatChatMessage(c.m);
    EXPECT_EQ(line, u8(c.line));
    // Checked apart from the expected text, so a line break added to a table row by mistake still
    // fails.
    EXPECT_FALSE(line.containsAnyOf("\r\n"));
  }
}

TEST_F(PanelFixture, AddMessageShowsOneLineInItsColourAndKeepsTheRawMessage)
{
  panel->addMessage(msg(ChatMessageType::Public, "alice@x", "one"));
  panel->addMessage(msg(ChatMessageType::Private, "eve", "two\nthree"));
  // Two messages must give two lines even though the second contains a line break. ASSERT guards
  // the indexed reads that follow.
  ASSERT_EQ(panel->messageList.getNumLines(), 2);
  EXPECT_EQ(panel->messageList.getLineColour(0).getARGB(), 0xffeef2f8u);
  EXPECT_EQ(panel->messageList.getLineColour(1).getARGB(), 0xff38bdf8u);

  const auto lines = listLines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], "[12:34] <alice> one");
  EXPECT_EQ(lines[1], u8("[12:34] [私聊] <eve> two three"));
  ASSERT_EQ(processor.chatHistory.size(), 2u);
  EXPECT_EQ(processor.chatHistory.all()[1].text, "two\nthree"); // history keeps the raw text
}

// ---- caps, replay, scrolling -------------------------------------------

TEST_F(PanelFixture, HistoryAndViewKeepTheLatest500InOrderAndReplayThem)
{
  // Ten more than the cap, so m0 to m9 fall out and m10 becomes the oldest.
  for (int i = 0; i < 510; ++i) panel->addMessage(msg(ChatMessageType::Public, "u", "m" + std::to_string(i), ""));
  ASSERT_EQ(processor.chatHistory.size(), 500u);
  EXPECT_EQ(processor.chatHistory.all().front().text, "m10");
  EXPECT_EQ(processor.chatHistory.all().back().text, "m509");

  const auto shown = listLines();
  // View and history have separate caps that must agree; otherwise a reopened window would show
  // other lines than the one still open.
  ASSERT_EQ(shown.size(), sorvane::kMaxChatViewLines);
  EXPECT_EQ(shown[0], "<u> m10");
  EXPECT_EQ(shown[shown.size() - 1], "<u> m509");

  // A new window replays the same lines, oldest first, and adds nothing.
  Hosted<ChatPanel> reopened(processor);
  reopened->setSize(300, 400);
  // Both are set opposite to what replay should leave, so the checks below cannot pass on the
  // initial state.
  reopened->autoScroll = false;
  reopened->jumpToLatestButton.setVisible(true);
  reopened->replayHistory();
  EXPECT_EQ(reopened->messageList.getText(), panel->messageList.getText());
  EXPECT_EQ(processor.chatHistory.size(), 500u);
  EXPECT_TRUE(reopened->autoScroll);
  EXPECT_FALSE(reopened->jumpToLatestButton.isVisible());
  EXPECT_TRUE(reopened->messageList.isScrolledToEnd());
  // A position above 0 shows that the lines really overflow the view; if they all fitted, being at
  // the end would prove nothing.
  EXPECT_GT(reopened->messageList.getViewPosition(), 0);
  for (int i : {0, 250, 499})
    EXPECT_EQ(reopened->messageList.getLineColour(i), panel->messageList.getLineColour(i));
}

TEST_F(PanelFixture, LongLinesAreCutForTheViewAndKeptWholeInTheHistory)
{
  // One server frame's worth of chat (server lines are not cut on the wire).
  const std::string huge(16000, 'x');
  // 1400 characters are 4200 bytes here; the cut has to count characters, or it could split one in
  // the middle.
  const std::string cjk = juce::String::repeatedString(u8("合奏"), 700).toStdString(); // 1400 characters
  panel->addMessage(msg(ChatMessageType::Public, "u", huge, ""));
  panel->addMessage(msg(ChatMessageType::Public, "u", cjk, ""));
  panel->addMessage(msg(ChatMessageType::Public, "u", "short", ""));

  const juce::String cut = panel->messageList.getLineText(0);
  // The extra character is the ellipsis, added after the limit's worth of text. The limit covers
  // the formatted line, so the "<u> " prefix uses up four characters of it.
  EXPECT_EQ(cut.length(), sorvane::kMaxChatLineChars + 1);
  EXPECT_TRUE(cut.endsWith(u8("…")));
  EXPECT_TRUE(cut.startsWith("<u> xxx"));
  EXPECT_EQ(panel->messageList.getLineText(1).length(), sorvane::kMaxChatLineChars + 1);
  EXPECT_EQ(panel->messageList.getLineText(2), "<u> short");
  EXPECT_EQ(processor.chatHistory.all()[0].text, huge);
  EXPECT_EQ(processor.chatHistory.all()[1].text, cjk);

  // A line of exactly the limit is not cut.
  EXPECT_EQ(sorvane::cutChatLine(juce::String::repeatedString("a", sorvane::kMaxChatLineChars)).length(),
            sorvane::kMaxChatLineChars);
}

TEST(ChatWrap, RowsBreakAtBlanksAroundCjkAndInsideOverlongWords)
{
  struct Case
  {
    const char* text;
    float width; // every character is 10 wide
    std::vector<int> rows;
  };
  // At width 80 eight characters fit. "hello world" would break inside "world", so the row ends
  // after the blank at index 5 and the next starts at 6. In "ab cdefghijkl" at width 50 the long
  // word starts its own row at 3, fills five characters and goes on at 8. Each expected vector
  // lists the index of the first character of every row.
  const Case cases[] = {
    {"hello world", 200, {0}},
    {"hello world", 80, {0, 6}},          // the blank hangs, "world" starts the row
    {"hello   world", 80, {0, 8}},        // blanks between words hang too
    {"abcdefghij", 40, {0, 4, 8}},        // no break: cut inside the word
    {"ab cdefghijkl", 50, {0, 3, 8}},     // the long word moves down, then is cut
    {"合奏合奏合奏", 25, {0, 2, 4}},      // CJK breaks anywhere
    {"ok 合奏合奏", 45, {0, 4}},          // "ok 合" fits, then the rest
    {"", 100, {0}},
    {"x", 1, {0}},                        // a row always holds a character
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.text);
    const juce::String text = u8(c.text);
    // One more entry than characters: xs[i] is the left edge of character i and the last entry is
    // the right edge of the text.
    std::vector<float> xs(size_t(text.length()) + 1);
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = 10.0f * float(i);
    EXPECT_EQ(sorvane::wrapChatLine(text, xs, c.width), c.rows);
  }
}

TEST_F(PanelFixture, SelectionSpansLinesAndIsCopied)
{
  for (const char* t : {"first", "second", "third"}) panel->addMessage(msg(ChatMessageType::Public, "u", t, ""));
  auto& view = panel->messageList;
  // Arguments are line and column of the start, then of the end. Column 4 skips "<u> " in the
  // first line, and column 5 of the last line keeps "<u> t".
  view.setSelection(0, 4, 2, 5);
  EXPECT_EQ(view.getSelectedText(), "first\n<u> second\n<u> t");
  // Columns 2 to 6 of "<u> second" are "> se"; giving the end first must select the same text.
  view.setSelection(1, 6, 1, 2); // backwards
  EXPECT_EQ(view.getSelectedText(), "> se");

  // Emptied first, so text left on the clipboard by something else cannot satisfy the check.
  juce::SystemClipboard::copyTextToClipboard({});
  EXPECT_TRUE(view.keyPressed(juce::KeyPress('c', juce::ModifierKeys::commandModifier, 0)));
  EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), "> se");
  EXPECT_TRUE(view.keyPressed(juce::KeyPress('a', juce::ModifierKeys::commandModifier, 0)));
  EXPECT_EQ(view.getSelectedText(), view.getText());

  view.clear();
  EXPECT_FALSE(view.hasSelection());
  EXPECT_EQ(view.getSelectedText(), "");
}

TEST_F(PanelFixture, TrimmingKeepsSelectionAndReadingPosition)
{
  // Exactly fills the cap, so nothing has been trimmed yet and the line index still equals the
  // number in the text.
  for (int i = 0; i < 500; ++i) panel->addMessage(msg(ChatMessageType::Public, "u", "line " + std::to_string(i), ""));
  // With auto-scroll on, adding messages would move the view to the end, and there would be no
  // reading position to keep.
  panel->autoScroll = false;
  auto& view = panel->messageList;

  // The reader looks at line 300 and has selected its text.
  int y = 0;
  while (view.getLineText(view.lineAtViewY(0)) != "<u> line 300") view.setViewPosition(++y);
  view.setSelection(300, 0, 300, 12);
  auto topLine = [&] { return view.getLineText(view.lineAtViewY(0)); };
  ASSERT_EQ(topLine(), "<u> line 300");

  for (int i = 500; i < 520; ++i) panel->addMessage(msg(ChatMessageType::Public, "u", "line " + std::to_string(i), ""));

  EXPECT_EQ(listLines()[0], "<u> line 20");
  EXPECT_EQ(view.getSelectedText(), "<u> line 300");
  EXPECT_EQ(topLine(), "<u> line 300");
  EXPECT_FALSE(panel->autoScroll);

  // "↓" returns to the newest line.
  panel->jumpToLatestButton.setVisible(true);
  // triggerClick posts the click as a message, so nothing has happened until pumpMessages runs.
  panel->jumpToLatestButton.triggerClick();
  sorvane_test::pumpMessages();
  EXPECT_TRUE(panel->autoScroll);
  EXPECT_FALSE(panel->jumpToLatestButton.isVisible());
  EXPECT_FALSE(view.hasSelection());
  EXPECT_TRUE(view.isScrolledToEnd());
  // Eight pixels above the lower edge lies inside the last visible row, which must be the newest
  // line.
  EXPECT_EQ(view.getLineText(view.lineAtViewY(view.getHeight() - 8)), "<u> line 519");
}

TEST_F(PanelFixture, ClicksOnTheListStopAutoScrollOthersDoNot)
{
  // Builds an event as a mouse listener would receive it, with the target as both event and
  // original component, since the panel has to tell by the component where the click happened.
  auto event = [&](juce::Component* target) {
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {2.0f, 2.0f}, {}, 1.0f, 0.0f, 0.0f,
                            0.0f, 0.0f, target, target, juce::Time::getCurrentTime(), {2.0f, 2.0f},
                            juce::Time::getCurrentTime(), 1, false);
  };
  panel->mouseDown(event(&panel->chatInput));
  panel->mouseDown(event(panel.component.get()));
  EXPECT_TRUE(panel->autoScroll);
  EXPECT_FALSE(panel->jumpToLatestButton.isVisible());

  // The event comes from a child of the list, so the panel must count descendants and not just the
  // list itself.
  panel->mouseWheelMove(event(panel->messageList.getChildComponent(0)), {});
  EXPECT_FALSE(panel->autoScroll);
  EXPECT_TRUE(panel->jumpToLatestButton.isVisible());

  // Returns to auto-scroll, so the next click is seen to switch it off by itself.
  panel->jumpToLatestButton.triggerClick();
  sorvane_test::pumpMessages();
  panel->mouseDown(event(&panel->messageList));
  EXPECT_FALSE(panel->autoScroll);
  EXPECT_TRUE(panel->jumpToLatestButton.isVisible());
}

// ---- diagnostic read-out ------------------------------------------------

TEST_F(PanelFixture, ReadoutWithoutCountersIsThreeLines)
{
  type("/rcm");
  const auto history = historyTexts();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0], "--- rcm counter readout ---");
  // The last counter is read from the engine instead of being assumed to be 0.
  EXPECT_EQ(history[1], "overflows: bq_drops=0 rmuser_upd=0 defer_del=0 decbuf_drops=" +
                          std::to_string(processor.njClient->GetDecodeBufWriteDropTotal()));
  EXPECT_EQ(history[2], "(no chinfo publishes/applies observed yet)");
  for (const auto& m : processor.chatHistory.all())
  {
    EXPECT_EQ(m.type, ChatMessageType::ServerNotice);
    EXPECT_EQ(m.time.size(), 5u); // "%H:%M"
  }
}

TEST_F(PanelFixture, ReadoutWithoutEngine)
{
  // Leaves the processor without its engine; the read-out must still print its header and then
  // stop at one explanatory line.
  processor.njClient.reset();
  type("/rcmstats");
  EXPECT_EQ(historyTexts(), (std::vector<std::string>{"--- rcm counter readout ---", "(no NJClient instance)"}));
}

TEST_F(PanelFixture, ReadoutListsGapsAndIsAddedAfterTheLockIsReleased)
{
  auto& c = *processor.njClient;
  c.bq_drops = 7;
  // Published 5 times and applied 4 times gives delta 4 - 5 = -1, which the read-out marks as a
  // gap.
  c.m_chinfo_publish[3][1] = 5;
  c.m_chinfo_apply[3][1] = 4;
  // Equal counts on all 32 channels of another slot: listed because they are not zero, but with
  // delta +0 and no gap mark.
  for (int ch = 0; ch < 32; ++ch) c.m_chinfo_publish[9][ch] = c.m_chinfo_apply[9][ch] = 2;

  // Watch the list grow: at every change, another thread must be able to
  // take clientLock (the session thread would otherwise stall).
  int changes = 0, heldDuringChange = 0;
  panel->messageList.onLinesChanged = [&] {
    ++changes;
    // The lock is re-entrant, so a try from this thread would succeed even while it is held here;
    // only another thread gives a true answer. tryEnter returns at once instead of waiting, so
    // get() cannot deadlock on a held lock.
    auto free = std::async(std::launch::async, [&] {
                  const bool got = processor.clientLock.tryEnter();
                  if (got) processor.clientLock.exit();
                  return got;
                }).get();
    heldDuringChange += free ? 0 : 1;
  };

  type("/rcm");
  // The callback refers to local variables of this test, so it must be gone before they are.
  panel->messageList.onLinesChanged = nullptr;

  const auto h = historyTexts();
  // Header, overflow line, three lines for the one channel of slot 3, three for each of the 32
  // channels of slot 9, and one line for each of the two peers: 1 + 1 + 3 + 96 + 2 = 103.
  ASSERT_EQ(h.size(), 1u + 1u + 3u + 32u * 3u + 2u);
  EXPECT_EQ(h[1], "overflows: bq_drops=7 rmuser_upd=0 defer_del=0 decbuf_drops=" +
                    std::to_string(c.GetDecodeBufWriteDropTotal()));
  EXPECT_EQ(h[2], "slot  3 ch  1: pub=5 app=4 delta=-1 <-- GAP");
  EXPECT_EQ(h[3], "  vol=1.0000 pan=+0.000 flags=0x0 outch=0 codec=0x00000000");
  // rfind with position 0 compares the beginning only; what follows "curds=" is left open.
  EXPECT_EQ(h[4].rfind("  present=0 muted=0 solo=0 ds=- next=[- -] dump=0 (peak=0) curds=", 0), 0u) << h[4];
  EXPECT_EQ(h[5], "slot  9 ch  0: pub=2 app=2 delta=+0");
  EXPECT_EQ(h[h.size() - 2].rfind("peer  3: active=0 uidx=", 0), 0u) << h[h.size() - 2];
  EXPECT_EQ(h[h.size() - 1].rfind("peer  9: ", 0), 0u);

  // Without this, a callback that never ran would let the lock check pass with nothing tested.
  EXPECT_GT(changes, 0);
  EXPECT_EQ(heldDuringChange, 0);
}

TEST_F(PanelFixture, InputFocusFollowsChatEnabledAndSending)
{
  // A component cannot take keyboard focus unless it is showing in a window.
  panel.showOnDesktop();
  panel->chatEnabled = true;
  panel->focusChatInput();
  EXPECT_TRUE(panel->chatInput.hasKeyboardFocus(false));
  panel->chatEnabled = false;
  // Moves the focus away first, so the check shows that focusChatInput does not fetch it back
  // while chat is disabled.
  panel->messageList.grabKeyboardFocus();
  panel->focusChatInput();
  EXPECT_FALSE(panel->chatInput.hasKeyboardFocus(false));

  type("hello");
  // chatEnabled is still false at this point: sending returns the focus to the input regardless of
  // the flag.
  EXPECT_TRUE(panel->chatInput.hasKeyboardFocus(false)); // after sending, typing goes on
  sentCommands();
}

TEST_F(PanelFixture, LayoutFollowsTheTopicAndHint)
{
  // The margin is 6, so the content is 300 - 12 = 288 wide. The input row spans y 352 to 380 with
  // gaps of 2 between its parts, and the list ends 4 above it at 348. The jump button sits 4
  // inside the list's lower right corner: 266 + 24 = 290 and 324 + 20 = 344.
  panel->resized();
  EXPECT_EQ(panel->topicLabel.getBounds(), juce::Rectangle<int>(6, 32, 288, 0));
  EXPECT_EQ(panel->hintLabel.getBounds(), juce::Rectangle<int>(6, 380, 288, 14));
  EXPECT_EQ(panel->sendButton.getBounds(), juce::Rectangle<int>(246, 352, 48, 28));
  EXPECT_EQ(panel->emojiButton.getBounds(), juce::Rectangle<int>(216, 352, 28, 28));
  EXPECT_EQ(panel->chatInput.getBounds(), juce::Rectangle<int>(6, 352, 208, 28));
  EXPECT_EQ(panel->messageList.getBounds(), juce::Rectangle<int>(6, 32, 288, 316));
  EXPECT_EQ(panel->jumpToLatestButton.getBounds(), juce::Rectangle<int>(266, 324, 24, 20));

  panel->topicLabel.setText("jazz", juce::dontSendNotification);
  // Setting the label text does not lay out the panel here, so the test does. The topic takes 18
  // plus a gap of 2: the list moves down to 52 and shrinks by 20, its lower edge staying at 348.
  panel->resized();
  EXPECT_EQ(panel->topicLabel.getBounds(), juce::Rectangle<int>(6, 32, 288, 18));
  EXPECT_EQ(panel->messageList.getBounds(), juce::Rectangle<int>(6, 52, 288, 296));

  // Header pixels (away from the title text).
  const auto image = sorvane_test::snapshot(*panel);
  EXPECT_EQ(sorvane_test::argbAt(image, 200, 10), 0xff0c1018u);
  EXPECT_EQ(sorvane_test::argbAt(image, 200, 25), 0xff232b3cu);
  EXPECT_EQ(sorvane_test::argbAt(image, 0, 200), 0xff232b3cu);
  // x = 3 lies in the margin between the left border and the list, which starts at 6, so this is
  // the panel's own background.
  EXPECT_EQ(sorvane_test::argbAt(image, 3, 200), 0xff080a0fu);
}

TEST_F(PanelFixture, EmojiMenuItemsAndInsertion)
{
  const auto menu = sorvane::buildEmojiMenu();
  juce::StringArray texts;
  juce::Array<int> ids;
  for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
  {
    texts.add(it.getItem().text);
    ids.add(it.getItem().itemID);
    EXPECT_TRUE(it.getItem().isEnabled);
    EXPECT_FALSE(it.getItem().isTicked);
  }
  ASSERT_EQ(texts.size(), 20);
  EXPECT_EQ(texts[0], u8("😀 微笑"));
  // The bytes EF B8 8F are the variation selector U+FE0F, which is invisible in most editors;
  // spelled out, it cannot get lost unnoticed.
  EXPECT_EQ(texts[14], u8("\xE2\x9C\x8C\xEF\xB8\x8F 耶"));
  EXPECT_EQ(texts[16], u8("\xE2\x9D\xA4\xEF\xB8\x8F 爱心"));
  EXPECT_EQ(texts[19], u8("😴 困了"));
  // IDs start at 1 because JUCE reports a menu closed without a choice as 0.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(ids[k], k + 1);

  panel->chatInput.setText("ab", false);
  panel->chatInput.setCaretPosition(1);
  // The ID is one above the list index, so 3 is the third emoji. It goes in at the caret, between
  // "a" and "b", without the menu's label text.
  panel->insertEmoji(3);
  EXPECT_EQ(panel->chatInput.getText(), u8("a😎b"));
  panel->chatInput.setHighlightedRegion({0, 1});
  panel->insertEmoji(20); // replaces the selection
  EXPECT_EQ(panel->chatInput.getText(), u8("😴😎b"));
  // 0 stands for a dismissed menu, and -1 and 21 lie just outside the valid IDs; all three must
  // leave the text alone.
  for (int dismissed : {0, -1, 21}) panel->insertEmoji(dismissed);
  EXPECT_EQ(panel->chatInput.getText(), u8("😴😎b"));
}

TEST(ChatFormat, ArbitraryBytesStayOnOneLine)
{
  // The fixed seed gives the same byte strings on every run, so a failing round number can be
  // reproduced.
  juce::Random random(7);
  for (int round = 0; round < 2000; ++round)
  {
    std::string user, text;
    for (int k = random.nextInt(40); k > 0; --k) user.push_back(char(random.nextInt(256)));
    for (int k = random.nextInt(200); k > 0; --k) text.push_back(char(random.nextInt(256)));
    // Types 0 to 7 are drawn at random as well, so the checks must hold for whichever format is
    // chosen. The time is valid here, and every format has to start with it.
    const juce::String line = sorvane::formatChatMessage({random.nextInt(8), user, text, "00:00"});
    EXPECT_FALSE(line.containsAnyOf("\r\n\x0b\x0c")) << round;
    EXPECT_TRUE(line.startsWith("[00:00] "));
  }
}
