// Event sources of POSIX systems; on Linux the kernel's USB
// device events (directly from its uevent socket, or through libudev's
// monitor of udevd) and inotify for a topology file.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "events/event_sources.h"
#include "events/event_sources_platform.h"

#if defined(__linux__)
#include <linux/netlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#endif
#if defined(VORN_HAVE_LIBUDEV)
#include "events/udev_loader.h"
#endif

namespace vorn {
namespace events {
namespace {

using Clock = std::chrono::steady_clock;

void Pause() {
    struct timespec pause = {0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
}

// One drain reads at most this many messages, for at most this long, and
// stops as soon as a stop is asked for: a sender that floods the socket
// must not keep the watch from rescanning, or from ending.
constexpr int kDrainMessages = 256;
constexpr auto kDrainTime = std::chrono::milliseconds(50);

class DrainBound {
public:
    explicit DrainBound(const Waker& waker) : m_waker(waker) {}
    bool More() {
        if (m_waker.Raised() || ++m_messages > kDrainMessages) return false;
        return (m_messages & 15) != 1 || Clock::now() < m_end;
    }

private:
    const Waker& m_waker;
    int m_messages = 0;
    Clock::time_point m_end = Clock::now() + kDrainTime;
};

// poll() on one descriptor and the waker's pipe, restarted after a signal
// that is not ours, until the limit (negative: none).
Wake PollWithStop(const Waker& waker, int fd, long timeoutMs) {
    const bool limited = timeoutMs >= 0;
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    for (;;) {
        if (waker.Raised()) return Wake::Stop;
        int wait = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
            wait = left < 0 ? 0 : static_cast<int>(left);
        }
        struct pollfd fds[2] = {{waker.Fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        int n = ::poll(fds, fd >= 0 ? 2 : 1, wait);
        if (waker.Raised()) return Wake::Stop;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Nothing to wait on: a pause, so that a caller that waits
            // again does not spin.
            Pause();
            return Wake::Timeout;
        }
        if (n == 0) return Wake::Timeout;
        if (fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) return Wake::Event;
        // The waker's pipe only has a byte once it is raised, which the
        // check above saw; anything else on it is not worth a spin.
        if (fds[0].revents && !(fds[0].revents & POLLIN)) Pause();
    }
}

// Descriptor-based sources: wait, then let the source read what is pending
// and say whether any of it mattered; waits on when nothing did.
class DescriptorSource : public EventSource {
public:
    explicit DescriptorSource(Waker& waker) : m_waker(waker) {}
    Wake Wait(long timeoutMs) override {
        const bool limited = timeoutMs >= 0;
        const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
        for (;;) {
            long left = -1;
            if (limited) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
                left = ms < 0 ? 0 : static_cast<long>(ms);
            }
            Wake wake = PollWithStop(m_waker, m_fd, left);
            if (wake != Wake::Event) return wake;
            if (Drain()) return Wake::Event;
            // Only other events, or a descriptor that keeps reporting an
            // error: either way not worth a busy loop.
            Pause();
            if (limited && Clock::now() >= limit) return Wake::Timeout;
        }
    }

protected:
    // Reads every pending message; true when one of them is worth a rescan.
    virtual bool Drain() = 0;
    Waker& m_waker;
    int m_fd = -1;
};

#if defined(__linux__)

class KernelSource : public DescriptorSource {
public:
    using DescriptorSource::DescriptorSource;
    // Empty on success, else why the socket cannot be had.
    std::string Open() {
        m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (m_fd < 0) return std::string("no uevent socket: ") + std::strerror(errno);
        // A hub full of boards announces dozens of devices at once.
        int size = 1 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // Each message then says who sent it.
        int on = 1;
        if (::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
            std::string why = std::string("the uevent socket cannot tell senders apart: ") + std::strerror(errno);
            ::close(m_fd);
            m_fd = -1;
            return why;
        }
        struct sockaddr_nl address;
        std::memset(&address, 0, sizeof address);
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1;  // the kernel's own events
        if (::bind(m_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
            std::string why = std::string("the uevent socket cannot listen: ") + std::strerror(errno);
            ::close(m_fd);
            m_fd = -1;
            return why;
        }
        return std::string();
    }
    ~KernelSource() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    std::string Describe() const override { return "the kernel's USB device events (uevent socket)"; }

protected:
    bool Drain() override {
        bool usb = false;
        for (DrainBound bound(m_waker); bound.More();) {
            struct sockaddr_nl sender;
            std::memset(&sender, 0, sizeof sender);
            alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
            struct iovec piece = {m_buffer, sizeof m_buffer};
            struct msghdr message;
            std::memset(&message, 0, sizeof message);
            message.msg_name = &sender;
            message.msg_namelen = sizeof sender;
            message.msg_iov = &piece;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(m_fd, &message, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Events were lost: what they said is unknown, so rescan.
                if (errno == ENOBUFS) usb = true;
                break;
            }
            if (n == 0) break;
            if (!FromTheKernel(message, sender)) continue;
            if (!usb && IsUsbUevent(m_buffer, static_cast<std::size_t>(n))) usb = true;
        }
        return usb;
    }

    // What libudev takes for the kernel's: sent from port 0, which only the
    // kernel has (a process, even one of root's, sends from a port of its
    // own), with the credentials of user 0. A message cut by the buffer is
    // not read at all.
    bool FromTheKernel(const struct msghdr& message, const struct sockaddr_nl& sender) const {
        // The port is all that is needed of the address.
        if (message.msg_namelen < offsetof(struct sockaddr_nl, nl_groups) || sender.nl_family != AF_NETLINK ||
            sender.nl_pid != 0)
            return false;
        if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return false;
        const struct ucred* credentials = nullptr;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(const_cast<struct msghdr*>(&message)); c;
             c = CMSG_NXTHDR(const_cast<struct msghdr*>(&message), c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct ucred)))
                credentials = reinterpret_cast<const struct ucred*>(CMSG_DATA(c));
        }
        return credentials && credentials->uid == 0;
    }

private:
    char m_buffer[8192];
};

#if defined(VORN_HAVE_LIBUDEV)
class UdevSource : public DescriptorSource {
public:
    using DescriptorSource::DescriptorSource;
    std::string Open() {
        std::string why;
        m_lib = Udev(&why);
        if (!m_lib) return why;
        m_udev = m_lib->udev_new();
        if (!m_udev) return "libudev cannot be used";
        m_monitor = m_lib->udev_monitor_new_from_netlink(m_udev, "udev");
        if (!m_monitor) return "no udev monitor";
        if (m_lib->udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", nullptr) < 0 ||
            m_lib->udev_monitor_enable_receiving(m_monitor) < 0)
            return "the udev monitor cannot listen";
        m_fd = m_lib->udev_monitor_get_fd(m_monitor);
        if (m_fd < 0 || !SetNonBlocking(m_fd)) return "the udev monitor has no descriptor";
        return std::string();
    }
    ~UdevSource() override {
        if (m_monitor) m_lib->udev_monitor_unref(m_monitor);
        if (m_udev) m_lib->udev_unref(m_udev);
    }
    std::string Describe() const override { return "udev's USB device events (libudev monitor)"; }

protected:
    bool Drain() override {
        bool any = false;
        // The monitor filters by subsystem already.
        for (DrainBound bound(m_waker); bound.More();) {
            struct udev_device* device = m_lib->udev_monitor_receive_device(m_monitor);
            if (!device) break;
            m_lib->udev_device_unref(device);
            any = true;
        }
        return any;
    }

private:
    const UdevFunctions* m_lib = nullptr;  // libudev, loaded by the first Open
    struct udev* m_udev = nullptr;
    struct udev_monitor* m_monitor = nullptr;
};
#endif

#if defined(VORN_HAVE_LIBUDEV)
// Whether udevd serves this network namespace: its monitor's messages
// reach only sockets of the namespace it runs in, so a container that sees
// the host's /run/udev would wait on a monitor that stays silent. A socket
// belongs to the network namespace it was made in, and /proc/self/net/unix
// lists this one's, to any user: udevd's control socket must be among them.
// Where it cannot be told, the kernel's own events are taken, which need
// no udevd.
bool UdevdServesThisNamespace() {
    std::FILE* sockets = std::fopen("/proc/self/net/unix", "re");
    if (!sockets) return false;
    static const char kControl[] = " /run/udev/control";
    const std::size_t tail = sizeof kControl - 1;
    bool found = false, whole = true;
    char line[512];
    while (!found && std::fgets(line, sizeof line, sockets)) {
        // A line longer than the buffer (a long path) is not udevd's.
        std::size_t n = std::strlen(line);
        const bool started = whole;
        whole = n > 0 && line[n - 1] == '\n';
        if (!started || !whole) continue;
        --n;
        found = n >= tail && std::memcmp(line + n - tail, kControl, tail) == 0;
    }
    std::fclose(sockets);
    return found;
}
#endif

// The folder of the file, not the file: a file replaced by a rename (as
// editors and careful scripts write) is a new file that a watch on the old
// one would never see. A link is followed into the folder of the file it
// names, which is watched as well. A folder that is removed or renamed is
// watched again where the path now leads; while there is nothing there to
// watch, the file is compared at every interval instead.
class InotifySource : public DescriptorSource {
public:
    InotifySource(Waker& waker, const std::string& path, long intervalMs)
        : DescriptorSource(waker), m_path(path), m_intervalMs(intervalMs) {}
    std::string Open() {
        m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_fd < 0) return std::string("no inotify: ") + std::strerror(errno);
        return Rewatch();
    }
    ~InotifySource() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    std::string Describe() const override { return m_path + " (inotify)"; }

