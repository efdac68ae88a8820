#pragma once

// A pop-up menu that one component opens and, when it goes, closes again:
// only its own window, never the menus other windows of the plug-in (or
// the host) have open. The result reaches the callback only while the
// owner lives (the owner's SafePointer is the caller's to capture).
// Message thread.

#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace sorvane
{

class OwnedMenu
{
public:
  OwnedMenu() = default;
  ~OwnedMenu() { dismiss(); }
  OwnedMenu(const OwnedMenu&) = delete;
  OwnedMenu& operator=(const OwnedMenu&) = delete;

  // Shows `menu` asynchronously in the look and feel `look` (the menu's
  // own window otherwise takes the desktop's), closing one still open.
  void show(juce::PopupMenu menu, const juce::PopupMenu::Options& options, juce::LookAndFeel& look,
            std::function<void(int)> onResult)
  {
    dismiss();
    menu.setLookAndFeel(&look);
    menu.showMenuAsync(options, std::move(onResult));
    // The menu's window is the newest modal component (it entered the
    // modal state inside showMenuAsync).
    auto* top = juce::Component::getCurrentlyModalComponent(0);
    window = top != nullptr && top->getName() == "menu" ? top : nullptr;
  }

  bool isOpen() const { return window != nullptr && window->isVisible(); }
  juce::Component* getWindow() const { return window.getComponent(); }

  // Closes this menu's window (result 0) and nothing else.
  void dismiss()
  {
    if (auto* w = window.getComponent())
    {
      window = nullptr;
      // The look and feel may die with the owner before the window does.
      w->setLookAndFeel(nullptr);
      w->exitModalState(0);
      w->setVisible(false);
    }
  }

private:
  juce::Component::SafePointer<juce::Component> window;
};

// True for a component that is, or lies inside, a pop-up shown within a
// window's own tree: a menu window, a hint bubble or a tooltip.
inline bool isInsidePopup(const juce::Component* c)
{
  for (; c != nullptr; c = c->getParentComponent())
    if (c->getName() == "menu" || dynamic_cast<const juce::BubbleComponent*>(c) != nullptr ||
        dynamic_cast<const juce::TooltipWindow*>(c) != nullptr)
      return true;
  return false;
}

} // namespace sorvane
