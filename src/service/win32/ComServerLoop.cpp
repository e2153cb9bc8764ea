#include "service/win32/ComServerLoop.h"

#include <objbase.h>

#include <chrono>

#include "com/win32/ComServerLocks.h"
#include "vkbvd_mount_service.h"

namespace {

using std::chrono::steady_clock;

// How long a plain local server stays without objects and locks before it ends.
constexpr auto kIdleEnd = std::chrono::seconds(5);
constexpr DWORD kLoopPoll = 500;  // ms

// Whether a plain local server has served and has had nothing to keep it
// for kIdleEnd; `idleSince` keeps the start of the idle time.
bool idleLongEnough(steady_clock::time_point& idleSince) {
  if (ComServerLocks::uses() == 0 || ComServerLocks::count() > 0) {
    idleSince = steady_clock::time_point{};
    return false;
  }
  if (idleSince == steady_clock::time_point{}) idleSince = steady_clock::now();
  return steady_clock::now() - idleSince >= kIdleEnd;
}

}  // namespace

HRESULT ComServerLoop::run(Mode mode, const std::function<void()>& registered) {
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the queue, before anyone posts to it
  threadId_ = GetCurrentThreadId();
  if (mode == Mode::Service) {
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                         EOAC_NONE, nullptr);
  }
  DWORD cookie = 0;
  HRESULT result = CoRegisterClassObject(CLSID_VirtualDisk, &factory_, CLSCTX_LOCAL_SERVER,
                                         REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
  if (FAILED(result)) return result;
  registered();
  result = CoResumeClassObjects();
  if (SUCCEEDED(result)) serveMessages(mode == Mode::LocalServer);
  CoRevokeClassObject(cookie);
  return result;
}

void ComServerLoop::stop() {
  stopRequested_ = true;
  PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
}

// Serves until WM_QUIT comes or a stop is asked for (or, for a plain local
// server, it has been idle).
void ComServerLoop::serveMessages(bool endWhenIdle) {
  steady_clock::time_point idleSince{};
  while (!stopRequested_) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, kLoopPoll, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) return;
      DispatchMessageW(&message);
    }
    if (endWhenIdle && idleLongEnough(idleSince)) return;
  }
}
