// The core's headers before the system's, whose macros would rename their members.
#include "com/OptionMap.h"
#include "common/WideString.h"
#include "log/DebugLog.h"
#include "lpc/LpcThread.h"
#include "service/App.h"
#include "service/ServiceCommand.h"
#include "volume/VolumeDeviceNotificator.h"
#include "watchdog/TimerTaskThread.h"

#include "service/win32/ServiceModule.h"

#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "service/win32/ClassRegistration.h"
#include "service/win32/ComServerLoop.h"
#include "service/win32/EventLog.h"
#include "service/win32/Registrar.h"
#include "service/win32/RegistryKey.h"
#include "service/win32/ServiceStrings.h"

namespace ServiceModule {

namespace {

// Cap passed to getString for the AppID's LocalService value; entry only checks whether that value
// reads.
constexpr size_t kMaxLocalService = 260;

// The process's service state.
struct Module {
  // One name serves the control handler registration, the dispatcher table and the Registrar.
  std::wstring name = ServiceStrings::serviceName();
  // Shutdown too, so that the service ends in order when the system does.
  SERVICE_STATUS status{
      SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, 0, 0};
  // Null until ServiceMain registers the handler; setState only records the state until then.
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  // True only when CoInitializeEx succeeded, so CoUninitialize is paired only with a successful
  // initialisation, not with a tolerated RPC_E_CHANGED_MODE.
  bool comInitialized = false;
  LpcThread port;  // not started until ServiceMain
  ComServerLoop loop;
};

// Built on first use and shared by the main thread, the service's thread and the control handler.
Module& module() {
  static Module instance;
  return instance;
}

void setState(DWORD state) {
  Module& m = module();
  m.status.dwCurrentState = state;
  if (m.statusHandle) SetServiceStatus(m.statusHandle, &m.status);
}

// Doubles the buffer while GetModuleFileNameW fills it completely, which signals truncation: a
// 300-character path returns 260 first, then 300 from a 520 buffer. Empty on failure.
std::wstring programPath() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) return std::wstring(path.data(), length);
    path.resize(path.size() * 2);
  }
}

// The words after the program name; empty when the command line cannot be split.
std::vector<std::wstring> commandLineWords() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> result;
  if (!words) return result;
  for (int at = 1; at < count; ++at) result.emplace_back(words[at]);
  LocalFree(words);
  return result;
}

// Reports the service running, then serves COM clients until the stop control.
HRESULT runService() {
  setState(SERVICE_RUNNING);
  // Each time the loop invokes the callback, it logs and reports SERVICE_RUNNING again.
  return module().loop.run(ComServerLoop::Mode::Service, [] {
    EventLog::report(L"Service started/resumed");
    setState(SERVICE_RUNNING);
  });
}

void frameworkServiceMain() {
  Module& m = module();
  m.status.dwCurrentState = SERVICE_START_PENDING;
  // Registration must come before any status report; on failure nothing can be reported, so it
  // just returns.
  m.statusHandle = RegisterServiceCtrlHandlerExW(m.name.c_str(), handler, nullptr);
  if (!m.statusHandle) {
    EventLog::report(L"Handler not installed");
    return;
  }
  setState(SERVICE_START_PENDING);
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // RPC_E_CHANGED_MODE is tolerated only while Mscoree.dll is loaded; any other failure returns
  // with START_PENDING as the last reported state.
  if (FAILED(initialized) && (initialized != RPC_E_CHANGED_MODE || !GetModuleHandleW(L"Mscoree.dll"))) return;
  m.comInitialized = SUCCEEDED(initialized);
  VolumeDeviceNotificator::setServiceHandle(reinterpret_cast<uintptr_t>(m.statusHandle));
  // The loop's HRESULT becomes the exit code reported with SERVICE_STOPPED and returned by entry
  // once the dispatcher returns.
  m.status.dwWin32ExitCode = static_cast<DWORD>(runService());
  if (m.comInitialized) CoUninitialize();
  setState(SERVICE_STOPPED);
  EventLog::report(L"Service stopped");
}

