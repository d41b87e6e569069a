// The one warning line (platform.h), into the system log.
//
// syslog opens its socket, which it then keeps, on the lowest free
// descriptor: with standard input or output closed that would be 0 or 1, and
// the caller would read the socket or write its output into the system log.
// Free descriptors among 0, 1 and 2 are filled with /dev/null for the call
// and freed again afterwards. When one stays free nothing is logged.
#include <fcntl.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include "../core/platform.h"
#include "system_calls.h"

namespace terv {

void platform_warn(const char* line) {
    int fillers[3];
    int filled = 0;
    while (filled < 3) {
        int fd = sys_open("/dev/null", O_RDWR | O_CLOEXEC, 0);
        if (fd > 2) sys_close(fd);
        if (fd < 0 || fd > 2) break;
        fillers[filled++] = fd;
    }
    bool clear = true;
    for (int fd = 0; fd <= 2; ++fd) clear = clear && sys_fcntl_int(fd, F_GETFD, 0) != -1;
    char text[256];
    if (clear && fits(snprintf(text, sizeof text, "TERV: %s", line), sizeof text))
        sys_syslog(LOG_USER | LOG_WARNING, text);
    else if (clear)
        sys_syslog(LOG_USER | LOG_WARNING, line);
    while (filled > 0) sys_close(fillers[--filled]);
}

}  // namespace terv
