/* A client built against an installed TERV: exits 0 when a query works. */
#include <stdio.h>
#include <string.h>

#include <TERV.h>

int main(void) {
    ATM_CUSTOMER c;
    memset(&c, 0, sizeof c);
    memcpy(c.pin_number, "29058", 6);
    ATM(ATM_QUERY, &c);
    printf("%s %s %s %s\n", (char *)c.first_name, (char *)c.last_name,
           (char *)c.checking_balance, (char *)c.savings_balance);
    return strcmp((char *)c.last_name, "Tulve") == 0 ? 0 : 1;
}
