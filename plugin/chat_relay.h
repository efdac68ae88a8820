#pragma once

// The engine's chat and licence callbacks, relayed to the user interface.
// userData is the LarkspanJuceProcessor. Both run on the session thread
// inside NJClient::Run, with clientLock held.

#include <string>

class NJClient;

void sorvaneChatCallback(void* userData, NJClient* inst, const char** parms, int nparms);
int sorvaneLicenseCallback(void* userData, const char* licenseText);

// Local time of day as "%02d:%02d".
std::string currentTimeString();
