#pragma once

// LarkspanJuceEditor: the plug-in's window. It owns every component of the
// window by value, wires their hooks to its own actions and, when it opens,
// brings itself up to what the processor already holds (drum and loop
// controls, chat history, panel flags, scale, a running connection or
// listen-only visit). Message thread only.
//
// Where each area lives:
//   plugin_editor.cpp   construction, destruction, layout, scaling, panel
//                       toggles, context menu, click-to-chat focus
//   editor_timer.cpp    the 50 ms tick, event and chat drain, strip rebuild,
//                       strip-overflow hint
//   editor_rooms.cpp    joining rooms, listen-only visits, room browser,
//                       width fitting, licence answer
//
// Scaling: the window's 1120 x 796 logical layout lives in one content
// component that carries the user's scale as its transform; the editor is
// sized to the scaled bounds. The editor's own transform belongs to the
// host's wrapper (its display scale) and is never set here.

#include <cstdint>
#include <functional>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/chat_panel.h"
#include "editor/connection_bar.h"
#include "editor/license_dialog.h"
#include "ui/look_and_feel.h"
#include "ui/owned_menu.h"
#include "editor/server_browser.h"
#include "editor/session_info_strip.h"
#include "mixer/beat_bar.h"
#include "mixer/channel_strip_area.h"
#include "mixer/world_map_panel.h"
#include "plugin/session_records.h"

class LarkspanJuceProcessor;

namespace sorvane
{
inline constexpr int kEditorWidth = 1120;
inline constexpr int kEditorHeight = 796;
inline constexpr int kTimerPeriodMs = 50;

// The engine's published status; a missing engine is "not connected" (-3).
int publishedStatus(const LarkspanJuceProcessor& processor);

// "host:port" split at the last ":"; the port only when it is all digits
// and 1..65535, else 0 (then a room is matched by its host alone).
struct HostAndPort
{
  juce::String host;
  int port = 0;
};
HostAndPort splitRoomAddress(const juce::String& address);

// The room's capacity from the cached public list (0 when not found).
int maxUsersFor(const juce::String& address, const std::vector<larkspan::ServerListEntry>& servers);

// The strips' width need and whether a window of `width` overflows it.
int stripWidthNeed(int visibleStrips);
bool stripsOverflow(int windowWidth, bool chatShown, int visibleStrips);
// The width fitWindowToStrips gives the window.
int fittedWindowWidth(int visibleStrips, bool chatShown);
} // namespace sorvane

class LarkspanJuceEditor : public juce::AudioProcessorEditor, public juce::Timer
{
public:
  explicit LarkspanJuceEditor(LarkspanJuceProcessor& processor);
  ~LarkspanJuceEditor() override;

  void mouseDown(const juce::MouseEvent&) override;
  void paint(juce::Graphics&) override;
  void resized() override;
  void timerCallback() override;

  // ---- timer parts (editor_timer.cpp) ----
  void drainEvents();
  void refreshChannelStrips();
  void updateStripOverflowHint();
  void refreshWorldMap();
  void pollGeolocation();

  // ---- rooms (editor_rooms.cpp) ----
  // Both push their command first: a full command ring changes nothing
  // but a notice line in the chat.
  void connectToRoom(const juce::String& address, const juce::String& roomName = {});
  // True when the command was queued (the browser marks its row only then).
  bool startSpectating(const std::string& host, int port, const juce::String& label);
  bool stopSpectating();
  void openRoomBrowser();
  void requestServerList();
  void fitWindowToStrips();
  void answerLicensePrompt(bool accepted);

