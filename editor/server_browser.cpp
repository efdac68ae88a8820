/*
 * Draws the public room list and turns clicks on its cards into hook calls. A refresh empties the
 * list and starts a timer; then an answer replaces the entries, or the timer puts up a failure
 * text. Painting and clicking rely on the same row numbers and button positions, so the two have
 * to change together. The room being listened to is remembered by host and port, and its row is
 * looked up again in each new list. Showing or hiding the status line calls for a new layout,
 * because the list's top edge depends on it.
 */
#include "editor/server_browser.h"

#include "ui/ui_font.h"

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }
juce::String fromStd(const std::string& s) { return juce::String::fromUTF8(s.data(), (int) s.size()); }

// clickCard spells this width out in its x ranges (w - 166 to w - 94, w - 86 to w - 14), so a new
// width has to be carried over there.
constexpr int kButtonWidth = 72;
constexpr int kButtonHeight = 32;

void drawCardButton(juce::Graphics& g, int x, int y, const juce::String& text, juce::uint32 fill, juce::uint32 outline,
                    juce::uint32 textColour)
{
  const juce::Rectangle<float> r((float) x, (float) y, (float) kButtonWidth, (float) kButtonHeight);
  g.setColour(juce::Colour(fill));
  g.fillRoundedRectangle(r, 7.0f);
  // An outline of 0 means no outline. The half-pixel inset keeps the one-pixel stroke inside the
  // button.
  if (outline != 0)
  {
    g.setColour(juce::Colour(outline));
    g.drawRoundedRectangle(r.reduced(0.5f), 7.0f, 1.0f);
  }
  g.setColour(juce::Colour(textColour));
  g.setFont(sorvane::uiFont(12.5f, true));
  g.drawText(text, x, y, kButtonWidth, kButtonHeight, juce::Justification::centred, false);
}
} // namespace

namespace sorvane
{
int roomPortOf(const larkspan::ServerListEntry& entry)
{
  // The details line, the join address and the listened-room match all take the port from here, so
  // entries with port 0 and port 2049 on one host count as the same room.
  return entry.port >= 1 && entry.port <= 65535 ? entry.port : kDefaultNinjamPort;
}

juce::String roomDetailsLine(const larkspan::ServerListEntry& e)
{
  const juce::String sep = u8("   ·   ");
  juce::String s = fromStd(e.host);
  const int port = roomPortOf(e);
  if (port != kDefaultNinjamPort) s << ":" << port;
  s << sep << e.userCount << "/" << e.maxUsers << u8(" 人");
  if (e.bpm >= 1)
    s << sep << e.bpm << " BPM / " << e.bpi << " BPI";
  else
    s << sep << u8("空闲");
  return s;
}

BrowserGeometry browserGeometry(int width, int height)
{
  BrowserGeometry g;
  // A 1120 x 796 window gives a 680 x 520 panel at (220, 138) and an inner area of 644 x 484 at
  // (238, 156). The 76 is the 40 taken off for the panel plus an 18 margin on both sides; in a
  // tiny window the inner size stops at 0.
  const int mw = juce::jmin(width, 720), mh = juce::jmin(height, 560);
  const int pw = mw - 40, ph = mh - 40;
  g.panel = {(width - pw) / 2, (height - ph) / 2, pw, ph};
  g.x0 = g.panel.getX() + 18;
  g.y0 = g.panel.getY() + 18;
  g.iw = juce::jmax(0, mw - 76);
  g.ih = juce::jmax(0, mh - 76);
  return g;
}
} // namespace sorvane

