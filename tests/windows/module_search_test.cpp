// Where kelvane.dll looks for OmbrelPKCS11.dll: a copy of a module that leaves
// a marker file beside itself when loaded is put in the current directory, on
// PATH entries and beside the program, and a child process loads kelvane.dll
// and calls initialize. The markers show which copy, if any, was loaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Build-tree paths come as Unix paths in a cross build: under Wine, the Unix
// root is drive Z:.
std::string windowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

const std::string kelvaneDll = windowsPath(KELVANE_DLL);
const std::string markerModule = windowsPath(MARKER_MODULE);
const std::string searchProbe = windowsPath(SEARCH_PROBE);

bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void removeTree(const std::string& path) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((path + "\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = entry.cFileName;
      if (name == "." || name == "..") continue;
      const std::string child = path + "\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        removeTree(child);
      } else {
        DeleteFileA(child.c_str());
      }
    } while (FindNextFileA(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryA(path.c_str());
}

std::string systemPath() {
  char system[MAX_PATH];
  char windows[MAX_PATH];
  GetSystemDirectoryA(system, MAX_PATH);
  GetWindowsDirectoryA(windows, MAX_PATH);
  return std::string(system) + ";" + windows;
}

// The environment of this process with PATH replaced.
std::string environmentWithPath(const std::string& path) {
  std::string block;
  char* strings = GetEnvironmentStringsA();
  for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
    if (_strnicmp(entry, "PATH=", 5) != 0) block.append(entry).push_back('\0');
  }
  FreeEnvironmentStringsA(strings);
  block.append("PATH=" + path).push_back('\0');
  block.push_back('\0');
  return block;
}

// Runs the probe (from `program`) in `directory` with `path` as PATH; its exit code.
DWORD runProbe(const std::string& program, const std::string& directory, const std::string& path) {
  std::string commandLine = "\"" + program + "\" \"" + kelvaneDll + "\"";
  std::string environment = environmentWithPath(path);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Under a busy Wine a program copied a moment ago may fail to start once
  // (ERROR_INTERNAL_ERROR): a start is tried three times.
  bool started = false;
  DWORD error = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(500);
    started = CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, &environment[0],
                             directory.c_str(), &startup, &process);
    if (!started) error = GetLastError();
  }
  if (!started) {
    ADD_FAILURE() << "CreateProcess " << program << " failed: " << error;
    return 99;
  }
  DWORD code = 99;
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_TIMEOUT) {
    ADD_FAILURE() << program << " did not end within 60 s";
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
  } else {
    GetExitCodeProcess(process.hProcess, &code);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

struct Case {
  const char* name;
  // Directories, relative to the case's own, that get a copy of the module.
  Strings modules;
  // PATH entries after the system ones; "@/" stands for the case's directory.
  Strings pathEntries;
  // Whether the probe runs from a copy of it in "app" rather than from the build tree.
  bool probeInApp;
  // initialize's result as the probe's exit code (0: the module started, 1: -1).
  DWORD exitCode;
  // The copy that must be loaded, or empty for none.
  std::string loaded;
};

TEST(ModuleSearch, TheModuleIsFoundWhereWindowsLooksButNotInTheCurrentDirectory) {
  ASSERT_TRUE(exists(kelvaneDll)) << kelvaneDll;
  ASSERT_TRUE(exists(markerModule)) << markerModule;
  ASSERT_TRUE(exists(searchProbe)) << searchProbe;
  const Case cases[] = {
      {"planted in the current directory", {"cwd"}, {}, false, 1, ""},
      {"on an absolute PATH entry", {"onpath"}, {"@/onpath"}, false, 0, "onpath"},
      {"on an absolute PATH entry ending in a separator", {"onpath"}, {"@/onpath\\"}, false, 0, "onpath"},
      {"in the current directory and on PATH", {"cwd", "onpath"}, {"@/onpath"}, false, 0, "onpath"},
      {"PATH naming the current directory relatively", {"cwd"}, {".", ".\\", ""}, false, 1, ""},
      {"on relative PATH entries", {"cwd\\rel"}, {"rel", ".\\rel", "..\\cwd\\rel"}, false, 1, ""},
      {"relative entries before an absolute one", {"cwd\\rel", "onpath"}, {"rel", "@/onpath"}, false, 0, "onpath"},
      {"beside the program", {"app"}, {}, true, 0, "app"},
      {"beside the program, before PATH", {"app", "onpath", "cwd"}, {"@/onpath"}, true, 0, "app"},
  };
  char here[MAX_PATH];
  ASSERT_NE(GetModuleFileNameA(nullptr, here, MAX_PATH), 0u);
  const std::string testDirectory = std::string(here).substr(0, std::string(here).find_last_of("\\/"));
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = testDirectory + "\\module-search\\case" + std::to_string(++index);
    removeTree(root);
    for (const char* sub : {"", "\\cwd", "\\cwd\\rel", "\\onpath", "\\app"}) {
      CreateDirectoryA(testDirectory.c_str(), nullptr);
      CreateDirectoryA((testDirectory + "\\module-search").c_str(), nullptr);
      ASSERT_TRUE(CreateDirectoryA((root + sub).c_str(), nullptr)) << root + sub << ": " << GetLastError();
    }
    for (const std::string& place : c.modules) {
      ASSERT_TRUE(CopyFileA(markerModule.c_str(), (root + "\\" + place + "\\OmbrelPKCS11.dll").c_str(), FALSE));
    }
    std::string program = searchProbe;
    if (c.probeInApp) {
      program = root + "\\app\\module_search_probe.exe";
      ASSERT_TRUE(CopyFileA(searchProbe.c_str(), program.c_str(), FALSE));
    }
    std::string path = systemPath();
    for (const std::string& entry : c.pathEntries) {
      path += ";" + (entry.rfind("@/", 0) == 0 ? root + "\\" + entry.substr(2) : entry);
    }

    EXPECT_EQ(runProbe(program, root + "\\cwd", path), c.exitCode) << "PATH=" << path;

    Strings loaded;
    for (const std::string& place : c.modules) {
      if (exists(root + "\\" + place + "\\OmbrelPKCS11.dll.loaded")) loaded.push_back(place);
    }
    EXPECT_EQ(loaded, c.loaded.empty() ? Strings{} : Strings{c.loaded});
  }
}

}  // namespace
