/*
 * Builds the tools popup from a snapshot of the bar and processor state, then carries out the
 * picked item. showToolsMenu passes that snapshot to buildToolsMenu, and the picked id comes back
 * through a callback to handleToolsMenuResult, which pushes an engine command, calls one of the
 * bar's callbacks or opens a dialog. Handlers read the live state again instead of the snapshot,
 * because it can change while the menu is open. Dialogs and callbacks can outlive what they refer
 * to, so they are tracked through safe pointers.
 */
#include "editor/tools_menu.h"

#include <cmath>

#include "control/midi_config_dialog.h"
#include "control/osc_config_dialog.h"
#include "editor/about_box.h"
#include "editor/connection_bar.h"
#include "plugin/processor.h"
#include "ui/owned_call_out.h"

namespace
{
// The literals hold non-ASCII text, which juce::String's plain char constructor does not accept,
// so they are decoded explicitly.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }
} // namespace

namespace sorvane
{
ToolsMenuState toolsMenuStateOf(const ConnectionBar& bar)
{
  const auto& p = bar.processorRef;
  ToolsMenuState s;
  s.syncState = bar.syncState;
  s.codec = bar.codec;
  s.overflowHint = bar.overflowHint;
  s.standalone = p.wrapperType == juce::AudioProcessor::wrapperType_Standalone;
  s.scaleFactor = p.scaleFactor;
  s.worldMapVisible = p.worldMapVisible;
  s.infoStripVisible = p.infoStripVisible;
  // Only the presence of the services is copied, so the record holds no pointers and stays valid
  // on its own.
  s.hasMidiMapper = p.midiMapper != nullptr;
  s.hasOscServer = p.oscServer != nullptr;
  return s;
}

juce::PopupMenu buildToolsMenu(const ToolsMenuState& s)
{
  juce::PopupMenu menu;
  if (!s.standalone)
  {
    const juce::String text = s.syncState == 2   ? u8("DAW 走带同步（已开启 · 点击关闭）")
                              : s.syncState == 1 ? u8("DAW 走带同步（等待对齐 · 点击取消）")
                                                 : u8("开启 DAW 走带同步");
    // The tick covers state 1 as well as 2, so a pending alignment also shows as switched on. The
    // id is the same in all three cases; the handler picks the action from the state.
    menu.addItem(tools::DawSync, text, true, s.syncState > 0);
  }

  juce::PopupMenu codecMenu;
  codecMenu.addItem(tools::Vorbis, u8("Vorbis（默认推荐）"), true, s.codec == 2);
  codecMenu.addItem(tools::Flac, u8("FLAC（无损）"), true, s.codec == 1);
  menu.addSubMenu(u8("音频传输编码"), codecMenu);
  menu.addSeparator();

  menu.addItem(tools::FitWidth, s.overflowHint ? u8("适配窗口宽度（有溢出通道）") : u8("适配全部通道宽度"));
  juce::PopupMenu scaleMenu;
  // A factor that matches none of the three, such as 1.25, leaves the whole submenu without a
  // tick.
  scaleMenu.addItem(tools::Scale100, "100% (1x)", true, juce::approximatelyEqual(s.scaleFactor, 1.0f));
  scaleMenu.addItem(tools::Scale150, "150% (1.5x)", true, juce::approximatelyEqual(s.scaleFactor, 1.5f));
  scaleMenu.addItem(tools::Scale200, "200% (2x)", true, juce::approximatelyEqual(s.scaleFactor, 2.0f));
  menu.addSubMenu(u8("界面缩放"), scaleMenu);
  menu.addItem(tools::WorldMap, u8("显示全球乐手地图"), true, s.worldMapVisible);
  menu.addItem(tools::InfoStrip, u8("显示顶部会话信息栏"), true, s.infoStripVisible);
  menu.addSeparator();

  if (s.hasMidiMapper) menu.addItem(tools::MidiSettings, u8("MIDI 控制器映射..."));
  if (s.hasOscServer) menu.addItem(tools::OscSettings, u8("OSC 远程控制配置..."));
  menu.addItem(tools::ExportSnapshot, u8("导出调试快照日志"));
  menu.addSeparator();
  menu.addItem(tools::About, aboutMenuItemText());
  return menu;
}

int wholeBpm(float bpm)
{
  // Written as a negated test because every comparison with NaN is false: bpm <= 0 would let NaN
  // through to the int conversion, which is undefined for it.
  if (!(bpm > 0.0f)) return 0;
  // The cap comes before the conversion, since a float outside the int range must not be cast.
  if (bpm >= (float) kMaxWholeBpm) return kMaxWholeBpm;
  // Truncates rather than rounds: 120.9 gives 120.
  return (int) bpm;
}

juce::String noHostTempoHint() { return u8("宿主 DAW 未提供走带速度信息"); }

juce::String tempoMismatchHint(int hostWholeBpm, int roomWholeBpm)
{
  return u8("宿主速度 (") + juce::String(hostWholeBpm) + u8(" BPM) 与房间速度 (") + juce::String(roomWholeBpm)
         + u8(" BPM) 不一致");
}
} // namespace sorvane

