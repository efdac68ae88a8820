/*
 * Turns engine callbacks into chat lines and session events for the user interface, and runs the
 * licence question between the session thread and whoever answers it. Chat goes one way: each
 * message kind is cleaned, worded and pushed to a queue, and a counter records what did not fit.
 * The licence callback publishes a prompt and sleeps on licenseCondition, while the read, answer
 * and abort functions work on the same processor fields from other threads. Two scope objects
 * support that wait: one gives clientLock up for its length, the other turns a thread exit request
 * into a wake-up.
 */
#include "plugin/chat_relay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#if defined(__GLIBC__)
#include <pthread.h>
#include <unistd.h>
#endif

#include "plugin/processor.h"
#include "plugin/untrusted_text.h"

namespace
{

// A missing or null parameter reads as an empty string, so the callers can use strcmp and test the
// first character without checking nparms each time.
const char* partOf(const char** parms, int nparms, int index)
{
  return index < nparms && parms[index] ? parms[index] : "";
}

// NINJAM servers append "@" and a masked address to user names.
std::string shortName(const std::string& who)
{
  // "ana@x" becomes "ana". A name that begins with "@" is kept whole, since cutting it would leave
  // nothing to show.
  const size_t at = who.find('@');
  return at != std::string::npos && at > 0 ? who.substr(0, at) : who;
}

// The strings must already be sanitized by the caller. A full queue loses the line and adds to
// chatRelayDropped instead of holding up the session thread.
void pushLine(LarkspanJuceProcessor& p, int type, std::string user, std::string text, const std::string& time)
{
  ChatMessage line;
  line.type = type;
  line.user = std::move(user);
  line.text = std::move(text);
  line.time = time;
  if (!p.chatQueue.try_push(std::move(line))) p.chatRelayDropped.fetch_add(1);
}

// How many times the calling thread holds cs. The session thread normally
// holds clientLock once, but a re-entrant lock taken twice must be released
// twice, or the lock stays closed to everyone for the whole prompt.
int levelsHeldByThisThread(const juce::CriticalSection& cs)
{
#if defined(__GLIBC__) && !JUCE_WINDOWS
  // juce::CriticalSection is exactly one recursive pthread mutex here; glibc
  // keeps its owner and recursion count in the mutex itself.
  static_assert(sizeof(juce::CriticalSection) == sizeof(pthread_mutex_t), "CriticalSection layout changed");
  auto* m = reinterpret_cast<pthread_mutex_t*>(const_cast<juce::CriticalSection*>(&cs));
  // A relaxed read is enough: only this thread can store its own id as owner, so whatever another
  // thread writes meanwhile still compares unequal. The id has to be the kernel's thread id, which
  // is what glibc records.
  if (__atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED) != (int)gettid()) return 0;
  return (int)__atomic_load_n(&m->__data.__count, __ATOMIC_RELAXED);
#else
  (void)cs;
  return 1; // the documented entry condition: held once
#endif
}

// Gives up every level of the lock that this thread holds for the length of a scope, then takes
// the same number back. With two levels held it exits twice and later enters twice; with none held
// it does nothing.
class ReleaseWhileWaiting
{
public:
  // The level count has to be read before the first exit, because afterwards the mutex no longer
  // names this thread as owner.
  explicit ReleaseWhileWaiting(const juce::CriticalSection& cs) : lock(cs), levels(levelsHeldByThisThread(cs))
  {
    for (int i = 0; i < levels; i++) lock.exit();
  }
  ~ReleaseWhileWaiting()
  {
    for (int i = 0; i < levels; i++) lock.enter();
  }
  // A copy would enter the lock a second time on destruction and leave it held once too often.
  ReleaseWhileWaiting(const ReleaseWhileWaiting&) = delete;
  ReleaseWhileWaiting& operator=(const ReleaseWhileWaiting&) = delete;

private:
  const juce::CriticalSection& lock;
  const int levels;
};

