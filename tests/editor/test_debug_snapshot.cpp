/*
 * Runs the diagnostic snapshot writer on a real processor and compares the log it leaves with the
 * expected lines. The fixture's write calls the writer with a fixed time, then reads back the file
 * of the matching name, and crlfLines splits that text for the checks. Some tests first change
 * engine counters, remove the engine or block the folder. The last one goes through the export
 * call and the chat panel, with HOME pointed at a temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "editor/chat_panel.h"
#include "editor/debug_snapshot.h"
#include "engine/njclient.h"
#include "support/gui_test_env.h"
#include "support/temp_dir.h"

namespace
{
const char* const kFailure = "调试日志保存失败（无法创建日志文件）";
// JUCE counts months from 0, so the 2 is March and the file name has 0305.
const juce::Time kWhen(2024, 2, 5, 14, 7, 9, 0, true); // 5 March 2024, 14:07:09 local

struct SnapshotFixture : ::testing::Test
{
  LarkspanJuceProcessor processor;
  sorvane_test::TempDir temp{"sorvane-snapshot"};
  // Neither level exists at the start, so the writer has to create both.
  juce::File folder() const { return juce::File(temp.path()).getChildFile("Sorvane").getChildFile("Logs"); }

  // Hands the returned chat line to the caller if asked and returns the text of the log. When no
  // log could be written the load fails and the result is an empty string.
  std::string write(const juce::File& where, ChatMessage* line = nullptr)
  {
    const ChatMessage result = sorvane::writeDiagnosticSnapshot(processor, where, kWhen);
    if (line != nullptr) *line = result;
    juce::MemoryBlock data;
    where.getChildFile(sorvane::snapshotFileName(kWhen)).loadFileAsData(data);
    return data.toString().toStdString();
  }
};

// Splits at CR LF without adding an empty entry for the last line end: "a" followed by two line
// ends gives "a" and "". A rest with no line end gets a marker, so it cannot match an expected
// line.
std::vector<std::string> crlfLines(const std::string& text)
{
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size())
  {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos)
    {
      lines.push_back(text.substr(at) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}
} // namespace

TEST(SnapshotName, PatternFromLocalTime)
{
  EXPECT_EQ(sorvane::snapshotFileName(kWhen), "sorvane-debug-20240305-140709.log");
  EXPECT_TRUE(sorvane::defaultSnapshotFolder().getFullPathName().endsWith("/Sorvane/Logs"));
}

TEST_F(SnapshotFixture, WithoutConnectionSectionsInOrderWithCrLf)
{
  ChatMessage line;
  const std::string text = write(folder(), &line);
  const juce::File file = folder().getChildFile("sorvane-debug-20240305-140709.log");
  ASSERT_TRUE(file.existsAsFile()); // the folder was made with its parents
  EXPECT_EQ(line.type, ChatMessageType::ServerNotice);
  EXPECT_EQ(line.user, "");
  EXPECT_EQ(line.time, "");
  EXPECT_EQ(line.text, "调试日志已保存：" + file.getFullPathName().toStdString());

  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.substr(0, 3), "\xef\xbb\xbf"); // no byte-order mark
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') { ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i; }
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

  // A new processor has no connection and no local channels, so these lines can be compared whole.
  // The buffer drop total is read from the engine and not assumed to be 0.
  const std::vector<std::string> want = {
    "=== Sorvane Debug Snapshot ===",
    "timestamp: 2024-03-05 14:07:09",
    "build:     318",
    "",
    "--- connection ---",
    "m_netcon:      NULL (not connected)",
    "",
    "--- local channel mirror (TX side) ---",
    "(no active local channels — TX impossible)",
    "",
    "--- overflow counters ---",
    "bq_drops:      0",
    "rmuser_upd:    0",
    "defer_del:     0",
    "decbuf_drops:  " + std::to_string(processor.njClient->GetDecodeBufWriteDropTotal()),
    "",
    "--- profiling (cumulative; compare deltas) ---",
  };
  const auto lines = crlfLines(text);
  // Six more lines follow the 17 listed: three profiling lines, a blank, a heading and its
  // placeholder. The profiling figures can vary from run to run, so just their labels are
  // compared.
  ASSERT_GE(lines.size(), want.size() + 6);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "line " << i;
  EXPECT_EQ(lines[want.size()].rfind("client_run:     count=", 0), 0u);
  EXPECT_EQ(lines[want.size() + 1].rfind("decbuf_alloc:   count=", 0), 0u);
  EXPECT_EQ(lines[want.size() + 2].rfind("timer_cb:       count=", 0), 0u);
  EXPECT_EQ(lines[want.size() + 3], "");
  EXPECT_EQ(lines[want.size() + 4], "--- per-(slot,channel) chinfo + mirror state ---");
  EXPECT_EQ(lines[want.size() + 5], "(no chinfo publishes/applies observed yet)");
  EXPECT_EQ(lines.size(), want.size() + 6);
}

TEST_F(SnapshotFixture, GapsPeersAndALongLineCutWithItsEnd)
{
  auto& c = *processor.njClient;
  // Three published and one applied: delta is 1 - 3 = -2, which marks the slot as a gap.
  c.m_chinfo_publish[2][0] = 3;
  c.m_chinfo_apply[2][0] = 1;
  // The audio side's mirror of local channel 0, with values whose text runs
  // past the line limit.
  auto& m = c.m_locchan_mirror[0];
  m.active = true;
  // Near the largest float, about 3.4e38, but still finite, so the value prints as a long number.
  m.volume = 3.0e38f;
  m.pan = -3.0e38f;
  m.peakL = 3.0e38f;
  m.peakR = 3.0e38f;

  const auto lines = crlfLines(write(folder()));
  auto find = [&](const char* prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return int(i);
    return -1;
  };
  const int local = find("local 0: active=1 ");
  ASSERT_GE(local, 0);
  // 198 characters plus CR LF make 200 bytes. If the cut took the line end too, the next line
  // would run on from this one.
  EXPECT_EQ(lines[size_t(local)].size(), 198u); // cut, and still ended by CR LF
  EXPECT_EQ(lines[size_t(local) + 1], "");
  EXPECT_EQ(lines[size_t(local) + 2], "--- overflow counters ---");

  const int slot = find("slot  2 ch  0:");
  ASSERT_GE(slot, 0);
  EXPECT_EQ(lines[size_t(slot)], "slot  2 ch  0: pub=3 app=1 delta=-2 <-- GAP");
  EXPECT_EQ(lines[size_t(slot) + 1].rfind("  vol=", 0), 0u);
  EXPECT_EQ(lines[size_t(slot) + 2].rfind("  present=", 0), 0u);
  EXPECT_EQ(lines[size_t(slot) + 3], "");
  EXPECT_EQ(lines[size_t(slot) + 4], "--- per-peer mirror summary ---");
  EXPECT_EQ(lines[size_t(slot) + 5].rfind("peer  2: active=", 0), 0u);
  EXPECT_EQ(find("<no line end>"), -1);
}

TEST_F(SnapshotFixture, SameSecondReplacesTheFile)
{
  processor.njClient->bq_drops = 5;
  const std::string first = write(folder());
  processor.njClient->bq_drops = 0;
  // The fixed time gives both writes the same file name. The first text was read back before this
  // second write, so both can still be compared.
  const std::string second = write(folder());
  EXPECT_NE(first.find("bq_drops:      5\r\n"), std::string::npos);
  EXPECT_NE(second.find("bq_drops:      0\r\n"), std::string::npos);
  EXPECT_EQ(folder().getNumberOfChildFiles(juce::File::findFiles), 1);
}

TEST_F(SnapshotFixture, WithoutEngine)
{
  processor.njClient.reset();
  EXPECT_EQ(crlfLines(write(folder())),
            (std::vector<std::string>{"=== Sorvane Debug Snapshot ===", "timestamp: 2024-03-05 14:07:09",
                                      "build:     318", "(no NJClient instance)"}));
}

TEST_F(SnapshotFixture, UnwritablePlacesGiveTheFailureLine)
{
  // A read-only directory (root ignores permission bits: then a read-only
  // file system), and a folder name taken by a file.
  const juce::File readOnly = juce::File(temp.path()).getChildFile("ro");
  ASSERT_TRUE(readOnly.createDirectory().wasOk());
  ASSERT_EQ(chmod(readOnly.getFullPathName().toRawUTF8(), 0555), 0);
  const juce::File roTarget =
    geteuid() == 0 ? juce::File("/proc/sorvane-test/Logs") : readOnly.getChildFile("Sorvane").getChildFile("Logs");
  // In this folder, which already exists, it is creating the file that fails; for roTarget it is
  // creating the folder.
  const juce::File roExisting = geteuid() == 0 ? juce::File("/proc/self") : readOnly;

  const juce::File blocker = juce::File(temp.path()).getChildFile("blocked");
  ASSERT_TRUE(blocker.replaceWithText("x"));

  for (const juce::File& where : {roTarget, roExisting, blocker, blocker.getChildFile("Logs")})
  {
    SCOPED_TRACE(where.getFullPathName().toStdString());
    ChatMessage line;
    write(where, &line);
    EXPECT_EQ(line.text, kFailure);
    EXPECT_EQ(line.type, ChatMessageType::ServerNotice);
  }
  chmod(readOnly.getFullPathName().toRawUTF8(), 0755);
}

TEST_F(SnapshotFixture, ExportReportsThroughTheChatPanel)
{
  sorvane_test::Hosted<ChatPanel> chat(processor);
  chat->setSize(300, 400);
  // Keep the user's real data folder out of it: point HOME at the temp dir.
  const juce::String home = juce::SystemStats::getEnvironmentVariable("HOME", {});
  setenv("HOME", temp.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (temp.path() + "/.config").c_str(), 1);
  sorvane::exportDiagnosticSnapshot(processor, *chat);
  // The environment belongs to the whole process, so HOME goes back before the ASSERT below, which
  // could leave the test early.
  setenv("HOME", home.toRawUTF8(), 1);
  unsetenv("XDG_CONFIG_HOME");

  ASSERT_EQ(processor.chatHistory.size(), 1u);
  const std::string text = processor.chatHistory.all()[0].text;
  // The real clock names this file, so the test checks the start of the path and the fixed part of
  // the name.
  EXPECT_EQ(text.rfind("调试日志已保存：" + temp.path(), 0), 0u) << text;
  EXPECT_NE(text.find("/Sorvane/Logs/sorvane-debug-"), std::string::npos);
}
