/*
 * Builds one processor under JUCE's initialiser, checks its name, channel totals and alignment,
 * then destroys it before the initialiser.
 */
#include <gtest/gtest.h>

#include "plugin/processor.h"

TEST(ProcessorSmoke, ConstructsWithStereoBusesAndDestroys)
{
  juce::ScopedJuceInitialiser_GUI gui;
  auto p = std::make_unique<LarkspanJuceProcessor>();
  EXPECT_EQ(p->getName(), "Sorvane");
  EXPECT_EQ(p->getTotalNumInputChannels(), 2);
  EXPECT_EQ(p->getTotalNumOutputChannels(), 2);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p.get()) % 64);
}