    Wake Wait(long timeoutMs) override {
        if (!m_polling) return DescriptorSource::Wait(timeoutMs);
        const bool limited = timeoutMs >= 0;
        const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
        for (;;) {
            long step = m_intervalMs;
            if (limited) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
                if (left <= 0) return Wake::Timeout;
                if (left < step) step = static_cast<long>(left);
            }
            Wake wake = PollWithStop(m_waker, m_fd, step);
            if (wake == Wake::Stop) return wake;
            if (wake == Wake::Event) Drain();
            const FileStamp now = FileStamp::Of(m_path);
            const bool changed = now != m_stamp;
            m_stamp = now;
            if (Rewatch().empty()) m_polling = false;
            if (changed || !m_polling) return Wake::Event;
        }
    }

protected:
    bool Drain() override {
        bool ours = false, rewatch = false;
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
                const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    ours = rewatch = m_lost = true;
                    continue;
                }
                const bool watched = event->wd == m_folderWatch || event->wd == m_targetWatch;
                if (!watched) continue;  // one given up already
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    // That watch is gone, or on a folder the path no
                    // longer leads to.
                    ours = rewatch = m_lost = true;
                    continue;
                }
                if (event->len == 0) continue;
                const std::string name(event->name, ::strnlen(event->name, event->len));
                const bool given = event->wd == m_folderWatch && name == m_name;
                const bool target = event->wd == m_targetWatch && name == m_targetName;
                if (!given && !target) continue;
                // A link made where the file was: counts like a finished write.
                if ((event->mask & IN_CREATE) && !IsLink()) continue;
                ours = true;
                // The link may lead elsewhere now.
                if (given) rewatch = true;
            }
        }
        if (rewatch && !Rewatch().empty()) {
            m_polling = true;
            m_stamp = FileStamp::Of(m_path);
        }
        return ours;
    }

