#pragma once

#include <juce_core/juce_core.h>

namespace sorvane
{

// The part of a NINJAM user name before its last "@" (servers append the
// client's address); the whole name when "@" is missing or first.
juce::String displayNameOf(const juce::String& userName);

// True for the rooms' server bots ("ninbot", "jambot", "ninjam" prefixes,
// any case). Only the display name is tested, never the address.
bool isBot(const juce::String& userName);

// True for listen-only visitors ("[preview]" or "[listen]" display names).
bool isListenOnlyVisitor(const juce::String& userName);

} // namespace sorvane
