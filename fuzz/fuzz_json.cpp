// Feeds arbitrary bytes to the JSON reader and walks whatever tree it builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/jsonparse.h"

// Checks one element and recurses into its items. The strlen calls read each scalar up to its
// terminator, and the returned total is ignored by the outer caller.
static size_t walk(const wdl_json_element* e, int depth)
{
  if (!e) return 0;
  if (depth > wdl_json_parser::kMaxDepth + 1) abort();  // the cap was not honoured
  size_t n = 1;
  if (e->is_scalar())
  {
    if (!e->get_value()) abort();
    n += strlen(e->get_value());
    return n;
  }
  if (e->get_value()) abort();
  for (int i = 0; i < e->get_item_count(); i++)
  {
    if (e->is_object())
    {
      if (!e->get_key(i)) abort();
      // Only a non-null result is required, not item i itself, so repeated names pass whichever
      // item the lookup picks.
      if (!e->get_item_by_name(e->get_key(i))) abort();
    }
    n += walk(e->enum_item(i), depth + 1);
  }
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Exact-size copy so any read past the end is caught.
  char* buf = static_cast<char*>(malloc(size ? size : 1));
  // At least one byte is requested, so null here means a failed allocation even for empty input.
  if (!buf) return 0;
  if (size) memcpy(buf, data, size);
  const char* end = buf + size;

  wdl_json_parser parser;
  wdl_json_element* root = nullptr;
  const char* after = parser.parse_internal(buf, end, &root);
  if (after)
  {
    // Success must come with a tree and no error, failure with an error and no tree. The position
    // may equal end when all input was used.
    if (!root || after < buf || after > end || parser.m_err) abort();
    walk(root, 0);
    delete root;
  }
  else
  {
    if (root || !parser.m_err) abort();
    if (strcmp(parser.m_err, "Unexpected EOF") && strcmp(parser.m_err, "Syntax error") &&
        strcmp(parser.m_err, wdl_json_parser::kTooManyElements))
      abort();
    if (parser.m_err_pos < buf || parser.m_err_pos > end) abort();
  }
  free(buf);
  return 0;
}