private:
    bool IsLink() const {
        struct stat info;
        return ::lstat(m_path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    }

    // Watches the folder of the path, and of the file a link leads to;
    // empty when both could be watched.
    std::string Rewatch() {
        namespace fs = std::filesystem;
        const fs::path given(m_path);
        const std::string folder = given.has_parent_path() ? given.parent_path().string() : std::string(".");
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(fs::absolute(given, error), error);
        std::string targetFolder, targetName;
        if (!error && !resolved.empty()) {
            targetFolder = resolved.parent_path().string();
            targetName = resolved.filename().string();
        }
        if (m_folderWatch >= 0 && folder == m_folder && targetFolder == m_targetFolder && m_targetWatch >= 0 &&
            !m_lost)
            return std::string();
        for (int* wd : {&m_folderWatch, &m_targetWatch}) {
            if (*wd >= 0) ::inotify_rm_watch(m_fd, *wd);
            *wd = -1;
        }
        m_lost = true;
        const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR;
        m_folder = folder;
        m_name = given.filename().string();
        m_folderWatch = ::inotify_add_watch(m_fd, folder.c_str(), mask);
        if (m_folderWatch < 0) return folder + ": cannot be watched: " + std::strerror(errno);
        m_targetFolder = targetFolder;
        m_targetName = targetName;
        if (!targetFolder.empty()) {
            m_targetWatch = ::inotify_add_watch(m_fd, targetFolder.c_str(), mask);
            if (m_targetWatch < 0) return targetFolder + ": cannot be watched: " + std::strerror(errno);
        }
        m_lost = false;
        return std::string();
    }

    std::string m_path;
    long m_intervalMs;
    std::string m_folder, m_name, m_targetFolder, m_targetName;
    int m_folderWatch = -1, m_targetWatch = -1;
    // The watches must be made again, wherever the path leads.
    bool m_lost = true;
    // No folder to watch: compared at every interval until there is one.
    bool m_polling = false;
    FileStamp m_stamp;
};

