#include "ui/owned_call_out.h"

namespace sorvane
{
namespace
{
// Constructed before the box and destroyed after it, so the box never
// refers to content that is gone.
struct ContentHolder
{
  explicit ContentHolder(std::unique_ptr<juce::Component> c) : content(std::move(c)) {}
  std::unique_ptr<juce::Component> content;
};

class OwningCallOutBox : private ContentHolder, public juce::CallOutBox
{
public:
  OwningCallOutBox(std::unique_ptr<juce::Component> c, juce::Rectangle<int> area)
    : ContentHolder(std::move(c)), juce::CallOutBox(*ContentHolder::content, area, nullptr)
  {
  }
  ~OwningCallOutBox() override { setLookAndFeel(nullptr); }
};
} // namespace

juce::CallOutBox& launchOwnedCallOut(std::unique_ptr<juce::Component> content, juce::Rectangle<int> screenArea,
                                     juce::LookAndFeel* look)
{
  jassert(content != nullptr);
  auto* box = new OwningCallOutBox(std::move(content), screenArea);
  if (look != nullptr)
  {
    box->setLookAndFeel(look);
    // The border depends on the look: place the box again with it.
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect(screenArea))
      box->updatePosition(screenArea, display->userArea);
  }
  box->setVisible(true);
  box->enterModalState(true, nullptr, true); // deleted when dismissed
  return *box;
}

} // namespace sorvane
