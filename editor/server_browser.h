#pragma once

// The public room browser: a dimmed layer over the whole window with a
// centred panel, a refresh button, a status line and one card per room
// (name, address, occupancy, tempo, players, "旁观" and "进入" buttons).
// It keeps its own copy of the room list and reports the user's choices
// through hooks; fetching, joining and listening are the editor's.
// Message thread only.

#include <functional>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "plugin/session_records.h"

namespace sorvane
{
// A fetch that has not answered by then shows the failure text; an answer
// that comes later still fills the list.
inline constexpr int kRoomListTimeoutMs = 15000;
// Rooms whose list entry names no usable port are on NINJAM's default.
inline constexpr int kDefaultNinjamPort = 2049;

// The port to join an entry on: its own when 1 to 65535, else 2049.
int roomPortOf(const larkspan::ServerListEntry& entry);

// The card's details line (host, ":port" unless 2049, users, tempo).
juce::String roomDetailsLine(const larkspan::ServerListEntry& entry);

struct BrowserGeometry
{
  juce::Rectangle<int> panel;
  int x0 = 0, y0 = 0, iw = 0, ih = 0; // inner area
};
BrowserGeometry browserGeometry(int width, int height);
} // namespace sorvane

class ServerBrowserOverlay : public juce::Component, public juce::ListBoxModel, private juce::Timer
{
public:
  ServerBrowserOverlay();
  ~ServerBrowserOverlay() override;

  std::function<void(const juce::String& address, const juce::String& roomName)> onJoinRoom;
  // Both answer whether the command was queued: the listened card is
  // marked, or unmarked, only then.
  std::function<bool(const std::string& host, int port, const juce::String& label)> onSpectateRoom;
  std::function<bool()> onStopSpectate;
  std::function<void()> onClose;
  std::function<void()> onRefresh;

  std::vector<larkspan::ServerListEntry> entries;
  bool isOpen = false;
  int prelistenRow = -1;
  std::string prelistenHost;
  int prelistenPort = 0;
  bool canSpectate = true;

  juce::ListBox roomList;
  juce::Label titleLabel;
  juce::Label statusLabel;
  juce::TextButton closeButton;
  juce::TextButton refreshButton;

  // Empties the list, shows the loading text and starts the fetch timeout.
  void setLoading();
  // The fetch's answer (the editor's ServerListEvent handling, only while
  // open): fills the list or shows the error or empty text, marks the
  // listened room and lays out again. Also after the timeout fired.
  void applyServerList(const std::vector<larkspan::ServerListEntry>& servers, const std::string& error);
  juce::String formatAddress(int row) const;
  void resolvePrelistenRow();
  void close();
  bool isWaitingForList() const { return isTimerRunning(); }
  // The fetch timeout, as its timer calls it (tests call it by hand).
  void fetchTimedOut();

  // ---- juce::ListBoxModel ----
  int getNumRows() override;
  void paintListBoxItem(int row, juce::Graphics&, int width, int height, bool selected) override;
  void listBoxItemClicked(int row, const juce::MouseEvent&) override;
  void listBoxItemDoubleClicked(int row, const juce::MouseEvent&) override;

  // ---- juce::Component ----
  void mouseDown(const juce::MouseEvent&) override;
  void paint(juce::Graphics&) override;
  bool keyPressed(const juce::KeyPress&) override;
  void resized() override;

  // A click at (x, y) inside a card of the given width (what
  // listBoxItemClicked does with its event).
  void clickCard(int row, int x, int y, int rowWidth);

private:
  void timerCallback() override;
  void setStatusText(const juce::String& text);

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ServerBrowserOverlay)
};
