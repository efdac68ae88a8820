// Message records: built byte layouts, parse results and the record iterators.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/mpb.h"
#include "support/message_bytes.h"

namespace {

using Bytes = std::vector<unsigned char>;

using sorvane_test::make_message;
using sorvane_test::message_bytes;
using sorvane_test::MessageRef;

// "ab" -> {'a','b'}; helper for readable layouts.
Bytes str(const char* s, bool nul = true)
{
  // The range stops before the terminator, which is appended separately: str("bob") gives four
  // bytes, while str("bob", false) gives three and serves the unterminated-text cases.
  Bytes b(s, s + strlen(s));
  if (nul) b.push_back(0);
  return b;
}

// Joins the parts in order, so an expected payload can mix numeric fields and text: cat({{0x03},
// str("bob"), {0x02}}) yields the six bytes 3, 'b', 'o', 'b', 0, 2.
Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Parentheses select the count-and-value constructor; with braces the two arguments would be taken
// as a list of elements.
Bytes fill(int n, unsigned char v) { return Bytes((size_t)n, v); }

// Neighbouring bytes differ, so a copy shifted by one byte cannot compare equal.
const unsigned char kGuid[16] = {0x0a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
Bytes guid_bytes() { return Bytes(kGuid, kGuid + 16); }

// ---------------------------------------------------------------------------
// Built layouts

struct BuildCase
{
  const char* name;
  // Returns a message that nobody holds a reference to yet; the test running the case has to take
  // one so that the message is freed.
  std::function<Net_Message*()> build;
  int type;
  // Payload bytes alone. The type is compared separately because it is not part of the payload.
  Bytes expected;
};

// The cases carry builder functions rather than finished messages, so a message comes into being
// inside the loop iteration that takes ownership of it.
std::vector<BuildCase> build_cases()
{
  std::vector<BuildCase> c;
  c.push_back({"challenge_no_licence",
               [] {
                 mpb_server_auth_challenge r;
                 for (int i = 0; i < 8; ++i) r.challenge[i] = (unsigned char)(0x10 + i);
                 // The licence bit is requested, but no agreement text is set, so build() clears
                 // it: the field becomes 0x1e02 and goes out as 02 1e 00 00, with the 30 in the
                 // second byte.
                 r.server_caps = SERVER_CAP_LICENSE | SERVER_CAP_ENCRYPTION | (30 << 8);
                 r.protocol_version = 0x00020000;
                 return r.build();
               },
               0x00,
               {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x02, 0x1e, 0, 0, 0, 0, 2, 0}});
  c.push_back({"challenge_with_licence",
               [] {
                 mpb_server_auth_challenge r;
                 // The opposite case: the caps are 0, yet the text makes build() set bit 0, so the
                 // field reads 01 00 00 00. The text decides the bit, not the caller's value.
                 r.server_caps = 0;
                 r.protocol_version = 0x0002FFFE;
                 r.license_agreement = "ok?";
                 return r.build();
               },
               0x00, cat({fill(8, 0), {0x01, 0, 0, 0, 0xfe, 0xff, 2, 0}, str("ok?")})});
  c.push_back({"auth_reply_flag_only",
               [] {
                 mpb_server_auth_reply r;
                 r.flag = 0;
                 // Does not reach the payload: the channel count is written after the text, and
                 // without errmsg the record is the flag byte alone.
                 r.maxchan = 7;
                 return r.build();
               },
               0x01, {0x00}});
  c.push_back({"auth_reply_text",
               [] {
                 mpb_server_auth_reply r;
                 r.flag = AUTH_REPLY_OK | AUTH_REPLY_ENCRYPTION;
                 r.errmsg = "bob";
                 // With a text present the count follows the terminator as a single byte, so the
                 // payload is 03, "bob", 00, 02.
                 r.maxchan = 2;
                 return r.build();
               },
               0x01, cat({{0x03}, str("bob"), {0x02}})});
  c.push_back({"config",
               [] {
                 mpb_server_config_change_notify r;
                 // Both fields are 16-bit little-endian: 300 is 0x012c and becomes 2c 01, and 16
                 // becomes 10 00.
                 r.beats_minute = 300;
                 r.beats_interval = 16;
                 return r.build();
               },
               0x02, {0x2c, 0x01, 0x10, 0x00}});
  c.push_back({"userinfo_two_records_clamped",
               [] {
                 mpb_server_userinfo_change_notify r;
                 // Values outside their field are forced to its limits: active 5 becomes 1,
                 // channel 300 becomes 255 and pan 200 becomes 127. Volume is a signed 16-bit
                 // value, so -2 is written as fe ff.
                 r.build_add_rec(5, 300, -2, 200, 0x06, "al", "gtr");
                 // The lower ends: channel -4 becomes 0, and pan -300 becomes -128, stored as 80.
                 // Null names are written as empty strings, which keeps the two terminators that
                 // the record iterator searches for.
                 r.build_add_rec(0, -4, 1, -300, 0, nullptr, nullptr);
                 return r.build();
               },
               0x03,
               cat({{0x01, 0xff, 0xfe, 0xff, 0x7f, 0x06}, str("al"), str("gtr"),
                    {0x00, 0x00, 0x01, 0x00, 0x80, 0x00}, {0}, {0}})});
  c.push_back({"userinfo_empty", [] { return mpb_server_userinfo_change_notify().build(); }, 0x03,
               {}});
  c.push_back({"download_begin",
               [] {
                 mpb_server_download_interval_begin r;
                 memcpy(r.guid, kGuid, 16);
                 r.estsize = 0x01020304;
                 // The code is stored as a little-endian number whose lowest byte is the first
                 // letter, so the payload shows the letters in reading order.
                 r.fourcc = NINJAM_FOURCC('O', 'G', 'G', 'v');
                 r.chidx = 3;
                 r.username = "u@1";
                 return r.build();
               },
               0x04,
               cat({guid_bytes(), {4, 3, 2, 1}, {'O', 'G', 'G', 'v'}, {3}, str("u@1")})});
  c.push_back({"download_begin_null_name",
               [] {
                 // Nothing is set, so the payload is all zero, and the null name still contributes
                 // its terminator: 16 + 4 + 4 + 1 + 1 = 26 bytes.
                 mpb_server_download_interval_begin r;
                 return r.build();
               },
               0x04, fill(26, 0)});
  c.push_back({"download_write",
               [] {
                 static const unsigned char d[] = {9, 8, 7};
                 mpb_server_download_interval_write r;
                 memcpy(r.guid, kGuid, 16);
                 r.flags = 1;
                 r.audio_data = d;
                 // The length itself is not written. The payload is 16 id bytes, one flag byte and
                 // the data, and a reader derives the data length from the payload size.
                 r.audio_data_len = 3;
                 return r.build();
               },
               0x05, cat({guid_bytes(), {1, 9, 8, 7}})});
  c.push_back({"auth_user",
               [] {
                 mpb_client_auth_user r;
                 for (int i = 0; i < 20; ++i) r.passhash[i] = (unsigned char)i;
                 r.username = "abc";
                 // The two bits add up to 5. Caps and version come after the name, so their
                 // position depends on the length of the name.
                 r.client_caps = CLIENT_CAP_LICENSE_ACCEPTED | CLIENT_CAP_ENCRYPTION;
                 r.client_version = 0x00020000;
                 return r.build();
               },
               0x80,
               cat({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                    str("abc"), {5, 0, 0, 0}, {0, 0, 2, 0}})});
  c.push_back({"usermask",
               [] {
                 mpb_client_set_usermask r;
                 // Highest and lowest bit together check the byte order of the full 32-bit mask:
                 // 0x80000001 becomes 01 00 00 80.
                 r.build_add_rec("a", 0x80000001u);
                 r.build_add_rec(nullptr, 2);
                 return r.build();
               },
               0x81, cat({str("a"), {1, 0, 0, 0x80}, {0}, {2, 0, 0, 0}})});
  c.push_back({"channel_info_size4",
               [] {
                 mpb_client_set_channel_info r;
                 // Set before the first record is added, because that is when the block size is
                 // written at the front. A block of 4 holds the volume (two bytes), the pan and
                 // the flags, and follows the name.
                 r.mpisize = 4;
                 r.build_add_rec("a", 0, 0, 0x80);
                 return r.build();
               },
               0x82, {0x04, 0x00, 0x61, 0x00, 0x00, 0x00, 0x00, 0x80}});
  c.push_back({"channel_info_size6_clamped",
               [] {
                 mpb_client_set_channel_info r;
                 // A block larger than the four known bytes is filled up with zeros, here two of
                 // them. Volume -1 becomes ff ff, and pan -500 is limited to -128, stored as 80.
                 r.mpisize = 6;
                 r.build_add_rec("", -1, -500, 0x02);
                 return r.build();
               },
               0x82, {0x06, 0x00, 0x00, 0xff, 0xff, 0x80, 0x02, 0, 0}});
  c.push_back({"channel_info_size2",
               [] {
                 mpb_client_set_channel_info r;
                 // A block of 2 has room for the volume alone, so pan 5 and flags 6 are dropped
                 // and 0x1234 goes out as 34 12.
                 r.mpisize = 2;
                 r.build_add_rec("x", 0x1234, 5, 6);
                 return r.build();
               },
               0x82, {0x02, 0x00, 'x', 0x00, 0x34, 0x12}});
  // The block size goes in with the first record: a list without any is empty.
  c.push_back({"channel_info_no_records", [] { return mpb_client_set_channel_info().build(); },
               0x82, {}});
  c.push_back({"upload_begin",
               [] {
                 mpb_client_upload_interval_begin r;
                 memcpy(r.guid, kGuid, 16);
                 r.estsize = 7;
                 r.fourcc = NINJAM_FOURCC('F', 'L', 'A', 'C');
                 // Nothing follows the channel index: unlike the download form there is no user
                 // name, so the record is 16 + 4 + 4 + 1 = 25 bytes long.
                 r.chidx = 1;
                 return r.build();
               },
               0x83, cat({guid_bytes(), {7, 0, 0, 0}, {'F', 'L', 'A', 'C'}, {1}})});
  c.push_back({"upload_write_no_data",
               [] {
                 mpb_client_upload_interval_write r;
                 memcpy(r.guid, kGuid, 16);
                 r.flags = 1;
                 return r.build();
               },
               0x84, cat({guid_bytes(), {1}})});
  c.push_back({"chat_nulls_become_empty",
               [] {
                 mpb_chat_message r;
                 r.parms[0] = "MSG";
                 // The other three of the five strings stay null and are each written as a lone
                 // NUL, so five terminators are present and positions do not shift.
                 r.parms[1] = "hi there";
                 return r.build();
               },
               0xC0, cat({str("MSG"), str("hi there"), {0, 0, 0}})});
  return c;
}

TEST(MpbBuildTest, LayoutsMatchTheWireFormat)
{
  for (const BuildCase& bc : build_cases())
  {
    SCOPED_TRACE(bc.name);
    Net_Message* m = bc.build();
    ASSERT_NE(m, nullptr);
    // Checked before hold exists, because taking a reference changes the count. From the next line
    // on, hold is what frees the message at the end of the iteration.
    EXPECT_EQ(m->getRefCount(), 0);
    MessageRef hold(m);
    EXPECT_EQ(m->get_type(), bc.type);
    EXPECT_EQ(message_bytes(m), bc.expected);
  }
}

TEST(MpbBuildTest, AuthUserLengthIs29PlusName)
{
  for (const char* name : {"", "a", "someone@somewhere"})
  {
    mpb_client_auth_user r;
    r.username = name;
    MessageRef m(r.build());
    // 20 hash bytes, the terminator and two four-byte fields make 29. The last name adds 17, which
    // gives 46.
    EXPECT_EQ(m.get()->get_size(), 29 + (int)strlen(name)) << name;
  }
}

TEST(MpbBuildTest, MultiRecordBuildHandsOverAndStartsAfresh)
{
  mpb_client_set_usermask r;
  r.build_add_rec("a", 1);
  MessageRef first(r.build());
  // build() gave the first message away, so this call has to start a new one. Otherwise record "a"
  // would turn up in the second payload as well, or the first message would grow after it was
  // handed over.
  r.build_add_rec("b", 2);
  MessageRef second(r.build());
  EXPECT_EQ(message_bytes(first.get()), cat({str("a"), {1, 0, 0, 0}}));
  EXPECT_EQ(message_bytes(second.get()), cat({str("b"), {2, 0, 0, 0}}));
}

TEST(MpbBuildTest, UnbuiltRecordsAreFreedWithTheRecord)
{
  // Leak checkers catch a record that forgets its message under construction.
  mpb_server_userinfo_change_notify u;
  // build() is not called, so the unfinished message still belongs to the record, whose destructor
  // has to release it. The test contains no expectation of its own.
  u.build_add_rec(1, 0, 0, 0, 0, "a", "b");
  mpb_client_set_channel_info c;
  c.build_add_rec("x", 0, 0, 0);
  mpb_client_set_usermask k;
  k.build_add_rec("y", 1);
}

// ---------------------------------------------------------------------------
// Parse results

struct ParseCase
{
  const char* name;
  int type;
  Bytes payload;
  // The codes used in the tables: 0 accepted, 1 too short, 3 a required string or the fields after
  // it incomplete, and -1 for a download_begin name without terminator. The test itself adds 2 for
  // no message and -1 for a wrong type.
  int expected;
};

template <class Rec>
int parse_with(Net_Message* m)
{
  // The record is destroyed on return, so just the code survives. The template gives unrelated
  // record classes one common signature, which lets the tables store them as plain function
  // pointers.
  Rec r;
  return r.parse(m);
}

struct RecordParser
{
  const char* record;
  // The one type this record accepts; the wrong-type loop has to skip it.
  int own_type;
  int (*parse)(Net_Message*);
  std::vector<ParseCase> cases;
};

std::vector<RecordParser> parse_tables()
{
  // The id alone is 16 bytes, one short of the smallest write record, which also needs its flag
  // byte.
  const Bytes g = guid_bytes();
  // Lengths sit on both sides of the limits: a challenge needs 8 + 4 + 4 = 16 bytes, and auth_user
  // needs 20 hash bytes, a terminated name and 8 more. Optional tails do not fail: licence or
  // reply text without a NUL still gives 0. For userinfo and usermask parse() accepts a payload
  // too short for a record, which parse_get_rec() then has to catch. An empty payload is 1 for
  // those two but 0 for channel_info.
  return {
    {"auth_challenge", 0x00, parse_with<mpb_server_auth_challenge>,
     {{"empty", 0x00, {}, 1},
      {"15_bytes", 0x00, fill(15, 0), 1},
      {"16_bytes", 0x00, fill(16, 0), 0},
      {"licence_bit_without_text", 0x00, cat({fill(8, 0), {1, 0, 0, 0}, fill(4, 0)}), 0},
      {"unterminated_licence", 0x00, cat({fill(8, 0), {1, 0, 0, 0}, fill(4, 0), str("x", false)}),
       0}}},
    {"auth_reply", 0x01, parse_with<mpb_server_auth_reply>,
     {{"empty", 0x01, {}, 1}, {"flag", 0x01, {0}, 0}, {"unterminated", 0x01, {1, 'a'}, 0}}},
    {"config", 0x02, parse_with<mpb_server_config_change_notify>,
     {{"3_bytes", 0x02, {1, 2, 3}, 1}, {"4_bytes", 0x02, {1, 2, 3, 4}, 0}}},
    {"userinfo", 0x03, parse_with<mpb_server_userinfo_change_notify>,
     {{"empty", 0x03, {}, 1}, {"one_byte", 0x03, {1}, 0}}},
    {"download_begin", 0x04, parse_with<mpb_server_download_interval_begin>,
     {{"25_bytes", 0x04, fill(25, 0), 1},
      {"no_name_nul", 0x04, cat({g, fill(10, 0x41)}), -1},
      {"empty_name", 0x04, cat({g, fill(10, 0)}), 0}}},
    {"download_write", 0x05, parse_with<mpb_server_download_interval_write>,
     {{"16_bytes", 0x05, g, 1}, {"17_bytes", 0x05, cat({g, {1}}), 0}}},
    {"auth_user", 0x80, parse_with<mpb_client_auth_user>,
     {{"20_bytes", 0x80, fill(20, 1), 1},
      {"name_without_nul", 0x80, cat({fill(20, 1), str("bob", false)}), 3},
      {"7_bytes_after_name", 0x80, cat({fill(20, 1), str("bob"), fill(7, 0)}), 3},
      {"complete", 0x80, cat({fill(20, 1), str("bob"), fill(8, 0)}), 0}}},
    {"usermask", 0x81, parse_with<mpb_client_set_usermask>,
     {{"empty", 0x81, {}, 1}, {"garbage_is_parse_ok", 0x81, {1}, 0}}},
    {"channel_info", 0x82, parse_with<mpb_client_set_channel_info>,
     {{"empty_is_accepted", 0x82, {}, 0}}},
    {"upload_begin", 0x83, parse_with<mpb_client_upload_interval_begin>,
     {{"24_bytes", 0x83, fill(24, 0), 1}, {"25_bytes", 0x83, fill(25, 0), 0}}},
    {"upload_write", 0x84, parse_with<mpb_client_upload_interval_write>,
     {{"16_bytes", 0x84, g, 1}, {"17_bytes", 0x84, cat({g, {0}}), 0}}},
    {"chat", 0xC0, parse_with<mpb_chat_message>,
     {{"empty", 0xC0, {}, 1},
      {"no_nul", 0xC0, str("MSG", false), 3},
      {"first_only", 0xC0, cat({str("MSG"), str("hi", false)}), 0}}},
  };
}

TEST(MpbParseTest, ResultsForShortMissingMalformedAndWrongType)
{
  // The types of the twelve records in the tables, plus 0xFD, which belongs to none of them.
  const int other_types[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x80,
                             0x81, 0x82, 0x83, 0x84, 0xC0, 0xFD};
  for (const RecordParser& rp : parse_tables())
  {
    SCOPED_TRACE(rp.record);
    for (const ParseCase& pc : rp.cases)
    {
      SCOPED_TRACE(pc.name);
      MessageRef m(make_message(pc.type, pc.payload));
      EXPECT_EQ(rp.parse(m.get()), pc.expected);
    }
    // No message at all: no payload storage.
    EXPECT_EQ(rp.parse(nullptr), 2);
    // Every other type is refused, even with a payload that would fit.
    for (int t : other_types)
    {
      if (t == rp.own_type) continue;
      MessageRef m(make_message(t, fill(64, 0)));
      EXPECT_EQ(rp.parse(m.get()), -1) << "type " << t;
    }
  }
}

// ---------------------------------------------------------------------------
// Parsed fields

TEST(MpbParseTest, ChallengeFieldsAndLicence)
{
  mpb_server_auth_challenge src;
  for (int i = 0; i < 8; ++i) src.challenge[i] = (unsigned char)(i * 3);
  // The licence bit is left out here. build() adds it because a text is set, which is why the
  // parsed caps are compared with the bit included.
  src.server_caps = SERVER_CAP_ENCRYPTION | (45 << 8);
  src.protocol_version = 0x0002ABCD;
  src.license_agreement = "Be nice.";
  MessageRef m(src.build());

  mpb_server_auth_challenge r;
  ASSERT_EQ(r.parse(m.get()), 0);
  EXPECT_EQ(0, memcmp(r.challenge, src.challenge, 8));
  EXPECT_EQ(r.server_caps, SERVER_CAP_LICENSE | SERVER_CAP_ENCRYPTION | (45 << 8));
  EXPECT_EQ(r.protocol_version, 0x0002ABCD);
  EXPECT_STREQ(r.license_agreement, "Be nice.");

  // Bit 0 set but no text, or text without NUL: the caller's value stays.
  for (const Bytes& payload : {cat({fill(8, 0), {1, 0, 0, 0}, fill(4, 0)}),
                               cat({fill(8, 0), {1, 0, 0, 0}, fill(4, 0), str("xy", false)})})
  {
    MessageRef mm(make_message(0x00, payload));
    mpb_server_auth_challenge c;
    const char* sentinel = "prior";
    // The pointer itself is compared below, not the text, so parse() must leave the field
    // untouched; pointing it at an equal string elsewhere would not do.
    c.license_agreement = sentinel;
    ASSERT_EQ(c.parse(mm.get()), 0);
    EXPECT_EQ(c.license_agreement, sentinel);
  }
}

TEST(MpbParseTest, AuthReplyOptionalTextAndChannelCount)
{
  struct Case
  {
    Bytes payload;
    int flag;
    const char* text; // null: caller's value kept
    int maxchan;      // -1: caller's value kept
  } cases[] = {
    {{0}, 0, nullptr, -1},
    {cat({{1}, str("granted")}), 1, "granted", -1},
    {cat({{3}, str("x"), {0xfe}}), 3, "x", 0xfe},
    {{1, 'n', 'o'}, 1, nullptr, -1},
  };
  for (const Case& c : cases)
  {
    MessageRef m(make_message(0x01, c.payload));
    mpb_server_auth_reply r;
    // Start values that show what parse() writes: the flag is replaced in each case, while errmsg
    // and maxchan change just when the payload holds them. {1, 'n', 'o'} still returns 0 but
    // leaves both alone, since without a terminator the count cannot be located.
    r.flag = 0x55;
    r.errmsg = nullptr;
    r.maxchan = 32;
    ASSERT_EQ(r.parse(m.get()), 0);
    EXPECT_EQ(r.flag, c.flag);
    if (c.text)
      EXPECT_STREQ(r.errmsg, c.text);
    else
      EXPECT_EQ(r.errmsg, nullptr);
    // The count is read as an unsigned byte: 0xfe has to come back as 254, not as -2.
    EXPECT_EQ(r.maxchan, c.maxchan < 0 ? 32 : c.maxchan);
  }
}

TEST(MpbParseTest, FixedRecordsRoundTrip)
{
  {
    mpb_server_config_change_notify s;
    s.beats_minute = 95;
    s.beats_interval = 64;
    MessageRef m(s.build());
    mpb_server_config_change_notify r;
    ASSERT_EQ(r.parse(m.get()), 0);
    EXPECT_EQ(r.beats_minute, 95);
    EXPECT_EQ(r.beats_interval, 64);
  }
  {
    mpb_server_download_interval_begin s;
    memcpy(s.guid, kGuid, 16);
    s.estsize = 12345;
    s.fourcc = NINJAM_FOURCC('F', 'L', 'A', 'C');
    // Above 127 on purpose of the check: read as a signed byte, 200 would come back as -56.
    s.chidx = 200;
    s.username = "who";
    MessageRef m(s.build());
    mpb_server_download_interval_begin r;
    ASSERT_EQ(r.parse(m.get()), 0);
    EXPECT_EQ(0, memcmp(r.guid, kGuid, 16));
    EXPECT_EQ(r.estsize, 12345);
    // 'F' is 0x46 and sits in the lowest byte, 'C' is 0x43 and sits in the highest.
    EXPECT_EQ(r.fourcc, 0x43414C46u);
    EXPECT_EQ(r.chidx, 200);
    EXPECT_STREQ(r.username, "who");
  }
  {
    mpb_client_upload_interval_begin s;
    memcpy(s.guid, kGuid, 16);
    s.estsize = 1;
    s.fourcc = NINJAM_FOURCC('O', 'G', 'G', 'v');
    s.chidx = 31;
    MessageRef m(s.build());
    mpb_client_upload_interval_begin r;
    ASSERT_EQ(r.parse(m.get()), 0);
    EXPECT_EQ(r.fourcc, 0x7647474Fu);
    EXPECT_EQ(r.chidx, 31);
    EXPECT_EQ(r.estsize, 1);
  }
  {
    mpb_client_auth_user s;
    memset(s.passhash, 0xab, 20);
    s.username = "me";
    s.client_caps = 5;
    s.client_version = 0x00020000;
    MessageRef m(s.build());
    mpb_client_auth_user r;
    ASSERT_EQ(r.parse(m.get()), 0);
    // The last of the 20 bytes, which a copy that stops early would not reach.
    EXPECT_EQ(r.passhash[19], 0xab);
    EXPECT_STREQ(r.username, "me");
    EXPECT_EQ(r.client_caps, 5);
    EXPECT_EQ(r.client_version, 0x00020000);
  }
}

TEST(MpbParseTest, WriteRecordsCarryTheRestAsData)
{
  for (int type : {0x05, 0x84})
  {
    // No data at all, a single byte, and a larger block. With 0 the payload is 17 bytes, the
    // shortest that parse() accepts.
    for (int n : {0, 1, 9216})
    {
      Bytes data((size_t)n);
      for (int i = 0; i < n; ++i) data[(size_t)i] = (unsigned char)(i * 7);
      MessageRef m(make_message(type, cat({guid_bytes(), {1}, data})));
      const void* got = nullptr;
      // Neither -1 is a value the payloads can produce, so a field that parse() leaves unset is
      // noticed.
      int len = -1, flags = -1;
      unsigned char guid[16] = {};
      if (type == 0x05)
      {
        mpb_server_download_interval_write r;
        ASSERT_EQ(r.parse(m.get()), 0);
        // The pointer is used after r has been destroyed, so it has to refer to the payload that m
        // keeps alive, not to storage inside the record.
        got = r.audio_data;
        len = r.audio_data_len;
        flags = r.flags;
        memcpy(guid, r.guid, 16);
      }
      else
      {
        mpb_client_upload_interval_write r;
        ASSERT_EQ(r.parse(m.get()), 0);
        got = r.audio_data;
        len = r.audio_data_len;
        flags = r.flags;
        memcpy(guid, r.guid, 16);
      }
      EXPECT_EQ(len, n);
      EXPECT_EQ(flags, 1);
      EXPECT_EQ(0, memcmp(guid, kGuid, 16));
      // Skipped for n = 0, where data.data() may be null and memcmp must not be given a null
      // pointer, even for zero bytes.
      if (n) { EXPECT_EQ(0, memcmp(got, data.data(), (size_t)n)); }
    }
  }
}

TEST(MpbParseTest, ChatStringsStopAtTheFirstUnterminated)
{
  struct Case
  {
    Bytes payload;
    std::vector<const char*> want; // null = absent
  } cases[] = {
    {cat({str("MSG"), str("hi", false)}), {"MSG", nullptr, nullptr, nullptr, nullptr}},
    {cat({str("MSG"), str("bob"), str("hello")}), {"MSG", "bob", "hello", nullptr, nullptr}},
    {cat({str("A"), str("B"), str("C"), str("D"), str("E"), str("extra")}),
     {"A", "B", "C", "D", "E"}},
    {cat({str("A"), str(""), str("C")}), {"A", "", "C", nullptr, nullptr}},
  };
  for (const Case& c : cases)
  {
    MessageRef m(make_message(0xC0, c.payload));
    mpb_chat_message r;
    // Unlike the licence and reply texts, absent chat strings are reset: parse() has to replace
    // "stale" with null. An empty string between two others counts as present, and a sixth string
    // is ignored.
    for (auto& p : r.parms) p = "stale";
    ASSERT_EQ(r.parse(m.get()), 0);
    for (int i = 0; i < 5; ++i)
    {
      if (c.want[(size_t)i])
        EXPECT_STREQ(r.parms[i], c.want[(size_t)i]) << i;
      else
        EXPECT_EQ(r.parms[i], nullptr) << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Record iterators

TEST(MpbRecordsTest, UserInfoRecordsInOrder)
{
  mpb_server_userinfo_change_notify b;
  b.build_add_rec(1, 0, -100, -128, 0x02, "alice", "bass");
  b.build_add_rec(0, 31, 5, 127, 0x04, "bob", "");
  MessageRef m(b.build());

  mpb_server_userinfo_change_notify r;
  ASSERT_EQ(r.parse(m.get()), 0);
  int active, ch, pan, flags;
  short vol;
  const char *user, *name;
  // The result is the offset of the next record. This one takes 6 fixed bytes, "alice" with its
  // NUL (6) and "bass" with its NUL (5), so the next starts at 17.
  int off = r.parse_get_rec(0, &active, &ch, &vol, &pan, &flags, &user, &name);
  ASSERT_GT(off, 0);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(ch, 0);
  EXPECT_EQ(vol, -100);
  // Pan comes back unsigned: the -128 given to the builder reads as 128 and a caller has to
  // convert it. Volume is already signed.
  EXPECT_EQ(pan, 0x80); // raw byte
  EXPECT_EQ(flags, 0x02);
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(name, "bass");
  off = r.parse_get_rec(off, &active, &ch, &vol, &pan, &flags, &user, &name);
  ASSERT_GT(off, 0);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(ch, 31);
  EXPECT_EQ(pan, 127);
  EXPECT_STREQ(user, "bob");
  EXPECT_STREQ(name, "");
  // The second record takes 6 + 4 + 1 = 11 bytes, so the offset is 28, the end of the payload.
  // Asking again from there gives 0, which ends a walk.
  EXPECT_EQ(off, m.get()->get_size());
  EXPECT_EQ(r.parse_get_rec(off, &active, &ch, &vol, &pan, &flags, &user, &name), 0);
}

TEST(MpbRecordsTest, UserInfoTruncatedRecordsEndTheWalk)
{
  // parse() accepts these payloads, so the bounds checks rest on parse_get_rec(). In the first,
  // the one byte after the six fixed ones is the NUL of an empty user name, and nothing is left
  // for the channel name.
  const Bytes cases[] = {
    {1, 0, 0, 0, 0, 0, 0},                   // 7 bytes
    cat({{1, 0, 0, 0, 0, 0}, str("user"), str("ch", false)}), // channel name unterminated
    cat({{1, 0, 0, 0, 0, 0}, str("user", false), {'x'}}),     // user name unterminated
  };
  for (const Bytes& payload : cases)
  {
    MessageRef m(make_message(0x03, payload));
    mpb_server_userinfo_change_notify r;
    ASSERT_EQ(r.parse(m.get()), 0);
    int a, c, p, f;
    short v;
    const char *u, *n;
    EXPECT_EQ(r.parse_get_rec(0, &a, &c, &v, &p, &f, &u, &n), 0);
    // A negative offset also ends the walk instead of reading before the payload.
    EXPECT_EQ(r.parse_get_rec(-3, &a, &c, &v, &p, &f, &u, &n), 0);
  }
}

TEST(MpbRecordsTest, ParsedRecordOutlivesTheCallersReference)
{
  mpb_server_userinfo_change_notify r;
  {
    mpb_server_userinfo_change_notify b;
    b.build_add_rec(1, 2, 0, 0, 0, "u", "c");
    MessageRef m(b.build());
    ASSERT_EQ(r.parse(m.get()), 0);
  } // the caller's reference is gone; the record still holds one
  const char *u = nullptr, *n = nullptr;
  // Null outputs are allowed for values the caller does not want. The strings point to memory that
  // is still valid, since r took its own reference in parse() and m is already gone.
  EXPECT_GT(r.parse_get_rec(0, nullptr, nullptr, nullptr, nullptr, nullptr, &u, &n), 0);
  EXPECT_STREQ(u, "u");
}

TEST(MpbRecordsTest, UserMaskRecords)
{
  struct Case
  {
    Bytes payload;
    // A positive result is the next offset, 0 ends the walk, and -1 reports a malformed record. In
    // the first case "a" with its NUL and mask takes 6 bytes, "bc" takes 7 more, so the results
    // are 6, 13 and 0.
    std::vector<int> results; // successive parse_get_rec results from offset 0
  } cases[] = {
    {cat({str("a"), {1, 0, 0, 0}, str("bc"), {2, 0, 0, 0}}), {6, 13, 0}},
    {cat({str("a"), {1, 0}}), {0}},             // 4 bytes: too little
    {cat({str("ab"), {1, 0, 0}}), {-1}},        // mask cut short
    {str("abcdef", false), {-1}},               // no NUL at all
  };
  for (const Case& c : cases)
  {
    MessageRef m(make_message(0x81, c.payload));
    mpb_client_set_usermask r;
    ASSERT_EQ(r.parse(m.get()), 0);
    int off = 0;
    for (int want : c.results)
    {
      const char* name = nullptr;
      unsigned int mask = 0;
      off = r.parse_get_rec(off, &name, &mask);
      EXPECT_EQ(off, want);
      // Neither 0 nor -1 is a position to continue from, so the offset must not be fed back.
      if (off <= 0) break;
    }
  }
  mpb_client_set_usermask b;
  b.build_add_rec("zed", 0xdeadbeef);
  MessageRef m(b.build());
  mpb_client_set_usermask r;
  ASSERT_EQ(r.parse(m.get()), 0);
  const char* name = nullptr;
  unsigned int mask = 0;
  // "zed" with its NUL is 4 bytes and the mask another 4.
  EXPECT_EQ(r.parse_get_rec(0, &name, &mask), 8);
  EXPECT_STREQ(name, "zed");
  EXPECT_EQ(mask, 0xdeadbeefu);
}

TEST(MpbRecordsTest, ChannelInfoRecords)
{
  mpb_client_set_channel_info b;
  // Pan -20 is read back as the raw byte 256 - 20 = 236, while the volume keeps its sign.
  b.build_add_rec("left", -7, -20, 0x02);
  b.build_add_rec("", 0, 0, 0x80);
  b.build_add_rec("third", 3, 100, 0x04);
  MessageRef m(b.build());

  mpb_client_set_channel_info r;
  ASSERT_EQ(r.parse(m.get()), 0);
  struct Want
  {
    const char* name;
    short vol;
    int pan, flags;
  } want[] = {{"left", -7, 236, 0x02}, {"", 0, 0, 0x80}, {"third", 3, 100, 0x04}};
  // The walk starts at 0 although the payload opens with the two-byte block size; parse_get_rec()
  // skips that field itself.
  int off = 0;
  for (const Want& w : want)
  {
    const char* name = nullptr;
    short vol = 99;
    int pan = 99, flags = 99;
    off = r.parse_get_rec(off, &name, &vol, &pan, &flags);
    ASSERT_GT(off, 0);
    EXPECT_STREQ(name, w.name);
    EXPECT_EQ(vol, w.vol);
    EXPECT_EQ(pan, w.pan);
    EXPECT_EQ(flags, w.flags);
  }
  // Reaching the end gives 0 here as well, and the null outputs are not written to.
  EXPECT_EQ(r.parse_get_rec(off, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(MpbRecordsTest, ChannelInfoParameterSizes)
{
  struct Case
  {
    const char* what;
    Bytes payload;
    // Offsets count from behind the two-byte block size: with size 0, "n" and its NUL end at 2
    // although the payload has 4 bytes, and with size 6 the record ends at 2 + 6 = 8. Fewer bytes
    // left than the block size gives 0 before the name matters. Enough bytes but an unterminated
    // name, or a block that runs past the end, gives -1: "nm" with its NUL leaves 2 bytes of the 4
    // required.
    int result;
    short vol;
    int pan, flags;
  } cases[] = {
    {"size 0: only names", cat({{0, 0}, str("n")}), 2, 0, 0, 0},
    {"size 2: volume only", cat({{2, 0}, str("n"), {0x10, 0x00}}), 4, 16, 0, 0},
    {"size 6: extra bytes skipped", cat({{6, 0}, str("n"), {1, 0, 2, 3, 9, 9}}), 8, 1, 2, 3},
    {"too short payload", {4, 0}, 0, 0, 0, 0},
    {"block cut short", cat({{4, 0}, str("nm"), {1, 0}}), -1, 0, 0, 0},
    {"name unterminated", cat({{4, 0}, str("abcdef", false)}), -1, 0, 0, 0},
    {"fewer than size bytes left", cat({{8, 0}, str("n"), {1, 2}}), 0, 0, 0, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    MessageRef m(make_message(0x82, c.payload));
    mpb_client_set_channel_info r;
    ASSERT_EQ(r.parse(m.get()), 0);
    // 99 appears in none of the expected values, so parameters that a small block leaves out have
    // to be written as 0 and not simply skipped.
    short vol = 99;
    int pan = 99, flags = 99;
    EXPECT_EQ(r.parse_get_rec(0, nullptr, &vol, &pan, &flags), c.result);
    // The outputs are compared for a complete record alone; after 0 or -1 nothing is promised
    // about them.
    if (c.result > 0)
    {
      EXPECT_EQ(vol, c.vol);
      EXPECT_EQ(pan, c.pan);
      EXPECT_EQ(flags, c.flags);
    }
  }
}

TEST(MpbRecordsTest, IteratorsWithoutAParsedMessageReturnZero)
{
  mpb_server_userinfo_change_notify u;
  mpb_client_set_usermask k;
  mpb_client_set_channel_info c;
  // No parse() has run, so there is no message to walk through. The result matches the normal end
  // of a walk, and a caller's loop simply does not start.
  EXPECT_EQ(u.parse_get_rec(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(k.parse_get_rec(0, nullptr, nullptr), 0);
  EXPECT_EQ(c.parse_get_rec(0, nullptr, nullptr, nullptr, nullptr), 0);
}

} // namespace
