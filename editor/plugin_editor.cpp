/*
 * Builds the plug-in window, connects its panels to each other and to the processor, and decides
 * where each panel sits. The panels live in one content component measured in logical pixels, and
 * a transform on it applies the user's scale, so layout code never deals with scaling. Panel
 * switches are copied to the processor, from which a newly opened window restores them. Because a
 * window can open in the middle of a session, the constructor also reads the current session state
 * instead of waiting for events. Mouse clicks from the whole tree meet in one handler, which picks
 * between the context menu and focusing the chat input.
 */
#include "editor/plugin_editor.h"

#include <cmath>

#include "editor/debug_snapshot.h"
#include "mixer/vb_fader.h"
#include "ui/bot_filter.h"
#include "ui/popup_click.h"
#include "plugin/processor.h"
#include "plugin/settings.h"

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

// Returns a copy so that the lock is held just for the copying, and the strips can be rebuilt from
// it while other threads go on using the cached list.
std::vector<NJClient::RemoteUserInfo> copyRoster(LarkspanJuceProcessor& p)
{
  const std::lock_guard<std::mutex> lock(p.usersMutex);
  return p.cachedUsers;
}
} // namespace

namespace sorvane
{
// Without a client the result is -3, which keeps it apart from 0, the value the session catch-up
// below treats as connected.
int publishedStatus(const LarkspanJuceProcessor& processor)
{
  if (processor.njClient == nullptr) return -3;
  return processor.njClient->m_cached_status.load(std::memory_order_acquire);
}
} // namespace sorvane

// ---- construction and destruction --------------------------------------

LarkspanJuceEditor::LarkspanJuceEditor(LarkspanJuceProcessor& p)
  : juce::AudioProcessorEditor(p), processorRef(p), connectionBar(p), channelStripArea(p), chatPanel(p)
{
  setLookAndFeel(&lookAndFeel);
  setResizable(false, false);
  addAndMakeVisible(content);
  setLogicalSize(sorvane::kEditorWidth, sorvane::kEditorHeight);

  content.addAndMakeVisible(connectionBar);
  connectionBar.onConnectRequested = [this](const juce::String& address) { connectToRoom(address); };
  connectionBar.onScaleChanged = [this](float s) { applyScale(s); };
  connectionBar.onFitWidthRequested = [this] { fitWindowToStrips(); };
  connectionBar.onExportSnapshot = [this] { sorvane::exportDiagnosticSnapshot(processorRef, chatPanel); };
  connectionBar.onToggleInfoStrip = [this] { toggleInfoStrip(); };
  connectionBar.onToggleWorldMap = [this] { toggleWorldMap(); };
  // A new name has to reach both places that use it: the local strip and the map.
  connectionBar.onUsernameChanged = [this](const juce::String& name) {
    channelStripArea.setLocalUsername(name);
    refreshWorldMap();
  };
  connectionBar.onNotice = [this](const ChatMessage& notice) { chatPanel.addMessage(notice); };

  infoStripShown = processorRef.infoStripVisible;
  content.addChildComponent(sessionInfoStrip);
  sessionInfoStrip.setVisible(infoStripShown);

  content.addAndMakeVisible(channelStripArea);
  // The callback above reports later changes only, so the name already in the field is passed on
  // here.
  channelStripArea.setLocalUsername(connectionBar.userField.getText().trim());
  channelStripArea.onEnterDefaultRoom = [this] { connectToRoom(sorvane::kDefaultServerAddress); };
  channelStripArea.onListenDefaultRoom = [this] {
    startSpectating(sorvane::kDefaultServerHost, sorvane::kDefaultNinjamPort,
                    "Sorvane (" + juce::String(sorvane::kDefaultServerAddress) + ")");
  };
  channelStripArea.onBrowseRooms = [this] { openRoomBrowser(); };
  // The address is empty when no visited room has been recorded; joining then falls back to the
  // default room.
  channelStripArea.onJoinSpectatedRoom = [this] {
    connectToRoom(spectatedAddress.isNotEmpty() ? spectatedAddress : juce::String(sorvane::kDefaultServerAddress));
  };
  channelStripArea.onStopSpectating = [this] { stopSpectating(); };
  // A musician expanded or collapsed changes how many strips need room.
  channelStripArea.onStripsChanged = [this] { updateStripOverflowHint(); };

  worldMapShown = processorRef.worldMapVisible;
  content.addChildComponent(worldMapPanel);
  worldMapPanel.setVisible(worldMapShown);
  worldMapPanel.onCollapse = [this] { toggleMapCollapse(); };

  content.addAndMakeVisible(beatBar);
  beatBar.processor = &processorRef;
  beatBar.onNotice = [this](const ChatMessage& notice) { chatPanel.addMessage(notice); };
  restoreBeatBar();

  content.addAndMakeVisible(chatPanel);
  replayChatHistory();

  chatShown = processorRef.chatSidebarVisible;
  chatToggleButton.open = chatShown;
  chatToggleButton.onToggle = [this] { toggleChat(); };
  content.addAndMakeVisible(chatToggleButton);
  chatPanel.setVisible(chatShown);

  content.addChildComponent(serverBrowser);
  serverBrowser.onJoinRoom = [this](const juce::String& address, const juce::String& roomName) {
    serverBrowser.isOpen = false;
    serverBrowser.setVisible(false);
    serverBrowser.setInterceptsMouseClicks(false, false);
    connectToRoom(address, roomName);
  };
  serverBrowser.onSpectateRoom = [this](const std::string& host, int port, const juce::String& label) {
    return startSpectating(host, port, label);
  };
  serverBrowser.onStopSpectate = [this] { return stopSpectating(); };
  serverBrowser.onRefresh = [this] { requestServerList(); };

  content.addChildComponent(licenseDialog);
  licenseDialog.onResult = [this](bool accepted) { answerLicensePrompt(accepted); };

  // First of two catch-up passes. It runs before the timer starts, so the panels already reflect
  // the session at the first tick.
  catchUpWithSession(false);
  refreshWorldMap();

  addMouseListener(&clickListener, true);

  // The first layout ran before the saved flags were applied: lay out the
  // tree as it now stands, so a saved strip or hidden chat opens right.
  layoutChildren();
  updateStripOverflowHint();

  startTimer(sorvane::kTimerPeriodMs);

  // Comes last because scaling keeps the content's current logical size and resizes the window
  // around it. A saved factor of 1 needs no second sizing.
  if (!juce::approximatelyEqual(processorRef.scaleFactor, 1.0f)) applyScale(processorRef.scaleFactor);
}