void ConnectionBar::showToolsMenu()
{
  // The menu opens on the desktop: give it the window's look (and face).
  juce::Component::SafePointer<ConnectionBar> safe(this);
  toolsMenu.show(sorvane::buildToolsMenu(sorvane::toolsMenuStateOf(*this)),
                 juce::PopupMenu::Options().withTargetComponent(&toolsButton).withMinimumWidth(200), getLookAndFeel(),
                 [safe](int itemId) {
                   // The bar may be deleted while the menu is open; the safe pointer is then null
                   // and the choice is dropped.
                   if (auto* bar = safe.getComponent()) bar->handleToolsMenuResult(itemId);
                 });
}

void ConnectionBar::handleToolsMenuResult(int itemId)
{
  namespace tools = sorvane::tools;
  switch (itemId)
  {
    case tools::DawSync:
      // Uses the state at the time of the click. If alignment completed while the menu was open,
      // the click disables it instead of cancelling; a value outside 0 to 2 does nothing.
      if (syncState == 2)
        pushCommand(larkspan::SyncDisableCommand{});
      else if (syncState == 1)
        pushCommand(larkspan::SyncCancelCommand{});
      else if (syncState == 0)
        armDawSync();
      break;
    case tools::Vorbis: handleCodecSelection(2); break;
    case tools::Flac: handleCodecSelection(1); break;
    case tools::FitWidth:
      if (onFitWidthRequested) onFitWidthRequested();
      break;
    case tools::Scale100:
    case tools::Scale150:
    case tools::Scale200:
    {
      const float s = itemId == tools::Scale100 ? 1.0f : itemId == tools::Scale150 ? 1.5f : 2.0f;
      // Stored before the callback runs, so code reached from there already finds the new factor
      // in the processor. The next menu takes its tick from the same field.
      processorRef.scaleFactor = s;
      if (onScaleChanged) onScaleChanged(s);
      break;
    }
    case tools::WorldMap:
      if (onToggleWorldMap) onToggleWorldMap();
      break;
    case tools::InfoStrip:
      if (onToggleInfoStrip) onToggleInfoStrip();
      break;
    case tools::MidiSettings: showMidiDialog(); break;
    case tools::OscSettings: showOscDialog(); break;
    case tools::ExportSnapshot:
      if (onExportSnapshot) onExportSnapshot();
      break;
    case tools::About: showAboutBox(); break;
    // Also reached with id 0, which JUCE reports when the menu is dismissed without a choice.
    default: break;
  }
}

// Requests alignment only when host and room agree in whole BPM; otherwise a hint on the tools
// button gives the reason and no command is sent.
void ConnectionBar::armDawSync()
{
  // Loaded once, so the check and the conversion below work on the same value even if the host
  // tempo changes in between.
  const float host = processorRef.hostBpm.load();
  if (!(host > 0.0f))
  {
    showHint(toolsButton, sorvane::noHostTempoHint(), sorvane::kToolsHintMs);
    return;
  }
  const int h = sorvane::wholeBpm(host);
  const int r = sorvane::wholeBpm(processorRef.roomBpm.load());
  // Comparing truncated values lets 120.0 match 120.6, while 119.9 against 120.0 is refused as 119
  // against 120.
  if (h == r)
    pushCommand(larkspan::SyncCommand{});
  else
    showHint(toolsButton, sorvane::tempoMismatchHint(h, r), sorvane::kToolsHintMs);
}

