/*
 * Turns JSON text into a tree of wdl_json_element nodes by recursive descent. parse_internal
 * clears the error and the element count, then parseElement looks at the first significant byte
 * and either builds a bare word itself or hands over to parseString or parseContainer, which calls
 * parseElement again for its items. Each of these returns the position after what it read, or null
 * once fail has recorded an error, and callers pass that null straight up. Nodes own their
 * children, keys and text, so deleting a half-built container on an error frees its whole subtree.
 */
#include "net/jsonparse.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kEof[] = "Unexpected EOF";
const char kSyntax[] = "Syntax error";

// The element lists would default to a 4 KiB granularity; a small one keeps a
// document of many tiny containers from costing kilobytes per byte of input.
constexpr int kListGranul = 64;

// Characters of an unquoted scalar. Nothing checks that a number is well formed, so -1.5e+3, true
// and 1.2.3 are all accepted as text.
bool isWordChar(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

int hexValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// White space (any byte <= 32) and both kinds of comment.
const char* skip(const char* p, const char* end)
{
  // Loops because white space and comments can alternate. A lone slash ends the loop and is left
  // for the caller to reject.
  for (;;)
  {
    while (p < end && (unsigned char)*p <= 32) p++;
    if (end - p >= 2 && p[0] == '/' && p[1] == '*')
    {
      p += 2;
      while (p < end && !(end - p >= 2 && p[0] == '*' && p[1] == '/')) p++;
      p = (p < end) ? p + 2 : end;
    }
    else if (end - p >= 2 && p[0] == '/' && p[1] == '/')
    {
      p += 2;
      while (p < end && *p != '\n') p++;
    }
    else
    {
      return p;
    }
  }
}

char* copyText(const char* s, size_t n)
{
  char* r = static_cast<char*>(malloc(n + 1));
  if (r)
  {
    memcpy(r, s, n);
    r[n] = 0;
  }
  return r;
}

// Keys come from malloc, so the list has to release them with free instead of delete.
void freeKey(void* p)
{
  free(p);
}

}  // namespace

wdl_json_element::~wdl_json_element()
{
  free(m_value);
  if (m_children)
  {
    m_children->Empty(true);  // last to first
    delete m_children;
  }
  if (m_keys)
  {
    m_keys->Empty(true, freeKey);
    delete m_keys;
  }
}

wdl_json_element* wdl_json_element::get_item_by_name(const char* name) const
{
  if (!m_keys || !m_children || !name) return nullptr;
  const int n = m_keys->GetSize();
  for (int i = 0; i < n; i++)
  {
    const char* k = m_keys->Get(i);
    if (k && !strcmp(k, name)) return m_children->Get(i);
  }
  return nullptr;
}

// Only the first error is kept, so an outer level can't overwrite the position found deeper down.
// Returning null lets callers report and leave in one statement.
const char* wdl_json_parser::fail(const char* pos, const char* text)
{
  if (!m_err)
  {
    m_err = text;
    m_err_pos = pos;
  }
  return nullptr;
}

// With a limit of 2 the third element fails. An object key counts too, so {"a":1} costs three:
// object, key and value.
bool wdl_json_parser::countElement(const char* pos)
{
  if (m_max_elements > 0 && ++m_elements > m_max_elements)
  {
    fail(pos, kTooManyElements);
    return false;
  }
  return true;
}

const char* wdl_json_parser::parse_internal(const char* p, const char* end, wdl_json_element** element)
{
  m_err = nullptr;
  m_err_pos = nullptr;
  m_elements = 0;
  if (element) *element = nullptr;
  if (!element || !p || !end || end < p)
  {
    m_err = kEof;
    m_err_pos = p;
    return nullptr;
  }
  return parseElement(p, end, element, 0);
}

const char* wdl_json_parser::parseElement(const char* p, const char* end, wdl_json_element** element, int depth)
{
  *element = nullptr;
  p = skip(p, end);
  if (p >= end) return fail(p, kEof);

  const char c = *p;
  // Charged before anything is allocated, and only for bytes that can start an element, so a stray
  // character is reported as a syntax error even at the limit.
  if ((c == '"' || c == '\'' || c == '[' || c == '{' || isWordChar(c)) && !countElement(p)) return nullptr;
  if (c == '"' || c == '\'') return parseString(p, end, element);
  if (c == '[' || c == '{') return parseContainer(p, end, element, depth);
  if (isWordChar(c))
  {
    const char* start = p;
    while (p < end && isWordChar(*p)) p++;
    // A word needs something after it to be known complete.
    if (p >= end) return fail(p, kEof);
    wdl_json_element* e = new wdl_json_element;
    e->m_value = copyText(start, (size_t)(p - start));
    if (!e->m_value)
    {
      delete e;
      return fail(start, kSyntax);
    }
    *element = e;
    return p;
  }
  return fail(p, kSyntax);
}

