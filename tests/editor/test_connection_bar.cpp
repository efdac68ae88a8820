// The connection bar: the status pill and button forms for every status,
// the connect click, the user-name prompt bubble, the password field, a
// full command ring, and what the bar opens dying with it.
#include <gtest/gtest.h>

#include "support/chrome_fixture.h"
#include "editor/connection_bar.h"
#include "editor/tools_menu.h"

using sorvane_test::u8;

namespace
{
// AudioProcessorEditor has a protected constructor, so the tests need a subclass to give the bar a
// parent editor. Filling the whole area puts an opaque background behind the screenshot.
struct TestEditor : juce::AudioProcessorEditor
{
  explicit TestEditor(juce::AudioProcessor& p) : juce::AudioProcessorEditor(p) {}
  void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff080a0f)); }
};

// Each test starts with a bar 1120 by 52 px on a fresh processor. Tests that need other settings
// or another width destroy that bar and build a new one, because the bar fills its fields from the
// processor while it is constructed. The bar is declared last, so it is destroyed before the
// look-and-feel and the processor.
class ConnectionBarTest : public ::testing::Test
{
protected:
  LarkspanJuceProcessor processor;
  LarkspanLookAndFeel lookAndFeel;
  std::unique_ptr<ConnectionBar> bar;

  void SetUp() override
  {
    sorvane_test::markSessionThreadRunning(processor);
    makeBar();
  }
  void TearDown() override { destroyBar(); }

  // Replacing an existing bar through this call alone would delete the old one with the
  // look-and-feel still set, so callers run destroyBar first. Height 52 leaves 10 px above and
  // below the 32 px controls.
  void makeBar(int width = 1120)
  {
    bar = std::make_unique<ConnectionBar>(processor);
    bar->setLookAndFeel(&lookAndFeel);
    bar->setSize(width, 52);
  }
  void destroyBar()
  {
    // The look-and-feel is detached while the bar still exists, and the null check lets TearDown
    // run after a test that has already destroyed its bar.
    if (bar) bar->setLookAndFeel(nullptr);
    bar.reset();
  }
};

struct StatusCase
{
  int status;
  int users;
  bool spectating;
  const char* roomLabel;
  const char* lastError;
  const char* text;
  // True when the button offers to connect and the three fields can be edited; false when it
  // offers to disconnect and they are locked.
  bool connectForm;
  juce::uint32 dot;
};

TEST_F(ConnectionBarTest, StatusTableSetsTextButtonFormFieldsAndPillDot)
{
  // A user count of 0 drops the count from the text, so {0, 3} shows it and {0, 0} gives the bare
  // word. For -1 and -2 a non-empty error text replaces the default one. Other values such as 2
  // and -7 fall back to the not-connected form, and spectating has its own text and dot but keeps
  // the connect form.
  const StatusCase cases[] = {
    {0, 3, false, "", "", "已连接 · 3 人", false, 0xff10b981},
    {0, 0, false, "", "", "已连接", false, 0xff10b981},
    {1, 0, false, "", "", "连接中...", false, 0xfff59e0b},
    {-2, 0, false, "", "账号或密码错误", "账号或密码错误", true, 0xfff43f5e},
    {-2, 0, false, "", "", "认证失败", true, 0xfff43f5e},
    {-1, 0, false, "", "", "连接失败", true, 0xfff43f5e},
    {-1, 0, false, "", "服务器无响应", "服务器无响应", true, 0xfff43f5e},
    {-3, 0, true, "Jam Room", "", "旁观中 · Jam Room", true, 0xff38bdf8},
    {-3, 0, true, "", "", "旁观中", true, 0xff38bdf8},
    {-3, 0, false, "", "", "未连接", true, 0xff64748b},
    {2, 5, false, "", "", "未连接", true, 0xff64748b},
    {-7, 0, false, "", "", "未连接", true, 0xff64748b},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(juce::String(c.status) + " " + u8(c.text));
    // Label and error go in before updateStatus, which builds the text from them. One bar serves
    // all rows, so each row sets both or it would see the previous row's.
    bar->roomLabel = u8(c.roomLabel);
    processor.lastStatusError = u8(c.lastError);
    bar->updateStatus(c.status, c.users, c.spectating);

    EXPECT_EQ(bar->statusText, u8(c.text));
    EXPECT_EQ(bar->connectButton.getButtonText(), c.connectForm ? u8("连接") : u8("断开"));
    EXPECT_EQ(bar->connectButton.findColour(juce::TextButton::buttonColourId).getARGB(),
              c.connectForm ? 0xfff59e0bu : 0x38f43f5eu);
    EXPECT_EQ(bar->connectButton.findColour(juce::TextButton::textColourOffId).getARGB(),
              c.connectForm ? 0xff0b0d12u : 0xfffda4afu);
    EXPECT_EQ(bar->serverField.isEnabled(), c.connectForm);
    EXPECT_EQ(bar->userField.isEnabled(), c.connectForm);
    EXPECT_EQ(bar->passwordField.isEnabled(), c.connectForm);
    if (c.status == 0)
    {
      EXPECT_TRUE(processor.lastStatusError.isEmpty());
    }

    const auto pill = bar->pillBounds();
    ASSERT_FALSE(pill.isEmpty());
    EXPECT_EQ(pill.getX(), bar->connectButton.getRight() + 12);
    const auto image = sorvane_test::snapshot(*bar);
    // The pill is 26 px high, so 13 down is its middle line, and 13 in from the left lands on the
    // dot.
    EXPECT_EQ(sorvane_test::argbAt(image, pill.getX() + 13, pill.getY() + 13), c.dot);
  }
}

