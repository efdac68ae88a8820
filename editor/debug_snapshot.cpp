/*
 * Gathers the engine's state into a text report, saves it to a log file and tells the user in the
 * chat how that went. exportDiagnosticSnapshot supplies the folder and the time,
 * writeDiagnosticSnapshot handles the file, and buildDiagnosticReport collects the text. The same
 * time value feeds the report's timestamp and the file name, so the two agree. Failure travels
 * back as the returned chat line's text, not as an error code.
 */
#include "editor/debug_snapshot.h"

#include "editor/chat_panel.h"
#include "editor/engine_readout.h"
#include "plugin/processor.h"

namespace sorvane
{
namespace
{
// Line limits include the line end, which a cut never removes.
constexpr size_t kShortLine = 200 - 2;
constexpr size_t kLongLine = 240 - 2;

void addLine(std::string& out, const std::string& line)
{
  out += line;
  out += '\n';
}

// The average is in whole nanoseconds, rounded down: 3 calls totalling 10 ns give 3. A count of 0
// gives 0 instead of a division by zero. The casts match %llu where uint64_t is unsigned long.
std::string profilingLine(const char* label, uint64_t count, uint64_t total, uint64_t max)
{
  const uint64_t avg = count != 0 ? total / count : 0;
  return formatLine(kShortLine, "%scount=%llu total=%llu ns max=%llu ns  avg=%llu ns", label,
                    (unsigned long long) count, (unsigned long long) total, (unsigned long long) max,
                    (unsigned long long) avg);
}

// The caller holds clientLock for the whole call, which keeps the client in place. Counters are
// read one after another, so the figures need not belong to a single instant.
void engineSections(std::string& out, const NJClient& c)
{
  out += "\n--- connection ---\n";
  out += std::string("m_netcon:      ") + (c.IsNetConnected() ? "connected" : "NULL (not connected)") + "\n";

  out += "\n--- local channel mirror (TX side) ---\n";
  bool anyLocal = false;
  for (int ch = 0; ch < 8; ++ch)
  {
    NJClient::LocalChannelMirrorSnapshot s;
    // The call's result is tested before s.active, so a slot that yields no snapshot is skipped
    // just like an inactive one. If all eight are skipped, the placeholder line is written.
    if (!c.GetLocalChannelMirrorSnapshot(ch, &s) || !s.active) continue;
    addLine(out, formatLine(kShortLine,
                            "local %d: active=%d bcast=%d bcast_active=%d mute=%d solo=%d srcch=%d outch=%d "
                            "flags=0x%x bitrate=%d vol=%.4f pan=%+.3f peak=[%.4f %.4f]",
                            ch, int(s.active), int(s.bcast), int(s.bcast_active), int(s.mute), int(s.solo), s.srcch,
                            s.outch, unsigned(s.flags), s.bitrate, double(s.volume), double(s.pan), double(s.peakL),
                            double(s.peakR)));
    anyLocal = true;
  }
  if (!anyLocal) out += "(no active local channels — TX impossible)\n";

  out += "\n--- overflow counters ---\n";
  // Relaxed loads suffice: each counter is printed by itself and no other data is read on the
  // strength of it.
  out += "bq_drops:      " + std::to_string(c.bq_drops.load(std::memory_order_relaxed)) + "\n";
  out += "rmuser_upd:    " + std::to_string(c.rmuser_upd.load(std::memory_order_relaxed)) + "\n";
  out += "defer_del:     " + std::to_string(c.defer_del.load(std::memory_order_relaxed)) + "\n";
  out += "decbuf_drops:  " + std::to_string(c.GetDecodeBufWriteDropTotal()) + "\n";

  out += "\n--- profiling (cumulative; compare deltas) ---\n";
  // A static call, so these totals are not read from c.
  const auto p = NJClient::GetProfilingSnapshot();
  addLine(out, profilingLine("client_run:     ", p.client_run_count, p.client_run_total_ns, p.client_run_max_ns));
  addLine(out,
          profilingLine("decbuf_alloc:   ", p.decbuf_alloc_count, p.decbuf_alloc_total_ns, p.decbuf_alloc_max_ns));
  addLine(out, profilingLine("timer_cb:       ", p.timer_cb_count, p.timer_cb_total_ns, p.timer_cb_max_ns));

  out += "\n--- per-(slot,channel) chinfo + mirror state ---\n";
  const auto counters = channelCounterLines(c, kLongLine);
  for (const auto& line : counters.channels) addLine(out, line);
  // The channel lines are written either way; this flag decides between the peer summary and the
  // remark that nothing was counted.
  if (counters.anyCounted)
  {
    out += "\n--- per-peer mirror summary ---\n";
    for (const auto& line : counters.peers) addLine(out, line);
  }
  else
  {
    out += "(no chinfo publishes/applies observed yet)\n";
  }
}
} // namespace

juce::File defaultSnapshotFolder()
{
  return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
    .getChildFile("Sorvane")
    .getChildFile("Logs");
}

juce::String snapshotFileName(juce::Time when) { return when.formatted("sorvane-debug-%Y%m%d-%H%M%S.log"); }

std::string buildDiagnosticReport(LarkspanJuceProcessor& processor, juce::Time when)
{
  std::string out = "=== Sorvane Debug Snapshot ===\n";
  out += "timestamp: " + when.formatted("%Y-%m-%d %H:%M:%S").toStdString() + "\n";
  out += "build:     " + std::to_string(kSnapshotBuildNumber) + "\n";
  // Taken before the null test and held to the end, so the pointer tested is the one that is read.
  const juce::ScopedLock lock(processor.clientLock);
  if (const NJClient* client = processor.njClient.get())
    engineSections(out, *client);
  else
    out += "(no NJClient instance)\n";
  return out;
}

ChatMessage writeDiagnosticSnapshot(LarkspanJuceProcessor& processor, const juce::File& folder, juce::Time when)
{
  // Starts out as the failure message and is replaced after a successful write, so each early way
  // out reports failure.
  ChatMessage line{ChatMessageType::ServerNotice, {}, "调试日志保存失败（无法创建日志文件）", {}};
  if (!folder.isDirectory() && !folder.createDirectory().wasOk()) return line;

  const std::string report = buildDiagnosticReport(processor, when);
  std::string crlf;
  // Allows for one line end per 16 bytes, so 1600 bytes reserve 1700. Shorter lines merely cost a
  // reallocation.
  crlf.reserve(report.size() + report.size() / 16);
  for (const char ch : report)
  {
    // Relies on the report using bare line feeds; one that already had a carriage return would get
    // a second.
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }

  const juce::File file = folder.getChildFile(snapshotFileName(when));
  if (file.replaceWithData(crlf.data(), crlf.size()) && file.existsAsFile())
    line.text = "调试日志已保存：" + file.getFullPathName().toStdString();
  return line;
}

void exportDiagnosticSnapshot(LarkspanJuceProcessor& processor, ChatPanel& chat)
{
  chat.addMessage(writeDiagnosticSnapshot(processor, defaultSnapshotFolder(), juce::Time::getCurrentTime()));
}

} // namespace sorvane
