// setupapi.dll for usbscan.exe under the harness: put beside usbscan.exe
// and preferred to the system's (WINEDLLOVERRIDES=setupapi=n,b), it is
// loaded as usbscan.exe's own import, and before usbscan's main runs it
// rewrites usbscan.exe's import slots with the harness's shims
// (harness_shims.cpp): usbscan's copy of the scan then reads the machine
// that the topology file named by VORN_HARNESS_TOPOLOGY describes, through
// its real imports, SetupAPI and kernel32's alike. Its own exports are the
// functions usbscan.exe imports from SetupAPI, which the rewritten slots
// never reach; should one be called, it fails. When the process ends, what
// the scan left open is written to standard error ("harness: ...").
#define _SETUPAPI_
#include "harness_shims.h"

#include <setupapi.h>
#include <devpropdef.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "text/text_convert.h"

namespace {

using namespace vorn;
using namespace vorn::harness;

Stack* g_stack = nullptr;

void Say(const std::string& line) {
    const std::string text = "harness: " + line + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Start() {
    wchar_t wide[4096];
    const DWORD length = ::GetEnvironmentVariableW(L"VORN_HARNESS_TOPOLOGY", wide, 4096);
    if (length == 0 || length >= 4096) {
        Say("VORN_HARNESS_TOPOLOGY names no topology file");
        return;
    }
    const std::string path = Utf16ToUtf8(reinterpret_cast<const USB_WCHAR*>(wide), length);
    try {
        std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
        const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        g_stack = new Stack();
        g_stack->sim.reset(new sim::SimPlatform(sim::ParseTopology(json, path)));
    } catch (const std::exception& error) {
        Say(std::string("the topology cannot be read: ") + error.what());
        return;
    }
    BeginShimmedScan(*g_stack, Injection());
    const int patched = PatchServedImports(::GetModuleHandleW(nullptr));
    if (patched <= 0) Say("usbscan.exe's import slots could not be rewritten");
}

void Finish() {
    if (!g_stack) return;
    const sim::Account account = g_stack->sim->GetAccount();
    Outcome outcome;
    outcome.misuses = account.misuses;
    EndShimmedScan(account, &outcome);
    if (account.lists || account.handles || outcome.blocks) {
        Say("left open: " + std::to_string(account.lists) + " lists, " + std::to_string(account.handles) +
            " handles, " + std::to_string(outcome.blocks) + " blocks");
    }
    for (const std::string& misuse : outcome.misuses) Say("misuse: " + misuse);
}

BOOL NotReached() {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) Start();
    if (reason == DLL_PROCESS_DETACH) Finish();
    return TRUE;
}

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID*, PCWSTR, HWND, DWORD) {
    NotReached();
    return INVALID_HANDLE_VALUE;
}
WINBOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                           PSP_DEVICE_INTERFACE_DATA) {
    return NotReached();
}
WINBOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO, DWORD, PSP_DEVINFO_DATA) { return NotReached(); }
WINBOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD,
                                                PSP_DEVINFO_DATA) {
    return NotReached();
}
WINBOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD,
                                                 PDWORD) {
    return NotReached();
}
WINBOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO, PSP_DEVINFO_DATA, PWSTR, DWORD, PDWORD) {
    return NotReached();
}
WINBOOL WINAPI SetupDiGetDevicePropertyW(HDEVINFO, PSP_DEVINFO_DATA, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE,
                                         DWORD, PDWORD, DWORD) {
    return NotReached();
}
WINBOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO) { return NotReached(); }

}  // extern "C"
