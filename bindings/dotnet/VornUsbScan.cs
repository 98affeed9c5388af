// VornUsbScanX3 for .NET: one source file to add to a C# project as it
// stands. It calls the C library vornusbscan (vornusbscan.dll on Windows,
// libvornusbscan.so on Linux) through P/Invoke. On Windows it loads the
// DLL of the process's bitness before the first call: x64\vornusbscan.dll
// (64-bit) or x86\vornusbscan.dll (32-bit) beside the program, else
// vornusbscan.dll beside it if that one fits; an AnyCPU host runs either
// way. Finding only one that does not fit, it says so.
//
//   using (var scan = VornUsbScan.Scan.FromMachine())
//       foreach (var port in scan.BurnDevices)
//           Console.WriteLine(port.PortKey + " " + port.SerialNumber);
//
// A scan is a snapshot that the Scan object owns until Dispose; its nodes
// may be read from any thread until then, and throw ObjectDisposedException
// after it. Failures throw ScanException.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace VornUsbScan
{
    /// <summary>Node types: the values of the C++ interface's USB_DEVICE_TYPE.</summary>
    public enum NodeType
    {
        Unclassified = 0,
        Root = 1,
        NoDevice = 2,
        HostController = 3,
        Hub = 4,
        RootHub = 5,
        BurnDevice = 6,
        OtherDevice = 7,
        Error = 9,
    }

    /// <summary>Why a port or hub is not what it seems.</summary>
    public enum Cause
    {
        None = 0,
        ConnectionUnreadable = 1,
        ConnectionStatus = 2,
        DriverKeyUnreadable = 3,
        HubNameUnreadable = 4,
        NotConfigured = 5,
        HubOpenFailed = 6,
        HubInfoUnreadable = 7,
        HubNotScanned = 8,
        DeviceListUnavailable = 9,
        DriverKeyUnconvertible = 10,
        DeviceNotFound = 11,
    }

    /// <summary>What a port holds, in usbscan's words (its --json "state").</summary>
    public enum State
    {
        Empty = 0,
        Hub = 1,
        Burning = 2,
        NotBurning = 3,
        NotConfigured = 4,
        Device = 5,
        Error = 6,
        Unreadable = 7,
    }

    /// <summary>The status of a scan call (VORNUSB_OK, VORNUSB_ERROR_*).</summary>
    public enum Status
    {
        /// <summary>The scan was made.</summary>
        Ok = 0,
        /// <summary>A required argument was missing.</summary>
        InvalidArgument = 1,
        /// <summary>The library ran out of memory; no scan.</summary>
        NoMemory = 2,
        /// <summary>The topology file cannot be read or is not valid; no scan.</summary>
        Topology = 3,
        /// <summary>The library could not read its own module path in full; the scan was made all the same.</summary>
        ModulePath = 4,
        /// <summary>Any other failure inside the library; no scan.</summary>
        Internal = 5,
        /// <summary>A watch's wait passed its time without a change.</summary>
        WatchTimeout = 6,
        /// <summary>The watch was closed.</summary>
        WatchClosed = 7,
    }

    /// <summary>Where a watch hears of changes (usbscan --events).</summary>
    public enum EventSource
    {
        /// <summary>The best there is: udev, else the kernel's uevents (Linux); device notifications (Windows).</summary>
        Auto = 0,
        /// <summary>A rescan at every interval (a topology file: its size and time compared).</summary>
        Poll = 1,
        /// <summary>udevd's events through libudev (Linux).</summary>
        Udev = 2,
        /// <summary>The kernel's uevent socket (Linux).</summary>
        Kernel = 3,
        /// <summary>The configuration manager's device-instance notifications (Windows 8 and later).</summary>
        Windows = 4,
    }

    /// <summary>What a watch event is.</summary>
    public enum EventKind
    {
        /// <summary>One change at one port.</summary>
        Change = 1,
        /// <summary>A whole scan: the first one, or one in place of too many changes.</summary>
        Snapshot = 2,
    }

    /// <summary>The level of a log line.</summary>
    public enum LogLevel
    {
        Info = 0,
        Error = 2,
    }

    /// <summary>A scan that could not be made: Status says why (a value the enum lacks
    /// stays as the library gave it); Detail what the library logged about it (a topology
    /// file's fault), or "".</summary>
    public class ScanException : Exception
    {
        public Status Status { get; private set; }
        public string Detail { get; private set; }

        public ScanException(Status status, string text, string detail)
            : base(text + " (status " + (int)status + ")" + (detail.Length > 0 ? ": " + detail : ""))
        {
            Status = status;
            Detail = detail;
        }
    }

    /// <summary>Which vornusbscan.dll a Windows process of a given bitness loads.</summary>
    public static class LibraryChoice
    {
        /// <summary>32 or 64 for an x86 or x86-64 Windows DLL, 0 for any other file.</summary>
        public static int PeBits(string path)
        {
            try {
                using (var file = File.OpenRead(path)) {
                    var head = new byte[64];
                    if (file.Read(head, 0, 64) != 64 || head[0] != (byte)'M' || head[1] != (byte)'Z') return 0;
                    file.Seek(BitConverter.ToUInt32(head, 60), SeekOrigin.Begin);
                    var pe = new byte[6];
                    if (file.Read(pe, 0, 6) != 6 || pe[0] != (byte)'P' || pe[1] != (byte)'E' || pe[2] != 0 || pe[3] != 0) return 0;
                    int machine = pe[4] | (pe[5] << 8);
                    return machine == 0x014C ? 32 : machine == 0x8664 ? 64 : 0;
                }
            } catch (IOException) {
                return 0;
            } catch (UnauthorizedAccessException) {
                return 0;
            }
        }

        /// <summary>The DLL below folder that a process of bits loads; null when there is
        /// none there (the system's search decides). Throws DllNotFoundException naming
        /// what was found when nothing fits.</summary>
        public static string Pick(string folder, int bits)
        {
            string[] candidates = {
                Path.Combine(Path.Combine(folder, bits == 64 ? "x64" : "x86"), "vornusbscan.dll"),
                Path.Combine(folder, "vornusbscan.dll"),
            };
            var unfit = new List<string>();
            foreach (string path in candidates) {
                if (!File.Exists(path)) continue;
                int found = PeBits(path);
                if (found == bits) return path;
                unfit.Add(path + " is " + (found != 0 ? found + "-bit" : "no x86 or x86-64 DLL"));
            }
            if (unfit.Count == 0) return null;
            throw new DllNotFoundException("no vornusbscan.dll for this " + bits + "-bit process: " +
                                           string.Join("; ", unfit.ToArray()) +
                                           " (the 32-bit library is bin\\vornusbscan.dll, the 64-bit one " +
                                           "bin\\x64\\vornusbscan.dll: put the one that fits beside the program, " +
                                           "or both below x86\\ and x64\\)");
        }
    }

    internal static class Native
    {
        const string Library = "vornusbscan";

        // Loaded once by its full path, the module answers every DllImport
        // of its name that follows.
        static Native()
        {
            if (Environment.OSVersion.Platform != PlatformID.Win32NT) return;
            string path = LibraryChoice.Pick(AppDomain.CurrentDomain.BaseDirectory, IntPtr.Size * 8);
            if (path != null && LoadLibraryW(path) == IntPtr.Zero) {
                throw new DllNotFoundException(path + " could not be loaded (error " + Marshal.GetLastWin32Error() + ")");
            }
        }

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryW(string path);

        // The scans are given the library's own log function, which keeps
        // the lines inside the library: no managed code runs during a scan.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_scan_machine(IntPtr log, IntPtr lines, out IntPtr scan);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_scan_topology(byte[] path, IntPtr log, IntPtr lines, out IntPtr scan);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_log_keeper();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_log_lines_new(int minLevel);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern UIntPtr vornusb_log_lines_count(IntPtr lines);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_log_lines_level(IntPtr lines, UIntPtr index);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_log_lines_text(IntPtr lines, UIntPtr index);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vornusb_log_lines_free(IntPtr lines);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vornusb_scan_free(IntPtr scan);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_status_text(int status);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_version();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_scan_hub_count(IntPtr scan);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_scan_root(IntPtr scan);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern UIntPtr vornusb_scan_burn_device_count(IntPtr scan);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_scan_burn_device(IntPtr scan, UIntPtr index);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_type(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern UIntPtr vornusb_node_child_count(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_child(IntPtr node, UIntPtr index);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_parent(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_name(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_location(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_device_path(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_port_key(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_short_key(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_hub_number(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_parent_hub_number(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_port_number(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_port_index(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern uint vornusb_node_flags(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_vendor_id(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_product_id(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_hardware_id(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_manufacturer(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_product(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_serial_number(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_class_guid(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_cause(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_cause_detail(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_cause_text(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_node_parent_hub_path(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_state(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_node_link_speed_kbps(IntPtr node);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_watch_open(int events, byte[] topologyPath, int intervalMs, UIntPtr maxChanges,
                                                      out IntPtr watch);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_watch_source(IntPtr watch);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_watch_next(IntPtr watch, int timeoutMs, out IntPtr evt);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vornusb_watch_stop(IntPtr watch);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vornusb_watch_close(IntPtr watch);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_event_kind(IntPtr evt);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_event_change(IntPtr evt);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_event_port_key(IntPtr evt);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_event_state_before(IntPtr evt);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vornusb_event_state_after(IntPtr evt);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_event_under_hub(IntPtr evt);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_event_node(IntPtr evt);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr vornusb_event_scan(IntPtr evt);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void vornusb_event_free(IntPtr evt);

        // A terminated UTF-8 text of the library (never null there).
        internal static string Text(IntPtr text)
        {
            if (text == IntPtr.Zero) return "";
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) ++length;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        internal static byte[] Utf8(string text)
        {
            byte[] bytes = Encoding.UTF8.GetBytes(text);
            Array.Resize(ref bytes, bytes.Length + 1);
            return bytes;
        }
    }

    // The library's scan, freed once: by Dispose, or by the collector once
    // nothing holds it. A native call that reads the scan holds a reference
    // on it (Scan.Read), so that a Scan the program no longer uses, as in
    // Scan.FromTopology(p).HubCount, is never freed under the call.
    sealed class ScanHandle : SafeHandle
    {
        // The handle is what is freed: the scan, or the watch event that
        // holds it (owner); Scan is what is read.
        readonly Action<IntPtr> _free;
        internal IntPtr Scan { get; private set; }

        internal ScanHandle(IntPtr scan, IntPtr owner, Action<IntPtr> free) : base(IntPtr.Zero, true)
        {
            Scan = scan;
            _free = free;
            SetHandle(owner);
        }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            _free(handle);
            return true;
        }
    }

    /// <summary>One scan: a snapshot of the tree, freed by Dispose.</summary>
    public sealed class Scan : IDisposable
    {
        readonly ScanHandle _handle;
        readonly object _lock = new object();

        /// <summary>Status.Ok, or Status.ModulePath: the library could not read its own
        /// module path (the scan is whole all the same).</summary>
        public Status Status { get; private set; }

        Scan(IntPtr handle, Status status) : this(handle, status, handle, Native.vornusb_scan_free) {}

        internal Scan(IntPtr handle, Status status, IntPtr owner, Action<IntPtr> free)
        {
            _handle = new ScanHandle(handle, owner, free);
            Status = status;
        }

        /// <summary>The library's version, "MAJOR.MINOR.PATCH".</summary>
        public static string LibraryVersion
        {
            get { return Native.Text(Native.vornusb_version()); }
        }

        /// <summary>Scans the machine described in a topology file. log, when given, gets
        /// every line the library logged, in order, once the scan is done: its level and the
        /// line with its line end. An exception log throws comes out of FromTopology (the scan
        /// is disposed then).</summary>
        public static Scan FromTopology(string path, Action<LogLevel, string> log = null)
        {
            if (path == null) throw new ArgumentNullException("path");
            if (path.IndexOf('\0') >= 0) throw new ArgumentException("a null character in the path", "path");
            byte[] utf8 = Native.Utf8(path);
            return Make((keep, lines) => {
                IntPtr handle;
                int status = Native.vornusb_scan_topology(utf8, keep, lines, out handle);
                return Tuple.Create(status, handle);
            }, log);
        }

        /// <summary>Scans this machine (SetupAPI on Windows, sysfs on Linux); log as for
        /// <see cref="FromTopology"/>.</summary>
        public static Scan FromMachine(Action<LogLevel, string> log = null)
        {
            return Make((keep, lines) => {
                IntPtr handle;
                int status = Native.vornusb_scan_machine(keep, lines, out handle);
                return Tuple.Create(status, handle);
            }, log);
        }

        static readonly IntPtr Keep = Native.vornusb_log_keeper();

        // Runs a scan with the lines kept in the library (the errors alone
        // without a log: a refusal's reason) and hands them over after it.
        static Scan Make(Func<IntPtr, IntPtr, Tuple<int, IntPtr>> run, Action<LogLevel, string> log)
        {
            IntPtr lines = Native.vornusb_log_lines_new((int)(log != null ? LogLevel.Info : LogLevel.Error));
            if (lines == IntPtr.Zero) throw new OutOfMemoryException("no memory for the scan's log lines");
            Tuple<int, IntPtr> result;
            var kept = new List<KeyValuePair<LogLevel, string>>();
            try
            {
                result = run(Keep, lines);
                ulong count = (ulong)Native.vornusb_log_lines_count(lines);
                for (ulong i = 0; i < count; ++i)
                    kept.Add(new KeyValuePair<LogLevel, string>((LogLevel)Native.vornusb_log_lines_level(lines, (UIntPtr)i),
                                                                Native.Text(Native.vornusb_log_lines_text(lines, (UIntPtr)i))));
            }
            finally
            {
                Native.vornusb_log_lines_free(lines);
            }
            Scan scan = result.Item2 != IntPtr.Zero ? new Scan(result.Item2, (Status)result.Item1) : null;
            if (log != null)
            {
                try
                {
                    foreach (var line in kept) log(line.Key, line.Value);
                }
                catch
                {
                    if (scan != null) scan.Dispose();
                    throw;
                }
            }
            if (scan == null)
            {
                var errors = new StringBuilder();
                foreach (var line in kept)
                    if (line.Key == LogLevel.Error) errors.Append(errors.Length > 0 ? " " : "").Append(line.Value.Trim());
                throw new ScanException((Status)result.Item1, Native.Text(Native.vornusb_status_text(result.Item1)),
                                        errors.ToString());
            }
            return scan;
        }

        // Every native call on the scan or its nodes goes through here: under
        // the lock against Dispose, and with a reference on the handle
        // against the collector, which may otherwise finalize this Scan as
        // soon as the call no longer needs `this`.
        internal T Read<T>(Func<IntPtr, T> read)
        {
            lock (_lock)
            {
                if (_handle.IsClosed) throw new ObjectDisposedException("Scan");
                bool added = false;
                try
                {
                    _handle.DangerousAddRef(ref added);
                    return read(_handle.Scan);
                }
                finally
                {
                    if (added) _handle.DangerousRelease();
                    GC.KeepAlive(this);
                }
            }
        }

        /// <summary>The number of root hubs and external hubs the scan numbered.</summary>
        public int HubCount
        {
            get { return Read(h => Native.vornusb_scan_hub_count(h)); }
        }

        /// <summary>The root; its children are the host controllers.</summary>
        public Node Root
        {
            get { return Read(h => new Node(this, Native.vornusb_scan_root(h))); }
        }

        /// <summary>The ports holding a burning-mode device, in tree order.</summary>
        public IReadOnlyList<Node> BurnDevices
        {
            get
            {
                return Read(h => Nodes(Native.vornusb_scan_burn_device_count(h),
                                       i => Native.vornusb_scan_burn_device(h, i)));
            }
        }

        // The count nodes that at gives, by index; called under the lock.
        internal IReadOnlyList<Node> Nodes(UIntPtr count, Func<UIntPtr, IntPtr> at)
        {
            var nodes = new List<Node>();
            for (ulong i = 0; i < (ulong)count; ++i) nodes.Add(new Node(this, at((UIntPtr)i)));
            return new ReadOnlyCollection<Node>(nodes);
        }

        public bool IsDisposed
        {
            get { lock (_lock) return _handle.IsClosed; }
        }

        public void Dispose()
        {
            lock (_lock) _handle.Dispose();
        }
    }

    /// <summary>A node of a scan: the root, a host controller, a root hub or a port (an
    /// external hub is the port it is on). The facts are those usbscan --json gives;
    /// texts are "" when unknown.</summary>
    public sealed class Node : IEquatable<Node>
    {
        readonly Scan _scan;
        readonly IntPtr _node;

        internal Node(Scan scan, IntPtr node)
        {
            _scan = scan;
            _node = node;
        }

        T Fact<T>(Func<IntPtr, T> read)
        {
            return _scan.Read(h => read(_node));
        }

        string Text(Func<IntPtr, IntPtr> read)
        {
            return _scan.Read(h => Native.Text(read(_node)));
        }

        static int? Known(int value)
        {
            return value < 0 ? (int?)null : value;
        }

        public NodeType Type { get { return (NodeType)Fact(Native.vornusb_node_type); } }
        public string Name { get { return Text(Native.vornusb_node_name); } }
        public string Location { get { return Text(Native.vornusb_node_location); } }
        public string DevicePath { get { return Text(Native.vornusb_node_device_path); } }
        public string PortKey { get { return Text(Native.vornusb_node_port_key); } }
        public string ShortKey { get { return Text(Native.vornusb_node_short_key); } }
        public int HubNumber { get { return Fact(Native.vornusb_node_hub_number); } }
        public int ParentHubNumber { get { return Fact(Native.vornusb_node_parent_hub_number); } }
        public int PortNumber { get { return Fact(Native.vornusb_node_port_number); } }
        public int PortIndex { get { return Fact(Native.vornusb_node_port_index); } }
        public uint Flags { get { return Fact(Native.vornusb_node_flags); } }
        public int? VendorId { get { return Known(Fact(Native.vornusb_node_vendor_id)); } }
        public int? ProductId { get { return Known(Fact(Native.vornusb_node_product_id)); } }
        public string HardwareId { get { return Text(Native.vornusb_node_hardware_id); } }
        public string Manufacturer { get { return Text(Native.vornusb_node_manufacturer); } }
        public string Product { get { return Text(Native.vornusb_node_product); } }
        public string SerialNumber { get { return Text(Native.vornusb_node_serial_number); } }
        public string ClassGuid { get { return Text(Native.vornusb_node_class_guid); } }
        public Cause Cause { get { return (Cause)Fact(Native.vornusb_node_cause); } }
        public int CauseDetail { get { return Fact(Native.vornusb_node_cause_detail); } }
        public string CauseText { get { return Text(Native.vornusb_node_cause_text); } }
        public string ParentHubPath { get { return Text(Native.vornusb_node_parent_hub_path); } }
        /// <summary>Null for the root and host controllers, which hold no port.</summary>
        public State? State
        {
            get
            {
                int value = Fact(Native.vornusb_node_state);
                return value < 0 ? (State?)null : (State)value;
            }
        }
        /// <summary>The link's speed in kbit/s; null when the platform told none.</summary>
        public int? LinkSpeedKbps
        {
            get
            {
                int value = Fact(Native.vornusb_node_link_speed_kbps);
                return value > 0 ? (int?)value : null;
            }
        }

        /// <summary>A hub with a burning-mode device directly on one of its ports.</summary>
        public bool BurnDeviceAttached { get { return (Flags & 1u) != 0; } }

        public IReadOnlyList<Node> Children
        {
            get
            {
                return Fact(n => _scan.Nodes(Native.vornusb_node_child_count(n),
                                             i => Native.vornusb_node_child(n, i)));
            }
        }

        /// <summary>The node above; null for the root.</summary>
        public Node Parent
        {
            get
            {
                return Fact(n => {
                    IntPtr parent = Native.vornusb_node_parent(n);
                    return parent == IntPtr.Zero ? null : new Node(_scan, parent);
                });
            }
        }

        public bool Equals(Node other)
        {
            return other != null && ReferenceEquals(other._scan, _scan) && other._node == _node;
        }

        public override bool Equals(object other) { return Equals(other as Node); }
        public override int GetHashCode() { return _node.GetHashCode(); }
        public override string ToString() { return Type + " " + PortKey + " " + Location; }
    }

    /// <summary>One event of a <see cref="Watch"/>: a change at one port, or a whole scan
    /// (the first one, or one in place of more changes than the watch hands over one by
    /// one). Its Node and Scan are readable until Dispose.</summary>
    public sealed class WatchEvent : IDisposable
    {
        /// <summary>A change, or a snapshot.</summary>
        public EventKind Kind { get; private set; }
        /// <summary>As usbscan --watch --json names it: "burn-arrived", "hub-left", ...; ""
        /// for a snapshot.</summary>
        public string Change { get; private set; }
        /// <summary>The port's key; "" for a snapshot.</summary>
        public string PortKey { get; private set; }
        /// <summary>The port's state before the change; null where the port was not there.</summary>
        public State? StateBefore { get; private set; }
        /// <summary>The port's state after the change; null where the port is gone.</summary>
        public State? StateAfter { get; private set; }
        /// <summary>The key of the hub that arrived or left with the port, or "".</summary>
        public string UnderHub { get; private set; }
        /// <summary>The scan after the change (the snapshot); disposed with the event.</summary>
        public Scan Scan { get; private set; }
        /// <summary>The port as it is now (as it was, for one that left); the root for a snapshot.</summary>
        public Node Node { get; private set; }

        internal WatchEvent(IntPtr handle)
        {
            Kind = (EventKind)Native.vornusb_event_kind(handle);
            Change = Native.Text(Native.vornusb_event_change(handle));
            PortKey = Native.Text(Native.vornusb_event_port_key(handle));
            StateBefore = Known(Native.vornusb_event_state_before(handle));
            StateAfter = Known(Native.vornusb_event_state_after(handle));
            UnderHub = Native.Text(Native.vornusb_event_under_hub(handle));
            Scan = new Scan(Native.vornusb_event_scan(handle), Status.Ok, handle, Native.vornusb_event_free);
            Node = new Node(Scan, Native.vornusb_event_node(handle));
        }

        static State? Known(int value) { return value < 0 ? (State?)null : (State)value; }

        public void Dispose() { Scan.Dispose(); }

        public override string ToString() { return Kind == EventKind.Snapshot ? "snapshot" : Change + " " + PortKey; }
    }

    /// <summary>A watch of the machine, or of a topology file: its events one at a time,
    /// from Next, NextAsync or a foreach (which ends when the watch is disposed). The first
    /// event is a snapshot of the scan it started from. Dispose wakes every thread waiting
    /// in it. The library waits and rescans inside Next: a host that reads slowly gets the
    /// net difference since its last event, never a growing queue.</summary>
    public sealed class Watch : IDisposable, IEnumerable<WatchEvent>
    {
        IntPtr _handle;
        int _users;
        readonly object _lock = new object();

        /// <summary>What the watch listens to, and why it polls where it does.</summary>
        public string Source { get; private set; }

        Watch(IntPtr handle)
        {
            _handle = handle;
            Source = Native.Text(Native.vornusb_watch_source(handle));
        }

        /// <summary>Watches a topology file: rescanned when it is rewritten (with
        /// EventSource.Poll, its size and time compared every intervalMs). maxChanges: the most
        /// changes one rescan hands over one by one (0: the library's 1024); more become one
        /// snapshot.</summary>
        public static Watch OfTopology(string path, EventSource events = EventSource.Auto, int intervalMs = 1000,
                                       int maxChanges = 0)
        {
            if (path == null) throw new ArgumentNullException("path");
            if (path.IndexOf('\0') >= 0) throw new ArgumentException("a null character in the path", "path");
            return Open(events, Native.Utf8(path), intervalMs, maxChanges);
        }

        /// <summary>Watches this machine: its device events, else a rescan every intervalMs.</summary>
        public static Watch OfMachine(EventSource events = EventSource.Auto, int intervalMs = 1000, int maxChanges = 0)
        {
            return Open(events, null, intervalMs, maxChanges);
        }

        static Watch Open(EventSource events, byte[] path, int intervalMs, int maxChanges)
        {
            if (intervalMs < 1) throw new ArgumentOutOfRangeException("intervalMs");
            if (maxChanges < 0) throw new ArgumentOutOfRangeException("maxChanges");
            IntPtr handle;
            int status = Native.vornusb_watch_open((int)events, path, intervalMs, (UIntPtr)(uint)maxChanges, out handle);
            if (handle == IntPtr.Zero)
                throw new ScanException((Status)status, Native.Text(Native.vornusb_status_text(status)), "");
            return new Watch(handle);
        }

        /// <summary>The next event, waiting at most timeoutMs (negative: without a limit);
        /// null when the time passed or the watch is disposed (see IsDisposed).</summary>
        public WatchEvent Next(int timeoutMs = -1)
        {
            IntPtr handle;
            lock (_lock)
            {
                if (_handle == IntPtr.Zero) return null;
                handle = _handle;
                ++_users;
            }
            int status;
            IntPtr evt;
            try
            {
                status = Native.vornusb_watch_next(handle, timeoutMs, out evt);
            }
            finally
            {
                lock (_lock)
                {
                    --_users;
                    System.Threading.Monitor.PulseAll(_lock);
                }
            }
            if (status == (int)Status.Ok) return new WatchEvent(evt);
            if (status == (int)Status.WatchTimeout || status == (int)Status.WatchClosed) return null;
            throw new ScanException((Status)status, Native.Text(Native.vornusb_status_text(status)), "");
        }

        /// <summary>Next on a thread of the pool.</summary>
        public System.Threading.Tasks.Task<WatchEvent> NextAsync(int timeoutMs = -1)
        {
            return System.Threading.Tasks.Task.Run(() => Next(timeoutMs));
        }

        /// <summary>Every event until the watch is disposed.</summary>
        public IEnumerator<WatchEvent> GetEnumerator()
        {
            for (;;)
            {
                WatchEvent evt = Next(-1);
                if (evt == null)
                {
                    if (IsDisposed) yield break;
                    continue;
                }
                yield return evt;
            }
        }

        System.Collections.IEnumerator System.Collections.IEnumerable.GetEnumerator() { return GetEnumerator(); }

        public bool IsDisposed
        {
            get { lock (_lock) return _handle == IntPtr.Zero; }
        }

        /// <summary>Wakes every thread waiting in Next (they get null, their foreach ends)
        /// and frees the watch.</summary>
        public void Dispose()
        {
            IntPtr handle;
            lock (_lock)
            {
                handle = _handle;
                if (handle == IntPtr.Zero) return;
                _handle = IntPtr.Zero;
                // The threads inside the library leave it, then the watch goes.
                Native.vornusb_watch_stop(handle);
                while (_users > 0) System.Threading.Monitor.Wait(_lock);
            }
            Native.vornusb_watch_close(handle);
            GC.SuppressFinalize(this);
        }

        ~Watch()
        {
            if (_handle != IntPtr.Zero) Native.vornusb_watch_close(_handle);
        }
    }
}
