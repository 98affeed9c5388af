// Winsock as usbscan's servers and clients on Windows hold it: started once
// for the process by its first user, cleaned up at the process's end, and
// sockets closed by their owners. Windows only (serve/socket_windows.cpp,
// mqtt/mqtt_link_winsock.cpp).
#ifndef VORN_USBSCAN_WINSOCK_H
#define VORN_USBSCAN_WINSOCK_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <string>

namespace usbscan {

// WSAStartup for the whole process, once; false with *error when it failed.
class WinsockSession {
public:
    static bool Started(std::string* error) {
        static WinsockSession session;
        if (session.m_code != 0) *error = "Winsock did not start (error " + std::to_string(session.m_code) + ")";
        return session.m_code == 0;
    }
    ~WinsockSession() {
        if (m_code == 0) ::WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;

private:
    WinsockSession() {
        WSADATA data;
        m_code = ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    int m_code = 0;
};

// A socket, closed with its owner.
class SocketHandle {
public:
    explicit SocketHandle(SOCKET s = INVALID_SOCKET) : m_socket(s) {}
    ~SocketHandle() {
        if (m_socket != INVALID_SOCKET) ::closesocket(m_socket);
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    SOCKET get() const { return m_socket; }
    void reset(SOCKET s = INVALID_SOCKET) {
        if (m_socket != INVALID_SOCKET) ::closesocket(m_socket);
        m_socket = s;
    }
    SOCKET release() {
        const SOCKET s = m_socket;
        m_socket = INVALID_SOCKET;
        return s;
    }

private:
    SOCKET m_socket;
};

inline bool NonBlocking(SOCKET s) {
    u_long yes = 1;
    return ::ioctlsocket(s, FIONBIO, &yes) == 0;
}

}  // namespace usbscan

#endif  // VORN_USBSCAN_WINSOCK_H
