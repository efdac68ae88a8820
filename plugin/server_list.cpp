/*
 * Fetches the room list over HTTP in small steps and turns the answer into bounded, cleaned
 * entries. start() connects and sets the deadline; step() then runs the client once, lets
 * takeBody() move received bytes into body and, when the connection has ended, checks reply code
 * and length before parse() reads the text. parse() chooses the line reader or the JSON reader by
 * the first bytes, and both hand entries to one ListBuilder that checks the address. A download
 * that ends, well or badly, leaves through finish(), which resets the state, while a missing
 * address waits in ready for the next step(). The small Text views borrow from the body or the
 * JSON tree and must not outlive them.
 */
#include "plugin/server_list.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "net/httpget.h"
#include "net/jsonparse.h"
#include "plugin/untrusted_text.h"

using larkspan::ServerListEntry;
using larkspan::ServerListResult;

namespace
{

// A borrowed stretch of bytes with a length and no terminating zero, so C string functions must
// not be used on p.
struct Text
{
  const char* p = ""; // never null: the mem* functions want a valid pointer even for 0 bytes
  size_t n = 0;
  bool empty() const { return n == 0; }
  // The lengths are compared first, so memcmp never reads past n and "lobby" does not match
  // "lobby2".
  bool equals(const char* s) const { return strlen(s) == n && (n == 0 || !memcmp(p, s, n)); }
};

Text textOf(const char* s) { return s ? Text{s, strlen(s)} : Text{}; }

// A decimal number read from the start of t (blanks, a sign, digits);
// nullopt without digits. Saturates instead of overflowing.
std::optional<long long> readNumber(Text t)
{
  size_t i = 0;
  while (i < t.n && (t.p[i] == ' ' || t.p[i] == '\t')) i++;
  bool negative = false;
  if (i < t.n && (t.p[i] == '-' || t.p[i] == '+')) negative = t.p[i++] == '-';
  if (i >= t.n || t.p[i] < '0' || t.p[i] > '9') return std::nullopt;
  long long v = 0;
  for (; i < t.n && t.p[i] >= '0' && t.p[i] <= '9'; i++)
    if (v < 1000000000000LL) v = v * 10 + (t.p[i] - '0');
  return negative ? -v : v;
}

// Never fails: no number and negative numbers give 0, larger ones INT_MAX. "12 users" gives 12,
// "-3" gives 0.
int countOf(Text t)
{
  const long long v = readNumber(t).value_or(0);
  return (int)std::clamp(v, 0LL, (long long)INT_MAX);
}

bool validPort(long long port) { return port >= 1 && port <= 65535; }

std::string safe(Text t, size_t maxBytes) { return sorvane::sanitizeLine(t.p, t.n, maxBytes); }

Text trimBlanks(Text t)
{
  while (t.n && (t.p[0] == ' ' || t.p[0] == '\t')) t.p++, t.n--;
  while (t.n && (t.p[t.n - 1] == ' ' || t.p[t.n - 1] == '\t')) t.n--;
  return t;
}

// Compares the part before '@', ignoring case, with the start of the name: "NINBOT_2@x" is a bot,
// "my_ninbot" is not. New prefixes must be written in lower case, since only the name is lowered.
bool isBot(Text name)
{
  static const char* const prefixes[] = {"ninbot", "jambot", "ninjam", "autosong"};
  const void* at = memchr(name.p, '@', name.n);
  const size_t n = at ? (size_t)((const char*)at - name.p) : name.n;
  for (const char* prefix : prefixes)
  {
    const size_t k = strlen(prefix);
    // Also keeps the loop below inside the n bytes of the name.
    if (n < k) continue;
    size_t i = 0;
    while (i < k && (char)tolower((unsigned char)name.p[i]) == prefix[i]) i++;
    if (i == k) return true;
  }
  return false;
}

// The text between the next double quote after p and the one after it (or
// the end); p moves past it. Empty when no quote is left.
Text quotedField(const char*& p, const char* end)
{
  const char* open = (const char*)memchr(p, '"', (size_t)(end - p));
  if (!open)
  {
    // With p at the end, further calls return empty fields too, so a caller can ask for three
    // fields without checking between them.
    p = end;
    return {};
  }
  const char* start = open + 1;
  const char* close = (const char*)memchr(start, '"', (size_t)(end - start));
  p = close ? close + 1 : end;
  return {start, (size_t)((close ? close : end) - start)};
}

// Gathers the entries of either form and holds the address and size limits in one place. The
// caller may also set result.error.
class ListBuilder
{
public:
  explicit ListBuilder(uint64_t* droppedCount) : droppedCount(droppedCount) {}