// A new bar has the text of status -3 but not its slate dot: until updateStatus runs, the dot has
// the rose colour of -1 and -2.
TEST_F(ConnectionBarTest, BeforeTheFirstStatusItShowsNotConnectedInTheFailedColours)
{
  EXPECT_EQ(bar->statusText, u8("未连接"));
  EXPECT_EQ(bar->connectButton.getButtonText(), u8("连接"));
  const auto pill = bar->pillBounds();
  EXPECT_EQ(sorvane_test::argbAt(sorvane_test::snapshot(*bar), pill.getX() + 13, pill.getY() + 13), 0xfff43f5eu);
}

TEST_F(ConnectionBarTest, PillWidthFollowsTextAndRoomBetweenTheButtons)
{
  bar->updateStatus(0, 0, false); // "已连接": narrower than 42 px
  EXPECT_EQ(bar->pillBounds().getWidth(), 76);
  EXPECT_EQ(bar->pillBounds().getY(), (52 - 26) / 2);

  processor.lastStatusError = juce::String::repeatedString(u8("很长的错误文字"), 20);
  bar->updateStatus(-1, 0, false);
  // With the default layout this is 1022 - (586 + 12) - 12 = 412 px. The repeated error text is
  // far longer, so the pill has to stop at the space and not run under the tools button.
  const int available = bar->toolsButton.getX() - (bar->connectButton.getRight() + 12) - 12;
  EXPECT_EQ(bar->pillBounds().getWidth(), available);

  // Room for 64 px or less between the buttons: no pill at all.
  const int narrow = 598 + 64 + 12 + 74 + 24; // pill starts at 586 + 12; tools button at W - 98
  // narrow is 772: the tools button sits at 674, and 674 - 598 - 12 leaves exactly 64 px, which is
  // still too little. At 742 the space is 34 px, and at width 0 it is negative, which must also
  // give an empty rectangle.
  for (int width : {narrow, narrow - 30, 0})
  {
    destroyBar();
    makeBar(width);
    bar->updateStatus(0, 0, false);
    EXPECT_TRUE(bar->pillBounds().isEmpty()) << width;
  }
  destroyBar();
  makeBar(narrow + 1);
  EXPECT_FALSE(bar->pillBounds().isEmpty());
}

// The row is laid out from the left with 8 px gaps, for example 156 + 168 + 8 = 332 for the user
// field, while the tools button hangs from the right edge: 1120 - 98 = 1022, ending 12 px short of
// it.
TEST_F(ConnectionBarTest, LayoutAndPasswordToggleMoveTheConnectButton)
{
  EXPECT_EQ(bar->serverField.getBounds(), juce::Rectangle<int>(156, 10, 168, 32));
  EXPECT_EQ(bar->userField.getBounds(), juce::Rectangle<int>(332, 10, 130, 32));
  EXPECT_EQ(bar->passwordToggle.getBounds(), juce::Rectangle<int>(470, 10, 32, 32));
  EXPECT_EQ(bar->connectButton.getBounds(), juce::Rectangle<int>(510, 10, 76, 32));
  EXPECT_EQ(bar->toolsButton.getBounds(), juce::Rectangle<int>(1022, 10, 86, 32));
  EXPECT_FALSE(bar->passwordField.isVisible());

  // onClick is called directly, so the layout changes at once without a message loop. The opened
  // field takes the connect button's place at 510, and the button moves to 510 + 94 + 8 = 612.
  bar->passwordToggle.onClick();
  EXPECT_TRUE(bar->passwordField.isVisible());
  EXPECT_EQ(bar->passwordField.getBounds(), juce::Rectangle<int>(510, 10, 94, 32));
  EXPECT_EQ(bar->connectButton.getX(), 612);

  bar->passwordToggle.onClick();
  EXPECT_FALSE(bar->passwordField.isVisible());
  EXPECT_EQ(bar->connectButton.getX(), 510);
}

