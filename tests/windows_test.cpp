// The Windows build against the system itself: the GUIDs the scan asks for,
// the real platform's calls and last-error codes, the module path and the
// global allocator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "manager/module_path.h"
#include "scan/platform.h"
#include "scan/platform_owners.h"
#include "scan/reply.h"
#include "scan/backends/windows_platform.h"
#include "text/text_convert.h"

#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <hidclass.h>
#include <usbiodef.h>
#undef CreateFile

namespace {

using vorn::WindowsPlatform;

TEST(WindowsSystem, GuidsAreTheSystemHeaders) {
    EXPECT_EQ(std::memcmp(&vorn::kGuidDevinterfaceUsbHostController, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
                          sizeof(GUID)), 0);
    EXPECT_EQ(std::memcmp(&vorn::kGuidDevinterfaceUsbDevice, &GUID_DEVINTERFACE_USB_DEVICE, sizeof(GUID)), 0);
    EXPECT_EQ(std::memcmp(&vorn::kGuidClassUsb, &GUID_DEVCLASS_USB, sizeof(GUID)), 0);
}

TEST(WindowsPlatform, ListsEnumerateToTheirEndAndAreReleased) {
    WindowsPlatform platform;
    for (const USB_GUID* guid : {&vorn::kGuidDevinterfaceUsbHostController, &vorn::kGuidDevinterfaceUsbDevice}) {
        vorn::DevInfoListOwner list(platform,
                                    platform.GetClassDevs(*guid, vorn::kDigcfPresent | vorn::kDigcfDeviceInterface));
        ASSERT_NE(list.get(), vorn::kInvalidDevInfo) << platform.GetLastError();
        uint32_t index = 0;
        for (;; ++index) {
            vorn::SpDeviceInterfaceData data;
            std::memset(&data, 0, sizeof data);
            data.cbSize = vorn::kSpDeviceInterfaceDataSize;
            if (!platform.EnumDeviceInterfaces(list.get(), nullptr, *guid, index, &data)) break;
            EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, guid, sizeof(GUID)), 0);
            uint32_t needed = 0;
            EXPECT_FALSE(platform.GetDeviceInterfaceDetail(list.get(), &data, nullptr, 0, &needed, nullptr));
            EXPECT_GT(needed, vorn::kDetailCbSize);
        }
        EXPECT_EQ(platform.GetLastError(), vorn::kErrorNoMoreItems) << "after " << index << " interfaces";
    }
    // A list without the interface flag is one of devices; it is released the same way.
    vorn::DevInfoList list = platform.GetClassDevs(vorn::kGuidDevinterfaceUsbDevice, vorn::kDigcfPresent);
    ASSERT_NE(list, vorn::kInvalidDevInfo);
    EXPECT_TRUE(platform.DestroyDeviceInfoList(list));
}

// Wine has no USB host controller or USB device, but always its own HID
// devices; their interfaces and properties take the same calls and records
// as the scan's USB ones.
TEST(WindowsPlatform, InterfaceDetailAndPropertiesOfAPresentDevice) {
    WindowsPlatform platform;
    USB_GUID hid;
    std::memcpy(&hid, &GUID_DEVINTERFACE_HID, sizeof hid);
    vorn::DevInfoListOwner list(platform, platform.GetClassDevs(hid, vorn::kDigcfPresent | vorn::kDigcfDeviceInterface));
    ASSERT_NE(list.get(), vorn::kInvalidDevInfo) << platform.GetLastError();
    vorn::SpDeviceInterfaceData data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = vorn::kSpDeviceInterfaceDataSize;
    if (!platform.EnumDeviceInterfaces(list.get(), nullptr, hid, 0, &data)) GTEST_SKIP() << "no HID device present";

    uint32_t needed = 0;
    EXPECT_FALSE(platform.GetDeviceInterfaceDetail(list.get(), &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorInsufficientBuffer);
    ASSERT_GT(needed, vorn::kDetailCbSize);
    std::string block(needed, '\0');
    vorn::WriteU32(&block[0], 0, vorn::kDetailCbSize);
    vorn::SpDevinfoData device;
    std::memset(&device, 0, sizeof device);
    device.cbSize = vorn::kSpDevinfoDataSize;
    ASSERT_TRUE(platform.GetDeviceInterfaceDetail(list.get(), &data, &block[0], needed, nullptr, &device))
        << platform.GetLastError();
    bool terminated = false;
    std::wstring path = vorn::ReadWideText(block.data(), block.size(), vorn::kDetailDevicePathOffset, &terminated);
    EXPECT_TRUE(terminated);
    EXPECT_EQ(path.compare(0, 4, L"\\\\?\\"), 0) << vorn::Utf16ToUtf8(path);
    const USB_GUID none = {};
    EXPECT_FALSE(vorn::GuidEqual(device.ClassGuid, none));

    // The device record came back whole: its properties read through it.
    unsigned char property[513];
    std::memset(property, 0, sizeof property);
    uint32_t type = 0;
    uint32_t size = 0;
    ASSERT_TRUE(platform.GetDeviceRegistryProperty(list.get(), &device, vorn::kSpdrpHardwareId, &type, property,
                                                   sizeof property, &size))
        << platform.GetLastError();
    EXPECT_EQ(type, vorn::kRegMultiSz);
    EXPECT_FALSE(vorn::ReadWideText(property, sizeof property, 0).empty());
    ASSERT_TRUE(platform.GetDeviceRegistryProperty(list.get(), &device, vorn::kSpdrpDriver, &type, property,
                                                   sizeof property, nullptr));
    EXPECT_EQ(type, vorn::kRegSz);
    // Too small a buffer: refused, with the size it needs.
    EXPECT_FALSE(platform.GetDeviceRegistryProperty(list.get(), &device, vorn::kSpdrpHardwareId, nullptr, property,
                                                    2, &size));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorInsufficientBuffer);
    EXPECT_GT(size, 2u);
}