const char* wdl_json_parser::parseString(const char* p, const char* end, wdl_json_element** element)
{
  const char quote = *p++;
  m_tmp.Set("");
  const char* run = p;  // plain bytes are appended a run at a time

  // Appends the bytes from run up to upto. It doesn't move run, so the code after it must set run
  // past the bytes to be left out.
  auto flush = [&](const char* upto) {
    if (upto > run) m_tmp.__doSet(m_tmp.GetLength(), run, (int)(upto - run), 0);
  };
  auto put = [&](const char* bytes, int n) { m_tmp.__doSet(m_tmp.GetLength(), bytes, n, 0); };

  for (;;)
  {
    if (p >= end) return fail(p, kEof);
    const char c = *p;
    if (c == quote)
    {
      flush(p);
      p++;
      break;
    }
    if (c == '\n' || c == '\r') return fail(p, kSyntax);
    // A raw NUL byte is dropped: the run before it is saved and a new one starts after it.
    if (c == 0)
    {
      flush(p);
      run = ++p;
      continue;
    }
    if (c != '\\')
    {
      p++;
      continue;
    }

    flush(p);
    p++;
    if (p >= end) return fail(p, kEof);
    const char e = *p++;
    char one = 0;
    switch (e)
    {
      case '"': one = '"'; break;
      case '\'': one = '\''; break;
      case '/': one = '/'; break;
      case '\\': one = '\\'; break;
      case 'b': one = 8; break;
      case 'f': one = 12; break;
      case 'n': one = '\n'; break;
      case 'r': one = '\r'; break;
      case 't': one = '\t'; break;
      case 'u':
      {
        unsigned int cp = 0;
        for (int i = 0; i < 4; i++)
        {
          if (p >= end) return fail(p, kEof);
          const int h = hexValue(*p);
          if (h < 0) return fail(p, kSyntax);
          cp = cp * 16 + (unsigned int)h;
          p++;
        }
        char utf8[3];
        if (cp == 0)
        {
        }
        else if (cp < 0x80)
        {
          utf8[0] = (char)cp;
          put(utf8, 1);
        }
        else if (cp < 0x800)
        {
          utf8[0] = (char)(0xC0 | (cp >> 6));
          utf8[1] = (char)(0x80 | (cp & 0x3F));
          put(utf8, 2);
        }
        else
        {
          utf8[0] = (char)(0xE0 | (cp >> 12));
          utf8[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
          utf8[2] = (char)(0x80 | (cp & 0x3F));
          put(utf8, 3);
        }
        break;
      }
      case '\n':
        break;  // line continuation
      case '\r':
        if (p < end && *p == '\n') p++;
        break;
      // An unknown escape keeps its backslash, so \q stays as two characters.
      default:
      {
        const char kept[2] = {'\\', e};
        put(kept, 2);
        break;
      }
    }
    if (one) put(&one, 1);
    run = p;
  }

  wdl_json_element* el = new wdl_json_element;
  el->m_value = copyText(m_tmp.Get(), (size_t)m_tmp.GetLength());
  if (!el->m_value)
  {
    delete el;
    return fail(p, kSyntax);
  }
  el->m_quoted = quote == '"';
  *element = el;
  return p;
}

const char* wdl_json_parser::parseContainer(const char* p, const char* end, wdl_json_element** element, int depth)
{
  // The root is at depth 0, so 256 nested containers pass and the 257th fails. This bounds the
  // recursion here and in the destructor.
  if (depth >= kMaxDepth) return fail(p, kSyntax);
  const bool isObject = *p == '{';
  const char close = isObject ? '}' : ']';
  p++;

  wdl_json_element* el = new wdl_json_element;
  el->m_children = new WDL_PtrList<wdl_json_element>(kListGranul);
  if (isObject) el->m_keys = new WDL_PtrList<char>(kListGranul);

  // Frees the container with everything added so far. An item not yet added is outside it and must
  // be deleted separately.
  auto abandon = [&](const char* r) {
    delete el;
    return r;
  };

  for (;;)
  {
    p = skip(p, end);
    if (p >= end) return abandon(fail(p, kEof));
    // Accepting the closing bracket before an item covers both [] and the trailing comma in [1,].
    if (*p == close) break;

    wdl_json_element* item = nullptr;
    const char* itemPos = skip(p, end);
    p = parseElement(p, end, &item, depth + 1);
    if (!p) return abandon(nullptr);

    if (!isObject)
    {
      if (!el->m_children->Add(item))
      {
        delete item;
        return abandon(fail(itemPos, kSyntax));
      }
    }
    else
    {
      wdl_json_element* key = item;
      if (!key->is_scalar())
      {
        delete key;
        return abandon(fail(itemPos, kSyntax));
      }
      p = skip(p, end);
      if (p >= end || *p != ':')
      {
        delete key;
        return abandon(fail(p, kSyntax));
      }
      p = skip(p + 1, end);
      if (p >= end)
      {
        delete key;
        return abandon(fail(p, kEof));
      }
      wdl_json_element* value = nullptr;
      p = parseElement(p, end, &value, depth + 1);
      if (!p)
      {
        delete key;
        return abandon(nullptr);
      }
      // The key element's text becomes the list's copy.
      char* keyText = key->m_value;
      // Cleared first, or the destructor would free the text that the key list is about to hold.
      key->m_value = nullptr;
      delete key;
      if (!el->m_keys->Add(keyText))
      {
        free(keyText);
        delete value;
        return abandon(fail(p, kSyntax));
      }
      if (!el->m_children->Add(value))
      {
        el->m_keys->Delete(el->m_keys->GetSize() - 1, true, freeKey);
        delete value;
        return abandon(fail(p, kSyntax));
      }
    }

    p = skip(p, end);
    if (p >= end) return abandon(fail(p, kEof));
    if (*p == close) break;
    if (*p != ',') return abandon(fail(p, kSyntax));
    p++;
  }

  *element = el;
  return p + 1;
}
