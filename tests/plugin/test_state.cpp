// Saving and restoring the processor's state: the restore rules, the saved
// document, and blocks from damaged or hostile project files.

#include <map>
#include <random>

#include "support/fake_midi_devices.h"
#include "tests/plugin/processor_fixture.h"

namespace
{

// Runs whole processors through getStateInformation and setStateInformation and checks what a
// restore takes, clamps, defaults or refuses. The usual path is to save one processor, edit its
// document as XML or raw bytes, restore that into a second processor, then read the second one's
// fields or save it again. Where a test must tell a default from a value left alone, the second
// processor is moved off its defaults first, and that has to happen before the restore. Blocks
// that must be refused are judged by comparing saves taken before and after, byte for byte.
juce::MemoryBlock save(LarkspanJuceProcessor& p)
{
  juce::MemoryBlock block;
  p.getStateInformation(block);
  return block;
}

// Goes through the framework's own reader, so the header is checked on the way. The caller owns
// the tree, which is null when the block does not parse.
std::unique_ptr<juce::XmlElement> savedXml(LarkspanJuceProcessor& p)
{
  const auto block = save(p);
  return juce::AudioProcessor::getXmlFromBinary(block.getData(), (int)block.getSize());
}

// The inverse of savedXml: the framework writes a matching header around the edited tree, so a
// test using this varies only the document's content.
void restore(LarkspanJuceProcessor& p, const juce::XmlElement& xml)
{
  juce::MemoryBlock block;
  juce::AudioProcessor::copyXmlToBinary(xml, block);
  p.setStateInformation(block.getData(), (int)block.getSize());
}

// Gives the value in the parameter's own units, not 0 to 1. The id must exist, since the lookup
// gives null for an unknown one.
float valueOf(LarkspanJuceProcessor& p, const char* id) { return p.parameters.getRawParameterValue(id)->load(); }

// Takes a plain value and converts it, because setValueNotifyingHost expects 0 to 1. Going through
// the host-facing setter makes the change as an editor or host would.
void setValue(LarkspanJuceProcessor& p, const juce::String& id, float plain)
{
  auto* param = p.parameters.getParameter(id);
  param->setValueNotifyingHost(param->convertTo0to1(plain));
}

// Settings away from every default, so a restore that leaves one alone shows.
void moveEverySetting(LarkspanJuceProcessor& p)
{
  p.lastServer = "before.example:1";
  p.lastUsername = "before";
  p.scaleFactor = 1.7f;
  p.chatSidebarVisible = false;
  p.infoStripVisible = true;
  p.worldMapVisible = false;
  for (int n = 0; n < 4; ++n)
  {
    // Gives 3, 2, 1, 0, so no channel holds its own number, which is what a missing attribute
    // would give it.
    p.localChInput[n] = 3 - n;
    // Channel 0 off and the others on: for channels 0 and 1 this is the reverse of what a missing
    // flag gives.
    p.localChTx[n] = n != 0;
  }
  p.routingMode = 2;
  p.oscEnabled = true;
  p.oscReceivePort = 1234;
  p.oscSendIP = "10.1.1.1";
  p.oscSendPort = 4321;
  // Devices that no longer exist: kept as chosen, and saved again.
  sorvane_test::installFakeMidiDevices(*p.midiMapper);
  // The fake has to be in place before these calls, so that they ask it and not the machine's real
  // MIDI. Its lists are empty, so neither port opens, yet getDeviceIds is expected to report both
  // names.
  p.midiMapper->openMidiInput("in-before");
  p.midiMapper->openMidiOutput("out-before");
}

// The document a fresh processor saves, with the edit applied.
using Edit = std::function<void(juce::XmlElement&)>;
using Check = std::function<void(LarkspanJuceProcessor&)>;

// One row of the rules table: the edit changes a fresh document, the check looks at the processor
// that restored it, and the name labels a failure.
struct RestoreCase
{
  const char* name;
  Edit edit;
  Check check;
};

// The value is text even for numbers, so rows can hold "2x" or digits too large for an int. The
// lambda keeps only the two pointers, so the strings must outlive it, as literals do.
Edit setAttr(const char* name, const char* value)
{
  return [=](juce::XmlElement& x) { x.setAttribute(name, value); };
}
Edit removeAttr(const char* name)
{
  return [=](juce::XmlElement& x) { x.removeAttribute(name); };
}

// Each row starts from a default document and restores it over moved settings, so a check can tell
// the two apart. Without its flag the chat sidebar goes from false to true, a default taken, while
// the info strip stays true and the map stays false, both left as they were.
TEST(StateRestore, RulesTable)
{
  const juce::String def = sorvane::kDefaultServerAddress;
  // Numbers are clamped, not refused: inputs to 0..3 (7 gives 3, -4 gives 0), routing to 0..2 (5
  // gives 2, -1 gives 0) and ports to 1..65535 (0 gives 1, 70000 gives 65535). Text converts
  // first, so "abc" becomes 0 and "2x" becomes 2 before the range applies.
  const RestoreCase cases[] = {
    {"empty server", setAttr("lastServer", ""), [&](auto& p) { EXPECT_EQ(p.lastServer, def); }},
    {"public host without port", setAttr("lastServer", sorvane::kDefaultServerHost),
     [&](auto& p) { EXPECT_EQ(p.lastServer, def); }},
    {"public host with another port", setAttr("lastServer", "ninbot.com:2050"),
     [](auto& p) { EXPECT_EQ(p.lastServer, "ninbot.com:2050"); }},
    {"other server", setAttr("lastServer", "jam.example.org:2049"),
     [](auto& p) { EXPECT_EQ(p.lastServer, "jam.example.org:2049"); }},
    {"no server", removeAttr("lastServer"), [&](auto& p) { EXPECT_EQ(p.lastServer, def); }},
    {"anonymous user", setAttr("lastUsername", "anonymous"), [](auto& p) { EXPECT_TRUE(p.lastUsername.isEmpty()); }},
    {"named user", setAttr("lastUsername", "Anonymous Bob"),
     [](auto& p) { EXPECT_EQ(p.lastUsername, "Anonymous Bob"); }},
    {"no user", removeAttr("lastUsername"), [](auto& p) { EXPECT_TRUE(p.lastUsername.isEmpty()); }},
    {"scale is never read", setAttr("scaleFactor", "2.5"), [](auto& p) { EXPECT_FLOAT_EQ(p.scaleFactor, 1.0f); }},
    {"no chat flag shows the sidebar", removeAttr("chatSidebarVisible"),
     [](auto& p) { EXPECT_TRUE(p.chatSidebarVisible); }},
    {"chat flag off", setAttr("chatSidebarVisible", "0"), [](auto& p) { EXPECT_FALSE(p.chatSidebarVisible); }},
    {"no strip flag leaves it", removeAttr("infoStripVisible"), [](auto& p) { EXPECT_TRUE(p.infoStripVisible); }},
    {"strip flag off", setAttr("infoStripVisible", "0"), [](auto& p) { EXPECT_FALSE(p.infoStripVisible); }},
    {"no map flag leaves it", removeAttr("worldMapVisible"), [](auto& p) { EXPECT_FALSE(p.worldMapVisible); }},
    {"map flag on", setAttr("worldMapVisible", "1"), [](auto& p) { EXPECT_TRUE(p.worldMapVisible); }},
    {"input above range", setAttr("localCh2Input", "7"), [](auto& p) { EXPECT_EQ(p.localChInput[2], 3); }},
    {"input below range", setAttr("localCh1Input", "-4"), [](auto& p) { EXPECT_EQ(p.localChInput[1], 0); }},
    {"no input takes the channel", removeAttr("localCh3Input"), [](auto& p) { EXPECT_EQ(p.localChInput[3], 3); }},
    {"input as text converts", setAttr("localCh0Input", "abc"), [](auto& p) { EXPECT_EQ(p.localChInput[0], 0); }},
    {"input with a tail converts", setAttr("localCh1Input", "2x"), [](auto& p) { EXPECT_EQ(p.localChInput[1], 2); }},
    {"input at the int limit", setAttr("localCh2Input", "-2147483648"),
     [](auto& p) { EXPECT_EQ(p.localChInput[2], 0); }},
    {"input past the int limit", setAttr("localCh2Input", "99999999999999999999"),
     [](auto& p) { EXPECT_EQ(p.localChInput[2], 3); }},
    {"no transmit flag, channel 0", removeAttr("localCh0Tx"), [](auto& p) { EXPECT_TRUE(p.localChTx[0].load()); }},
    {"no transmit flag, channel 1", removeAttr("localCh1Tx"), [](auto& p) { EXPECT_FALSE(p.localChTx[1].load()); }},
    {"transmit flag as true", setAttr("localCh2Tx", "true"), [](auto& p) { EXPECT_TRUE(p.localChTx[2].load()); }},
    {"routing above range", setAttr("routingMode", "5"), [](auto& p) { EXPECT_EQ(p.routingMode, 2); }},
    {"routing below range", setAttr("routingMode", "-1"), [](auto& p) { EXPECT_EQ(p.routingMode, 0); }},
    {"no routing", removeAttr("routingMode"), [](auto& p) { EXPECT_EQ(p.routingMode, 0); }},
    {"receive port 0", setAttr("oscReceivePort", "0"), [](auto& p) { EXPECT_EQ(p.oscReceivePort, 1); }},
    {"receive port 70000", setAttr("oscReceivePort", "70000"), [](auto& p) { EXPECT_EQ(p.oscReceivePort, 65535); }},
    {"no receive port", removeAttr("oscReceivePort"), [](auto& p) { EXPECT_EQ(p.oscReceivePort, 9000); }},
    {"send port 0", setAttr("oscSendPort", "0"), [](auto& p) { EXPECT_EQ(p.oscSendPort, 1); }},
    {"no send port", removeAttr("oscSendPort"), [](auto& p) { EXPECT_EQ(p.oscSendPort, 9001); }},
    {"no send address", removeAttr("oscSendIP"), [](auto& p) { EXPECT_EQ(p.oscSendIP, "127.0.0.1"); }},
    {"OSC on", setAttr("oscEnabled", "1"), [](auto& p) { EXPECT_TRUE(p.oscEnabled); }},
    {"no OSC flag", removeAttr("oscEnabled"), [](auto& p) { EXPECT_FALSE(p.oscEnabled); }},
    {"MIDI devices remembered",
     [](auto& x) {
       // Neither id is listed by the fake, so nothing can open; the ids must be remembered all the
       // same. The pair holds the input first and the output second.
       x.setAttribute("midiInputDeviceId", "in-1");
       x.setAttribute("midiOutputDeviceId", "out-1");
     },
     [](auto& p) {
       EXPECT_EQ(p.midiMapper->getDeviceIds().first, "in-1");
       EXPECT_EQ(p.midiMapper->getDeviceIds().second, "out-1");
     }},
    {"no MIDI input leaves the input as it was", removeAttr("midiInputDeviceId"),
     [](auto& p) { EXPECT_EQ(p.midiMapper->getDeviceIds().first, "in-before"); }},
    {"root tag in another case", [](auto& x) { x.setTagName("parameters"); },
     [](auto& p) { EXPECT_EQ(p.lastUsername, ""); }},
  };

  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    // New processors for every row keep one row's edit from reaching the next.
    LarkspanJuceProcessor fresh;
    auto xml = savedXml(fresh);
    // Stops the test here, because the edit below dereferences the tree.
    ASSERT_NE(xml, nullptr);
    c.edit(*xml);
    LarkspanJuceProcessor p;
    // Must come before the restore: done after it, this would overwrite the very values the check
    // reads.
    moveEverySetting(p);
    restore(p, *xml);
    c.check(p);
  }
}

