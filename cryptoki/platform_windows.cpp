#include <windows.h>

#include <string>

#include "cryptoki/platform.h"

namespace platform {

namespace {

// What a Windows call that fills a buffer of wide characters gives: it returns
// the length written, or the size it needs when the buffer is too small, or 0.
template <typename Fill>
std::wstring filled(Fill fill) {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = fill(&text[0], static_cast<DWORD>(text.size()));
    if (length == 0) return std::wstring();
    if (length < text.size()) {
      text.resize(length);
      return text;
    }
    if (text.size() >= 32768) return std::wstring();
    text.resize(text.size() * 2);
  }
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A drive path (C:\dir) or a UNC path (\\server\share); not C:dir, which is
// relative to that drive's current directory, nor \dir, relative to the
// current drive.
bool isAbsolute(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && isSeparator(path[2])) {
    const wchar_t drive = path[0];
    return (drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z');
  }
  return path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

std::wstring applicationDirectory() {
  std::wstring path = filled([](wchar_t* buffer, DWORD size) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer, size);
    // A path cut to fit is reported as the whole buffer.
    return length == size ? size : length;
  });
  const std::wstring::size_type last = path.find_last_of(L"\\/");
  return last == std::wstring::npos ? std::wstring() : path.substr(0, last);
}

std::wstring systemDirectory() {
  return filled([](wchar_t* buffer, DWORD size) { return static_cast<DWORD>(GetSystemDirectoryW(buffer, size)); });
}

std::wstring windowsDirectory() {
  return filled([](wchar_t* buffer, DWORD size) { return static_cast<DWORD>(GetWindowsDirectoryW(buffer, size)); });
}

std::wstring pathVariable() {
  return filled([](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(L"PATH", buffer, size); });
}

// Loads the file of that name in the directory if there is one. Its own
// dependencies are looked for in its directory first, then as Windows looks
// for any DLL's (the current directory among those places): vendor modules
// rely on PATH for theirs.
HMODULE loadFrom(const std::wstring& directory, const std::wstring& fileName, bool* found) {
  *found = false;
  if (!isAbsolute(directory)) return nullptr;
  std::wstring path = directory;
  if (!isSeparator(path.back())) path += L'\\';
  path += fileName;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return nullptr;
  *found = true;
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The search Windows makes for a bare file name, less the current directory
// (a directory a user may start a program from, and so a place to plant a DLL
// that would be handed the PIN): the application's directory, the system
// directory, the Windows directory, then each absolute PATH entry. Each is
// tried by full path; the first that holds the file decides.
HMODULE searchAndLoad(const std::wstring& fileName) {
  bool found = false;
  for (const std::wstring& directory : {applicationDirectory(), systemDirectory(), windowsDirectory()}) {
    HMODULE module = loadFrom(directory, fileName, &found);
    if (found) return module;
  }
  const std::wstring path = pathVariable();
  std::wstring::size_type start = 0;
  while (start <= path.size()) {
    std::wstring::size_type end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    HMODULE module = loadFrom(path.substr(start, end - start), fileName, &found);
    if (found) return module;
    start = end + 1;
  }
  return nullptr;
}

}  // namespace

void* loadLibrary(const char* fileName) {
  // A name with a directory in it is the caller's own path and loaded as it is.
  const std::string name = fileName;
  if (name.find_first_of("\\/:") != std::string::npos) return reinterpret_cast<void*>(LoadLibraryA(fileName));
  // The name in the ANSI code page, as LoadLibraryA would read it.
  const int length = MultiByteToWideChar(CP_ACP, 0, fileName, -1, nullptr, 0);
  if (length <= 1) return nullptr;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, fileName, -1, &wide[0], length) != length) return nullptr;
  wide.resize(static_cast<std::size_t>(length - 1));
  return reinterpret_cast<void*>(searchAndLoad(wide));
}

void* findSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void sleepMillis(unsigned milliseconds) { Sleep(milliseconds); }

}  // namespace platform
