// The window against a real session: the processor's session thread and
// the loopback NINJAM test server. Type a server and a name, connect,
// accept the licence, chat both ways, disconnect, visit listen-only, stop,
// and close the window while a menu and a call-out box are open.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "editor_test_rig.h"
#include "support/mouse_input.h"
#include "support/ninjam_server.h"

using namespace sorvane_test;

namespace
{
// Plays the message thread: runs the window's ticks and pending messages
// until pred holds (bounded).
bool pumpUntil(EditorRig& rig, const std::function<bool()>& pred, int timeoutMs = 30000)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred())
  {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (rig.editor != nullptr) rig.tick();
    pumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The session thread takes commands off the ring (it is built and started
// by prepareToPlay).
bool sessionThreadServesCommands(LarkspanJuceProcessor& p)
{
  if (!p.commandQueue.try_push(larkspan::SyncDisableCommand{})) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!p.commandQueue.empty())
  {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The host's audio thread, faster than real time, until stopped.
class HostAudio
{
public:
  explicit HostAudio(LarkspanJuceProcessor& p)
    : thread([this, &p] {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        while (!done.load())
        {
          buffer.clear();
          p.processBlock(buffer, midi);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      })
  {
  }
  ~HostAudio() { stop(); }
  void stop()
  {
    done = true;
    if (thread.joinable()) thread.join();
  }

private:
  std::atomic<bool> done{false};
  std::thread thread;
};

// Prepares the processor as a host would; false (released again) when its
// session thread does not serve commands in this build.
bool prepareWithSessionThread(LarkspanJuceProcessor& p)
{
  p.setPlayConfigDetails(2, 2, 48000.0, 512);
  p.prepareToPlay(48000.0, 512);
  if (sessionThreadServesCommands(p)) return true;
  p.releaseResources();
  return false;
}

bool serverHeardChat(const NinjamServer& server, const std::string& text)
{
  for (int id : server.ClientIds())
    for (const auto& parms : server.ReceivedChat(id))
      if (parms.size() >= 2 && parms[0] == "MSG" && parms[1] == text) return true;
  return false;
}
} // namespace

TEST(EditorSessionThread, ConnectChatLicenceVisitAndCloseWithPopupsOpen)
{
  NinjamServerOptions options;
  options.auth = NinjamAuth::AcceptAll;
  options.license = "Play nice in this room.";
  NinjamServer server(options);
  ASSERT_TRUE(server.ok());

  EditorRig rig;
  auto& p = *rig.processor;
  if (!prepareWithSessionThread(p)) GTEST_SKIP() << "the session thread does not serve commands in this build";

  auto& e = rig.open();
  rig.showOnDesktop();
  rig.tick();
  EXPECT_FALSE(e.chatPanel.chatEnabled);

  // Type the server and the name, click connect.
  e.connectionBar.serverField.setText(server.address(), true);
  e.connectionBar.userField.setText("alice", true);
  pumpMessages(); // text-change notices are delivered as messages
  EXPECT_EQ(p.lastServer, juce::String(server.address()));
  EXPECT_EQ(p.lastUsername, "alice");
  e.connectionBar.connectButton.triggerClick();

  // The server's licence: shown while the prompt waits, accepted.
  ASSERT_TRUE(pumpUntil(rig, [&] { return e.licenseDialog.isVisible(); }));
  EXPECT_TRUE(e.licenseDialog.licenseTextView.getText().contains("Play nice"));
  e.licenseDialog.acceptButton.triggerClick();
  ASSERT_TRUE(pumpUntil(rig, [&] { return e.chatPanel.chatEnabled && e.lastStatus == 0; }));
  EXPECT_FALSE(e.licenseDialog.isVisible());
  EXPECT_TRUE(e.channelStripArea.connected);
  EXPECT_EQ(p.currentServer, juce::String(server.address()));
  ASSERT_TRUE(pumpUntil(rig, [&] { return server.ClientByUser("alice") >= 0 || !server.ClientIds().empty(); }));

  // Chat out and in.
  e.chatPanel.chatInput.setText("hello room", false);
  e.chatPanel.handleSend();
  ASSERT_TRUE(pumpUntil(rig, [&] { return serverHeardChat(server, "hello room"); }));
  server.SendChat(NinjamServer::kAllClients, {"MSG", "bob", "hi alice"});
  ASSERT_TRUE(pumpUntil(rig, [&] { return e.chatPanel.messageList.getText().contains("hi alice"); }));

  // Disconnect: back in the lobby, chat off and emptied.
  e.connectionBar.connectButton.triggerClick();
  ASSERT_TRUE(pumpUntil(rig, [&] { return !e.chatPanel.chatEnabled && sorvane::publishedStatus(p) != 0; }));
  EXPECT_FALSE(e.channelStripArea.connected);
  EXPECT_TRUE(e.chatPanel.messageList.getText().isEmpty());

  // A listen-only visit: accepted without asking, shown live.
  e.startSpectating("127.0.0.1", server.port(), "");
  EXPECT_TRUE(e.spectating);
  ASSERT_TRUE(pumpUntil(rig, [&] { return e.spectatingLive && p.prelistenActive.load(); }));
  EXPECT_FALSE(e.licenseDialog.isVisible());
  EXPECT_FALSE(e.chatPanel.chatEnabled);
  EXPECT_TRUE(e.channelStripArea.spectating && e.channelStripArea.live);
  EXPECT_EQ(e.connectionBar.roomLabel, "127.0.0.1:" + juce::String(server.port()));
  e.stopSpectating();
  ASSERT_TRUE(pumpUntil(rig, [&] { return !p.prelistenActive.load() && sorvane::publishedStatus(p) != 0; }));
  EXPECT_FALSE(e.spectating);

  // Close the window while its context menu and a call-out box are open.
  e.showContextMenu();
  auto content = std::make_unique<juce::Label>("callout", "call-out");
  content->setSize(120, 40);
  juce::CallOutBox::launchAsynchronously(std::move(content), e.getLocalArea(&e.beatBar, e.beatBar.getLocalBounds()),
                                         &e);
  pumpMessages();
  EXPECT_TRUE(e.isContextMenuOpen());
  rig.close();
  pumpMessages();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pumpMessages();

  // The processor carries on without a window; a new one opens in the lobby.
  auto& again = rig.open();
  rig.tick();
  EXPECT_FALSE(again.chatPanel.chatEnabled);
  rig.close();
  p.releaseResources();
}

TEST(EditorSessionThread, OpenCloseRepeatedlyWhileTheSessionRuns)
{
  EditorRig rig;
  auto& p = *rig.processor;
  p.setPlayConfigDetails(2, 2, 48000.0, 512);
  p.prepareToPlay(48000.0, 512);
  for (int i = 0; i < 20; ++i)
  {
    SCOPED_TRACE(i);
    p.scaleFactor = i % 3 == 0 ? 1.0f : i % 3 == 1 ? 1.5f : 2.0f;
    auto& e = rig.open();
    e.startTimer(sorvane::kTimerPeriodMs); // the real timer, as in a host
    if (i % 4 == 0) rig.showOnDesktop();
    if (i % 5 == 0) e.showContextMenu();
    pumpMessages();
    rig.tick();
    EXPECT_EQ(e.getWidth(), juce::roundToInt(1120 * p.scaleFactor));
    rig.close();
    pumpMessages();
  }
  p.releaseResources();
}

TEST(EditorSessionThread, BeatBarVoteReachesTheRoomAndATempoChangeFlashes)
{
  NinjamServerOptions options;
  options.auth = NinjamAuth::AcceptAll;
  NinjamServer server(options);
  ASSERT_TRUE(server.ok());

  EditorRig rig;
  auto& p = *rig.processor;
  if (!prepareWithSessionThread(p)) GTEST_SKIP() << "the session thread does not serve commands in this build";
  // The room's tempo takes effect at interval boundaries, which the audio
  // path crosses.
  HostAudio audio(p);
  auto& e = rig.open();
  rig.showOnDesktop();
  e.connectionBar.serverField.setText(server.address(), true);
  e.connectionBar.userField.setText("carol", true);
  pumpMessages();
  e.connectionBar.connectButton.triggerClick();
  ASSERT_TRUE(pumpUntil(rig, [&] { return e.beatBar.connected && e.beatBar.bpi == 16; }, 20000));

  // A press on the BPM box, typed keys, Return: the room hears the vote.
  RealMouse(e).click(e.beatBar, {80, 88}, kLeft);
  pumpMessages();
  auto* peer = e.getPeer();
  ASSERT_NE(peer, nullptr);
  ASSERT_NE(e.beatBar.voteEditor, nullptr);
  for (const char c : std::string("300")) peer->handleKeyPress(juce::KeyPress(c, juce::ModifierKeys(), c));
  peer->handleKeyPress(juce::KeyPress(juce::KeyPress::returnKey));
  ASSERT_TRUE(pumpUntil(rig, [&] { return serverHeardChat(server, "!vote bpm 300"); }));
  EXPECT_EQ(e.beatBar.voteEditor, nullptr);

  // The room's tempo changes (again, each time the last change took effect:
  // changes right after the login are not announced) until the bar flashes.
  e.beatBar.valueFlashMs = 0.0;
  int sentBpi = 16;
  ASSERT_TRUE(pumpUntil(
    rig,
    [&] {
      if (e.beatBar.valueFlashMs > 0.0) return true;
      if (e.beatBar.bpi == sentBpi)
      {
        sentBpi = sentBpi == 8 ? 12 : 8;
        server.SendConfig(NinjamServer::kAllClients, sentBpi == 8 ? 140 : 130, sentBpi);
      }
      return false;
    },
    30000));
  // The bar can show a new value a tick before the change's flash, by which
  // time the next change may be on its way: the last one sent arrives too.
  EXPECT_TRUE(pumpUntil(rig, [&] { return e.beatBar.bpi == sentBpi; }));
  EXPECT_FLOAT_EQ(e.beatBar.bpm, sentBpi == 8 ? 140.0f : 130.0f);

  rig.close();
  audio.stop();
  p.releaseResources();
}
