/*
 * The loader's PE form under Wine, against small DLLs that
 * check_pe_loader.sh builds from the fixtures' module definition files:
 * SAMPLE.DLL (FIRST @3, SECOND @7, version 1), MISMATCH.DLL (whose table
 * says module OTHER), FORWARDS.DLL (one export is KERNEL32's) and
 * NOEXPORTS.DLL (no export directory). Prints one
 * line per failed check and exits 1 if any failed.
 */
#include <stdio.h>
#include <string.h>

#include <windows.h>

#include "terv_loader.h"

static int failures;

#define CHECK(cond, ...)                                                      \
    do {                                                                      \
        if (!(cond)) {                                                        \
            (void)printf("FAIL line %d: %s: ", __LINE__, #cond);              \
            (void)printf(__VA_ARGS__);                                        \
            (void)printf(" [%s]\n", terv_load_error());                       \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

typedef int (*Entry)(void);

/* Exports in ordinal order, each reached by name and by ordinal at the
 * address the system's GetProcAddress gives, and each returning its own
 * ordinal when called. */
static void sample_exports(void) {
    static const struct {
        const char *name;
        unsigned ordinal;
    } want[] = {{"FIRST", 3}, {"SECOND", 7}};
    TERV_MODULE *m = NULL;
    HMODULE h;
    size_t i;
    int status = terv_load_module("sample", 1, &m);
    CHECK(status == TERV_LOAD_OK, "load sample 1 gave %d", status);
    if (status != TERV_LOAD_OK) return;
    CHECK(strcmp(terv_module_name(m), "SAMPLE") == 0, "module name %s", terv_module_name(m));
    CHECK(terv_export_count(m) == 2, "%u exports", (unsigned)terv_export_count(m));
    h = GetModuleHandleA("SAMPLE.DLL");
    CHECK(h != NULL, "SAMPLE.DLL not loaded");
    for (i = 0; i < 2 && i < terv_export_count(m); ++i) {
        const char *name = "";
        unsigned ordinal = 0;
        TERV_ENTRY by_name = NULL, by_ordinal = NULL;
        CHECK(terv_export_at(m, i, &name, &ordinal) == TERV_LOAD_OK, "export %u", (unsigned)i);
        CHECK(strcmp(name, want[i].name) == 0 && ordinal == want[i].ordinal,
              "export %u is %s @%u", (unsigned)i, name, ordinal);
        CHECK(terv_entry_by_name(m, want[i].name, &by_name) == TERV_LOAD_OK, "%s", want[i].name);
        CHECK(terv_entry_by_ordinal(m, want[i].ordinal, &by_ordinal) == TERV_LOAD_OK, "@%u",
              want[i].ordinal);
        CHECK(by_name == by_ordinal, "%s and @%u differ", want[i].name, want[i].ordinal);
        CHECK(by_name == (TERV_ENTRY)GetProcAddress(h, want[i].name),
              "%s is not the system's", want[i].name);
        if (by_ordinal != NULL)
            CHECK(((Entry)by_ordinal)() == (int)want[i].ordinal, "@%u returned another",
                  want[i].ordinal);
    }
    {
        TERV_ENTRY e = NULL;
        CHECK(terv_entry_by_ordinal(m, 1, &e) == TERV_LOAD_ORDINAL_NOT_FOUND, "ordinal 1");
        CHECK(terv_entry_by_name(m, "first", &e) == TERV_LOAD_NAME_NOT_FOUND, "name first");
    }
    CHECK(terv_free_module(m) == TERV_LOAD_OK, "free");
    CHECK(GetModuleHandleA("SAMPLE.DLL") == NULL, "SAMPLE.DLL still loaded after free");
}

/* Loads that fail: the status, a part of the message, and nothing left
 * loaded. */
static void failed_loads(void) {
    static const struct {
        const char *module;
        int major;
        int status;
        const char *message;
        const char *file; /* must not stay loaded */
    } cases[] = {
        {"NOSUCH", 1, TERV_LOAD_MODULE_NOT_FOUND, "module NOSUCH not found: ", "NOSUCH.DLL"},
        {"SAMPLE", 2, TERV_LOAD_MODULE_NOT_FOUND, "is version 1, not 2", "SAMPLE.DLL"},
        {"MISMATCH", 1, TERV_LOAD_BAD_EXPORT_TABLE, "is module OTHER", "MISMATCH.DLL"},
        {"FORWARDS", 1, TERV_LOAD_BAD_EXPORT_TABLE, "an export is forwarded to another module",
         "FORWARDS.DLL"},
        {"NOEXPORTS", TERV_ANY_MAJOR, TERV_LOAD_NO_EXPORT_TABLE, "carries no export table",
         "NOEXPORTS.DLL"},
        {"NO.DLL", 1, TERV_LOAD_BAD_ARGUMENT, "is not a module name", "NO.DLL"},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        TERV_MODULE *m = (TERV_MODULE *)&failures; /* must be reset */
        int status = terv_load_module(cases[i].module, cases[i].major, &m);
        CHECK(status == cases[i].status, "load %s %d gave %d", cases[i].module, cases[i].major,
              status);
        CHECK(m == NULL, "load %s left a module", cases[i].module);
        CHECK(strstr(terv_load_error(), cases[i].message) != NULL, "load %s: want '%s'",
              cases[i].module, cases[i].message);
        CHECK(GetModuleHandleA(cases[i].file) == NULL, "%s stays loaded", cases[i].file);
    }
}

int main(void) {
    sample_exports();
    failed_loads();
    if (failures == 0) (void)printf("pe loader: ok\n");
    return failures == 0 ? 0 : 1;
}
