#pragma once

// Shared by the OSC server's source files only.

#include <vector>

#include "control/osc_server.h"

// The feedback's fixed addresses, tokenised once at construction.
struct OscServer::RemoteAddresses
{
  enum Leaf
  {
    Name,
    Volume,
    VolumeDb,
    Pan,
    Mute,
    Solo,
    VuLeft,
    VuRight,
    LeafCount
  };

  std::vector<sorvane::osc::FeedbackAddress> table; // one per address map entry
  std::vector<sorvane::osc::FeedbackAddress> users; // [user][leaf]
  std::vector<sorvane::osc::FeedbackAddress> channels; // [user][channel][leaf]
  sorvane::osc::FeedbackAddress videoActive{"/Larkspan/video/active"};

  const sorvane::osc::FeedbackAddress& user(int u, Leaf leaf) const { return users[(size_t)(u * LeafCount + leaf)]; }
  const sorvane::osc::FeedbackAddress& channel(int u, int c, Leaf leaf) const
  {
    return channels[(size_t)((u * sorvane::osc::kRemoteChannels + c) * LeafCount + leaf)];
  }
};
