/*
 * Loading TERV-built modules by module name and resolving their entries by
 * name or by ordinal, the way a teller front end imports them.
 *
 * Module names are case-insensitive identifiers (letters, digits, '_'). A
 * module NAME built for interface version MAJOR is the shared object
 *     lib<name in lower case>.so.<MAJOR>          (its runtime name, SONAME)
 * and, when the caller passes TERV_ANY_MAJOR, the development link
 *     lib<name in lower case>.so                  (whatever version it names)
 * or, in a place without one, the runtime name of the highest MAJOR that loads.
 * The file is looked for in the absolute directories on LD_LIBRARY_PATH, then
 * in the directory this loader library was loaded from, then among the
 * system's libraries (the entries of ld.so.cache, then the C library's own
 * directory), and always loaded by its absolute path: never from the current
 * directory, whatever LD_LIBRARY_PATH holds (its relative and empty entries
 * are passed over). So an installed module and a build tree on
 * LD_LIBRARY_PATH both work. Clients name the interface version they were
 * written against; any major is for tools that inspect whatever is
 * installed. Messages show control bytes of the names they quote as \xHH.
 *
 * A module carries its export table (the module name and NAME@ORDINAL per
 * export) in an ELF note; a shared object without one is not a module. An
 * entry is resolved only through that table, so a name that the module does
 * not export is reported even when some library it depends on defines it.
 *
 * On Windows a module NAME is the DLL NAME.DLL, looked for in the absolute
 * directories on PATH, then in the directory of this loader's DLL, then in
 * the application's directory and System32 (never the current directory),
 * and loaded by LoadLibraryExA. Its export table is the DLL's own export
 * directory, where ordinals are native; exports are listed in ordinal order,
 * and each resolves through GetProcAddress by name and by ordinal to one
 * address. With MAJOR other than TERV_ANY_MAJOR, the DLL's image version
 * (the .def's VERSION) must have that major number.
 *
 * Every function returns TERV_LOAD_OK or one of the other status codes and,
 * on failure, leaves a message for the calling thread in terv_load_error().
 * This header compiles as C99 and as C++.
 */
#ifndef TERV_LOADER_H
#define TERV_LOADER_H

#include <stddef.h>

/*
 * How the loader's functions are declared, one of three cases:
 *   TERV_LOADER_BUILDING_DLL  while building the loader as a shared library
 *                             (its build defines it);
 *   TERV_LOADER_USING_DLL     in a client of the shared library: the default
 *                             when none of the three is defined;
 *   TERV_LOADER_STATIC        in a program that links the loader's objects
 *                             in, on either side.
 */
#if (defined(TERV_LOADER_BUILDING_DLL) + defined(TERV_LOADER_USING_DLL) + \
     defined(TERV_LOADER_STATIC)) > 1
#error "Define at most one of TERV_LOADER_BUILDING_DLL, TERV_LOADER_USING_DLL and TERV_LOADER_STATIC"
#endif

#if defined(TERV_LOADER_STATIC)
#define TERV_LOADER_API
#elif defined(_WIN32) && defined(TERV_LOADER_BUILDING_DLL)
#define TERV_LOADER_API __declspec(dllexport)
#elif defined(_WIN32)
#define TERV_LOADER_API __declspec(dllimport)
#elif defined(__GNUC__) || defined(__clang__)
#define TERV_LOADER_API __attribute__((visibility("default")))
#else
#define TERV_LOADER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TERV_LOAD_STATUS {
    TERV_LOAD_OK = 0,
    TERV_LOAD_BAD_ARGUMENT = 1,       /* null pointer, or not a module name */
    TERV_LOAD_MODULE_NOT_FOUND = 2,   /* no loadable file for the module */
    TERV_LOAD_NO_EXPORT_TABLE = 3,    /* the file carries no export table */
    TERV_LOAD_BAD_EXPORT_TABLE = 4,   /* malformed, names another module, or
                                         lists an entry the module lacks */
    TERV_LOAD_NAME_NOT_FOUND = 5,     /* the module exports no such name */
    TERV_LOAD_ORDINAL_NOT_FOUND = 6,  /* the module exports no such ordinal */
    TERV_LOAD_FREE_FAILED = 7,        /* the system refused to unload it */
    TERV_LOAD_NO_MEMORY = 8
} TERV_LOAD_STATUS;

/* Pass as major_version to load the development link lib<name>.so, or the
 * highest lib<name>.so.N where there is none (on Windows: NAME.DLL of any
 * version). */
#define TERV_ANY_MAJOR (-1)

/* A loaded module; valid from a successful load until it is freed. */
typedef struct TERV_MODULE TERV_MODULE;

/* Any entry; cast it to the entry's own function type before calling. */
typedef void (*TERV_ENTRY)(void);

TERV_LOADER_API int terv_load_module(const char *module_name, int major_version,
                                     TERV_MODULE **module);

TERV_LOADER_API int terv_entry_by_name(const TERV_MODULE *module, const char *name,
                                       TERV_ENTRY *entry);
TERV_LOADER_API int terv_entry_by_ordinal(const TERV_MODULE *module, unsigned ordinal,
                                          TERV_ENTRY *entry);

/* The module's export table: the name it calls itself, and its exports in
 * the order the table lists them (index 0 .. terv_export_count() - 1). */
TERV_LOADER_API const char *terv_module_name(const TERV_MODULE *module);
TERV_LOADER_API size_t terv_export_count(const TERV_MODULE *module);
TERV_LOADER_API int terv_export_at(const TERV_MODULE *module, size_t index, const char **name,
                                   unsigned *ordinal);

/* Unloads the module (once every load of it is freed) and releases module.
 * For TERV this is how a process lets go of the table. */
TERV_LOADER_API int terv_free_module(TERV_MODULE *module);

/* What the calling thread's last failed call reported; "" before any. */
TERV_LOADER_API const char *terv_load_error(void);

#ifdef __cplusplus
}
#endif

#endif /* TERV_LOADER_H */
