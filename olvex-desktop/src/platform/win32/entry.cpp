// Windows: wWinMain turns the UTF-16 command line into UTF-8 arguments for program_main, leaving
// out any that is not valid Unicode.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "main.hpp"
#include "platform/win32/win32.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<std::string> args;
  int argc = 0;
  if (wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) {
    // An argument that is not valid Unicode cannot match a switch: it is left out.
    for (int i = 1; i < argc; ++i) {
      if (auto a = olvex::platform::win32::narrow(argv[i])) args.push_back(std::move(*a));
    }
    ::LocalFree(argv);
  }
  olvex::program_main(args);
}
