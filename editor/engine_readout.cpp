/*
 * Turns the engine's counters and mirror snapshots into short text lines. The read-outs go through
 * one printf helper that builds the full text first and trims it last, so the limit is counted in
 * bytes of finished text. The channel read-out walks a fixed grid of slots and channels, skips
 * pairs whose two counts are zero, and marks the slots that remain, so a second pass can add peer
 * lines for those alone.
 */
#include "editor/engine_readout.h"

#include <cstdarg>
#include <cstdio>

#include "engine/njclient.h"

namespace sorvane
{
namespace
{
constexpr int kSlots = 64;
constexpr int kChannels = 32;

// Example: "aé" is the bytes 61 c3 a9. With maxBytes 2, s[2] is a continuation byte, so n steps
// back to 1; c3 at s[1] starts a character, so "a" remains. Reading s[n] stays in range because
// the early return leaves n below the size.
void cutAtCharBoundary(std::string& s, size_t maxBytes)
{
  if (s.size() <= maxBytes) return;
  size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  s.resize(n);
}
} // namespace

std::string formatLine(size_t maxBytes, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  // Measuring uses up a va_list, so the sizing pass runs on a copy and args stays fresh for the
  // writing pass. A negative result, a formatting error, leaves the line empty.
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (needed > 0)
  {
    out.resize(size_t(needed) + 1);
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(size_t(needed));
  }
  va_end(args);
  cutAtCharBoundary(out, maxBytes);
  return out;
}

std::string overflowLine(const NJClient& c, size_t maxBytes)
{
  return formatLine(maxBytes, "overflows: bq_drops=%llu rmuser_upd=%llu defer_del=%llu decbuf_drops=%llu",
                    (unsigned long long) c.bq_drops.load(std::memory_order_relaxed),
                    (unsigned long long) c.rmuser_upd.load(std::memory_order_relaxed),
                    (unsigned long long) c.defer_del.load(std::memory_order_relaxed),
                    (unsigned long long) c.GetDecodeBufWriteDropTotal());
}

ChannelCounterLines channelCounterLines(const NJClient& c, size_t maxBytes)
{
  ChannelCounterLines out;
  bool seen[kSlots] = {};
  for (int slot = 0; slot < kSlots; ++slot)
  {
    for (int ch = 0; ch < kChannels; ++ch)
    {
      const unsigned long long pub = c.GetChannelInfoPublishCount(slot, ch);
      const unsigned long long app = c.GetChannelInfoApplyCount(slot, ch);
      if (pub == 0 && app == 0) continue;
      // The unsigned difference wraps and the cast restores its sign: pub=5, app=3 prints delta=-2
      // and the gap mark.
      out.channels.push_back(formatLine(maxBytes, "slot %2d ch %2d: pub=%llu app=%llu delta=%+lld%s", slot, ch, pub,
                                        app, (long long) (app - pub), app != pub ? " <-- GAP" : ""));
      NJClient::MirrorChannelSnapshot s;
      if (c.GetMirrorChannelSnapshot(slot, ch, &s))
      {
        out.channels.push_back(formatLine(maxBytes, "  vol=%.4f pan=%+.3f flags=0x%x outch=%d codec=0x%08x",
                                          double(s.volume), double(s.pan), unsigned(s.flags), s.outChannel, s.codec));
        out.channels.push_back(formatLine(
          maxBytes, "  present=%d muted=%d solo=%d ds=%c next=[%c %c] dump=%d (peak=%d) curds=%.2f", int(s.present),
          int(s.muted), int(s.solo), s.hasDs ? 'Y' : '-', s.hasNext0 ? 'Y' : '-', s.hasNext1 ? 'Y' : '-',
          s.dumpFrames, c.GetDumpSamplesPeak(slot, ch), s.curds));
      }
      seen[slot] = true;
      out.anyCounted = true;
    }
  }
  for (int slot = 0; slot < kSlots; ++slot)
  {
    NJClient::MirrorPeerSnapshot p;
    if (!seen[slot] || !c.GetMirrorPeerSnapshot(slot, &p)) continue;
    out.peers.push_back(formatLine(
      maxBytes, "peer %2d: active=%d uidx=%d vol=%.4f pan=%+.3f muted=%d subm=0x%x presm=0x%x mutm=0x%x solm=0x%x",
      slot, int(p.active), p.uidx, double(p.volume), double(p.pan), int(p.muted), p.subm, p.presm, p.mutm, p.solm));
  }
  return out;
}

} // namespace sorvane
