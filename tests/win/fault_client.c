/* The client of the fault matrix (fault_matrix.cpp), beside the fault
 * build of TERV.DLL in faults/, loading it by name:
 *   fault_client query PIN       prints the stored record
 *   fault_client hold PIN        queries, prints "ready", waits for the end
 *                                of its standard input
 *   fault_client update PIN BAL  queries and stores BAL as both balances,
 *                                then prints "served RECORD" when the
 *                                names came back, "stored nothing" when
 *                                the query was served and the update not
 *                                (an entry's lock it gave up on), or
 *                                "refused handles+H
 *                                mapped+M" with what the calls left open
 *                                (the next handle's rise, the bytes of
 *                                mapped views added); waits for a line on
 *                                its standard input, queries again and
 *                                prints the record, and waits for the end
 *                                of its standard input.
 *   fault_client update-on-go PIN BAL
 *                                queries, prints "ready", waits for a line
 *                                on its standard input, then updates as
 *                                update does and prints "served RECORD"
 *                                or "stored nothing".
 * A record prints as "first|last|pin|checking|savings". Exit 2: no module
 * or no such command. */
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>

#include "TERV.h"

typedef void(TERV_CALL* AtmFn)(uint32_t, P_ATM_CUSTOMER);

static AtmFn atm;

static void set_text(uint8_t* field, size_t width, const char* text) {
    size_t n = strlen(text);
    memset(field, 0, width);
    memcpy(field, text, n < width - 1 ? n : width - 1);
}

static void print_record(const char* before, const ATM_CUSTOMER* c) {
    printf("%s%.20s|%.20s|%.6s|%.9s|%.9s\n", before, (const char*)c->first_name,
           (const char*)c->last_name, (const char*)c->pin_number,
           (const char*)c->checking_balance, (const char*)c->savings_balance);
    fflush(stdout);
}

static ULONG_PTR next_handle(void) {
    HANDLE h = CreateEventA(NULL, TRUE, FALSE, NULL);
    CloseHandle(h);
    return (ULONG_PTR)h;
}

static SIZE_T mapped_bytes(void) {
    SIZE_T sum = 0;
    MEMORY_BASIC_INFORMATION r;
    for (const char* at = NULL; VirtualQuery(at, &r, sizeof r) == sizeof r;
         at = (const char*)r.BaseAddress + r.RegionSize) {
        if (r.Type == MEM_MAPPED) sum += r.RegionSize;
        if ((const char*)r.BaseAddress + r.RegionSize < at) break;
    }
    return sum;
}

/* The calls the module makes, once, so that what the system opens for
 * itself at their first use (Wine keeps a few handles so) is open before
 * the count starts. */
static void warm_up(void) {
    HANDLE token;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        unsigned char buf[256];
        DWORD len;
        if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
            char* text = NULL;
            if (ConvertSidToStringSidA(((TOKEN_USER*)buf)->User.Sid, &text)) LocalFree(text);
        }
        CloseHandle(token);
    }
    DWORD session;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    HANDLE m = CreateMutexA(NULL, FALSE, "Local\\terv-fault-client-warm-up");
    if (m != NULL) {
        PSID owner;
        PSECURITY_DESCRIPTOR sd;
        if (GetSecurityInfo(m, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL,
                            NULL, &sd) == ERROR_SUCCESS)
            LocalFree(sd);
        CloseHandle(m);
    }
    OutputDebugStringA("");
    unsigned char random[16];
    SystemFunction036(random, sizeof random);
}

static void query(const char* pin, ATM_CUSTOMER* c) {
    memset(c, 0, sizeof *c);
    set_text(c->pin_number, sizeof c->pin_number, pin);
    atm(ATM_QUERY, c);
}

static void wait_line(void) {
    int ch;
    while ((ch = getchar()) != EOF && ch != '\n') {
    }
}

static void wait_end(void) {
    while (getchar() != EOF) {
    }
}

int main(int argc, char** argv) {
    HMODULE module = LoadLibraryA("TERV");
    atm = module ? (AtmFn)(void (*)(void))GetProcAddress(module, "ATM") : NULL;
    if (atm == NULL || argc < 3) return 2;
    ATM_CUSTOMER c;
    if (strcmp(argv[1], "query") == 0) {
        query(argv[2], &c);
        print_record("", &c);
    } else if (strcmp(argv[1], "hold") == 0) {
        query(argv[2], &c);
        printf("ready\n");
        fflush(stdout);
        wait_end();
    } else if (strcmp(argv[1], "update-on-go") == 0 && argc == 4) {
        query(argv[2], &c);
        printf("ready\n");
        fflush(stdout);
        wait_line();
        set_text(c.checking_balance, sizeof c.checking_balance, argv[3]);
        set_text(c.savings_balance, sizeof c.savings_balance, argv[3]);
        memset(c.first_name, 0, sizeof c.first_name);
        atm(ATM_UPDATE, &c);
        if (c.first_name[0] != 0)
            print_record("served ", &c);
        else
            printf("stored nothing\n");
        fflush(stdout);
    } else if (strcmp(argv[1], "update") == 0 && argc == 4) {
        warm_up();
        ULONG_PTR handle = next_handle();
        SIZE_T mapped = mapped_bytes();
        query(argv[2], &c);
        int attached = c.first_name[0] != 0;
        set_text(c.checking_balance, sizeof c.checking_balance, argv[3]);
        set_text(c.savings_balance, sizeof c.savings_balance, argv[3]);
        /* An update that stores nothing gives no names back. */
        memset(c.first_name, 0, sizeof c.first_name);
        memset(c.last_name, 0, sizeof c.last_name);
        atm(ATM_UPDATE, &c);
        if (c.first_name[0] != 0) {
            print_record("served ", &c);
        } else if (attached) {
            printf("stored nothing\n");
            fflush(stdout);
        } else {
            ULONG_PTR h = next_handle();
            SIZE_T m = mapped_bytes();
            printf("refused handles+%lu mapped+%lu\n",
                   (unsigned long)(h > handle ? h - handle : 0),
                   (unsigned long)(m > mapped ? m - mapped : 0));
            fflush(stdout);
        }
        wait_line();
        query(argv[2], &c);
        print_record("", &c);
        wait_end();
    } else {
        return 2;
    }
    return 0;
}
