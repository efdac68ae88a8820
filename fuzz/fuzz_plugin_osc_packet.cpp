// Feeds arbitrary datagrams to the OSC packet reader and everything it
// accepts to the server's dispatch on a real processor (a roster with a bot,
// slots assigned), as the drain would. Checks that a refused packet hands
// out nothing, that every parameter stays finite and in range, and that
// commands carry only addresses the session thread accepts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <juce_gui_basics/juce_gui_basics.h>

#include "control/osc_packet.h"
#include "control/osc_server.h"
#include "plugin/address.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"

namespace
{
// Created once and shared by all inputs, so parameter values set by one input are still there for
// the next.
LarkspanJuceProcessor* processor = nullptr;

void fail(int line)
{
  fprintf(stderr, "fuzz_plugin_osc_packet: check at line %d failed\n", line);
  abort();
}
// A macro, so that __LINE__ gives the line of the failing check and not one inside fail.
#define check(ok) ((ok) ? (void)0 : fail(__LINE__))

NJClient::RemoteUserInfo user(const char* name, int channels)
{
  NJClient::RemoteUserInfo u;
  std::strncpy(u.name, name, sizeof(u.name) - 1);
  // Measured on the copy, so a name cut to fit the array gets its shortened length.
  u.nameLen = (int)std::strlen(u.name);
  for (int c = 0; c < channels; ++c)
  {
    NJClient::RemoteChannelInfo ch;
    // Indices have gaps (0, 3, 6 and so on, up to 27 for ten channels), so mixing up a channel's
    // index with its position in the list shows.
    ch.channelIndex = 3 * c;
    u.channels.push_back(ch);
  }
  return u;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  static auto* juce = new juce::ScopedJuceInitialiser_GUI;
  (void)juce;
  processor = new LarkspanJuceProcessor;
  std::vector<NJClient::RemoteUserInfo> roster = {user("jambot@x", 1), user("alice@1.2.3.x", 2), user("bob", 10)};
  // The slots and cachedUsers come from the same roster; if they differed, user indices in the
  // queued commands would point at the wrong entry.
  sorvane::storeRemoteSlots(*processor, sorvane::computeRemoteSlots(roster));
  processor->cachedUsers = roster;
  processor->cachedUserCount = (int)roster.size();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Static, so it still holds the previous input's messages on entry. The empty check after an
  // error therefore also proves that parsePacket cleared them.
  static std::vector<sorvane::osc::Message> messages;
  const auto error = sorvane::osc::parsePacket(data, size, messages);
  if (error != sorvane::osc::PacketError::None)
  {
    check(messages.empty());
    return 0;
  }
  check((int)messages.size() <= sorvane::osc::kMaxMessagesPerPacket);

  auto& server = *processor->oscServer;
  for (const auto& m : messages)
  {
    check(m.address.size() <= sorvane::osc::kMaxAddressBytes);
    const auto address = juce::String::fromUTF8(m.address.data(), (int)m.address.size());
    // A message of another kind has only its address size checked and is not dispatched.
    if (m.kind == sorvane::osc::FirstArgument::Number)
    {
      check(std::isfinite(m.number));
      server.handleNumberMessage(address, m.number);
    }
    else if (m.kind == sorvane::osc::FirstArgument::String)
    {
      check(m.text.size() <= sorvane::osc::kMaxStringBytes);
      server.handleStringMessage(address, juce::String::fromUTF8(m.text.data(), (int)m.text.size()));
    }
  }

  for (auto* param : processor->getParameters())
    check(std::isfinite(param->getValue()) && param->getValue() >= 0.0f && param->getValue() <= 1.0f);
  // Read from the client directly, since its range is -1 to 1 and the loop above covers only
  // normalised 0 to 1 values.
  const float pan = processor->njClient->m_metro_pan.load();
  check(std::isfinite(pan) && pan >= -1.0f && pan <= 1.0f);
  // Popping until the queue is empty also keeps commands from this input out of the next one's
  // checks.
  while (auto c = processor->commandQueue.try_pop())
  {
    if (const auto* connect = std::get_if<larkspan::ConnectCommand>(&*c))
    {
      sorvane::ServerAddress parsed;
      std::string why;
      // The host must parse again here with the shared address parser, and a connect command
      // raised by a datagram must carry no password.
      check(sorvane::parseServerAddress(connect->host, parsed, why));
      check(connect->password.empty());
    }
    if (const auto* ch = std::get_if<larkspan::SetUserChannelStateCommand>(&*c))
    {
      // The roster has three users, so valid indices are 0 to 2; adding a user there means raising
      // this bound.
      check(ch->userIndex >= 0 && ch->userIndex < 3 && !ch->userName.empty());
      // Volume and pan are judged only when their set flag is on. Volume is a gain up to 2, not a
      // normalised value.
      check(!ch->setVolume || (std::isfinite(ch->volume) && ch->volume >= 0.0f && ch->volume <= 2.0f));
      check(!ch->setPan || (std::isfinite(ch->pan) && ch->pan >= -1.0f && ch->pan <= 1.0f));
    }
  }
  return 0;
}