// Older documents, and ones without a version: each missing attribute takes
// its own default, exactly as with version 3.
TEST(StateRestore, VersionDoesNotMatter)
{
  LarkspanJuceProcessor source;
  moveEverySetting(source);
  auto reference = savedXml(source);

  // The null entry stands for a document with no version attribute. The list type is spelled out
  // because it cannot be deduced from a mix of strings and nullptr.
  for (const char* version : std::initializer_list<const char*>{"3", "1", nullptr})
  {
    SCOPED_TRACE(version ? version : "none");
    // A deep copy for each round, so attributes removed in one round are back for the next.
    auto xml = std::make_unique<juce::XmlElement>(*reference);
    if (version) xml->setAttribute("stateVersion", version);
    else xml->removeAttribute("stateVersion");
    xml->removeAttribute("oscSendPort");
    // Left at its defaults, so "before.example:1" and port 1234 can only have come from the
    // document.
    LarkspanJuceProcessor p;
    restore(p, *xml);
    EXPECT_EQ(p.lastServer, "before.example:1");
    EXPECT_EQ(p.localChInput[0], 3);
    EXPECT_EQ(p.oscReceivePort, 1234);
    // The source saved 4321, but that attribute was removed, so the default applies whatever the
    // version says.
    EXPECT_EQ(p.oscSendPort, 9001);
  }
}

