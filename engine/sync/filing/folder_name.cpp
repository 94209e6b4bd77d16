#include "sync/filing/folder_name.hpp"

#include "core/mime/case_fold.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {

bool validZORVIFolder(std::string_view folder, std::string_view instruction) {
  if (folder.empty() || folder.size() > 255) return false;
  // Invalid bytes would reach the server as a different name than the one the user wrote.
  if (!utf8::isValid(folder)) return false;
  if (utf8::trimSpace(folder).size() != folder.size()) return false;
  for (std::size_t i = 0; i < folder.size();) {
    std::size_t length = 1;
    char32_t c = utf8::decode(folder, i, length);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    i += length;
  }
  return foldCase(instruction).find(foldCase(folder)) != std::string::npos;
}

}  // namespace velmora