TEST(WindowsPlatform, FilesOpenWithTheScansArgumentsAndFailuresKeepTheirCode) {
    WindowsPlatform platform;
    const uint32_t access = vorn::kGenericRead | vorn::kGenericWrite;
    const uint32_t share = vorn::kFileShareRead | vorn::kFileShareWrite;

    EXPECT_EQ(platform.CreateFile(L"\\\\.\\VornNoSuchDevice", access, share, vorn::kOpenExisting, 0),
              vorn::kInvalidHandle);
    ::SetLastError(0);  // whatever runs in between, the failure's code stays
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorFileNotFound);

    wchar_t directory[MAX_PATH];
    wchar_t path[MAX_PATH];
    ASSERT_NE(::GetTempPathW(MAX_PATH, directory), 0u);
    ASSERT_NE(::GetTempFileNameW(directory, L"vrn", 0, path), 0u);
    {
        // Opened for reading and writing and shared both ways: a second
        // open like it succeeds while the first is held. Only existing
        // files open.
        vorn::HandleOwner first(platform, platform.CreateFile(path, access, share, vorn::kOpenExisting, 0));
        ASSERT_NE(first.get(), vorn::kInvalidHandle) << platform.GetLastError();
        vorn::HandleOwner second(platform, platform.CreateFile(path, access, share, vorn::kOpenExisting, 0));
        EXPECT_NE(second.get(), vorn::kInvalidHandle) << platform.GetLastError();

        // Not a hub: the request is refused and the code kept.
        unsigned char reply[vorn::kNodeInfoSize];
        std::memset(reply, 0, sizeof reply);
        uint32_t returned = 77;
        EXPECT_FALSE(platform.DeviceIoControl(first.get(), vorn::kIoctlUsbGetNodeInformation, nullptr, 0, reply,
                                              sizeof reply, &returned));
        EXPECT_NE(platform.GetLastError(), 0u);
        EXPECT_EQ(returned, 0u);
    }
    vorn::Handle closed = platform.CreateFile(path, access, share, vorn::kOpenExisting, 0);
    ASSERT_NE(closed, vorn::kInvalidHandle);
    EXPECT_TRUE(platform.CloseHandle(closed));
    EXPECT_FALSE(platform.CloseHandle(closed));  // nothing opened since: no longer a handle
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorInvalidHandle);

    ::DeleteFileW(path);
    EXPECT_EQ(platform.CreateFile(path, access, share, vorn::kOpenExisting, 0), vorn::kInvalidHandle);
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorFileNotFound);
}

TEST(WindowsModulePath, IsTheProgramsPathWhenTheLibraryIsLinkedIn) {
    wchar_t expected[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(nullptr, expected, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, MAX_PATH);

    USB_WCHAR path[vorn::kModulePathCapacity];
    EXPECT_EQ(vorn::ReadOwnModulePath(path, vorn::kModulePathCapacity), length);
    EXPECT_EQ(std::wstring(path), std::wstring(expected, length));

    // Room for every character but not the terminator: reported as cut.
    EXPECT_EQ(vorn::ReadOwnModulePath(path, length), length);
    EXPECT_EQ(path[length - 1], 0);
    EXPECT_EQ(vorn::ReadOwnModulePath(path, length + 1), length);
}

TEST(WindowsGlobalBlocks, AreFixedZeroedBlocksOfTheSystem) {
    long before = vorn::GlobalBlocksOutstanding();
    char* text = vorn::WideToAnsi(L"hub");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(vorn::GlobalBlocksOutstanding(), before + 1);
    // A fixed block is its own handle, sized n + 1 for "hub" and its terminator.
    EXPECT_EQ(::GlobalHandle(text), static_cast<HGLOBAL>(text));
    EXPECT_GE(::GlobalSize(text), 5u);
    EXPECT_EQ(std::memcmp(text, "hub\0\0", 5), 0);
    vorn::GlobalFreeBlock(text);
    EXPECT_EQ(vorn::GlobalBlocksOutstanding(), before);
}

}  // namespace