  // host is checked here: empty, too long or a port outside 1..65535 drops the entry.
  void add(Text host, long long port, ServerListEntry e)
  {
    if (host.empty() || host.n > ServerListFetcher::kMaxHostBytes || !validPort(port) ||
        result.servers.size() >= ServerListFetcher::kMaxEntries)
    {
      drop();
      return;
    }
    e.host = safe(host, ServerListFetcher::kMaxHostBytes);
    // The cast loses nothing, as validPort() has already limited the value.
    e.port = (int)port;
    result.servers.push_back(std::move(e));
  }
  void drop()
  {
    if (droppedCount) ++*droppedCount;
  }

  ServerListResult result;

private:
  // May be null. It is added to, never reset, so one counter can run over several lists.
  uint64_t* droppedCount;
};

// Reads "count/max:name,name". For "3/8:ninbot_1,ann,bob" the bot is taken off: userCount 2,
// maxUsers 8, userNames "ann, bob". Without a colon e keeps its zeros.
void parseUsers(Text users, ServerListEntry& e)
{
  const char* colon = (const char*)memchr(users.p, ':', users.n);
  if (!colon) return;
  const Text counts{users.p, (size_t)(colon - users.p)};
  const Text names{colon + 1, (size_t)(users.p + users.n - colon - 1)};
  if (const char* slash = (const char*)memchr(counts.p, '/', counts.n))
  {
    e.userCount = countOf({counts.p, (size_t)(slash - counts.p)});
    e.maxUsers = countOf({slash + 1, (size_t)(counts.p + counts.n - slash - 1)});
  }
  // The marker overrules the number before the slash: "1/8:(empty)" gives 0 users of 8.
  if (names.equals("(empty)"))
  {
    e.userCount = 0;
    return;
  }
  int bots = 0, kept = 0;
  bool full = false; // names stop at the first one that no longer fits
  const char* p = names.p;
  const char* end = names.p + names.n;
  // The last piece has no comma, which takes p past end and stops the loop. A trailing comma
  // leaves p at end and yields one empty piece, which is skipped.
  while (p <= end)
  {
    const char* comma = (const char*)memchr(p, ',', (size_t)(end - p));
    const char* stop = comma ? comma : end;
    const Text piece = trimBlanks({p, (size_t)(stop - p)});
    p = stop + 1;
    if (piece.empty()) continue;
    if (isBot(piece))
    {
      bots++;
      continue;
    }
    // Counted even when the name no longer fits, because kept may have to serve as the head count
    // below.
    kept++;
    if (full) continue;
    const std::string name = safe(piece, ServerListFetcher::kMaxUserNamesBytes);
    const size_t sep = e.userNames.empty() ? 0 : 2;
    // The separator counts too: with 2040 bytes held, a name of 8 would make 2050 and is left out.
    full = e.userNames.size() + sep + name.size() > ServerListFetcher::kMaxUserNamesBytes;
    if (full) continue;
    if (sep) e.userNames += ", ";
    e.userNames += name;
  }
  // The stated count is taken to include bots, so they are subtracted. If that would go below 0,
  // as with "0/8" and two bots, the people counted by name are used instead.
  if (bots > 0) e.userCount = e.userCount - bots >= 0 ? e.userCount - bots : kept;
}

// Reads lines such as SERVER "host:2050" "120 BPM/16" "2/8:ann,bob". Lines that do not start with
// SERVER, leading blanks aside, are passed over without counting as dropped.
void parseText(const char* p, const char* end, ListBuilder& out)
{
  while (p < end)
  {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    if (end - p >= 6 && !memcmp(p, "SERVER", 6))
    {
      p += 6;
      const Text address = quotedField(p, end);
      const Text info = quotedField(p, end);
      const Text users = quotedField(p, end);
      if (address.empty())
        out.drop();
      else
      {
        Text host = address;
        long long port = ServerListFetcher::kDefaultPort;
        // Splits at the last colon. Both "host" and "host:abc" get the default port, while
        // "host:70000" keeps 70000 and is dropped by add().
        if (const char* colon = (const char*)memrchr(address.p, ':', address.n))
        {
          host.n = (size_t)(colon - address.p);
          port = readNumber({colon + 1, (size_t)(address.p + address.n - colon - 1)}).value_or(port);
        }
        ServerListEntry e;
        // This form has no room name, so the host stands in for it.
        e.name = safe(host, ServerListFetcher::kMaxNameBytes);
        if (info.equals("lobby") || info.equals("Lobby"))
          e.isLobby = true;
        else if (const char* slash = (const char*)memchr(info.p, '/', info.n))
        {
          Text bpm{info.p, (size_t)(slash - info.p)};
          // "120 BPM/16" gives 120 and 16. An info field that is neither the lobby nor holds a
          // slash leaves both at 0.
          if (const char* unit = (const char*)memmem(bpm.p, bpm.n, " BPM", 4)) bpm.n = (size_t)(unit - bpm.p);
          e.bpm = countOf(bpm);
          e.bpi = countOf({slash + 1, (size_t)(info.p + info.n - slash - 1)});
        }
        parseUsers(users, e);
        out.add(host, port, std::move(e));
      }
    }
    const char* nl = (const char*)memchr(p, '\n', (size_t)(end - p));
    p = nl ? nl + 1 : end;
  }
}

// A missing key, an object and an array all give empty text, so callers cannot tell them from an
// empty value. The view lasts as long as the JSON tree.
Text scalarText(const wdl_json_element* object, const char* key)
{
  const wdl_json_element* e = object->get_item_by_name(key);
  return e && e->is_scalar() ? textOf(e->get_value()) : Text{};
}

void parseJson(const char* p, const char* end, ListBuilder& out)
{
  wdl_json_parser parser;
  wdl_json_element* rootRaw = nullptr;
  parser.parse_internal(p, end, &rootRaw);
  // Takes ownership of the raw tree at once, so every return below frees it.
  const std::unique_ptr<wdl_json_element> root(rootRaw);
  if (!root)
  {
    if (parser.m_err == wdl_json_parser::kTooManyElements)
      out.result.error = ServerListFetcher::kErrorTooLarge;
    else
      out.result.error = parser.m_err ? parser.m_err : "JSON parse error";
    return;
  }
  // Two shapes are accepted: a bare array, or an object with the array under "servers".
  const wdl_json_element* list = nullptr;
  if (root->is_array())
    list = root.get();
  else if (root->is_object())
    list = root->get_item_by_name("servers");
  if (!list || !list->is_array())
  {
    out.result.error = "Server list not found";
    return;
  }
  for (int i = 0; i < list->get_item_count(); i++)
  {
    const wdl_json_element* item = list->enum_item(i);
    if (!item || !item->is_object()) continue;
    ServerListEntry e;
    e.name = safe(scalarText(item, "name"), ServerListFetcher::kMaxNameBytes);
    Text host = scalarText(item, "host");
    if (host.empty()) host = scalarText(item, "ip");
    if (host.empty()) host = scalarText(item, "address");
    long long port = readNumber(scalarText(item, "port")).value_or(0);
    // A port that is missing, unreadable or 0 falls through to "portnum" and then to the default.
    // A negative or too large one is kept, so that add() drops the entry.
    if (port == 0) port = readNumber(scalarText(item, "portnum")).value_or(0);
    if (port == 0) port = ServerListFetcher::kDefaultPort;
    // "user_count" wins when it has text. Otherwise "users" may be a number or an array, whose
    // length is then the count.
    const Text userCount = scalarText(item, "user_count");
    if (!userCount.empty())
      e.userCount = countOf(userCount);
    else if (const wdl_json_element* users = item->get_item_by_name("users"))
      e.userCount = users->is_scalar() ? countOf(textOf(users->get_value()))
                                       : users->is_array() ? users->get_item_count() : 0;
    e.topic = safe(scalarText(item, "topic"), ServerListFetcher::kMaxTopicBytes);
    out.add(host, port, std::move(e));
  }
}

} // namespace

