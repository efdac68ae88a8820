#pragma once

// Small, lenient JSON reader for the public room list: accepts comments,
// single-quoted strings, bare words of any kind as scalars and a comma before
// a closing bracket, and keeps every scalar as text. Input comes from the
// network, so nesting is capped (kMaxDepth), so is the number of elements a
// document may build (m_max_elements: a tree costs tens of bytes per element
// whatever its input, and "[0,0,..." is two bytes an element), and nothing
// past `end` is read.

#include "net/ptrlist.h"
#include "net/wdlstring.h"

class wdl_json_element
{
public:
  wdl_json_element() = default;
  ~wdl_json_element();
  wdl_json_element(const wdl_json_element&) = delete;
  wdl_json_element& operator=(const wdl_json_element&) = delete;

  bool is_array() const { return m_children && !m_keys; }
  bool is_object() const { return m_children && m_keys; }
  bool is_scalar() const { return !m_children; }

  // Items of an array or values of an object; 0 / null for scalars and out of range.
  int get_item_count() const { return m_children ? m_children->GetSize() : 0; }
  wdl_json_element* enum_item(int index) const { return m_children ? m_children->Get(index) : nullptr; }
  // Key of value `index` of an object, or null.
  const char* get_key(int index) const { return m_keys ? m_keys->Get(index) : nullptr; }
  // The value whose key equals name exactly (the first such), or null.
  wdl_json_element* get_item_by_name(const char* name) const;
  // Text of a scalar; null for arrays and objects.
  const char* get_value() const { return m_value; }

  WDL_PtrList<wdl_json_element>* m_children = nullptr;  // arrays and objects
  WDL_PtrList<char>* m_keys = nullptr;                  // objects only; malloc'd copies
  char* m_value = nullptr;                              // scalars only; malloc'd
  bool m_quoted = false;                                // scalar written in double quotes
};

class wdl_json_parser
{
public:
  // Deeper nesting is refused with "Syntax error" rather than recursing on.
  static constexpr int kMaxDepth = 256;
  // Elements (scalars, arrays, objects and keys) one document may build by
  // default; a document with more fails with kTooManyElements.
  static constexpr int kDefaultMaxElements = 16384;
  static constexpr const char* kTooManyElements = "Too many elements";

  // Reads one element from [p, end) into *element (null on failure). Returns
  // the position just after it, or null with m_err ("Unexpected EOF",
  // "Syntax error" or kTooManyElements) and m_err_pos set. What follows the
  // element is not examined.
  const char* parse_internal(const char* p, const char* end, wdl_json_element** element);

  const char* m_err = nullptr;      // null while none
  const char* m_err_pos = nullptr;  // where the error was found
  int m_max_elements = kDefaultMaxElements; // < 1: no limit

private:
  const char* parseElement(const char* p, const char* end, wdl_json_element** element, int depth);
  const char* parseString(const char* p, const char* end, wdl_json_element** element);
  const char* parseContainer(const char* p, const char* end, wdl_json_element** element, int depth);
  const char* fail(const char* pos, const char* text);
  // Counts one more element; false (with the error set) past the limit.
  bool countElement(const char* pos);

  WDL_FastString m_tmp;  // scratch for quoted strings
  int m_elements = 0;    // built by the current parse_internal
};
