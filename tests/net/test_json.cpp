/*
 * Checks a JSON reader that is laxer than the standard: what it accepts, the tree it builds, and
 * the text and offset of its errors. parse_internal() reads one element from a byte range and
 * returns the position after it, or null with m_err and m_err_pos set. On success the caller owns
 * the root and deletes it. Table cases compare the tree through dump(); further tests cover
 * lookup, reuse of one parser, and the limits on depth and element count.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "net/jsonparse.h"

namespace {

// Compact form of a tree: "text" for double-quoted scalars, bare text for the
// others, [a,b] and {key:value}; bytes outside printable ASCII as \xNN.
std::string show(const char* s)
{
  std::string r;
  // Bytes are read as unsigned, so those from 128 up compare as greater than 127 and print as two
  // hex digits instead of a sign-extended number.
  for (const unsigned char* p = (const unsigned char*)s; *p; p++)
  {
    if (*p < 32 || *p >= 127)
    {
      char b[8];
      snprintf(b, sizeof(b), "\\x%02x", *p);
      r += b;
    }
    else
    {
      r += (char)*p;
    }
  }
  return r;
}

// Recurses through the tree. Quotes and backslashes inside values are not escaped again, so the
// expected trees show them bare: the value a\b"c appears as "a\b"c".
std::string dump(const wdl_json_element* e)
{
  if (e->is_scalar())
  {
    const std::string v = show(e->get_value());
    return e->m_quoted ? "\"" + v + "\"" : v;
  }
  std::string r = e->is_object() ? "{" : "[";
  for (int i = 0; i < e->get_item_count(); i++)
  {
    if (i) r += ",";
    if (e->is_object()) r += show(e->get_key(i)) + ":";
    r += dump(e->enum_item(i));
  }
  return r + (e->is_object() ? "}" : "]");
}

// Whether tree is null decides how a case is read: rest then holds the error text instead of the
// remaining input, and errorAt counts.
struct JsonCase
{
  const char* name;
  std::string input;
  const char* tree;  // expected tree, or null when an error is expected
  const char* rest;  // success: the text after the element; failure: the error text
  int errorAt;       // failure: offset of the error position
};

void PrintTo(const JsonCase& c, std::ostream* os)
{
  *os << c.name;
}

// Takes the length explicitly, because building a string from a plain literal would stop at the
// first zero byte.
std::string S(const char* s, size_t n)
{
  return std::string(s, n);
}

const char* kEof = "Unexpected EOF";
const char* kSyn = "Syntax error";

// A bare word ends only at a byte that follows it, so "42" alone is an unexpected end at offset 2
// while "42" with a line feed succeeds; a quoted string ends itself. Error offsets count raw input
// bytes: in BadHexDigit the quote is 0, the backslash 1, u 2, the digits 3 and 4, and the wrong g
// 5.
const JsonCase kCases[] = {
    // structure
    {"TrailingCommas", "{\"a\":[1,2,],}", "{a:[1,2]}", "", 0},
    {"EmptyContainers", "[[],{},[ ],{ }]", "[[],{},[],{}]", "", 0},
    {"KeysInOrderBareAndSingleQuoted", "{b:1,'a':\"x\",b:2}", "{b:1,a:\"x\",b:2}", "", 0},
    {"BareWordsUnchecked", "[true,false,null,-1.5e+3,abc_def,1.2.3]", "[true,false,null,-1.5e+3,abc_def,1.2.3]", "", 0},
    {"FollowingTextNotExamined", "[1] garbage {", "[1]", " garbage {", 0},
    {"WordThenLineFeed", "42\n", "42", "\n", 0},
    {"WordAtEndOfInput", "42", nullptr, kEof, 2},
    {"EmptyQuotedStringAtEnd", "\"\"", "\"\"", "", 0},
    // strings and escapes
    {"SingleQuotedIsNotQuoted", "'it\\'s' ", "it's", " ", 0},
    {"BackslashAndDoubleQuoteEscapes", "\"a\\\\b\\\"c\"", "\"a\\b\"c\"", "", 0},
    {"ShortEscapes", "\"\\b\\f\\n\\r\\t\\/\"", "\"\\x08\\x0c\\x0a\\x0d\\x09/\"", "", 0},
    {"UnknownEscapeKept", "\"\\q\"", "\"\\q\"", "", 0},
    {"UnicodeTwoBytes", "\"caf\\u00e9\"", "\"caf\\xc3\\xa9\"", "", 0},
    {"UnicodeThreeBytesUpperHex", "\"\\u20AC\"", "\"\\xe2\\x82\\xac\"", "", 0},
    {"UnicodeOneByte", "\"\\u0041\"", "\"A\"", "", 0},
    {"UnicodeZeroAddsNothing", "\"a\\u0000b\"", "\"ab\"", "", 0},
    {"ZeroByteLeftOut", S("\"a\0b\"", 5), "\"ab\"", "", 0},
    {"BackslashLineFeedDropped", "\"a\\\nb\"", "\"ab\"", "", 0},
    {"BackslashCrLfDropped", "\"a\\\r\nb\"", "\"ab\"", "", 0},
    {"BackslashCrDropped", "\"a\\\rb\"", "\"ab\"", "", 0},
    {"OtherQuoteInside", "\"it's\"", "\"it's\"", "", 0},
    {"LineFeedInString", "\"a\nb\"", nullptr, kSyn, 2},
    {"CarriageReturnInString", "'a\rb'", nullptr, kSyn, 2},
    {"BadHexDigit", "\"\\u12g4\"", nullptr, kSyn, 5},
    {"EofInString", "\"abc", nullptr, kEof, 4},
    {"EofAfterBackslash", "\"ab\\", nullptr, kEof, 4},
    {"EofInUnicode", "\"\\u12", nullptr, kEof, 5},
    // comments and white space
    {"CommentsEverywhere", "/*c*/[/*x*/1//y\n,2/**/]//z", "[1,2]", "//z", 0},
    {"CommentsInObject", "{//k\n\"a\"/**/:/**/1/**/}", "{a:1}", "", 0},
    {"UnterminatedBlockComment", "[1 /* never closed", nullptr, kEof, 18},
    {"ControlBytesAreWhiteSpaceDelIsNot", "\x01[\x1f" "1\x7f", nullptr, kSyn, 4},
    // errors
    {"EmptyInput", "", nullptr, kEof, 0},
    {"WhiteSpaceOnly", "  \n\t", nullptr, kEof, 4},
    {"UnterminatedArray", "[1, ", nullptr, kEof, 4},
    {"UnterminatedArrayAfterWord", "[1,2", nullptr, kEof, 4},
    {"UnterminatedObject", "{\"a\":1 ", nullptr, kEof, 7},
    {"EofAfterColon", "{\"a\": ", nullptr, kEof, 6},
    {"UnexpectedCharacter", "@", nullptr, kSyn, 0},
    {"HighByteIsNotWhiteSpace", "[\xc3\xa9]", nullptr, kSyn, 1},
    {"MissingComma", "[1;2]", nullptr, kSyn, 2},
    {"KeyNotScalar", "{[1]:2}", nullptr, kSyn, 1},
    {"EofAfterKey", "{\"a\" ", nullptr, kSyn, 5},  // the colon is what is missing
    {"MissingColon", "{\"a\" 1}", nullptr, kSyn, 5},
    {"MissingValue", "{\"a\":}", nullptr, kSyn, 5},
    {"WrongCloser", "[1}", nullptr, kSyn, 2},
    {"ErrorDeepInside", "{\"a\":[1,{\"b\":[2,@]}]}", nullptr, kSyn, 16},
};

class JsonReaderTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonReaderTest, ReadsOrFails)
{
  const JsonCase& c = GetParam();
  // A copy without slack, so reading past the end shows up under ASan.
  char* buf = static_cast<char*>(malloc(c.input.size() ? c.input.size() : 1));
  // Empty input still has one byte allocated, as malloc(0) may return null and memcpy must not be
  // given a null pointer even for zero bytes.
  memcpy(buf, c.input.data(), c.input.size());
  const char* end = buf + c.input.size();

  wdl_json_parser parser;
  // Starts as a non-null dummy, so the failure branch can tell that the parser itself set root to
  // null. It must never be dereferenced or deleted.
  wdl_json_element* root = reinterpret_cast<wdl_json_element*>(1);
  const char* after = parser.parse_internal(buf, end, &root);
  if (c.tree)
  {
    ASSERT_NE(after, nullptr) << parser.m_err << " at " << (parser.m_err_pos - buf);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(parser.m_err, nullptr);
    EXPECT_EQ(dump(root), c.tree);
    // The returned position is directly behind the element: a trailing comment or blank is left
    // unread.
    EXPECT_EQ(std::string(after, end), c.rest);
  }
  else
  {
    EXPECT_EQ(after, nullptr);
    EXPECT_EQ(root, nullptr);
    ASSERT_NE(parser.m_err, nullptr);
    EXPECT_STREQ(parser.m_err, c.rest);
    EXPECT_EQ(parser.m_err_pos - buf, c.errorAt);
  }
  // Deletes only after a successful parse; otherwise this deletes null, which does nothing.
  delete (after ? root : nullptr);
  free(buf);
}