void WINAPI serviceMain(DWORD count, LPWSTR* arguments) {
  std::vector<std::u16string> words;
  // The reinterpret_cast relies on wchar_t being 16 bits, as it is on Windows.
  for (DWORD at = 0; at < count; ++at) words.emplace_back(reinterpret_cast<const char16_t*>(arguments[at]));
  const OptionMap options(words, u'-', 0);
  App::startup(options);
  // A port that fails to start is only logged; the service still runs.
  if (!module().port.start(nullptr)) debugLog(u"ServiceMain: error LpcThread not started\n");
  debugLog(u"ServiceMain: started OK\n");
  frameworkServiceMain();
}

void onStop() {
  Module& m = module();
  // Stopping the loop makes runService return, and frameworkServiceMain then reports
  // SERVICE_STOPPED.
  setState(SERVICE_STOP_PENDING);
  App::stopMounts();
  m.loop.stop();
  m.port.stop();
  debugLog(u"ServiceMain: OnStop OK\n");
  App::shutdown();
}

// Unlike onStop, this reports no pending state and does not stop the COM loop.
void onShutdown() {
  App::stopMounts();
  module().port.stop();
  debugLog(u"ServiceMain: OnShutdown OK\n");
  App::shutdown();
}

// The registration commands, or the service, or a plain local server.
int entry() {
  std::vector<std::string> words;
  for (const std::wstring& word : commandLineWords()) {
    words.push_back(wide::toUtf8(std::u16string(reinterpret_cast<const char16_t*>(word.c_str()))));
  }
  const ServiceCommand command = parseServiceCommand(words);
  Module& m = module();
  // Any command other than Serve is the Registrar's, and its result ends the process.
  if (command != ServiceCommand::Serve) return Registrar(programPath(), m.name).run(command);

  RegistryKey appId;
  const LSTATUS opened =
      RegistryKey::open(HKEY_CLASSES_ROOT, std::wstring(L"AppID\\") + ClassRegistration::kAppId, KEY_READ, appId);
  if (opened != ERROR_SUCCESS) return static_cast<int>(opened);
  std::wstring localService;
  // A readable LocalService value selects service mode; otherwise the process runs as a console
  // local server.
  if (appId.getString(L"LocalService", kMaxLocalService, localService) == ERROR_SUCCESS) {
    SERVICE_TABLE_ENTRYW table[] = {{m.name.data(), serviceMain}, {nullptr, nullptr}};
    // Blocks until the service stops, so the exit code read next is the one frameworkServiceMain
    // stored.
    if (!StartServiceCtrlDispatcherW(table)) return static_cast<int>(GetLastError());
    return static_cast<int>(m.status.dwWin32ExitCode);
  }
  EventLog::setToConsole(true);
  return runLocalServer();
}

}  // namespace

// Unlike the service path, any CoInitializeEx failure is returned as is.
HRESULT runLocalServer() {
  const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(initialized)) return initialized;
  const HRESULT result = module().loop.run(ComServerLoop::Mode::LocalServer, [] {});
  CoUninitialize();
  return result;
}

int main() {
  TimerTaskThread::start();  // the watchdog runs from the process's start
  const int exitCode = entry();
  TimerTaskThread::stop();
  return exitCode;
}

// Answers NO_ERROR to every control, including unknown ones; pause, continue and interrogate
// change nothing.
DWORD WINAPI handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP: onStop(); break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE: break;
    case SERVICE_CONTROL_SHUTDOWN: onShutdown(); break;
    case SERVICE_CONTROL_DEVICEEVENT:
      VolumeDeviceNotificator::processDevice(eventType, static_cast<const uint8_t*>(eventData));
      break;
    default: EventLog::report(L"Bad service request"); break;
  }
  return NO_ERROR;
}

}  // namespace ServiceModule
