#include "backup/backup_naming.h"

#include <sys/stat.h>

namespace tarnby {
namespace {

// Every occurrence, left to right; inserted text is not looked at again.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string result;
  size_t start = 0;
  for (size_t found; (found = text.find(from, start)) != std::string::npos;
       start = found + from.size()) {
    result.append(text, start, found - start);
    result += to;
  }
  result.append(text, start, std::string::npos);
  return result;
}

std::string WithTrailingSlash(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir;
  return dir + "/";
}

// Anything that answers lstat counts, directories and dangling links included:
// the server must not write through or over it.
bool NameTaken(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string ExpandTemplate(const std::string& entry, const std::string& name_template,
                           LocalTime when, const std::function<bool(const std::string&)>& taken) {
  std::string result = ReplaceAll(name_template, "%D", FormatDate(when));
  result = ReplaceAll(result, "%T", FormatClock(when, "-"));
  std::string entry_text = ReplaceAll(entry, ":", "_");
  entry_text = ReplaceAll(entry_text, "\\", "_");
  entry_text = ReplaceAll(entry_text, "/", "_");
  result = ReplaceAll(result, "%E", entry_text);
  if (result.find("%N") == std::string::npos) return result;
  for (unsigned long n = 1;; ++n) {
    std::string candidate = ReplaceAll(result, "%N", std::to_string(n));
    if (!(taken ? taken(candidate) : NameTaken(candidate))) return candidate;
  }
}

std::string MakeBackupFileName(const BackupLocations& locations, const std::string& entry,
                               const std::string& name_template, LocalTime when, bool compressed,
                               const std::string& compressed_extension) {
  std::string name;
  if (name_template.empty()) {
    name = WithTrailingSlash(locations.backup_dir) + "%E" + locations.backup_extension;
  } else {
    if (name_template.find('/') != std::string::npos)
      name = name_template;
    else
      name = WithTrailingSlash(locations.backup_dir) + name_template;
    // Looked at before expansion, so "%E.%D" keeps ".%D" as its extension.
    if (ExtractFileExtension(name).empty()) name += locations.backup_extension;
  }
  // The number must be free under the name the file will really have: blanks
  // become "_" after expansion, and compression renames the file to ".gz" or ".zst".
  auto taken = [compressed, &compressed_extension](const std::string& candidate) {
    std::string final_name = ReplaceAll(candidate, " ", "_");
    return NameTaken(final_name) ||
           (compressed && NameTaken(ChangeFileExtension(final_name, compressed_extension)));
  };
  return ReplaceAll(ExpandTemplate(entry, name, when, taken), " ", "_");
}

std::string MakeLogFileName(const BackupLocations& locations, const std::string& entry,
                            const std::string& name_template, LocalTime when) {
  if (name_template.empty()) return "";
  std::string name = name_template.find('/') != std::string::npos
                         ? name_template
                         : WithTrailingSlash(locations.log_dir) + "%E.log";
  return ExpandTemplate(entry, name, when);
}

std::string ExtractFileExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  size_t slash = name.rfind('/');
  if (slash != std::string::npos && slash > dot) return "";
  return name.substr(dot);
}

std::string ChangeFileExtension(const std::string& name, const std::string& extension) {
  return name.substr(0, name.size() - ExtractFileExtension(name).size()) + extension;
}

}  // namespace tarnby
