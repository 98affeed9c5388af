// The shims the harnesses put into a shipped DLL's import slots, and the
// patching itself: every SetupAPI call, CreateFileW, DeviceIoControl,
// CloseHandle, GlobalAlloc and GlobalFree of the DLL lands in a shim with
// the SDK's own prototype, which answers from the simulated platform and
// passes its error on with SetLastError; the DLL's Windows platform reads it
// with the real GetLastError. The simulated platform's lists and handles are
// handed to the DLL as real handles (event objects), so they never collide
// with the run-time's own. An import the harness neither serves nor knows as
// the run-time's stops it before any scan.
#include "harness_shims.h"

#include <setupapi.h>
#include <devpropdef.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::harness;

// What the scan in progress runs on, and what the shims keep of it.
struct State {
    Stack* stack = nullptr;
    std::map<HANDLE, std::uintptr_t> lists;    // real handle -> simulated list
    std::map<HANDLE, std::uintptr_t> handles;  // real handle -> simulated handle
    std::set<HGLOBAL> blocks;
    uint64_t allocations = 0;
    uint64_t failAllocation = 0;
    std::vector<std::string> misuses;
} g;

void Misuse(const std::string& what) {
    if (g.misuses.size() < 16) g.misuses.push_back("harness: " + what);
}

UsbPlatform& Platform() { return g.stack->platform(); }

// The platform's failure, as the system would leave it.
template <typename T>
T Failed(T value) {
    ::SetLastError(static_cast<DWORD>(Platform().GetLastError()));
    return value;
}

