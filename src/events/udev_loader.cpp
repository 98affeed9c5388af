#include "events/udev_loader.h"

#include <dlfcn.h>

namespace vorn {
namespace events {
namespace {

constexpr const char kLibrary[] = "libudev.so.1";

// The library's handle and its functions. The one instance is made on the
// first use, after everything that was made before it, and so it is
// closed at exit after the holders of libudev's objects made since
// (the hardware database) have let them go.
class UdevLibrary {
public:
    UdevLibrary() {
        m_handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            const char* error = ::dlerror();
            m_why = std::string(kLibrary) + " cannot be loaded" + (error ? std::string(": ") + error : "");
            return;
        }
        bool complete = true;
#define USBSCAN_UDEV_RESOLVE(name)                                                             \
    if (complete) {                                                                            \
        m_functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(m_handle, #name));     \
        if (!m_functions.name) {                                                               \
            m_why = std::string(kLibrary) + " has no " #name;                                  \
            complete = false;                                                                  \
        }                                                                                      \
    }
        USBSCAN_UDEV_FUNCTIONS(USBSCAN_UDEV_RESOLVE)
#undef USBSCAN_UDEV_RESOLVE
        if (!complete) m_functions = UdevFunctions{};
    }
    ~UdevLibrary() {
        if (m_handle) ::dlclose(m_handle);
    }
    UdevLibrary(const UdevLibrary&) = delete;
    UdevLibrary& operator=(const UdevLibrary&) = delete;

    const UdevFunctions* Functions(std::string* why) const {
        if (m_functions.udev_new) return &m_functions;
        if (why) *why = m_why;
        return nullptr;
    }

private:
    void* m_handle = nullptr;
    UdevFunctions m_functions;
    std::string m_why;
};

}  // namespace

const UdevFunctions* Udev(std::string* why) {
    static const UdevLibrary library;
    return library.Functions(why);
}

}  // namespace events
}  // namespace vorn
