// Scans per second of the C# binding at 1 and N threads, as
// bench/capi_threads.py measures the Python package's:
//
//   mono capi-threads.exe TOPOLOGY [THREADS,...] [SECONDS]
//
// Each thread scans the topology file over and over, reads the
// burning-mode devices' port keys and disposes the scan.
using System;
using System.Diagnostics;
using System.Globalization;
using System.Threading;
using VornUsbScan;

static class CapiThreads
{
    static int Main(string[] args)
    {
        if (args.Length < 1)
        {
            Console.Error.WriteLine("usage: capi-threads.exe TOPOLOGY [THREADS,...] [SECONDS]");
            return 2;
        }
        string topology = args[0];
        string[] counts = (args.Length > 1 ? args[1] : "1,8").Split(',');
        double seconds = args.Length > 2 ? double.Parse(args[2], CultureInfo.InvariantCulture) : 2.0;
        foreach (string count in counts)
        {
            int threads = int.Parse(count, CultureInfo.InvariantCulture);
            long scans = 0;
            bool stop = false;
            var workers = new Thread[threads];
            var clock = Stopwatch.StartNew();
            for (int t = 0; t < threads; ++t)
            {
                workers[t] = new Thread(() => {
                    long own = 0;
                    while (!Volatile.Read(ref stop))
                    {
                        using (Scan scan = Scan.FromTopology(topology))
                            foreach (Node port in scan.BurnDevices)
                                if (port.PortKey.Length == 0) throw new InvalidOperationException("no port key");
                        ++own;
                    }
                    Interlocked.Add(ref scans, own);
                });
                workers[t].Start();
            }
            Thread.Sleep(TimeSpan.FromSeconds(seconds));
            Volatile.Write(ref stop, true);
            foreach (Thread worker in workers) worker.Join();
            double elapsed = clock.Elapsed.TotalSeconds;
            Console.WriteLine(string.Format(CultureInfo.InvariantCulture,
                "csharp threads={0} scans={1} seconds={2:F2} scans_per_second={3:F0}", threads, scans, elapsed,
                scans / elapsed));
        }
        return 0;
    }
}