ServerBrowserOverlay::ServerBrowserOverlay()
{
  titleLabel.setText(u8("国际公共房间大厅"), juce::dontSendNotification);
  titleLabel.setFont(sorvane::uiFont(16.0f, true));
  titleLabel.setColour(juce::Label::textColourId, juce::Colour(0xfff8fafc));

  statusLabel.setFont(sorvane::uiFont(12.5f, false));
  statusLabel.setColour(juce::Label::textColourId, juce::Colour(0xff94a3b8));

  closeButton.setButtonText("X");
  closeButton.setTooltip(u8("关闭大厅"));
  closeButton.onClick = [this] { close(); };

  refreshButton.setButtonText(u8("刷新列表"));
  refreshButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0x2910b981));
  refreshButton.setColour(juce::TextButton::textColourOffId, juce::Colour(0xff6ee7b7));
  refreshButton.onClick = [this] {
    // Loading comes first, so an answer given from inside the hook is not wiped again.
    setLoading();
    if (onRefresh) onRefresh();
  };

  roomList.setModel(this);
  roomList.setRowHeight(84);
  roomList.getViewport()->setSingleStepSizes(20, 84);
  roomList.setColour(juce::ListBox::backgroundColourId, juce::Colour(0xff080a0f));
  roomList.setColour(juce::ListBox::outlineColourId, juce::Colour(0xff232b3c));

  addAndMakeVisible(titleLabel);
  addAndMakeVisible(statusLabel);
  addAndMakeVisible(closeButton);
  addAndMakeVisible(refreshButton);
  addAndMakeVisible(roomList);

  // Starts in the state close() leaves behind: hidden and deaf to the mouse. Opening has to undo
  // both.
  setVisible(false);
  setInterceptsMouseClicks(false, false);
  setWantsKeyboardFocus(true);
}

ServerBrowserOverlay::~ServerBrowserOverlay()
{
  stopTimer();
  // The list's model is this object, so it is detached before destruction goes on and cannot call
  // into a half-destroyed model.
  roomList.setModel(nullptr);
}

// Moves nothing by itself: the callers run resized() afterwards to make room for the line.
void ServerBrowserOverlay::setStatusText(const juce::String& text)
{
  statusLabel.setText(text, juce::dontSendNotification);
  statusLabel.setVisible(true);
}

void ServerBrowserOverlay::setLoading()
{
  // The listened room's host and port are kept, so the next list can be searched for it.
  entries.clear();
  setStatusText(u8("正在获取全球实时合奏房间列表..."));
  roomList.updateContent();
  roomList.repaint();
  // The status line takes room above the list: lay out again, or it stays
  // hidden under the list after a refresh.
  resized();
  // Starting a running timer begins the wait afresh, so a second refresh gets the full 15 seconds.
  startTimer(sorvane::kRoomListTimeoutMs);
}

void ServerBrowserOverlay::fetchTimedOut()
{
  // A juce::Timer repeats until stopped; stopping it here makes the timeout fire once per fetch.
  stopTimer();
  setStatusText(u8("无法加载国际房间列表，请检查网络连接。"));
  resized();
}

void ServerBrowserOverlay::timerCallback() { fetchTimedOut(); }

void ServerBrowserOverlay::applyServerList(const std::vector<larkspan::ServerListEntry>& servers,
                                           const std::string& error)
{
  stopTimer();
  // The entries are replaced even when an error came along; the error only decides the text.
  entries = servers;
  if (!error.empty())
    setStatusText(u8("无法加载国际房间列表，请检查网络连接。"));
  else if (entries.empty())
    setStatusText(u8("当前暂无可用公共房间。"));
  else
    statusLabel.setVisible(false);
  roomList.updateContent();
  roomList.repaint();
  // Row numbers of the old list mean nothing now. If the room is missing the row becomes -1, but
  // host and port stay, so a later list can mark it again.
  if (!prelistenHost.empty()) resolvePrelistenRow();
  resized();
}

juce::String ServerBrowserOverlay::formatAddress(int row) const
{
  if (row < 0 || row >= (int) entries.size()) return {};
  const auto& e = entries[(size_t) row];
  // The port is written even when it is 2049, unlike in the details line.
  return fromStd(e.host) + ":" + juce::String(sorvane::roomPortOf(e));
}

void ServerBrowserOverlay::resolvePrelistenRow()
{
  prelistenRow = -1;
  if (prelistenHost.empty()) return;
  // Hosts must match exactly, letter case included; among duplicates the first one wins.
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].host == prelistenHost && sorvane::roomPortOf(entries[i]) == prelistenPort)
    {
      prelistenRow = (int) i;
      return;
    }
}

void ServerBrowserOverlay::close()
{
  // Everything is closed before the hook runs, so onClose already sees isOpen as false.
  isOpen = false;
  setVisible(false);
  setInterceptsMouseClicks(false, false);
  if (onClose) onClose();
}

int ServerBrowserOverlay::getNumRows() { return (int) entries.size(); }

