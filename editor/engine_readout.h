#pragma once

// Text read-outs of the engine's hand-off counters, shared by the chat's
// "/rcm" command and the diagnostic snapshot file. Lines come without line
// ends; each is cut to a byte limit at a character boundary. Callers hold
// the processor's clientLock; the counters themselves are atomics.

#include <cstddef>
#include <string>
#include <vector>

class NJClient;

namespace sorvane
{

// printf into a line of at most maxBytes bytes (cut at a UTF-8 boundary).
std::string formatLine(size_t maxBytes, const char* format, ...)
#if defined(__GNUC__)
  __attribute__((format(printf, 2, 3)))
#endif
  ;

// "overflows: bq_drops=... decbuf_drops=..." (the chat's one-line form).
std::string overflowLine(const NJClient& client, size_t maxBytes);

struct ChannelCounterLines
{
  // For each (slot, channel) with a non-zero publish or apply count: the
  // counter line and, when the mirror could be read, its two state lines.
  std::vector<std::string> channels;
  // One summary line per peer slot seen above, ascending.
  std::vector<std::string> peers;
  bool anyCounted = false;
};

ChannelCounterLines channelCounterLines(const NJClient& client, size_t maxBytes);

} // namespace sorvane
