// A processor with the window open on it, for the editor tests. The
// editor's timer is stopped: tests run its ticks by hand.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "editor/plugin_editor.h"
#include "support/gui_test_env.h"

namespace sorvane_test
{

inline juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

inline NJClient::RemoteUserInfo rosterUser(const char* name, float peak = 0.0f, int channels = 1)
{
  NJClient::RemoteUserInfo u;
  std::strncpy(u.name, name, sizeof(u.name) - 1);
  u.nameLen = (int)std::strlen(u.name);
  for (int c = 0; c < channels; ++c)
  {
    NJClient::RemoteChannelInfo ch;
    ch.channelIndex = c;
    ch.peakL = ch.peakR = peak;
    u.channels.push_back(ch);
  }
  return u;
}

struct EditorRig
{
  std::unique_ptr<LarkspanJuceProcessor> processor = std::make_unique<LarkspanJuceProcessor>();
  std::unique_ptr<LarkspanJuceEditor> editor;

  // The test reads the command ring itself, as the session thread would:
  // the window must not report audio as stopped.
  EditorRig() { processor->sessionThreadRunning.store(true); }
  ~EditorRig() { close(); }

  LarkspanJuceEditor& open()
  {
    close();
    editor = std::make_unique<LarkspanJuceEditor>(*processor);
    editor->stopTimer();
    return *editor;
  }
  void close()
  {
    if (editor != nullptr && editor->isOnDesktop()) editor->removeFromDesktop();
    editor.reset();
  }
  void showOnDesktop()
  {
    editor->addToDesktop(0);
    editor->setVisible(true);
    makeActive(*editor);
  }
  void tick() { editor->timerCallback(); }

  void setStatus(int status) { processor->njClient->m_cached_status.store(status); }
  void setRoster(std::vector<NJClient::RemoteUserInfo> users)
  {
    const std::lock_guard<std::mutex> lock(processor->usersMutex);
    processor->cachedUsers = std::move(users);
    processor->cachedUserCount.store((int)processor->cachedUsers.size());
  }
  void pushEvent(larkspan::SessionEvent e) { ASSERT_TRUE(processor->eventQueue.try_push(std::move(e))); }

  // Everything on the command ring, oldest first.
  std::vector<larkspan::SessionCommand> popCommands()
  {
    std::vector<larkspan::SessionCommand> out;
    while (auto c = processor->commandQueue.try_pop()) out.push_back(std::move(*c));
    return out;
  }
};

} // namespace sorvane_test