BOOL Refuse(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

// Event objects stand for what the simulated platform hands out; the ones
// given back wait in a pool for the next scan, so a scan costs the system
// no new objects once the pool holds as many as one scan keeps open.
std::vector<HANDLE> g_pool;

HANDLE Map(std::map<HANDLE, std::uintptr_t>& table, std::uintptr_t simulated) {
    HANDLE real = nullptr;
    if (!g_pool.empty()) {
        real = g_pool.back();
        g_pool.pop_back();
    } else {
        real = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    if (!real) {
        Misuse("no event object for a handle");
        return INVALID_HANDLE_VALUE;
    }
    table[real] = simulated;
    return real;
}

void Unmap(std::map<HANDLE, std::uintptr_t>& table, HANDLE real) {
    table.erase(real);
    g_pool.push_back(real);
}

bool Lookup(const std::map<HANDLE, std::uintptr_t>& table, HANDLE real, std::uintptr_t* simulated) {
    auto found = table.find(real);
    if (found == table.end()) return false;
    *simulated = found->second;
    return true;
}

bool ListOf(HDEVINFO real, DevInfoList* list) {
    if (Lookup(g.lists, real, list)) return true;
    Misuse("a device list that was not handed out");
    return false;
}

SpDevinfoData* Copy(const SP_DEVINFO_DATA* from, SpDevinfoData* to) {
    if (!from) return nullptr;
    std::memcpy(to, from, sizeof *to);
    return to;
}

WINBOOL WINAPI ShimSetupDiDestroyDeviceInfoList(HDEVINFO real);

HDEVINFO WINAPI ShimSetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags) {
    if (!classGuid) {
        Misuse("SetupDiGetClassDevsW without a class");
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (enumerator || parent) Misuse("SetupDiGetClassDevsW with an enumerator or a window");
    const DevInfoList list = Platform().GetClassDevs(*classGuid, flags);
    if (list == kInvalidDevInfo) return Failed(INVALID_HANDLE_VALUE);
    return Map(g.lists, list);
}

WINBOOL WINAPI ShimSetupDiEnumDeviceInterfaces(HDEVINFO real, PSP_DEVINFO_DATA devInfo, const GUID* guid, DWORD index,
                                               PSP_DEVICE_INTERFACE_DATA data) {
    DevInfoList list;
    if (!ListOf(real, &list)) return Refuse(ERROR_INVALID_HANDLE);
    if (!guid || !data) return Refuse(ERROR_INVALID_PARAMETER);
    SpDevinfoData device;
    SpDeviceInterfaceData interfaceData;
    std::memcpy(&interfaceData, data, sizeof interfaceData);
    const bool ok = Platform().EnumDeviceInterfaces(list, Copy(devInfo, &device), *guid, index, &interfaceData);
    std::memcpy(data, &interfaceData, sizeof interfaceData);
    return ok ? TRUE : Failed(FALSE);
}

WINBOOL WINAPI ShimSetupDiEnumDeviceInfo(HDEVINFO real, DWORD index, PSP_DEVINFO_DATA devInfo) {
    DevInfoList list;
    if (!ListOf(real, &list)) return Refuse(ERROR_INVALID_HANDLE);
    if (!devInfo) return Refuse(ERROR_INVALID_PARAMETER);
    SpDevinfoData device;
    Copy(devInfo, &device);
    const bool ok = Platform().EnumDeviceInfo(list, index, &device);
    std::memcpy(devInfo, &device, sizeof device);
    return ok ? TRUE : Failed(FALSE);
}

WINBOOL WINAPI ShimSetupDiGetDeviceInterfaceDetailW(HDEVINFO real, PSP_DEVICE_INTERFACE_DATA data,
                                                    PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                                    PDWORD requiredSize, PSP_DEVINFO_DATA devInfo) {
    DevInfoList list;
    if (!ListOf(real, &list)) return Refuse(ERROR_INVALID_HANDLE);
    if (!data) return Refuse(ERROR_INVALID_PARAMETER);
    SpDeviceInterfaceData interfaceData;
    std::memcpy(&interfaceData, data, sizeof interfaceData);
    SpDevinfoData device;
    uint32_t required = 0;
    const bool ok = Platform().GetDeviceInterfaceDetail(list, &interfaceData, detail, detailSize,
                                                        requiredSize ? &required : nullptr, Copy(devInfo, &device));
    if (requiredSize) *requiredSize = required;
    if (devInfo) std::memcpy(devInfo, &device, sizeof device);
    return ok ? TRUE : Failed(FALSE);
}

WINBOOL WINAPI ShimSetupDiGetDeviceRegistryPropertyW(HDEVINFO real, PSP_DEVINFO_DATA devInfo, DWORD property,
                                                     PDWORD regType, PBYTE buffer, DWORD bufferSize,
                                                     PDWORD requiredSize) {
    DevInfoList list;
    if (!ListOf(real, &list)) return Refuse(ERROR_INVALID_HANDLE);
    SpDevinfoData device;
    uint32_t type = 0;
    uint32_t required = 0;
    if (g.stack->sim->IsDescribingProperty(list, property)) {
        // Read to describe a device, aside of the scan's requests.
        const uint32_t error = g.stack->sim->GetDescribingProperty(list, Copy(devInfo, &device), property, &type,
                                                                    buffer, bufferSize, &required);
        if (regType) *regType = type;
        if (requiredSize) *requiredSize = required;
        return error == 0 ? TRUE : Refuse(error);
    }
    const bool ok = Platform().GetDeviceRegistryProperty(list, Copy(devInfo, &device), property, regType ? &type : nullptr,
                                                         buffer, bufferSize, requiredSize ? &required : nullptr);
    if (regType) *regType = type;
    if (requiredSize) *requiredSize = required;
    return ok ? TRUE : Failed(FALSE);
}

WINBOOL WINAPI ShimSetupDiGetDeviceInstanceIdW(HDEVINFO real, PSP_DEVINFO_DATA devInfo, PWSTR buffer,
                                               DWORD bufferUnits, PDWORD requiredUnits) {
    DevInfoList list;
    if (!ListOf(real, &list)) return Refuse(ERROR_INVALID_HANDLE);
    SpDevinfoData device;
    uint32_t required = 0;
    const uint32_t error =
        g.stack->sim->GetDeviceInstanceId(list, Copy(devInfo, &device), buffer, bufferUnits, &required);
    if (requiredUnits) *requiredUnits = required;
    return error == 0 ? TRUE : Refuse(error);
}

WINBOOL WINAPI ShimSetupDiGetDevicePropertyW(HDEVINFO real, PSP_DEVINFO_DATA devInfo, const DEVPROPKEY* key,
                                             DEVPROPTYPE* type, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize,
                                             DWORD flags) {
    static const DEVPROPKEY kBusReportedDeviceDesc = {
        {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};
    DevInfoList list;
    if (!ListOf(real, &list)) return Refuse(ERROR_INVALID_HANDLE);
    if (!key || !type || flags != 0) {
        Misuse("SetupDiGetDevicePropertyW without a key or type, or with flags");
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    if (std::memcmp(key, &kBusReportedDeviceDesc, sizeof *key) != 0) return Refuse(ERROR_NOT_FOUND);
    SpDevinfoData device;
    uint32_t required = 0;
    const uint32_t error =
        g.stack->sim->GetBusReportedDescription(list, Copy(devInfo, &device), buffer, bufferSize, &required);
    *type = DEVPROP_TYPE_STRING;
    if (requiredSize) *requiredSize = required;
    return error == 0 ? TRUE : Refuse(error);
}

WINBOOL WINAPI ShimSetupDiDestroyDeviceInfoList(HDEVINFO real) {
    DevInfoList list;
    if (!ListOf(real, &list)) return Refuse(ERROR_INVALID_HANDLE);
    Unmap(g.lists, real);
    return Platform().DestroyDeviceInfoList(list) ? TRUE : Failed(FALSE);
}

HANDLE WINAPI ShimCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (security || templateFile) Misuse("CreateFileW with security attributes or a template");
    const Handle handle = Platform().CreateFile(path, access, share, disposition, flags);
    if (handle == kInvalidHandle) return Failed(INVALID_HANDLE_VALUE);
    return Map(g.handles, handle);
}

WINBOOL WINAPI ShimDeviceIoControl(HANDLE real, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                   LPDWORD returned, LPOVERLAPPED overlapped) {
    std::uintptr_t handle;
    if (!Lookup(g.handles, real, &handle)) {
        Misuse("DeviceIoControl on a handle that was not handed out");
        return Refuse(ERROR_INVALID_HANDLE);
    }
    // Synchronous without OVERLAPPED: the system needs the count's room.
    if (overlapped || !returned) {
        Misuse("DeviceIoControl with an OVERLAPPED or without room for the count");
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    uint32_t count = 0;
    if (code == kIoctlUsbGetNodeConnectionInformationExV2 || code == kIoctlUsbGetDescriptorFromNodeConnection) {
        // Sent to describe a port, aside of the scan's requests.
        const uint32_t error = g.stack->sim->AnswerPortRequest(handle, code, in, inSize, out, outSize, &count);
        *returned = count;
        return error == 0 ? TRUE : Refuse(error);
    }
    const bool ok = Platform().DeviceIoControl(handle, code, in, inSize, out, outSize, &count);
    *returned = count;
    return ok ? TRUE : Failed(FALSE);
}

WINBOOL WINAPI ShimCloseHandle(HANDLE real) {
    std::uintptr_t handle;
    if (Lookup(g.handles, real, &handle)) {
        Unmap(g.handles, real);
        return Platform().CloseHandle(handle) ? TRUE : Failed(FALSE);
    }
    if (Lookup(g.lists, real, &handle)) {
        Misuse("CloseHandle on a device list");
        return Refuse(ERROR_INVALID_HANDLE);
    }
    // The run-time's own (its threads' and locks' events).
    return ::CloseHandle(real);
}

HGLOBAL WINAPI ShimGlobalAlloc(UINT flags, SIZE_T bytes) {
    if (flags & GMEM_MOVEABLE) Misuse("a moveable global block");
    if (g.stack && ++g.allocations == g.failAllocation) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HGLOBAL block = ::GlobalAlloc(flags, bytes);
    if (block) g.blocks.insert(block);
    return block;
}

HGLOBAL WINAPI ShimGlobalFree(HGLOBAL block) {
    if (!block) return nullptr;
    if (g.blocks.erase(block) == 0) {
        Misuse("GlobalFree of a block that was not handed out");
        ::SetLastError(ERROR_INVALID_HANDLE);
        return block;
    }
    return ::GlobalFree(block);
}

// Each shim has its namesake's type, as the SDK declares it.
#define VORN_SERVED(dll, name) {dll, #name, reinterpret_cast<void*>(&Shim##name)}
#define VORN_SAME_TYPE(name) \
    static_assert(std::is_same<decltype(&Shim##name), decltype(&::name)>::value, #name)
VORN_SAME_TYPE(SetupDiGetClassDevsW);
VORN_SAME_TYPE(SetupDiEnumDeviceInterfaces);
VORN_SAME_TYPE(SetupDiEnumDeviceInfo);
VORN_SAME_TYPE(SetupDiGetDeviceInterfaceDetailW);
VORN_SAME_TYPE(SetupDiGetDeviceRegistryPropertyW);
VORN_SAME_TYPE(SetupDiGetDeviceInstanceIdW);
VORN_SAME_TYPE(SetupDiGetDevicePropertyW);
VORN_SAME_TYPE(SetupDiDestroyDeviceInfoList);
VORN_SAME_TYPE(CreateFileW);
VORN_SAME_TYPE(DeviceIoControl);
VORN_SAME_TYPE(CloseHandle);
VORN_SAME_TYPE(GlobalAlloc);
VORN_SAME_TYPE(GlobalFree);

struct Served {
    const char* dll;
    const char* name;
    void* shim;
};
const Served kServed[] = {
    VORN_SERVED("setupapi.dll", SetupDiGetClassDevsW),
    VORN_SERVED("setupapi.dll", SetupDiEnumDeviceInterfaces),
    VORN_SERVED("setupapi.dll", SetupDiEnumDeviceInfo),
    VORN_SERVED("setupapi.dll", SetupDiGetDeviceInterfaceDetailW),
    VORN_SERVED("setupapi.dll", SetupDiGetDeviceRegistryPropertyW),
    VORN_SERVED("setupapi.dll", SetupDiGetDeviceInstanceIdW),
    VORN_SERVED("setupapi.dll", SetupDiGetDevicePropertyW),
    VORN_SERVED("setupapi.dll", SetupDiDestroyDeviceInfoList),
    VORN_SERVED("kernel32.dll", CreateFileW),
    VORN_SERVED("kernel32.dll", DeviceIoControl),
    VORN_SERVED("kernel32.dll", CloseHandle),
    VORN_SERVED("kernel32.dll", GlobalAlloc),
    VORN_SERVED("kernel32.dll", GlobalFree),
};

// What the DLL may import from the system without the harness serving it:
// the text conversions and the module-path test the scan makes itself, the
// last-error code, and the compiler's run-time (threads, locks, unwinding,
// start-up). Everything of msvcrt.dll is the C run-time's.
const char* const kKernelPassThrough[] = {
    "GetLastError", "SetLastError", "WideCharToMultiByte", "MultiByteToWideChar", "GetModuleHandleW",
    "GetModuleFileNameW", "IsDBCSLeadByteEx",
    "AddVectoredExceptionHandler", "CreateEventA", "CreateSemaphoreA", "DeleteCriticalSection", "DuplicateHandle",
    "EnterCriticalSection", "FormatMessageA", "FreeLibrary", "GetCurrentProcess", "GetCurrentProcessId",
    "GetCurrentThread", "GetCurrentThreadId", "GetHandleInformation", "GetModuleHandleA", "GetProcAddress",
    "GetProcessAffinityMask", "GetSystemTimeAsFileTime", "GetThreadContext", "GetThreadPriority", "GetTickCount64",
    "InitializeCriticalSection", "IsDebuggerPresent", "LeaveCriticalSection", "LoadLibraryA", "LoadLibraryW",
    "LocalFree", "OpenProcess", "OutputDebugStringA", "RaiseException", "ReleaseSemaphore",
    "RemoveVectoredExceptionHandler", "ResetEvent", "ResumeThread", "SetEvent", "SetProcessAffinityMask",
    "SetThreadContext", "SetThreadPriority", "Sleep", "SuspendThread", "TlsAlloc", "TlsGetValue", "TlsSetValue",
    "TryEnterCriticalSection", "VirtualProtect", "VirtualQuery", "WaitForMultipleObjects", "WaitForSingleObject",
    // x86-64: the unwinder of the table-based exception handling.
    "RtlCaptureContext", "RtlLookupFunctionEntry", "RtlUnwindEx", "RtlVirtualUnwind", "__C_specific_handler",
};

// The stack protector's guard, seeded from the system's random numbers
// when the DLL is loaded.
const char* const kAdvapiPassThrough[] = {"CryptAcquireContextA", "CryptGenRandom", "CryptReleaseContext"};

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

bool PatchImportsOf(HMODULE module, const std::set<std::string>& withheld, std::string* unserved, int* patched,
                    const std::set<std::string>& kernelAlsoKnown, bool servedOnly = false) {
    unsigned char* base = reinterpret_cast<unsigned char*>(module);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const IMAGE_IMPORT_DESCRIPTOR* descriptor =
        reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
    struct Slot {
        void** at;
        void* shim;
    };
    std::vector<Slot> slots;
    std::set<std::string> servedSeen;
    for (; descriptor->Name != 0; ++descriptor) {
        const std::string dll = Lower(reinterpret_cast<const char*>(base + descriptor->Name));
        if (descriptor->OriginalFirstThunk == 0) {
            *unserved += " " + dll + ":(no names)";
            continue;
        }
        const IMAGE_THUNK_DATA* names =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        void** iat = reinterpret_cast<void**>(base + descriptor->FirstThunk);
        for (std::size_t i = 0; names[i].u1.AddressOfData != 0; ++i) {
            if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) {
                *unserved += " " + dll + ":#" + std::to_string(IMAGE_ORDINAL(names[i].u1.Ordinal));
                continue;
            }
            const std::string name = reinterpret_cast<const char*>(
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData)->Name);
            void* shim = nullptr;
            for (const Served& served : kServed) {
                if (dll == served.dll && name == served.name && withheld.count(name) == 0) shim = served.shim;
            }
            if (shim) {
                slots.push_back(Slot{&iat[i], shim});
                servedSeen.insert(name);
                continue;
            }
            bool known = dll == "msvcrt.dll" && withheld.count(name) == 0;
            if (dll == "kernel32.dll") {
                for (const char* pass : kKernelPassThrough) known = known || name == pass;
                known = known || kernelAlsoKnown.count(name) != 0;
            }
            known = known || kernelAlsoKnown.count(dll + ":" + name) != 0;
            if (dll == "advapi32.dll") {
                for (const char* pass : kAdvapiPassThrough) known = known || name == pass;
            }
            if (!known) *unserved += " " + dll + ":" + name;
        }
    }
    if (!unserved->empty() && !servedOnly) return false;
    for (const Slot& slot : slots) {
        DWORD old = 0;
        if (!::VirtualProtect(slot.at, sizeof(void*), PAGE_READWRITE, &old)) return false;
        *slot.at = slot.shim;
        ::VirtualProtect(slot.at, sizeof(void*), old, &old);
    }
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
    *patched = static_cast<int>(slots.size());
    return true;
}

bool InModuleOf(HMODULE module, const void* address) {
    const unsigned char* base = reinterpret_cast<const unsigned char*>(module);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const unsigned char* at = static_cast<const unsigned char*>(address);
    return at >= base && at < base + nt->OptionalHeader.SizeOfImage;
}

}  // namespace

namespace vorn {
namespace harness {

void BeginShimmedScan(Stack& stack, const Injection& injection) {
    g.stack = &stack;
    g.allocations = 0;
    g.failAllocation = injection.kind == Injection::FailBlock ? injection.n : 0;
    g.misuses.clear();
}

void StopShimming() { g.stack = nullptr; }

uint64_t ShimmedAllocations() { return g.allocations; }

void EndShimmedScan(const sim::Account& account, Outcome* outcome) {
    outcome->blocks = static_cast<long>(g.blocks.size());
    // The real handles standing for what is still open.
    if (g.lists.size() != static_cast<std::size_t>(account.lists) ||
        g.handles.size() != static_cast<std::size_t>(account.handles)) {
        Misuse("the handles handed out do not match what the platform holds open");
    }
    outcome->misuses.insert(outcome->misuses.end(), g.misuses.begin(), g.misuses.end());
    for (auto& entry : g.lists) g_pool.push_back(entry.first);
    for (auto& entry : g.handles) g_pool.push_back(entry.first);
    g.lists.clear();
    g.handles.clear();
    for (HGLOBAL block : g.blocks) ::GlobalFree(block);
    g.blocks.clear();
    g.stack = nullptr;
}

bool PatchImports(HMODULE module, const std::set<std::string>& withheld, std::string* unserved, int* patched,
                  const std::set<std::string>& kernelAlsoKnown) {
    return PatchImportsOf(module, withheld, unserved, patched, kernelAlsoKnown);
}

int PatchServedImports(HMODULE module) {
    std::string unserved;
    int patched = 0;
    if (!PatchImportsOf(module, std::set<std::string>(), &unserved, &patched, std::set<std::string>(), true)) return -1;
    return patched;
}

bool InModule(HMODULE module, const void* address) { return InModuleOf(module, address); }

}  // namespace harness
}  // namespace vorn
