// The OSC packet reader: what a well-formed packet hands out, each
// malformed form refused whole, the limits at and past their edge, and the
// lenient number reader of addresses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/osc_packet.h"
#include "support/osc_peer.h"

namespace o = sorvane_test::osc;
using sorvane::osc::FirstArgument;
using sorvane::osc::Message;
using sorvane::osc::PacketError;

namespace
{
// Passes the bytes by pointer and length, so the NUL bytes that pad OSC strings reach the reader
// instead of ending the packet early. The vector belongs to the caller, which lets a test fill it
// beforehand and see what a refusal does to it.
PacketError parse(const std::string& packet, std::vector<Message>& out)
{
  return sorvane::osc::parsePacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), out);
}
} // namespace

TEST(OscPacket, WellFormedPacketsGiveTheirFirstArguments)
{
  struct Case
  {
    const char* what;
    std::string packet;
    // Decides which of the next two fields is compared: number only for Number, text only for
    // String. In the other rows they are fillers.
    FirstArgument kind;
    float number;
    std::string text;
  };
  // Only the first argument decides the kind. A blob, a true tag or an int64 gives Other even when
  // a float follows, and the reader doesn't go on to look for a usable one. NaN and infinity don't
  // make a packet malformed: it parses without error and the message is marked NonFinite.
  const Case cases[] = {
    {"float", o::message("/a", {o::f(0.25f)}), FirstArgument::Number, 0.25f, ""},
    {"int as float", o::message("/a", {o::i(-7)}), FirstArgument::Number, -7.0f, ""},
    {"first of two", o::message("/a", {o::f(1.0f), o::f(2.0f)}), FirstArgument::Number, 1.0f, ""},
    {"string", o::message("/a", {o::s("myhost")}), FirstArgument::String, 0.0f, "myhost"},
    {"no arguments", o::message("/a"), FirstArgument::None, 0.0f, ""},
    {"blob", o::message("/a", {o::blob("xyz"), o::f(1.0f)}), FirstArgument::Other, 0.0f, ""},
    {"true tag", o::message("/a", {o::tagOnly('T'), o::f(1.0f)}), FirstArgument::Other, 0.0f, ""},
    {"symbol", o::rawMessage("/a", ",S", o::padded("sym")), FirstArgument::Other, 0.0f, ""},
    {"int64 then float", o::rawMessage("/a", ",hf", o::be64(5) + o::f(3.0f).data), FirstArgument::Other, 0.0f, ""},
    {"NaN", o::message("/a", {o::f(std::numeric_limits<float>::quiet_NaN())}), FirstArgument::NonFinite, 0.0f, ""},
    {"infinity", o::message("/a", {o::f(-std::numeric_limits<float>::infinity())}), FirstArgument::NonFinite, 0.0f,
     ""},
  };
  for (const auto& c : cases)
  {
    std::vector<Message> out;
    ASSERT_EQ(parse(c.packet, out), PacketError::None) << c.what;
    // Has to stop the test on failure, since the lines below index out[0].
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].address, "/a") << c.what;
    EXPECT_EQ(out[0].kind, c.kind) << c.what;
    if (c.kind == FirstArgument::Number)
    {
      // Exact comparison works here because 0.25, -7 and 1 are all represented exactly in a float.
      EXPECT_EQ(out[0].number, c.number) << c.what;
    }
    if (c.kind == FirstArgument::String)
    {
      EXPECT_EQ(out[0].text, c.text) << c.what;
    }
  }
}

TEST(OscPacket, BundlesAreFlattenedInOrderWhateverTheirTimeTags)
{
  const std::string inner = o::bundle({o::message("/b", {o::f(2.0f)}), o::message("/c", {o::f(3.0f)})}, 12345);
  // The nested bundle's messages take its place between /a and /d, and the empty bundle adds
  // nothing: 1 + 2 + 0 + 1 gives the four messages expected below.
  const std::string packet = o::bundle({o::message("/a", {o::f(1.0f)}), inner, o::bundle({}), o::message("/d")});
  std::vector<Message> out;
  ASSERT_EQ(parse(packet, out), PacketError::None);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].address, "/a");
  EXPECT_EQ(out[1].address, "/b");
  EXPECT_EQ(out[2].address, "/c");
  EXPECT_EQ(out[3].address, "/d");
}

