/*
 * Fills the table that turns an OSC address into an entry index and, through the entry, into the
 * range, unit and target of its value. buildMap appends the controllable entries, notes how many
 * there are, appends the read-only ones and then indexes them all by address. indexOf finds
 * nothing until that has run. Other code reaches entries by position, so the order of the add
 * calls is part of the contract.
 */
#include "control/osc_address_map.h"

OscAddressMap::~OscAddressMap()
{
  addressIndex.clear();
  entries.clear();
}

void OscAddressMap::buildMap()
{
  entries.clear();
  addressIndex.clear();

  auto add = [this](juce::String address, juce::String paramId, OscParamKind kind, float lo, float hi, int channel, bool db,
                    bool pan) {
    OscParamEntry e;
    e.address = std::move(address);
    e.paramId = std::move(paramId);
    e.kind = kind;
    e.minValue = lo;
    e.maxValue = hi;
    e.channel = channel;
    e.isDb = db;
    e.isPan = pan;
    entries.push_back(std::move(e));
  };

  // A volume and its volume/db twin name the same parameter; isDb and the range tell which unit
  // the address carries.
  add("/Larkspan/master/volume", "masterVol", OscParamKind::FloatParam, 0.0f, 1.0f, -1, false, false);
  add("/Larkspan/master/volume/db", "masterVol", OscParamKind::FloatParam, -100.0f, 6.0f, -1, true, false);
  add("/Larkspan/master/mute", "masterMute", OscParamKind::BoolParam, 0.0f, 1.0f, -1, false, false);
  add("/Larkspan/metro/volume", "metroVol", OscParamKind::FloatParam, 0.0f, 1.0f, -1, false, false);
  add("/Larkspan/metro/volume/db", "metroVol", OscParamKind::FloatParam, -100.0f, 6.0f, -1, true, false);
  add("/Larkspan/metro/pan", {}, OscParamKind::MetronomePan, 0.0f, 1.0f, -1, false, true);
  add("/Larkspan/metro/mute", "metroMute", OscParamKind::BoolParam, 0.0f, 1.0f, -1, false, false);
  // Addresses count channels from 1, parameter ids and the channel field from 0: ch 0 gives
  // /Larkspan/local/1/volume bound to localVol_0.
  for (int ch = 0; ch < 4; ++ch)
  {
    const juce::String prefix = "/Larkspan/local/" + juce::String(ch + 1);
    const juce::String n(ch);
    add(prefix + "/volume", "localVol_" + n, OscParamKind::FloatParam, 0.0f, 1.0f, ch, false, false);
    add(prefix + "/volume/db", "localVol_" + n, OscParamKind::FloatParam, -100.0f, 6.0f, ch, true, false);
    add(prefix + "/pan", "localPan_" + n, OscParamKind::FloatParam, 0.0f, 1.0f, ch, false, true);
    add(prefix + "/mute", "localMute_" + n, OscParamKind::BoolParam, 0.0f, 1.0f, ch, false, false);
    add(prefix + "/solo", {}, OscParamKind::LocalSolo, 0.0f, 1.0f, ch, false, false);
  }
  // Taken between the two groups, so it is also the index of the first read-only entry: 7 + 4 * 5
  // = 27.
  controllableCount = (int)entries.size();

  // addSessionReadouts finds these seven by fixed offsets from controllableCount, so a new
  // read-out inserted among them would shift the others.
  add("/Larkspan/session/bpm", {}, OscParamKind::ReadOnly, 0.0f, 999.0f, -1, false, false);
  add("/Larkspan/session/bpi", {}, OscParamKind::ReadOnly, 0.0f, 999.0f, -1, false, false);
  add("/Larkspan/session/beat", {}, OscParamKind::ReadOnly, 0.0f, 999.0f, -1, false, false);
  add("/Larkspan/session/status", {}, OscParamKind::ReadOnly, 0.0f, 10.0f, -1, false, false);
  add("/Larkspan/session/users", {}, OscParamKind::ReadOnly, 0.0f, 999.0f, -1, false, false);
  add("/Larkspan/session/codec", {}, OscParamKind::ReadOnly, 0.0f, 0.0f, -1, false, false);
  add("/Larkspan/session/samplerate", {}, OscParamKind::ReadOnly, 0.0f, 192000.0f, -1, false, false);
  add("/Larkspan/master/vu/left", {}, OscParamKind::ReadOnly, 0.0f, 1.0f, -1, false, false);
  add("/Larkspan/master/vu/right", {}, OscParamKind::ReadOnly, 0.0f, 1.0f, -1, false, false);
  for (int ch = 0; ch < 4; ++ch)
  {
    const juce::String prefix = "/Larkspan/local/" + juce::String(ch + 1);
    add(prefix + "/vu/left", {}, OscParamKind::ReadOnly, 0.0f, 1.0f, ch, false, false);
    add(prefix + "/vu/right", {}, OscParamKind::ReadOnly, 0.0f, 1.0f, ch, false, false);
  }

  for (int i = 0; i < (int)entries.size(); ++i)
    addressIndex.set(entries[(size_t)i].address, i);
}

int OscAddressMap::indexOf(const juce::String& address) const
{
  // HashMap's operator[] gives 0 for a missing key, and 0 is the index of the master volume, so
  // absence must be tested first.
  if (!addressIndex.contains(address)) return -1;
  return addressIndex[address];
}