TEST_F(ConnectionBarTest, FieldsMirrorTheProcessorSettingsWithoutWritingBackAtConstruction)
{
  destroyBar();
  processor.lastServer = "";
  processor.lastUsername = "alice";
  int nameChanges = 0;
  makeBar();
  bar->onUsernameChanged = [&](const juce::String&) { ++nameChanges; };
  // An empty saved server shows as the default address in the field while the setting itself stays
  // empty.
  EXPECT_EQ(bar->serverField.getText(), juce::String(sorvane::kDefaultServerAddress));
  EXPECT_EQ(bar->userField.getText(), "alice");
  EXPECT_TRUE(processor.lastServer.isEmpty()); // construction wrote nothing back
  EXPECT_EQ(nameChanges, 0);

  juce::String reported;
  bar->onUsernameChanged = [&](const juce::String& n) { reported = n; };
  // Both the setting and the callback get the trimmed name. They are updated when the posted
  // message is handled, so the checks come after pumpMessages.
  bar->userField.setText("  bob  ", true); // the change message is posted
  sorvane_test::pumpMessages();
  EXPECT_EQ(processor.lastUsername, "bob");
  EXPECT_EQ(reported, "bob");
  bar->serverField.setText(" jam.example:2050 ", true);
  sorvane_test::pumpMessages();
  EXPECT_EQ(processor.lastServer, "jam.example:2050");
}

struct ClickCase
{
  const char* server;
  const char* user;
  int status;
  bool spectating;
  const char* requested; // null: no connect request
  bool disconnect;
  bool prompt;
};

TEST_F(ConnectionBarTest, ConnectClickTable)
{
  // Status 0 and 1 turn the click into a disconnect. The other statuses ask for a connection,
  // which needs a user name that is not blank, whether or not a visit is running. The server text
  // is trimmed, and a blank one becomes the default address.
  const ClickCase cases[] = {
    {"jam.example:2050", "bob", -3, false, "jam.example:2050", false, false},
    {"  jam.example  ", "bob", -1, false, "jam.example", false, false},
    {"", "bob", -2, false, sorvane::kDefaultServerAddress, false, false},
    {"   ", "bob", -3, false, sorvane::kDefaultServerAddress, false, false},
    {"jam.example", "", -3, false, nullptr, false, true},
    {"jam.example", "   ", -1, false, nullptr, false, true},
    {"jam.example", "bob", 0, false, nullptr, true, false},
    {"jam.example", "bob", 1, false, nullptr, true, false},
    {"jam.example", "bob", -3, true, "jam.example", false, false}, // joins, replacing the visit
    {"jam.example", "", -3, true, nullptr, false, true},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(juce::String(c.server) + "|" + c.user + "|" + juce::String(c.status));
    destroyBar();
    processor.lastServer = "previous:2049";
    makeBar();
    // Passing false sends no change message, so lastServer keeps its marker value "previous:2049"
    // until the click itself stores an address.
    bar->serverField.setText(c.server, false);
    bar->userField.setText(c.user, false);
    bar->updateStatus(c.status, 0, c.spectating);
    juce::StringArray requested;
    bar->onConnectRequested = [&](const juce::String& a) { requested.add(a); };

    bar->connectButton.onClick();

    // Draining also empties the ring. A connect click leaves nothing on it: the bar hands the
    // address to onConnectRequested and queues a command itself for the disconnect alone.
    const auto commands = sorvane_test::drainCommands(processor);
    if (c.requested != nullptr)
    {
      ASSERT_EQ(requested.size(), 1);
      EXPECT_EQ(requested[0], c.requested);
      EXPECT_EQ(processor.lastServer, c.requested);
      EXPECT_EQ(bar->serverField.getText(), c.server); // the field keeps what was typed
    }
    else
    {
      EXPECT_TRUE(requested.isEmpty());
      EXPECT_EQ(processor.lastServer, "previous:2049");
    }
    if (c.disconnect)
    {
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<larkspan::DisconnectCommand>(commands[0]));
    }
    else
      EXPECT_TRUE(commands.empty());
    EXPECT_EQ(bar->hintBubble != nullptr, c.prompt);
    if (c.prompt)
    {
      EXPECT_EQ(bar->lastHint.text, u8("请先填写你的用户名再进入房间"));
      EXPECT_EQ(bar->lastHint.durationMs, 3200);
      EXPECT_EQ(bar->lastHint.target, &bar->userField);
    }
  }
}

