// Joining rooms, listen-only visits, the room browser, width fitting and
// the licence answer.

#include "editor/plugin_editor.h"
#include "plugin/processor.h"
#include "plugin/settings.h"

bool LarkspanJuceEditor::pushCommand(larkspan::SessionCommand command)
{
  // The bar's push reports a full ring with a chat notice.
  return connectionBar.pushCommand(std::move(command));
}

void LarkspanJuceEditor::connectToRoom(const juce::String& address, const juce::String& roomName)
{
  juce::ignoreUnused(roomName);
  if (!connectionBar.requireUsernameOrPrompt()) return;

  const juce::String user = connectionBar.userField.getText().trim();
  if (!pushCommand(larkspan::ConnectCommand{address.toStdString(), user.toStdString(),
                                            connectionBar.passwordField.getText().toStdString()}))
    return;

  spectating = spectatingLive = heardRemoteAudio = false;
  visitRequestedHere = false;
  spectatedAddress.clear();
  spectatedLabel.clear();
  connectionBar.roomLabel = {};
  connectionBar.repaint();
  channelStripArea.setSpectatingState(false, false, {});
  serverBrowser.prelistenHost.clear();
  serverBrowser.prelistenPort = 0;
  serverBrowser.prelistenRow = -1;
  serverBrowser.roomList.repaint();

  processorRef.currentServer = address;
  processorRef.lastUsername = user;
  // Room to room the status may read 0 on every tick: the next connection
  // must still be seen as one.
  lastStatus = -1;
}

bool LarkspanJuceEditor::startSpectating(const std::string& host, int port, const juce::String& label)
{
  // A dropped command must not leave the card waiting for a visit that
  // was never asked for.
  if (!pushCommand(larkspan::PrelistenCommand{host, port, processorRef.lastUsername.toStdString()})) return false;

  spectating = true;
  spectatingLive = false;
  heardRemoteAudio = false;
  visitRequestedHere = true;
  spectatedAddress = juce::String::fromUTF8(host.data(), (int)host.size()) + ":" + juce::String(port);
  spectatedLabel = label.isNotEmpty() ? label : spectatedAddress;
  processorRef.currentServer = spectatedAddress;
  connectionBar.roomLabel = spectatedLabel;
  connectionBar.repaint();
  enterSpectatingView(false);
  lastStatus = -1;
  return true;
}

bool LarkspanJuceEditor::stopSpectating()
{
  if (!pushCommand(larkspan::StopPrelistenCommand{})) return false;

  heardRemoteAudio = false;
  spectatedAddress.clear();
  spectatedLabel.clear();
  clearSpectatingState();
  return true;
}

void LarkspanJuceEditor::requestServerList()
{
  pushCommand(larkspan::RequestServerListCommand{sorvane::kPublicServerListUrl});
}

void LarkspanJuceEditor::openRoomBrowser()
{
  serverBrowser.setLoading();
  serverBrowser.setBounds(content.getLocalBounds());
  serverBrowser.isOpen = true;
  serverBrowser.setVisible(true);
  serverBrowser.setInterceptsMouseClicks(true, true);
  serverBrowser.toFront(true);
  if (serverBrowser.isShowing()) serverBrowser.grabKeyboardFocus();
  serverBrowser.resized();
  serverBrowser.canSpectate = sorvane::publishedStatus(processorRef) != 0
                              || processorRef.prelistenActive.load(std::memory_order_acquire);
  serverBrowser.roomList.repaint();
  requestServerList();
}

void LarkspanJuceEditor::fitWindowToStrips()
{
  int visible = 0;
  for (const auto& strip : channelStripArea.remoteStrips)
    if (strip != nullptr && strip->isVisible()) ++visible;
  const int width = sorvane::fittedWindowWidth(visible, chatShown);
  if (width != content.getWidth()) setLogicalSize(width, sorvane::kEditorHeight);
  updateStripOverflowHint();
}

void LarkspanJuceEditor::answerLicensePrompt(bool accepted)
{
  // The prompt the dialog showed: a click that comes late never answers a
  // later prompt.
  sorvane::answerLicensePrompt(licenseDialog, processorRef, accepted);
}
