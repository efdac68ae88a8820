// Shared pieces of the connection bar, tools menu and room browser tests:
// a real processor (its session thread never started, so the command ring
// is read only by the test), the window's look and feel, synthetic mouse
// events and a logger that keeps every line written.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "support/gui_test_env.h"
#include "ui/look_and_feel.h"
#include "plugin/processor.h"

// Tests that open desktop windows (menus, alert windows) need an X display;
// scripts/test gives them one with xvfb-run.
#define SORVANE_REQUIRE_DISPLAY()                                                                                    \
  do                                                                                                                 \
  {                                                                                                                  \
    const char* display = std::getenv("DISPLAY");                                                                    \
    if (display == nullptr || *display == 0) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";          \
  } while (false)

namespace sorvane_test
{
inline juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

// The tests read the command ring themselves, as the session thread would:
// the window must not report audio as stopped.
inline void markSessionThreadRunning(LarkspanJuceProcessor& p) { p.sessionThreadRunning.store(true); }

inline std::vector<larkspan::SessionCommand> drainCommands(LarkspanJuceProcessor& p)
{
  std::vector<larkspan::SessionCommand> out;
  while (auto c = p.commandQueue.try_pop()) out.push_back(std::move(*c));
  return out;
}

inline void fillCommandRing(LarkspanJuceProcessor& p)
{
  while (p.commandQueue.try_push(larkspan::SessionCommand{larkspan::SyncCommand{}}))
  {
  }
}

inline juce::MouseEvent mouseEventAt(juce::Component& c, juce::Point<int> pos,
                                     juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
{
  const auto now = juce::Time::getCurrentTime();
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), pos.toFloat(), mods,
                          juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, now, pos.toFloat(),
                          now, 1, false);
}

// Keeps every logged line while it is the current logger.
struct CapturingLogger : juce::Logger
{
  CapturingLogger() : previous(juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger(this); }
  ~CapturingLogger() override { juce::Logger::setCurrentLogger(previous); }
  void logMessage(const juce::String& message) override { lines.add(message); }
  juce::StringArray lines;
  juce::Logger* previous;
};
} // namespace sorvane_test
