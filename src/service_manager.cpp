/*
 * Connects one datagram socket to the address in NOTIFY_SOCKET and sends each message through it;
 * iSocket is left at -1 unless that succeeds, and is all that the later calls test.
 */
#include "service_manager.h"

#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int iSocket = -1;

}  // namespace

void TakeServiceManagerSocket(bool bSpeak)
{
    const char* szAddress = std::getenv("NOTIFY_SOCKET");
    if (szAddress == nullptr) {
        return;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::size_t uLength = std::strlen(szAddress);
    // A path, or a name in the abstract namespace, written with a leading '@'.
    const bool bUsable = bSpeak && uLength > 0 && uLength < sizeof address.sun_path && (szAddress[0] == '/' || szAddress[0] == '@');
    if (bUsable) {
        std::memcpy(address.sun_path, szAddress, uLength);
        if (address.sun_path[0] == '@') {
            address.sun_path[0] = '\0';
        }
    }
    // Comes after the copy, since szAddress points into the environment, and before the test, so
    // that an address not used is removed too.
    unsetenv("NOTIFY_SOCKET");
    if (!bUsable) {
        return;
    }
    iSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // No terminating zero is counted: in an abstract name every byte counts, and one zero more
    // would name another socket.
    const auto uAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + uLength);
    if (iSocket >= 0 && connect(iSocket, reinterpret_cast<const sockaddr*>(&address), uAddressLength) != 0) {
        close(iSocket);
        iSocket = -1;
    }
}

[[gnu::hot]] void TellServiceManager(const char* aMessage, std::size_t uLength)
{
    if (iSocket >= 0) {
        (void)!send(iSocket, aMessage, uLength, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

[[gnu::hot]] bool ServiceManagerListens()
{
    return iSocket >= 0;
}
