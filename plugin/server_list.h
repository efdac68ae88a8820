#pragma once

// The public room list: one download at a time, advanced by the session
// thread's pass, parsed from either answer form of the list service.

#include <memory>
#include <optional>
#include <string>

#include "plugin/session_records.h"

class JNL_HTTPGet;

class ServerListFetcher
{
public:
  ServerListFetcher();
  ~ServerListFetcher();

  // Starts a download (an empty url means the service's default address),
  // replacing one still running.
  void start(const std::string& url);
  bool isRunning() const;
  // Advances a running download; returns its outcome once it has ended.
  std::optional<larkspan::ServerListResult> step();

private:
  std::unique_ptr<JNL_HTTPGet> http;
};
