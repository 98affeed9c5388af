/* A host built the way MSVC builds one, by clang-cl and lld-link: the
 * header in MSVC's dialect, linked against vornusbscan.lib (for x86 with
 * /SAFESEH) and nothing of MinGW, not even a C run-time: the few system
 * calls it makes are declared here. It scans the topology that
 * VORN_TOPOLOGY names and writes one line of what it found. */
#include <vornusbscan.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char* name, char* buffer,
                                                                      unsigned long size);

static char line[1024];
static unsigned long used;

static void put(const char* text) {
    while (*text && used < sizeof line - 1) line[used++] = *text++;
}

static void put_number(long value) {
    char digits[24];
    int n = 0;
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    if (value < 0) put("-");
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && n < (int)sizeof digits);
    while (n > 0 && used < sizeof line - 1) line[used++] = digits[--n];
}

void __cdecl host_main(void) {
    static char path[512];
    vornusb_scan* scan = 0;
    unsigned long written = 0;
    unsigned long length = GetEnvironmentVariableA("VORN_TOPOLOGY", path, sizeof path);
    int status = length > 0 && length < sizeof path ? vornusb_scan_topology(path, 0, 0, &scan)
                                                     : VORNUSB_ERROR_INVALID_ARGUMENT;
    put("vornusbscan ");
    put(vornusb_version());
    put(": status ");
    put_number(status);
    if (scan) {
        put(", ");
        put_number(vornusb_scan_hub_count(scan));
        put(" hubs, ");
        put_number((long)vornusb_scan_burn_device_count(scan));
        put(" burning-mode devices, the first at ");
        put(vornusb_node_location(vornusb_scan_burn_device(scan, 0)));
        vornusb_scan_free(scan);
    }
    put("\n");
    WriteFile(GetStdHandle((unsigned long)-11), line, used, &written, 0);
    ExitProcess(status == VORNUSB_OK ? 0u : 1u);
}