// Wakes the licence wait when the session thread is asked to exit: the
// exit request alone notifies nobody.
class ExitWake : public juce::Thread::Listener
{
public:
  // getCurrentThread is null on a thread JUCE did not start; no listener is registered then, and
  // only an answer, an abort or the deadline ends the wait.
  explicit ExitWake(LarkspanJuceProcessor& p) : processor(p), thread(juce::Thread::getCurrentThread())
  {
    if (thread) thread->addListener(this);
  }
  ~ExitWake() override
  {
    if (thread) thread->removeListener(this);
  }
  void exitSignalSent() override
  {
    // Under the mutex, so a waiter between its test and its wait cannot miss it.
    { std::lock_guard<std::mutex> lock(processor.licenseMutex); }
    processor.licenseCondition.notify_all();
  }

private:
  LarkspanJuceProcessor& processor;
  juce::Thread* const thread;
};

// Covers both ways a shutdown shows itself: the abort flag, which stays set until it is reset, and
// the exit request of the calling thread.
bool promptCancelled(const LarkspanJuceProcessor& p)
{
  return p.licenseAbort.load() || juce::Thread::currentThreadShouldExit();
}

} // namespace

void sorvaneChatCallback(void* userData, NJClient*, const char** parms, int nparms)
{
  auto* p = static_cast<LarkspanJuceProcessor*>(userData);
  if (!p || !parms || nparms < 1) return;
  const char* kind = partOf(parms, nparms, 0);
  const char* who = partOf(parms, nparms, 1);
  const char* text = partOf(parms, nparms, 2);
  const std::string time = currentTimeString();
  const std::string user = sorvane::sanitizeLine(who);

  if (!strcmp(kind, "MSG"))
  {
    if (!*who || !*text) return;
    // The space after "/me" is part of the test, so "/members" stays a public line. "/me  waves"
    // gives the words "waves"; when only spaces follow, they are passed on as they are.
    if (!strncmp(text, "/me ", 4))
    {
      const char* rest = text + 3;
      const char* words = rest;
      while (*words == ' ') words++;
      pushLine(*p, ChatMessageType::Action, user, sorvane::sanitizeLine(*words ? words : rest), time);
    }
    else
      pushLine(*p, ChatMessageType::Public, user, sorvane::sanitizeLine(text), time);
  }
  else if (!strcmp(kind, "PRIVMSG"))
  {
    if (!*who || !*text) return;
    pushLine(*p, ChatMessageType::Private, user, sorvane::sanitizeLine(text), time);
  }
  else if (!strcmp(kind, "TOPIC"))
  {
    const std::string topic = sorvane::sanitizeLine(text);
    // The chat line needs the topic parameter to be present, but the event below is pushed either
    // way, with an empty topic when the parameter is missing. A missing name selects the wording
    // that reports the current topic rather than a change.
    if (nparms >= 3)
    {
      std::string line;
      if (user.empty())
        line = topic.empty() ? std::string("当前未设置主题。") : "房间主题：" + topic;
      else
        line = topic.empty() ? user + " 清除了房间主题。" : user + " 将房间主题设为：" + topic;
      pushLine(*p, ChatMessageType::Topic, user, std::move(line), time);
    }
    if (!p->eventQueue.try_push(larkspan::SessionEvent(larkspan::TopicChangedEvent{topic})))
      p->chatRelayDropped.fetch_add(1);
  }
  else if (!strcmp(kind, "JOIN"))
  {
    if (!*who) return;
    pushLine(*p, ChatMessageType::Join, user, shortName(user) + " 加入了房间", time);
  }
  else if (!strcmp(kind, "PART"))
  {
    if (!*who) return;
    pushLine(*p, ChatMessageType::Part, user, shortName(user) + " 离开了房间", time);
  }
}

