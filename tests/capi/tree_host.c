/* A C99 host that writes every fact of the tree the C interface gives, as
 * JSON, for the tests to hold against usbscan --json. Arguments: topology
 * files; none: the machine. One document per argument, in an array. On
 * Windows the paths are taken from the wide command line and handed on in
 * UTF-8, as the C interface takes them, whatever the process's code page. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

#include <vornusbscan.h>

/* Writes one JSON string, quotes included. Bytes of 0x80 and above go out unchanged, so UTF-8
   input stays UTF-8. The text is dereferenced at once, so it must not be NULL; an empty one gives
   "". */
static void put_text(const char* text) {
    /* Read as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall
       into the control-character branch below. */
    const unsigned char* p = (const unsigned char*)text;
    putchar('"');
    for (; *p; ++p) {
        if (*p == '"' || *p == '\\') {
            printf("\\%c", *p);
        } else if (*p < 0x20) {
            printf("\\u%04x", (unsigned)*p);
        } else {
            putchar(*p);
        }
    }
    putchar('"');
}

/* Ends with a comma and a space, as put_number does, so another member must follow. The last
   member of an object is therefore printed by other means. The key is written unescaped. */
static void put_member(const char* key, const char* text) {
    printf("\"%s\": ", key);
    put_text(text);
    printf(", ");
}

static void put_number(const char* key, long value) { printf("\"%s\": %ld, ", key, value); }

/* Writes the node and, by recursion, its whole subtree, parents before children. */
static void put_node(const vornusb_node* node) {
    size_t i;
    printf("{");
    put_number("type", (long)vornusb_node_type(node));
    put_member("name", vornusb_node_name(node));
    put_member("location", vornusb_node_location(node));
    put_member("devicePath", vornusb_node_device_path(node));
    put_member("portKey", vornusb_node_port_key(node));
    put_member("shortKey", vornusb_node_short_key(node));
    put_number("hubNumber", (long)vornusb_node_hub_number(node));
    put_number("parentHubNumber", (long)vornusb_node_parent_hub_number(node));
    put_member("parentHubPath", vornusb_node_parent_hub_path(node));
    put_number("portNumber", (long)vornusb_node_port_number(node));
    put_number("portIndex", (long)vornusb_node_port_index(node));
    put_number("flags", (long)vornusb_node_flags(node));
    put_number("vendorId", (long)vornusb_node_vendor_id(node));
    put_number("productId", (long)vornusb_node_product_id(node));
    put_member("hardwareId", vornusb_node_hardware_id(node));
    put_member("manufacturer", vornusb_node_manufacturer(node));
    put_member("product", vornusb_node_product(node));
    put_member("serialNumber", vornusb_node_serial_number(node));
    put_member("classGuid", vornusb_node_class_guid(node));
    put_number("cause", (long)vornusb_node_cause(node));
    put_number("causeDetail", (long)vornusb_node_cause_detail(node));
    put_member("causeText", vornusb_node_cause_text(node));
    put_number("state", (long)vornusb_node_state(node));
    put_number("linkSpeedKbps", (long)vornusb_node_link_speed_kbps(node));
    /* Comes last because its closing bracket leaves no trailing comma before the brace. */
    printf("\"children\": [");
    for (i = 0; i < vornusb_node_child_count(node); ++i) {
        const vornusb_node* child = vornusb_node_child(node, i);
        if (i > 0) printf(", ");
        /* Checks that the link up agrees with the link down. On a mismatch null fills the child's
           place, since the separator is already out, and the message goes to stderr to keep stdout
           JSON. */
        if (vornusb_node_parent(child) != node) {
            fprintf(stderr, "a child's parent is not its node\n");
            printf("null");
            continue;
        }
        put_node(child);
    }
    printf("]}");
}

/* Returns 1 only when a scan that ended in an error status still handed back an object. An error
   status by itself is a result to be written, not a failure of this host. */
static int scan_one(const char* topology) {
    vornusb_scan* scan = NULL;
    int status = topology ? vornusb_scan_topology(topology, NULL, NULL, &scan)
                          : vornusb_scan_machine(NULL, NULL, &scan);
    size_t i;
    printf("{");
    put_member("topology", topology ? topology : "");
    /* VORNUSB_ERROR_MODULE_PATH is let through: its tree is written like that of a successful
       scan, with the status beside it. */
    if (status != VORNUSB_OK && status != VORNUSB_ERROR_MODULE_PATH) {
        printf("\"status\": %d}", status);
        return scan == NULL ? 0 : 1;
    }
    put_number("status", (long)status);
    put_number("hubCount", (long)vornusb_scan_hub_count(scan));
    printf("\"root\": ");
    put_node(vornusb_scan_root(scan));
    printf(", \"burnDevices\": [");
    for (i = 0; i < vornusb_scan_burn_device_count(scan); ++i) {
        const vornusb_node* port = vornusb_scan_burn_device(scan, i);
        if (i > 0) printf(", ");
        printf("{");
        put_member("portKey", vornusb_node_port_key(port));
        printf("\"location\": ");
        put_text(vornusb_node_location(port));
        printf("}");
    }
    printf("]}");
    /* Comes after the last use of the nodes, which were reached through the scan. */
    vornusb_scan_free(scan);
    return 0;
}

#if defined(_WIN32)
/* The arguments in UTF-8, or NULL. The strings stay for the whole run. */
static char** utf8_arguments(int* count) {
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), count);
    char** args;
    int i;
    if (!wide) return NULL;
    /* One zeroed slot more than the count keeps the list ended by NULL, like an ordinary argv. */
    args = (char**)calloc((size_t)*count + 1, sizeof *args);
    for (i = 0; args && i < *count; ++i) {
        /* With length -1 the size includes the terminator: "abc" gives 4, an empty argument 1, so
           0 can only mean failure. */
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, NULL, 0, NULL, NULL);
        args[i] = size > 0 ? (char*)malloc((size_t)size) : NULL;
        if (!args[i] || WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, args[i], size, NULL, NULL) != size) {
            /* One bad argument discards the whole list; the loop condition then stops the loop. */
            args = NULL;
        }
    }
    LocalFree(wide);
    return args;
}
#endif

int main(int argc, char** argv) {
    int i;
    int failed = 0;
#if defined(_WIN32)
    /* Replaces both argv and argc, so the code below is the same on every platform. */
    argv = utf8_arguments(&argc);
    if (!argv) {
        fprintf(stderr, "the command line cannot be read\n");
        return 1;
    }
#endif
    printf("[");
    if (argc < 2) {
        failed |= scan_one(NULL);
    }
    for (i = 1; i < argc; ++i) {
        if (i > 1) printf(",\n");
        /* Later topologies are still scanned after a failure, and the array is closed either way. */
        failed |= scan_one(argv[i]);
    }
    printf("]\n");
    return failed;
}