LarkspanJuceEditor::~LarkspanJuceEditor()
{
  // The listener and the timer go first, so neither can call into the window while it is being
  // taken apart.
  removeMouseListener(&clickListener);
  stopTimer();
  // Only this window's own menu: another window's stays open.
  contextMenu.dismiss();
  // Boxes hosted by the window (call-outs, bubbles) go with it.
  for (int i = getNumChildComponents(); --i >= 0;)
    if (auto* box = dynamic_cast<juce::CallOutBox*>(getChildComponent(i))) box->dismiss();
  // JUCE requires a look-and-feel to be detached before it is destroyed, and this one is a member
  // of the editor.
  setLookAndFeel(nullptr);
}

// Copies the drum and loop state into the controls. The setters that could notify are told not to,
// since a notification would treat the restored value as a user's change and send it back.
void LarkspanJuceEditor::restoreBeatBar()
{
  auto& drums = processorRef.drumMachine;
  const bool playing = drums.playing.load(std::memory_order_acquire);
  beatBar.drumPlayButton.setToggleState(playing, juce::dontSendNotification);
  beatBar.updateDrumPlayButtonStyle(playing);
  // Read once, so the style box and the pattern list filled for it agree even if the style changes
  // meanwhile.
  const int style = drums.style.load();
  // JUCE combo boxes reserve id 0 for "nothing selected", so the zero-based kit and style are
  // shifted by one: kit 0 is item 1.
  beatBar.drumKitBox.setSelectedId(drums.kit.load() + 1, juce::dontSendNotification);
  beatBar.drumStyleBox.setSelectedId(style + 1, juce::dontSendNotification);
  beatBar.populateDrumPatterns(style, drums.pattern.load());
  beatBar.drumLevelSlider.setValue(drums.level.load(), juce::dontSendNotification);
  for (int k = 0; k < 3; ++k)
  {
    beatBar.loopVolumeSliders[k].setValue(processorRef.loopStation.slotVolume[k].load(), juce::dontSendNotification);
    beatBar.loopStateCache[k] = -1;
  }
  beatBar.syncLoopButtonVisuals();
}

void LarkspanJuceEditor::replayChatHistory()
{
  if (processorRef.chatHistory.size() == 0) return;
  chatPanel.replayHistory();
}

