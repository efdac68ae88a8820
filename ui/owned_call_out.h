#pragma once

// A call-out box on the desktop (no parent component) that owns what it
// shows: dismissing it deletes the box and its content. Unlike the
// framework's own asynchronous launch, the box itself may also be deleted
// at any time (keep a SafePointer to it), so whoever opened it can make
// sure the content never outlives what it refers to. Message thread.

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

namespace sorvane
{

// Shows `content` (already sized) pointing at `screenArea`, modal, drawn
// with `look` when given (it must outlive the box). Returns the box.
juce::CallOutBox& launchOwnedCallOut(std::unique_ptr<juce::Component> content, juce::Rectangle<int> screenArea,
                                     juce::LookAndFeel* look = nullptr);

} // namespace sorvane
