/* A client that loads an installed TERV by module name and calls ATM by
 * ordinal 1: exits 0 when a query works. */
#include <stdio.h>
#include <string.h>

#include <TERV.h>
#include <terv_loader.h>

typedef void(TERV_CALL *ATM_ENTRY)(uint32_t, P_ATM_CUSTOMER);

int main(void) {
    TERV_MODULE *module;
    TERV_ENTRY entry;
    ATM_CUSTOMER c;
    int found;
    if (terv_load_module("TERV", 1, &module) != TERV_LOAD_OK ||
        terv_entry_by_ordinal(module, 1, &entry) != TERV_LOAD_OK) {
        fprintf(stderr, "loader_client: %s\n", terv_load_error());
        return 1;
    }
    memset(&c, 0, sizeof c);
    memcpy(c.pin_number, "80617", 6);
    ((ATM_ENTRY)entry)(ATM_QUERY, &c);
    found = strcmp((char *)c.last_name, "Perek") == 0;
    printf("%s %s\n", (char *)c.first_name, (char *)c.last_name);
    return terv_free_module(module) == TERV_LOAD_OK && found ? 0 : 1;
}