TEST(StateRestore, RoundTripKeepsSettingsAndParametersButNotRemoteSlots)
{
  LarkspanJuceProcessor source;
  moveEverySetting(source);
  setValue(source, "masterVol", 1.5f);
  setValue(source, "metroPan", -0.25f);
  setValue(source, "localMute_2", 1.0f);
  setValue(source, "localSolo_3", 1.0f);
  setValue(source, "remoteVol_9", 0.3f);
  setValue(source, "remoteSolo_15", 1.0f);
  setValue(source, "remotePan_0", 0.5f);
  const auto block = save(source);

  // Records what the host is told during the restore. Values arrive here in the 0 to 1 form, and a
  // later report for the same index replaces the earlier one, so only the final value counts.
  struct Notified : juce::AudioProcessorListener
  {
    std::map<int, float> last;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override { last[index] = value; }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
  } host;

  LarkspanJuceProcessor p;
  // Attached just around the restore, so the map holds nothing from construction or from later
  // calls. The listener is declared before the processor and so outlives it.
  p.addListener(&host);
  p.setStateInformation(block.getData(), (int)block.getSize());
  p.removeListener(&host);

  EXPECT_EQ(p.lastServer, source.lastServer);
  EXPECT_EQ(p.lastUsername, source.lastUsername);
  // The source saved 1.7, but the scale is written without being read back, so the new processor
  // keeps 1.
  EXPECT_FLOAT_EQ(p.scaleFactor, 1.0f);
  EXPECT_EQ(p.chatSidebarVisible, source.chatSidebarVisible);
  EXPECT_EQ(p.infoStripVisible, source.infoStripVisible);
  EXPECT_EQ(p.worldMapVisible, source.worldMapVisible);
  for (int n = 0; n < 4; ++n)
  {
    EXPECT_EQ(p.localChInput[n], source.localChInput[n]);
    EXPECT_EQ(p.localChTx[n].load(), source.localChTx[n].load());
  }
  EXPECT_EQ(p.routingMode, source.routingMode);
  EXPECT_EQ(p.oscEnabled, source.oscEnabled);
  EXPECT_EQ(p.oscReceivePort, source.oscReceivePort);
  EXPECT_EQ(p.oscSendIP, source.oscSendIP);
  EXPECT_EQ(p.oscSendPort, source.oscSendPort);
  // The devices chosen are saved and asked for again.
  EXPECT_EQ(p.midiMapper->getDeviceIds().first, "in-before");
  EXPECT_EQ(p.midiMapper->getDeviceIds().second, "out-before");

  EXPECT_FLOAT_EQ(valueOf(p, "masterVol"), 1.5f);
  EXPECT_FLOAT_EQ(valueOf(p, "metroPan"), -0.25f);
  EXPECT_FLOAT_EQ(valueOf(p, "localMute_2"), 1.0f);
  EXPECT_FLOAT_EQ(valueOf(p, "localSolo_3"), 1.0f);

  // All 64 remote-slot parameters back at their defaults, and the host told.
  const auto& params = p.getParameters();
  int remote = 0;
  for (int i = 0; i < params.size(); ++i)
  {
    // The cast is needed to reach paramID. It is not checked, so every parameter of the processor
    // has to be a ranged one.
    auto* param = dynamic_cast<juce::RangedAudioParameter*>(params[i]);
    if (!param->paramID.startsWith("remote")) continue;
    ++remote;
    SCOPED_TRACE(param->paramID.toStdString());
    EXPECT_FLOAT_EQ(param->getValue(), param->getDefaultValue());
    // Has to come before the lookup below: indexing a map with a missing key inserts 0, which
    // would pass for any parameter whose default is 0.
    ASSERT_TRUE(host.last.count(i));
    EXPECT_FLOAT_EQ(host.last[i], param->getDefaultValue());
  }
  // Guards the loop itself: if no id matched the prefix, every check inside would be skipped and
  // the test would still pass.
  EXPECT_EQ(remote, 64);
}

