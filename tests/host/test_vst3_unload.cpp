// A host unloading the bundle while one of the bundle's threads still runs:
// a name lookup of its network layer, blocked in the system resolver (this
// executable's own getaddrinfo, which the bundle's calls bind to, holds one
// special name until the test lets it go). The lookup returns after the
// unload; the host must live on.

#include <dlfcn.h>
#include <netdb.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <pluginterfaces/base/ipluginbase.h>

#include "net/asyncdns.h" // its size only: every call goes into the bundle

namespace
{

const char kBlockedName[] = "sorvane-unload-test.invalid";

std::mutex g_mutex;
std::condition_variable g_changed;
int g_entered = 0;
bool g_released = false;
long g_lookupThread = 0;

bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred())
  {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

} // namespace

// Exported from this executable (see tests/host/CMakeLists.txt), so the
// bundle's lookups come here.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node && std::strcmp(node, kBlockedName) == 0)
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_lookupThread = (long)syscall(SYS_gettid);
    ++g_entered;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return g_released; });
    return EAI_NONAME;
  }
  return real ? real(node, service, hints, res) : EAI_FAIL;
}

namespace
{

const std::string kModule = std::string(SORVANE_VST3_BUNDLE) + "/Contents/x86_64-linux/Sorvane.so";

// The module as a host sees it: entry, factory, exit.
struct Module
{
  void* handle = nullptr;
  bool (*entry)(void*) = nullptr;
  bool (*exit)() = nullptr;
  Steinberg::IPluginFactory* (*factory)() = nullptr;

  bool load()
  {
    handle = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry"));
    exit = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit"));
    factory = reinterpret_cast<Steinberg::IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory"));
    return entry && exit && factory && entry(handle);
  }
  int classes()
  {
    Steinberg::IPluginFactory* f = factory();
    if (!f) return -1;
    const int n = f->countClasses();
    f->release();
    return n;
  }
  void unload()
  {
    exit();
    dlclose(handle);
    handle = nullptr;
  }
};

TEST(HostedUnload, ABlockedNameLookupOutlivesTheUnloadedBundle)
{
  Module module;
  ASSERT_TRUE(module.load()) << dlerror();
  ASSERT_EQ(module.classes(), 2);

  // The bundle's own resolver, as every connection of it makes one.
  using Construct = void (*)(void*, int);
  using Resolve = int (*)(void*, const char*, unsigned int*);
  using Destroy = void (*)(void*);
  auto construct = reinterpret_cast<Construct>(dlsym(module.handle, "_ZN12JNL_AsyncDNSC1Ei"));
  auto resolve = reinterpret_cast<Resolve>(dlsym(module.handle, "_ZN12JNL_AsyncDNS7resolveEPKcPj"));
  auto destroy = reinterpret_cast<Destroy>(dlsym(module.handle, "_ZN12JNL_AsyncDNSD1Ev"));
  ASSERT_TRUE(construct && resolve && destroy) << "the bundle's name lookup is not reachable";
  alignas(64) unsigned char storage[sizeof(JNL_AsyncDNS) + 64];
  construct(storage, 64);
  unsigned int address = 0;
  EXPECT_EQ(resolve(storage, kBlockedName, &address), 1); // pending: the bundle's worker looks it up
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::seconds(10), [] { return g_entered == 1; }));
  }
  // Torn down as a connection is: the worker is not waited for.
  destroy(storage);

  // The last instance is gone; the host lets go of the module.
  module.unload();

  // The lookup returns into the bundle's code.
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_released = true;
  }
  g_changed.notify_all();
  const std::string task = "/proc/self/task/" + std::to_string(g_lookupThread);
  EXPECT_TRUE(waitUntil([&] { return access(task.c_str(), F_OK) != 0; })) << "the lookup thread did not end";

  // Still here; and the bundle loads and answers again.
  ASSERT_TRUE(module.load()) << dlerror();
  EXPECT_EQ(module.classes(), 2);
  module.unload();
}

} // namespace
