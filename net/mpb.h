// The NINJAM message records: each builds a Net_Message from its fields and
// fills its fields from a received one.
//
// parse() results: 0 success, -1 other message type (0x04: also an
// unterminated user name), 1 payload too short, 2 no payload (no message or
// no storage), 3 malformed. Parsed string pointers point into the message's
// payload and are valid only while it lives. Fields the payload does not
// carry keep whatever the caller put there.
// build() returns a message with reference count 0, or null when its storage
// cannot be allocated.
#pragma once

#include "net/netmsg.h"

#define MESSAGE_SERVER_AUTH_CHALLENGE 0x00
#define MESSAGE_SERVER_AUTH_REPLY 0x01
#define MESSAGE_SERVER_CONFIG_CHANGE_NOTIFY 0x02
#define MESSAGE_SERVER_USERINFO_CHANGE_NOTIFY 0x03
#define MESSAGE_SERVER_DOWNLOAD_INTERVAL_BEGIN 0x04
#define MESSAGE_SERVER_DOWNLOAD_INTERVAL_WRITE 0x05
#define MESSAGE_CLIENT_AUTH_USER 0x80
#define MESSAGE_CLIENT_SET_USERMASK 0x81
#define MESSAGE_CLIENT_SET_CHANNEL_INFO 0x82
#define MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN 0x83
#define MESSAGE_CLIENT_UPLOAD_INTERVAL_WRITE 0x84
#define MESSAGE_CHAT_MESSAGE 0xC0

// Capability bits of the auth challenge.
#define SERVER_CAP_LICENSE 0x01
#define SERVER_CAP_ENCRYPTION 0x02
// Capability bits of the login.
#define CLIENT_CAP_LICENSE_ACCEPTED 0x01
#define CLIENT_CAP_ENCRYPTION 0x04
// Auth reply flag bits.
#define AUTH_REPLY_OK 0x01
#define AUTH_REPLY_ENCRYPTION 0x02

// Channel flags in 0x03 and 0x82 records.
#define CHANNEL_FLAG_LOWLATENCY 0x02
#define CHANNEL_FLAG_SESSION 0x04
#define CHANNEL_FLAG_NONE 0x80

#define NINJAM_FOURCC(a, b, c, d) \
  ((unsigned int)(unsigned char)(a) | ((unsigned int)(unsigned char)(b) << 8) | \
   ((unsigned int)(unsigned char)(c) << 16) | ((unsigned int)(unsigned char)(d) << 24))

// 0x00, server to client.
class mpb_server_auth_challenge
{
public:
  int parse(Net_Message* msg);
  Net_Message* build();

  unsigned char challenge[8] = {};
  int server_caps = 0; // bit 0 licence, bit 1 encryption, bits 8..15 keepalive seconds
  const char* license_agreement = nullptr;
  int protocol_version = 0;
};

// 0x01, server to client.
class mpb_server_auth_reply
{
public:
  int parse(Net_Message* msg);
  Net_Message* build();

  unsigned char flag = 0; // 0 refused; bit 1 encryption confirmed
  const char* errmsg = nullptr; // refusal text, or the granted user name
  unsigned char maxchan = 0;
};

// 0x02, server to client.
class mpb_server_config_change_notify
{
public:
  int parse(Net_Message* msg);
  Net_Message* build();

  int beats_minute = 0;
  int beats_interval = 0;
};

// What the messages made of a sequence of records share: records are added
// to a message under construction, and a parsed message is held for reading
// them back with parse_get_rec.
class mpb_record_list
{
public:
  virtual ~mpb_record_list();
  mpb_record_list(const mpb_record_list&) = delete;
  mpb_record_list& operator=(const mpb_record_list&) = delete;

