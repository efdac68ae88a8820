#pragma once

// Server addresses as the user types or saves them: "host" or "host:port".
// Checked here before anything reaches the engine, whose own split would
// read "host:20x9" as port 20.

#include <string>

namespace sorvane
{

inline constexpr int kDefaultNinjamPort = 2049;
inline constexpr size_t kMaxHostLength = 255;

struct ServerAddress
{
  std::string host;
  int port = kDefaultNinjamPort;
};

// Blanks around the text are ignored. The host holds 1 to 255 printable
// ASCII characters without blanks or colons; the port, when a colon is
// given, is 1 to 5 decimal digits with a value in 1..65535. On failure
// returns false and sets error to a text for the user.
bool parseServerAddress(const std::string& text, ServerAddress& out, std::string& error);

// A host and port checked by the same rules (a listen-only visit names them
// separately).
bool checkServerHostPort(const std::string& host, int port, std::string& error);

// "host:port", the form handed to the engine.
std::string formatServerAddress(const ServerAddress& address);

} // namespace sorvane