// The case name becomes part of the gtest name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, JsonReaderTest, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<JsonCase>& i) { return std::string(i.param.name); });

TEST(JsonTreeTest, LookupByKeyAndScratchReuse)
{
  const std::string doc = "{\"servers\":[{\"name\":\"Room \\u00e9\",\"portnum\":2051,\"users\":[\"a\",'b']}]}";
  wdl_json_parser parser;
  wdl_json_element* root = nullptr;
  ASSERT_NE(parser.parse_internal(doc.data(), doc.data() + doc.size(), &root), nullptr);
  wdl_json_element* servers = root->get_item_by_name("servers");
  ASSERT_NE(servers, nullptr);
  ASSERT_TRUE(servers->is_array());
  ASSERT_EQ(servers->get_item_count(), 1);
  const wdl_json_element* s = servers->enum_item(0);
  EXPECT_STREQ(s->get_item_by_name("name")->get_value(), "Room \xc3\xa9");
  EXPECT_TRUE(s->get_item_by_name("name")->m_quoted);
  EXPECT_STREQ(s->get_item_by_name("portnum")->get_value(), "2051");
  EXPECT_FALSE(s->get_item_by_name("portnum")->m_quoted);
  EXPECT_EQ(s->get_item_by_name("users")->get_item_count(), 2);
  EXPECT_EQ(s->get_item_by_name("Name"), nullptr);  // exact comparison
  EXPECT_EQ(s->get_item_by_name("users")->get_item_by_name("a"), nullptr);  // not an object
  EXPECT_EQ(servers->enum_item(1), nullptr);
  EXPECT_EQ(root->get_value(), nullptr);
  delete root;

  // The same parser again: a failure, then a success with fresh state.
  const std::string bad = "[\"x";
  // The input ends inside a string. The "x" read so far and the error must both be gone when the
  // next document is parsed.
  EXPECT_EQ(parser.parse_internal(bad.data(), bad.data() + bad.size(), &root), nullptr);
  EXPECT_STREQ(parser.m_err, "Unexpected EOF");
  const std::string good = "\"short\"";
  ASSERT_NE(parser.parse_internal(good.data(), good.data() + good.size(), &root), nullptr);
  EXPECT_EQ(parser.m_err, nullptr);
  EXPECT_STREQ(root->get_value(), "short");
  delete root;
}

// Builds the levels around inner: depth 2 with braces and "1" gives {"k":{"k":1}}. Each object
// level opens with 5 bytes, each array level with one.
std::string nested(int depth, char open, char close, const char* inner)
{
  std::string s;
  for (int i = 0; i < depth; i++) s += open == '{' ? "{\"k\":" : std::string(1, open);
  s += inner;
  for (int i = 0; i < depth; i++) s += close;
  return s;
}

