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
        internal ScanHandle(IntPtr scan) : base(IntPtr.Zero, true) { SetHandle(scan); }
        public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
        protected override bool ReleaseHandle()
        {
            Native.vornusb_scan_free(handle);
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

        Scan(IntPtr handle, Status status)
        {
            _handle = new ScanHandle(handle);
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
                    return read(_handle.DangerousGetHandle());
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
}
