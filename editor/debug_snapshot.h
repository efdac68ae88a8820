#pragma once

// The diagnostic snapshot: a plain-text report of the engine's hand-off
// state (mirrors, loss and profiling counters, per-channel update counts)
// written to a timestamped log file, its outcome reported as a chat line.
// Message thread. The engine part is gathered under clientLock; the file is
// written after the lock is released.

#include <string>

#include <juce_core/juce_core.h>

#include "plugin/session_records.h"

class LarkspanJuceProcessor;
class ChatPanel;

namespace sorvane
{

inline constexpr int kSnapshotBuildNumber = 318;

// <user application data>/Sorvane/Logs
juce::File defaultSnapshotFolder();

// "sorvane-debug-%Y%m%d-%H%M%S.log" for the local time `when`.
juce::String snapshotFileName(juce::Time when);

// The report as UTF-8 with "\n" line ends. Takes clientLock while it reads
// the engine.
std::string buildDiagnosticReport(LarkspanJuceProcessor& processor, juce::Time when);

// Writes the report into `folder` (created with its parents when missing;
// a file of the same name is replaced) with CR LF line ends and returns the
// chat line that reports the outcome (type ServerNotice, no user, no time).
ChatMessage writeDiagnosticSnapshot(LarkspanJuceProcessor& processor, const juce::File& folder, juce::Time when);

// The tools menu's export: writes into the default folder now and shows the
// outcome in the chat panel.
void exportDiagnosticSnapshot(LarkspanJuceProcessor& processor, ChatPanel& chat);

} // namespace sorvane
