// The machine's USB bus as sysfs shows it, in sysfs' own terms: root hubs
// and devices by their kernel names, the attributes each one has, the ports
// of hubs and their states, the controller behind every root hub. No
// Windows record, code or text is known here; the sysfs platform
// (sysfs_platform.h) answers the scan's requests from this model.
//
// One model is one snapshot of the bus: the bus folder is listed and every
// entry's link followed when it is made; a device's attributes are read the
// first time anything about it is asked for, once, and kept. Whether a
// device is still the one the snapshot found is asked separately
// (StillThere), as often as the caller needs.
//
// Every attribute is untrusted: a fact that could not be read, or is no
// number in its range, is kept with the errno that failed it. Every path is
// resolved beneath the root (sysfs_reader.h).
#ifndef VORN_SCAN_BACKENDS_SYSFS_MODEL_H
#define VORN_SCAN_BACKENDS_SYSFS_MODEL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scan/backends/sysfs_reader.h"

namespace vorn {
namespace sysfs {

// A number read from an attribute: its value, or the errno that failed it
// (then the value is 0).
struct Number {
    uint32_t value = 0;
    int error = 0;
};

// A text read from an attribute, without its line end; error as above
// (then the text is empty).
struct Text {
    std::string value;
    int error = 0;
};

// The USB class code of hubs (bDeviceClass 09).
constexpr uint32_t kHubClass = 9;

// A root hub ("usb5") or a device ("5-2.4") of the bus.
struct Device {
    // From the bus listing.
    std::string name;
    std::vector<uint32_t> numbers;  // the bus number, then the ports on the way (IsDeviceName)
    bool rootHub = false;
    int resolveError = 0;  // errno of following its bus entry; then nothing below is known
    std::string rel;       // its folder below the root
    dev_t dev = 0;         // that folder's identity when the snapshot was taken
    ino_t ino = 0;
    std::size_t index = 0;  // its place in Model::All()

    uint32_t Busnum() const { return numbers.front(); }

    // The attributes, once Model::Read has read them. openError: the errno
    // of opening its folder; then none was read and each fact carries it.
    bool read = false;
    int openError = 0;
    // The device descriptor: from `descriptors` where the kernel keeps one,
    // else from the attributes of the same names.
    Number bDeviceClass, idVendor, idProduct, bcdDevice;
    uint16_t bcdUSB = 0;  // from `version` (" 2.00") without a descriptor; 0 when unreadable
    uint8_t bDeviceSubClass = 0, bDeviceProtocol = 0, bMaxPacketSize0 = 0, bNumConfigurations = 0;
    Number bConfigurationValue;  // empty (not configured) reads as 0
    // The one configuration the bus entries of its interfaces name ("5-2:1.0"
    // is configuration 1 of 5-2): the kernel names them after the active
    // one. 0 where they name none or several; bConfigurationValue is then
    // read.
    uint32_t interfacesConfiguration = 0;
    Number devnum;
    Text speed;  // Mbit/s as the kernel writes it: "1.5", "12", "480", "5000", "10000", "20000"

    bool IsHub() const { return bDeviceClass.error == 0 && bDeviceClass.value == kHubClass; }

    // Read when first asked for (Model::Maxchild, Model::Texts).
    bool maxchildRead = false;
    Number maxchild;  // a hub's port count, 0 to 255
    bool textsRead = false;
    Text product, manufacturer, serial;  // the strings the kernel read from the device
    bool driverRead = false;
    std::string driver;  // its `driver` link's last part ("usb"), "" when none
};

// The host controller behind a root hub: the root hub's folder's parent.
struct Controller {
    int error = 0;        // errno of opening the root hub's folder; then nothing is known
    Text product;         // the root hub's product text
    std::string driver;   // the controller's driver, "" when it has none known
    std::string folder;   // the controller's folder name ("0000:05:00.3"), "" for none
};

// What the model has read so far, so that tests can count work instead of
// timing it.
struct Work {
    std::size_t snapshots = 0;      // bus folder listings
    std::size_t folderEntries = 0;  // names read from folder listings
    std::size_t devicesRead = 0;    // device folders read through
    std::size_t filesRead = 0;      // attribute files opened
};

class Model {
public:
    // Lists the bus below root (the sysfs mount, or a folder laid out like
    // it) and follows every entry. work is counted into; it outlives the
    // model.
    Model(const std::string& root, Work& work);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // errno of listing the bus (not of a machine without USB, which has
    // an empty bus).
    int ListError() const { return m_listError; }

    // In bus and port order: every entry, and those that lead somewhere.
    const std::vector<Device>& All() const { return m_devices; }
    const std::vector<Device*>& RootHubs() const { return m_rootHubs; }
    const std::vector<Device*>& Devices() const { return m_nonRootHubs; }
    Device* Find(const std::string& name);

    // The kernel's name of the device on port `port` of hub: "5-P" below
    // usb5, "5-2.P" below 5-2.
    static std::string ChildName(const Device& hub, uint32_t port);
    // The device on that port: the entry of that name, if its folder sits
    // in the hub's. *error: the errno of an entry of that name that is
    // there but cannot be followed (not of one that is gone).
    Device* ChildOn(const Device& hub, uint32_t port, int* error);