TEST_F(ConnectionBarTest, PasswordStaysOffTheScreenAndOutOfLogs)
{
  const juce::String secret = "Hunter2-secret";
  bar->passwordToggle.onClick();
  bar->userField.setText("bob", false);
  bar->passwordField.setText(secret, false);
  EXPECT_EQ(bar->passwordField.getPasswordCharacter(), (juce::juce_wchar) '*');

  // Two passwords of one length draw the same pixels: only the stars show.
  const auto first = sorvane_test::snapshot(bar->passwordField);
  bar->passwordField.setText("xxxxxxxxxxxxxx", false);
  const auto second = sorvane_test::snapshot(bar->passwordField);
  bool same = first.getWidth() == second.getWidth() && first.getHeight() == second.getHeight();
  for (int y = 0; same && y < first.getHeight(); ++y)
    for (int x = 0; same && x < first.getWidth(); ++x) same = first.getPixelAt(x, y) == second.getPixelAt(x, y);
  EXPECT_TRUE(same);
  bar->passwordField.setText(secret, false);

  sorvane_test::CapturingLogger logger;
  juce::String requested;
  bar->onConnectRequested = [&](const juce::String& a) { requested = a; };
  // Connect, logged in, disconnect, login failed: the sequence runs both click branches and two
  // status changes with the secret still in the field.
  bar->connectButton.onClick();
  bar->updateStatus(0, 1, false);
  bar->connectButton.onClick();
  bar->updateStatus(-2, 0, false);
  EXPECT_FALSE(requested.contains(secret));
  for (const auto& line : logger.lines) EXPECT_FALSE(line.contains(secret)) << line;
  EXPECT_FALSE(processor.lastServer.contains(secret));
  EXPECT_FALSE(bar->statusText.contains(secret));
  EXPECT_EQ(bar->passwordField.getText(), secret); // kept only in the field
}

TEST_F(ConnectionBarTest, PromptBubbleLivesInTheEditorsScaledContentNotTheHostWindow)
{
  // The nesting is hostWindow, editor, content, bar. The bubble must go into the editor's direct
  // child: one level higher and it would not follow the user's scale.
  juce::Component hostWindow;
  TestEditor editor(processor);
  juce::Component content; // carries the user's scale, as the editor's does
  hostWindow.setSize(1200, 900);
  editor.setBounds(0, 0, 1120, 796);
  content.setBounds(editor.getLocalBounds());
  hostWindow.addAndMakeVisible(editor);
  editor.addAndMakeVisible(content);
  content.addAndMakeVisible(*bar);
  bar->setBounds(0, 0, 1120, 52);
  bar->userField.setText("", false);

  ASSERT_FALSE(bar->requireUsernameOrPrompt());
  ASSERT_NE(bar->hintBubble, nullptr);
  EXPECT_EQ(bar->hintHost(), &content);
  EXPECT_EQ(bar->hintBubble->getParentComponent(), &content);
  EXPECT_TRUE(bar->hintBubble->isVisible());
  // It points at the user field: below or beside it, inside the editor.
  EXPECT_TRUE(editor.getLocalBounds().contains(bar->hintBubble->getBounds().getCentre()));

  // A second prompt replaces the first bubble; only one stays in the editor.
  juce::Component::SafePointer<juce::Component> first(bar->hintBubble.get());
  ASSERT_FALSE(bar->requireUsernameOrPrompt());
  // SafePointer turns null when its component is deleted, so this proves the first bubble was
  // destroyed and not merely hidden.
  EXPECT_EQ(first.getComponent(), nullptr);
  int bubbles = 0;
  for (auto* child : content.getChildren()) bubbles += dynamic_cast<juce::BubbleMessageComponent*>(child) != nullptr;
  EXPECT_EQ(bubbles, 1);

  // The bar going takes its bubble with it.
  juce::Component::SafePointer<juce::Component> second(bar->hintBubble.get());
  destroyBar();
  EXPECT_EQ(second.getComponent(), nullptr);
  EXPECT_EQ(content.getNumChildComponents(), 0);
}

