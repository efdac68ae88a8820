// A fresh private directory under /tmp for one test, removed with all it
// holds when the scope ends. path() is empty when it could not be made.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace sorvane_test
{

class TempDir
{
public:
  explicit TempDir(const char* prefix = "sorvane")
  {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0])) m_path = tmpl;
  }
  ~TempDir()
  {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }

private:
  std::string m_path;
};

} // namespace sorvane_test
