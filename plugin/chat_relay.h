#pragma once

// The engine's chat and licence callbacks, relayed to the user interface,
// and the licence rendezvous the callback waits on.
//
// sorvaneChatCallback and sorvaneLicenseCallback take the processor
// (LarkspanJuceProcessor*) as userData. Both run on the session thread
// inside NJClient::Run with clientLock held, and return with it held.
//
// Licence rendezvous (processor members licenseMutex, licenseCondition,
// licensePending, licenseResponse, licenseText, licenseAbort,
// licensePromptSeq, licenseTimeoutMs):
//  - the callback publishes the text, a new prompt number and
//    licensePending = true, releases every level of clientLock this thread
//    holds and waits until an answer, an abort, the session thread's exit
//    request or the deadline (licenseTimeoutMs, steady clock) ends it; no
//    answer counts as a refusal; then it retakes clientLock as often as it
//    held it;
//  - a listen-only visit (prelistenActive) is accepted at once;
//  - every store to licenseResponse is made under licenseMutex, followed by
//    a notify.
// Shutdown order: signal the session thread's exit first, then refuse.
// The exit request itself wakes a waiting prompt (it takes licenseMutex
// briefly), so never signal it while holding licenseMutex.

#include <cstdint>
#include <ctime>
#include <string>

#include <juce_core/juce_core.h>

class NJClient;
class LarkspanJuceProcessor;

void sorvaneChatCallback(void* userData, NJClient* inst, const char** parms, int nparms);
int sorvaneLicenseCallback(void* userData, const char* licenseText);

// Local time of day as "%02d:%02d"; "--:--" when the time is unavailable.
// Thread-safe (no shared static buffer).
std::string currentTimeString();
// The same for a given wall-clock time.
std::string formatTimeOfDay(std::time_t when);

// ---- the licence rendezvous, for the editor and the processor ----

// Copies the waiting prompt's text (already made safe to show) and its
// number. False when no prompt waits. Any thread; takes licenseMutex.
bool readLicensePrompt(LarkspanJuceProcessor& processor, juce::String& text, uint64_t& prompt);

// The user's answer to prompt number `prompt`. Ignored (false) when that
// prompt no longer waits: a late answer never counts for a later prompt.
// Any thread; takes licenseMutex, then notifies.
bool answerLicensePrompt(LarkspanJuceProcessor& processor, uint64_t prompt, bool accept);

// Refuses a waiting prompt and every later prompt until resetLicenseAbort
// (releaseResources, a new preparation, the session thread's destructor;
// call it after signalling the thread's exit). Any thread.
void abortLicensePrompt(LarkspanJuceProcessor& processor);

// A new session thread starts: prompts are asked again. Call after the
// previous thread has stopped (its stop sets the abort) and before the new
// one starts.
void resetLicenseAbort(LarkspanJuceProcessor& processor);
