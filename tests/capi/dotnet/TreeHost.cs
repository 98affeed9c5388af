// The C# binding as a host uses it. With topology files: every fact of each
// tree as JSON (as tree_host.c writes it), for trees.py to hold against
// usbscan. With --checks STATION BAD: what the binding does with a refused
// file, a disposed scan and a null path; exit 1 and a line on stderr for a
// check that fails.
using System;
using System.IO;
using System.Collections.Generic;
using System.Globalization;
using System.Text;
using System.Threading;
using VornUsbScan;

static class TreeHost
{
    static void Text(StringBuilder o, string text)
    {
        o.Append('"');
        foreach (char c in text)
        {
            if (c == '"' || c == '\\') o.Append('\\').Append(c);
            else if (c < 0x20) o.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
            else o.Append(c);
        }
        o.Append('"');
    }

    static void Member(StringBuilder o, string key, string text)
    {
        o.Append('"').Append(key).Append("\": ");
        Text(o, text);
        o.Append(", ");
    }

    static void Number(StringBuilder o, string key, long value)
    {
        o.Append('"').Append(key).Append("\": ").Append(value.ToString(CultureInfo.InvariantCulture)).Append(", ");
    }

    static void Node(StringBuilder o, Node n)
    {
        o.Append('{');
        Number(o, "type", (int)n.Type);
        Member(o, "name", n.Name);
        Member(o, "location", n.Location);
        Member(o, "devicePath", n.DevicePath);
        Member(o, "portKey", n.PortKey);
        Member(o, "shortKey", n.ShortKey);
        Number(o, "hubNumber", n.HubNumber);
        Number(o, "parentHubNumber", n.ParentHubNumber);
        Member(o, "parentHubPath", n.ParentHubPath);
        Number(o, "portNumber", n.PortNumber);
        Number(o, "portIndex", n.PortIndex);
        Number(o, "flags", n.Flags);
        Number(o, "vendorId", n.VendorId ?? -1);
        Number(o, "productId", n.ProductId ?? -1);
        Member(o, "hardwareId", n.HardwareId);
        Member(o, "manufacturer", n.Manufacturer);
        Member(o, "product", n.Product);
        Member(o, "serialNumber", n.SerialNumber);
        Member(o, "classGuid", n.ClassGuid);
        Number(o, "cause", (int)n.Cause);
        Number(o, "causeDetail", n.CauseDetail);
        Member(o, "causeText", n.CauseText);
        Number(o, "state", n.State.HasValue ? (int)n.State.Value : -1);
        Number(o, "linkSpeedKbps", n.LinkSpeedKbps ?? 0);
        o.Append("\"children\": [");
        var children = n.Children;
        for (int i = 0; i < children.Count; ++i)
        {
            if (i > 0) o.Append(", ");
            if (!n.Equals(children[i].Parent)) throw new Exception("a child's parent is not its node");
            Node(o, children[i]);
        }
        o.Append("]}");
    }