// Texts the user typed go through the markup checks unharmed.
TEST(StateRestore, TextsWithMarkupCharactersAndChineseRoundTrip)
{
  // The escaped bytes need the UTF-8 wrapper, since a plain char pointer is taken as ASCII.
  // Between them the texts hold both kinds of quote, an ampersand, tag ends, comment and
  // instruction marks, and a tab.
  const juce::String names[] = {juce::CharPointer_UTF8("\xe6\x9d\x8e\xe9\x9b\xb7 <b>\"x\" & 'y' />"),
                                "a=\"b\" c='d' <!-- e --> <?f?>", "tab\there"};
  for (const auto& name : names)
  {
    SCOPED_TRACE(name.toStdString());
    LarkspanJuceProcessor source;
    source.lastUsername = name;
    source.lastServer = name + ":2049";
    source.oscSendIP = name;
    const auto block = save(source);
    LarkspanJuceProcessor p;
    p.setStateInformation(block.getData(), (int)block.getSize());
    EXPECT_EQ(p.lastUsername, name);
    EXPECT_EQ(p.lastServer, name + ":2049");
    EXPECT_EQ(p.oscSendIP, name);
  }
}

TEST(StateSave, DocumentShape)
{
  LarkspanJuceProcessor p;
  // 1.25 is exact in binary, so the text can be compared as a double further down without
  // rounding.
  p.scaleFactor = 1.25f;
  const auto block = save(p);
  // Nine bytes are the frame alone: four of magic, four of length and a closing zero. Checking
  // first keeps the fixed offsets below inside the block.
  ASSERT_GT(block.getSize(), 9u);
  const auto* bytes = static_cast<const unsigned char*>(block.getData());
  // Both header numbers are stored low byte first. The top byte is cast before shifting because it
  // would otherwise be promoted to a signed int, where a value of 0x80 or more runs into the sign
  // bit.
  EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (uint32_t)bytes[3] << 24, 0x21324356u);
  const uint32_t length = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | (uint32_t)bytes[7] << 24;
  // The length counts the text only: a block of 109 bytes declares 100.
  EXPECT_EQ(length + 9, block.getSize());
  EXPECT_EQ(bytes[block.getSize() - 1], 0);
  const std::string text(reinterpret_cast<const char*>(bytes + 8), length);
  EXPECT_EQ(text.find('\n'), std::string::npos);

  auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), (int)block.getSize());
  ASSERT_NE(xml, nullptr);
  EXPECT_EQ(xml->getTagName(), "Parameters");
  const char* order[] = {"stateVersion", "lastServer", "lastUsername", "scaleFactor", "chatSidebarVisible",
                         "infoStripVisible", "worldMapVisible", "localCh0Input", "localCh0Tx", "localCh1Input",
                         "localCh1Tx", "localCh2Input", "localCh2Tx", "localCh3Input", "localCh3Tx",
                         "routingMode", "oscEnabled", "oscReceivePort", "oscSendIP", "oscSendPort",
                         "midiInputDeviceId", "midiOutputDeviceId"};
  // An assertion, since the loop below indexes the expected names by the document's own count.
  ASSERT_EQ(xml->getNumAttributes(), (int)std::size(order));
  for (int i = 0; i < xml->getNumAttributes(); ++i)
    EXPECT_EQ(xml->getAttributeName(i), order[i]);
  EXPECT_EQ(xml->getStringAttribute("stateVersion"), "3");
  EXPECT_EQ(xml->getStringAttribute("localCh0Tx"), "1");
  EXPECT_EQ(xml->getStringAttribute("localCh1Tx"), "0");
  EXPECT_DOUBLE_EQ(xml->getDoubleAttribute("scaleFactor"), 1.25);

  int params = 0;
  // Counted by tag because the root has other children too, such as MidiMappings.
  for (auto* child : xml->getChildIterator())
    if (child->hasTagName("PARAM")) ++params;
  EXPECT_EQ(params, 85);

  // Saved twice after a restore: the attributes stay in their order, once.
  LarkspanJuceProcessor q;
  q.setStateInformation(block.getData(), (int)block.getSize());
  auto again = savedXml(q);
  ASSERT_EQ(again->getNumAttributes(), (int)std::size(order));
  EXPECT_EQ(again->getAttributeName(0), "stateVersion");
}

