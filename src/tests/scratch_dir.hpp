#pragma once
// A fresh directory under /tmp for one test, removed with everything in it afterwards.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velmora::desktop::testing {

struct ScratchDir {
  std::filesystem::path dir;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-desktop-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(dir); }
};

}  // namespace velmora::desktop::testing
