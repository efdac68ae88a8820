#pragma once

// The login of the current room session, as the session thread gave it to
// the engine: the "host:port" address, the login name and the password.
// Known only while the engine is logged in (status 0); memory only, never
// saved, logged or shown. The video companion's first switch-on reads it.

#include <mutex>
#include <string>

namespace sorvane
{

struct LoginDetails
{
  std::string server;
  std::string user;
  std::string password;
};

class SessionLogin
{
public:
  // Session thread: the login a connection attempt hands the engine.
  void attempt(const std::string& server, const std::string& user, const std::string& password)
  {
    std::lock_guard<std::mutex> lock(mutex);
    wipe();
    current = {server, user, password};
  }
  // Session thread: the attempt is logged in.
  void loggedIn()
  {
    std::lock_guard<std::mutex> lock(mutex);
    live = true;
  }
  // Session thread: the session ended (or the attempt failed).
  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex);
    wipe();
  }
  // Any thread: the login while logged in.
  bool get(LoginDetails& out) const
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!live) return false;
    out = current;
    return true;
  }

private:
  void wipe()
  {
    current = {};
    live = false;
  }

  mutable std::mutex mutex;
  LoginDetails current;
  bool live = false;
};

} // namespace sorvane
