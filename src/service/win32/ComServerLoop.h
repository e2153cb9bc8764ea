#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

#include "com/win32/ComClassFactory.h"

// The COM server's loop on the thread that runs it: the VirtualDisk class
// object registered suspended, then resumed, the thread's messages served
// until WM_QUIT or a stop, and the class object revoked. A plain local server
// also ends once it has served and has had no object and no lock for a
// while, as COM servers do.
class ComServerLoop {
 public:
  enum class Mode { Service, LocalServer };

  // Runs on the calling thread, in the apartment it entered; an HRESULT.
  // `registered` runs once the class object is registered, before it is
  // resumed. As a service, the process's COM security is set first.
  HRESULT run(Mode mode, const std::function<void()>& registered);
  // Ends the loop, from any thread; also when the loop's thread has no
  // message queue yet.
  void stop();

 private:
  void serveMessages(bool endWhenIdle);

  ComClassFactory factory_;
  std::atomic<DWORD> threadId_{0};
  std::atomic<bool> stopRequested_{false};
};
