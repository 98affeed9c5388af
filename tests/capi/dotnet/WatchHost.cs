// The C# binding's Watch on a topology file rewritten step by step
// (capi.DotnetWatch): a change seen, Dispose ending a foreach in another
// thread, a slow reader given one snapshot. Arguments: the folder of the
// watch steps and a folder for the watched file. Exit 0: all held.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading;
using VornUsbScan;

static class WatchHost
{
    static int failures;
    static string steps;
    const string Root = "ROOT_HUB30#4&2a6d1c3b&0&0";

    static void Check(bool ok, string what)
    {
        if (ok) return;
        Console.Error.WriteLine("failed: " + what);
        ++failures;
    }

    // As a tool rewrites it: beside it, then moved over it.
    static void Become(string path, string step)
    {
        File.Copy(Path.Combine(steps, step), path + ".new", true);
        if (File.Exists(path)) File.Delete(path);
        File.Move(path + ".new", path);
    }

    static void ASeenChange(string path)
    {
        Become(path, "0-idle.json");
        using (var watch = Watch.OfTopology(path))
        {
            using (var first = watch.Next(10000))
                Check(first != null && first.Kind == EventKind.Snapshot && first.Scan.BurnDevices.Count == 0, "the first event is the snapshot");
            Become(path, "3-second-board.json");
            var seen = new List<string>();
            for (int i = 0; i < 3; ++i)
            {
                using (var e = watch.Next(10000))
                {
                    if (e == null) break;
                    Check(e.Node.PortKey == e.PortKey && e.StateBefore == State.Empty, "the node and the state before: " + e);
                    seen.Add(e.Change + " " + e.PortKey + " " + e.StateAfter);
                }
            }
            var expected = new[] { "burn-arrived " + Root + "-1.2 Burning", "burn-arrived " + Root + "-1.4 Burning",
                                   "device-arrived " + Root + "-2 Device" };
            Check(seen.SequenceEqual(expected), "the changes: " + string.Join(", ", seen));
            Check(watch.NextAsync(300).Result == null, "nothing more");
        }
    }

    static void DisposeEndsAForeach(string path)
    {
        Become(path, "0-idle.json");
        var watch = Watch.OfTopology(path, EventSource.Auto, 3600 * 1000);
        int events = 0;
        var ended = new ManualResetEvent(false);
        var reader = new Thread(() => {
            foreach (var e in watch) { ++events; e.Dispose(); }
            ended.Set();
        });
        reader.Start();
        Thread.Sleep(200);
        Check(!ended.WaitOne(0), "the foreach waits");
        watch.Dispose();
        Check(ended.WaitOne(10000), "Dispose ended the foreach");
        reader.Join();
        Check(events == 1, "the snapshot alone: " + events);
        Check(watch.Next(0) == null && watch.IsDisposed, "a disposed watch gives nothing");
    }

    static void ASlowReaderGetsOneSnapshot(string path)
    {
        Become(path, "0-idle.json");
        using (var watch = Watch.OfTopology(path, EventSource.Auto, 20, 2))
        {
            watch.Next(10000).Dispose();
            foreach (var step in new[] { "1-unconfigured.json", "2-configured.json", "3-second-board.json", "5-hub-back.json" })
            {
                Become(path, step);
                Thread.Sleep(30);
            }
            using (var e = watch.Next(10000))
                Check(e != null && e.Kind == EventKind.Snapshot && e.Scan.BurnDevices.Count == 2, "one snapshot of two boards");
            Check(watch.Next(300) == null, "nothing after the snapshot");
        }
    }

    static int Main(string[] args)
    {
        steps = args[0];
        string path = Path.Combine(args[1], "dotnet-watch.json");
        ASeenChange(path);
        DisposeEndsAForeach(path);
        ASlowReaderGetsOneSnapshot(path);
        try
        {
            Watch.OfTopology(Path.Combine(args[1], "missing.json"));
            Check(false, "a missing topology opened");
        }
        catch (ScanException error)
        {
            Check(error.Status == Status.Topology, "a missing topology: " + error.Status);
        }
        File.Delete(path);
        Console.WriteLine(failures == 0 ? "watch: all held" : "watch: " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