    // A folder held open by the caller (a handle on a hub or controller),
    // registered with the model while it lives, so that what the model
    // reads of the devices in it is read beneath it. Also holds the hub's
    // interface folder, where its ports are, once looked for.
    class Held {
    public:
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Device& device() const { return *m_device; }
        int fd() const { return m_folder.get(); }

    private:
        friend class Model;
        Held(Model& model, Device& device, int fd, OpenWay way, bool ports);
        Model& m_model;
        bool m_ports;
        Device* m_device;
        Fd m_folder;
        OpenWay m_way;
        bool m_interfaceTried = false;
        Fd m_interface;
        OpenWay m_interfaceWay = OpenWay::Careful;
        // Its ports' state attributes, closed together when the hub is let
        // go (or as the batch fills).
        ClosingBatch m_stateReads;
    };
    // The device's folder, held (an errno when it cannot be opened). The
    // folder a hub's read opened is the one handed out, if it is asked for
    // next; otherwise opened beneath its hub's held folder, or the root.
    // ports: held for the hub's ports, so that the devices on them are read
    // beneath it.
    int Hold(Device& device, bool ports, std::unique_ptr<Held>* held);

    // The folder of the device's own hub where the caller holds it, else -1.
    int HeldParent(const Device& device) const;

    // Reads the device's attributes, once (Device says which), with its
    // texts and a hub's maxchild: one visit of its folder (the one held
    // for it, if the caller holds it).
    void Read(Device& device, int hubFolder);
    void Read(Device& device) { Read(device, HeldParent(device)); }
    // StillThere and then Read in one, for the request that opens a visit
    // of the device and needs its facts: a device not read yet is looked
    // at by the open of its folder for its read (and, when it is not
    // there, or another folder is in its place, not read). hubFolder as
    // for StillThere.
    bool ReadIfStillThere(Device& device, int hubFolder = -1);
    // A hub's maxchild, read once, through its held folder (or its
    // folder opened as Read opens it, for hubFolder -1 and no hold).
    const Number& Maxchild(Held& hub) { return Maxchild(hub.device(), hub.fd(), hub.m_way); }
    const Number& Maxchild(Device& hub, int folder = -1, OpenWay way = OpenWay::Careful);
    // The device's product, manufacturer and serial, read once.
    void Texts(Device& device);
    // The controller behind a root hub, read once.
    const Controller& ControllerOf(Device& rootHub);
    // The device with every fact the model can have of it read (once):
    // its attributes, texts, driver, and a hub's port count. For what
    // shows a device to a person; the scan's requests need less.
    const Device& Facts(Device& device);

    // The state of port `port` of the held hub, as its port folder's
    // `state` attribute gives it ("not attached", "powered"...), or the
    // errno of reading it (ENOENT: no such attribute, or no port folder).
    int PortState(Held& hub, uint32_t port, std::string* state);

    // Still the folder the snapshot found: a device that went away, or was
    // replaced by another under the same name, is not. Looked at beneath
    // hubFolder when one is given, else beneath the held parent or the root.
    bool StillThere(const Device& device, int hubFolder = -1);

private:
    int Resolve(const std::string& name, std::string* rel, struct stat* st, class Parents* parents) const;
    void Take();
    const Held* OwnHeld(const Device& device) const;
    void ReadThrough(Device& device, int folder, OpenWay way, Fd* opened);
    void Unreadable(Device& device, int error);
    int OpenDeviceFolder(const Device& device, int hubFolder, Fd* fd);
    // The texts of `which` (kProduct | kManufacturer | kSerial); the others
    // are absent (ENOENT) without a read.
    static constexpr unsigned kProduct = 1, kManufacturer = 2, kSerial = 4, kAllTexts = 7;
    void ReadTexts(Device& device, int folder, OpenWay way, ClosingBatch* later = nullptr, unsigned which = kAllTexts);
    std::string DriverOf(const std::string& rel);
    int ReadText(int folder, OpenWay way, const char* name, std::string* text, ClosingBatch* later = nullptr);
    Number ReadNumberAt(int folder, OpenWay way, const char* name, int base, uint32_t max, bool emptyIsZero = false,
                        ClosingBatch* later = nullptr);
    // The folder rel (a device's parent, a controller), opened as a path
    // once per snapshot: an errno when it cannot be.
    int FolderAt(const std::string& rel, int* fd);
    OpenWay Way(int folder) const { return WayFor(folder, m_onSysfs); }

    std::string m_rootPath;
    Work& m_work;
    Fd m_root;  // everything is read beneath it
    int m_rootError = 0;
    bool m_onSysfs = false;  // the root is sysfs: attributes are opened at once (OpenWay)
    Fd m_bus;   // bus/usb/devices
    int m_busError = 0;
    int m_listError = 0;
    std::vector<Device> m_devices;
    std::map<std::string, Device*> m_byName;
    std::vector<Device*> m_rootHubs, m_nonRootHubs;
    std::vector<Held*> m_held;
    std::map<const Device*, Controller> m_controllers;
    std::map<std::string, std::pair<int, std::unique_ptr<Fd>>> m_folders;  // FolderAt's: errno, folder
    // The folder of the hub read last, kept for the caller's hold on that
    // hub, which comes next: one folder at most, however many hubs.
    const Device* m_keptFor = nullptr;
    Fd m_kept;
    OpenWay m_keptWay = OpenWay::Careful;
};

}  // namespace sysfs
}  // namespace vorn

#endif  // VORN_SCAN_BACKENDS_SYSFS_MODEL_H