  // ---- layout, scale, panels (plugin_editor.cpp) ----
  // The children's bounds for the content's current (logical) size.
  void layoutChildren();
  // The user's scale: the content's transform, the editor resized to match.
  void applyScale(float scale);
  float currentScale() const { return userScale; }
  // The logical size (what the layout works in); the editor becomes it
  // times the user's scale.
  void setLogicalSize(int width, int height);
  juce::Rectangle<int> logicalBounds() const { return content.getLocalBounds(); }
  void toggleInfoStrip();
  void toggleWorldMap();
  void toggleChat();
  void toggleMapCollapse();
  // The context menu (shown asynchronously) and its result.
  void showContextMenu();
  void handleContextMenuResult(int result);
  bool isContextMenuOpen() const { return contextMenu.isOpen(); }
  juce::Component* contextMenuWindow() const { return contextMenu.getWindow(); }
  // What a click does (the editor's surface, the mixer background, a child).
  void handleClick(const juce::MouseEvent&);

  class ChatToggleButton : public juce::Component
  {
  public:
    ChatToggleButton();
    ~ChatToggleButton() override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void paint(juce::Graphics&) override;

    bool open = true;
    bool hover = false;
    std::function<void()> onToggle;
  };

  // The component that carries the user's scale and holds every child.
  class Content : public juce::Component
  {
  public:
    explicit Content(LarkspanJuceEditor& owner) : owner(owner) {}
    void resized() override { owner.layoutChildren(); }

  private:
    LarkspanJuceEditor& owner;
  };

  // Clicks on the editor and every descendant, delivered once each: a
  // listener object of its own, never the editor listening to itself.
  class ClickListener : public juce::MouseListener
  {
  public:
    explicit ClickListener(LarkspanJuceEditor& owner) : owner(owner) {}
    void mouseDown(const juce::MouseEvent& e) override { owner.handleClick(e); }

  private:
    LarkspanJuceEditor& owner;
  };

  LarkspanJuceProcessor& processorRef;
  // First of the window's own parts, last to go: fonts JUCE rebuilds by
  // name reach the UI face while any window is open.
  sorvane::SharedDefaultLook defaultLook;
  LarkspanLookAndFeel lookAndFeel;
  Content content{*this};
  ConnectionBar connectionBar;
  SessionInfoStrip sessionInfoStrip;
  ChannelStripArea channelStripArea;
  sorvane::WorldMapPanel worldMapPanel;
  BeatBar beatBar;
  ChatPanel chatPanel;
  ServerBrowserOverlay serverBrowser;
  LicenseDialog licenseDialog;
  ChatToggleButton chatToggleButton;
  bool chatShown = true;
  bool infoStripShown = false;
  bool worldMapShown = true;
  bool worldMapCollapsed = false;
  int32_t lastStatus = -1;
  bool spectating = false;
  bool spectatingLive = false;
  bool heardRemoteAudio = false;
  juce::String spectatedAddress;
  juce::String spectatedLabel;
  int32_t tickCount = 0;
  int64_t lastGeoResultCount = 0;

private:
  void restoreBeatBar();
  void replayChatHistory();
  // A connection or visit already running when the window opens (and once
  // more after the first drain: the ring may have dropped corrections).
  void catchUpWithSession(bool afterFirstDrain);
  void enterSpectatingView(bool live);
  void clearSpectatingState();
  void setChatEnabled(bool enabled);
  void returnToLobby();
  int walkRoster(bool connected);
  void applyStatus(int status, int musicians);
  void updateBeatBar(int musicians);
  void updateSessionStrip(int musicians);
  void handlePrelistenState(const larkspan::PrelistenStateEvent& e);
  void handleServerList(larkspan::ServerListEvent& e);
  bool pushCommand(larkspan::SessionCommand command);

  ClickListener clickListener{*this};
  float userScale = 1.0f;
  int64_t drainedEvents = 0;
  // The visit shown was asked for in this window (not replayed from events).
  bool visitRequestedHere = false;

public:
  // [window] tooltips and the context menu live inside the scaled content.
  juce::TooltipWindow tooltipWindow{&content, 700};

private:
  sorvane::OwnedMenu contextMenu;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LarkspanJuceEditor)
};
