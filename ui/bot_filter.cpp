#include "ui/bot_filter.h"

namespace sorvane
{

juce::String displayNameOf(const juce::String& userName)
{
  const int at = userName.lastIndexOfChar('@');
  return at > 0 ? userName.substring(0, at) : userName;
}

bool isBot(const juce::String& userName)
{
  const juce::String tested = displayNameOf(userName);
  for (const char* prefix : {"ninbot", "jambot", "ninjam"})
    if (tested.startsWithIgnoreCase(prefix)) return true;
  return false;
}

bool isListenOnlyVisitor(const juce::String& userName)
{
  const juce::String shown = displayNameOf(userName);
  return shown.startsWithIgnoreCase("[preview]") || shown.startsWithIgnoreCase("[listen]");
}

} // namespace sorvane
