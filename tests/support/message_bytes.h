// Protocol messages from and to plain bytes, and a scoped reference.
#pragma once

#include <cstring>
#include <vector>

#include "net/netmsg.h"

namespace sorvane_test
{

// A new message (count 0) of the given type carrying payload.
inline Net_Message* make_message(int type, const std::vector<unsigned char>& payload)
{
  Net_Message* m = new Net_Message;
  m->set_type(type);
  m->set_size((int)payload.size());
  if (!payload.empty()) memcpy(m->get_data(), payload.data(), payload.size());
  return m;
}

inline std::vector<unsigned char> message_bytes(const Net_Message* m)
{
  const unsigned char* p = (const unsigned char*)m->get_data();
  return p ? std::vector<unsigned char>(p, p + m->get_size()) : std::vector<unsigned char>();
}

// Holds one reference for the scope.
struct MessageRef
{
  explicit MessageRef(Net_Message* m) : m(m)
  {
    if (m) m->addRef();
  }
  ~MessageRef()
  {
    if (m) m->releaseRef();
  }
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  Net_Message* get() const { return m; }
  Net_Message* m;
};

} // namespace sorvane_test
