/* A Windows client of TERV.DLL for the process tests: loads the module as a
 * client does (LoadLibraryA("TERV"), GetProcAddress by name) and
 *   atm_client query PIN              prints the stored record
 *   atm_client update PIN CHK SAV     updates, prints the stored record
 *   atm_client hammer PIN             updates CHK = SAV = a counter, forever
 *   atm_client hold PIN               queries, prints "ready", then sleeps
 * A record prints as "first|last|pin|checking|savings". Exit 2: no module. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "TERV.h"

typedef void(TERV_CALL* AtmFn)(uint32_t, P_ATM_CUSTOMER);

static void set_text(uint8_t* field, size_t width, const char* text) {
    size_t n = strlen(text);
    memset(field, 0, width);
    memcpy(field, text, n < width - 1 ? n : width - 1);
}

static void print(const ATM_CUSTOMER* c) {
    printf("%.20s|%.20s|%.6s|%.9s|%.9s\n", (const char*)c->first_name, (const char*)c->last_name,
           (const char*)c->pin_number, (const char*)c->checking_balance,
           (const char*)c->savings_balance);
    fflush(stdout);
}

int main(int argc, char** argv) {
    HMODULE module = LoadLibraryA("TERV");
    AtmFn atm = module ? (AtmFn)(void (*)(void))GetProcAddress(module, "ATM") : NULL;
    if (atm == NULL || argc < 3) return 2;
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    set_text(c.pin_number, sizeof c.pin_number, argv[2]);
    if (strcmp(argv[1], "query") == 0) {
        atm(ATM_QUERY, &c);
    } else if (strcmp(argv[1], "update") == 0 && argc == 5) {
        atm(ATM_QUERY, &c);
        set_text(c.checking_balance, sizeof c.checking_balance, argv[3]);
        set_text(c.savings_balance, sizeof c.savings_balance, argv[4]);
        atm(ATM_UPDATE, &c);
    } else if (strcmp(argv[1], "hold") == 0) {
        atm(ATM_QUERY, &c);
        printf("ready\n");
        fflush(stdout);
        Sleep(INFINITE);
    } else if (strcmp(argv[1], "hammer") == 0) {
        atm(ATM_QUERY, &c);
        printf("ready\n");
        fflush(stdout);
        for (unsigned long n = 0;; ++n) {
            char text[9];
            snprintf(text, sizeof text, "%lu", n % 100000000ul);
            set_text(c.checking_balance, sizeof c.checking_balance, text);
            set_text(c.savings_balance, sizeof c.savings_balance, text);
            atm(ATM_UPDATE, &c);
        }
    } else {
        return 2;
    }
    print(&c);
    return 0;
}