int sorvaneLicenseCallback(void* userData, const char* licenseText)
{
  auto* p = static_cast<LarkspanJuceProcessor*>(userData);
  if (!p) return 0;
  if (p->prelistenActive.load(std::memory_order_acquire)) return 1;

  const std::string safeText = sorvane::sanitizeMultiline(licenseText);
  // Registered before the cancel test below, so an exit request that comes after the test still
  // finds a listener to wake the wait.
  ExitWake wake(*p);
  {
    std::lock_guard<std::mutex> lock(p->licenseMutex);
    // A refusal stored before the prompt by a shutdown stays a refusal.
    if (promptCancelled(*p))
    {
      // licensePending is left untouched on this path, so the interface never sees a prompt that
      // was refused before it opened.
      p->licenseResponse.store(-1);
      return 0;
    }
    p->licenseText = juce::String::fromUTF8(safeText.data(), (int)safeText.size());
    // Number, cleared answer and pending flag change under one lock, so a reader that sees the
    // prompt waiting also gets its own text and number, and an answer left from the previous
    // prompt cannot count for this one.
    p->licensePromptSeq.store(p->licensePromptSeq.load() + 1);
    p->licenseResponse.store(0);
    p->licensePending.store(true);
  }

  int answer = 0;
  {
    // Declared before the licenseMutex lock so that it is destroyed after it. The reverse order
    // would wait for clientLock with licenseMutex held, and could deadlock with a thread holding
    // clientLock that wants licenseMutex.
    ReleaseWhileWaiting unlocked(p->clientLock);
    std::unique_lock<std::mutex> lock(p->licenseMutex);
    const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, p->licenseTimeoutMs.load()));
    for (;;)
    {
      // The answer is tested before cancellation and deadline, so one stored just before time ran
      // out still counts. The loop also absorbs wake-ups that come without any change.
      answer = p->licenseResponse.load();
      if (answer != 0) break;
      if (promptCancelled(*p) || std::chrono::steady_clock::now() >= deadline)
      {
        answer = -1;
        p->licenseResponse.store(-1);
        break;
      }
      p->licenseCondition.wait_until(lock, deadline);
    }
    // Cleared while licenseMutex is still held, so answerLicensePrompt either arrives in time or
    // returns false.
    p->licensePending.store(false);
  } // clientLock is retaken here, after licenseMutex was let go (lock order)
  return answer > 0 ? 1 : 0;
}

std::string formatTimeOfDay(std::time_t when)
{
  // localtime_r fills this local struct, so threads formatting at the same moment do not share a
  // result. The range test below keeps the text at five characters, within buf.
  std::tm local{};
  if (when == (std::time_t)-1 || !localtime_r(&when, &local)) return "--:--";
  if (local.tm_hour < 0 || local.tm_hour > 23 || local.tm_min < 0 || local.tm_min > 59) return "--:--";
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%02d:%02d", local.tm_hour, local.tm_min);
  return buf;
}

std::string currentTimeString() { return formatTimeOfDay(std::time(nullptr)); }

bool readLicensePrompt(LarkspanJuceProcessor& processor, juce::String& text, uint64_t& prompt)
{
  std::lock_guard<std::mutex> lock(processor.licenseMutex);
  if (!processor.licensePending.load()) return false;
  text = processor.licenseText;
  prompt = processor.licensePromptSeq.load();
  return true;
}

bool answerLicensePrompt(LarkspanJuceProcessor& processor, uint64_t prompt, bool accept)
{
  {
    std::lock_guard<std::mutex> lock(processor.licenseMutex);
    // The first answer wins: a second click finds a nonzero response and returns false. With
    // prompt 3 waiting, an answer meant for prompt 2 is turned away by the number.
    if (!processor.licensePending.load() || processor.licensePromptSeq.load() != prompt ||
        processor.licenseResponse.load() != 0)
      return false;
    processor.licenseResponse.store(accept ? 1 : -1);
  }
  processor.licenseCondition.notify_all();
  return true;
}

// The stored response ends a wait in progress, while the abort flag makes the callback refuse
// later prompts before it clears the response.
void abortLicensePrompt(LarkspanJuceProcessor& processor)
{
  {
    std::lock_guard<std::mutex> lock(processor.licenseMutex);
    processor.licenseAbort.store(true);
    processor.licenseResponse.store(-1);
  }
  processor.licenseCondition.notify_all();
}

void resetLicenseAbort(LarkspanJuceProcessor& processor)
{
  // Only the flag is cleared; the old refusal stays in licenseResponse until the next prompt sets
  // it to 0.
  std::lock_guard<std::mutex> lock(processor.licenseMutex);
  processor.licenseAbort.store(false);
}
