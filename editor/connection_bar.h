#pragma once

// The window's top bar: product mark, server address, user name, optional
// password, connect/disconnect, the tools menu button and the status pill.
// It keeps the processor's lastServer and lastUsername in step with the
// fields and reports the user's clicks through hooks the editor wires.
// Message thread only.
//
// Lifetime: everything the bar opens (hint bubble, about box, tools menu)
// dies with it, and every deferred callback holds a SafePointer to the bar,
// so nothing the bar started can reach it after the editor went. The MIDI
// dialog's call-out box is the exception: it is detached and dismissed.

#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include "plugin/session_records.h"
#include "ui/notices.h"
#include "ui/owned_menu.h"

class AboutBox;
class MidiConfigDialog;

class LarkspanJuceProcessor;

namespace sorvane
{
// Shown under the product name; empty: Sorvane has no web domain of its
// own, so nothing is drawn rather than an invented address.
inline constexpr const char* kProductWebDomain = "";

inline constexpr int kUserNameHintMs = 3200;
inline constexpr int kToolsHintMs = 3000;

// The status pill's colours for one state.
struct PillColours
{
  juce::uint32 background, outline, dot, text;
};
PillColours pillColoursFor(int status, bool spectating);
} // namespace sorvane

class ConnectionBar : public juce::Component
{
public:
  explicit ConnectionBar(LarkspanJuceProcessor& processor);
  ~ConnectionBar() override;

  // ---- hooks (unset: skipped) ----
  std::function<void(const juce::String& address)> onConnectRequested;
  std::function<void(float scale)> onScaleChanged;
  std::function<void()> onFitWidthRequested;
  std::function<void()> onExportSnapshot;
  std::function<void()> onToggleInfoStrip;
  std::function<void()> onToggleWorldMap;
  std::function<void(const juce::String& name)> onUsernameChanged;
  // A line the bar adds to the chat (type ServerNotice). The editor wires it
  // to the chat panel, which shows it and keeps it in the history; unset,
  // the bar appends the line to the processor's chatHistory itself.
  std::function<void(const ChatMessage& notice)> onNotice;

  LarkspanJuceProcessor& processorRef;
  juce::TextEditor serverField;
  juce::TextEditor userField;
  juce::TextButton passwordToggle;
  juce::TextEditor passwordField;
  bool passwordShown = false;
  juce::TextButton connectButton;
  juce::TextButton toolsButton;
  std::unique_ptr<juce::Drawable> logo;
  std::unique_ptr<juce::BubbleMessageComponent> hintBubble;
  int codec = 2;     // ticked codec: 2 Vorbis, 1 FLAC
  int syncState = 0; // last reported DawSyncState
  int status = -1;
  bool spectating = false;
  bool overflowHint = false;
  juce::String statusText;
  juce::String roomLabel;

  // Called every 50 ms by the editor's timer with the engine's published
  // status, or (-3, 0, true) while a listen-only visit runs.
  void updateStatus(int newStatus, int userCount, bool isSpectating);
  // True when the user name is filled in; otherwise prompts and says false.
  bool requireUsernameOrPrompt();
  // Builds the tools menu and shows it asynchronously; returns at once.
  void showToolsMenu();
  // The menu's result (0: dismissed). Public so tests drive each item.
  void handleToolsMenuResult(int itemId);
  // Ticks `newCodec` (1 FLAC, else Vorbis) once its command is queued.
  void handleCodecSelection(int newCodec);
  void showAboutBox();
  // Tools item 71: the OSC settings in a call-out box at the tools button.
  void showOscDialog();
  juce::CallOutBox* getOscDialogBox() const { return oscDialogBox.getComponent(); }

  // Pushes onto the processor's command ring; a full ring leaves everything
  // as it was and adds the notice line. True when queued. A command queued
  // while no session thread runs (audio not started) waits for one: the
  // chat says so, once until audio has run again.
  bool pushCommand(larkspan::SessionCommand command);

  // Where hint bubbles live: the part of the editor that holds the bar (its
  // scaled content, so they take the window's scale and look), else the
  // top of the bar's parent chain.
  juce::Component* hintHost();
  // The pill shows that audio is not running (no session thread).
  bool audioStopped = false;

  // The last hint shown (what tests check; the bubble keeps no such record).
  struct HintRecord
  {
    juce::String text;
    int durationMs = 0;
    juce::Component* target = nullptr;
  };
  HintRecord lastHint;

  bool isToolsMenuOpen() const { return toolsMenu.isOpen(); }
  juce::Component* toolsMenuWindow() const { return toolsMenu.getWindow(); }
  juce::AlertWindow* getAboutBox() const;
  // Tools item 70: the MIDI mapping dialog in a call-out box on the desktop.
  // The box may outlive the bar; the bar's destructor detaches the dialog.
  void showMidiDialog();
  MidiConfigDialog* getMidiDialog() const;
  // Detaches and dismisses the MIDI dialog when one is open.
  void closeMidiDialog();

  void mouseDown(const juce::MouseEvent&) override;
  void paint(juce::Graphics&) override;
  void resized() override;

  // The pill's rectangle for the current size and status text; empty when
  // there is no room for it.
  juce::Rectangle<int> pillBounds() const;

private:
  void connectClicked();
  void armDawSync();
  void showHint(juce::Component& target, const juce::String& text, int durationMs);
  void addNotice(const juce::String& text);
  void setConnectForm(bool connectForm);

  std::unique_ptr<AboutBox> aboutBox;
  sorvane::OwnedMenu toolsMenu;
  bool audioNoticeShown = false;
  juce::Component::SafePointer<MidiConfigDialog> midiDialog;
  // [osc] The OSC settings box lives on the desktop, outside the window:
  // deleted with the bar so it never outlives the server it shows.
  juce::Component::SafePointer<juce::CallOutBox> oscDialogBox;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ConnectionBar)
};