// Brings the window in line with a session that is already running. It is called with false from
// the constructor and with true for a later pass, which corrects what replayed events may have
// changed. The cases are tried in order: listening to a room, a leftover listening display,
// connected, and neither. Listening returns early, so it takes precedence over the connection
// status.
void LarkspanJuceEditor::catchUpWithSession(bool afterFirstDrain)
{
  if (processorRef.prelistenActive.load(std::memory_order_acquire))
  {
    // The first pass takes the room from the processor. The later pass keeps an address and label
    // that are already set, since that label may be more descriptive than the bare address.
    if (!afterFirstDrain || spectatedAddress.isEmpty())
    {
      spectatedAddress = processorRef.currentServer.isNotEmpty() ? processorRef.currentServer
                                                                 : juce::String(sorvane::kDefaultServerAddress);
      spectatedLabel = spectatedAddress;
    }
    spectating = spectatingLive = true;
    connectionBar.roomLabel = spectatedLabel;
    connectionBar.repaint();
    channelStripArea.setSpectatingState(true, true, spectatedLabel);
    const auto users = copyRoster(processorRef);
    // An empty roster is not passed on, so it cannot wipe strips that are already shown.
    if (!users.empty()) channelStripArea.setSpectatingUsers(users);
    if (!afterFirstDrain) setChatEnabled(false);
    return;
  }

  // The window believes it is listening but the processor is not, and no visit was requested from
  // here. Both the strip area and the room browser's marked row are reset, or one would go on
  // showing the visit.
  if (afterFirstDrain && spectating && !visitRequestedHere)
  {
    // A listen card replayed from stale events whose end was dropped.
    clearSpectatingState();
    serverBrowser.prelistenHost.clear();
    serverBrowser.prelistenPort = 0;
    serverBrowser.prelistenRow = -1;
    serverBrowser.roomList.repaint();
  }

  if (sorvane::publishedStatus(processorRef) == 0)
  {
    // A recorded 0 means the connected state was already applied, by the first pass or since, so
    // the later pass leaves the strips and chat alone.
    if (afterFirstDrain && lastStatus == 0) return;
    channelStripArea.setConnectedState();
    setChatEnabled(true);
    const auto users = copyRoster(processorRef);
    if (!users.empty())
    {
      channelStripArea.refreshFromUsers(users);
      updateStripOverflowHint();
    }
    lastStatus = 0;
    return;
  }
  // Until the first tick's edge: no typing into a room that is not there.
  if (!afterFirstDrain) setChatEnabled(false);
}

// ---- layout -------------------------------------------------------------

void LarkspanJuceEditor::paint(juce::Graphics& g) { g.fillAll(juce::Colour(sorvane::palette::window)); }

// Example: 1650 pixels at scale 1.5 give a logical width of 1100.
void LarkspanJuceEditor::resized()
{
  // The host sized the window: the content keeps the user's scale and
  // takes whatever logical size that leaves.
  const int w = juce::roundToInt((float)getWidth() / userScale);
  const int h = juce::roundToInt((float)getHeight() / userScale);
  content.setTransform(juce::AffineTransform::scale(userScale));
  // JUCE sends no resize callback when the size is unchanged, so in that case the children are
  // laid out directly.
  if (content.getWidth() != w || content.getHeight() != h)
    content.setBounds(0, 0, w, h);
  else
    layoutChildren();
}

void LarkspanJuceEditor::setLogicalSize(int width, int height)
{
  content.setTransform(juce::AffineTransform::scale(userScale));
  content.setBounds(0, 0, width, height);
  setSize(juce::roundToInt((float)width * userScale), juce::roundToInt((float)height * userScale));
}

void LarkspanJuceEditor::applyScale(float scale)
{
  // The negated comparison also rejects NaN. A zero scale would later be a divisor in resized().
  // The logical size stays as it is, so just the window grows or shrinks.
  if (!(scale > 0.0f) || !std::isfinite(scale)) return;
  userScale = scale;
  setLogicalSize(content.getWidth(), content.getHeight());
}