// ---- blocks that must change nothing ----

std::string validText()
{
  LarkspanJuceProcessor p;
  const auto block = save(p);
  // Drops the eight header bytes and the closing zero, so a block of 109 bytes yields 100
  // characters that can be framed again with a header of the test's choosing.
  return std::string(static_cast<const char*>(block.getData()) + 8, block.getSize() - 9);
}

std::string repeat(const std::string& s, size_t n)
{
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// One processor takes every block in turn and is compared with a single save made beforehand. Once
// a block gets through, later rows can fail as well, so the first failing name is the one to look
// at.
TEST(StateRestore, DamagedOrHostileBlocksChangeNothing)
{
  const std::string valid = validText();
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // The framework's header; the length is the text's own unless given.
  auto withMagic = [](const std::string& text, int64_t declared = -1) {
    // A negative length means "use the real one". The parameter is 64 bits wide so that 0xffffffff
    // stays positive and reaches the header unchanged.
    const uint32_t length = declared < 0 ? (uint32_t)text.size() : (uint32_t)declared;
    std::string b(8, '\0');
    const uint32_t magic = 0x21324356;
    for (int i = 0; i < 4; ++i)
    {
      // Low byte first: 0x56, 0x43, 0x32, 0x21, which spell the "VC2!" used alone in the short
      // row.
      b[(size_t)i] = (char)(magic >> (8 * i));
      b[(size_t)i + 4] = (char)(length >> (8 * i));
    }
    // No closing zero is added, so a declared length one above the text's size already points past
    // the block.
    return b + text;
  };

  // The early rows break the frame: bad magic, or a length that disagrees with the text in either
  // direction. The later ones have a matching frame and put the trouble in the text, as bad
  // encoding, wrong structure or sheer size; the "enormous" name is 3145728 characters long.
  std::vector<std::pair<std::string, std::string>> blocks = {
    {"empty", ""},
    {"shorter than the header", "VC2!"},
    {"wrong magic", "XXXX" + withMagic(valid).substr(4)},
    {"zero length", withMagic(valid, 0)},
    {"length past the block", withMagic(valid, 0xffffffffu)},
    {"length one past the text", withMagic(valid, (int64_t)valid.size() + 1)},
    {"truncated text", withMagic(valid.substr(0, valid.size() / 2), (int64_t)valid.size())},
    {"text cut short", withMagic(valid, (int64_t)valid.size() / 2)},
    {"invalid UTF-8", withMagic("<Parameters a=\"\xff\xfe\"/>")},
    {"overlong UTF-8", withMagic("<Parameters a=\"\xc0\xaf\"/>")},
    {"not XML", withMagic("hello world")},
    {"other root", withMagic("<Settings lastServer=\"\"/>")},
    {"deep nesting", withMagic(head + repeat("<a>", 200000))},
    {"deep but closed", withMagic("<Parameters>" + repeat("<a>", 50) + repeat("</a>", 50) + "</Parameters>")},
    {"many children", withMagic("<Parameters>" + repeat("<a/>", 20000) + "</Parameters>")},
    {"many attributes", withMagic([] {
       // The names a0 to a999 all differ, so it is the number of attributes that is tested and not
       // a repeated name.
       std::string t = "<Parameters";
       for (int i = 0; i < 1000; ++i)
         t += " a" + std::to_string(i) + "=\"\"";
       return t + "/>";
     }())},
    {"enormous", withMagic("<Parameters lastUsername=\"" + std::string(3u << 20, 'x') + "\"/>")},
    {"entity expansion", withMagic(head + "<!DOCTYPE p [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                                              "<Parameters lastUsername=\"&b;\"/>")},
    {"comment hiding elements", withMagic("<Parameters><!-- -->" + repeat("<a>", 100) + "</Parameters>")},
    {"unterminated root", withMagic("<Parameters lastUsername=\"x\"")},
    {"unquoted attribute", withMagic("<Parameters lastUsername=x/>")},
  };
  // A fixed seed makes the same blocks on every run, so a failing index can be reproduced.
  std::mt19937 rng(1234);
  for (int i = 0; i < 50; ++i)
  {
    std::string random((size_t)(rng() % 2000), '\0');
    for (auto& c : random)
      c = (char)rng();
    blocks.emplace_back("random bytes " + std::to_string(i), random);
    // The same bytes go in twice: bare, where the header is random too, and behind a matching
    // header, so that they get as far as the text checks.
    blocks.emplace_back("random text " + std::to_string(i), withMagic(random));
  }

  LarkspanJuceProcessor p;
  moveEverySetting(p);
  // Moves a parameter as well as the plain settings, so a block that reset only the parameters
  // would also show.
  setValue(p, "masterVol", 0.4f);
  const auto before = save(p);
  for (const auto& [name, block] : blocks)
  {
    SCOPED_TRACE(name);
    p.setStateInformation(block.data(), (int)block.size());
    const auto after = save(p);
    EXPECT_TRUE(after == before);
  }
  // A null pointer with a positive size, then good data with a negative size: both must be turned
  // away on the arguments alone.
  p.setStateInformation(nullptr, 100);
  p.setStateInformation(valid.data(), -5);
  EXPECT_TRUE(save(p) == before);
}

// Parameter values become gains: a value that is not a finite number leaves
// that parameter alone; the rest of the document still applies.
TEST(StateRestore, NonFiniteParameterValuesAreDropped)
{
  // The last text is made of ordinary digits but exceeds the largest double, about 1.8e308, so
  // looking for the words "nan" and "inf" would not be enough to catch it.
  for (const char* bad : {"nan", "inf", "-inf", "1e999"})
  {
    SCOPED_TRACE(bad);
    LarkspanJuceProcessor source;
    auto xml = savedXml(source);
    for (auto* child : xml->getChildIterator())
    {
      if (child->getStringAttribute("id") == "masterVol") child->setAttribute("value", bad);
      // A good value beside the bad one, to prove that only the bad parameter is skipped.
      if (child->getStringAttribute("id") == "metroVol") child->setAttribute("value", "1.25");
    }
    xml->setAttribute("lastUsername", "alice");
    LarkspanJuceProcessor p;
    // Set before the restore, so that finding 0.4 afterwards means the processor kept its own
    // value.
    setValue(p, "masterVol", 0.4f);
    restore(p, *xml);
    EXPECT_FLOAT_EQ(valueOf(p, "masterVol"), 0.4f);
    EXPECT_FLOAT_EQ(valueOf(p, "metroVol"), 1.25f);
    EXPECT_EQ(p.lastUsername, "alice");
  }
}

TEST(StateRestore, DocumentInsideTheLimitsStillRestores)
{
  // 4096 mappings, all for one parameter: the largest list the limits let
  // through. Each entry moves the parameter, so the last one stands.
  LarkspanJuceProcessor source;
  auto xml = savedXml(source);
  auto* mappings = xml->getChildByName("MidiMappings");
  ASSERT_NE(mappings, nullptr) << "always saved, empty too";
  for (int i = 0; i < 4096; ++i)
  {
    auto* m = mappings->createNewChildElement("Mapping");
    m->setAttribute("paramId", "remoteSolo_15");
    m->setAttribute("cc", i % 128);
    // Divides first, then wraps: the channel goes up after each 128 controllers and returns to 1
    // after 16. The last entry, i = 4095, has cc 127 and 4095 / 128 = 31, 31 % 16 = 15, so channel
    // 16.
    m->setAttribute("channel", 1 + i / 128 % 16);
    m->setAttribute("type", "note");
  }
  xml->setAttribute("lastUsername", "bob");
  LarkspanJuceProcessor p;
  restore(p, *xml);
  EXPECT_EQ(p.lastUsername, "bob");
  auto again = savedXml(p);
  auto* kept = again->getChildByName("MidiMappings");
  ASSERT_NE(kept, nullptr);
  // The mappings are read back by saving again. One entry remains because each new mapping for a
  // parameter replaces the one before it.
  ASSERT_EQ(kept->getNumChildElements(), 1);
  EXPECT_EQ(kept->getChildElement(0)->getIntAttribute("cc"), 127);
  EXPECT_EQ(kept->getChildElement(0)->getIntAttribute("channel"), 16);
}

} // namespace
