#include "plugin/chat_relay.h"

#include "plugin/processor.h"

void sorvaneChatCallback(void*, NJClient*, const char**, int) {}

int sorvaneLicenseCallback(void*, const char*) { return 0; }

std::string currentTimeString() { return "00:00"; }
