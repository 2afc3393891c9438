// Network changes from NotifyIpInterfaceChange. Resume arrives at the tray window as
// WM_POWERBROADCAST, so there is nothing to watch for it here.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace olvex::platform {

namespace {

void CALLBACK on_interface_change(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  (*static_cast<std::function<void()>*>(context))();
}

}  // namespace

Expected<void> watch_network_changes(std::function<void()> on_change) {
  // Lives as long as the registration, which is never cancelled.
  auto* context = new std::function<void()>(std::move(on_change));
  HANDLE handle = nullptr;
  const DWORD rc = ::NotifyIpInterfaceChange(AF_UNSPEC, on_interface_change, context, FALSE, &handle);
  if (rc != NO_ERROR) {
    delete context;
    return masque::engine::fail(fmt::format("NotifyIpInterfaceChange failed: win32 error {}", rc));
  }
  return {};
}

void watch_resume(std::function<void()>) {}

}  // namespace olvex::platform