TEST(JsonDepthTest, NestingIsCappedWithSyntaxError)
{
  const int cap = wdl_json_parser::kMaxDepth;
  struct Case
  {
    const char* name;
    std::string input;
    bool ok;
    size_t errorAt;
  };
  // The error is at the bracket that opens level cap + 1. With cap brackets of one byte before it,
  // that is offset cap; with objects it is cap * 5. The scalar inside does not count as a level.
  const Case cases[] = {
      {"ArraysAtCap", nested(cap, '[', ']', "1"), true, 0},
      {"ArraysBeyondCap", nested(cap + 1, '[', ']', "1"), false, (size_t)cap},
      {"ObjectsAtCap", nested(cap, '{', '}', "1"), true, 0},
      {"ObjectsBeyondCap", nested(cap + 1, '{', '}', "1"), false, (size_t)cap * 5},
      // Far deeper than any stack would survive without the cap.
      {"HugeDepth", std::string(1000000, '['), false, (size_t)cap},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    wdl_json_parser parser;
    wdl_json_element* root = nullptr;
    const char* after = parser.parse_internal(c.input.data(), c.input.data() + c.input.size(), &root);
    if (c.ok)
    {
      ASSERT_NE(after, nullptr);
      ASSERT_NE(root, nullptr);
      int depth = 0;
      for (const wdl_json_element* e = root; !e->is_scalar(); e = e->enum_item(0)) depth++;
      EXPECT_EQ(depth, cap);
      delete root;
    }
    else
    {
      EXPECT_EQ(after, nullptr);
      EXPECT_EQ(root, nullptr);
      EXPECT_STREQ(parser.m_err, "Syntax error");
      EXPECT_EQ((size_t)(parser.m_err_pos - c.input.data()), c.errorAt);
    }
  }
}

// A document may build at most m_max_elements elements (scalars, keys,
// arrays and objects alike); the one past the limit fails the parse there.
TEST(JsonSizeTest, ElementCountIsCapped)
{
  auto repeated = [](const std::string& open, const std::string& item, int n, const std::string& close) {
    std::string s = open;
    for (int i = 0; i < n; i++) s += (i ? "," : "") + item;
    return s + close;
  };
  struct Case
  {
    const char* name;
    int limit;
    std::string input;
    bool ok;
    size_t errorAt; // where the element past the limit begins
  };
  // In ScalarsPastLimit the array and nine zeros use up 10 elements; the tenth zero begins at 1 +
  // 9 * 2 = 19. In KeysCount the object, two keys and two values make 5, so the key "c" at 13 is
  // one too many. A limit of 0 switches the check off.
  const Case cases[] = {
      // The array and its items: 1 + n elements.
      {"ScalarsAtLimit", 10, repeated("[", "0", 9, "]"), true, 0},
      {"ScalarsPastLimit", 10, repeated("[", "0", 10, "]"), false, 19},
      {"KeysCount", 5, "{\"a\":1,\"b\":2,\"c\":3}", false, 13},
      {"ContainersCount", 3, "[[],{},[]]", false, 7},
      {"NoLimit", 0, repeated("[", "0", 100000, "]"), true, 0},
      {"DefaultLimit", wdl_json_parser::kDefaultMaxElements, repeated("[", "0", wdl_json_parser::kDefaultMaxElements, "]"),
       false, (size_t)wdl_json_parser::kDefaultMaxElements * 2 - 1},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    wdl_json_parser parser;
    parser.m_max_elements = c.limit;
    wdl_json_element* root = nullptr;
    const char* after = parser.parse_internal(c.input.data(), c.input.data() + c.input.size(), &root);
    if (c.ok)
    {
      ASSERT_NE(after, nullptr) << parser.m_err;
      delete root;
      continue;
    }
    EXPECT_EQ(after, nullptr);
    EXPECT_EQ(root, nullptr);
    EXPECT_STREQ(parser.m_err, wdl_json_parser::kTooManyElements);
    EXPECT_EQ((size_t)(parser.m_err_pos - c.input.data()), c.errorAt);
  }
  // The count starts again with every document.
  wdl_json_parser parser;
  // The document builds exactly 3 elements, the array and two numbers, so a count carried over
  // would fail the second round.
  parser.m_max_elements = 3;
  const std::string doc = "[1,2]";
  for (int i = 0; i < 3; i++)
  {
    wdl_json_element* root = nullptr;
    ASSERT_NE(parser.parse_internal(doc.data(), doc.data() + doc.size(), &root), nullptr);
    delete root;
  }
}

}  // namespace
