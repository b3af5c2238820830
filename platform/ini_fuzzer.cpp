// The ini reader and writer on any file content: no crash; a written key
// reads back as written; a write leaves the other keys as they were; writing
// the same key and value again changes no byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/ini.h"

namespace {

// One file per process, removed when the process ends normally.
class ScratchFile {
 public:
  ScratchFile() : m_path(platform::CreateUniqueFile(platform::TempDirectory(), "ini")) {}
  ~ScratchFile() {
    if (!m_path.empty()) platform::RemoveFile(m_path);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

bool Store(const std::string& path, const std::string& text) {
  std::FILE* file = platform::OpenFile(path, "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok;
}

std::string Load(const std::string& path) {
  std::string text;
  std::FILE* file = platform::OpenFile(path, "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// A value that the reader gives back unchanged: no line end, no blanks or
// tabs at either end, not wrapped in quotes.
std::string ProbeValue(const std::string& input) {
  std::string value = input.substr(0, 24);
  const bool plain = !value.empty() && value.find_first_of("\r\n") == std::string::npos &&
                     value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                     value.back() != '\t' && value.front() != '"' && value.front() != '\'';
  return plain ? value : "probe";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile scratch;
  const std::string& path = scratch.path();
  if (path.empty()) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (!Store(path, input)) return 0;

  const char* const sections[] = {"Option", "Extra", "a"};
  const char* const keys[] = {"WhiteHostFile", "allow_visit_danger", "k"};
  std::string before[3][3];
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 3; ++k)
      before[s][k] = platform::GetPrivateProfileString(sections[s], keys[k], "\x01", path);

  const std::string value = ProbeValue(input);
  if (!platform::WritePrivateProfileString("Option", "Probe", value, path)) std::abort();
  if (platform::GetPrivateProfileString("option", "PROBE", "\x01", path) != value) std::abort();
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 3; ++k)
      if (platform::GetPrivateProfileString(sections[s], keys[k], "\x01", path) != before[s][k])
        std::abort();

  const std::string written = Load(path);
  if (!platform::WritePrivateProfileString("Option", "Probe", value, path)) std::abort();
  if (Load(path) != written) std::abort();
  return 0;
}
