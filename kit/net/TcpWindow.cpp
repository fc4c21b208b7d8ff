#include "kit/net/TcpWindow.h"

#include "kit/SystemCalls.h"

// linux/tcp.h, not netinet/tcp.h: only the kernel's tcp_info has the peer's window. The two
// headers cannot meet in one file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace kit::net {

bool peerWindowClosed(int fd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (kit::sys().getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
        return false;
    }
    return info.tcpi_snd_wnd == 0;
}

} // namespace kit::net