ServerListResult ServerListFetcher::parse(const char* body, size_t size, uint64_t* droppedCount)
{
  ListBuilder out(droppedCount);
  // A null body is read as empty text, so its size must be 0.
  if (!body) body = "";
  const char* end = body + size;
  const char* p = body;
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r')) p++;
  // The skipped blanks only serve this choice; the readers get the whole body. Anything without
  // SERVER in front, an empty body included, goes to the JSON reader.
  if (end - p >= 6 && !memcmp(p, "SERVER", 6))
    parseText(body, end, out);
  else
    parseJson(body, end, out);
  if (!out.result.error.empty()) out.result.servers.clear();
  // A member of a local object is not moved by a plain return; without std::move the whole list
  // would be copied.
  return std::move(out.result);
}

ServerListFetcher::ServerListFetcher(std::string defaultUrl, int timeoutMs)
  : defaultUrl(std::move(defaultUrl)), timeoutMs(timeoutMs)
{
}

// Defined here because the header only declares JNL_HTTPGet, and unique_ptr needs the complete
// type to delete it.
ServerListFetcher::~ServerListFetcher() = default;

void ServerListFetcher::start(const std::string& url)
{
  // Everything of the previous download goes first, so no byte or result of it can show up as an
  // answer to this request. The dropped total stays.
  body.clear();
  declaredLength = -1;
  headersSeen = false;
  active = false;
  ready.reset();

  const std::string target = resolveUrl(url);
  if (target.empty())
  {
    http.reset();
    ready = fail(kErrorNoAddress);
    return;
  }
  // A client is still here only when this start() cuts into a running download, as finish()
  // discards it.
  if (!http)
  {
    http = std::make_unique<JNL_HTTPGet>(JNL_CONNECTION_AUTODNS, kReceiveBufferBytes);
    // The client keeps added lines for all its requests: once per client.
    http->addheader("User-Agent: Sorvane");
    http->addheader("Accept: text/plain, application/json");
  }
  http->connect(target.c_str(), 0, "GET");
  // A negative timeout counts as 0, which makes the next step() time out.
  deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
  active = true;
}