#endif  // __linux__

}  // namespace

#if defined(__linux__)
// Every message, in the kernel's form ("add@/devices/...", then KEY=VALUE
// texts) or in libudev's (a binary header, then the same texts), is split at
// its zero bytes; a USB event has the text SUBSYSTEM=usb. Anyone allowed to
// send one can at most cause a rescan, which reads sysfs again.
bool IsUsbUevent(const char* data, std::size_t size) {
    static const char kUsb[] = "SUBSYSTEM=usb";
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\0') {
            if (i - start == sizeof kUsb - 1 && std::memcmp(data + start, kUsb, sizeof kUsb - 1) == 0) return true;
            start = i + 1;
        }
    }
    return false;
}
#endif

Wake SleepUnlessStopped(Waker& waker, long timeoutMs) {
    Wake wake = PollWithStop(waker, -1, timeoutMs);
    return wake == Wake::Stop ? Wake::Stop : Wake::Timeout;
}

std::string EventKindMissing(EventKind kind) {
    switch (kind) {
        case EventKind::Auto:
        case EventKind::Poll: return std::string();
        case EventKind::Windows: return "Windows device notifications exist only on Windows";
        case EventKind::Udev:
        case EventKind::Kernel:
#if defined(__linux__)
#if !defined(VORN_HAVE_LIBUDEV)
            if (kind == EventKind::Udev) return "this build has no udev event source (built without libudev)";
#endif
            return std::string();
#else
            return "udev and the kernel's uevents exist only on Linux";
#endif
    }
    return "unknown";
}

std::unique_ptr<EventSource> OpenDeviceEvents(EventKind kind, Waker& waker, long intervalMs,
                                              std::string* fallback, bool /*anyThread: every source here*/) {
    std::string why;
    std::unique_ptr<EventSource> source;
#if defined(__linux__)
    if (kind == EventKind::Auto) {
#if defined(VORN_HAVE_LIBUDEV)
        // udevd passes an event on once its rules have run (device nodes
        // made, permissions set); where it does not run, or runs for
        // another network namespace, its monitor stays silent, and the
        // kernel's events are the ones to take.
        if (UdevdServesThisNamespace()) source = TryOpen<UdevSource>(&why, waker);
#endif
        if (!source) source = TryOpen<KernelSource>(&why, waker);
    } else if (kind == EventKind::Udev) {
#if defined(VORN_HAVE_LIBUDEV)
        source = TryOpen<UdevSource>(&why, waker);
#else
        why = "this build has no udev event source (built without libudev)";
#endif
    } else if (kind == EventKind::Kernel) {
        source = TryOpen<KernelSource>(&why, waker);
    } else if (kind == EventKind::Windows) {
        why = "Windows device notifications exist only on Windows";
    }
#else
    if (kind != EventKind::Poll) why = "no USB device events on this system";
#endif
    if (source) return source;
    if (kind == EventKind::Poll) why = "--events=poll";
    *fallback = why;
    return OpenPolling(waker, intervalMs);
}

std::unique_ptr<EventSource> OpenFileEvents(const std::string& path, Waker& waker, long intervalMs,
                                            std::string* fallback) {
#if defined(__linux__)
    std::string why;
    if (auto source = TryOpen<InotifySource>(&why, waker, path, intervalMs)) return source;
    *fallback = why;
#else
    *fallback = "no file notifications on this system";
#endif
    return OpenFilePolling(path, waker, intervalMs);
}

}  // namespace events
}  // namespace vorn