    static string Document(string topology)
    {
        var o = new StringBuilder("{");
        Member(o, "topology", topology);
        try
        {
            using (Scan scan = Scan.FromTopology(topology))
            {
                Number(o, "status", (int)scan.Status);
                Number(o, "hubCount", scan.HubCount);
                o.Append("\"root\": ");
                Node(o, scan.Root);
                o.Append(", \"burnDevices\": [");
                var ports = scan.BurnDevices;
                for (int i = 0; i < ports.Count; ++i)
                {
                    if (i > 0) o.Append(", ");
                    o.Append('{');
                    Member(o, "portKey", ports[i].PortKey);
                    o.Append("\"location\": ");
                    Text(o, ports[i].Location);
                    o.Append('}');
                }
                o.Append("]}");
            }
        }
        catch (ScanException e)
        {
            o.Append("\"status\": ").Append((int)e.Status).Append('}');
        }
        return o.ToString();
    }

    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        Console.Error.WriteLine("failed: " + what);
        ++failures;
    }

    static void Throws<E>(Action action, string what) where E : Exception
    {
        try { action(); }
        catch (E) { return; }
        catch (Exception e) { Check(false, what + " threw " + e.GetType().Name); return; }
        Check(false, what + " did not throw");
    }

    // A file with the DOS and PE headers' first fields, for the machine.
    static void PeFile(string path, int machine)
    {
        Directory.CreateDirectory(Path.GetDirectoryName(path));
        var bytes = new byte[64 + 6 + 32];
        bytes[0] = (byte)'M';
        bytes[1] = (byte)'Z';
        bytes[60] = 64;
        bytes[64] = (byte)'P';
        bytes[65] = (byte)'E';
        bytes[68] = (byte)(machine & 0xFF);
        bytes[69] = (byte)(machine >> 8);
        File.WriteAllBytes(path, bytes);
    }

    // Which DLL a Windows process of either bitness picks, in folders laid
    // out as a host ships them.
    static void BitnessChoices()
    {
        string top = Path.Combine(Path.GetTempPath(), "vornusbscan-bitness-" + Guid.NewGuid().ToString("N"));
        try
        {
            string both = Path.Combine(top, "both");
            PeFile(Path.Combine(Path.Combine(both, "x64"), "vornusbscan.dll"), 0x8664);
            PeFile(Path.Combine(both, "vornusbscan.dll"), 0x014C);
            Check(LibraryChoice.Pick(both, 64) == Path.Combine(Path.Combine(both, "x64"), "vornusbscan.dll"), "64-bit below x64");
            Check(LibraryChoice.Pick(both, 32) == Path.Combine(both, "vornusbscan.dll"), "32-bit beside the program");
            string only32 = Path.Combine(top, "only32");
            PeFile(Path.Combine(only32, "vornusbscan.dll"), 0x014C);
            try
            {
                LibraryChoice.Pick(only32, 64);
                Check(false, "only a 32-bit DLL for a 64-bit process: no refusal");
            }
            catch (DllNotFoundException e)
            {
                Check(e.Message.Contains("this 64-bit process") && e.Message.Contains("is 32-bit"), "the refusal: " + e.Message);
            }
            Check(LibraryChoice.Pick(Path.Combine(top, "none"), 64) == null, "no DLL at all");
        }
        finally
        {
            if (Directory.Exists(top)) Directory.Delete(top, true);
        }
    }

    static int Checks(string station, string bad)
    {
        var lines = new List<string>();
        Scan scan = Scan.FromTopology(station, (level, line) => lines.Add(level + " " + line));
        Check(scan.HubCount == 2 && scan.BurnDevices.Count == 2, "the station's hubs and devices");
        Check(lines.Count > 2 && lines[0] == "Info Scan usb device\n", "the log's first line: " + (lines.Count > 0 ? lines[0] : ""));
        Node port = scan.BurnDevices[0];
        Check(port.Type == NodeType.BurnDevice && port.VendorId == 0x5A17 && port.Parent.BurnDeviceAttached,
              "a burning-mode device and its hub");
        Check(scan.Root.Parent == null && scan.Root.Type == NodeType.Root, "the root");
        // Read from eight threads at once, each the same.
        string expected = port.Location + port.PortKey;
        var seen = new string[8];
        var threads = new List<Thread>();
        for (int t = 0; t < 8; ++t)
        {
            int i = t;
            var thread = new Thread(() => seen[i] = scan.BurnDevices[0].Location + scan.BurnDevices[0].PortKey);
            threads.Add(thread);
            thread.Start();
        }
        foreach (var thread in threads) thread.Join();
        Check(Array.TrueForAll(seen, s => s == expected), "reads from eight threads");
        scan.Dispose();
        scan.Dispose();
        Throws<ObjectDisposedException>(() => { var unused = port.Name; }, "a node of a disposed scan");
        Throws<ObjectDisposedException>(() => { var unused = scan.HubCount; }, "a disposed scan");
        try
        {
            Scan.FromTopology(bad).Dispose();
            Check(false, "a refused topology did not throw");
        }
        catch (ScanException e)
        {
            Check(e.Status == Status.Topology && e.Detail.Contains(bad), "a refused topology: " + e.Message);
        }
        Throws<ArgumentNullException>(() => Scan.FromTopology(null), "a null path");
        Throws<ArgumentException>(() => Scan.FromTopology(station + "\0.missing"), "a path with a null character");
        Throws<InvalidOperationException>(() => Scan.FromTopology(station, (l, t) => { throw new InvalidOperationException(); }),
                                          "the log's exception");
        // Scans that nothing holds once the call is made, read while the
        // collector runs and finalizes without pause: a scan freed under a
        // native call reads freed memory, or the text comes out wrong.
        string location = Scan.FromTopology(station).BurnDevices[0].Location;
        bool collecting = true;
        var collector = new Thread(() => {
            while (Volatile.Read(ref collecting))
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
        });
        collector.Start();
        int wrong = 0;
        // For two seconds at most: the collector's pauses stop this thread
        // as long as they like, more so on a busy machine.
        var end = DateTime.UtcNow.AddSeconds(2);
        for (int i = 0; i < 300 && DateTime.UtcNow < end; ++i)
        {
            if (Scan.FromTopology(station).HubCount != 2) ++wrong;
            if (Scan.FromTopology(station).BurnDevices[0].Location != location) ++wrong;
        }
        Volatile.Write(ref collecting, false);
        collector.Join();
        Check(wrong == 0, wrong + " reads of scans that nothing held went wrong under a forced collection");
        using (Scan machine = Scan.FromMachine())
            Check(machine.Root.Type == NodeType.Root, "the machine's root");
        Check(Scan.LibraryVersion.Split('.').Length == 3, "the version " + Scan.LibraryVersion);
        BitnessChoices();
        Console.WriteLine(failures == 0 ? "every check passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }

    static int Main(string[] args)
    {
        if (args.Length == 3 && args[0] == "--checks") return Checks(args[1], args[2]);
        var o = new StringBuilder("[");
        for (int i = 0; i < args.Length; ++i)
        {
            if (i > 0) o.Append(",\n");
            o.Append(Document(args[i]));
        }
        o.Append("]\n");
        var stdout = Console.OpenStandardOutput();
        byte[] bytes = new UTF8Encoding(false).GetBytes(o.ToString());
        stdout.Write(bytes, 0, bytes.Length);
        return 0;
    }
}