// Hands out the space from the outside in: y is the top of the free area and r its remaining
// height. At 1200 by 800 with all panels open and the map expanded, the top bar and info strip
// leave y=74, r=726; the beat bar takes 142 at y=658; the chat takes the right 268, leaving width
// 932; the map takes 148 at y=510; the strips get 932 by 436.
void LarkspanJuceEditor::layoutChildren()
{
  const int W = content.getWidth();
  const int H = content.getHeight();

  // Each jmin caps a panel at what is left, so a very low window yields zero heights, never
  // negative ones. With H=60 the top bar takes 52, the info strip 8 and the rest nothing.
  const int t = juce::jmin(H, 52);
  connectionBar.setBounds(0, 0, W, t);
  int y = t;
  int r = H - t;

  if (infoStripShown)
  {
    const int s = juce::jmin(r, 22);
    sessionInfoStrip.setBounds(0, y, W, s);
    y += s;
    r -= s;
  }

  const int b = juce::jmin(r, 142);
  r -= b;
  beatBar.setBounds(0, y + r, W, b);

  int w2 = W;
  if (chatShown)
  {
    const int c = juce::jmin(W, 268);
    w2 = W - c;
    chatPanel.setBounds(w2, y, c, r);
  }

  // The tab lies over the chat's left edge, or over the window's right edge when the chat is
  // hidden. It was added after the strips and the chat, so it is drawn above them.
  chatToggleButton.setBounds(chatShown ? W - 268 : W - 16, y + (r - 30) / 2, 16, 30);

  if (worldMapShown)
  {
    const int m = juce::jmin(r, worldMapCollapsed ? 24 : 148);
    r -= m;
    worldMapPanel.setBounds(0, y + r, w2, m);
  }

  channelStripArea.setBounds(0, y, w2, r);

  // Both overlays follow the window size even while hidden, so they cover it fully whenever they
  // appear.
  serverBrowser.setBounds(0, 0, W, H);
  licenseDialog.setBounds(0, 0, W, H);
}

// ---- panel toggles --------------------------------------------------------

void LarkspanJuceEditor::toggleInfoStrip()
{
  infoStripShown = !infoStripShown;
  sessionInfoStrip.setVisible(infoStripShown);
  processorRef.infoStripVisible = infoStripShown;
  layoutChildren();
}

void LarkspanJuceEditor::toggleWorldMap()
{
  worldMapShown = !worldMapShown;
  worldMapPanel.setVisible(worldMapShown);
  processorRef.worldMapVisible = worldMapShown;
  // The map takes height and not width from the strips, so the overflow hint needs no update here.
  layoutChildren();
}

void LarkspanJuceEditor::toggleChat()
{
  chatShown = !chatShown;
  processorRef.chatSidebarVisible = chatShown;
  chatToggleButton.open = chatShown;
  chatToggleButton.repaint();
  chatPanel.setVisible(chatShown);
  layoutChildren();
  // The strips gained or lost the sidebar's width.
  updateStripOverflowHint();
}

void LarkspanJuceEditor::toggleMapCollapse()
{
  // The collapsed state lives in this window alone; unlike the visibility flag it is not copied to
  // the processor. The panel's height changes between 148 and 24.
  worldMapCollapsed = !worldMapCollapsed;
  worldMapPanel.collapsed = worldMapCollapsed;
  worldMapPanel.collapseButton.setButtonText(worldMapCollapsed ? u8("展开地图") : u8("收起地图"));
  worldMapPanel.repaint();
  layoutChildren();
}

// ---- clicks and the context menu -------------------------------------------

void LarkspanJuceEditor::mouseDown(const juce::MouseEvent&)
{
  // Clicks on the editor itself and on every child reach handleClick
  // through clickListener; handling them here too would run them twice.
}

// Filters one click in stages: foreign surfaces and pop-ups are dropped, then faders, then menu
// clicks are settled, and what remains may focus the chat input. The order matters, because a
// fader's pop-up click must be settled before the general menu test, which would ignore it.
void LarkspanJuceEditor::handleClick(const juce::MouseEvent& e)
{
  juce::Component* clicked = e.eventComponent;
  if (clicked == nullptr) return;
  // Menus, call-outs and bubbles hosted by the editor are not the window.
  const bool ownSurface = clicked == this || clicked == &content;
  if (!ownSurface && !content.isParentOf(clicked)) return;
  // Nor are those shown inside the content; the chat list keeps the focus
  // its click gives it (selecting, copying).
  if (sorvane::isInsidePopup(clicked) || chatPanel.messageList.isParentOf(clicked) || clicked == &chatPanel.messageList)
    return;

  // A fader's pop-up click opens its learn menu; one without a menu is
  // not passed up to a host's or the Standalone's window but opens ours.
  if (auto* fader = dynamic_cast<VbFader*>(clicked); fader != nullptr && sorvane::isPopupClick(e.mods))
  {
    if (!fader->hasLearnMenu()) showContextMenu();
    return;
  }

  if (e.mods.isPopupMenu())
  {
    // The mixer area's background hands its pop-up click to the window.
    if (ownSurface || clicked == &channelStripArea) showContextMenu();
    return;
  }

  // With the sidebar hidden, focus would send typing into a box nobody can see.
  if (!chatShown) return;
  if (ownSurface)
  {
    chatPanel.focusChatInput();
    return;
  }
  // An open overlay keeps the keyboard. The controls tested next keep it too, so that using one
  // does not pull the focus into the chat.
  if (serverBrowser.isVisible() || licenseDialog.isVisible()) return;
  if (dynamic_cast<juce::TextEditor*>(clicked) != nullptr || dynamic_cast<juce::Button*>(clicked) != nullptr
      || dynamic_cast<juce::Slider*>(clicked) != nullptr || dynamic_cast<juce::ComboBox*>(clicked) != nullptr
      || dynamic_cast<BeatBar*>(clicked) != nullptr || dynamic_cast<VbFader*>(clicked) != nullptr)
    return;
  chatPanel.focusChatInput();
}

