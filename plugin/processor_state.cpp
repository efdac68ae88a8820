#include "plugin/processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// The state block comes from a project file, which may be damaged or made
// up. Before the framework's XML parser sees it, the block must be the
// framework's binary form with a length that fits, the text valid UTF-8 and
// small, and the markup shallow with few elements and attributes (the parser
// recurses per level and the tree's attribute look-up is linear). Anything
// else is ignored whole: no setting changes.

namespace
{
constexpr uint32_t kXmlMagic = 0x21324356;
// A full document (85 parameters, 4096 MIDI mappings) is about 300 KB.
constexpr size_t kMaxStateTextBytes = 1u << 20;
// Parameters > MidiMappings > Mapping is three levels deep.
constexpr int kMaxElementDepth = 8;
constexpr int kMaxElements = 16384;
constexpr int kMaxAttributesPerElement = 64;

const char* const kMidiMappingsTag = "MidiMappings";
const char* const kRemoteFamilies[] = {"remoteVol_", "remotePan_", "remoteMute_", "remoteSolo_"};

uint32_t readLittleEndian32(const unsigned char* p)
{
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no NUL. The framework's string conversion assumes valid input.
bool isValidUtf8(const unsigned char* p, size_t n)
{
  size_t i = 0;
  while (i < n)
  {
    const unsigned char c = p[i];
    if (c == 0) return false;
    if (c < 0x80)
    {
      ++i;
      continue;
    }
    int extra;
    uint32_t cp, min;
    if ((c & 0xe0) == 0xc0) extra = 1, cp = c & 0x1f, min = 0x80;
    else if ((c & 0xf0) == 0xe0) extra = 2, cp = c & 0x0f, min = 0x800;
    else if ((c & 0xf8) == 0xf0) extra = 3, cp = c & 0x07, min = 0x10000;
    else return false;
    if (n - i <= (size_t)extra) return false;
    for (int k = 1; k <= extra; ++k)
    {
      const unsigned char d = p[i + (size_t)k];
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += (size_t)extra + 1;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t find(const char* p, size_t n, size_t from, const char* what)
{
  const size_t len = std::strlen(what);
  for (size_t i = from; i + len <= n; ++i)
    if (std::memcmp(p + i, what, len) == 0) return i;
  return std::string::npos;
}

// A conservative check of the markup's shape, stricter than the parser: it
// accepts only plain elements with quoted attributes and text, plus a
// leading declaration. Comments, CDATA and DTDs never occur in our documents
// and are refused, so nothing the parser reads as an element can hide from
// the count.
bool hasAcceptableShape(const char* p, size_t n)
{
  int depth = 0, elements = 0;
  size_t i = 0;
  while (i < n)
  {
    if (p[i] != '<')
    {
      ++i;
      continue;
    }
    if (i + 1 >= n) return false;
    const char next = p[i + 1];
    if (next == '?')
    {
      if (elements > 0) return false;
      const size_t end = find(p, n, i + 1, "?>");
      if (end == std::string::npos) return false;
      i = end + 2;
      continue;
    }
    if (next == '!') return false;
    if (next == '/')
    {
      if (--depth < 0) return false;
      const size_t end = find(p, n, i + 2, ">");
      if (end == std::string::npos) return false;
      i = end + 1;
      continue;
    }

    if (++elements > kMaxElements || ++depth > kMaxElementDepth) return false;
    int attributes = 0;
    char quote = 0;
    bool afterEquals = false, closed = false, empty = false;
    size_t j = i + 1;
    for (; j < n; ++j)
    {
      const char c = p[j];
      if (quote)
      {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'')
      {
        if (!afterEquals) return false;
        quote = c;
        afterEquals = false;
      }
      else if (c == '=')
      {
        if (afterEquals || ++attributes > kMaxAttributesPerElement) return false;
        afterEquals = true;
      }
      else if (c == '>')
      {
        closed = true;
        break;
      }
      else if (c == '/')
      {
        if (j + 1 >= n || p[j + 1] != '>') return false;
        empty = true;
      }
      else if (c == '<' || (afterEquals && !isBlank(c)))
        return false; // only quoted values: the parser stops early on others
    }
    if (!closed || quote || afterEquals) return false;
    if (empty) --depth;
    i = j + 1;
  }
  return true;
}

// Two attributes of one name are not well-formed XML; the parser keeps both
// and later readers would disagree on which one counts.
bool hasRepeatedAttribute(const juce::XmlElement& element)
{
  const int count = element.getNumAttributes();
  std::vector<juce::String> names;
  names.reserve((size_t)count);
  for (int i = 0; i < count; ++i)
    names.push_back(element.getAttributeName(i));
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return true;
  for (const auto* child : element.getChildIterator())
    if (hasRepeatedAttribute(*child)) return true;
  return false;
}

std::unique_ptr<juce::XmlElement> readStateXml(const void* data, int sizeInBytes)
{
  if (data == nullptr || sizeInBytes < 8) return nullptr;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (readLittleEndian32(bytes) != kXmlMagic) return nullptr;
  const size_t available = (size_t)sizeInBytes - 8;
  const size_t length = readLittleEndian32(bytes + 4);
  // A truncated block or a length past the block is refused, not guessed at;
  // the terminating zero may be missing.
  if (length == 0 || length > available || length > kMaxStateTextBytes) return nullptr;
  const auto* text = reinterpret_cast<const char*>(bytes + 8);
  if (!isValidUtf8(bytes + 8, length) || !hasAcceptableShape(text, length)) return nullptr;

  juce::XmlDocument document(juce::String::fromUTF8(text, (int)length));
  auto xml = document.getDocumentElement();
  if (xml == nullptr || !document.getLastParseError().isEmpty() || hasRepeatedAttribute(*xml)) return nullptr;
  return xml;
}

// The framework's text-to-int conversion (leading blanks, an optional '-',
// digits up to the first other character, 0 without digits), saturating
// instead of overflowing.
int textToInt(const juce::String& text)
{
  auto p = text.getCharPointer().findEndOfWhitespace();
  const bool negative = *p == '-';
  if (negative) ++p;
  int64_t value = 0;
  for (;; ++p)
  {
    const auto c = *p;
    if (c < '0' || c > '9') break;
    value = value * 10 + (int64_t)(c - '0');
    if (value > (int64_t)std::numeric_limits<int>::max() + 1) value = (int64_t)std::numeric_limits<int>::max() + 1;
  }
  if (negative) value = -value;
  return (int)juce::jlimit<int64_t>(std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value);
}

int intAttribute(const juce::XmlElement& xml, const char* name, int fallback)
{
  return xml.hasAttribute(name) ? textToInt(xml.getStringAttribute(name)) : fallback;
}

// The framework's text-to-bool conversion: a non-zero number, "true" or "yes".
bool boolAttribute(const juce::XmlElement& xml, const char* name, bool fallback)
{
  if (!xml.hasAttribute(name)) return fallback;
  const auto text = xml.getStringAttribute(name);
  const auto trimmed = text.trim();
  return textToInt(text) != 0 || trimmed.equalsIgnoreCase("true") || trimmed.equalsIgnoreCase("yes");
}

// Parameter values reach the audio path as gains: a value that is not a
// finite number keeps the parameter's current value instead of becoming NaN
// or infinity.
void replaceUnusableParameterValues(juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameters)
{
  // The framework matches children by their id alone, whatever their type.
  static const juce::Identifier idId("id"), valueId("value");
  for (auto child : tree)
  {
    if (!child.hasProperty(valueId)) continue;
    double value = child.getProperty(valueId).toString().getDoubleValue();
    if (!std::isfinite(value))
    {
      auto* current = parameters.getRawParameterValue(child.getProperty(idId).toString());
      value = current != nullptr ? (double)current->load() : 0.0;
    }
    child.setProperty(valueId, value, nullptr);
  }
}

// Everything a restore applies, gathered before anything is changed.
struct RestoredSettings
{
  juce::String lastServer, lastUsername;
  bool chatSidebarVisible = true;
  bool hasInfoStrip = false, infoStripVisible = false;
  bool hasWorldMap = false, worldMapVisible = false;
  int localChInput[4] = {};
  bool localChTx[4] = {};
  int routingMode = 0;
  bool oscEnabled = false;
  int oscReceivePort = 9000;
  juce::String oscSendIP;
  int oscSendPort = 9001;
  juce::String midiInputId, midiOutputId;
  bool hasMappings = false;
  std::vector<MidiMapper::MappingInfo> mappings;
};

RestoredSettings readSettings(const juce::XmlElement& xml)
{
  RestoredSettings s;
  s.lastServer = xml.getStringAttribute("lastServer", sorvane::kDefaultServerAddress);
  if (s.lastServer.isEmpty() || s.lastServer == sorvane::kDefaultServerHost) s.lastServer = sorvane::kDefaultServerAddress;

  s.lastUsername = xml.getStringAttribute("lastUsername");
  if (s.lastUsername == "anonymous") s.lastUsername = {};

  s.chatSidebarVisible = boolAttribute(xml, "chatSidebarVisible", true);
  s.hasInfoStrip = xml.hasAttribute("infoStripVisible");
  s.infoStripVisible = boolAttribute(xml, "infoStripVisible", false);
  s.hasWorldMap = xml.hasAttribute("worldMapVisible");
  s.worldMapVisible = boolAttribute(xml, "worldMapVisible", false);

  for (int n = 0; n < 4; ++n)
  {
    const juce::String prefix = "localCh" + juce::String(n);
    s.localChInput[n] = juce::jlimit(0, 3, intAttribute(xml, (prefix + "Input").toRawUTF8(), n));
    s.localChTx[n] = boolAttribute(xml, (prefix + "Tx").toRawUTF8(), n == 0);
  }

  s.routingMode = juce::jlimit(0, 2, intAttribute(xml, "routingMode", 0));
  s.oscEnabled = boolAttribute(xml, "oscEnabled", false);
  s.oscReceivePort = juce::jlimit(1, 65535, intAttribute(xml, "oscReceivePort", 9000));
  s.oscSendIP = xml.getStringAttribute("oscSendIP", "127.0.0.1");
  s.oscSendPort = juce::jlimit(1, 65535, intAttribute(xml, "oscSendPort", 9001));
  s.midiInputId = xml.getStringAttribute("midiInputDeviceId");
  s.midiOutputId = xml.getStringAttribute("midiOutputDeviceId");

  if (const auto* list = xml.getChildByName(kMidiMappingsTag))
  {
    s.hasMappings = true;
    for (const auto* m : list->getChildWithTagNameIterator("Mapping"))
    {
      MidiMapper::MappingInfo info;
      info.paramId = m->getStringAttribute("paramId");
      info.number = intAttribute(*m, "cc", -1);
      info.channel = intAttribute(*m, "channel", 0);
      info.type = m->getStringAttribute("type") == "note" ? MidiMsgType::Note : MidiMsgType::CC;
      s.mappings.push_back(std::move(info));
    }
  }
  return s;
}

// The mapping list lives in the MIDI mapper, never in the parameter tree.
void removeMappingLists(juce::ValueTree& tree)
{
  for (auto child = tree.getChildWithName(kMidiMappingsTag); child.isValid();
       child = tree.getChildWithName(kMidiMappingsTag))
    tree.removeChild(child, nullptr);
}

juce::ValueTree mappingList(const MidiMapper* mapper)
{
  juce::ValueTree list(kMidiMappingsTag);
  if (mapper == nullptr) return list;
  for (const auto& m : mapper->getAllMappings())
  {
    juce::ValueTree entry("Mapping");
    entry.setProperty("paramId", m.paramId, nullptr);
    entry.setProperty("cc", m.number, nullptr);
    entry.setProperty("channel", m.channel, nullptr);
    if (m.type == MidiMsgType::Note) entry.setProperty("type", "note", nullptr);
    list.appendChild(entry, nullptr);
  }
  return list;
}
} // namespace

void LarkspanJuceProcessor::getStateInformation(juce::MemoryBlock& destData)
{
  auto state = parameters.copyState();
  const auto deviceIds = midiMapper ? midiMapper->getDeviceIds() : std::pair<juce::String, juce::String>();

  // Written in this order, after anything the copy brought along.
  const std::pair<const char*, juce::var> settings[] = {
    {"stateVersion", 3},
    {"lastServer", lastServer},
    {"lastUsername", lastUsername},
    {"scaleFactor", (double)scaleFactor},
    {"chatSidebarVisible", chatSidebarVisible},
    {"infoStripVisible", infoStripVisible},
    {"worldMapVisible", worldMapVisible},
    {"localCh0Input", localChInput[0]},
    {"localCh0Tx", localChTx[0].load()},
    {"localCh1Input", localChInput[1]},
    {"localCh1Tx", localChTx[1].load()},
    {"localCh2Input", localChInput[2]},
    {"localCh2Tx", localChTx[2].load()},
    {"localCh3Input", localChInput[3]},
    {"localCh3Tx", localChTx[3].load()},
    {"routingMode", routingMode},
    {"oscEnabled", oscEnabled},
    {"oscReceivePort", oscReceivePort},
    {"oscSendIP", oscSendIP},
    {"oscSendPort", oscSendPort},
    {"midiInputDeviceId", deviceIds.first},
    {"midiOutputDeviceId", deviceIds.second},
  };
  for (const auto& [name, value] : settings)
    state.removeProperty(name, nullptr);
  for (const auto& [name, value] : settings)
    state.setProperty(name, value, nullptr);
  // Always the mapper's own list, empty too.
  removeMappingLists(state);
  state.appendChild(mappingList(midiMapper.get()), nullptr);

  if (auto xml = state.createXml()) copyXmlToBinary(*xml, destData);
}

void LarkspanJuceProcessor::setStateInformation(const void* data, int sizeInBytes)
{
  // Nothing may escape to the host; a restore that cannot be read changes
  // nothing.
  try
  {
    auto xml = readStateXml(data, sizeInBytes);
    if (xml == nullptr || !xml->getTagName().equalsIgnoreCase("Parameters")) return;

    const RestoredSettings s = readSettings(*xml);

    // Our own tree type, whatever case the document used.
    juce::ValueTree restored(parameters.state.getType());
    restored.copyPropertiesAndChildrenFrom(juce::ValueTree::fromXml(*xml), nullptr);
    xml.reset();
    removeMappingLists(restored);
    replaceUnusableParameterValues(restored, parameters);

    lastServer = s.lastServer;
    lastUsername = s.lastUsername;
    scaleFactor = 1.0f;
    chatSidebarVisible = s.chatSidebarVisible;
    if (s.hasInfoStrip) infoStripVisible = s.infoStripVisible;
    if (s.hasWorldMap) worldMapVisible = s.worldMapVisible;
    for (int n = 0; n < 4; ++n)
    {
      localChInput[n] = s.localChInput[n];
      localChTx[n].store(s.localChTx[n]);
    }
    routingMode = s.routingMode;
    oscEnabled = s.oscEnabled;
    oscReceivePort = s.oscReceivePort;
    oscSendIP = s.oscSendIP;
    oscSendPort = s.oscSendPort;
    // The restore may come from the host's thread: the server starts on the
    // message thread. A restore never stops it.
    if (oscEnabled && oscServer) oscServer->startOnMessageThread(oscReceivePort, oscSendIP, oscSendPort);

    parameters.replaceState(restored);

    // Slots are handed out to whoever is in the room now.
    for (const char* family : kRemoteFamilies)
      for (int m = 0; m < 16; ++m)
        if (auto* p = parameters.getParameter(family + juce::String(m)))
          p->setValueNotifyingHost(p->getDefaultValue());

    if (midiMapper && s.hasMappings)
    {
      midiMapper->restoreMappings(s.mappings);
      if (s.midiInputId.isNotEmpty()) midiMapper->openMidiInput(s.midiInputId);
      if (s.midiOutputId.isNotEmpty()) midiMapper->openMidiOutput(s.midiOutputId);
    }
  }
  catch (const std::exception& e)
  {
    juce::Logger::writeToLog(juce::String("Sorvane: saved state not restored: ") + e.what());
  }
}
