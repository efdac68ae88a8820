#pragma once

// The records that travel between the user interface and the session thread:
// commands (message thread -> session thread), events (session thread ->
// editor) and chat lines, plus the chat history the processor keeps.
// Strings are std::string so a record never touches JUCE's reference counts
// across threads; items are moved into and out of the rings.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace larkspan
{

// ---- commands ----------------------------------------------------------

struct ConnectCommand
{
  std::string host; // as typed: "host" or "host:port"
  std::string user;
  std::string password;
};

struct DisconnectCommand
{
};

struct SetLocalChannelInfoCommand
{
  int channel = 0;
  std::string name;
  bool setBitrate = false;
  int bitrate = 0;
  bool setBroadcast = false;
  bool broadcast = false;
  bool setSourceChannel = false;
  int sourceChannel = 0;
};

struct SetLocalChannelMonitoringCommand
{
  int channel = 0;
  bool setVolume = false;
  float volume = 1.0f;
  bool setPan = false;
  float pan = 0.0f;
  bool setMute = false;
  bool mute = false;
  bool setSolo = false;
  bool solo = false;
};

struct SetUserStateCommand
{
  int userIndex = -1;
  bool setVolume = false;
  float volume = 1.0f;
  bool setPan = false;
  float pan = 0.0f;
  bool setMute = false;
  bool mute = false;
  // The musician's name as the sender saw it at userIndex; when the roster
  // has moved on and the index names someone else, the command is dropped.
  // Empty: checked against the published roster instead.
  std::string userName;
};

struct SetUserChannelStateCommand
{
  int userIndex = -1;
  int channelIndex = -1;
  bool setSubscribed = false;
  bool subscribed = false;
  bool setVolume = false;
  float volume = 1.0f;
  bool setPan = false;
  float pan = 0.0f;
  bool setMute = false;
  bool mute = false;
  bool setSolo = false;
  bool solo = false;
  bool setOutputChannel = false;
  int outputChannel = 0;
  std::string userName; // as in SetUserStateCommand
};

struct RequestServerListCommand
{
  std::string url; // empty: the list service's default address
};

struct SendChatCommand
{
  std::string type; // "MSG", "PRIVMSG", "TOPIC"
  std::string target;
  std::string text;
};

struct SetEncoderFormatCommand
{
  uint32_t fourcc = 0;
};

struct SetRoutingModeCommand
{
  int mode = 0;
};

struct SyncCommand
{
};
struct SyncCancelCommand
{
};
struct SyncDisableCommand
{
};

struct PrelistenCommand
{
  std::string host;
  int port = 0;
  // The listener's name (the saved user name), carried here so the session
  // thread never reads the message thread's string; empty: "listener".
  std::string user;
};

struct StopPrelistenCommand
{
};

using SessionCommand =
  std::variant<ConnectCommand, DisconnectCommand, SetLocalChannelInfoCommand, SetLocalChannelMonitoringCommand,
               SetUserStateCommand, SetUserChannelStateCommand, RequestServerListCommand, SendChatCommand,
               SetEncoderFormatCommand, SetRoutingModeCommand, SyncCommand, SyncCancelCommand, SyncDisableCommand,
               PrelistenCommand, StopPrelistenCommand>;

// ---- codes carried in events -------------------------------------------

enum class DawSyncState : int
{
  Idle = 0,
  Waiting = 1,
  Active = 2
};

enum class SyncReason : int
{
  ArmedByUser = 0,
  CancelledByUser = 1,
  DisabledByUser = 2,
  AlignedWithHost = 3,
  RoomBpmChanged = 4,
  HostPositionJumped = 5
};

enum class PrelistenState : int
{
  Connecting = 0,
  Listening = 1,
  Stopped = 2,
  Failed = 3
};

// ---- room list ----------------------------------------------------------

struct ServerListEntry
{
  std::string name;
  std::string host;
  int port = 0;
  int userCount = 0;
  int maxUsers = 0;
  std::string userNames;
  std::string topic;
  int bpm = 0;
  int bpi = 0;
  bool isLobby = false;
};

struct ServerListResult
{
  std::vector<ServerListEntry> servers;
  std::string error; // empty on success
};

// ---- events --------------------------------------------------------------

struct StatusChangedEvent
{
  int status = 0;
  std::string errorText;
};

struct UserInfoChangedEvent
{
};

struct TopicChangedEvent
{
  std::string topic;
};

struct ServerListEvent
{
  std::vector<ServerListEntry> servers;
  std::string error;
};

struct BpmChangedEvent
{
  float oldBpm = 0.0f;
  float newBpm = 0.0f;
};

struct BpiChangedEvent
{
  int oldBpi = 0;
  int newBpi = 0;
};

struct SyncStateChangedEvent
{
  int state = 0;  // DawSyncState
  int reason = 0; // SyncReason
};

struct PrelistenStateEvent
{
  int state = 0; // PrelistenState
  std::string host;
  int port = 0;
};

using SessionEvent = std::variant<StatusChangedEvent, UserInfoChangedEvent, TopicChangedEvent, ServerListEvent,
                                  BpmChangedEvent, BpiChangedEvent, SyncStateChangedEvent, PrelistenStateEvent>;

} // namespace larkspan

// ---- chat ----------------------------------------------------------------

// Scoped names, plain int values (ChatMessage::type is an int).
struct ChatMessageType
{
  enum : int
  {
    Public = 0,
    Private = 1,
    Topic = 2,
    Join = 3,
    Part = 4,
    Action = 5,
    ServerNotice = 6
  };
};

struct ChatMessage
{
  int type = ChatMessageType::Public;
  std::string user;
  std::string text;
  std::string time; // "%02d:%02d", local time of arrival
};

// The processor's chat history: the latest 500 lines, oldest first. Message
// thread only.
class ChatMessageModel
{
public:
  static constexpr size_t kMaxLines = 500;

  void append(ChatMessage message)
  {
    if (lines.size() >= kMaxLines) lines.erase(lines.begin());
    lines.push_back(std::move(message));
  }
  const std::vector<ChatMessage>& all() const { return lines; }
  size_t size() const { return lines.size(); }
  void clear() { lines.clear(); }

private:
  std::vector<ChatMessage> lines;
};