  int parse(Net_Message* msg); // keeps msg for parse_get_rec
  Net_Message* build();        // hands over what build_add_rec gathered

protected:
  mpb_record_list(int type, int minsize) : m_type(type), m_minsize(minsize) {}
  virtual Net_Message* start(); // a new message of this type, before its first record
  // The message under construction, started if need be; null once a record
  // could not be stored (build then fails).
  Net_Message* building();
  // n more bytes at the end of the message under construction, or null.
  unsigned char* add_record(int n);
  // The parsed payload and its length, or null (none, or offs < 0).
  const unsigned char* parsed(int offs, int* len) const;

private:
  const int m_type;
  const int m_minsize;             // shortest payload parse accepts
  Net_Message* m_intmsg = nullptr; // under construction, count 0, owned
  Net_Message* m_parsed = nullptr; // parsed, one reference held
  bool m_failed = false;           // a record could not be stored
};

// 0x03, server to client: a sequence of channel records.
class mpb_server_userinfo_change_notify : public mpb_record_list
{
public:
  mpb_server_userinfo_change_notify() : mpb_record_list(MESSAGE_SERVER_USERINFO_CHANGE_NOTIFY, 1) {}

  void build_add_rec(int isActive, int channelid, short volume, int pan, int flags,
                     const char* username, const char* chname);
  // Offset of the next record, 0 at the end or when too little remains.
  int parse_get_rec(int offs, int* isActive, int* channelid, short* volume, int* pan, int* flags,
                    const char** username, const char** chname) const;
};

// 0x04, server to client.
class mpb_server_download_interval_begin
{
public:
  int parse(Net_Message* msg);
  Net_Message* build();

  unsigned char guid[16] = {};
  int estsize = 0;
  unsigned int fourcc = 0;
  int chidx = 0;
  const char* username = nullptr;
};

// 0x05 and 0x84 share one layout: an interval's GUID, flags and a piece of
// its audio.
template <int Type>
class mpb_interval_write
{
public:
  int parse(Net_Message* msg);
  Net_Message* build();

  unsigned char guid[16] = {};
  unsigned char flags = 0; // bit 0: last piece
  const void* audio_data = nullptr;
  int audio_data_len = 0;
};

// 0x05, server to client.
using mpb_server_download_interval_write = mpb_interval_write<MESSAGE_SERVER_DOWNLOAD_INTERVAL_WRITE>;

// 0x80, client to server.
class mpb_client_auth_user
{
public:
  int parse(Net_Message* msg);
  Net_Message* build();

  unsigned char passhash[20] = {};
  int client_caps = 0; // bit 0 licence accepted, bit 2 encryption requested
  int client_version = 0;
  const char* username = nullptr;
};

// 0x81, client to server: a sequence of (user name, mask) records.
class mpb_client_set_usermask : public mpb_record_list
{
public:
  mpb_client_set_usermask() : mpb_record_list(MESSAGE_CLIENT_SET_USERMASK, 1) {}

  void build_add_rec(const char* username, unsigned int chflags);
  // Offset of the next record, 0 at the end, -1 for a malformed record.
  int parse_get_rec(int offs, const char** username, unsigned int* chflags) const;
};

// 0x82, client to server: parameter size, then one record per channel index.
class mpb_client_set_channel_info : public mpb_record_list
{
public:
  mpb_client_set_channel_info() : mpb_record_list(MESSAGE_CLIENT_SET_CHANNEL_INFO, 0) {}

  void build_add_rec(const char* chname, short volume, int pan, int flags);
  // Offset of the next record, 0 at the end, -1 for a malformed record.
  int parse_get_rec(int offs, const char** chname, short* volume, int* pan, int* flags) const;

  int mpisize = 4; // parameter block size of built records

private:
  Net_Message* start() override; // begins with the block size
};

// 0x83, client to server.
class mpb_client_upload_interval_begin
{
public:
  int parse(Net_Message* msg);
  Net_Message* build();

  unsigned char guid[16] = {};
  int estsize = 0;
  unsigned int fourcc = 0;
  int chidx = 0;
};

// 0x84, client to server.
using mpb_client_upload_interval_write = mpb_interval_write<MESSAGE_CLIENT_UPLOAD_INTERVAL_WRITE>;

// 0xC0, both directions: five strings, the first the command word.
class mpb_chat_message
{
public:
  int parse(Net_Message* msg);
  Net_Message* build();

  const char* parms[5] = {};
};