void ConnectionBar::handleCodecSelection(int newCodec)
{
  // Any value other than 1 selects Vorbis, here and in the stored codec below, so the two cannot
  // disagree.
  const uint32_t fourcc = newCodec == 1 ? sorvane::kFourccFlac : sorvane::kFourccVorbis;
  // The tick and the processor's memory change only once the engine will
  // really be told.
  if (!pushCommand(larkspan::SetEncoderFormatCommand{fourcc})) return;
  codec = newCodec == 1 ? 1 : 2;
  processorRef.chosenEncoderFormat.store(fourcc);
}

juce::AlertWindow* ConnectionBar::getAboutBox() const { return aboutBox.get(); }

void ConnectionBar::closeMidiDialog()
{
  // Null when no dialog was opened or the framework has already deleted it.
  auto* dialog = midiDialog.getComponent();
  if (dialog == nullptr) return;
  // Cleared first: the dialog lives on until its box is deleted, but getMidiDialog must no longer
  // report it.
  midiDialog = nullptr;
  dialog->detach();
  // JUCE requires that a LookAndFeel is no longer in use when it is destroyed. Box and dialog may
  // outlast the bar's, so both let go of it now.
  dialog->setLookAndFeel(nullptr);
  if (auto* box = dialog->findParentComponentOfClass<juce::CallOutBox>())
  {
    box->setLookAndFeel(nullptr);
    box->dismiss(); // deleted later by the framework, with the dialog
  }
}

void ConnectionBar::showMidiDialog()
{
  // Checked again because the mapper is dereferenced below.
  if (processorRef.midiMapper == nullptr) return;
  closeMidiDialog();
  auto dialog = std::make_unique<MidiConfigDialog>(*processorRef.midiMapper, &processorRef.midiLearn);
  dialog->setSize(MidiConfigDialog::kWidth, MidiConfigDialog::kHeight);
  dialog->setLookAndFeel(&getLookAndFeel());
  // Taken before the move below empties the unique_ptr. The call-out box owns the dialog from then
  // on, so the bar keeps just a weak pointer.
  midiDialog = dialog.get();
  auto& box = juce::CallOutBox::launchAsynchronously(std::move(dialog), toolsButton.getScreenBounds(), nullptr);
  // With no parent given, the box sits on the desktop and would not inherit the bar's look.
  box.setLookAndFeel(&getLookAndFeel());
}

MidiConfigDialog* ConnectionBar::getMidiDialog() const { return midiDialog.getComponent(); }

void ConnectionBar::showOscDialog()
{
  if (processorRef.oscServer == nullptr) return;
  // Deletes the previous box at once, so two OSC dialogs are not open together. Here the box is
  // tracked, whereas for MIDI it is the dialog.
  if (auto* old = oscDialogBox.getComponent()) delete old;
  auto dialog = std::make_unique<OscConfigDialog>(*processorRef.oscServer);
  dialog->setSize(220, 310);
  oscDialogBox = &sorvane::launchOwnedCallOut(std::move(dialog), toolsButton.getScreenBounds(), &getLookAndFeel());
}

void ConnectionBar::showAboutBox()
{
  aboutBox = std::make_unique<AboutBox>(this);
  juce::Component::SafePointer<ConnectionBar> safe(this);
  // The final false stops JUCE from deleting the box on dismissal: aboutBox owns it, and the
  // callback releases it if the bar still exists.
  aboutBox->enterModalState(true, juce::ModalCallbackFunction::create([safe](int) {
                              if (auto* bar = safe.getComponent()) bar->aboutBox.reset();
                            }),
                            false);
}
