// Test helper for the Wine tests of Olvex.exe. Wine itself never broadcasts "TaskbarCreated" or
// power events, so this program posts them to the tray window; it also removes the tray's icon
// (as a restarting shell would lose it) and waits for the window.
//
//   tray_post wait SECONDS        exit 0 once the "OlvexTrayWindow" window exists
//   tray_post gone SECONDS        exit 0 once it no longer exists
//   tray_post taskbar-created     post the registered "TaskbarCreated" message
//   tray_post resume              post WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC
//   tray_post delete-icon         remove the window's notification-area icon (id 1)
//   tray_post close               post WM_CLOSE, as the system does when the session ends
//   tray_post run NAME=VALUE... -- PROGRAM ARGS...
//                                 run PROGRAM with these environment variables and exit with
//                                 its exit code (Wine sets LOCALAPPDATA itself from the prefix,
//                                 over any value from Linux); ending this process ends PROGRAM
//
// Copied as AyuGram.exe it is the stand-in messenger client instead: each start appends its
// working folder and argument count to AyuGram.log beside it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HWND find_tray() { return ::FindWindowW(L"OlvexTrayWindow", L"Olvex"); }

bool wait_for(bool present, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if ((find_tray() != nullptr) == present) return true;
    ::Sleep(50);
  }
  return false;
}

// Quotes one argument for CommandLineToArgvW.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

int run(int argc, wchar_t** argv) {
  int i = 2;
  for (; i < argc && std::wcscmp(argv[i], L"--") != 0; ++i) {
    std::wstring assignment = argv[i];
    const auto eq = assignment.find(L'=');
    if (eq == std::wstring::npos) return 64;
    ::SetEnvironmentVariableW(assignment.substr(0, eq).c_str(), assignment.c_str() + eq + 1);
  }
  if (i + 1 >= argc) return 64;
  std::wstring command;
  for (int j = i + 1; j < argc; ++j) command += (command.empty() ? L"" : L" ") + quoted(argv[j]);
  // The job ends the program with this process, however this one ends. What the program starts
  // (the messenger client) stays out of the job and outlives it.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                        &pi)) {
    std::fwprintf(stderr, L"CreateProcessW: %lu\n", ::GetLastError());
    return 127;
  }
  ::AssignProcessToJobObject(job, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

int stand_in_client(const wchar_t* exe, int argc) {
  std::wstring log(exe);
  log.replace(log.size() - 4, 4, L".log");
  wchar_t cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  if (FILE* f = ::_wfopen(log.c_str(), L"a, ccs=UTF-8")) {
    std::fwprintf(f, L"%ls %d\n", cwd, argc - 1);
    std::fclose(f);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  const wchar_t* name = std::wcsrchr(exe, L'\\');
  if (name && ::_wcsicmp(name + 1, L"AyuGram.exe") == 0) return stand_in_client(exe, argc);

  if (argc < 2) return 64;
  const std::wstring cmd = argv[1];
  const int seconds = argc > 2 ? std::wcstol(argv[2], nullptr, 10) : 30;
  if (cmd == L"wait") return wait_for(true, seconds) ? 0 : 1;
  if (cmd == L"gone") return wait_for(false, seconds) ? 0 : 1;
  if (cmd == L"run") return run(argc, argv);

  HWND tray = find_tray();
  if (!tray) return 2;
  if (cmd == L"taskbar-created") {
    return ::PostMessageW(tray, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0) ? 0 : 1;
  }
  if (cmd == L"resume") {
    return ::PostMessageW(tray, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0) ? 0 : 1;
  }
  if (cmd == L"close") return ::PostMessageW(tray, WM_CLOSE, 0, 0) ? 0 : 1;
  if (cmd == L"delete-icon") {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray;
    nid.uID = 1;
    return ::Shell_NotifyIconW(NIM_DELETE, &nid) ? 0 : 1;
  }
  return 64;
}
