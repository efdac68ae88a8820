/*
 * Splits typed server text into host and port and refuses what is out of bounds.
 * parseServerAddress and checkServerHostPort share checkHost and checkPort, so both apply the same
 * limits and error texts; the first failing check sets error and success clears it.
 */
#include "plugin/address.h"

namespace sorvane
{
namespace
{
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool checkHost(const std::string& host, std::string& error)
{
  if (host.empty())
  {
    error = "服务器地址无效：缺少主机名";
    return false;
  }
  if (host.size() > kMaxHostLength)
  {
    error = "服务器地址无效：主机名超过 255 个字符";
    return false;
  }
  for (unsigned char c : host)
  {
    // Printable ASCII only: the resolver takes nothing else, and a control
    // character or a stray colon must not reach it.
    if (c <= 0x20 || c >= 0x7f || c == ':')
    {
      error = "服务器地址无效：主机名含有无效字符";
      return false;
    }
  }
  return true;
}

bool checkPort(int port, std::string& error)
{
  if (port < 1 || port > 65535)
  {
    error = "服务器地址无效：端口必须是 1 到 65535 之间的数字";
    return false;
  }
  return true;
}
} // namespace

bool parseServerAddress(const std::string& text, ServerAddress& out, std::string& error)
{
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) b++;
  while (e > b && isBlank(text[e - 1])) e--;
  const std::string s = text.substr(b, e - b);

  // Splitting at the first colon leaves a further one in the port text, so "a:1:2" fails the digit
  // check.
  const size_t colon = s.find(':');
  const std::string host = colon == std::string::npos ? s : s.substr(0, colon);
  if (!checkHost(host, error)) return false;

  int port = kDefaultNinjamPort;
  if (colon != std::string::npos)
  {
    const std::string digits = s.substr(colon + 1);
    // Port 0 is out of range, so this borrows checkPort's error text; "host:" does not fall back
    // to the default port.
    if (digits.empty()) return checkPort(0, error);
    long v = 0;
    for (char c : digits)
    {
      if (c < '0' || c > '9') return checkPort(0, error);
      // Growth stops above 65535, so v never exceeds 655359 and cannot overflow however many
      // digits follow.
      if (v <= 65535) v = v * 10 + (c - '0'); // stays out of range once there
    }
    if (!checkPort((int)v, error)) return false;
    port = (int)v;
  }
  // Reached only after both checks pass, so a failure leaves out unchanged.
  out.host = host;
  out.port = port;
  error.clear();
  return true;
}

// Blanks are not trimmed here, so a host with a trailing space is refused.
bool checkServerHostPort(const std::string& host, int port, std::string& error)
{
  if (!checkHost(host, error) || !checkPort(port, error)) return false;
  error.clear();
  return true;
}

std::string formatServerAddress(const ServerAddress& address)
{
  return address.host + ":" + std::to_string(address.port);
}

} // namespace sorvane
