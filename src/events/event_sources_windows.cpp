// Event sources of Windows: the configuration
// manager's device-instance notifications (every USB device, with a driver
// or without one, and no window), device-interface notifications on a
// message-only window where those are missing (before Windows 8, Wine), and
// a folder's change notification for a topology file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <cfgmgr32.h>
#include <dbt.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>

#include "events/event_sources.h"
#include "events/event_sources_platform.h"

namespace vorn {
namespace events {
namespace {

using Clock = std::chrono::steady_clock;

DWORD WaitTime(bool limited, Clock::time_point limit) {
    if (!limited) return INFINITE;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<DWORD>(ms);
}

// The USB device and hub interface classes (usbiodef.h).
const GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kUsbHubInterface = {0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
const wchar_t kWindowClass[] = L"VornUsbScanWatch";

// Set by the window procedure, read by the wait that dispatched the
// message, both on the one thread that owns the window.
bool g_deviceChanged = false;

LRESULT CALLBACK WatchWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        if (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) g_deviceChanged = true;
        return TRUE;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

class DeviceNotificationSource : public EventSource {
public:
    explicit DeviceNotificationSource(Waker& waker) : m_waker(waker) {}
    std::string Open() {
        HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = WatchWindowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kWindowClass;
        if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return "no window class, error " + std::to_string(::GetLastError());
        m_window = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
        if (!m_window) return "no message window, error " + std::to_string(::GetLastError());
        for (const GUID* guid : {&kUsbDeviceInterface, &kUsbHubInterface}) {
            DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = *guid;
            HDEVNOTIFY handle = ::RegisterDeviceNotificationW(m_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            if (!handle) return "device notifications refused, error " + std::to_string(::GetLastError());
            m_notifications[m_count++] = handle;
        }
        return std::string();
    }
    ~DeviceNotificationSource() override {
        for (int i = 0; i < m_count; ++i) ::UnregisterDeviceNotification(m_notifications[i]);
        if (m_window) ::DestroyWindow(m_window);
    }

    Wake Wait(long timeoutMs) override {
        const bool limited = timeoutMs >= 0;
        const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
        for (;;) {
            if (m_waker.Raised()) return Wake::Stop;
            // Messages already queued first: a wait only reports new ones.
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
            if (g_deviceChanged) {
                g_deviceChanged = false;
                return Wake::Event;
            }
            HANDLE stopEvent = static_cast<HANDLE>(m_waker.Event());
            DWORD result = ::MsgWaitForMultipleObjects(1, &stopEvent, FALSE, WaitTime(limited, limit), QS_ALLINPUT);
            if (result == WAIT_OBJECT_0 || m_waker.Raised()) return Wake::Stop;
            if (result == WAIT_TIMEOUT) return Wake::Timeout;
            if (result == WAIT_FAILED) {
                // Nothing to wait on: a pause, so that a caller that waits
                // again does not spin.
                ::Sleep(10);
                return Wake::Timeout;
            }
        }
    }
    std::string Describe() const override { return "Windows device-interface notifications (USB devices and hubs)"; }

private:
    Waker& m_waker;
    HWND m_window = nullptr;
    HDEVNOTIFY m_notifications[2] = {};
    int m_count = 0;
};

// The calls of cfgmgr32.dll, looked up at run time: Windows 7 has none.
ConfigManagerNotifications g_testCalls = {};
bool g_useTestCalls = false;

ConfigManagerNotifications SystemCalls() {
    ConfigManagerNotifications calls = {};
    if (g_useTestCalls) return g_testCalls;
    HMODULE module = ::LoadLibraryW(L"cfgmgr32.dll");
    if (!module) return calls;
    // The module stays loaded for the process: a callback may still run on
    // the system's thread while the source that registered it unregisters.
    calls.registerNotification = reinterpret_cast<decltype(calls.registerNotification)>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CM_Register_Notification")));
    calls.unregisterNotification = reinterpret_cast<decltype(calls.unregisterNotification)>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CM_Unregister_Notification")));
    return calls;
}

// Whether a notification is about a USB device: its instance ID begins
// "USB\" (a device, a hub, a composite device's interface). The text is the
// system's, bounded by the size it gave.
bool IsUsbInstance(const CM_NOTIFY_EVENT_DATA* data, DWORD size) {
    const std::size_t start = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInstance.InstanceId);
    if (!data || size < start + 4 * sizeof(WCHAR) || data->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE) {
        return false;
    }
    const WCHAR* id = data->u.DeviceInstance.InstanceId;
    const wchar_t prefix[] = L"USB\\";
    for (int i = 0; i < 4; ++i) {
        WCHAR c = id[i];
        if (c >= L'a' && c <= L'z') c = static_cast<WCHAR>(c - L'a' + L'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Every device instance's arrival (enumerated: also a board whose driver
// never starts), start (its driver is there: a board gets configured) and
// removal. The system calls back on a thread of its own; the callback only
// sets an event that the watch waits on.
class DeviceInstanceSource : public EventSource {
public:
    explicit DeviceInstanceSource(Waker& waker) : m_waker(waker) {}
    std::string Open() {
        m_calls = SystemCalls();
        if (!m_calls.registerNotification || !m_calls.unregisterNotification) {
            return "CM_Register_Notification is missing (Windows 8 and later have it)";
        }
        m_changed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!m_changed) return "no event, error " + std::to_string(::GetLastError());
        CM_NOTIFY_FILTER filter = {};
        filter.cbSize = sizeof filter;
        filter.Flags = CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES;
        filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE;
        const CONFIGRET result = m_calls.registerNotification(&filter, this, &DeviceInstanceSource::Notified, &m_handle);
        if (result != CR_SUCCESS) {
            m_handle = nullptr;
            return "device-instance notifications refused, configuration manager result " + std::to_string(result);
        }
        return std::string();
    }
    ~DeviceInstanceSource() override {
        // Returns once no callback runs any more, so the event outlives them.
        if (m_handle) m_calls.unregisterNotification(m_handle);
        if (m_changed) ::CloseHandle(m_changed);
    }

    Wake Wait(long timeoutMs) override {
        HANDLE handles[2] = {static_cast<HANDLE>(m_waker.Event()), m_changed};
        if (m_waker.Raised()) return Wake::Stop;
        const DWORD result = ::WaitForMultipleObjects(2, handles, FALSE, timeoutMs < 0 ? INFINITE
                                                                                    : static_cast<DWORD>(timeoutMs));
        if (result == WAIT_OBJECT_0 || m_waker.Raised()) return Wake::Stop;
        if (result == WAIT_OBJECT_0 + 1) return Wake::Event;
        if (result == WAIT_FAILED) ::Sleep(10);
        return Wake::Timeout;
    }
    std::string Describe() const override {
        return "Windows device-instance notifications (every USB device, with or without a driver)";
    }

private:
    static DWORD CALLBACK Notified(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                   PCM_NOTIFY_EVENT_DATA data, DWORD size) {
        const bool counts = action == CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED ||
                            action == CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED ||
                            action == CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED;
        if (counts && IsUsbInstance(data, size)) ::SetEvent(static_cast<DeviceInstanceSource*>(context)->m_changed);
        return ERROR_SUCCESS;
    }

    Waker& m_waker;
    ConfigManagerNotifications m_calls = {};
    HANDLE m_changed = nullptr;  // auto reset: a wait consumes every notification before it
    HCMNOTIFICATION m_handle = nullptr;
};

class FolderChangeSource : public EventSource {
public:
    FolderChangeSource(Waker& waker, const std::string& path)
        : m_waker(waker), m_path(path), m_last(FileStamp::Of(path)) {}
    std::string Open() {
        std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
        if (folder.empty()) folder = ".";
        m_change = ::FindFirstChangeNotificationW(
            folder.wstring().c_str(), FALSE,
            FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE);
        if (m_change == INVALID_HANDLE_VALUE) {
            m_change = nullptr;
            return "the folder cannot be watched, error " + std::to_string(::GetLastError());
        }
        return std::string();
    }
    ~FolderChangeSource() override {
        if (m_change) ::FindCloseChangeNotification(m_change);
    }

    Wake Wait(long timeoutMs) override {
        const bool limited = timeoutMs >= 0;
        const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
        for (;;) {
            if (m_waker.Raised()) return Wake::Stop;
            HANDLE handles[2] = {static_cast<HANDLE>(m_waker.Event()), m_change};
            DWORD result = ::WaitForMultipleObjects(2, handles, FALSE, WaitTime(limited, limit));
            if (result == WAIT_OBJECT_0 || m_waker.Raised()) return Wake::Stop;
            if (result == WAIT_FAILED) ::Sleep(10);
            if (result != WAIT_OBJECT_0 + 1) return Wake::Timeout;
            ::FindNextChangeNotification(m_change);
            // The notification is for the whole folder; only this file counts.
            FileStamp now = FileStamp::Of(m_path);
            if (now != m_last) {
                m_last = now;
                return Wake::Event;
            }
        }
    }
    std::string Describe() const override { return m_path + " (folder change notification)"; }

private:
    Waker& m_waker;
    std::string m_path;
    FileStamp m_last;
    HANDLE m_change = nullptr;
};

}  // namespace

void UseConfigManagerNotifications(const ConfigManagerNotifications* calls) {
    g_useTestCalls = calls != nullptr;
    if (calls) g_testCalls = *calls;
}

Wake SleepUnlessStopped(Waker& waker, long timeoutMs) {
    if (waker.Raised()) return Wake::Stop;
    HANDLE event = static_cast<HANDLE>(waker.Event());
    const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    // Without an event the wait is a plain sleep, and the raise is seen at
    // its end.
    if (!event) {
        ::Sleep(wait == INFINITE ? 10 : wait);
        return waker.Raised() ? Wake::Stop : Wake::Timeout;
    }
    DWORD result = ::WaitForSingleObject(event, wait);
    return result == WAIT_OBJECT_0 || waker.Raised() ? Wake::Stop : Wake::Timeout;
}

std::string EventKindMissing(EventKind kind) {
    if (kind == EventKind::Udev || kind == EventKind::Kernel) return "udev and the kernel's uevents exist only on Linux";
    return std::string();
}

std::unique_ptr<EventSource> OpenDeviceEvents(EventKind kind, Waker& waker, long intervalMs,
                                              std::string* fallback, bool anyThread) {
    std::string why;
    if (kind == EventKind::Auto || kind == EventKind::Windows) {
        if (auto source = TryOpen<DeviceInstanceSource>(&why, waker)) return source;
        if (anyThread) {
            why += "; the device-interface notifications come to the thread that opened them";
        } else {
            std::string interfaces;
            if (auto source = TryOpen<DeviceNotificationSource>(&interfaces, waker)) return source;
            why += "; " + interfaces;
        }
    } else if (kind == EventKind::Poll) {
        why = "--events=poll";
    } else {
        why = "udev and kernel uevents exist only on Linux";
    }
    *fallback = why;
    return OpenPolling(waker, intervalMs);
}

std::unique_ptr<EventSource> OpenFileEvents(const std::string& path, Waker& waker, long intervalMs,
                                            std::string* fallback) {
    std::string why;
    if (auto source = TryOpen<FolderChangeSource>(&why, waker, path)) return source;
    *fallback = why;
    return OpenFilePolling(path, waker, intervalMs);
}

}  // namespace events
}  // namespace vorn