TEST(OscPacket, LimitsHoldAtTheirEdgeAndRefusePastIt)
{
  const std::string m = o::message("/m", {o::f(1.0f)});
  // Each message is 12 bytes plus a 4-byte element size, so even 1025 of them with the 16-byte
  // bundle header make 16,416 bytes. That is far below the size limit, which leaves the message
  // count as the only reason to refuse.
  std::vector<std::string> many(1024, m);
  // The slash and 126 letters make 127 bytes; the terminating NUL brings the field to 128, already
  // a multiple of 4.
  const std::string address127 = "/" + std::string(126, 'a');
  const std::string text1024(1024, 'x');
  // A 65,504-byte datagram: a message with a large blob after its float.
  const std::string large = o::message("/a", {o::f(1.0f), o::blob(std::string(65504 - 16, 'z'))});
  // Address, type tags, float and blob length take 4 bytes each, which is the 16 subtracted above.
  // The remaining 65,488 blob bytes are a multiple of 4 and need no padding.
  ASSERT_EQ(large.size(), 65504u);

  struct Case
  {
    const char* what;
    std::string packet;
    PacketError expected;
    size_t messages;
  };
  auto moreThan = many;
  moreThan.push_back(m);
  // The message count runs over the whole packet: 1024 in an inner bundle plus one beside it is
  // too many. String length is checked on later arguments too, though only the first is handed
  // out. A UDP datagram over IPv4 carries at most 65,507 bytes, and 65,504 is the largest multiple
  // of 4 within that.
  const Case cases[] = {
    {"depth 8", o::nested(m, 8), PacketError::None, 1},
    {"depth 9", o::nested(m, 9), PacketError::Depth, 0},
    {"1024 messages", o::bundle(many), PacketError::None, 1024},
    {"1025 messages", o::bundle(moreThan), PacketError::TooMany, 0},
    {"1025 across bundles", o::bundle({o::bundle(many), m}), PacketError::TooMany, 0},
    {"127-byte address", o::message(address127, {o::f(1.0f)}), PacketError::None, 1},
    {"128-byte address", o::message(address127 + "b", {o::f(1.0f)}), PacketError::LongString, 0},
    {"1 KiB string", o::message("/a", {o::s(text1024)}), PacketError::None, 1},
    {"string over 1 KiB", o::message("/a", {o::s(text1024 + "x")}), PacketError::LongString, 0},
    {"long later string", o::message("/a", {o::f(1.0f), o::s(text1024 + "x")}), PacketError::LongString, 0},
    {"65,504 bytes", large, PacketError::None, 1},
    {"65,507 bytes", large + "abc", PacketError::Size, 0},
  };
  for (const auto& c : cases)
  {
    std::vector<Message> out;
    EXPECT_EQ(parse(c.packet, out), c.expected) << c.what;
    // A refusal hands out nothing, not even the 1024 valid messages that came before the one too
    // many.
    EXPECT_EQ(out.size(), c.messages) << c.what;
  }
}