bool ServerListFetcher::isRunning() const { return active || ready.has_value(); }

ServerListResult ServerListFetcher::fail(const char* error)
{
  ServerListResult r;
  // An empty error would mean success, so an empty or null text is replaced. The text is copied
  // here, before finish() destroys the client that may own it.
  r.error = error && *error ? error : kErrorFailed;
  return r;
}

ServerListResult ServerListFetcher::finish(ServerListResult result)
{
  active = false;
  body.clear();
  // Asks for the memory back, which can be up to a megabyte, since the fetcher lives on between
  // downloads.
  body.shrink_to_fit();
  declaredLength = -1;
  headersSeen = false;
  // Dropping the client closes its socket now, not at the next request.
  http.reset();
  return result;
}

// Moves what has arrived into body; false when the body outgrew the cap.
bool ServerListFetcher::takeBody()
{
  // Runs once per download, so a declared length over the cap fails before any body byte is taken.
  // A negative or unreadable length leaves -1.
  if (!headersSeen)
  {
    headersSeen = true;
    const char* length = http->getheader("content-length");
    const auto declared = length ? readNumber(textOf(length)) : std::nullopt;
    if (declared && *declared >= 0) declaredLength = *declared;
    if (declaredLength > (int64_t)kMaxBodyBytes) return false;
  }
  char buf[4096];
  for (;;)
  {
    const int n = http->bytes_available();
    if (n < 1) break;
    const int got = http->get_bytes(buf, std::min(n, (int)sizeof(buf)));
    if (got < 1) break;
    // Tested before appending, so body never exceeds the cap even when the length is absent or
    // wrong.
    if (body.size() + (size_t)got > kMaxBodyBytes) return false;
    body.append(buf, (size_t)got);
  }
  return true;
}

std::optional<ServerListResult> ServerListFetcher::step()
{
  if (ready)
  {
    std::optional<ServerListResult> r = std::move(ready);
    // A moved-from optional still holds a value; without the reset isRunning() would stay true and
    // the result would come again.
    ready.reset();
    return r;
  }
  if (!active) return std::nullopt;
  // Tested before the client runs, so a late answer fails even if its last bytes are already
  // waiting.
  if (std::chrono::steady_clock::now() >= deadline) return finish(fail(kErrorTimedOut));

  const int r = http->run();
  if (r < 0) return finish(fail(http->geterrorstr()));
  // Bytes are collected before r is looked at, so those that arrive together with the close are
  // not lost.
  if (http->get_status() >= 2 && !takeBody()) return finish(fail(kErrorTooLarge));
  if (r == 0) return std::nullopt;

  // The server closed the connection: the body is complete, or cut short.
  const int code = http->getreplycode();
  if (code < 200 || code > 299) return finish(fail(http->getreply() ? http->getreply() : kErrorNoReply));
  // With 500 bytes declared, 480 received is a failure and 510 is cut to 500. Without a declared
  // length, the close itself marks the end of the body.
  if (declaredLength >= 0)
  {
    if ((int64_t)body.size() < declaredLength) return finish(fail(kErrorIncomplete));
    body.resize((size_t)declaredLength); // bytes past the declared length are not part of it
  }
  return finish(parse(body.data(), body.size(), &dropped));
}

std::optional<ServerListResult> ServerListFetcher::cutShort()
{
  if (ready)
  {
    std::optional<ServerListResult> r = std::move(ready);
    ready.reset();
    return r;
  }
  if (!active) return std::nullopt;
  return finish(fail(kErrorCutShort));
}