void LarkspanJuceEditor::showContextMenu()
{
  // The tick marks come from the saved factor; a factor other than these three leaves them all
  // unticked.
  const float s = processorRef.scaleFactor;
  juce::PopupMenu menu;
  menu.addSectionHeader(u8("界面缩放"));
  menu.addItem(1, "100% (1x)", true, juce::approximatelyEqual(s, 1.0f));
  menu.addItem(2, "150% (1.5x)", true, juce::approximatelyEqual(s, 1.5f));
  menu.addItem(3, "200% (2x)", true, juce::approximatelyEqual(s, 2.0f));
  menu.addSeparator();
  menu.addItem(4, u8("显示全球乐手地图"), true, worldMapShown);
  menu.addItem(5, u8("显示顶部会话信息栏"), true, infoStripShown);

  // Inside the scaled content, so it takes the window's scale.
  juce::Component::SafePointer<LarkspanJuceEditor> safe(this);
  // The result arrives later, possibly after the window has closed. The safe pointer is then null
  // and the choice is dropped.
  contextMenu.show(menu, juce::PopupMenu::Options().withParentComponent(&content), lookAndFeel, [safe](int result) {
    if (auto* editor = safe.getComponent()) editor->handleContextMenuResult(result);
  });
}

void LarkspanJuceEditor::handleContextMenuResult(int result)
{
  // JUCE reports 0 when a menu is closed without a choice, which ends in the default case. The
  // numbers must match the item ids given in showContextMenu().
  switch (result)
  {
    case 1:
    case 2:
    case 3:
    {
      const float s = result == 1 ? 1.0f : result == 2 ? 1.5f : 2.0f;
      // applyScale() changes this window alone, so the factor is stored here for the next window
      // to pick up.
      processorRef.scaleFactor = s;
      applyScale(s);
      break;
    }
    case 4: toggleWorldMap(); break;
    case 5: toggleInfoStrip(); break;
    default: break;
  }
}

// ---- the chat tab ------------------------------------------------------------

LarkspanJuceEditor::ChatToggleButton::ChatToggleButton() { setRepaintsOnMouseActivity(true); }

LarkspanJuceEditor::ChatToggleButton::~ChatToggleButton() = default;

void LarkspanJuceEditor::ChatToggleButton::mouseEnter(const juce::MouseEvent&)
{
  hover = true;
  repaint();
}

void LarkspanJuceEditor::ChatToggleButton::mouseExit(const juce::MouseEvent&)
{
  hover = false;
  repaint();
}

void LarkspanJuceEditor::ChatToggleButton::mouseDown(const juce::MouseEvent&)
{
  if (onToggle) onToggle();
}

void LarkspanJuceEditor::ChatToggleButton::paint(juce::Graphics& g)
{
  const float w = (float)getWidth(), h = (float)getHeight();
  g.setColour(juce::Colour(hover ? 0xff1e2638 : 0xff161c29));
  g.fillRoundedRectangle(0.0f, 0.0f, w, h, 4.0f);
  g.setColour(juce::Colour(0xff232b3c));
  g.drawRoundedRectangle(0.5f, 0.5f, juce::jmax(w - 1.0f, 0.0f), juce::jmax(h - 1.0f, 0.0f), 4.0f, 1.0f);

  // At the tab's 16 by 30, R is 12 and D is 14: the arrow spans x 4 to 12 and y 8 to 22, with its
  // tip at y 15. It points right while the chat is open and left while it is hidden, the way the
  // sidebar's edge will move. The clamps keep sizes from going negative in a tiny tab.
  const float R = juce::jmax(w - 8.0f, 0.0f) + 4.0f;
  const float D = juce::jmax(h - 16.0f, 0.0f);
  juce::Path arrow;
  if (open)
    arrow.addTriangle(4.0f, 8.0f, R, 8.0f + D / 2.0f, 4.0f, 8.0f + D);
  else
    arrow.addTriangle(R, 8.0f, 4.0f, 8.0f + D / 2.0f, R, 8.0f + D);
  g.setColour(juce::Colour(hover ? 0xfff59e0b : 0xff94a3b8));
  g.fillPath(arrow);
}