TEST(OscPacket, MalformedPacketsAreRefusedWhole)
{
  const std::string good = o::message("/a", {o::f(1.0f)});
  std::string badPadding = good;
  badPadding[3] = 'x'; // "/a\0x": a padding byte that is not NUL
  std::string oddElement = o::bundle({good});
  // The bundle header is 8 bytes of "#bundle" and 8 of time tag, so the first element's big-endian
  // size fills bytes 16 to 19 and byte 19 is its lowest. The message has 12 bytes; this claims 13.
  oddElement[19] = (char)(good.size() + 1); // element size not a multiple of 4
  std::string pastEnd = o::bundle({good});
  // Claims 16 bytes where 12 remain. As 16 is a multiple of 4, only the check against the packet's
  // end can refuse it.
  pastEnd[19] = (char)(good.size() + 4);
  const std::string zeroElement = o::padded("#bundle") + o::be64(1) + o::be32(0) + good;

  struct Case
  {
    const char* what;
    std::string packet;
    PacketError expected;
  };
  // Most rows break one rule and keep the others, so the expected error names the check that
  // caught it. The blob size 0xfffffffc is -4 when read as signed, still a multiple of 4. Four
  // trailing NULs keep the length aligned, so the packet gets past the size check. The bytes C0 AF
  // are a two-byte spelling of "/", which UTF-8 forbids.
  const Case cases[] = {
    {"empty", "", PacketError::Size},
    {"not a multiple of 4", good + "x", PacketError::Size},
    {"not OSC", "abcd" + good, PacketError::NotOsc},
    {"address without NUL", "/abc", PacketError::String},
    {"padding not NUL", badPadding, PacketError::String},
    {"no type tags", o::padded("/a"), PacketError::NoTypeTags},
    {"type tags without comma", o::padded("/a") + o::padded("f") + o::f(1.0f).data, PacketError::NoTypeTags},
    {"unknown tag", o::rawMessage("/a", ",x", o::be32(1)), PacketError::UnknownTag},
    {"unknown later tag", o::rawMessage("/a", ",fx", o::f(1.0f).data + o::be32(1)), PacketError::UnknownTag},
    {"float past the end", o::rawMessage("/a", ",f", ""), PacketError::Argument},
    {"second float past the end", o::rawMessage("/a", ",ff", o::f(1.0f).data), PacketError::Argument},
    {"negative blob size", o::rawMessage("/a", ",b", o::be32(0xfffffffcu)), PacketError::Argument},
    {"blob past the end", o::rawMessage("/a", ",b", o::be32(8) + "abcd"), PacketError::Argument},
    {"string without NUL", o::rawMessage("/a", ",s", "abcd"), PacketError::String},
    {"trailing bytes", good + std::string(4, '\0'), PacketError::Trailing},
    {"element size odd", oddElement, PacketError::Size},
    {"element past the end", pastEnd, PacketError::Size},
    {"element size zero", zeroElement, PacketError::Size},
    {"element neither", o::bundle({"abcd"}), PacketError::NotOsc},
    {"bundle cut in its time tag", o::padded("#bundle") + o::be32(0), PacketError::NotOsc},
    {"address not UTF-8", o::message("/\xff\xfe", {o::f(1.0f)}), PacketError::Utf8},
    {"overlong UTF-8", o::message("/\xc0\xaf", {o::f(1.0f)}), PacketError::Utf8},
    {"string not UTF-8", o::message("/a", {o::s("ho\xedst")}), PacketError::Utf8},
    {"bad message after good ones", o::bundle({good, good, o::padded("/a")}), PacketError::NoTypeTags},
  };
  for (const auto& c : cases)
  {
    // Starts with one message in the vector, so the emptiness check below proves that a refusal
    // clears old contents; a reader that merely added nothing would fail.
    std::vector<Message> out{Message{}};
    EXPECT_EQ(parse(c.packet, out), c.expected) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

TEST(OscPacket, LenientNumbersReadLeadingDigitsAndSaturate)
{
  struct Case
  {
    const char* text;
    int expected;
  };
  // Blanks and one sign may precede the digits, and reading stops at the first other character, so
  // "- 5" gives 0. Leading zeros don't mean octal: "0016" is 16. Results too large are held at
  // plus or minus 1,000,000,000, as with 2147483648, one more than a 32-bit int can hold. 65536
  // comes back unchanged, so a caller with a narrower range has to check it itself.
  const Case cases[] = {{"12", 12},          {" \t7", 7},   {"+3", 3},     {"-2", -2}, {"", 0},
                        {"abc", 0},          {"12abc", 12}, {"0016", 16},  {"- 5", 0}, {"65536", 65536},
                        {"2147483648", 1000000000}, {"99999999999999999999", 1000000000},
                        {"-99999999999999999999", -1000000000}};
  for (const auto& c : cases)
    EXPECT_EQ(sorvane::osc::readLenientInt(c.text), c.expected) << c.text;
}