void ServerBrowserOverlay::paintListBoxItem(int row, juce::Graphics& g, int w, int h, bool selected)
{
  // JUCE may ask for rows past the end of the list.
  if (row < 0 || row >= (int) entries.size()) return;
  const auto& e = entries[(size_t) row];
  const int users = e.userCount;
  const bool listened = row == prelistenRow;

  // Listened wins over selected, and selected over occupied.
  const juce::uint32 background = listened ? 0xff14262b : selected ? 0xff1e2638 : users >= 1 ? 0xff161c29 : 0xff0f131d;
  g.setColour(juce::Colour(background));
  g.fillRoundedRectangle(4.0f, 4.0f, (float) (w - 8), (float) (h - 8), 10.0f);
  g.setColour(juce::Colour(listened ? 0x8c38bdf8 : 0xff232b3c));
  g.drawRoundedRectangle(4.5f, 4.5f, (float) juce::jmax(0, w - 9), (float) juce::jmax(0, h - 9), 10.0f, 1.0f);

  g.setColour(juce::Colour(users >= 1 ? 0xff10b981 : 0xff64748b));
  g.fillEllipse(14.0f, 16.0f, 7.0f, 7.0f);

  g.setFont(sorvane::uiFont(13.5f, true));
  g.setColour(juce::Colour(users >= 1 ? 0xfff8fafc : 0xff94a3b8));
  // The name runs from 26 for w - 206 pixels and the lines below from 14 for w - 194, so they all
  // end at w - 180, 14 pixels short of the first button.
  g.drawText(fromStd(e.name), 26, 10, w - 206, 19, juce::Justification::centredLeft, true);

  g.setFont(sorvane::uiFont(11.0f, false));
  g.setColour(juce::Colour(0xff94a3b8));
  g.drawText(sorvane::roomDetailsLine(e), 14, 31, w - 194, 16, juce::Justification::centredLeft, true);

  if (!e.userNames.empty())
  {
    g.setColour(juce::Colour(0xff10b981));
    g.drawText(u8("乐手：") + fromStd(e.userNames), 14, 52, w - 194, 16, juce::Justification::centredLeft, true);
  }
  else
  {
    g.setColour(juce::Colour(0xff64748b));
    g.drawText(e.topic.empty() ? u8("暂无在线乐手") : fromStd(e.topic), 14, 52, w - 194, 16,
               juce::Justification::centredLeft, true);
  }

  const int by = (h - kButtonHeight) / 2;
  // The listened card offers the way out even with no users or canSpectate off. The faded form
  // marks the cards on which clickCard ignores the press.
  if (listened)
    drawCardButton(g, w - 166, by, u8("退出"), 0x38f43f5e, 0x8cf43f5e, 0xfffda4af);
  else if (users >= 1 && canSpectate)
    drawCardButton(g, w - 166, by, u8("旁观"), 0x2e10b981, 0x7310b981, 0xff6ee7b7);
  else
    drawCardButton(g, w - 166, by, u8("旁观"), 0x0f10b981, 0x2610b981, 0x596ee7b7);
  drawCardButton(g, w - 86, by, u8("进入"), 0xfff59e0b, 0, 0xff0b0d12);
}

void ServerBrowserOverlay::listBoxItemClicked(int row, const juce::MouseEvent& e)
{
  // The event's x is relative to the component that was hit, and the buttons are placed from the
  // right edge, so that component's width is needed.
  const int rowWidth = e.eventComponent != nullptr ? e.eventComponent->getWidth() : roomList.getVisibleRowWidth();
  clickCard(row, e.x, e.y, rowWidth);
}

