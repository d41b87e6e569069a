/* Queries every sample customer by PIN and prints the stored records. */
#include <stdio.h>
#include <string.h>

#include <TERV.h>

static void print_customer(const ATM_CUSTOMER *c) {
    printf("%-19s %-19s %-5s %8s %8s\n", (const char *)c->first_name,
           (const char *)c->last_name, (const char *)c->pin_number,
           (const char *)c->checking_balance, (const char *)c->savings_balance);
}

int main(int argc, char **argv) {
    static const char *const default_pins[] = {"80617", "29058"};
    const char *const *pins = default_pins;
    int count = 2, status = 0, i;
    if (argc > 1) {
        pins = (const char *const *)(argv + 1);
        count = argc - 1;
    }
    printf("%-19s %-19s %-5s %8s %8s\n", "first name", "last name", "PIN", "checking",
           "savings");
    for (i = 0; i < count; ++i) {
        ATM_CUSTOMER customer;
        memset(&customer, 0, sizeof customer);
        if (strlen(pins[i]) >= sizeof customer.pin_number) {
            fprintf(stderr, "terv-demo: PIN too long: %s\n", pins[i]);
            status = 1;
            continue;
        }
        strcpy((char *)customer.pin_number, pins[i]);
        ATM(ATM_QUERY, &customer);
        if (customer.first_name[0] == 0) {
            fprintf(stderr, "terv-demo: no customer has PIN %s\n", pins[i]);
            status = 1;
            continue;
        }
        print_customer(&customer);
    }
    return status;
}