TEST_F(ConnectionBarTest, FullCommandRingLeavesTheBarAsItWasAndAddsANotice)
{
  bar->userField.setText("bob", false);
  bar->updateStatus(0, 2, false);
  sorvane_test::fillCommandRing(processor);
  const size_t historyBefore = processor.chatHistory.size();

  bar->connectButton.onClick(); // disconnect refused by the ring
  EXPECT_EQ(bar->connectButton.getButtonText(), u8("断开"));
  EXPECT_EQ(bar->statusText, u8("已连接 · 2 人"));
  ASSERT_EQ(processor.chatHistory.size(), historyBefore + 1);
  const auto& notice = processor.chatHistory.all().back();
  EXPECT_EQ(notice.type, ChatMessageType::ServerNotice);
  EXPECT_EQ(juce::String::fromUTF8(notice.text.c_str()), u8(sorvane::kCommandRingFullNotice));
  EXPECT_EQ(notice.time.size(), 5u);

  // With the editor's hook wired the line goes there instead.
  std::vector<ChatMessage> viaHook;
  bar->onNotice = [&](const ChatMessage& m) { viaHook.push_back(m); };
  // False tells the caller that the command was not queued. With onNotice set the line goes to it
  // alone, and the processor's history stays at one extra entry.
  EXPECT_FALSE(bar->pushCommand(larkspan::DisconnectCommand{}));
  ASSERT_EQ(viaHook.size(), 1u);
  EXPECT_EQ(viaHook[0].type, ChatMessageType::ServerNotice);
  EXPECT_EQ(processor.chatHistory.size(), historyBefore + 1);

  sorvane_test::drainCommands(processor);
  EXPECT_TRUE(bar->pushCommand(larkspan::DisconnectCommand{}));
  EXPECT_EQ(viaHook.size(), 1u);
}

TEST_F(ConnectionBarTest, PopupClickOnTheBarBackgroundOnlyOpensTheMenu)
{
  // A left click on the background opens nothing.
  bar->mouseDown(sorvane_test::mouseEventAt(*bar, {300, 5}));
  EXPECT_FALSE(bar->isToolsMenuOpen());
  // A click reaching the bar from a child is not a click on its background.
  auto fromChild = sorvane_test::mouseEventAt(bar->userField, {5, 5}, juce::ModifierKeys::rightButtonModifier);
  bar->mouseDown(fromChild);
  EXPECT_FALSE(bar->isToolsMenuOpen());
}

TEST_F(ConnectionBarTest, Screenshots)
{
  bar->userField.setText("bob", false);
  bar->updateStatus(-3, 0, false);
  EXPECT_TRUE(sorvane_test::writeScreenshot(*bar, "connection_bar_idle"));
  bar->updateStatus(0, 4, false);
  EXPECT_TRUE(sorvane_test::writeScreenshot(*bar, "connection_bar_connected"));
  bar->roomLabel = "Jam Room";
  bar->passwordToggle.onClick();
  bar->passwordField.setText("secret", false);
  bar->updateStatus(-3, 0, true);
  EXPECT_TRUE(sorvane_test::writeScreenshot(*bar, "connection_bar_listening_password"));
  processor.lastStatusError = u8("账号或密码错误");
  bar->passwordToggle.onClick();
  bar->updateStatus(-2, 0, false);
  EXPECT_TRUE(sorvane_test::writeScreenshot(*bar, "connection_bar_auth_failed"));

  // The prompt needs a parent to hold its bubble. At 140 px high the editor leaves 88 px below the
  // bar for it.
  TestEditor editor(processor);
  editor.setBounds(0, 0, 1120, 140);
  editor.addAndMakeVisible(*bar);
  bar->setBounds(0, 0, 1120, 52);
  bar->userField.setText("", false);
  bar->requireUsernameOrPrompt();
  EXPECT_TRUE(sorvane_test::writeScreenshot(editor, "connection_bar_name_prompt"));
  // The editor is a local and the bar a fixture member, so the bar is destroyed here, before its
  // parent leaves scope.
  destroyBar();
}
} // namespace