void ServerBrowserOverlay::clickCard(int row, int x, int y, int w)
{
  if (row < 0 || row >= (int) entries.size()) return;
  // With 84-pixel rows the buttons cover y 26 to 57. On a card 600 wide the first takes x 434 to
  // 505 and the second 514 to 585; the gap between does nothing.
  const int by = (roomList.getRowHeight() - kButtonHeight) / 2;
  if (y < by || y >= by + kButtonHeight) return;

  if (x >= w - 166 && x < w - 94)
  {
    if (row == prelistenRow)
    {
      // Unmarked only once the stop is on its way.
      if (onStopSpectate == nullptr || !onStopSpectate()) return;
      prelistenHost.clear();
      prelistenPort = 0;
      prelistenRow = -1;
      roomList.repaint();
      return;
    }
    const auto entry = entries[(size_t) row]; // close() may let the owner change the list
    if (entry.userCount < 1 || !canSpectate) return;
    // Built before close() too, since formatAddress reads the live entries.
    const juce::String label = entry.name.empty() ? formatAddress(row) : fromStd(entry.name);
    close();
    // Marked only once the visit was asked for: a refused push leaves the
    // reopened browser without a "退出" for a room nobody visits.
    if (onSpectateRoom == nullptr || !onSpectateRoom(entry.host, sorvane::roomPortOf(entry), label)) return;
    prelistenHost = entry.host;
    prelistenPort = sorvane::roomPortOf(entry);
    prelistenRow = row;
    return;
  }

  if (x >= w - 86 && x < w - 14)
  {
    const juce::String address = formatAddress(row);
    if (address.isNotEmpty() && onJoinRoom) onJoinRoom(address, fromStd(entries[(size_t) row].name));
  }
}

void ServerBrowserOverlay::listBoxItemDoubleClicked(int, const juce::MouseEvent&) {}

void ServerBrowserOverlay::mouseDown(const juce::MouseEvent& e)
{
  // Positions are relative to the component that was hit, so only the overlay's own clicks can be
  // compared with the panel.
  if (e.eventComponent != this) return;
  if (!sorvane::browserGeometry(getWidth(), getHeight()).panel.contains(e.getPosition())) close();
}

void ServerBrowserOverlay::paint(juce::Graphics& g)
{
  const auto panel = sorvane::browserGeometry(getWidth(), getHeight()).panel;
  g.fillAll(juce::Colour(0xc804060a));
  g.setColour(juce::Colour(0xff11151f));
  g.fillRoundedRectangle(panel.toFloat(), 14.0f);
  g.setColour(juce::Colour(0xff232b3c));
  g.drawRoundedRectangle((float) panel.getX() + 0.5f, (float) panel.getY() + 0.5f,
                         (float) juce::jmax(0, panel.getWidth() - 1), (float) juce::jmax(0, panel.getHeight() - 1),
                         14.0f, 1.0f);
}

bool ServerBrowserOverlay::keyPressed(const juce::KeyPress& key)
{
  const auto mods = key.getModifiers();
  // Only a plain Escape closes; other keys return false and can travel on to the parent.
  if (key.getKeyCode() == juce::KeyPress::escapeKey && !mods.isShiftDown() && !mods.isCtrlDown() && !mods.isAltDown()
      && !mods.isCommandDown())
  {
    close();
    return true;
  }
  return false;
}

void ServerBrowserOverlay::resized()
{
  const auto geo = sorvane::browserGeometry(getWidth(), getHeight());
  const int x0 = geo.x0, y0 = geo.y0, iw = geo.iw, ih = geo.ih;

  const int hh = juce::jmin(ih, 32);
  const int cw = juce::jmin(iw, 32);
  closeButton.setBounds(x0 + iw - cw, y0, cw, hh);
  const int rest = iw - cw;
  const int gap = juce::jmin(rest, 8);
  const int rw = juce::jmin(rest, 84);
  // Placed from the right: at 1120 x 796 the close button is at x 850, refresh at 758, and the
  // title gets the 520 pixels before it.
  const int refreshX = x0 + iw - cw - gap - rw;
  refreshButton.setBounds(refreshX, geo.panel.getY() + 20, rw, juce::jmax(0, hh - 4));
  titleLabel.setBounds(x0, y0, refreshX - x0, hh);

  // Height is handed out from the top, each part cut to what is left. At 1120 x 796 the list
  // starts at y 198 and is 442 high; a visible status line takes 24 plus a gap of 8, leaving y 230
  // and 410.
  int y = y0 + hh;
  int remaining = ih - hh;
  const int headerGap = juce::jmin(remaining, 10);
  y += headerGap;
  remaining -= headerGap;
  if (statusLabel.isVisible())
  {
    const int sh = juce::jmin(remaining, 24);
    statusLabel.setBounds(x0, y, iw, sh);
    y += sh;
    remaining -= sh;
    const int sg = juce::jmin(remaining, 8);
    y += sg;
    remaining -= sg;
  }
  roomList.setBounds(x0, y, iw, remaining);
}
