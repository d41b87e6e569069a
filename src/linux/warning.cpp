// The one warning line (platform.h), into the system log.
//
// syslog opens its socket, which it then keeps, on the lowest free
// descriptor: with standard input or output closed that would be 0 or 1, and
// the caller would read the socket or write its output into the system log.
// Free descriptors among 0, 1 and 2 are filled with /dev/null for the call
// and freed again afterwards. When one stays free nothing is logged.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "../core/platform.h"

namespace terv {

void platform_warn(const char* line) {
    int fillers[3];
    int filled = 0;
    while (filled < 3) {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd > 2) close(fd);
        if (fd < 0 || fd > 2) break;
        fillers[filled++] = fd;
    }
    bool clear = true;
    for (int fd = 0; fd <= 2; ++fd) clear = clear && fcntl(fd, F_GETFD) != -1;
    if (clear) syslog(LOG_USER | LOG_WARNING, "TERV: %s", line);
    while (filled > 0) close(fillers[--filled]);
}

}  // namespace terv
