// Discovery from the top: the host controllers and their root hubs.
#include <cstring>
#include <memory>

#include "device/usb_device_details.h"
#include "manager/usb_device_manager.h"
#include "scan/platform_owners.h"
#include "scan/reply.h"
#include "text/text_convert.h"

using namespace vorn;

// Walks the present host controller interfaces by index and hangs one node per usable controller
// under m_pRootDevice, with GetRootHub filling in what lies below it. Only a missing device list
// is reported as an error; a controller that fails partway is logged and skipped, so a result of 0
// does not mean that one was found.
int32_t CUSBDeviceManager::EnumHostControllers() {
    UsbPlatform& platform = *m_pPlatform;
    DevInfoListOwner list(platform, platform.GetClassDevs(kGuidDevinterfaceUsbHostController,
                                                           kDigcfPresent | kDigcfDeviceInterface));
    if (list.get() == kInvalidDevInfo) {
        Log(LOG_ERROR, USB_WTEXT("Can not find any host controller, %d\n"),
            static_cast<int32_t>(platform.GetLastError()));
        return USB_ERR_QUERY_FAILED;
    }

    for (uint32_t index = 0;; ++index) {
        SpDeviceInterfaceData interfaceData;
        std::memset(&interfaceData, 0, sizeof interfaceData);
        interfaceData.cbSize = kSpDeviceInterfaceDataSize;
        // A refusal for whatever reason ends the scan as complete, not only running out of
        // entries.
        if (!platform.EnumDeviceInterfaces(list.get(), nullptr, kGuidDevinterfaceUsbHostController,
                                           index, &interfaceData)) {
            Log(LOG_INFO, USB_WTEXT("Scan USB host controller complete\n"));
            return 0;
        }

        // Owned here until the release at the end of the pass, so the continue statements below
        // free the node and leave no trace of it in the tree.
        std::unique_ptr<CUSBDevice> node(new CUSBDevice(USB_TYPE_HOST_CONTROLLER));
        node->SetClassGuid(interfaceData.InterfaceClassGuid);

        SpDevinfoData devInfo;
        std::memset(&devInfo, 0, sizeof devInfo);
        devInfo.cbSize = kSpDevinfoDataSize;
        ClearScratch();
        // The description is optional: when either call fails, the node stays unnamed and the scan
        // goes on to the path.
        if (platform.EnumDeviceInfo(list.get(), index, &devInfo) &&
            platform.GetDeviceRegistryProperty(list.get(), &devInfo, kSpdrpDeviceDesc, nullptr,
                                               m_Buffer, sizeof m_Buffer, nullptr)) {
            // Only shown and named after, so a description that fills the
            // buffer is taken as far as it goes.
            WideString description = ReadWideText(m_Buffer, sizeof m_Buffer, 0);
            Log(LOG_INFO, USB_WTEXT("Host: %s\n"), description.c_str());
            GlobalBlock text(WideToAnsi(description.c_str()));
            node->SetName(text ? text.text() : "");
        }

        ClearScratch();
        // The size field has to be in place before the request and after the clearing, which would
        // wipe it.
        WriteU32(m_Buffer, 0, kDetailCbSize);
        bool detailRead = platform.GetDeviceInterfaceDetail(list.get(), &interfaceData, m_Buffer,
                                                            sizeof m_Buffer, nullptr, nullptr);
        uint32_t detailError = detailRead ? 0 : platform.GetLastError();
        bool terminated = false;
        WideString devicePath;
        if (detailRead) {
            devicePath = ReadWideText(m_Buffer, sizeof m_Buffer, kDetailDevicePathOffset, &terminated);
            // A path cut by the end of the buffer would open something else.
            if (!terminated) detailError = kErrorInsufficientBuffer;
        }
        if (!detailRead || !terminated) {
            Log(LOG_ERROR, USB_WTEXT("Get host interface detail failed, %d\n"),
                static_cast<int32_t>(detailError));
            continue;
        }

        {
            // The node keeps the narrow path for show, while the open below uses the wide one; a
            // failed conversion therefore leaves an empty path but does not stop the scan.
            GlobalBlock text(WideToAnsi(devicePath.c_str()));
            node->SetDevicePath(text ? text.text() : "");
        }
        Log(LOG_INFO, USB_WTEXT("DevPath:%s\n"), devicePath.c_str());

        HandleOwner handle(platform, platform.CreateFile(devicePath.c_str(), kGenericRead | kGenericWrite,
                                                         kFileShareRead | kFileShareWrite,
                                                         kOpenExisting, 0));
        if (handle.get() == kInvalidHandle) {
            Log(LOG_ERROR, USB_WTEXT("open host controller failed, %d\n"),
                static_cast<int32_t>(platform.GetLastError()));
            continue;
        }

        // Set before descending, because EnumPort climbs GetParent to build its log prefix and to
        // measure depth. A port of the root hub has three ancestors (root hub, controller, root),
        // which gives "------>".
        node->SetParent(m_pRootDevice);
        // The result is dropped on purpose of the tree: a controller whose root hub cannot be read
        // still gets its node, only without a child.
        GetRootHub(node.get(), handle.get());
        m_pRootDevice->AddChild(node.release());
    }
}

// Borrows both arguments: the caller closes the handle and keeps the controller node. An error is
// returned only when the name cannot be read whole; what happens while scanning the hub's ports
// does not change the result.
int32_t CUSBDeviceManager::GetRootHub(CUSBDevice* hostController, Handle hostHandle) {
    UsbPlatform& platform = *m_pPlatform;
    uint32_t returned = 0;
    ClearScratch();
    bool read = platform.DeviceIoControl(hostHandle, kIoctlUsbGetRootHubName, nullptr, 0, m_Buffer,
                                         sizeof m_Buffer, &returned);
    uint32_t error = read ? 0 : platform.GetLastError();
    bool terminated = false;
    WideString name;
    if (read) {
        name = ReadWideText(m_Buffer, sizeof m_Buffer, kRootHubNameOffset, &terminated);
        if (!terminated) error = kErrorInsufficientBuffer;  // the hub could not be opened by it
    }
    if (!read || !terminated) {
        // The format does not print the code; it is passed all the same.
        Log(LOG_ERROR, USB_WTEXT("Get root hub name failed\n"), static_cast<int32_t>(error));
        return USB_ERR_QUERY_FAILED;
    }

    std::unique_ptr<CUSBDevice> rootHub(new CUSBDetailedDevice(USB_TYPE_ROOT_HUB));
    GlobalBlock narrowName(WideToAnsi(name.c_str()));
    // EnumHubPorts builds the hub's device path from this name, so it must be set first.
    rootHub->SetName(narrowName ? narrowName.text() : "");
    Log(LOG_INFO, USB_WTEXT("-->Roothub:%s\n"), name.c_str());

    rootHub->SetParent(hostController);
    // EnumPort counts each hub it descends into against kMaxHubsPerController. Starting from zero
    // here makes that limit hold per controller, and the root hub itself is not counted.
    m_nHubDescents = 0;
    // A name without a narrow form opens as the empty name its node shows.
    EnumHubPorts(rootHub.get(), narrowName ? name : WideString());
    hostController->AddChild(rootHub.release());
    return 0;
}
